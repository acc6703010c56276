/*
 * Builds the window's call controller, tears it down and turns a call's events into what the GUI
 * shows. Construction copies the environment's defaults, wires the timers, then loads the stored
 * settings and rooms. Call events then arrive on the GUI thread and update the state, the watched
 * share, the chat and the notice, with refreshMembers bringing the member rows up to date after
 * most of them. The people service is optional throughout and is told of the room and the sharing
 * whenever it is there. Destruction depends on its order: background work is stopped and joined
 * before the call and its devices go.
 */
#include "app/controllers/call_controller.h"

#include "app/controllers/environment.h"
#include "app/controllers/pictures.h"
#include "app/controllers/share_picker.h"
#include "engine/src/linux/x11/x11_capture.h"
#include "engine/src/call/call.h"
#include "engine/src/call/call_stats_collector.h"
#include "engine/src/call/voice_channel.h"
#include "engine/src/devices/device_handles.h"
#include "engine/src/devices/switchable_output.h"
#include "engine/src/people/links.h"
#include "libkvel/core/logger.h"

#include <QCryptographicHash>
#include <QDateTime>

#include <algorithm>
#include <cstdlib>
#include <QSettings>

// The controller's construction and teardown. The bodies of the interface
// that the room, chat, member and device work fills in still give the
// values a controller has before any of it ran, and leave it so.

namespace tolvenbridge::app {

namespace {

// Both limits count the rows accepted, not the rows stored: with seven stored pins of which two
// have unreadable links, all five others are shown.
constexpr int kPinnedRooms = 5;
constexpr int kRecentRooms = 3;

// Trims for the check alone; the loaders keep the link exactly as it was stored.
bool names_a_room(const QString& link) { return parse_room_link(link.trimmed().toStdString()).has_value(); }

}  // namespace

// The delegated constructor has run to its end before the picker is set, so the loaders run
// without one. A controller given its own environment gets no picker here.
CallController::CallController(QObject* parent) : CallController(Environment::system(), parent) {
    // X11 has no share picker of its own: the window's controller brings one.
    share_picker_ = std::make_unique<SharePicker>([]() -> std::unique_ptr<CaptureSystem> {
        // Read when the picker calls this, not at construction. An unset or empty DISPLAY and a
        // failed open all give the same null.
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') return nullptr;
        Result<std::unique_ptr<CaptureSystem>> opened = open_x11_capture(display);
        if (!opened) return nullptr;
        return std::move(opened).value();
    });
}

// The argument is moved from in the initialiser list, so the body must read the settings through
// environment_.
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

    // An interval of 0 means that none is set here, not that the timer fires constantly. Only
    // pingTimer is started in this constructor.
    const struct {
        QTimer& timer;
        const char* name;
        int interval;
    } timers[] = {{level_timer_, "levelTimer", 60},     {route_timer_, "routeTimer", 1000},
                  {stats_print_timer_, "statsPrintTimer", 0}, {stats_timer_, "statsTimer", 60000},
                  {push_to_talk_timer_, "pushToTalkTimer", 30}, {ping_timer_, "pingTimer", 30000}};
    // The timers are members, yet having a parent does no harm: they are destroyed before the
    // QObject base and take themselves off its child list, so the parent never deletes them.
    for (const auto& t : timers) {
        // Children by name, so the window's tools and the tests find them.
        t.timer.setParent(this);
        t.timer.setObjectName(QLatin1String(t.name));
        if (t.interval > 0) t.timer.setInterval(t.interval);
    }
    // Slots run in the order they were connected, so each 60 ms tick refreshes the voice level
    // first and the member rows second.
    connect(&level_timer_, &QTimer::timeout, this, &CallController::refreshVoiceLevel);
    connect(&level_timer_, &QTimer::timeout, this, &CallController::refreshMembers);
    connect(&route_timer_, &QTimer::timeout, this, &CallController::refreshStats);
    connect(&stats_print_timer_, &QTimer::timeout, this, &CallController::printStatsReport);
    connect(&stats_timer_, &QTimer::timeout, this, &CallController::logStats);
    connect(&push_to_talk_timer_, &QTimer::timeout, this, &CallController::pollPushToTalk);
    connect(&ping_timer_, &QTimer::timeout, this, &CallController::pingServer);
    ping_timer_.start();
    // The first timeout of ping_timer_ is 30 s away; this gives a first ping after 1.2 s. With
    // this as the context, the shot is dropped if the controller goes sooner.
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
    // The flags go up before the pool is waited for, so that a preparation still reading a large
    // file can give up instead of holding the destructor until the file ends.
    for (DraftFile& draft : draft_files_) {
        if (draft.cancel) draft.cancel->store(true);
    }
    pool_.waitForDone();
    if (call_) recordLeftRoom();
    // Call events still queued find a generation that is no longer theirs.
    ++call_generation_;
    // Joined by hand because the member's own destructor would run only after this body, when
    // call_ is already gone.
    if (share_thread_.joinable()) {
        share_thread_.request_stop();
        share_thread_.join();
    }
    // The collectors go before the call, while speaker_ and voice_ are still alive as it is torn
    // down.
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
    // A repeated text is neither logged nor signalled again until another notice or an empty one
    // has come between. An empty text clears the notice without a log line.
    if (notice_ == text) return;
    if (!text.isEmpty()) KVEL_WARN("app", text.toStdString());
    notice_ = text;
    emit noticeChanged();
}

