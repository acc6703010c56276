#include "engine/src/call/rate_controller.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tolvenbridge {
namespace {

TEST(TargetBitrateTest, ScalesTheBaseWithThePictureRate) {
    struct Case {
        const char* name;
        uint32_t width, height, fps, base;
        uint32_t expected;
    };
    const Case cases[] = {
        {"1080p60 gives the base", 1920, 1080, 60, 1'000'000, 1'000'000},
        {"1080p60 gives the base, higher", 1920, 1080, 60, 6'000'000, 6'000'000},
        {"720p30: (2/9)^0.75 of the base", 1280, 720, 30, 6'000'000, 1'941'967},
        {"1440p60 above the base", 2560, 1440, 60, 6'000'000, 9'237'604},
        {"never under 1 Mbit/s", 320, 180, 15, 6'000'000, 1'000'000},
        {"a zero size: the floor", 0, 0, 60, 6'000'000, 1'000'000},
        {"held at 2^32 - 1", 16'384, 16'384, 240, 4'000'000'000u, 4'294'967'295u},
    };
    for (const Case& c : cases) EXPECT_EQ(target_bitrate(c.width, c.height, c.fps, c.base), c.expected) << c.name;
}

constexpr uint32_t kBase = 6'000'000;
constexpr int64_t kSecond = 1'000'000;

// Drives one controller with pictures every 100 ms of the size the lines in
// force give a 1920 x 1080 source.
struct Drive {
    explicit Drive(uint32_t max_lines = 0) { c.start(max_lines, 60, kBase, 0); }

    uint32_t picture_lines() const { return c.current() == 0 || c.current() > 1080 ? 1080 : c.current(); }
    // One picture at now; the source's pictures counted as they come.
    uint32_t at(int64_t t, uint32_t allowed) {
        now = t;
        const uint32_t n = picture_lines();
        counters.captured += 6;
        counters.encoded += 6 - skip_per_picture;
        counters.skipped += skip_per_picture;
        counters.encode_time += (6 - skip_per_picture) * encode_us;
        return c.decide(now, n * 16 / 9, n, allowed, counters);
    }
    // Pictures until the lines change or until stops; the time of the change.
    std::optional<int64_t> until_change(int64_t until, uint32_t allowed) {
        const uint32_t before = c.current();
        for (int64_t t = now + kSecond / 10; t <= until; t += kSecond / 10) {
            if (at(t, allowed) != before) return t;
        }
        return std::nullopt;
    }
    uint32_t need(uint32_t lines) const { return c.need(lines, 16.0 / 9); }

