#include "libkvel/net/send_scheduler.h"

#include "libkvel/security/security.h"
#include "libkvel/security/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace libkvel {
namespace {

// Seals by writing the record number behind the data, so a test can read
// which number each record used.
class NumberingSession final : public Session {
public:
    size_t overhead() const override { return 16; }
    void seal(uint64_t number, ByteView, uint8_t* data, size_t length) const override {
        std::memset(data + length, 0, 16);
        std::memcpy(data + length, &number, sizeof number);
    }
    std::optional<size_t> open(uint64_t, ByteView, uint8_t*, size_t length) const override {
        return length >= 16 ? std::optional<size_t>(length - 16) : std::nullopt;
    }
    void header_mask(bool, const uint8_t*, uint8_t*) const override {}
    PeerId peer_id() const override { return PeerId(); }
    bool encrypted() const override { return true; }
};

struct Record {
    uint8_t type = 0;
    Bytes payload;
    uint64_t number = 0;
};

// Seals everything the scheduler hands out at `now` and parses the records.
std::vector<Record> pop_all(SendScheduler& scheduler, uint64_t now, uint64_t first_number = 0) {
    NumberingSession session;
    OutputBuffer output;
    uint64_t number = first_number;
    while (scheduler.pop_into(session, number, output, now)) ++number;
    std::vector<ByteView> pieces(4096);
    const size_t n = output.gather(pieces.data(), pieces.size(), SIZE_MAX);
    Bytes all;
    for (size_t i = 0; i < n; ++i) all.insert(all.end(), pieces[i].begin(), pieces[i].end());
    std::vector<Record> records;
    size_t at = 0;
    while (at < all.size()) {
        const uint32_t total = (uint32_t{all[at]} << 24) | (uint32_t{all[at + 1]} << 16) |
                               (uint32_t{all[at + 2]} << 8) | all[at + 3];
        const uint8_t* body = all.data() + at + 4;
        Record r;
        r.type = body[0];
        r.payload.assign(body + 4, body + total - 16);
        std::memcpy(&r.number, body + total - 16, sizeof r.number);
        records.push_back(std::move(r));
        at += 4 + total;
    }
    return records;
}

using test_support::bytes_of;
using test_support::text_of;

void send(SendScheduler& s, uint8_t type, const std::string& payload, uint64_t deadline = 0, uint64_t id = 0,
          uint8_t priority = 0) {
    const Bytes bytes = bytes_of(payload);
    s.enqueue(make_frame_word(type, 0, 0), bytes, deadline, id, priority);
}

struct ClassCase {
    const char* name;
    uint8_t type;
    bool live;
    uint8_t priority;
    uint8_t expected;
};

TEST(SendScheduler, ClassesFollowTypeDeadlineAndPriority) {
    const ClassCase cases[] = {
        {"identify", 2, false, 0, 0},          {"identify live is live", 2, true, 0, 2},
        {"hole punch 5", 5, false, 0, 1},       {"hole punch 9", 9, false, 0, 1},
        {"media", 11, false, 0, 1},             {"rendezvous", 12, false, 0, 1},
        {"type 13", 13, false, 0, 1},           {"live priority 1", 3, true, 1, 3},
        {"live priority 2", 3, true, 2, 4},     {"live priority 3", 3, true, 3, 5},
        {"live priority 7", 3, true, 7, 5},     {"other type", 3, false, 0, 6},
        {"no deadline ignores priority", 3, false, 7, 6}, {"type 4 last", 4, false, 0, 7},
    };
    for (const ClassCase& c : cases) {
        EXPECT_EQ(SendScheduler::class_of(c.type, c.live, c.priority), c.expected) << c.name;
    }
}

TEST(SendScheduler, LowerClassesOvertakeAndQueuesOfAClassAlternate) {
    SendScheduler s;
    s.set_overhead(16);  // the numbering session's
    send(s, 3, "bulk1");
    send(s, 3, "bulk2");
    send(s, 6, "other1");
    send(s, 6, "other2");
    send(s, 4, "last");
    send(s, 2, "identify");  // queued last, sealed first
    send(s, 11, "media");
    const std::vector<Record> out = pop_all(s, 0);
    std::vector<std::string> order;
    for (const Record& r : out) order.push_back(text_of(r.payload));
    EXPECT_EQ(order, (std::vector<std::string>{"identify", "media", "bulk1", "other1", "bulk2", "other2", "last"}));
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].number, i);
    EXPECT_EQ(s.queued_frames(), 0u);
    EXPECT_EQ(s.queued_bytes(), 0u);
    EXPECT_EQ(s.capacity_held(), 0u);
}

