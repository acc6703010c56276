#pragma once
// Where the frames of one received stream are put back in order, wait a
// bounded time for a missing predecessor, are dropped when they cannot be
// decoded, and queue for the player. No lock of its own: the owning incoming
// stream's inner mutex guards every call. Times are microseconds of the
// session clock.
#include "engine/src/media/session_records.h"

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tolvenbridge {

struct ReceiveSettings {
    int64_t hold = 0;               // the longest wait for a missing frame: the stream's latency
    uint64_t request_interval = 0;  // the shortest time between two key-frame requests
    uint64_t capacity = 0;          // frames held at most (0 counts as 1)
    bool video = false;             // video waits for order; audio and data pass at once
};

struct ReceiveCounters {
    uint64_t received = 0;
    uint64_t delivered = 0;
    uint64_t dropped = 0;    // duplicates, too old, or no room
    uint64_t skipped = 0;    // passed over to reach a decodable key frame
    uint64_t discarded = 0;  // a reference was missing
    uint64_t lost = 0;       // numbers never seen
    uint64_t key_requests = 0;
    bool operator==(const ReceiveCounters&) const = default;
};

class ReceiveBuffer {
public:
    explicit ReceiveBuffer(const ReceiveSettings& settings);

    // Forgets order and frames (the counters stay); the next key-frame request
    // waits a full interval from now.
    void reset(int64_t now);
    // The local player asked for a key frame: every frame with references is
    // discarded until one arrives.
    void note_key_request(int64_t now);
    // The payload is shared, not copied. Never blocks: a full buffer gives up
    // its oldest gap, or before the first key frame discards its oldest frame.
    void insert(EncodedFrame frame, int64_t now);
    // Gives up gaps that waited longer than the hold.
    void expire(int64_t now);
    // The next frame for the player, in order; none once drained.
    std::optional<EncodedFrame> next_ready();
    // Whether to ask the publisher for a key frame now; true at most once per
    // request interval, and only for a video stream not yet started or broken.
    bool want_key_frame(int64_t now);
    // A re-offer: new settings, the frames and the state kept.
    void retune(const ReceiveSettings& settings);

    const ReceiveCounters& counters() const { return counters_; }
    const ReceiveSettings& settings() const { return settings_; }
    bool started() const { return started_; }
    bool broken() const { return broken_; }
    size_t pending_count() const { return pending_.size(); }
    // Whether a frame number lies more than the window ahead of the newest
    // frame held or delivered; false while the buffer holds no position.
    bool far_ahead(uint64_t n) const;
    // The payload bytes of the frames waiting for their turn.
    uint64_t held_bytes() const;

private:
    struct Pending {
        EncodedFrame frame;
        int64_t arrival = 0;
        uint64_t number() const { return static_cast<uint64_t>(frame.frame_number); }
    };
    static constexpr uint64_t kWindow = 1024;

    uint64_t capacity() const { return settings_.capacity == 0 ? 1 : settings_.capacity; }
    bool is_seen(uint64_t n) const;
    bool references_seen(const EncodedFrame& frame) const;
    // Clears the bits of first..last_inclusive; all of them when the range
    // spans the whole window.
    void clear_range(uint64_t first, uint64_t last_inclusive);
    // Counts last + 1 .. n - 1 as lost, clears their bits and moves last to n - 1.
    void give_up_before(uint64_t n);
    void insert_audio(EncodedFrame&& frame);
    void deliver_front(size_t index);
    void release(int64_t now);

    ReceiveSettings settings_;
    ReceiveCounters counters_;
    bool started_ = false;
    bool broken_ = false;
    uint64_t last_ = 0;
    std::bitset<kWindow> seen_;
    std::vector<Pending> pending_;  // ordered by number, video only
    std::vector<EncodedFrame> ready_;
    size_t read_ = 0;
    std::optional<int64_t> last_request_;
};

}  // namespace tolvenbridge
