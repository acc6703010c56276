// The players of what the members send: which offered stream goes to which
// slot, starting and stopping the players, routing every received frame,
// the tick's choice of the decoded cameras, and whose share is watched.
// Players start under the players mutex but are destroyed only after it is
// released, so no player thread has to end while the call holds it. Offers
// and withdrawals are acted on by the stream-events thread, never on the
// reactor thread they arrive on.

#include "engine/src/call/call.h"
#include "engine/src/call/camera_choice.h"

#include "libkvel/core/logger.h"

#include <utility>

namespace tolvenbridge {

namespace {
constexpr const char* kCategory = "call";

// Paces the sync exchange by real time, even when the players run on a configured media clock.
int64_t steady_us() { return SteadyClock::instance().now().time_since_epoch().count(); }
}  // namespace

// Players are built with this clock and speaking_peers reads it too, so their times stay
// comparable when a media clock is configured.
Clock& Call::player_clock() const {
    return config_.media_clock != nullptr ? *config_.media_clock : static_cast<Clock&>(SteadyClock::instance());
}

std::optional<libkvel::PeerId> Call::target_peer() const {
    if (!config_.target) return std::nullopt;
    // A target can also be something other than a peer, such as a room, and then there is no
    // target peer.
    if (const auto* peer = std::get_if<libkvel::PeerId>(&*config_.target)) return *peer;
    return std::nullopt;
}

void Call::log_stopped(const libkvel::PeerId& peer, const StreamDescription& description) const {
    KVEL_INFO(kCategory, "stopped playing " << stream_text(description) << " of " << peer.short_hex());
}

// Reads the share slots, so the players mutex must be held. A slot's peer counts only while a
// player is in it.
bool Call::wants_share_of(const libkvel::PeerId& peer) const {
    std::optional<libkvel::PeerId> video, sound;
    if (share_video_.player) video = share_video_.peer;
    if (share_sound_.player) sound = share_sound_.peer;
    return tolvenbridge::wants_share_of(peer, WatchChoice{watch_chosen_, watched_}, video, sound, target_peer());
}

// Builds and starts a player for a free slot, with the players mutex held. The slot is filled only
// after a successful start, so a failure leaves it empty. The owner's report goes into deferred,
// which the caller runs after unlocking.
template <typename Player>
void Call::play(Playing<Player>& slot, const libkvel::PeerId& peer, const StreamDescription& description,
                Deferred& deferred) {
    // Declared before the player so that it is destroyed after it: when a start fails, the audio
    // player still refers to this input while it is torn down.
    std::unique_ptr<AudioMixer::Input> input;
    std::unique_ptr<Player> player;
    // Told by address, since a share and a camera use the same player type. The pointers go
    // through void because the slot's type differs between instantiations.
    const bool share = &slot == static_cast<void*>(&share_video_) || &slot == static_cast<void*>(&share_sound_);
    if constexpr (std::is_same_v<Player, AudioPlayer>) {
        input = mixer_->make_input();
        // The gain is set before the start, so the first sound already plays at the chosen volume.
        input->set_gain(share ? share_volume_ : volumes_.gain_of(peer));
        AudioPlayer::Played played;
        if (config_.on_played)
            played = [this, peer](int64_t media_time, int64_t heard) {
                // Checked at each report rather than once, because the call may begin closing
                // while the player is still running.
                if (!closing()) config_.on_played(peer, ClockTime(std::chrono::microseconds(media_time)),
                                                  ClockTime(std::chrono::microseconds(heard)));
            };
        AudioPlayerConfig c;
        // A share's picture and sound get the same sync object and so are kept together; cameras
        // and voices play without one.
        c.lip_sync = share ? &playout_sync_ : nullptr;
        player = std::make_unique<AudioPlayer>(session(), peer, description, *input, c, std::move(played),
                                               player_clock());
    } else if constexpr (std::is_same_v<Player, VideoPlayer>) {
        VideoSink sink = share ? config_.share_sink : config_.camera_sink(peer);
        if (!sink) return;  // the owner shows nothing for it: not played, not reported
        VideoPlayerConfig c = config_.video_player;
        c.lip_sync = share ? &playout_sync_ : nullptr;
        player = std::make_unique<VideoPlayer>(session(), peer, description, std::move(sink), c, player_clock());
    } else {
        player = std::make_unique<Player>(session(), peer, description, *config_.feed_output, config_.feed,
                                          player_clock());
    }
    Result<void> started = player->start();
    if (started) {
        KVEL_INFO(kCategory, "playing " << stream_text(description) << " of " << peer.short_hex());
        // A previous occupant never ran here: every caller hands a free slot.
        slot.input = std::move(input);
        slot.player = std::move(player);
        slot.peer = peer;
        slot.description = description;
    } else {
        KVEL_WARN(kCategory, "cannot play " << stream_text(description) << " of " << peer.short_hex() << ": "
                                            << error_name(started.error()));
    }
    // A failed start is reported as well as a good one. Everything is captured by value, because
    // the caller's references may be gone when this runs.
    deferred.push_back([this, peer, description, started] { tell(handlers_.stream_started, peer, description, started); });
}

// Gathers what is free, wanted and configured, lets stream_slot decide, and plays into the slot it
// names. Needs the players mutex. The state is built anew on each call, so a slot filled by one
// stream counts as taken for the next.
void Call::play_stream(const libkvel::PeerId& peer, const StreamDescription& description, Deferred& deferred) {
    auto entry = peer_players_.find(peer);
    SlotState state;
    state.camera_sink = static_cast<bool>(config_.camera_sink);
    state.share_sink = static_cast<bool>(config_.share_sink);
    state.output = mixer_ != nullptr;
    state.feed_output = config_.feed_output != nullptr;
    // A negative setting becomes 0; cast directly, -1 would turn into the largest size_t and lift
    // the limit.
    state.max_cameras = config_.max_cameras > 0 ? static_cast<size_t>(config_.max_cameras) : 0;
    for (const auto& [id, players] : peer_players_)
        if (players.camera.player) ++state.cameras_playing;
    // Looked up without inserting, so a stream that is turned down leaves no empty entry for its
    // peer.
    state.member_camera = entry != peer_players_.end() && entry->second.camera.player;
    state.member_voice = entry != peer_players_.end() && entry->second.voice.player;
    state.share_video_free = !share_video_.player;
    state.share_sound_free = !share_sound_.player;
    state.data_free = !data_.player;
    state.share_wanted = wants_share_of(peer);
    state.link_peer = is_link_peer(peer, target_peer());
    const StreamSlot slot = stream_slot(description, state);
    switch (slot) {
    case StreamSlot::none:
        return;
    case StreamSlot::share_video:
        play(share_video_, peer, description, deferred);
        return;
    case StreamSlot::share_sound:
        play(share_sound_, peer, description, deferred);
        return;
    case StreamSlot::data:
        play(data_, peer, description, deferred);
        return;
    case StreamSlot::camera:
    case StreamSlot::voice:
        break;
    }
    PeerPlayers& players = peer_players_[peer];
    if (slot == StreamSlot::camera) {
        play(players.camera, peer, description, deferred);
    } else {
        play(players.voice, peer, description, deferred);
    }
    // Keeps the rule that a peer in the map has a camera or a voice player: the entry made above
    // goes again if nothing started.
    if (!players.camera.player && !players.voice.player) peer_players_.erase(peer);
}

void Call::on_stream_offered(const libkvel::PeerId& peer, const StreamDescription& description) {
    // The session takes offers only from members; the call plays only theirs
    // in any case, whoever hands it one.
    if (!is_member(peer) || closing()) return;
    // Only queued here. Membership and closing are checked again in apply_offer, since either can
    // change before the event is handled.
    stream_events_->offered(peer, description);
}

// Needs no member check: a withdrawal of a stream that is not playing matches no slot in
// apply_gone and changes nothing.
void Call::on_stream_gone(const libkvel::PeerId& peer, uint32_t id) { stream_events_->gone(peer, id); }

// Answers whether the offer changed something. It either updates a running video player, or tries
// to start a new one and reports the outcome after unlocking.
bool Call::apply_offer(const libkvel::PeerId& peer, const StreamDescription& description) {
    if (!is_member(peer)) return false;
    Deferred deferred;
    bool acted = false;
    {
        std::lock_guard lock(players_mutex_);
        if (closing()) return false;
        // Only video takes a new description while it plays. A repeated sound or data offer goes
        // on to play_stream, where its own player shows up as an occupied slot.
        Playing<VideoPlayer>* playing = nullptr;
        if (share_video_.plays(peer, description.id)) {
            playing = &share_video_;
        } else if (auto it = peer_players_.find(peer);
                   it != peer_players_.end() && it->second.camera.plays(peer, description.id)) {
            playing = &it->second.camera;
        }
        if (playing != nullptr) {
            // The greeting on a new link and again once it is identified
            // repeats every offer: the same description changes nothing.
            if (playing->description == description) return false;
            playing->player->update(description);
            playing->description = description;
            return true;
        }
        play_stream(peer, description, deferred);
        // Each player tried leaves its report behind.
        acted = !deferred.empty();
    }
    // Run with the mutex released, so a handler can call back into methods that take it.
    for (auto& call : deferred) call();
    return acted;
}

// Moves the stream's player out of its slot under the mutex, then destroys it, tells the owner and
// looks for another share, all with the mutex released.
bool Call::apply_gone(const libkvel::PeerId& peer, uint32_t id) {
    Playing<VideoPlayer> video;
    Playing<AudioPlayer> sound;
    std::unique_ptr<DataPlayer> retired;
    std::optional<StreamDescription> gone;
    bool share_ended = false;
    {
        std::lock_guard lock(players_mutex_);
        if (share_video_.plays(peer, id)) {
            gone = share_video_.description;
            video = std::move(share_video_);
            // Assigning an empty slot also clears the old peer and description, which the move may
            // leave in place.
            share_video_ = {};
            share_ended = true;
        } else if (share_sound_.plays(peer, id)) {
            gone = share_sound_.description;
            sound = std::move(share_sound_);
            share_sound_ = {};
            share_ended = true;
        } else if (data_.plays(peer, id)) {
            gone = data_.description;
            // The writer drains what it holds; the finished player's figures stay readable.
            data_.player->finish();
            // The previously retired player moves to a local first, so its destruction waits until
            // the mutex is released. At most one finished player is kept, for feed_stats.
            retired = std::move(retired_data_);
            retired_data_ = std::move(data_.player);
            data_ = {};
        } else if (auto it = peer_players_.find(peer); it != peer_players_.end()) {
            if (it->second.camera.plays(peer, id)) {
                gone = it->second.camera.description;
                video = std::move(it->second.camera);
                it->second.camera = {};
            } else if (it->second.voice.plays(peer, id)) {
                gone = it->second.voice.description;
                sound = std::move(it->second.voice);
                it->second.voice = {};
            }
            if (!it->second.camera.player && !it->second.voice.player) peer_players_.erase(it);
        }
    }
    // Players are destroyed before the owner is told, so a sink is no longer in use by them when
    // stream_gone arrives.
    retired.reset();
    video.reset();
    sound.reset();
    if (!gone) return false;
    log_stopped(peer, *gone);
    tell(handlers_.stream_gone, peer, *gone);
    if (!share_ended) return true;
    // An empty value withdraws the delay reported for this peer's share, which would otherwise
    // outlast the playback.
    if (config_.share_limit) session().report_playout_delay(peer, std::nullopt);
    playout_sync_.reset();
    // The freed slot may now go to a share that is already on offer and would not be offered again
    // by itself.
    play_wanted_shares();
    return true;
}

// The mutex is held while the player takes the frame, so the player cannot be moved out and
// destroyed in between. A frame that matches no slot is dropped.
void Call::on_frame(const libkvel::PeerId& peer, EncodedFrame frame) {
    std::lock_guard lock(players_mutex_);
    const uint32_t id = frame.stream_id;
    if (share_video_.plays(peer, id)) {
        share_video_.player->receive(std::move(frame));
        exchange_sync(peer);
    } else if (share_sound_.plays(peer, id)) {
        share_sound_.player->receive(std::move(frame));
        exchange_sync(peer);
    } else if (data_.plays(peer, id)) {
        data_.player->receive(std::move(frame));
    } else if (auto it = peer_players_.find(peer); it != peer_players_.end()) {
        if (it->second.voice.plays(peer, id)) {
            it->second.voice.player->receive(std::move(frame));
        } else if (it->second.camera.plays(peer, id)) {
            it->second.camera.player->receive(std::move(frame));
        }
    }
}

// Runs under the players mutex as part of on_frame. It reports this call's playout delay for the
// share and takes over the common one, no more often than limit_step_ allows.
void Call::exchange_sync(const libkvel::PeerId& peer) {
    if (!config_.share_limit) return;
    if (!limit_step_.due(steady_us())) return;
    // Only a value: none would stop the reports, and the next frame restart them.
    if (const std::optional<int64_t> hint = playout_sync_.video_hint()) session().report_playout_delay(peer, *hint);
    const auto common = session().common_playout_delay(peer);
    // With no common delay an empty value replaces the last one, so an outdated figure is not
    // followed further.
    playout_sync_.set_remote(common ? RemoteSync{common->first, common->second, true} : RemoteSync{});
}

// Compares the offered cameras with those shown and carries out the choice. Cameras to stop are
// moved out under the mutex and destroyed after it; new ones are started under it.
void Call::tick() {
    Deferred deferred;
    std::vector<Playing<VideoPlayer>> stopped;
    {
        std::lock_guard lock(players_mutex_);
        if (closing()) return;
        std::vector<CameraOffer> offers;
        for (IncomingStreamInfo& info : session().incoming_streams()) {
            if (!is_camera_stream(info.description)) continue;
            CameraOffer offer{info.publisher, std::move(info.description), std::nullopt};
            // The last sound comes from the member's voice player; a member without one is offered
            // with no sound time.
            if (auto it = peer_players_.find(offer.peer); it != peer_players_.end() && it->second.voice.player)
                offer.last_sound = it->second.voice.player->stats().last_sound;
            offers.push_back(std::move(offer));
        }
        PeerSet shown;
        for (const auto& [peer, players] : peer_players_)
            if (players.camera.player) shown.insert(peer);
        const CameraChanges changes =
            CameraChoice(static_cast<size_t>(config_.max_cameras)).choose(offers, shown);
        for (const libkvel::PeerId& peer : changes.stop) {
            auto it = peer_players_.find(peer);
            if (it == peer_players_.end() || !it->second.camera.player) continue;
            stopped.push_back(std::move(it->second.camera));
            it->second.camera = {};
            // The camera was just cleared, so the voice alone decides whether the entry stays.
            if (!it->second.voice.player) peer_players_.erase(it);
        }
        for (const CameraOffer& offer : changes.start) {
            PeerPlayers& players = peer_players_[offer.peer];
            // The start can fail or find no sink, so the line below removes an entry that got no
            // player.
            if (!players.camera.player) play(players.camera, offer.peer, offer.description, deferred);
            if (!players.camera.player && !players.voice.player) peer_players_.erase(offer.peer);
        }
    }
    std::vector<std::pair<libkvel::PeerId, StreamDescription>> gone;
    for (Playing<VideoPlayer>& playing : stopped) {
        // Peer and description are copied before the reset, because the report below still needs
        // them.
        gone.emplace_back(playing.peer, playing.description);
        playing.reset();
    }
    for (const auto& [peer, description] : gone) {
        log_stopped(peer, description);
        tell(handlers_.stream_gone, peer, description);
    }
    // Starts are reported after all stops: if A's camera gives way to B's, the owner hears that
    // A's is gone before B's is announced.
    for (auto& call : deferred) call();
}

// Takes the players mutex itself, so callers release it first. It goes through the offered shares
// again, and play_stream passes over those that are unwanted or find their slot taken.
void Call::play_wanted_shares() {
    Deferred deferred;
    {
        std::lock_guard lock(players_mutex_);
        if (closing()) return;
        for (const IncomingStreamInfo& info : session().incoming_streams())
            if (is_share_stream(info.description)) play_stream(info.publisher, info.description, deferred);
    }
    for (auto& call : deferred) call();
}

void Call::watch(std::optional<libkvel::PeerId> member) {
    std::vector<std::pair<libkvel::PeerId, StreamDescription>> gone;
    Playing<VideoPlayer> video;
    Playing<AudioPlayer> sound;
    {
        std::lock_guard lock(players_mutex_);
        if (closing()) return;
        watch_chosen_ = true;
        // Recorded even if nothing is playing, so that later offers are judged by this choice.
        watched_ = member;
        KVEL_INFO(kCategory, "watching " << (member ? member->short_hex() : std::string("nobody")));
        // An empty choice differs from every peer. While A's share plays, choosing A keeps it
        // running, and choosing B or nobody stops it.
        if (share_video_.player && member != share_video_.peer) {
            gone.emplace_back(share_video_.peer, share_video_.description);
            video = std::move(share_video_);
            share_video_ = {};
        }
        if (share_sound_.player && member != share_sound_.peer) {
            gone.emplace_back(share_sound_.peer, share_sound_.description);
            sound = std::move(share_sound_);
            share_sound_ = {};
        }
    }
    video.reset();
    sound.reset();
    for (const auto& [peer, description] : gone) {
        log_stopped(peer, description);
        tell(handlers_.stream_gone, peer, description);
        if (config_.share_limit) session().report_playout_delay(peer, std::nullopt);
    }
    // Skipped when nothing stopped, so choosing the member already watched does not disturb the
    // running share's sync.
    if (!gone.empty()) playout_sync_.reset();
    play_wanted_shares();
}

void Call::set_volume(const libkvel::PeerId& peer, float gain) {
    std::lock_guard lock(players_mutex_);
    // The gain is kept even while the member has no voice player, and play reads it when one
    // starts. The value applied is the one returned by the store, not the argument.
    const float stored = volumes_.set(peer, gain);
    if (auto it = peer_players_.find(peer); it != peer_players_.end() && it->second.voice.input)
        it->second.voice.input->set_gain(stored);
}

void Call::set_share_volume(float gain) {
    std::lock_guard lock(players_mutex_);
    // Kept for the next share as well, since play gives this volume to each new share sound.
    share_volume_ = clamp_gain(gain);
    if (share_sound_.input) share_sound_.input->set_gain(share_volume_);
}

std::vector<libkvel::PeerId> Call::playing_peers() {
    std::lock_guard lock(players_mutex_);
    std::vector<libkvel::PeerId> out;
    // Members heard but not seen are left out; only a running camera counts.
    for (const auto& [peer, players] : peer_players_)
        if (players.camera.player) out.push_back(peer);
    return out;
}

// The caller must hold the players mutex, because the slot is read in place.
std::optional<VideoReceiverSample> Call::video_sample(const Playing<VideoPlayer>& playing) {
    if (!playing.player) return std::nullopt;
    const std::optional<IncomingStreamStats> stream =
        session().incoming_stream_stats(playing.peer, playing.description.id);
    // Without the session's figures there is no sample, even though the player is still there.
    if (!stream) return std::nullopt;
    return VideoReceiverSample{playing.peer, playing.player->stats(), *stream};
}

std::optional<VideoReceiverSample> Call::shared_video_sample() {
    std::lock_guard lock(players_mutex_);
    return video_sample(share_video_);
}

std::optional<AudioPlayerStats> Call::shared_sound_stats() {
    std::lock_guard lock(players_mutex_);
    if (!share_sound_.player) return std::nullopt;
    return share_sound_.player->stats();
}

std::map<libkvel::PeerId, VideoReceiverSample, PeerOrder> Call::camera_samples() {
    std::lock_guard lock(players_mutex_);
    std::map<libkvel::PeerId, VideoReceiverSample, PeerOrder> out;
    for (const auto& [peer, players] : peer_players_)
        if (auto sample = video_sample(players.camera)) out.emplace(peer, std::move(*sample));
    return out;
}

std::map<libkvel::PeerId, AudioPlayerStats, PeerOrder> Call::voice_stats() {
    std::lock_guard lock(players_mutex_);
    std::map<libkvel::PeerId, AudioPlayerStats, PeerOrder> out;
    for (const auto& [peer, players] : peer_players_)
        if (players.voice.player) out.emplace(peer, players.voice.player->stats());
    return out;
}

std::optional<DataPlayerStats> Call::feed_stats() {
    std::lock_guard lock(players_mutex_);
    // A running feed comes first; after it ends, the retired player keeps answering with its final
    // figures until another one replaces it.
    if (data_.player) return data_.player->stats();
    if (retired_data_) return retired_data_->stats();
    return std::nullopt;
}

}  // namespace tolvenbridge
