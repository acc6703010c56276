#include "app/controllers/call_controller.h"

#include "app/controllers/environment.h"
#include "app/controllers/pictures.h"
#include "engine/src/call/call.h"
#include "engine/src/call/call_stats_collector.h"
#include "engine/src/call/voice_channel.h"
#include "engine/src/devices/device_handles.h"
#include "engine/src/devices/switchable_output.h"
#include "engine/src/people/links.h"
#include "libkvel/core/logger.h"

#include <QDateTime>

#include <algorithm>
#include <QSettings>

// The controller's construction and teardown. The bodies of the interface
// that the room, chat, member and device work fills in still give the
// values a controller has before any of it ran, and leave it so.

namespace tolvenbridge::app {

namespace {

constexpr int kPinnedRooms = 5;
constexpr int kRecentRooms = 3;

bool names_a_room(const QString& link) { return parse_room_link(link.trimmed().toStdString()).has_value(); }

}  // namespace

CallController::CallController(QObject* parent) : CallController(Environment::system(), parent) {}

CallController::CallController(Environment environment, QObject* parent)
    : QObject(parent), environment_(std::make_unique<Environment>(std::move(environment))) {
    audio_route_ = QStringLiteral("speaker");
    name_ = environment_->name;
    server_ = environment_->server;
    force_server_ = environment_->call.relay_only;
    share_size_ = QStringLiteral("auto");
    share_codec_ = QStringLiteral("auto");
    ptt_key_ = QStringLiteral("ralt");

    cues_ = make_sound_cues();
    share_pictures_ = std::make_shared<Pictures>();
    camera_pictures_ = std::make_shared<Pictures>();
    peer_cameras_ = std::make_shared<Cameras>();

    const struct {
        QTimer& timer;
        const char* name;
        int interval;
    } timers[] = {{level_timer_, "levelTimer", 60},     {route_timer_, "routeTimer", 1000},
                  {stats_print_timer_, "statsPrintTimer", 0}, {stats_timer_, "statsTimer", 60000},
                  {push_to_talk_timer_, "pushToTalkTimer", 30}, {ping_timer_, "pingTimer", 30000}};
    for (const auto& t : timers) {
        // Children by name, so the window's tools and the tests find them.
        t.timer.setParent(this);
        t.timer.setObjectName(QLatin1String(t.name));
        if (t.interval > 0) t.timer.setInterval(t.interval);
    }
    connect(&level_timer_, &QTimer::timeout, this, &CallController::refreshVoiceLevel);
    connect(&route_timer_, &QTimer::timeout, this, &CallController::refreshStats);
    connect(&stats_print_timer_, &QTimer::timeout, this, &CallController::printStatsReport);
    connect(&stats_timer_, &QTimer::timeout, this, &CallController::logStats);
    connect(&push_to_talk_timer_, &QTimer::timeout, this, &CallController::pollPushToTalk);
    connect(&ping_timer_, &QTimer::timeout, this, &CallController::pingServer);
    ping_timer_.start();
    QTimer::singleShot(1200, this, [this] {
        pingServer();
        checkUpdates(false);
    });

    loadHearing();
    loadDevices();
    loadPinnedRooms();
    loadRecentRooms();
    loadSettings();
    ownAvatar();
    setAudioRoute(QStringLiteral("speaker"));
}

CallController::~CallController() {
    // Whatever is still connected (the window's bindings among them) hears
    // nothing from a controller that is going: the steps below change state
    // that a slot would read half torn down.
    blockSignals(true);
    stopMicTest();
    push_to_talk_timer_.stop();
    ping_timer_.stop();
    for (DraftFile& draft : draft_files_) {
        if (draft.cancel) draft.cancel->store(true);
    }
    pool_.waitForDone();
    if (call_) recordLeftRoom();
    // Call events still queued find a generation that is no longer theirs.
    ++call_generation_;
    if (share_thread_.joinable()) {
        share_thread_.request_stop();
        share_thread_.join();
    }
    route_stats_.reset();
    print_stats_.reset();
    minute_stats_.reset();
    call_.reset();
    speaker_.reset();
    voice_.reset();
}

void CallController::setAudioRoute(const QString& route) {
    if (audio_route_ == route) return;
    audio_route_ = route;
    emit audioRouteChanged();
}

void CallController::showNotice(const QString& text) {
    if (notice_ == text) return;
    if (!text.isEmpty()) KVEL_WARN("app", text.toStdString());
    notice_ = text;
    emit noticeChanged();
}

void CallController::loadPinnedRooms() {
    pinned_rooms_.clear();
    if (environment_->makeSettings) {
        if (std::unique_ptr<QSettings> s = environment_->makeSettings()) {
            const int size = s->beginReadArray(QStringLiteral("rooms/pinned"));
            for (int i = 0; i < size && pinned_rooms_.size() < kPinnedRooms; ++i) {
                s->setArrayIndex(i);
                const QString link = s->value(QStringLiteral("link")).toString();
                if (!names_a_room(link)) continue;
                QString title = s->value(QStringLiteral("title")).toString().trimmed();
                if (title.isEmpty()) title = tr("Our room");
                pinned_rooms_.append(QVariantMap{{QStringLiteral("link"), link}, {QStringLiteral("title"), title}});
            }
            s->endArray();
        }
    }
    emit pinnedRoomsChanged();
}

void CallController::loadRecentRooms() {
    recent_rooms_.clear();
    if (environment_->makeSettings) {
        if (std::unique_ptr<QSettings> s = environment_->makeSettings()) {
            const int size = s->beginReadArray(QStringLiteral("rooms/recent"));
            for (int i = 0; i < size && recent_rooms_.size() < kRecentRooms; ++i) {
                s->setArrayIndex(i);
                const QString link = s->value(QStringLiteral("link")).toString();
                if (!names_a_room(link)) continue;
                QDateTime left = QDateTime::fromString(s->value(QStringLiteral("left")).toString(), Qt::ISODate);
                left = left.toUTC();
                recent_rooms_.append(QVariantMap{{QStringLiteral("link"), link},
                                                 {QStringLiteral("names"), s->value(QStringLiteral("names")).toStringList()},
                                                 {QStringLiteral("left"), left}});
            }
            s->endArray();
        }
    }
    emit recentRoomsChanged();
}

void CallController::listDevices() {
    const auto rows = [](const std::vector<AudioDeviceInfo>& devices) {
        QVariantList list;
        for (const AudioDeviceInfo& d : devices) {
            list.append(QVariantMap{{QStringLiteral("id"), QString::fromStdString(d.id)},
                                    {QStringLiteral("name"), QString::fromStdString(d.name)}});
        }
        return list;
    };
    microphone_devices_ = environment_->listMicrophones ? rows(environment_->listMicrophones()) : QVariantList{};
    speaker_devices_ = environment_->listSpeakers ? rows(environment_->listSpeakers()) : QVariantList{};
    camera_devices_.clear();
    if (environment_->listCameras) {
        for (const CameraInfo& c : environment_->listCameras()) {
            camera_devices_.append(QVariantMap{{QStringLiteral("id"), QString::fromStdString(c.link)},
                                               {QStringLiteral("name"), QString::fromStdString(c.name)}});
        }
    }
    // A chosen device that is unplugged still shows, marked, instead of
    // silently becoming another one.
    const struct {
        QVariantList& list;
        const QString& id;
        const QString& name;
    } kinds[] = {{microphone_devices_, microphone_device_, microphone_name_},
                 {speaker_devices_, speaker_device_, speaker_name_},
                 {camera_devices_, camera_device_, camera_name_}};
    for (const auto& kind : kinds) {
        if (kind.id.isEmpty()) continue;
        const bool listed = std::any_of(kind.list.begin(), kind.list.end(), [&](const QVariant& row) {
            return row.toMap().value(QStringLiteral("id")).toString() == kind.id;
        });
        if (!listed) {
            kind.list.append(QVariantMap{{QStringLiteral("id"), kind.id},
                                         {QStringLiteral("name"), kind.name},
                                         {QStringLiteral("missing"), true}});
        }
    }
    emit devicesChanged();
}

// Steps that the room, member, device, avatar and statistics work fills;
// the settings already call them where a change reaches a running call.
void CallController::sendPresence() {}
void CallController::applyVoiceState() {}
void CallController::openMicrophone() {}
void CallController::openSpeaker() {}
void CallController::startCamera() {}
void CallController::followPeople() {}
void CallController::tellPeopleServer() {}
void CallController::recordLeftRoom() {}
void CallController::ownAvatar() {}
void CallController::refreshVoiceLevel() {}
void CallController::refreshStats() {}
void CallController::printStatsReport() {}
void CallController::logStats() {}
void CallController::pollPushToTalk() {}

void CallController::setVideo(VideoView* view) {
    if (bind_view(video_, view, *share_pictures_)) emit videoChanged();
}

void CallController::setPreview(VideoView* view) {
    if (bind_view(preview_, view, *camera_pictures_)) emit previewChanged();
}

void CallController::setSharePreview(VideoView* view) {
    if (share_preview_.data() == view) return;
    share_preview_ = view;
    emit sharePreviewChanged();
}

bool CallController::currentRoomPinned() const { return false; }
QVariantList CallController::draftFiles() const { return {}; }
bool CallController::draftReady() const { return true; }
QVariantMap CallController::watched() const { return {}; }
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
