/*
 * Copies the players' figures out under players_mutex_, as the values a snapshot is built from.
 * Video goes through video_sample, which joins a player's figures to the session's for the same
 * stream; sound and feed come from a player alone.
 */
#include "engine/src/call/call.h"

namespace tolvenbridge {

// Takes no lock: both callers already hold players_mutex_, and the session is asked while it is
// held. Without a player or a matching stream there is no sample, so half-filled ones never reach
// a report.
std::optional<VideoReceiverSample> Call::video_sample(const Playing<VideoPlayer>& playing) {
    if (!playing.player) return std::nullopt;
    std::optional<IncomingStreamStats> stream = session().incoming_stream_stats(playing.peer, playing.description.id);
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
        if (std::optional<VideoReceiverSample> sample = video_sample(players.camera)) out.emplace(peer, std::move(*sample));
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
    if (data_.player) return data_.player->stats();
    // With no current player, a retired one still supplies its last figures.
    if (retired_data_) return retired_data_->stats();
    return std::nullopt;
}

}  // namespace tolvenbridge
