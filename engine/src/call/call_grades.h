#pragma once

// Grades for the items of a call's statistics. Each item's rules read what
// happened within one interval (counts that rose, shares of time) and a few
// current values; nothing is carried from one interval to the next, so a
// warning goes away in the first interval its condition no longer holds.
// All thresholds are strict.

#include "engine/src/call/metrics.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvenbridge {

enum class Grade : uint8_t { good = 0, fair = 1, poor = 2 };

// "good" for any value but 1 ("fair") and 2 ("poor").
std::string_view grade_name(Grade grade);

struct Quality {
    Grade grade = Grade::good;
    std::string reason;  // empty while good

    // The first serious rule that holds names the trouble; a later one keeps it.
    void poor(std::string_view why);
    // A milder rule never lowers or renames an item that is already graded.
    void fair(std::string_view why);
    // The call's quality takes a worse item's grade, with the item's label in
    // front of its reason; an item only as bad as the call changes nothing,
    // so the first of the worst names the call's trouble.
    void raise(const Quality& item, std::string_view label);
};

// Poor when a frame takes longer than frames come, fair above half of that;
// nothing when no frame was handled or they took no time. coder is "the
// encoder" or "the decoder".
void check_codec_speed(Quality& quality, int64_t mean_us, uint64_t frames, double seconds, std::string_view coder);

// What the rules of each item read. Counts are those of the interval;
// `failed` and `rate_cut` tell that the counter rose.
struct VideoSenderFacts {
    uint64_t dropped = 0;
    bool failed = false;
    uint64_t source = 0;   // pictures from the source
    uint64_t skipped = 0;
    uint64_t encoded = 0;  // frames encoded
    int64_t encode_time = 0;  // µs per frame
    bool rate_cut = false;
    double seconds = 0;
};

struct AudioSenderFacts {
    uint64_t skipped = 0;  // blocks dropped before the encoder
    bool failed = false;
};

struct VideoReceiverFacts {
    uint64_t lost = 0;
    uint64_t dropped = 0;
    uint64_t no_key = 0;
    bool failed = false;
    int64_t decode_time = 0;  // µs per frame received
    uint64_t received = 0;
    uint64_t late = 0;
    double seconds = 0;
};

struct AudioReceiverFacts {
    bool failed = false;
    int64_t made_up = 0;  // µs
    uint64_t silent_for = 0;  // µs without sound, now
    double seconds = 0;
};

struct FeedFacts {
    uint64_t lost = 0;
    bool failed = false;
    uint64_t late = 0;
};

struct PathFacts {
    uint64_t expired = 0;
    double loss = 0;
    int64_t queue = 0;  // µs
};

Quality grade_video_sender(const VideoSenderFacts& f);
Quality grade_audio_sender(const AudioSenderFacts& f);
Quality grade_video_receiver(const VideoReceiverFacts& f);
Quality grade_audio_receiver(const AudioReceiverFacts& f);
Quality grade_feed(const FeedFacts& f);
// apart: the distances between sound and pictures within the interval.
Quality grade_in_step(const Histogram& apart);
Quality grade_path(const PathFacts& f);

}  // namespace tolvenbridge
