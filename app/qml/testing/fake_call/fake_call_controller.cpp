/*
 * Turns a document's calls into log entries: each invokable passes its own name and its arguments
 * to record(), and those with a result then look up their answer under that same name and convert
 * it to the return type. No invokable changes a property or emits a signal, so after join() the
 * state is still what the test set, and the test plays the controller's reaction itself. The
 * setters for the views and for people take the other path: they store the pointer and notify on a
 * change, but leave no log entry.
 */
#include "app/qml/testing/fake_call/fake_call_controller.h"

namespace tolvenbridge::app {

FakeCallController::FakeCallController(QObject* parent) : QObject(parent) {}

FakeCallController::~FakeCallController() = default;

// Arguments keep the order of the method's signature, so pinRoom("a", "b") becomes {method:
// "pinRoom", args: ["a", "b"]}. The list grows until clearCalls() empties it.
void FakeCallController::record(const QString& method, const QVariantList& args) const {
    calls_.append(QVariantMap{{QStringLiteral("method"), method}, {QStringLiteral("args"), args}});
}

// Setting the view already held emits nothing. A destroyed view turns the stored pointer to null
// without a signal, and setting null after that is then no change either.
void FakeCallController::setVideo(VideoView* view) {
    if (video_ == view) return;
    video_ = view;
    emit videoChanged();
}

void FakeCallController::setPreview(VideoView* view) {
    if (preview_ == view) return;
    preview_ = view;
    emit previewChanged();
}

void FakeCallController::setSharePreview(VideoView* view) {
    if (share_preview_ == view) return;
    share_preview_ = view;
    emit sharePreviewChanged();
}

void FakeCallController::setPeople(PeopleController* people) {
    if (people_ == people) return;
    people_ = people;
    emit peopleChanged();
}

void FakeCallController::create() {
    record(QStringLiteral("create"), {});
}

void FakeCallController::join(const QString& link) {
    record(QStringLiteral("join"), {QVariant::fromValue(link)});
}

// The call is logged before it is answered, and a binding that uses it adds an entry at each
// evaluation, so a test that counts entries counts those too.
bool FakeCallController::isRoomLink(const QString& link) const {
    record(QStringLiteral("isRoomLink"), {QVariant::fromValue(link)});
    // With no answer set the QVariant is invalid and converts to false.
    return answer(QStringLiteral("isRoomLink")).value<bool>();
}

bool FakeCallController::isThisRoom(const QString& link) const {
    record(QStringLiteral("isThisRoom"), {QVariant::fromValue(link)});
    return answer(QStringLiteral("isThisRoom")).value<bool>();
}

void FakeCallController::joinInstead(const QString& link) {
    record(QStringLiteral("joinInstead"), {QVariant::fromValue(link)});
}

void FakeCallController::enter(const QString& group) {
    record(QStringLiteral("enter"), {QVariant::fromValue(group)});
}

void FakeCallController::leave() {
    record(QStringLiteral("leave"), {});
}

void FakeCallController::forgetRoom(const QString& link) {
    record(QStringLiteral("forgetRoom"), {QVariant::fromValue(link)});
}

// The title has a default in the declaration, so a call without one still logs one argument, an
// empty string.
void FakeCallController::pinCurrentRoom(const QString& title) {
    record(QStringLiteral("pinCurrentRoom"), {QVariant::fromValue(title)});
}

void FakeCallController::pinRoom(const QString& link, const QString& title) {
    record(QStringLiteral("pinRoom"), {QVariant::fromValue(link), QVariant::fromValue(title)});
}

void FakeCallController::unpinRoom(const QString& link) {
    record(QStringLiteral("unpinRoom"), {QVariant::fromValue(link)});
}

// The answer depends neither on link nor on the pinnedRooms property: one answer holds for all
// links until the test sets another.
bool FakeCallController::isPinned(const QString& link) const {
    record(QStringLiteral("isPinned"), {QVariant::fromValue(link)});
    return answer(QStringLiteral("isPinned")).value<bool>();
}

void FakeCallController::share(bool window, bool sound) {
    record(QStringLiteral("share"), {QVariant::fromValue(window), QVariant::fromValue(sound)});
}

void FakeCallController::stopSharing() {
    record(QStringLiteral("stopSharing"), {});
}

void FakeCallController::watch(const QString& id) {
    record(QStringLiteral("watch"), {QVariant::fromValue(id)});
}

// The volume is logged as given, with no clamp to maxVolume, so a test sees exactly what the
// document asked for.
void FakeCallController::setVolume(const QString& id, double volume) {
    record(QStringLiteral("setVolume"), {QVariant::fromValue(id), QVariant::fromValue(volume)});
}

void FakeCallController::setMutedHere(const QString& id, bool muted) {
    record(QStringLiteral("setMutedHere"), {QVariant::fromValue(id), QVariant::fromValue(muted)});
}

void FakeCallController::addFriend(const QString& id) {
    record(QStringLiteral("addFriend"), {QVariant::fromValue(id)});
}

void FakeCallController::ring(const QString& person) {
    record(QStringLiteral("ring"), {QVariant::fromValue(person)});
}

void FakeCallController::acceptRing(const QString& id) {
    record(QStringLiteral("acceptRing"), {QVariant::fromValue(id)});
}

// The log holds the plain pointer and neither owns the view nor notices its end, so this argument
// may be used only while the view lives. The view is kept nowhere else.
void FakeCallController::setCameraView(const QString& id, tolvenbridge::app::VideoView* view) {
    record(QStringLiteral("setCameraView"), {QVariant::fromValue(id), QVariant::fromValue(view)});
}

// The text does not enter the chat model. A test that wants the message to appear adds the row
// itself and sets the answer to true beforehand.
bool FakeCallController::say(const QString& text) {
    record(QStringLiteral("say"), {QVariant::fromValue(text)});
    return answer(QStringLiteral("say")).value<bool>();
}

void FakeCallController::attachFiles(const QList<QUrl>& urls) {
    // The whole list is one argument: three URLs give args of length 1, whose only entry holds all
    // three.
    record(QStringLiteral("attachFiles"), {QVariant::fromValue(urls)});
}

bool FakeCallController::attachClipboard() {
    record(QStringLiteral("attachClipboard"), {});
    return answer(QStringLiteral("attachClipboard")).value<bool>();
}

void FakeCallController::removeDraftFile(int key) {
    record(QStringLiteral("removeDraftFile"), {QVariant::fromValue(key)});
}

void FakeCallController::fetchFile(const QString& id) {
    record(QStringLiteral("fetchFile"), {QVariant::fromValue(id)});
}

void FakeCallController::stopFetching(const QString& id) {
    record(QStringLiteral("stopFetching"), {QVariant::fromValue(id)});
}

void FakeCallController::openFile(const QString& id) {
    record(QStringLiteral("openFile"), {QVariant::fromValue(id)});
}

void FakeCallController::showFile(const QString& id) {
    record(QStringLiteral("showFile"), {QVariant::fromValue(id)});
}

// Writes no file. Without an answer it returns an empty string.
QString FakeCallController::saveFile(const QString& id) {
    record(QStringLiteral("saveFile"), {QVariant::fromValue(id)});
    return answer(QStringLiteral("saveFile")).value<QString>();
}

void FakeCallController::copy(const QString& text) {
    record(QStringLiteral("copy"), {QVariant::fromValue(text)});
}

void FakeCallController::listDevices() {
    record(QStringLiteral("listDevices"), {});
}

void FakeCallController::testServer() {
    record(QStringLiteral("testServer"), {});
}

void FakeCallController::pingServer() {
    record(QStringLiteral("pingServer"), {});
}

void FakeCallController::checkUpdates(bool manual) {
    record(QStringLiteral("checkUpdates"), {QVariant::fromValue(manual)});
}

void FakeCallController::installUpdate() {
    record(QStringLiteral("installUpdate"), {});
}

void FakeCallController::listAudioApps() {
    record(QStringLiteral("listAudioApps"), {});
}

// Leaves avatarUrl as it was, whatever the answer.
bool FakeCallController::setAvatarFile(const QUrl& url) {
    record(QStringLiteral("setAvatarFile"), {QVariant::fromValue(url)});
    return answer(QStringLiteral("setAvatarFile")).value<bool>();
}

void FakeCallController::clearAvatar() {
    record(QStringLiteral("clearAvatar"), {});
}

// Does not flip testingMic, so a second call logs the same entry again and the property stays
// where the test put it.
void FakeCallController::toggleMicTest() {
    record(QStringLiteral("toggleMicTest"), {});
}

void FakeCallController::stopMicTest() {
    record(QStringLiteral("stopMicTest"), {});
}

void FakeCallController::playRingCue() {
    record(QStringLiteral("playRingCue"), {});
}
}  // namespace tolvenbridge::app
