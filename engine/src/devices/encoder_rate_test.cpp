#include "engine/src/devices/encoder_rate.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tolvenbridge {
namespace {

using Step = EncoderRate::Step;

constexpr RateRow kInPlace{true, true, false};    // as NVENC and QSV
constexpr RateRow kReopened{true, false, false};  // as AMF, SVT-AV1, libx265
constexpr RateRow kEvenStamps{false, false, true};  // as libaom
constexpr RateRow kFixed{false, false, false};      // as OpenH264
constexpr double kNominal = 1'000'000.0 / 30;

EncoderRate opened(RateRow row, uint32_t bitrate) {
    EncoderRate rate(row, bitrate, 30, 1);
    rate.set_applied(rate.timed_rate());
    return rate;
}

// Both interval examples: long gaps count as 1.5 nominal intervals and the
// average climbs by a sixteenth of the gap; a burst counts as nominal / 1.5
// and the average falls by a quarter.
TEST(EncoderRateTest, TheAverageFallsQuicklyAndRisesSlowlyWithinTheClamp) {
    const struct {
        const char* name;
        int64_t spacing;
        double counted;
        double share;
    } cases[] = {
        {"every 66,667 us", 66'667, 50'000.0, 1.0 / 16},
        {"a burst every 10,000 us", 10'000, 22'222.2222, 1.0 / 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EncoderRate rate = opened(kEvenStamps, 1'000'000);
        double expected = kNominal;
        EXPECT_DOUBLE_EQ(rate.average_interval(), expected);
        rate.track(0);
        EXPECT_DOUBLE_EQ(rate.average_interval(), expected);  // one time stamp is no interval
        for (int i = 1; i <= 60; ++i) {
            rate.track(i * c.spacing);
            expected += (c.counted - expected) * c.share;
            ASSERT_NEAR(rate.average_interval(), expected, 1e-3) << i;
        }
        EXPECT_NEAR(rate.average_interval(), c.counted, c.counted * 0.03);
    }
}

TEST(EncoderRateTest, TheTimedRateFollowsTheAverageOnlyForRowsThatAskForIt) {
    EncoderRate follows(kReopened, 1'000'000, 30, 1);
    EncoderRate stamps(kEvenStamps, 1'000'000, 30, 1);
    for (int i = 0; i < 200; ++i) {
        follows.track(i * 66'667);
        stamps.track(i * 66'667);
    }
    EXPECT_NEAR(follows.timed_rate(), 1'500'000, 1'000);
    EXPECT_EQ(stamps.timed_rate(), 1'000'000u);
    EXPECT_NEAR(stamps.average_interval(), 50'000, 1);
}

// The 10 % threshold, on the example of an in-place row at 4 Mbit/s.
TEST(EncoderRateTest, InPlaceRowsTakeChangesOfMoreThanATenth) {
    const struct {
        uint32_t timed;
        bool applied_at_once;
    } cases[] = {{4'500'000, true}, {4'300'000, false}, {3'500'000, true}, {3'700'000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timed);
        EncoderRate rate(kInPlace, c.timed, 30, 1);
        rate.set_applied(4'000'000);
        // The first picture already compares the timed rate with the applied one.
        EXPECT_EQ(rate.track(0), c.applied_at_once ? Step::InPlace : Step::None);
        EXPECT_EQ(rate.applied(), c.applied_at_once ? c.timed : 4'000'000);
        // Once taken, an interval on the nominal spacing changes nothing.
        EXPECT_EQ(rate.track(33'333), Step::None);
    }
}

// Fed a picture every 50 ms at a nominal 30/1, an in-place row is handed a
// new rate each time the timed rate has moved a tenth past the last one.
TEST(EncoderRateTest, InPlaceRowsFollowADriftInTenthSteps) {
    EncoderRate rate = opened(kInPlace, 1'000'000);
    std::vector<int> applied_at;
    uint32_t last = rate.applied();
    for (int i = 0; i < 40; ++i) {
        if (rate.track(i * 50'000) == Step::InPlace) {
            applied_at.push_back(i);
            EXPECT_GT(rate.applied(), last * 1.1);
            last = rate.applied();
        }
    }
    // avg_n = 50000 - (50000 - nominal)(15/16)^n first passes 1.1 nominal at n = 4.
    ASSERT_FALSE(applied_at.empty());
    EXPECT_EQ(applied_at.front(), 4);
    EXPECT_GE(applied_at.size(), 3u);
}

// A drift that lasts: the reopen waits 2 s, and the next one for drift
// comes no sooner than 10 s after the first.
TEST(EncoderRateTest, DriftReopensAfterTwoSecondsAndAtMostEveryTenSeconds) {
    EncoderRate rate(kReopened, 1'600'000, 30, 1);
    rate.set_applied(1'000'000);
    std::vector<int64_t> reopened;
    for (int64_t t = 5'000'000; t < 30'000'000; t += 33'333) {
        if (rate.track(t) == Step::Reopen) {
            reopened.push_back(t);
            // The new context reads back the old rate: the drift persists.
            rate.set_applied(1'000'000);
        }
    }
    ASSERT_EQ(reopened.size(), 3u);
    EXPECT_GE(reopened[0] - 5'000'000, 2'000'000);
    EXPECT_LT(reopened[0] - 5'000'000, 2'000'000 + 33'334);
    EXPECT_GE(reopened[1] - reopened[0], 10'000'000);
    EXPECT_LT(reopened[1] - reopened[0], 10'000'000 + 33'334);
    EXPECT_GE(reopened[2] - reopened[1], 10'000'000);
}

TEST(EncoderRateTest, ADriftThatEndsWithinTwoSecondsReopensNothing) {
    EncoderRate rate(kReopened, 1'600'000, 30, 1);
    rate.set_applied(1'000'000);
    int64_t t = 0;
    for (; t < 1'900'000; t += 33'333) ASSERT_EQ(rate.track(t), Step::None);
    rate.set_applied(1'600'000);  // a reopen asked for by other means came in
    EXPECT_EQ(rate.track(t), Step::None);
    rate.set_applied(1'000'000);  // and out of band again: the hold starts afresh
    for (int64_t start = t += 33'333; t < start + 1'990'000; t += 33'333) ASSERT_EQ(rate.track(t), Step::None) << t;
}

TEST(EncoderRateTest, WantedRateChanges) {
    const struct {
        const char* name;
        RateRow row;
        uint32_t to;
        Step step;
    } cases[] = {
        {"the same rate", kReopened, 1'000'000, Step::None},
        {"zero", kInPlace, 0, Step::None},
        {"in place", kInPlace, 2'000'000, Step::InPlace},
        {"by reopening", kReopened, 2'000'000, Step::Reopen},
        {"a fixed row reopens", kFixed, 500'000, Step::Reopen},
    };
    for (const auto& c : cases) {
        EncoderRate rate = opened(c.row, 1'000'000);
        EXPECT_EQ(rate.set_bitrate(c.to), c.step) << c.name;
        EXPECT_EQ(rate.wanted(), c.to == 0 ? 1'000'000u : c.to) << c.name;
        if (c.step == Step::InPlace) {
            EXPECT_EQ(rate.applied(), c.to) << c.name;
        }
    }
}

TEST(EncoderRateTest, RowsWithoutTimingNeverChangeRateThemselves) {
    for (RateRow row : {kFixed, kEvenStamps}) {
        EncoderRate rate = opened(row, 1'000'000);
        for (int64_t t = 0, gap = 1; t < 60'000'000; gap = gap * 7 % 100'003 + 1, t += gap) {
            ASSERT_EQ(rate.track(t), Step::None) << t;
        }
        EXPECT_EQ(rate.timed_rate(), 1'000'000u);
    }
}

// On a context that was never opened: the three rate fields, four
// pictures' worth of buffer, capped.
TEST(EncoderRateTest, TheContextGetsRateAndFourPicturesOfBuffer) {
    const struct {
        uint32_t rate, num, den;
        int64_t buffer;
    } cases[] = {
        {1'000'000, 30, 1, 133'333},
        {256'000, 30, 1, 34'133},
        {2'000'000, 60, 1, 133'333},
        {4'000'000, 30'000, 1'001, 533'866},
        {UINT32_MAX, 1, 1, 0x7FFFFFFF},
        {UINT32_MAX, 1, UINT32_MAX, 0x7FFFFFFF},
    };
    AVCodecContext* context = avcodec_alloc_context3(nullptr);
    ASSERT_NE(context, nullptr);
    for (const auto& c : cases) {
        set_context_rate(context, c.rate, c.num, c.den);
        EXPECT_EQ(context->bit_rate, c.rate);
        EXPECT_EQ(context->rc_max_rate, c.rate);
        EXPECT_EQ(context->rc_buffer_size, c.buffer) << c.rate << " " << c.num << "/" << c.den;
    }
    avcodec_free_context(&context);
}

}  // namespace
}  // namespace tolvenbridge
