/*
 * Turns the state of a running call into what the window shows and the user hears. refreshMembers
 * merges the call's peers with presence cards, identities and the stored hearing, pushes changed
 * volumes back into the call and replaces the rows of the member list. Volume and local mute
 * changes go to the hearing store first and reach the call through that same refresh.
 * refreshVoiceLevel publishes the microphone's state and then steps the ducking, which lowers
 * shared sound while anyone speaks. The duck state lives in the controller between steps and is
 * reset when there is no call.
 */
#include "app/controllers/call_controller.h"

#include "app/controllers/environment.h"
#include "engine/src/call/call.h"
#include "engine/src/call/voice_channel.h"
#include "engine/src/people/links.h"
#include "libkvel/core/logger.h"

#include <algorithm>
#include <cmath>
#include <set>

// The member rows, the own presence, the voice level and the ducking of
// shared sound while people speak, and what the user hears of whom.

namespace tolvenbridge::app {

namespace {

// Shared by the speaking marks in the rows and by the ducking, so both agree on who is talking.
constexpr int64_t kSpeakingWindowUs = 300'000;
constexpr int64_t kReconnectingUs = 2'000'000;
constexpr int64_t kDuckHoldMs = 450;
constexpr double kDuckedGain = 0.38;
// kFall and kRise are the share of the remaining distance covered per step, not per second, so the
// fade's speed depends on how often refreshVoiceLevel runs.
constexpr double kFall = 0.45;
constexpr double kRise = 0.16;
constexpr qsizetype kNameBytes = 128;

bool holds(const std::vector<libkvel::PeerId>& peers, const libkvel::PeerId& peer) {
    return std::find(peers.begin(), peers.end(), peer) != peers.end();
}

}  // namespace

QString presence_name(const QString& name) {
    QString text;
    // simplified() has to come first: it turns tabs and line breaks into spaces, while the filter
    // alone would drop them and join the words around them.
    for (const QChar c : name.simplified()) {
        if (c.category() != QChar::Other_Control) text.append(c);
    }
    // The limit is in UTF-8 bytes, so the size is measured again after each cut. 43 characters of
    // three bytes are 129 bytes; one goes and 126 stay. A surrogate pair leaves as a whole, since
    // half of one has no valid encoding.
    while (text.toUtf8().size() > kNameBytes) {
        text.chop(text.size() >= 2 && text.back().isLowSurrogate() ? 2 : 1);
    }
    return text;
}

void CallController::setMemberSources(PeerList peers, PeerList lost) {
    // An empty function puts the call's own list back in use at the next refresh.
    member_peers_ = std::move(peers);
    member_lost_ = std::move(lost);
}

void CallController::refreshMembers() {
    // Without a call the rows stay empty, and setting them below clears the list.
    std::vector<MemberRow> rows;
    if (call_) {
        const std::vector<libkvel::PeerId> speaking = call_->speaking_peers(kSpeakingWindowUs);
        const std::vector<libkvel::PeerId> playing = call_->playing_peers();
        const std::vector<IncomingStreamInfo> streams = call_->session().incoming_streams();
        std::vector<libkvel::PeerId> ids = member_peers_ ? member_peers_() : call_->peers();
        const std::vector<libkvel::PeerId> lost = member_lost_ ? member_lost_() : call_->lost_peers();
        ids.insert(ids.end(), lost.begin(), lost.end());
        // Two reads of the call: a member reconnecting between them is in both.
        std::sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a.bytes < b.bytes; });
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

