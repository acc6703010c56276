#pragma once

// The two records a call is made from: what it needs to know before it
// starts, and the callbacks through which it tells its owner what happens
// in the room. Both are plain values; the call keeps its own copies.

#include "engine/src/call/data_player.h"
#include "engine/src/call/video_player.h"
#include "engine/src/core/clock.h"
#include "engine/src/core/result.h"
#include "engine/src/devices/audio_devices.h"
#include "engine/src/devices/video_frame.h"
#include "engine/src/media/session_records.h"
#include "engine/src/people/certificate.h"
#include "engine/src/people/known_servers.h"
#include "engine/src/people/links.h"
#include "libkvel/crypto/peer_id.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvenbridge {

struct CallConfig {
    uint16_t port = 0;
    // The node also listens whenever the call looks for a peer or a room, or is one.
    bool listen = true;
    std::string bind_address;
    // The node's identity and the DHT's routing tables; empty: a new identity each time.
    std::string data_folder;
    std::string dht_folder;  // routing tables only read at start
    // Meets under its own stream name even without a peer or room target.
    bool findable = false;
    std::optional<CallTarget> target;
    std::vector<ServerAddress> servers;
    // With servers: no hole punching, no DHT, no port mapping, no upgrade of relayed links.
    bool relay_only = false;
    bool dht = true;
    // Not 0: the known servers are offered to the rendezvous, this many
    // chosen; below 0 every one of them.
    int64_t known_server_count = 0;
    std::vector<ServerAddress> default_servers = tolvenbridge::default_servers();
    std::string servers_file;
    std::string protocol = "tolvenbridge/0";
    bool watch_network = true;
    bool room = false;
    Clock* media_clock = nullptr;  // the media path's clock; null: the session's
    bool pass_on = true;           // received streams may be passed on to other members
    int64_t node_timeout = 0;      // µs; the UDP transport's idle time, 0 its default
    // µs; positive: links that reset or idle out are redialed this long.
    int64_t reconnect_window = 120'000'000;
    std::function<void(VideoFrame)> share_sink;
    VideoPlayerConfig video_player;
    std::optional<std::vector<uint8_t>> decoders;  // none: the engine's decoders
    std::function<std::function<void(VideoFrame)>(const libkvel::PeerId&)> camera_sink;
    int64_t max_cameras = 0;  // 0: no limit, and no maintenance thread
    AudioOutput* output = nullptr;  // not owned
    std::function<void(const libkvel::PeerId&, ClockTime stamp, ClockTime played)> on_played;
    bool playout_sync = true;
    bool share_limit = true;
    TsOutput* feed_output = nullptr;  // not owned
    DataPlayerConfig feed;
    std::function<DeviceCertificate(const libkvel::PeerId&)> identity_card;
    std::string files_folder;  // empty: no file exchange
    // Tests only, for a DHT of their own on loopback: its seeds (empty: the
    // public routers) and whether private addresses found there are dialed.
    std::vector<ServerAddress> dht_seeds;
    bool allow_private_addresses = false;
};

struct CallHandlers {
    std::function<void(const libkvel::PeerId&)> joined;
    std::function<void(const libkvel::PeerId&)> left;
    std::function<void(const libkvel::PeerId&)> lost;
    std::function<void(const libkvel::PeerId&, const StreamDescription&, Result<void>)> stream_started;
    std::function<void(const libkvel::PeerId&, const StreamDescription&)> stream_gone;
    std::function<void(const libkvel::PeerId&, const Presence&)> presence;
    std::function<void(const ChatMessage&)> chat;  // others' messages only
    std::function<void(const std::array<uint8_t, 32>&, uint64_t done, uint64_t total)> file_progress;
    std::function<void(const std::array<uint8_t, 32>&, Result<std::string>)> file_done;
    std::function<void(unsigned slot, Result<void>)> sending_ended;
};

}  // namespace tolvenbridge
