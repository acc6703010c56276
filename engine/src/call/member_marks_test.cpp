#include "engine/src/call/member_marks.h"

#include <gtest/gtest.h>

#include "engine/src/call/call_testing.h"

#include <limits>

namespace tolvenbridge {
namespace {

constexpr auto member = testing::numbered_peer;

using libkvel::PeerId;


TEST(SpeakingPeers, AVoiceCountsForLessThanTheWindow) {
    constexpr int64_t now = 50'000'000;
    struct Case {
        const char* name;
        std::optional<int64_t> last;
        bool speaking;
    } cases[] = {
        {"heard just now", now, true},
        {"one microsecond inside the window", now - 299'999, true},
        {"exactly the window old", now - 300'000, false},
        {"older", now - 1'000'000, false},
        {"never heard", std::nullopt, false},
        {"a time far in the past does not wrap round", std::numeric_limits<int64_t>::min(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = speaking_peers({{member(1), c.last}}, now, 300'000);
        EXPECT_EQ(out.size(), c.speaking ? 1u : 0u);
    }
    // The members come out in the order given, the silent ones left out.
    auto out = speaking_peers({{member(1), now}, {member(2), std::nullopt}, {member(3), now - 10}}, now, 300'000);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], member(1));
    EXPECT_EQ(out[1], member(3));
}

TEST(IsReconnecting, ByTheLostSetOrAnUnansweredPath) {
    constexpr uint64_t now = 900'000'000'000;  // ns
    auto unanswered = [](uint64_t since) {
        libkvel::PathStats s;
        s.established = true;
        s.unanswered_since = since;
        return std::optional<libkvel::PathStats>(s);
    };
    struct Case {
        const char* name;
        bool lost;
        std::optional<libkvel::PathStats> path;
        int64_t age_us;
        bool reconnecting;
    } cases[] = {
        {"lost is at once", true, std::nullopt, 2'000'000, true},
        {"lost with an answering path", true, unanswered(0), 2'000'000, true},
        {"unanswered for 1.5 s of 2", false, unanswered(now - 1'500'000'000), 2'000'000, false},
        {"unanswered for exactly 2 s", false, unanswered(now - 2'000'000'000), 2'000'000, true},
        {"unanswered for 3 s", false, unanswered(now - 3'000'000'000), 2'000'000, true},
        {"answered after the last send", false, unanswered(0), 2'000'000, false},
        {"no path statistics", false, std::nullopt, 2'000'000, false},
        {"a time after now", false, unanswered(now + 1), 2'000'000, false},
        {"an age past the clock's range", false, unanswered(1), std::numeric_limits<int64_t>::max(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_reconnecting(c.lost, c.path, now, c.age_us), c.reconnecting);
    }
}

}  // namespace
}  // namespace tolvenbridge
