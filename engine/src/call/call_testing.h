#pragma once

// Test support of the call folder.

#include "engine/src/call/playout_buffer.h"
#include "engine/src/media/session_records.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace tolvenbridge::testing {

// A frame with only its number and media time set.
inline EncodedFrame frame(int64_t n, int64_t t) {
    EncodedFrame f;
    f.frame_number = n;
    f.timestamp = t;
    return f;
}

// A minute of voice: 20 ms frames over a 30 ms transit with a uniform 0 to
// 40 ms delay on top, 5 % of frames lost, a burst of five frames delayed by
// up to 200 ms at 20 s (they arrive together), and the sender pausing 2 s at
// 40 s. Arrivals in arrival order.
struct JitterTrace {
    struct Arrival {
        int64_t at;
        EncodedFrame frame;
    };
    static constexpr int64_t kLength = 60'000'000;
    static constexpr int64_t kQuietFrom = 50'000'000;  // ten undisturbed seconds follow
    std::vector<Arrival> arrivals;
    // The 98.5 % quantile of the delays above the smallest, over the quiet end.
    int64_t quiet_quantile = 0;

    explicit JitterTrace(uint64_t seed) {
        std::mt19937_64 random(seed);
        std::vector<int64_t> quiet;
        int64_t number = 0;
        for (int64_t t = 0; t < kLength; t += 20'000) {
            if (t >= 40'000'000 && t < 42'000'000) continue;
            ++number;
            const int64_t jitter = static_cast<int64_t>(random() % 40'001);
            const int64_t burst = t >= 20'000'000 && t < 20'100'000 ? 200'000 - (t - 20'000'000) : 0;
            if (random() % 100 < 5) continue;
            arrivals.push_back({t + 30'000 + jitter + burst, frame(number, t)});
            if (t >= kQuietFrom) quiet.push_back(jitter);
        }
        std::stable_sort(arrivals.begin(), arrivals.end(),
                         [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
        std::sort(quiet.begin(), quiet.end());
        quiet_quantile = quiet[static_cast<size_t>(0.985 * static_cast<double>(quiet.size()))] - quiet.front();
    }

    // Plays the trace through b with a sound card that takes 10 ms every
    // 10 ms; after is called after each tick with its time.
    void play(PlayoutBuffer& b, const std::function<void(int64_t)>& after = {}) const {
        size_t next = 0;
        int64_t owed = 0;
        for (int64_t now = 0; now < kLength + 500'000; now += 10'000) {
            for (; next < arrivals.size() && arrivals[next].at <= now; ++next) b.insert(arrivals[next].frame, arrivals[next].at);
            owed += 10'000;
            while (owed > 0) {
                const PlayoutStep s = b.next(now);
                if (s.kind == PlayoutStep::kNothing) break;
                owed -= s.duration;
            }
            if (after) after(now);
        }
    }
};

}  // namespace tolvenbridge::testing
