#pragma once

// Routing of received node frames: by the type byte to the one handler of
// that type, or, for type 1, by the 16-bit channel id to a named channel.

#include "libkvel/core/bytes.h"
#include "libkvel/net/transport.h"
#include "libkvel/node/peer.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace libkvel {

// The frame types in use. Identify never reaches the dispatcher: the node
// answers it itself.
enum class NodeFrameType : uint8_t {
    Channel = 1,
    Identify = 2,
    FileTransfer = 4,
    PeerExchange = 8,
    HolePunch = 9,
    Relay = 10,
    Media = 11,
    Rendezvous = 12,
};

constexpr uint8_t frame_type_byte(NodeFrameType type) { return static_cast<uint8_t>(type); }
constexpr uint8_t frame_type_of(FrameWord word) { return static_cast<uint8_t>(word & 0xff); }
constexpr uint16_t frame_channel_of(FrameWord word) { return static_cast<uint16_t>(word >> 16); }

// One frame as the node hands it to the dispatcher.
struct ReceivedFrame {
    FrameWord word = 0;
    ByteView payload;       // valid only during the call
    uint64_t deadline = 0;  // the live message's steady-clock deadline in ns; 0 none
};

// Handlers run on the reactor thread of the link that carried the frame;
// with several reactors, on several threads at once.
using FrameHandler = std::function<void(const Peer&, ByteView)>;
// The time point is the frame's deadline, not its arrival: forwarded media
// is dropped once that has passed. A frame without one (stream data, TCP)
// gives the clock's epoch, time_point{}.
using TimedFrameHandler = std::function<void(const Peer&, ByteView, std::chrono::steady_clock::time_point)>;

// 32-bit FNV-1a of the bytes.
uint32_t fnv1a_32(std::string_view bytes);
// The id a named channel goes by on the wire: FNV-1a folded to 16 bits (high
// half XOR low half), 1 in place of 0, so that 0 never names a channel.
uint16_t channel_id(std::string_view name);

// Filled while the node is built and its services attach, before any
// reactor runs; read without a lock afterwards. Registration is therefore
// not thread-safe, and dispatch is safe on any number of threads at once.
class FrameDispatcher {
public:
    // Replaces the handler of the name's id. A different name already under
    // that id is taken over, with a WARN under "router".
    void add_channel(std::string_view name, FrameHandler handler);
    // Each type holds one handler, plain or timed: the later registration
    // empties the other slot.
    void set_handler(uint8_t type, FrameHandler handler);
    void set_timed_handler(uint8_t type, TimedFrameHandler handler);

    // True when a handler took the frame. Type 1 goes by its channel id only;
    // the other types by their slots, timed first.
    bool dispatch(const Peer& peer, const ReceivedFrame& frame) const;

private:
    std::unordered_map<uint16_t, FrameHandler> channels_;
    std::unordered_map<uint16_t, std::string> channel_names_;
    std::array<FrameHandler, 256> handlers_;
    std::array<TimedFrameHandler, 256> timed_handlers_;
};

}  // namespace libkvel
