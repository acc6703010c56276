#include "engine/src/call/lip_sync.h"

#include "engine/src/media/media_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace tolvenbridge {
namespace {

using testing::FakeClock;

constexpr int64_t N0 = testing::kStart;
// The sound report: media time 200 ms heard at N0 + 100 ms with the audio
// buffer 60 ms deep and its own target at 50 ms.
constexpr int64_t kSoundOffset = N0 - 100'000;
constexpr int64_t kSoundBase = kSoundOffset - 60'000;
constexpr int64_t kPictureOffset = N0 - 50'000;
constexpr int64_t kPictureMedia = 150'000;  // shown at N0 + 50 ms by the sound

TEST(LipSyncTest, ReportsToPictureTimesFloorsAndHints) {
    struct Row {
        const char* name;
        bool enabled;
        std::optional<int64_t> sound_age, picture_age, remote_offset;
        int64_t clock_time, latency;
        int64_t picture_time, floor;
        std::optional<int64_t> hint;
    };
    const Row rows[] = {
        {"no reports", true, {}, {}, {}, N0, 200'000, N0, 0, {}},
        {"a sound report 1000000 us old counts", true, 1'000'000, {}, {}, N0, 200'000, N0 + 50'000, 0,
         kSoundBase + 50'000},
        {"at 1000001 us it does not", true, 1'000'001, {}, {}, N0, 200'000, N0, 0, {}},
        {"pictures wait for their sound up to the latency bound", true, 0, {}, {}, N0 - 100'000, 100'000, N0, 0,
         kSoundBase + 50'000},
        {"pictures ahead of their sound keep their own clock time", true, 0, {}, {}, N0 + 60'000, 200'000,
         N0 + 60'000, 0, kSoundBase + 50'000},
        {"the sound waits for slow pictures", true, 0, 0, {}, N0, 200'000, N0 + 50'000, kPictureOffset - kSoundBase,
         kPictureOffset},
        {"a stale picture report is not waited for", true, 0, 1'000'001, {}, N0, 200'000, N0 + 50'000, 0,
         kSoundBase + 50'000},
        {"a later remote offset raises the floor", true, 0, 0, N0 - 40'000, N0, 200'000, N0 + 50'000, 120'000,
         kPictureOffset},
        {"disabled, pictures follow the remote offset and the floor ignores them", false, 0, 0, N0 - 40'000, N0,
         200'000, kPictureMedia + N0 - 40'000, 120'000, kPictureOffset},
        {"disabled without a remote offset, pictures keep their clock", false, 0, 0, {}, N0 + 1, 200'000, N0 + 1, 0,
         kPictureOffset},
        {"without sound the remote offset places pictures", true, {}, {}, N0 - 40'000, N0, 200'000,
         kPictureMedia + N0 - 40'000, 0, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeClock clock(N0);
        LipSync sync(clock, row.enabled);
        // The older report first, then the clock moves on to now.
        struct Report {
            int64_t age;
            bool sound;
        };
        std::vector<Report> reports;
        if (row.sound_age) reports.push_back({*row.sound_age, true});
        if (row.picture_age) reports.push_back({*row.picture_age, false});
        std::sort(reports.begin(), reports.end(), [](const Report& a, const Report& b) { return a.age > b.age; });
        int64_t age = reports.empty() ? 0 : reports.front().age;
        for (const Report& r : reports) {
            clock.advance(age - r.age);
            age = r.age;
            if (r.sound) {
                sync.audio_report(200'000, N0 + 100'000, 60'000, 50'000);
            } else {
                sync.video_report(kPictureOffset);
            }
        }
        clock.advance(age);
        if (row.remote_offset) sync.set_remote(RemoteSync{7, *row.remote_offset, true});
        EXPECT_EQ(sync.picture_time(kPictureMedia, row.clock_time, row.latency), row.picture_time);
        EXPECT_EQ(sync.audio_floor(), row.floor);
        EXPECT_EQ(sync.video_hint(), row.hint);
        const LipSyncStats s = sync.stats();
        EXPECT_EQ(s.sound_floor, row.floor);
        EXPECT_EQ(s.hint, row.hint);
        EXPECT_EQ(s.sound_offset.has_value(), row.sound_age && *row.sound_age <= LipSync::kFreshFor);
        EXPECT_EQ(s.picture_offset.has_value(), row.picture_age && *row.picture_age <= LipSync::kFreshFor);
        EXPECT_EQ(s.remote_value, row.remote_offset ? std::optional<int64_t>(7) : std::nullopt);
    }
}

TEST(LipSyncTest, SkewIsMeasuredWhileTheSoundIsFreshAndOutlivesReset) {
    FakeClock clock(N0);
    LipSync sync(clock, true);
    sync.video_shown(1000);
    EXPECT_EQ(sync.stats().skew.count(), 0u) << "nothing heard, nothing measured";
    sync.audio_report(200'000, N0 + 100'000, 60'000, 50'000);
    // Heard now: media time 100 ms. Shown 95 ms (5 ms behind), then 110 ms (10 ms ahead).
    sync.video_shown(95'000);
    sync.video_shown(110'000);
    LipSyncStats s = sync.stats();
    EXPECT_EQ(s.skew.count(), 2u);
    EXPECT_EQ(s.skew.sum(), 15'000u);
    EXPECT_EQ(s.skew.max(), 10'000);
    EXPECT_EQ(s.mean_skew, -2'500);

    sync.video_report(kPictureOffset);
    sync.set_remote(RemoteSync{7, N0, true});
    sync.reset();
    s = sync.stats();
    EXPECT_FALSE(s.sound_offset);
    EXPECT_FALSE(s.picture_offset);
    EXPECT_FALSE(s.remote_value);
    EXPECT_FALSE(s.hint);
    EXPECT_EQ(s.skew.count(), 2u) << "the statistics stay for the call's life";
    EXPECT_EQ(sync.picture_time(1, N0, 100), N0);
}

}  // namespace
}  // namespace tolvenbridge