        PeopleLogic* logic = people_ && people_->service() ? &people_->service()->logic() : nullptr;
        std::optional<PersonId> own;
        std::set<PersonId> asking;
        if (logic) {
            own = logic->person();
            for (const RequestEntry& request : logic->requests()) {
                if (request.incoming) asking.insert(request.person);
            }
        }
        rows.reserve(ids.size());
        for (const libkvel::PeerId& id : ids) {
            MemberRow row;
            row.peerId = QString::fromStdString(id.to_hex());
            row.peer = row.peerId.left(8);
            if (const auto card = peer_cards_.find(row.peerId); card != peer_cards_.end()) {
                row.name = card->second.name;
                row.muted = card->second.muted;
                row.deafened = card->second.deafened;
                row.avatar = card->second.avatar;
            }
            const std::optional<DeviceCertificate> identity = call_->identity_of(id);
            // The hearing follows the person where an identity is known, otherwise the device. The
            // key can therefore change during a call, once the identity arrives.
            const QString key =
                identity ? QString::fromStdString(hex_of_id(identity->person.bytes)) : row.peerId;
            const Hearing hearing = hearingFor(key);
            const auto applied = applied_gains_.find(row.peerId);
            // Remembered per peer, so the call is told only of changes. A local mute sends 0 but
            // leaves the stored volume alone: 0.8 comes back on unmuting.
            if (applied == applied_gains_.end() || !(applied->second == hearing)) {
                call_->set_volume(id, hearing.mutedHere ? 0.0f : static_cast<float>(hearing.volume));
                applied_gains_[row.peerId] = hearing;
            }
            if (identity) {
                row.person = QString::fromStdString(hex_of_id(identity->person.bytes));
                row.tag = QString::fromStdString(person_tag(identity->person));
                chat_.setTag(id, row.tag);
                // own is filled only where logic exists, so logic has to be tested before own is
                // read.
                if (logic && identity->person != *own) {
                    row.isFriend = logic->is_friend(identity->person);
                    const bool secret = std::any_of(identity->room.begin(), identity->room.end(),
                                                    [](uint8_t b) { return b != 0; });
                    row.befriendable = !row.isFriend && secret && !asking.count(identity->person);
                }
            }
            met_someone_ = true;
            if (!row.name.isEmpty() && !met_names_.contains(row.name)) met_names_.append(row.name);
            row.speaking = holds(speaking, id);
            row.cameraShown = holds(playing, id);
            for (const IncomingStreamInfo& stream : streams) {
                // Sound streams are passed over. A video stream named "camera" counts as the
                // camera and one of any other name as a share.
                if (stream.publisher != id || !std::holds_alternative<VideoInfo>(stream.description.format)) continue;
                (stream.description.name == "camera" ? row.camera : row.sharing) = true;
            }
            row.reconnecting = call_->is_reconnecting(id, kReconnectingUs);
            row.volume = hearing.volume;
            row.mutedHere = hearing.mutedHere;
            rows.push_back(std::move(row));
        }
    }
    members_.setMembers(rows);
    // Counts the pictures being played here, not the cameras published: a row may have camera set
    // and cameraShown not.
    const int shown = int(std::count_if(members_.rows().begin(), members_.rows().end(),
                                        [](const MemberRow& row) { return row.cameraShown; }));
    if (shown != cameras_) {
        cameras_ = shown;
        emit camerasChanged();
    }
    updateWatched();
}

void CallController::sendPresence() {
    if (!call_) return;
    auto presence = std::make_shared<Presence>();
    presence->name = presence_name(name_).toStdString();
    // Someone deafened is announced as muted too, whatever the microphone switch says.
    presence->muted = muted_ || deafened_;
    presence->deafened = deafened_;
    presence->avatar = own_avatar_jpeg_;
    // Compared by content, so this may be called after any change without sending the same
    // presence twice.
    if (sent_presence_ && *sent_presence_ == *presence) return;
    sent_presence_ = presence;
    if (Result<void> sent = call_->set_presence(*presence); !sent) {
        KVEL_WARN("app", std::string("the presence was not sent: ") + error_name(sent.error()));
    }
}

