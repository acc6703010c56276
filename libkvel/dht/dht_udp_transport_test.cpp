#include "libkvel/dht/udp_transport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libkvel/core/logger_testing.h"

namespace libkvel::dht {
namespace {

Bytes numbered(size_t i, size_t length) {
    std::string text = "d1:ti" + std::to_string(i) + "e";
    text.resize(length, 'x');
    return Bytes(text.begin(), text.end());
}

struct Pair {
    UdpTransport receiver{0, "127.0.0.1", false};
    UdpTransport sender{0, "127.0.0.1", false};
    Address to() const { return Address::from_host_port("127.0.0.1", receiver.local_port()); }

    // Everything waiting, batch by batch, until two short waits find nothing
    // (a batch of overlong datagrams alone also gives nothing).
    std::vector<Bytes> drain() {
        std::vector<Bytes> got;
        for (int idle = 0; idle < 2;) {
            const size_t n = receiver.receive(100, INVALID_SOCKET);
            idle = n == 0 ? idle + 1 : 0;
            for (size_t i = 0; i < n; ++i) {
                const ReceivedDatagram d = receiver.datagram(i);
                EXPECT_EQ(d.sender.port, sender.local_port());
                got.emplace_back(d.bytes.begin(), d.bytes.end());
            }
        }
        return got;
    }
};

// A flood costs a system call per batch, not per datagram, and nothing of it
// is lost or reordered on the way through the reused buffers.
TEST(DhtUdpTransport, AFloodIsDrainedInBatches) {
    LogCapture log;
    Pair pair;
    ASSERT_TRUE(pair.receiver.valid());
    ASSERT_TRUE(pair.sender.valid());
    // The size the kernel granted is logged; what it is depends on the host.
    EXPECT_NE(log.text().find(" buffers: receive "), std::string::npos);
    // Few enough for the smallest receive buffer a host may grant.
    constexpr size_t kFlood = 96;
    std::vector<Bytes> sent;
    for (size_t i = 0; i < kFlood; ++i) {
        sent.push_back(numbered(i, 60 + i % 40));
        ASSERT_TRUE(pair.sender.send(pair.to(), sent.back()));
    }
    EXPECT_EQ(pair.drain(), sent);
    const udp::BatchCounters& counters = pair.receiver.receive_counters();
    EXPECT_EQ(counters.datagrams_received, kFlood);
    // Three full batches, then the reads that find the socket empty, two
    // each wait.
    EXPECT_LE(counters.receive_calls, kFlood / UdpTransport::kBatch + 5);
}

// A datagram longer than any KRPC message is dropped unread; the ones around
// it in the same batch still arrive.
TEST(DhtUdpTransport, AnOverlongDatagramCostsOnlyItself) {
    Pair pair;
    const std::vector<Bytes> sent{numbered(1, 80), numbered(2, UdpTransport::kMaxDatagram + 1),
                                  numbered(3, UdpTransport::kMaxDatagram)};
    for (const Bytes& b : sent) ASSERT_TRUE(pair.sender.send(pair.to(), b));
    EXPECT_EQ(pair.drain(), (std::vector<Bytes>{sent[0], sent[2]}));
}

}  // namespace
}  // namespace libkvel::dht
