#pragma once

// Keeps the sound and the pictures of a watched share together: the audio
// player reports when each step is heard, the video player when its pictures
// are shown; pictures are moved to match the sound and the sound is made to
// wait for slow pictures. Reports go stale after one second, after which each
// side plays on its own. All values are microseconds; an offset is a local
// time minus a media time.

#include "engine/src/call/metrics.h"
#include "engine/src/core/clock.h"

#include <cstdint>
#include <mutex>
#include <optional>

namespace tolvenbridge {

// What the media session last said about the watched stream's common delay.
struct RemoteSync {
    int64_t value = 0;
    int64_t offset = 0;
    bool present = false;
};

struct LipSyncStats {
    std::optional<int64_t> sound_offset;
    std::optional<int64_t> picture_offset;
    int64_t sound_floor = 0;
    std::optional<int64_t> hint;
    std::optional<int64_t> remote_value;
    Histogram skew;
    int64_t mean_skew = 0;
};

class LipSync {
public:
    static constexpr int64_t kFreshFor = 1'000'000;

    // The clock must outlive the record.
    LipSync(Clock& clock, bool enabled) : clock_(clock), enabled_(enabled) {}

    // Media time m is heard at play time p; the audio buffer's delay and own target then.
    void audio_report(int64_t m, int64_t p, int64_t delay, int64_t target);
    // The least delay the audio buffer must keep.
    int64_t audio_floor();
    void video_report(int64_t picture_offset);
    // The local time to show a picture of media time m that the video
    // player's own clock would show at c; latency bounds how much later.
    int64_t picture_time(int64_t m, int64_t c, int64_t latency);
    void video_shown(int64_t m);
    std::optional<int64_t> video_hint();
    void set_remote(RemoteSync remote);
    void reset();
    LipSyncStats stats();

    bool enabled() const { return enabled_; }

private:
    struct Report {
        int64_t at = 0;
        bool made = false;
    };
    int64_t now() const { return clock_.now().time_since_epoch().count(); }
    static bool fresh(const Report& r, int64_t now) { return r.made && now - r.at <= kFreshFor; }
    int64_t floor_locked(int64_t now) const;
    std::optional<int64_t> hint_locked(int64_t now) const;

    Clock& clock_;
    const bool enabled_;
    std::mutex mutex_;
    int64_t sound_offset_ = 0;
    int64_t sound_base_ = 0;
    int64_t sound_target_ = 0;
    Report sound_;
    int64_t picture_offset_ = 0;
    Report picture_;
    RemoteSync remote_;
    Histogram skew_;
    int64_t skew_sum_ = 0;
};

}  // namespace tolvenbridge