void CallController::refreshVoiceLevel() {
    const double level = voice_ ? double(voice_->level()) : 0.0;
    // Small wobbles are not signalled, but a return to silence always is: from 0.004 to 0 is below
    // the step, and the meter would otherwise stay just above zero.
    if (std::abs(level - mic_level_) > 0.005 || (level == 0.0 && mic_level_ != 0.0)) {
        mic_level_ = level;
        emit micLevelChanged();
    }
    const bool speaking = voice_ && voice_->speaking();
    if (speaking != speaking_) {
        speaking_ = speaking;
        emit speakingChanged();
    }
    // Comes last because the ducking reads speaking_, which was updated just above.
    updateDucking();
}

void CallController::updateDucking() {
    if (!call_) {
        duck_gain_ = 1.0;
        duck_until_ = 0;
        if (ducking_active_) {
            ducking_active_ = false;
            emit duckingActiveChanged();
        }
        return;
    }
    Ducking ducking{duck_gain_, duck_until_, ducking_active_};
    // The own voice counts only while the others can hear it.
    const bool speech =
        !call_->speaking_peers(kSpeakingWindowUs).empty() || (speaking_ && !muted_ && !deafened_);
    if (duck_step(ducking, audio_ducking_, speech, steadyMs())) {
        call_->set_share_volume(static_cast<float>(ducking.gain * share_volume_));
    }
    duck_gain_ = ducking.gain;
    duck_until_ = ducking.until;
    if (ducking.active != ducking_active_) {
        ducking_active_ = ducking.active;
        emit duckingActiveChanged();
    }
}

bool duck_step(Ducking& ducking, bool enabled, bool someone_speaks, int64_t now_ms) {
    // Every step with speech moves the end of the hold. Speech last seen at 1000 ms ducks through
    // 1449 ms, which bridges the gaps between words.
    if (enabled && someone_speaks) ducking.until = now_ms + kDuckHoldMs;
    const double target = enabled && now_ms < ducking.until ? kDuckedGain : 1.0;
    const double before = ducking.gain;
    if (std::abs(target - ducking.gain) >= 0.01) {
        // From 1.0 the gain falls to 0.721 and then to about 0.568; from 0.38 it rises more
        // slowly, to 0.479 first. Such steps never quite arrive, so the last 0.01 is taken at
        // once.
        ducking.gain += (target - ducking.gain) * (target < ducking.gain ? kFall : kRise);
    } else {
        ducking.gain = target;
    }
    // Follows the target and not the gain, so it turns false as soon as the hold ends, while the
    // sound is still rising.
    ducking.active = target == kDuckedGain;
    return std::abs(ducking.gain - before) > 0.002;
}

namespace {

// The hearing key of a member id from the documents: the person behind a
// known peer, the peer, or the text itself (which the store refuses).
QString key_of(CallController& controller, const QString& id) {
    if (std::optional<libkvel::PeerId> peer = libkvel::PeerId::from_hex(id.toStdString())) {
        return controller.hearingKey(*peer);
    }
    return id;
}

}  // namespace

void CallController::setVolume(const QString& id, double volume) {
    // clamp lets NaN through, as comparisons with it are false, and it would end up in the store.
    if (std::isnan(volume)) return;
    const QString key = key_of(*this, id);
    // The entry is read first and changed in one field, so a new volume keeps the local mute and
    // the reverse.
    Hearing hearing = hearingFor(key);
    hearing.volume = std::clamp(volume, 0.0, kMaxVolume);
    setHearing(key, hearing);
    refreshMembers();
}

void CallController::setMutedHere(const QString& id, bool muted) {
    const QString key = key_of(*this, id);
    Hearing hearing = hearingFor(key);
    hearing.mutedHere = muted;
    setHearing(key, hearing);
    refreshMembers();
}

void CallController::ring(const QString& person) {
    if (!people_ || !people_->service()) return;
    if (state_ == State::Idle) create();
    // The state is read again because create() may have reached the room already. In any other
    // state, or without an invitation, nobody is rung and no notice appears.
    if (state_ == State::InRoom && !invites_.isEmpty()) {
        if (!people_->ring(person, invites_.first())) showNotice(tr("That friend cannot be rung yet."));
    }
}

}  // namespace tolvenbridge::app
