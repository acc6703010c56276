/*
 * Derives channel ids from names, keeps the handler tables and routes each received frame through
 * them. A channel frame is looked up by the id in its word, and other frames index two arrays by
 * type byte. Registration keeps at most one of the two array slots filled per type, which dispatch
 * relies on when it tries the timed slot first.
 */
#include "libkvel/node/frame_dispatcher.h"

#include "libkvel/core/log_escape.h"
#include "libkvel/core/logger.h"

namespace libkvel {

uint32_t fnv1a_32(std::string_view bytes) {
    uint32_t hash = 0x811c9dc5;
    for (const char c : bytes) {
        // The cast keeps bytes from 0x80 up from sign-extending where char is signed, which would
        // flip the upper 24 bits of the hash and change the id.
        hash ^= static_cast<uint8_t>(c);
        hash *= 0x01000193;
    }
    return hash;
}

uint16_t channel_id(std::string_view name) {
    const uint32_t hash = fnv1a_32(name);
    // For "a" the hash 0xe40c292c folds to 0xe40c ^ 0x292c = 0xcd20, which is 52512.
    const uint16_t folded = static_cast<uint16_t>((hash >> 16) ^ (hash & 0xffff));
    return folded == 0 ? 1 : folded;
}

void FrameDispatcher::add_channel(std::string_view name, FrameHandler handler) {
    const uint16_t id = channel_id(name);
    // try_emplace leaves an existing entry alone, so on a collision it->second is still the
    // earlier name for the warning.
    auto [it, added] = channel_names_.try_emplace(id, name);
    if (!added && it->second != name) {
        // Names are the node's own services', but a name can carry any byte.
        KVEL_WARN("router", "Channel id collision: '" << escaped(name) << "' and '" << escaped(it->second)
                                                        << "' both hash to " << unsigned{id});
        it->second = name;
    }
    channels_[id] = std::move(handler);
}

void FrameDispatcher::set_handler(uint8_t type, FrameHandler handler) {
    // Without this an earlier timed handler would keep taking the frames, since dispatch looks
    // there first.
    timed_handlers_[type] = nullptr;
    handlers_[type] = std::move(handler);
}

void FrameDispatcher::set_timed_handler(uint8_t type, TimedFrameHandler handler) {
    handlers_[type] = nullptr;
    timed_handlers_[type] = std::move(handler);
}

bool FrameDispatcher::dispatch(const Peer& peer, const ReceivedFrame& frame) const {
    const uint8_t type = frame_type_of(frame.word);
    if (type == frame_type_byte(NodeFrameType::Channel)) {
        auto it = channels_.find(frame_channel_of(frame.word));
        if (it == channels_.end()) return false;
        it->second(peer, frame.payload);
        return true;
    }
    if (const TimedFrameHandler& timed = timed_handlers_[type]) {
        const auto deadline = std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(frame.deadline)));
        timed(peer, frame.payload, deadline);
        return true;
    }
    if (const FrameHandler& plain = handlers_[type]) {
        plain(peer, frame.payload);
        return true;
    }
    return false;
}

}  // namespace libkvel