void CallController::loadPinnedRooms() {
    pinned_rooms_.clear();
    // The factory may be unset or may return null; either way the list stays empty and the change
    // is still signalled.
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
                // A time with an offset is turned to UTC, so 12:00+02:00 becomes 10:00. A missing
                // or unreadable time gives an invalid QDateTime, and the row is kept all the same.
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

// The settings call this where a change reaches a running call.
void CallController::tellPeopleServer() {
    if (people_) people_->setServer(server_, force_server_);
}

void CallController::setVideo(VideoView* view) {
    if (bind_view(video_, view, *share_pictures_)) emit videoChanged();
}

void CallController::setPreview(VideoView* view) {
    if (bind_view(preview_, view, *camera_pictures_)) emit previewChanged();
}

// The call's events on the GUI thread. Names and texts a peer gave reach
// roomActivity, the chat and the notice as they came: the documents show
// them as plain text.

QString CallController::cardName(const QString& hex) const {
    // A peer without a card, or with an empty name on it, is shown by the first eight digits of
    // its id.
    const auto card = peer_cards_.find(hex);
    if (card != peer_cards_.end() && !card->second.name.isEmpty()) return card->second.name;
    return hex.left(8);
}

void CallController::peerJoined(const libkvel::PeerId& peer) {
    const QString hex = QString::fromStdString(peer.to_hex());
    if (state_ == State::Joining) {
        KVEL_INFO("app", "in the room");
        // The first peer to join ends Joining; later ones skip this block. The state must change
        // before updatePeoplePresence, which reads it to tell whether we are in a room.
        state_ = State::InRoom;
        updatePeoplePresence();
        emit stateChanged();
    }
    if (call_) {
        if (std::optional<Presence> presence = call_->presence_of(peer)) peerAvatar(hex, *presence);
    }
    playCue(cues_.joined);
    emit roomActivity(cardName(hex), tr("joined the room"));
    refreshMembers();
}

void CallController::peerLeft(const libkvel::PeerId& peer) {
    const QString hex = QString::fromStdString(peer.to_hex());
    // Taken before the card is erased; afterwards cardName could give only the id's first digits.
    const QString name = cardName(hex);
    peer_cards_.erase(hex);
    playCue(cues_.left);
    emit roomActivity(name, tr("left the room"));
    refreshMembers();
}

void CallController::streamOffered(const QString& hex, const QString& error, const QString& name, bool share) {
    refreshMembers();
    // A stream that cannot be played gives a notice and is never passed to setWatching. A playable
    // camera stream needs only the refreshed rows.
    if (!error.isEmpty()) {
        showNotice(tr("'%1' cannot be played (%2).").arg(name, error));
        return;
    }
    if (share) {
        setWatching(hex);
        emit roomActivity(cardName(hex), tr("started sharing"));
    }
}

void CallController::streamGone(const QString& hex, bool share) {
    refreshMembers();
    if (share) {
        // The end of a share that is not being watched leaves the shown picture alone.
        if (hex == watching_) {
            if (video_) video_->clear();
            setWatching(QString());
        }
    }
    // A camera tile clears itself with its view, which the camera work binds.
}

void CallController::presenceReceived(const QString& hex, const Presence& presence) {
    peerAvatar(hex, presence);
    refreshMembers();
}

void CallController::chatReceived(const ChatMessage& message) {
    const bool mine = call_ && message.author == call_->self_id();
    chat_.append(message, mine);
    // Runs for our own messages too, since the early return comes after it. A file that already
    // has a state is left as it is, so a second message with the same file starts no second fetch.
    for (const ChatAttachment& attachment : message.attachments) {
        if (chat_.attachmentState(attachment.file_id).status != AttachmentState::None) continue;
        if (!call_) continue;
        if (std::optional<std::string> path = call_->file_path(attachment.file_id)) {
            AttachmentState here;
            here.status = AttachmentState::Here;
            here.path = QString::fromStdString(*path);
            chat_.setAttachmentState(attachment.file_id, here);
        } else if (attachment.width != 0 && attachment.height != 0 && attachment.size <= kAutoFetchBytes) {
            // Only attachments that state both dimensions and are no larger than kAutoFetchBytes
            // are fetched unasked; others keep the state None.
            fetchFile(QString::fromStdString(hex_encode(attachment.file_id)));
        }
    }
    if (mine) return;
    playCue(cues_.message);
    const QString sender = message.author_name.empty() ? QString::fromStdString(message.author.short_hex())
                                                       : QString::fromStdString(message.author_name);
    QString text = QString::fromStdString(message.text);
    // A message of files alone still needs a text to announce: two files give "[2 file(s)]".
    if (text.isEmpty() && !message.attachments.empty()) {
        text = tr("[%1 file(s)]").arg(message.attachments.size());
    }
    emit incomingChatMessage(sender, text);
}

void CallController::publishEnded(unsigned slot, const QString& error) {
    // Slots 1 and 2 both belong to the share and slot 3 to the camera; other slots are ignored. An
    // end that arrives when nothing is shared passes without a notice.
    if (slot == 1 || slot == 2) {
        if (!sharing_) return;
        endSharing();
        showNotice(error.isEmpty() ? tr("Sharing stopped.") : tr("Sharing failed (%1).").arg(error));
    } else if (slot == 3) {
        stopCamera(error.isEmpty() ? tr("The camera went.") : tr("The camera failed (%1).").arg(error));
    }
}

void CallController::followPeople() {
    if (people_ && people_->service()) setName(people_->name());
    updatePeoplePresence();
    refreshMembers();
    followGroupReset();
}

void CallController::updatePeoplePresence() {
    if (!people_ || !people_->service()) return;
    PeopleLogic& logic = people_->service()->logic();
    // The room's id is handed over in every state; the first argument alone says whether we are in
    // it.
    logic.set_here(state_ == State::InRoom, id_from_hex(group_.toStdString()));
    logic.set_sharing(sharing_);
}

}  // namespace tolvenbridge::app
