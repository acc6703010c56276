// Hostile peers against a listening node: datagrams above the transport's
// size from senders nobody authenticated, floods of genuine first messages,
// garbage that would fill the log, and, with running reactors, a legitimate
// stream kept through all of that at once. Every byte stays on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libkvel/core/logger_testing.h"
#include "libkvel/udp/mux_test_support.h"
#include "libkvel/udp/packet.h"

namespace libkvel {
namespace {

using namespace libkvel::testing;
using udp::LongHeader;
using udp::LongPacketType;

// A short-header datagram of `length` bytes under `id`, its other bytes `fill`.
Bytes short_datagram(uint64_t id, size_t length, uint8_t fill = 0x5A) {
    Bytes d(length, fill);
    d[0] = 0x41;
    for (int i = 0; i < 8; ++i) d[1 + i] = static_cast<uint8_t>(id >> (56 - 8 * i));
    return d;
}

std::vector<LongHeader> replies_of_type(const std::vector<Bytes>& replies, LongPacketType type,
                                        std::vector<Bytes>* kept = nullptr) {
    std::vector<LongHeader> out;
    for (const Bytes& r : replies) {
        LongHeader h;
        if (udp::read_long_header(r.data(), r.size(), h) && h.type == type) {
            out.push_back(h);
            if (kept != nullptr) kept->push_back(r);
        }
    }
    return out;
}

size_t lines_at(const std::string& text, const char* level) {
    size_t n = 0;
    for (size_t at = text.find(level); at != std::string::npos; at = text.find(level, at + 1)) ++n;
    return n;
}

// A half-open connection (the listener answered the Initial, nothing was
// authenticated since) gets datagrams far above the transport's size: none
// is held for the session to come, none widens what it may send back.
TEST(HostilePeer, JumboDatagramsAreDroppedBeforeAnythingIsStoredOrCredited) {
    Single s({}, true);
    const uint64_t id = 0x7001;
    s.peer.send(s.address(), hello_initial(*s.security, id, id ^ 1));
    s.settle();
    UdpConnection* c = s.mux->find(id);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->state(), UdpConnection::State::Handshaking);
    const uint64_t received = c->unvalidated_bytes_received();
    ASSERT_EQ(received, udp::kDatagramSize);

    const Address from = s.peer.address();
    const int64_t now = s.clock.now;
    for (int i = 0; i < 4; ++i) {
        Bytes jumbo = short_datagram(id, 65507, static_cast<uint8_t>(i));
        s.mux->handle_datagram(jumbo.data(), jumbo.size(), from, now);
    }
    Bytes long_jumbo = hello_initial(*s.security, id, id ^ 1, {}, 65507);
    s.mux->handle_datagram(long_jumbo.data(), long_jumbo.size(), from, now);
    Bytes unknown_jumbo = hello_initial(*s.security, 0x9001, 0x9000, {}, 65507);
    s.mux->handle_datagram(unknown_jumbo.data(), unknown_jumbo.size(), from, now);

    c = s.mux->find(id);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->early_packet_bytes(), 0u);
    EXPECT_EQ(c->unvalidated_bytes_received(), received);
    EXPECT_EQ(s.mux->connection_count(), 1u);

    // What an honest dialer may send ahead of its last handshake message is
    // still held, up to four datagrams of the transport's size.
    for (int i = 0; i < 6; ++i) {
        Bytes early = short_datagram(id, udp::kDatagramSize, static_cast<uint8_t>(i));
        s.mux->handle_datagram(early.data(), early.size(), from, now);
    }
    EXPECT_EQ(c->early_packet_bytes(), 4 * udp::kDatagramSize);
}

// Each genuine first message costs a key agreement. One read of the socket
// does a bounded number of them; the other Initials are refused with a
// Retry, and come back with its token for a later read.
TEST(HostilePeer, AFloodOfGenuineInitialsIsAcceptedABoundedNumberPerRead) {
    UdpTransportConfig config;
    Single s(config, true);
    const size_t flood = 60;
    const size_t budget = UdpMultiplexer::kHandshakesPerRead;
    ASSERT_LT(budget, flood / 2);
    for (size_t i = 0; i < flood; ++i) {
        const uint64_t id = 0x10001 + 2 * i;
        s.peer.send(s.address(), hello_initial(*s.security, id, id ^ 1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // all of them in the socket
    s.mux->on_readable();
    EXPECT_EQ(s.mux->connection_count(), budget);
    std::vector<Bytes> retries;
    const auto retried = replies_of_type(s.replies(), LongPacketType::Retry, &retries);
    EXPECT_EQ(retried.size(), flood - budget);

    // The refused dialers come back with their tokens: the next read takes
    // as many again.
    for (const LongHeader& r : retried) {
        s.peer.send(s.address(), hello_initial(*s.security, r.source_id, r.destination_id, r.token));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.mux->on_readable();
    EXPECT_EQ(s.mux->connection_count(), 2 * budget);
    // Those still waiting send their Initials again, as their dial timers would.
    for (int round = 0; round < 4 && s.mux->connection_count() < flood; ++round) {
        for (const LongHeader& r : retried) {
            if (s.mux->find(r.destination_id) != nullptr) continue;
            s.peer.send(s.address(), hello_initial(*s.security, r.source_id, r.destination_id, r.token));
        }
        s.settle();
    }
    EXPECT_EQ(s.mux->connection_count(), flood) << "every one is taken in the end";
}

// First messages and third messages that do not verify, sent by anyone at
// will, leave no line at WARN or above.
TEST(HostilePeer, HandshakeGarbageFromStrangersWritesNoWarningsOrErrors) {
    LogCapture log(LogLevel::Warn);
    Single s({}, true);
    for (uint64_t i = 0; i < 40; ++i) {
        const uint64_t id = 0x20001 + 2 * i;
        // A first message too short to hold a key.
        Bytes initial(udp::kDatagramSize);
        const Bytes stub(10, 0x33);
        udp::write_long_initial(initial.data(), id, id ^ 1, {}, stub);
        s.peer.send(s.address(), initial);
    }
    std::vector<uint64_t> half_open;
    for (uint64_t i = 0; i < 40; ++i) {
        const uint64_t id = 0x30001 + 2 * i;
        s.peer.send(s.address(), hello_initial(*s.security, id, id ^ 1));
        half_open.push_back(id);
    }
    s.settle();
    for (uint64_t id : half_open) {
        // A third message that does not verify.
        Bytes handshake(udp::kDatagramSize);
        const Bytes garbage(64, 0x77);
        const size_t n = udp::write_long_handshake(handshake.data(), id, id ^ 1, 2, garbage);
        handshake.resize(n);
        s.peer.send(s.address(), handshake);
    }
    s.settle();
    const std::string text = log.text();
    EXPECT_EQ(lines_at(text, "ERROR"), 0u) << text.substr(0, 2000);
    EXPECT_EQ(lines_at(text, "WARN"), 0u) << text.substr(0, 2000);
}

}  // namespace
}  // namespace libkvel
