/*
 * Moves the controller between Idle and a room and keeps the pinned and recent lists. Each way in
 * ends in create, join or enter, which copy the environment's CallConfig, set its target, let
 * validServer amend or refuse it and hand it to start. The way out is leaveRoom, which stops what
 * works on the call, destroys the call, and turns the state to Idle last. Rooms are compared by
 * the target parsed from their links, so two links that differ in their hints still count as one
 * room. The lists change in memory first, then are announced, then written whole.
 */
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
#include <QSettings>

#include <algorithm>

// Entering and leaving rooms, the questions the window asks of links, and
// the pinned and recent room lists.

namespace tolvenbridge::app {

namespace {

// Both lists keep the newest entry first and are cut from the end: with five rooms pinned, pinning
// a sixth drops the one pinned longest ago.
constexpr int kPinnedRooms = 5;
constexpr int kRecentRooms = 3;
constexpr qsizetype kTitleCodePoints = 32;

// The room a link names, the hints left aside; none when it is no room link.
std::optional<CallTarget> room_of(const QString& link) {
    std::optional<RoomLink> parsed = parse_room_link(link.toStdString());
    if (!parsed) return std::nullopt;
    return parsed->target;
}

bool is_group_link(const QString& link) { return parse_group_link(link.toStdString()).has_value(); }

// An entry whose link does not parse matches no room, so a search passes over it and a removal
// leaves it in place.
bool same_room(const QVariant& entry, const CallTarget& target) {
    const std::optional<CallTarget> room = room_of(entry.toMap().value(QStringLiteral("link")).toString());
    return room && *room == target;
}

// A target as a log line may show it: never the room id itself, which
// admits whoever holds it.
std::string log_text(const CallTarget& target) {
    if (const auto* server = std::get_if<ServerAddress>(&target)) {
        return "server " + server->host + ":" + std::to_string(server->port);
    }
    if (const auto* peer = std::get_if<libkvel::PeerId>(&target)) return "peer " + peer->short_hex();
    Id32 padded{};
    // Whatever is neither a server nor a peer is taken for a room here; with another kind of
    // target in the variant, std::get would throw.
    const RoomId& room = std::get<RoomId>(target);
    // tag_text wants a full Id32, so the room id is filled up with zeros at the end. The copy
    // needs a room id no longer than that.
    std::copy(room.bytes.begin(), room.bytes.end(), padded.begin());
    return "room " + tag_text(padded);
}

// The first n code points: a surrogate pair is kept or dropped whole.
QString first_code_points(const QString& text, qsizetype n) {
    qsizetype units = 0;
    for (qsizetype points = 0; points < n && units < text.size(); ++points) {
        // For "a", an emoji and "b" with n = 2, units goes 0, 1, 3 and the cut falls behind the
        // emoji. A lone surrogate counts as one point of one unit.
        units += (text.at(units).isHighSurrogate() && units + 1 < text.size() && text.at(units + 1).isLowSurrogate())
                     ? 2
                     : 1;
    }
    return text.left(units);
}

}  // namespace

// The room id is made here, so there is nothing to wait for: the state goes straight to InRoom,
// where join passes through Joining.
void CallController::create() {
    if (state_ != State::Idle) return;
    CallConfig config = environment_->call;
    config.target = new_room_id();
    // A join that validServer refused leaves its hints behind while the state stays Idle; they
    // must not pass to the new room.
    room_hints_.clear();
    if (!validServer(config)) return;
    KVEL_INFO("app", "making a room");
    start(std::move(config), State::InRoom);
}

// Works from Idle alone; joinInstead is the way in while a call may be running. A group link needs
// the people service, which joins the group before enter opens its room. A room link carries its
// target and servers itself.
void CallController::join(const QString& text) {
    if (state_ != State::Idle) return;
    const QString link = text.trimmed();
    if (std::optional<GroupLink> group = parse_group_link(link.toStdString())) {
        if (!people_ || !people_->service()) {
            showNotice(tr("Groups are not reachable: the network did not start."));
            return;
        }
        Result<Group> joined = people_->service()->logic().join_group(link.toStdString());
        if (!joined) return;
        enter(QString::fromStdString(hex_of_id(joined.value().id)));
        return;
    }
    std::optional<RoomLink> room = parse_room_link(link.toStdString());
    if (!room) {
        showNotice(tr("That is not a link to a room."));
        return;
    }
    std::string line = "joining a room: " + log_text(room->target);
    for (const ServerAddress& hint : room->hints) line += ", via " + hint.host + ":" + std::to_string(hint.port);
    KVEL_INFO("app", line);
    CallConfig config = environment_->call;
    config.target = room->target;
    // config is a copy, so these servers last for this call alone. They go behind the configured
    // ones, and validServer may still add the user's own.
    config.servers.insert(config.servers.end(), room->hints.begin(), room->hints.end());
    room_hints_ = room->hints;
    if (!validServer(config)) return;
    start(std::move(config), State::Joining);
}

void CallController::joinInstead(const QString& link) {
    // Checked before leaving, so that a text which is no link does not end the running call.
    if (!isRoomLink(link)) return;
    if (state_ != State::Idle) leaveRoom(QString());
    join(link);
}

void CallController::enter(const QString& id) {
    if (!people_ || !people_->service()) return;
    // Asking for the group one is already in changes nothing. followGroupReset has to leave first
    // because of this line.
    if (state_ != State::Idle && id == group_) return;
    PeopleLogic& logic = people_->service()->logic();
    // A group id has the same hex form as a person id, so the same parser serves. Text that does
    // not parse ends in the same notice as an unknown group.
    const std::optional<PersonId> parsed = person_id_from_hex(id.toStdString());
    const std::optional<Group> group = parsed ? logic.group(parsed->bytes) : std::nullopt;
    if (!group) {
        showNotice(tr("That group is not one of yours."));
        return;
    }
    // Left once the group is found, so an unknown id does not cost the running call, and before
    // group_ and group_link_ are set, because leaveRoom clears both.
    if (state_ != State::Idle) leaveRoom(QString());
    KVEL_INFO("app", "into the room of group " + tag_text(group->id));
    CallConfig config = environment_->call;
    RoomId room;
    room.bytes = group->channel;
    config.target = room;
    room_hints_.clear();
    if (!validServer(config)) return;
    // group_ is what isThisRoom compares with; group_link_ lets followGroupReset notice that the
    // group has a new link.
    group_ = id;
    group_link_ = QString::fromStdString(group->link);
    emit groupChanged();
    start(std::move(config), State::InRoom);
}

void CallController::acceptRing(const QString& id) {
    if (!people_) return;
    // The ring is answered before leaveRoom, which hangs up if anything is ringing. If the answer
    // holds no room link, the running call goes on.
    const QString link = people_->answerRing(id, true).trimmed();
    if (!isRoomLink(link)) return;
    if (state_ != State::Idle) leaveRoom(QString());
    join(link);
}

void CallController::leave() { leaveRoom(QString()); }

// May run in Idle too: each signal emitted here stands behind a check that its value changes,
// while the notice is shown in either case.
void CallController::leaveRoom(const QString& message) {
    if (call_) KVEL_INFO("app", "leaving the room");
    // Comes first, while room_link_ and the names met still belong to the room being left.
    recordLeftRoom();
    if (people_ && people_->service() && !people_->ringing().isEmpty()) people_->hangUp();
    ++call_generation_;
    if (share_thread_.joinable()) {
        // The share thread is waited for before call_ is destroyed below, so it cannot outlive the
        // call. This blocks the caller until the thread ends.
        share_thread_.request_stop();
        share_thread_.join();
    }
    level_timer_.stop();
    push_to_talk_timer_.stop();
    if (ptt_active_) {
        ptt_active_ = false;
        emit pttActiveChanged();
    }
    route_timer_.stop();
    stats_print_timer_.stop();
    stats_timer_.stop();
    // The collectors go before the call: setStatsEvery builds print_stats_ on *call_, which must
    // still exist as long as the collector does.
    route_stats_.reset();
    print_stats_.reset();
    minute_stats_.reset();
    if (!stats_.isEmpty() || !quality_.isEmpty()) {
        stats_.clear();
        quality_.clear();
        quality_reason_.clear();
        emit statsChanged();
    }
    if (!call_route_.isEmpty() || call_ping_ms_ != -1 || call_loss_pct_ != 0) {
        call_route_.clear();
        call_ping_ms_ = -1;
        call_loss_pct_ = 0;
        emit callLinkChanged();
    }
    call_.reset();
    peer_cards_.clear();
    sent_presence_.reset();
    duck_until_ = 0;
    duck_gain_ = 1.0;
    if (ducking_active_) {
        ducking_active_ = false;
        emit duckingActiveChanged();
    }
    speaker_.reset();
    voice_.reset();
    in_call_.reset();
    microphone_allowed_ = false;
    talking_ = false;
    for (VideoView* view : {video_.data(), preview_.data(), share_preview_.data()}) {
        if (view) view->clear();
    }
    if (!draft_files_.empty()) {
        for (DraftFile& draft : draft_files_) {
            // The flag is raised before the list is emptied, since afterwards there is no way from
            // here to reach the draft.
            if (draft.cancel) draft.cancel->store(true);
        }
        draft_files_.clear();
        emit draftFilesChanged();
    }
    refreshVoiceLevel();
    refreshMembers();
    if (choosing_) {
        choosing_ = false;
        emit choosingChanged();
    }
    if (sharing_) {
        sharing_ = false;
        updatePeoplePresence();
        emit sharingChanged();
    }
    dropSharePreview();
    setWatching(QString());
    if (!invites_.isEmpty()) {
        invites_.clear();
        emit invitesChanged();
        // currentRoomPinned answers from the first invite, so its answer changes when the invites
        // go, although the pinned list does not.
        emit pinnedRoomsChanged();
    }
    group_link_.clear();
    current_room_.reset();
    room_hints_.clear();
    if (!group_.isEmpty()) {
        group_.clear();
        emit groupChanged();
    }
    showNotice(message);
    // The state turns last, so whoever hears stateChanged finds the call gone and the room's
    // fields cleared.
    if (state_ != State::Idle) {
        state_ = State::Idle;
        updatePeoplePresence();
        emit stateChanged();
    }
}

bool CallController::isRoomLink(const QString& link) const {
    const QString text = link.trimmed();
    return is_group_link(text) || room_of(text).has_value();
}

bool CallController::isThisRoom(const QString& link) const {
    if (state_ == State::Idle) return false;
    const QString text = link.trimmed();
    if (std::optional<GroupLink> group = parse_group_link(text.toStdString())) {
        // Outside a group group_ is empty and equals no id, so a group link then gives false.
        return QString::fromStdString(hex_of_id(group->id)) == group_;
    }
    const std::optional<CallTarget> room = room_of(text);
    if (!room) return false;
    // Once current_room_ is set it decides alone; until then the room is known by its invites, and
    // one match among them is enough.
    if (current_room_) return *current_room_ == *room;
    return std::any_of(invites_.begin(), invites_.end(), [&](const QString& invite) {
        const std::optional<CallTarget> other = room_of(invite);
        return other && *other == *room;
    });
}

bool CallController::isPinned(const QString& link) const {
    const std::optional<CallTarget> room = room_of(link);
    if (!room) return false;
    return std::any_of(pinned_rooms_.begin(), pinned_rooms_.end(),
                       [&](const QVariant& entry) { return same_room(entry, *room); });
}

bool CallController::currentRoomPinned() const { return !invites_.isEmpty() && isPinned(invites_.first()); }

void CallController::pinRoom(const QString& link, const QString& title) {
    const std::optional<CallTarget> room = room_of(link);
    if (!room) return;
    QString shown = first_code_points(title.trimmed(), kTitleCodePoints);
    if (shown.isEmpty()) shown = tr("Our room");
    // Removing before prepending moves a room that is pinned again to the front under its new
    // title, instead of listing it twice.
    pinned_rooms_.removeIf([&](const QVariant& entry) { return same_room(entry, *room); });
    pinned_rooms_.prepend(QVariantMap{{QStringLiteral("link"), link}, {QStringLiteral("title"), shown}});
    while (pinned_rooms_.size() > kPinnedRooms) pinned_rooms_.removeLast();
    savePinnedRooms();
}

void CallController::pinCurrentRoom(const QString& title) {
    if (!invites_.isEmpty()) pinRoom(invites_.first(), title);
}

void CallController::unpinRoom(const QString& link) {
    const std::optional<CallTarget> room = room_of(link);
    if (!room) return;
    if (pinned_rooms_.removeIf([&](const QVariant& entry) { return same_room(entry, *room); }) > 0) savePinnedRooms();
}

void CallController::forgetRoom(const QString& link) {
    const std::optional<CallTarget> room = room_of(link);
    if (!room) return;
    if (recent_rooms_.removeIf([&](const QVariant& entry) { return same_room(entry, *room); }) > 0) saveRecentRooms();
}

void CallController::savePinnedRooms() {
    // Announced before the store is opened, so the window follows the list even where no store
    // exists and the pins live in memory alone.
    emit pinnedRoomsChanged();
    if (!environment_->makeSettings) return;
    std::unique_ptr<QSettings> s = environment_->makeSettings();
    if (!s) return;
    // The old array goes first: writing three rooms over five would leave the keys of the fourth
    // and fifth behind. An empty list thus leaves no array at all.
    s->remove(QStringLiteral("rooms/pinned"));
    if (pinned_rooms_.isEmpty()) return;
    s->beginWriteArray(QStringLiteral("rooms/pinned"), int(pinned_rooms_.size()));
    for (int i = 0; i < pinned_rooms_.size(); ++i) {
        s->setArrayIndex(i);
        const QVariantMap entry = pinned_rooms_.at(i).toMap();
        s->setValue(QStringLiteral("link"), entry.value(QStringLiteral("link")));
        s->setValue(QStringLiteral("title"), entry.value(QStringLiteral("title")));
    }
    s->endArray();
}

void CallController::saveRecentRooms() {
    emit recentRoomsChanged();
    if (!environment_->makeSettings) return;
    std::unique_ptr<QSettings> s = environment_->makeSettings();
    if (!s) return;
    s->remove(QStringLiteral("rooms/recent"));
    if (recent_rooms_.isEmpty()) return;
    s->beginWriteArray(QStringLiteral("rooms/recent"), int(recent_rooms_.size()));
    for (int i = 0; i < recent_rooms_.size(); ++i) {
        s->setArrayIndex(i);
        const QVariantMap entry = recent_rooms_.at(i).toMap();
        s->setValue(QStringLiteral("link"), entry.value(QStringLiteral("link")));
        s->setValue(QStringLiteral("names"), entry.value(QStringLiteral("names")).toStringList());
        // Kept as UTC text, so the moment stays the same when the computer's time zone changes.
        // The format drops fractions of a second.
        s->setValue(QStringLiteral("left"),
                    entry.value(QStringLiteral("left")).toDateTime().toUTC().toString(Qt::ISODate));
    }
    s->endArray();
}

void CallController::recordLeftRoom() {
    const QString link = room_link_;
    const QStringList names = met_names_;
    const bool met = met_someone_;
    // Cleared before the check below, so a room that is not recorded passes nothing on to the next
    // one, and leaving twice records once.
    room_link_.clear();
    met_names_.clear();
    met_someone_ = false;
    // A room where nobody was met is not worth a place among the three recent ones.
    if (link.isEmpty() || !met) return;
    const std::optional<CallTarget> room = room_of(link);
    if (room) recent_rooms_.removeIf([&](const QVariant& entry) { return same_room(entry, *room); });
    recent_rooms_.prepend(QVariantMap{{QStringLiteral("link"), link},
                                      {QStringLiteral("names"), names},
                                      {QStringLiteral("left"), QDateTime::currentDateTimeUtc()}});
    while (recent_rooms_.size() > kRecentRooms) recent_rooms_.removeLast();
    saveRecentRooms();
}

// Takes the hex id of a peer in the running call. The request rests on the peer's certificate, so
// a member without one is not asked; a missing presence merely leaves the name empty.
void CallController::addFriend(const QString& id) {
    const std::optional<libkvel::PeerId> peer = libkvel::PeerId::from_hex(id.toStdString());
    if (!peer || !call_ || !people_ || !people_->service()) return;
    const std::optional<DeviceCertificate> card = call_->identity_of(*peer);
    if (!card) return;
    const std::optional<Presence> presence = call_->presence_of(*peer);
    const QString name = presence ? QString::fromStdString(presence->name) : QString();
    KVEL_INFO("app", "asking " + person_tag(card->person) + " to be a friend");
    people_->befriendMember(*card, name);
    refreshMembers();
}

void CallController::followGroupReset() {
    if (state_ != State::InRoom || group_.isEmpty() || !people_ || !people_->service()) return;
    const std::optional<Id32> id = id_from_hex(group_.toStdString());
    if (!id) return;
    const std::optional<Group> group = people_->service()->logic().group(*id);
    // A reset keeps the group's id and changes its link, so a link other than the one stored by
    // enter is the sign. A group no longer found is left alone.
    if (!group || QString::fromStdString(group->link) == group_link_) return;
    KVEL_INFO("app", "group " + tag_text(group->id) + "'s link was reset: into its new room");
    // Copied because leaveRoom clears group_. Leaving first also makes the state Idle; otherwise
    // enter would see the same id and return at once.
    const QString again = group_;
    leaveRoom(QString());
    enter(again);
}

}  // namespace tolvenbridge::app