    RateController c;
    RateCounters counters;
    int64_t now = 0;
    uint64_t skip_per_picture = 0;
    uint64_t encode_us = 1'000;
};

TEST(RateControllerTest, TooLittleBitrateFor3sLowers1080LinesTo720AfterTheHold) {
    Drive d;
    const uint32_t low = static_cast<uint32_t>(0.3 * d.need(1080));
    const std::optional<int64_t> lowered = d.until_change(20 * kSecond, low);
    ASSERT_TRUE(lowered);
    EXPECT_EQ(*lowered, 8 * kSecond) << "5 s of hold, then 3 s too low";
    EXPECT_EQ(d.c.current(), 720u) << "0.9 x 1080 = 972: 720 is the only height at or below";
}

TEST(RateControllerTest, EnoughForTheNextHeightForRaiseWaitRaisesOneStep) {
    Drive d;
    ASSERT_TRUE(d.until_change(20 * kSecond, static_cast<uint32_t>(0.3 * d.need(1080))));
    const int64_t lowered = d.now;
    const uint32_t enough = static_cast<uint32_t>(0.6 * d.need(1080)) + 1;
    const std::optional<int64_t> raised = d.until_change(lowered + 60 * kSecond, enough);
    ASSERT_TRUE(raised);
    EXPECT_EQ(*raised, lowered + 5 * kSecond + 10 * kSecond) << "5 s held, then 10 s high enough";
    EXPECT_EQ(d.c.current(), 1080u);

    Drive short_of;
    ASSERT_TRUE(short_of.until_change(20 * kSecond, static_cast<uint32_t>(0.3 * d.need(1080))));
    EXPECT_FALSE(short_of.until_change(short_of.now + 120 * kSecond, enough - 2)) << "under 60 % of the need";
}

// Each raise that a lowering follows within 20 s doubles the wait before
// the next; 60 s after a raise that lasted it is 10 s again.
TEST(RateControllerTest, RaisesThatDoNotLastWaitLonger) {
    Drive d(1080);
    const uint32_t low = static_cast<uint32_t>(0.3 * d.need(1080));
    const uint32_t high = static_cast<uint32_t>(0.7 * d.need(1080));
    ASSERT_TRUE(d.until_change(20 * kSecond, low));
    std::vector<int64_t> waits;
    for (int i = 0; i < 6; ++i) {
        const int64_t lowered = d.now;
        ASSERT_TRUE(d.until_change(lowered + 400 * kSecond, high));
        waits.push_back((d.now - lowered - 5 * kSecond) / kSecond);
        ASSERT_TRUE(d.until_change(d.now + 20 * kSecond, low)) << "lowered again within 20 s";
    }
    EXPECT_EQ(waits, (std::vector<int64_t>{10, 20, 40, 80, 160, 160}));

    ASSERT_TRUE(d.until_change(d.now + 400 * kSecond, high));
    EXPECT_EQ(d.c.raise_wait(), 160 * kSecond);
    d.at(d.now + 60 * kSecond, high);
    EXPECT_EQ(d.c.raise_wait(), 10 * kSecond);
}

TEST(RateControllerTest, AnEncoderThatFallsBehindLowersTheLinesAndBarsTheRaise) {
    Drive d;
    d.skip_per_picture = 2;  // a third skipped
    d.encode_us = 15'000;    // 6 pictures a second at 15 ms: busy 90 % of the time at 60
    ASSERT_TRUE(d.until_change(20 * kSecond, 100'000'000));
    EXPECT_EQ(d.now, 6'900'000) << "the first whole window after the hold, which began at its last picture";
    EXPECT_EQ(d.c.current(), 720u);
    ASSERT_EQ(d.c.overloads().size(), 1u);
    EXPECT_EQ(d.c.overloads()[0].lines, 1080u);
    EXPECT_EQ(d.c.overloads()[0].penalty, 300 * kSecond);
    EXPECT_EQ(d.c.overloads()[0].encode_per_picture, 15'000);
    d.skip_per_picture = 0;
    EXPECT_FALSE(d.until_change(d.now + 200 * kSecond, 100'000'000)) << "the encoder would be busy over 70 %";
}

TEST(RateControllerTest, NoOverloadIsJudgedJustAfterAnEncoderOpened) {
    Drive d;
    d.skip_per_picture = 2;
    d.at(5 * kSecond, 100'000'000);
    d.c.encoder_opened(5 * kSecond);
    EXPECT_FALSE(d.until_change(10 * kSecond - 1, 100'000'000));
    const std::optional<int64_t> lowered = d.until_change(20 * kSecond, 100'000'000);
    ASSERT_TRUE(lowered);
    EXPECT_EQ(*lowered, 11'900'000) << "a window began with the last picture within the 5 s";
}

TEST(RateControllerTest, PicturesOfFewerThan800LinesAreNeverLowered) {
    RateController c;
    c.start(0, 60, kBase, 0);
    RateCounters counters;
    for (int64_t t = 0; t < 60 * kSecond; t += kSecond / 10) {
        counters.captured += 6;
        counters.skipped += 3;
        counters.encoded += 3;
        ASSERT_EQ(c.decide(t, 1422, 799, 1, counters), 0u) << t;
    }
    EXPECT_EQ(c.decide(60 * kSecond, 0, 0, 1, counters), 0u) << "an empty picture takes no decision";
}

}  // namespace
}  // namespace tolvenbridge
