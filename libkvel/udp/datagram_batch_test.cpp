/*
 * Checks grouping, sending and receiving, mostly over real UDP sockets on the loopback address.
 * The grouping, capacity and splitting tests need no socket and look at the batch or slot
 * directly. The others fill a SendBatch through put, flush it from one socket and read another
 * through a ReceiveBatch, with drain polling until the expected number has arrived. Each datagram
 * carries a fill byte where order or identity matters, and the call counters show whether
 * segmentation was really used.
 */
#include "libkvel/udp/datagram_batch.h"

#include "libkvel/core/logger_testing.h"
#include "libkvel/net/udp_socket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace libkvel::udp {
namespace {

Address loopback(uint16_t port) { return Address::from_host_port("127.0.0.1", port); }

// Owns a socket for the length of a test. Binding to port 0 lets the kernel pick a free port,
// which port() reads back for use as a destination.
struct Udp {
    SOCKET s;
    explicit Udp(SocketFamily family = SocketFamily::IPv4)
        : s(create_udp_socket(0, family == SocketFamily::IPv4 ? "127.0.0.1" : "", family)) {
        set_socket_nonblocking(s);
    }
    ~Udp() { close_socket(s); }
    uint16_t port() const { return get_local_port(s); }
};

// Asks for 1220 bytes whatever `length` is, so a short datagram shows that only the committed
// bytes move the write offset. `length` must not exceed 1220.
void put(SendBatch& batch, const Address& to, size_t length, uint8_t fill) {
    uint8_t* room = batch.acquire(1220);
    ASSERT_NE(room, nullptr);
    std::memset(room, fill, length);
    batch.append(to, length);
}

struct ExpectedGroup {
    uint32_t total, segment_size, count;
};

struct GroupingCase {
    const char* name;
    uint32_t max_segments;
    std::vector<std::pair<int, size_t>> datagrams;  // (destination index, length)
    std::vector<ExpectedGroup> groups;
};

class GroupingTest : public ::testing::TestWithParam<GroupingCase> {};

TEST_P(GroupingTest, FormsTheGroups) {
    const GroupingCase& c = GetParam();
    const Address to[2] = {loopback(4000), loopback(4001)};
    SendBatch batch(c.max_segments);
    for (auto [dest, length] : c.datagrams) put(batch, to[dest], length, 1);
    // Stops the test on a different count, since the loop below indexes both vectors by the
    // expected size.
    ASSERT_EQ(batch.groups().size(), c.groups.size());
    for (size_t i = 0; i < c.groups.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(batch.groups()[i].total, c.groups[i].total);
        EXPECT_EQ(batch.groups()[i].segment_size, c.groups[i].segment_size);
        EXPECT_EQ(batch.groups()[i].count, c.groups[i].count);
    }
}

std::vector<std::pair<int, size_t>> repeat(int dest, size_t length, int n) {
    return std::vector<std::pair<int, size_t>>(static_cast<size_t>(n), {dest, length});
}

// In the first row the 800-byte datagram joins as the fourth segment (3 * 1220 + 800 = 4460) and
// closes the group, so the fifth starts a new one although bytes and segments were left. The
// alternating row gives four groups because append compares only with the last group. In the cap
// row nine datagrams with a limit of 4 split into 4, 4 and 1.
INSTANTIATE_TEST_SUITE_P(
    Batch, GroupingTest,
    ::testing::Values(
        GroupingCase{"ShortSegmentClosesTheGroup", 64,
                     {{0, 1220}, {0, 1220}, {0, 1220}, {0, 800}, {0, 1220}},
                     {{1220 * 3 + 800, 1220, 4}, {1220, 1220, 1}}},
        GroupingCase{"GroupStopsBelowOneSegmentedSend", 64, repeat(0, 1220, 53), {{63440, 1220, 52}, {1220, 1220, 1}}},
        GroupingCase{"AlternatingAddressesNeverJoin", 64,
                     {{0, 1220}, {1, 1220}, {0, 1220}, {1, 1220}},
                     {{1220, 1220, 1}, {1220, 1220, 1}, {1220, 1220, 1}, {1220, 1220, 1}}},
        GroupingCase{"LongerDatagramStartsAGroup", 64, {{0, 800}, {0, 1220}}, {{800, 800, 1}, {1220, 1220, 1}}},
        GroupingCase{"WithoutSegmentationEachIsAGroup", 1, repeat(0, 1220, 3),
                     {{1220, 1220, 1}, {1220, 1220, 1}, {1220, 1220, 1}}},
        GroupingCase{"SegmentCountCap", 4, repeat(0, 100, 9), {{400, 100, 4}, {400, 100, 4}, {100, 100, 1}}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(SendBatchTest, AcquireRefusesWhatNoGroupOrBufferCanHold) {
    SendBatch batch(64);
    EXPECT_EQ(batch.acquire(0), nullptr);
    EXPECT_EQ(batch.acquire(SendBatch::kMaxGroupBytes + 1), nullptr);
    // acquire reserves nothing, so the batch is still empty after this call and the loop below
    // starts from offset 0.
    EXPECT_NE(batch.acquire(SendBatch::kMaxGroupBytes), nullptr);
    // 256 groups fill the group table long before the buffer.
    for (int i = 0; i < 256; ++i) put(batch, loopback(static_cast<uint16_t>(4000 + i % 2)), 100, 0);
    // Only 256 * 100 = 25600 bytes are in use, so the null can come only from the group table.
    // Alternating ports keep the datagrams from joining.
    EXPECT_EQ(batch.acquire(1220), nullptr);
    SendBatch full(64);
    // 211 slots of 1220 bytes fit into 258048, the 212th does not.
    for (int i = 0; i < 211; ++i) put(full, loopback(4000), 1220, 0);
    // 211 * 1220 = 257420 leaves 628 bytes. With one destination the datagrams form just five
    // groups, so here it is the buffer that refuses.
    EXPECT_EQ(full.acquire(1220), nullptr);
}

// Reads everything waiting on `s` (after a short wait for the first datagram).
std::vector<std::vector<uint8_t>> drain(SOCKET s, ReceiveBatch& batch, size_t expect) {
    std::vector<std::vector<uint8_t>> out;
    // Gives up after 200 polls of at most 10 ms, about two seconds, so a lost datagram shows as a
    // short result and not as a hang.
    for (int spins = 0; spins < 200 && out.size() < expect; ++spins) {
        pollfd p{socket_fd(s), POLLIN, 0};
        poll(&p, 1, 10);
        int n = batch.receive(s, 32);
        // The negative results of receive skip this loop, and the next pass polls again.
        for (int i = 0; i < n; ++i) {
            const auto& slot = batch.slot(static_cast<size_t>(i));
            // The bytes are copied because the next receive starts again at slot 0 and overwrites
            // them.
            size_t pieces = split_slot(slot, [&](const uint8_t* data, size_t len) { out.emplace_back(data, data + len); });
            // receive does not count datagrams itself; without this call datagrams_received would
            // stay 0.
            batch.count_datagrams(pieces);
        }
    }
    return out;
}

struct LoopbackCase {
    const char* name;
    bool offload;
};

class LoopbackTest : public ::testing::TestWithParam<LoopbackCase> {};

// Many datagrams, one shorter at the end, reach the receiver whole and in
// order; with offload the counters show several per system call both ways.
TEST_P(LoopbackTest, BatchArrivesWholeAndInOrder) {
    Udp a, b;
    // The default UdpOffload has a limit of one segment, which sends the other case down the
    // one-by-one path without touching the socket options.
    UdpOffload off = GetParam().offload ? probe_udp_offload(a.s) : UdpOffload{};
    UdpOffload boff = GetParam().offload ? probe_udp_offload(b.s) : UdpOffload{};
    SendBatch batch(off.max_segments);
    ReceiveBatch receiver(boff.coalesced_receive);
    const int n = 40;
    // The datagram number is the fill byte, so the checks below can tell a swapped or damaged
    // datagram by its first and last byte.
    for (int i = 0; i < n; ++i) put(batch, loopback(b.port()), i == n - 1 ? 300 : 1220, static_cast<uint8_t>(i));
    EXPECT_EQ(batch.flush(a.s, SocketFamily::IPv4), static_cast<size_t>(n));
    EXPECT_TRUE(batch.empty());
    auto got = drain(b.s, receiver, n);
    ASSERT_EQ(got.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(got[static_cast<size_t>(i)].size(), i == n - 1 ? 300u : 1220u);
        EXPECT_EQ(got[static_cast<size_t>(i)].front(), static_cast<uint8_t>(i));
        EXPECT_EQ(got[static_cast<size_t>(i)].back(), static_cast<uint8_t>(i));
    }
    const auto& sent = batch.counters();
    const auto& recv = receiver.counters();
    EXPECT_EQ(sent.datagrams_sent, static_cast<uint64_t>(n));
    if (GetParam().offload) {
        ASSERT_EQ(off.max_segments, 64u) << "loopback offers segmentation";
        // All 40 fit one group: 39 * 1220 + 300 = 47880 bytes and 40 segments, below both limits,
        // with the short one last.
        EXPECT_EQ(sent.send_calls, 1u);
        // receive_calls also counts reads that found nothing, so the bound asks only for more than
        // two datagrams a call on average and leaves open how the kernel coalesces.
        EXPECT_GT(recv.datagrams_received, 2 * recv.receive_calls);
    } else {
        EXPECT_EQ(sent.send_calls, static_cast<uint64_t>(n));
    }
}

INSTANTIATE_TEST_SUITE_P(Batch, LoopbackTest,
                         ::testing::Values(LoopbackCase{"OffloadOn", true}, LoopbackCase{"OffloadOff", false}),
                         [](const auto& row) { return std::string(row.param.name); });

// A socket without transmit checksums cannot segment: the kernel refuses
// with EINVAL, the batch says so once and still delivers every datagram.
TEST(SendBatchTest, RefusedSegmentationFallsBackForGood) {
    LogCapture capture;
    Udp a, b;
    int on = 1;
    ASSERT_EQ(setsockopt(socket_fd(a.s), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    SendBatch batch(probe_udp_offload(a.s).max_segments);
    ASSERT_EQ(batch.max_segments(), 64u);
    ReceiveBatch receiver(false);
    for (int i = 0; i < 5; ++i) put(batch, loopback(b.port()), 1220, 7);
    // The five datagrams form one group of 6100 bytes. Its segmented send is refused, and the same
    // flush then sends them singly, so none is lost or counted twice.
    EXPECT_EQ(batch.flush(a.s, SocketFamily::IPv4), 5u);
    EXPECT_EQ(batch.max_segments(), 1u);
    EXPECT_EQ(drain(b.s, receiver, 5).size(), 5u);
    for (int i = 0; i < 3; ++i) put(batch, loopback(b.port()), 1220, 7);
    // Equal datagrams to one address no longer join, because the limit stays at 1 after the
    // refusal.
    EXPECT_EQ(batch.groups().size(), 3u);
    EXPECT_EQ(batch.flush(a.s, SocketFamily::IPv4), 3u);
    EXPECT_EQ(drain(b.s, receiver, 3).size(), 3u);
    const std::string text = capture.text();
    const std::string line = "Kernel refused a segmented UDP send (error " + std::to_string(EINVAL) +
                             "); sending one datagram per packet on this socket from now on";
    auto first = text.find(line);
    ASSERT_NE(first, std::string::npos);
    // A second search from just past the first match finds nothing, so two flushes logged the line
    // once.
    EXPECT_EQ(text.find(line, first + 1), std::string::npos);
}

// A default Address cannot be used as a destination. On the segmented path its group gets no
// message, so message 0 belongs to group 1, and the flush reports one datagram and not two.
TEST(SendBatchTest, UnexpressibleDestinationDropsOnlyItsGroup) {
    Udp a, b;
    SendBatch batch(probe_udp_offload(a.s).max_segments);
    ReceiveBatch receiver(false);
    put(batch, Address{}, 1220, 1);
    put(batch, loopback(b.port()), 1220, 2);
    EXPECT_EQ(batch.flush(a.s, SocketFamily::IPv4), 1u);
    EXPECT_EQ(drain(b.s, receiver, 1).size(), 1u);
}

TEST(ReceiveBatchTest, SplitsCoalescedSlotsAtTheSegmentSize) {
    std::vector<uint8_t> bytes(3000, 9);
    ReceiveBatch::Slot slot;
    slot.data = bytes.data();
    slot.length = 3000;
    slot.segment_size = 1220;
    std::vector<size_t> lengths;
    EXPECT_EQ(split_slot(slot, [&](const uint8_t*, size_t n) { lengths.push_back(n); }), 3u);
    // 3000 bytes cut at 1220 leave 3000 - 2440 = 560 for the last piece.
    EXPECT_EQ(lengths, (std::vector<size_t>{1220, 1220, 560}));
    // The segment size is still 1220 here; the zero length alone makes split_slot route one empty
    // datagram.
    slot.length = 0;
    lengths.clear();
    EXPECT_EQ(split_slot(slot, [&](const uint8_t*, size_t n) { lengths.push_back(n); }), 1u);
    EXPECT_EQ(lengths, (std::vector<size_t>{0}));
}

TEST(ReceiveBatchTest, EmptySocketWantedZeroAndOversizedDatagrams) {
    Udp a, b;
    ReceiveBatch receiver(false);
    EXPECT_EQ(receiver.receive(b.s, 32), -1);
    // Returns before any system call is made, with the same value as an empty socket.
    EXPECT_EQ(receiver.receive(b.s, 0), -1);
    std::vector<uint8_t> big(1500, 3);
    ASSERT_EQ(send_datagram(a.s, big.data(), big.size(), loopback(b.port()), SocketFamily::IPv4), 1500);
    pollfd p{socket_fd(b.s), POLLIN, 0};
    poll(&p, 1, 1000);
    ASSERT_EQ(receiver.receive(b.s, 32), 1);
    // The 1500-byte datagram is longer than the default plain slot of 1220. It still counts as
    // received, with its sender filled in.
    EXPECT_TRUE(receiver.slot(0).truncated);
    EXPECT_EQ(receiver.slot(0).sender, loopback(a.port()));
}

// Datagrams read ahead stay in their slots while later reads fill others;
// a coalesced slot handled in part keeps its later segments, and the next
// read into it starts at the slot's beginning again.
TEST(ReceiveBatchTest, ReadsIntoChosenSlotsAndKeepsTheRestOfAPartlyHandledSlot) {
    Udp a, b;
    const UdpOffload off = probe_udp_offload(a.s);
    ReceiveBatch receiver(probe_udp_offload(b.s).coalesced_receive);
    const auto wait_readable = [&] {
        pollfd p{socket_fd(b.s), POLLIN, 0};
        // A failing ASSERT inside a lambda returns from the lambda only; the test itself goes on
        // after the call.
        ASSERT_EQ(poll(&p, 1, 1000), 1);
    };
    SendBatch batch(off.max_segments);
    for (int i = 0; i < 4; ++i) put(batch, loopback(b.port()), 1220, static_cast<uint8_t>(10 + i));
    ASSERT_EQ(batch.flush(a.s, SocketFamily::IPv4), 4u);
    std::vector<uint8_t> got;
    // Takes the first byte of each segment without changing the slot, so the same slot can be
    // looked at again later. It reads data[0] and so needs datagrams that are not empty.
    const auto first_bytes = [&](size_t slot) {
        std::vector<uint8_t> out;
        split_slot(receiver.slot(slot), [&](const uint8_t* data, size_t) { out.push_back(data[0]); });
        return out;
    };
    // All four, coalesced or one a slot, into slots from 5 on.
    size_t read = 0;
    std::vector<uint8_t> filled;
    for (int tries = 0; tries < 100 && read < 4; ++tries) {
        wait_readable();
        // Each successful read takes the next slot, 5 up to at most 8, so earlier ones keep their
        // data whether the kernel delivers the four datagrams together or apart.
        const uint8_t into[] = {static_cast<uint8_t>(5 + filled.size())};
        if (receiver.receive_into(b.s, into, 1) != 1) continue;
        filled.push_back(into[0]);
        for (uint8_t v : first_bytes(into[0])) got.push_back(v);
        read = got.size();
    }
    ASSERT_EQ(got, (std::vector<uint8_t>{10, 11, 12, 13}));
    const uint8_t first = filled.front();
    std::vector<uint8_t> rest = first_bytes(first);
    // Runs only if the first slot was coalesced. With all four in it, dropping 1220 of 4880 bytes
    // leaves 3660, which split into the segments starting with 11, 12 and 13.
    if (rest.size() > 1) {
        receiver.consume_front(first, 1220);
        rest.erase(rest.begin());
        EXPECT_EQ(first_bytes(first), rest);
    }

    const uint8_t one[] = {3};
    ASSERT_EQ(send_datagram(a.s, one, 1, loopback(b.port()), SocketFamily::IPv4), 1);
    wait_readable();
    // Slot 3 lies outside the range used above, so this read must not disturb what is left in
    // `first`.
    const uint8_t into_three[] = {3};
    ASSERT_EQ(receiver.receive_into(b.s, into_three, 1), 1);
    EXPECT_EQ(first_bytes(3), (std::vector<uint8_t>{3}));
    EXPECT_EQ(first_bytes(first), rest) << "a read into another slot left this one alone";
    // Into the partly handled slot again: the datagram is read whole, from
    // the slot's start.
    const uint8_t two[] = {2, 2};
    ASSERT_EQ(send_datagram(a.s, two, 2, loopback(b.port()), SocketFamily::IPv4), 2);
    wait_readable();
    const uint8_t into_first[] = {first};
    ASSERT_EQ(receiver.receive_into(b.s, into_first, 1), 1);
    // Both the length and the first byte must come from the new datagram, though consume_front may
    // have moved this slot's pointer before.
    EXPECT_EQ(receiver.slot(first).length, 2u);
    EXPECT_EQ(first_bytes(first), (std::vector<uint8_t>{2}));
}

TEST(ReceiveBatchTest, MappedSendersOnADualStackSocketReadAsIPv4) {
    Udp a;
    Udp b(SocketFamily::DualStack);
    ReceiveBatch receiver(probe_udp_offload(b.s).coalesced_receive);
    uint8_t byte = 1;
    ASSERT_EQ(send_datagram(a.s, &byte, 1, loopback(b.port()), SocketFamily::IPv4), 1);
    pollfd p{socket_fd(b.s), POLLIN, 0};
    poll(&p, 1, 1000);
    ASSERT_EQ(receiver.receive(b.s, 32), 1);
    EXPECT_EQ(receiver.slot(0).sender, loopback(a.port()));
}

TEST(SocketBuffersTest, GrantedSizesAreLogged) {
    LogCapture capture;
    Udp a;
    size_udp_socket_buffers(a.s);
    int value = 0;
    socklen_t len = sizeof value;
    ASSERT_EQ(getsockopt(socket_fd(a.s), SOL_SOCKET, SO_RCVBUF, &value, &len), 0);
    // Halves the reported value as granted_size does. Comparing with the socket's own answer lets
    // the test hold whatever size the system allows.
    EXPECT_NE(capture.text().find("buffers: receive " + std::to_string(value / 2) + " B"), std::string::npos);
}

}  // namespace
}  // namespace libkvel::udp
