#include "engine/src/call/voice_volumes.h"

#include <gtest/gtest.h>

#include "engine/src/call/call_testing.h"

#include <limits>

namespace tolvenbridge {
namespace {

constexpr auto member = testing::numbered_peer;


TEST(VoiceVolumes, StoresOnlyGainsOtherThanOne) {
    struct Case {
        const char* name;
        float gain;
        float stored;
        bool entry;
    } cases[] = {
        {"one leaves no entry", 1.0f, 1.0f, false},
        {"a negative gain stores 0", -3.0f, 0.0f, true},
        {"zero", 0.0f, 0.0f, true},
        {"NaN stores 0", std::numeric_limits<float>::quiet_NaN(), 0.0f, true},
        {"a louder voice", 2.5f, 2.5f, true},
        {"a quieter voice", 0.25f, 0.25f, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceVolumes volumes;
        volumes.set(member(1), 0.5f);  // an earlier setting that the new one replaces
        EXPECT_EQ(volumes.set(member(1), c.gain), c.stored);
        EXPECT_EQ(volumes.holds(member(1)), c.entry);
        EXPECT_EQ(volumes.gain_of(member(1)), c.stored);
        EXPECT_EQ(volumes.size(), c.entry ? 1u : 0u);
        EXPECT_EQ(volumes.gain_of(member(2)), 1.0f);  // never set
    }
}

TEST(ClampGain, KeepsPositiveGainsAndZeroesTheRest) {
    EXPECT_EQ(clamp_gain(1.5f), 1.5f);
    EXPECT_EQ(clamp_gain(-0.0f), 0.0f);
    EXPECT_EQ(clamp_gain(-std::numeric_limits<float>::infinity()), 0.0f);
    EXPECT_EQ(clamp_gain(std::numeric_limits<float>::quiet_NaN()), 0.0f);
}

}  // namespace
}  // namespace tolvenbridge