TEST(SendScheduler, LiveFramesOfTwoTypesAndOnePriorityAlternate) {
    SendScheduler s;
    s.set_overhead(16);  // the numbering session's
    send(s, 11, "a1", 1000, 0, 1);
    send(s, 11, "a2", 1000, 0, 1);
    send(s, 12, "b1", 1000, 0, 1);
    send(s, 12, "b2", 1000, 0, 1);
    std::vector<std::string> order;
    for (const Record& r : pop_all(s, 1)) order.push_back(text_of(r.payload));
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "a2", "b2"}));
}

TEST(SendScheduler, ExpiredLiveFramesAreReportedUnsentAndUseNoRecordNumber) {
    SendScheduler s;
    s.set_overhead(16);  // the numbering session's
    send(s, 11, "late", 500, 7, 0);
    send(s, 11, "late, no id", 500, 0, 0);
    send(s, 11, "in time", 2000, 8, 0);
    send(s, 3, "plain");
    const std::vector<Record> out = pop_all(s, 1000, 40);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(text_of(out[0].payload), "in time");
    EXPECT_EQ(out[0].number, 40u);
    EXPECT_EQ(text_of(out[1].payload), "plain");
    EXPECT_EQ(out[1].number, 41u);

    const std::vector<SendReport> reports = s.take_reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].message_id, 7u);
    EXPECT_FALSE(reports[0].sent);
    EXPECT_EQ(reports[0].frame_type, 11);
    EXPECT_EQ(reports[1].message_id, 8u);
    EXPECT_TRUE(reports[1].sent);
    EXPECT_TRUE(s.take_reports().empty());
    EXPECT_EQ(s.live_queued(), 3u);
    EXPECT_EQ(s.live_expired(), 2u);
    EXPECT_EQ(s.live_outstanding(), 0u);
}

TEST(SendScheduler, AQueueOfOnlyExpiredFramesGivesWayToTheNextClass) {
    SendScheduler s;
    s.set_overhead(16);  // the numbering session's
    const Bytes big(5000, 'x');
    s.enqueue(make_frame_word(11, 0, 0), big, 10, 1, 0);  // a large live frame, expired
    send(s, 3, "after");
    const std::vector<Record> out = pop_all(s, 10);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(text_of(out[0].payload), "after");
    EXPECT_EQ(s.capacity_held(), 0u);
    EXPECT_EQ(s.live_expired(), 1u);
}

TEST(SendScheduler, SmallFramesShareBuffersAndLargeOnesGetTheirOwnWithRoomForTheSeal) {
    release_spare_buffers();
    SendScheduler s;
    s.set_overhead(16);  // the numbering session's
    s.enqueue(make_frame_word(3, 0, 0), Bytes(1020, 1), 0, 0, 0);  // len 1024: small
    EXPECT_EQ(s.capacity_held(), 1028u);
    s.enqueue(make_frame_word(3, 0, 0), Bytes(10, 2), 0, 0, 0);  // no room left: a 4096 buffer
    EXPECT_EQ(s.capacity_held(), 1028u + 4096u);
    s.enqueue(make_frame_word(3, 0, 0), Bytes(10, 3), 0, 0, 0);  // fits the 4096 buffer
    EXPECT_EQ(s.capacity_held(), 1028u + 4096u);
    s.enqueue(make_frame_word(3, 0, 0), Bytes(1021, 4), 0, 0, 0);  // len 1025: large
    EXPECT_EQ(s.capacity_held(), 1028u + 4096u + 16u + 1029u);
    EXPECT_EQ(s.queued_bytes(), 1024u + 14u + 14u + 1025u);

    const std::vector<Record> out = pop_all(s, 0);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].payload, Bytes(1020, 1));
    EXPECT_EQ(out[2].payload, Bytes(10, 3));
    EXPECT_EQ(out[3].payload, Bytes(1021, 4));
    EXPECT_EQ(s.capacity_held(), 0u);
    // Both emptied small buffers went to the thread's cache and come back.
    EXPECT_EQ(spare_buffer_count(), 2u);
    s.enqueue(make_frame_word(3, 0, 0), Bytes(10, 5), 0, 0, 0);
    EXPECT_EQ(spare_buffer_count(), 1u);
    EXPECT_EQ(s.capacity_held(), 4096u);  // the most recently cached buffer with room
    release_spare_buffers();
    EXPECT_EQ(spare_buffer_count(), 0u);
}

}  // namespace
}  // namespace libkvel
