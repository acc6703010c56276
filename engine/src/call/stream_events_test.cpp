// The stream-events thread: the newest event of a stream wins, a member's
// events are acted on a few times a second, and other members' events do
// not wait behind them.

#include "engine/src/call/stream_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/src/call/call_testing.h"

namespace tolvenbridge {
namespace {

using testing::eventually;

libkvel::PeerId member(uint8_t fill) {
    libkvel::PeerId id;
    id.bytes.fill(fill);
    return id;
}

StreamDescription camera(uint32_t id, uint32_t width) {
    StreamDescription d;
    d.id = id;
    d.codec = Codec::H264;
    d.format = VideoInfo{width, 240, 30, 1};
    d.latency = 200'000;
    d.name = "camera";
    return d;
}

struct Applied {
    libkvel::PeerId peer;
    uint32_t stream = 0;
    std::optional<StreamDescription> offer;
};

// Records what is applied; each apply can be held until released.
struct Recorder {
    std::mutex mutex;
    std::vector<Applied> applied;
    std::atomic<bool> hold{false};
    std::atomic<bool> acts{true};
    StreamEvents::Apply apply() {
        return [this](const libkvel::PeerId& p, uint32_t s, const std::optional<StreamDescription>& offer) {
            while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard lock(mutex);
            applied.push_back({p, s, offer});
            return acts.load();
        };
    }
    std::vector<Applied> seen() {
        std::lock_guard lock(mutex);
        return applied;
    }
};

// While one event is applied, a stream's later events collapse into the
// newest: an offer withdrawn and offered again is one offer, the last.
TEST(StreamEvents, TheNewestEventOfAStreamWins) {
    Recorder r;
    StreamEvents events(r.apply());
    const libkvel::PeerId b = member(0xb1);
    r.hold.store(true);
    events.offered(b, camera(3, 100));
    ASSERT_TRUE(eventually([&] { return events.waiting() == 0; })) << "the first is being applied";
    for (uint32_t width = 101; width <= 140; ++width) {
        events.gone(b, 3);
        events.offered(b, camera(3, width));
    }
    EXPECT_EQ(events.waiting(), 1u);
    r.hold.store(false);
    ASSERT_TRUE(eventually([&] { return r.seen().size() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::vector<Applied> seen = r.seen();
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_TRUE(seen[1].offer);
    EXPECT_EQ(std::get<VideoInfo>(seen[1].offer->format).width, 140u);
}

// A member churning many streams is acted on kPerSecond times in its
// first second; an honest member's offer meanwhile is applied at once.
// Events that change nothing cost no budget.
TEST(StreamEvents, AMembersEventsAreRationedAndOthersDoNotWait) {
    Recorder r;
    StreamEvents events(r.apply());
    const libkvel::PeerId hostile = member(0xb1), honest = member(0xc1);
    const auto started = std::chrono::steady_clock::now();
    for (uint32_t s = 1; s <= 20; ++s) events.offered(hostile, camera(s, 320));
    ASSERT_TRUE(eventually([&] { return r.seen().size() >= StreamEvents::kPerSecond; }));
    events.offered(honest, camera(3, 320));
    ASSERT_TRUE(eventually([&] {
        const auto seen = r.seen();
        return std::any_of(seen.begin(), seen.end(), [&](const Applied& a) { return a.peer == honest; });
    }));
    const auto honest_after = std::chrono::steady_clock::now() - started;
    const std::vector<Applied> seen = r.seen();
    size_t hostile_seen = 0;
    for (const Applied& a : seen) hostile_seen += a.peer == hostile;
    if (honest_after < std::chrono::milliseconds(900)) {
        EXPECT_EQ(hostile_seen, StreamEvents::kPerSecond) << "the rest waits for the next second";
    }
    EXPECT_LE(hostile_seen, StreamEvents::kPerSecond * (1 + static_cast<size_t>(honest_after / std::chrono::seconds(1))));
    ASSERT_TRUE(eventually([&] { return r.seen().size() == 21; })) << "all come in the end";

    // Withdrawals of streams nothing plays are free.
    r.acts.store(false);
    const size_t before = r.seen().size();
    for (uint32_t s = 100; s < 140; ++s) events.gone(honest, s);
    ASSERT_TRUE(eventually([&] { return r.seen().size() == before + 40; }, std::chrono::milliseconds(900)))
        << "none of them waited for the next second";
}

// What is still waiting when the thread ends is dropped, and later events
// are refused.
TEST(StreamEvents, StopDropsWhatWaits) {
    Recorder r;
    StreamEvents events(r.apply());
    const libkvel::PeerId b = member(0xb1);
    for (uint32_t s = 1; s <= 10; ++s) events.offered(b, camera(s, 320));
    events.stop();
    const size_t applied = r.seen().size();
    EXPECT_LE(applied, StreamEvents::kPerSecond + 1);
    EXPECT_EQ(events.waiting(), 0u);
    events.offered(b, camera(11, 320));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(r.seen().size(), applied);
    EXPECT_EQ(events.waiting(), 0u);
}

}  // namespace
}  // namespace tolvenbridge
