#include "engine/src/media/receive_buffer.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace tolvenbridge {
namespace {

constexpr int64_t kHold = 400'000;
constexpr uint64_t kInterval = 250'000;

EncodedFrame frame(int64_t n, bool key, std::initializer_list<int64_t> refs = {}) {
    EncodedFrame f;
    f.frame_number = n;
    f.key_frame = key;
    for (int64_t r : refs) f.references[f.reference_count++] = r;
    return f;
}

// One thing done to the buffer at a time; want asks want_key_frame and
// checks its answer.
struct Step {
    enum Op { Insert, Expire, NoteKey, Reset, Want } op;
    int64_t at = 0;
    EncodedFrame f{};
    bool want = false;
};
Step key(int64_t n, int64_t at = 0, std::initializer_list<int64_t> refs = {}) {
    return {Step::Insert, at, frame(n, true, refs)};
}
Step delta(int64_t n, std::initializer_list<int64_t> refs, int64_t at = 0) {
    return {Step::Insert, at, frame(n, false, refs)};
}
Step expire(int64_t at) { return {Step::Expire, at}; }
Step note_key(int64_t at) { return {Step::NoteKey, at}; }
Step reset(int64_t at) { return {Step::Reset, at}; }
Step want(int64_t at, bool expected) { return {Step::Want, at, {}, expected}; }

struct Case {
    const char* name;
    bool video;
    uint64_t capacity;
    std::vector<Step> steps;
    std::vector<int64_t> delivered;  // in the order the player takes them
    ReceiveCounters counters;
    bool broken;
};

TEST(ReceiveBufferTest, Cases) {
    const Case cases[] = {
        {"frames in order are delivered at once, a gap waits the hold, then is lost and its dependant discarded",
         true, 128,
         {key(1), delta(2, {1}), delta(4, {3}, 10), expire(10 + kHold - 1), want(10 + kHold - 1, false),
          expire(10 + kHold), want(10 + kHold, true), want(10 + kHold + 1, false)},
         {1, 2},
         {.received = 3, .delivered = 2, .discarded = 1, .lost = 1, .key_requests = 1},
         true},
        {"a late frame within the hold fills the gap", true, 128,
         {key(1), delta(3, {2}, 5), delta(2, {1}, 6)},
         {1, 2, 3},
         {.received = 3, .delivered = 3},
         false},
        {"a key frame passes over the frames that wait", true, 128,
         {key(1), delta(3, {2}), delta(4, {3}), key(6)},
         {1, 6},
         {.received = 4, .delivered = 2, .skipped = 2, .lost = 2},
         false},
        {"nothing is delivered before the first key frame; a full buffer lets the oldest go", true, 3,
         {delta(2, {1}), delta(3, {2}), delta(4, {3}), delta(5, {4}), delta(6, {5})},
         {},
         {.received = 5, .discarded = 2},
         false},
        {"a key frame with references does not start the buffer", true, 128,
         {key(5, 0, {4}), expire(10 * kHold), key(7)},
         {7},
         {.received = 2, .delivered = 1, .skipped = 1},
         false},
        {"duplicates and frames not above the last are dropped", true, 128,
         {key(1), delta(3, {2}), delta(3, {2}), delta(1, {})},
         {1},
         {.received = 4, .delivered = 1, .dropped = 2},
         false},
        {"a full started buffer gives up its oldest gap", true, 2,
         {key(1), delta(3, {1}), delta(5, {3}), delta(6, {5}), expire(kHold)},
         {1, 3, 5, 6},
         {.received = 4, .delivered = 4, .lost = 2},
         false},
        {"a local key-frame request discards deltas until the next key frame", true, 128,
         {key(1), delta(2, {1}), note_key(0), delta(3, {1}), want(kInterval - 1, false), want(kInterval, true),
          key(4)},
         {1, 2, 4},
         {.received = 4, .delivered = 3, .discarded = 1, .key_requests = 1},
         false},
        {"a started, unbroken buffer wants no key frame", true, 128, {key(1), want(10 * kInterval, false)}, {1},
         {.received = 1, .delivered = 1}, false},
        {"a reset buffer waits a whole interval before it asks", true, 128,
         {key(1), reset(100), want(100 + kInterval - 1, false), want(100 + kInterval, true), delta(2, {1}),
          key(3)},
         {1, 3},
         {.received = 3, .delivered = 2, .skipped = 1, .key_requests = 1},
         false},
        {"a new buffer asks at once, then once per interval", true, 128,
         {want(0, true), want(kInterval - 1, false), want(kInterval, true)},
         {},
         {.key_requests = 2},
         false},
        {"a frame far ahead gives up the whole gap at once", true, 128,
         {key(1), key(int64_t{1} << 62, 0, {}), delta((int64_t{1} << 62) + 1, {int64_t{1} << 62})},
         {1, int64_t{1} << 62, (int64_t{1} << 62) + 1},
         {.received = 3, .delivered = 3, .lost = (uint64_t{1} << 62) - 2},
         false},
        {"audio: a duplicate is dropped, a late unseen frame delivered, one far too late dropped", false, 128,
         {delta(1, {}), delta(1, {}), delta(10, {}), delta(5, {}), delta(5, {}), delta(2010, {}), delta(10, {}),
          want(0, false)},
         {1, 10, 5, 2010},
         {.received = 7, .delivered = 4, .dropped = 3},
         false},
        {"audio: a jump of a whole window forgets what was seen", false, 128,
         {delta(3000, {}), delta(1000, {}), delta(5000, {}), delta(4990, {}), delta(4990, {})},
         {3000, 5000, 4990},
         {.received = 5, .delivered = 3, .dropped = 2},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiveBuffer buffer({kHold, kInterval, c.capacity, c.video});
        std::vector<int64_t> delivered;
        for (const Step& s : c.steps) {
            switch (s.op) {
                case Step::Insert: buffer.insert(s.f, s.at); break;
                case Step::Expire: buffer.expire(s.at); break;
                case Step::NoteKey: buffer.note_key_request(s.at); break;
                case Step::Reset: buffer.reset(s.at); break;
                case Step::Want: EXPECT_EQ(buffer.want_key_frame(s.at), s.want) << "at " << s.at; break;
            }
            while (auto f = buffer.next_ready()) delivered.push_back(f->frame_number);
        }
        EXPECT_EQ(delivered, c.delivered);
        EXPECT_EQ(buffer.counters(), c.counters);
        EXPECT_EQ(buffer.broken(), c.broken);
    }
}

TEST(ReceiveBufferTest, DeliveredFramesShareTheirPayload) {
    ReceiveBuffer buffer({kHold, kInterval, 8, true});
    EncodedFrame f = frame(1, true);
    f.payload = Buffer::allocate(16);
    f.payload.extend(16)[0] = 0x5a;
    const uint8_t* bytes = f.payload.data();
    buffer.insert(std::move(f), 0);
    auto out = buffer.next_ready();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->payload.data(), bytes);
    EXPECT_FALSE(buffer.next_ready());
}

TEST(ReceiveBufferTest, RetuneKeepsFramesAndShrinksToTheNewCapacity) {
    ReceiveBuffer buffer({kHold, kInterval, 8, true});
    buffer.insert(frame(1, true), 0);
    for (int64_t n = 3; n <= 6; ++n) buffer.insert(frame(n, false, {1}), 0);
    EXPECT_EQ(buffer.pending_count(), 4u);
    buffer.retune({kHold, kInterval, 2, true});
    EXPECT_EQ(buffer.pending_count(), 4u);
    buffer.insert(frame(8, false, {7}), 0);
    // The gap before 3 was given up to make room, which let 3 to 6 through.
    EXPECT_EQ(buffer.counters().lost, 1u);
    EXPECT_EQ(buffer.counters().delivered, 5u);
    EXPECT_EQ(buffer.pending_count(), 1u);
}

// A sender choosing any numbers, flags and references can make the buffer
// hold no more than its capacity.
TEST(ReceiveBufferTest, HostileNumbersStayWithinTheCapacity) {
    for (bool video : {true, false}) {
        ReceiveBuffer buffer({kHold, kInterval, 16, video});
        std::mt19937_64 rng(7);
        size_t most_ready = 0;
        for (int i = 0; i < 20'000; ++i) {
            const int64_t n = static_cast<int64_t>(rng() >> (1 + rng() % 63));
            EncodedFrame f = frame(n, rng() % 7 == 0);
            f.reference_count = static_cast<uint8_t>(rng() % 9);
            for (auto& r : f.references) r = static_cast<int64_t>(rng() >> 1);
            buffer.insert(std::move(f), i * 1000);
            ASSERT_LE(buffer.pending_count(), 16u);
            size_t ready = 0;
            while (buffer.next_ready()) ++ready;
            most_ready = std::max(most_ready, ready);
        }
        EXPECT_LE(most_ready, 17u);
        EXPECT_EQ(buffer.counters().received, 20'000u);
    }
}

}  // namespace
}  // namespace tolvenbridge
