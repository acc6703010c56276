#include "app/controllers/call_controller.h"

// The controller's construction and the bodies of its interface. Until the
// call, settings, chat, member and device work lands behind them, the
// readers give the values a controller has before any of it ran, and the
// writers and actions leave it so.

namespace tolvenbridge::app {

CallController::CallController(QObject* parent) : QObject(parent) {
    audio_route_ = QStringLiteral("speaker");
}

CallController::~CallController() = default;

bool CallController::currentRoomPinned() const { return false; }
void CallController::setName(const QString& /*name*/) {}
void CallController::setServer(const QString& /*server*/) {}
void CallController::setForceServer(bool /*on*/) {}
QVariantList CallController::draftFiles() const { return {}; }
bool CallController::draftReady() const { return true; }
void CallController::setMuted(bool /*on*/) {}
void CallController::setDeafened(bool /*on*/) {}
void CallController::setShareVolume(double /*volume*/) {}
void CallController::setMicrophoneDevice(const QString& /*id*/) {}
void CallController::setSpeakerDevice(const QString& /*id*/) {}
void CallController::setCameraDevice(const QString& /*id*/) {}
void CallController::setCamera(bool /*on*/) {}
void CallController::setShareSize(const QString& /*size*/) {}
void CallController::setShareFrameRate(int /*fps*/) {}
void CallController::setShareLatencyMs(int /*ms*/) {}
void CallController::setShareBitrateMbps(int /*mbps*/) {}
void CallController::setShareCodec(const QString& /*codec*/) {}
void CallController::setShareCursor(bool /*on*/) {}
void CallController::setShareAudioPid(int /*pid*/) {}
void CallController::setAudioDucking(bool /*on*/) {}
void CallController::setEchoCancellation(bool /*on*/) {}
void CallController::setNoiseSuppression(bool /*on*/) {}
void CallController::setGainControl(bool /*on*/) {}
void CallController::setVoiceLowLatency(bool /*on*/) {}
void CallController::setNoiseGate(double /*threshold*/) {}
void CallController::setSoundEffects(bool /*on*/) {}
void CallController::setPushToTalk(bool /*on*/) {}
void CallController::setPttKey(const QString& /*key*/) {}
QVariantMap CallController::watched() const { return {}; }
void CallController::setVideo(VideoView* /*view*/) {}
void CallController::setPreview(VideoView* /*view*/) {}
void CallController::setSharePreview(VideoView* /*view*/) {}
void CallController::setStatsEvery(int /*seconds*/) {}
void CallController::setPeople(PeopleController* /*people*/) {}
void CallController::create() {}
void CallController::join(const QString& /*link*/) {}
bool CallController::isRoomLink(const QString& /*link*/) const { return false; }
bool CallController::isThisRoom(const QString& /*link*/) const { return false; }
void CallController::joinInstead(const QString& /*link*/) {}
void CallController::enter(const QString& /*group*/) {}
void CallController::leave() {}
void CallController::forgetRoom(const QString& /*link*/) {}
void CallController::pinCurrentRoom(const QString& /*title*/) {}
void CallController::pinRoom(const QString& /*link*/, const QString& /*title*/) {}
void CallController::unpinRoom(const QString& /*link*/) {}
bool CallController::isPinned(const QString& /*link*/) const { return false; }
void CallController::share(bool /*window*/, bool /*sound*/) {}
void CallController::stopSharing() {}
void CallController::watch(const QString& /*id*/) {}
void CallController::setVolume(const QString& /*id*/, double /*volume*/) {}
void CallController::setMutedHere(const QString& /*id*/, bool /*muted*/) {}
void CallController::addFriend(const QString& /*id*/) {}
void CallController::ring(const QString& /*person*/) {}
void CallController::acceptRing(const QString& /*id*/) {}
void CallController::setCameraView(const QString& /*id*/, tolvenbridge::app::VideoView* /*view*/) {}
bool CallController::say(const QString& /*text*/) { return false; }
void CallController::attachFiles(const QList<QUrl>& /*urls*/) {}
bool CallController::attachClipboard() { return false; }
void CallController::removeDraftFile(int /*key*/) {}
void CallController::fetchFile(const QString& /*id*/) {}
void CallController::stopFetching(const QString& /*id*/) {}
void CallController::openFile(const QString& /*id*/) {}
void CallController::showFile(const QString& /*id*/) {}
QString CallController::saveFile(const QString& /*id*/) { return {}; }
void CallController::copy(const QString& /*text*/) {}
void CallController::listDevices() {}
void CallController::testServer() {}
void CallController::pingServer() {}
void CallController::checkUpdates(bool /*manual*/) {}
void CallController::installUpdate() {}
void CallController::listAudioApps() {}
bool CallController::setAvatarFile(const QUrl& /*url*/) { return false; }
void CallController::clearAvatar() {}
void CallController::toggleMicTest() {}
void CallController::stopMicTest() {}
void CallController::playRingCue() {}
}  // namespace tolvenbridge::app
