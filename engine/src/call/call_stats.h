#pragma once

// The statistics of a call over one interval. A snapshot copies every counter
// the call keeps (publishers, players, the media session's streams, the
// paths, the process's CPU time) at one moment; diff_snapshots turns two of
// them into rates, counts and grades. Counters only grow while their owner
// lives, so a counter that went back tells that its owner was replaced: such
// an item is measured from zero. Nothing here locks; snapshots are values.

#include "engine/src/call/audio_player.h"
#include "engine/src/call/audio_publisher.h"
#include "engine/src/call/call_grades.h"
#include "engine/src/call/data_player.h"
#include "engine/src/call/lip_sync.h"
#include "engine/src/call/metrics.h"
#include "engine/src/call/video_player.h"
#include "engine/src/call/video_publisher.h"
#include "engine/src/media/media_session.h"
#include "engine/src/media/peer_order.h"
#include "libkvel/crypto/peer_id.h"
#include "libkvel/net/path_stats.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvenbridge {

// Members in the order of their ids' bytes.
using PeerOrder = PeerIdLess;

// One own publication's figures, in slot order.
struct PublicationSample {
    uint32_t slot = 0;
    std::string name;
    std::variant<VideoPublisherStats, AudioPublisherStats> sender;
    OutgoingStreamStats stream;  // all zero when the session has none
    uint64_t relayed_viewers = 0;  // viewers reached over a relayed link
};

// A received video stream: its player's figures and the session's.
struct VideoReceiverSample {
    libkvel::PeerId peer;
    VideoPlayerStats player;
    IncomingStreamStats stream;
};

struct PathSample {
    libkvel::PeerId peer;
    libkvel::PathStats path;
};

struct StatsSnapshot {
    int64_t time = 0;  // µs, the clock's now when taken
    // µs of process CPU time; empty when the system could not tell.
    std::optional<uint64_t> cpu_time;
    std::vector<PublicationSample> publications;     // slot order
    std::optional<VideoReceiverSample> pictures;     // the watched share
    std::optional<AudioPlayerStats> sound;           // the watched share's sound
    std::map<libkvel::PeerId, VideoReceiverSample, PeerOrder> cameras;
    std::map<libkvel::PeerId, AudioPlayerStats, PeerOrder> voices;
    std::optional<DataPlayerStats> feed;
    LipSyncStats sync;
    std::vector<PathSample> paths;          // established paths only, in the call's peer order
    std::vector<libkvel::PeerId> relayed;   // those of them through a relay
};

struct SenderReport {
    uint32_t slot = 0;
    std::string name;
    uint8_t kind = 0;  // 1 video, 2 sound
    std::string encoder;
    bool gpu = false;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t line_limit = 0;  // 0: no limit
    bool cpu_scaled = false;
    double source_rate = 0;  // per second
    double frame_rate = 0;   // per second
    double bitrate = 0;      // bit/s
    uint32_t aim = 0;        // bit/s, 0 without a rate controller
    int64_t encode_time = 0; // µs per encoded frame
    uint64_t skipped = 0;
    uint64_t keyframes = 0;
    uint64_t dropped = 0;
    uint64_t viewers = 0;
    uint64_t relayed_viewers = 0;
    Quality quality;
};

struct VideoReceiverReport {
    libkvel::PeerId peer;
    std::string decoder;
    uint32_t width = 0;
    uint32_t height = 0;
    double frame_rate = 0;
    double bitrate = 0;
    int64_t decode_time = 0;  // µs per frame received
    IntervalTracker frame_times;
    uint64_t lost = 0;
    uint64_t late = 0;
    uint64_t dropped = 0;
    int64_t buffer = 0;  // µs
    uint64_t passing_on = 0;
    double passing_on_bitrate = 0;
    bool sealed = false;
    uint64_t no_key = 0;
    Quality quality;
};

struct AudioReceiverReport {
    libkvel::PeerId peer;  // all zero for the share's sound
    std::string decoder;
    double frame_rate = 0;
    int64_t delay = 0;         // µs
    int64_t target_delay = 0;  // µs
    uint64_t lost = 0;
    uint64_t late = 0;
    int64_t fec = 0;      // µs
    int64_t made_up = 0;  // µs
    Quality quality;
};

struct FeedReport {
    double bitrate = 0;
    uint64_t lost = 0;
    uint64_t late = 0;
    int64_t buffer = 0;  // µs
    Quality quality;
};

struct PathReport {
    libkvel::PeerId peer;
    uint64_t round_trip = 0;  // µs
    uint64_t bandwidth = 0;   // bit/s
    bool bandwidth_exact = true;
    int64_t queue = 0;  // µs
    double loss = 0;    // 0..1
    uint64_t expired = 0;
    double repair = 0;  // bit/s
    bool relayed = false;
    Quality quality;
};

struct CallStats {
    int64_t interval = 0;  // µs
    double cpu = 0;        // percent of one core
    std::vector<SenderReport> senders;
    std::optional<VideoReceiverReport> pictures;
    std::optional<AudioReceiverReport> sound;
    std::vector<VideoReceiverReport> cameras;
    std::vector<AudioReceiverReport> voices;
    std::optional<FeedReport> feed;
    Histogram apart;
    Quality in_step;
    std::optional<int64_t> together;  // µs
    std::vector<PathReport> paths;
    Quality quality;  // the worst item's
};

// The statistics from previous to current; neither is changed.
CallStats diff_snapshots(const StatsSnapshot& previous, const StatsSnapshot& current);

// Fills a snapshot from whatever offers the call's statistics accessors
// (publication_samples, shared_video_sample, shared_sound_stats,
// camera_samples, voice_stats, feed_stats, sync_stats, peers, path_stats,
// relayed). Each accessor locks for its own part only, so the snapshot is a
// sequence of consistent parts. Call it from one thread.
template <typename Source>
StatsSnapshot take_snapshot(Source& call, int64_t time) {
    StatsSnapshot s;
    s.time = time;
    s.cpu_time = process_cpu_time();
    s.publications = call.publication_samples();
    s.pictures = call.shared_video_sample();
    s.sound = call.shared_sound_stats();
    s.cameras = call.camera_samples();
    s.voices = call.voice_stats();
    s.feed = call.feed_stats();
    s.sync = call.sync_stats();
    for (const libkvel::PeerId& peer : call.peers()) {
        std::optional<libkvel::PathStats> path = call.path_stats(peer);
        if (!path || !path->established) continue;
        s.paths.push_back(PathSample{peer, *path});
        if (call.relayed(peer)) s.relayed.push_back(peer);
    }
    return s;
}

}  // namespace tolvenbridge
