// Hostile peers against a listening node: datagrams above the transport's
// size from senders nobody authenticated, floods of genuine first messages,
// garbage that would fill the log, and, with running reactors, a legitimate
// stream kept through all of that at once. Every byte stays on loopback.

#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TB_SANITIZER_ALLOCATOR 1
// The sanitizer's allocator keeps its own count (not every toolchain ships
// the header that declares it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "libkvel/core/log_limit.h"
#include "libkvel/core/logger_testing.h"
#include "libkvel/core/steady_clock.h"
#include "libkvel/net/reactor.h"
#include "libkvel/net/reactor_test_doubles.h"
#include "libkvel/udp/lossy_path_testing.h"
#include "libkvel/udp/mux_test_support.h"
#include "libkvel/udp/packet.h"
#include "libkvel/udp/udp_connection.h"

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

// Each genuine first message costs a key agreement. A flood of them, however
// it is spread over reads of the socket, buys at most the burst at once and
// the rate after that, a few per pass so that no pass stalls the others; the
// dialers turned away get in once time has passed.
TEST(HostilePeer, AFloodOfGenuineInitialsIsAcceptedABoundedNumberPerSecond) {
    Single s({}, true);
    const size_t burst = UdpMultiplexer::kHandshakeBurst;
    const size_t rate = UdpMultiplexer::kHandshakesPerSecond;
    const size_t per_pass = UdpMultiplexer::kHandshakesPerRead;
    const size_t flood = burst + rate / 4;
    std::vector<Bytes> initials;
    for (size_t i = 0; i < flood; ++i) {
        const uint64_t id = 0x10001 + 2 * i;
        initials.push_back(hello_initial(*s.security, id, id ^ 1));
    }
    const Address from = s.peer.address();
    const auto offer_all = [&] {
        for (Bytes& d : initials) s.mux->handle_datagram(d.data(), d.size(), from, s.clock.now);
        s.mux->flush_batch();
    };
    const auto run_passes = [&] {
        for (size_t i = 0; i <= flood / per_pass; ++i) s.mux->service();
        EXPECT_GT(s.mux->next_timeout(1000), 0) << "nothing is left waiting";
    };

    offer_all();
    EXPECT_EQ(s.mux->connection_count(), per_pass);
    EXPECT_EQ(s.mux->next_timeout(1000), 0) << "the admitted rest is taken on the next passes";
    s.mux->service();
    EXPECT_EQ(s.mux->connection_count(), 2 * per_pass);
    run_passes();
    EXPECT_EQ(s.mux->connection_count(), burst);
    offer_all();
    run_passes();
    EXPECT_EQ(s.mux->connection_count(), burst) << "the same instant buys nothing more, read after read";

    s.clock.now += 100'000'000;
    offer_all();
    run_passes();
    EXPECT_EQ(s.mux->connection_count(), burst + rate / 10);

    s.clock.now += 1'000'000'000;
    offer_all();
    run_passes();
    EXPECT_EQ(s.mux->connection_count(), flood) << "every one is taken in the end";
}

// First messages and third messages that do not verify, sent by anyone at
// will, write no ERROR line, and WARN lines only as their rate limit allows.
TEST(HostilePeer, HandshakeGarbageFromStrangersWritesNoErrorsAndLimitedWarnings) {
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
    // The handshake's read and write each have their limited line.
    EXPECT_LE(lines_at(text, "WARN"), 2u * LogRateLimit::kDefaultBurst) << text.substr(0, 2000);
}

// ---- Everything at once, against running reactors -------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Instrumented code runs many times slower and its speed says nothing of
// the loop's: the stall is reported, not bounded, there. What must arrive,
// what must not be established and the memory bound hold all the same.
constexpr bool kTimingHolds = false;
#else
constexpr bool kTimingHolds = true;
#endif

// Bytes the process has allocated and not freed.
size_t heap_in_use() {
#if defined(TB_SANITIZER_ALLOCATOR)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

using Node = UdpNode<RecordingDelegate>;

// The checked stream: message i is its number, big-endian, and bytes that
// follow from it.
Bytes stream_message(uint32_t i) {
    Bytes m = test_support::seeded_bytes(200 + (i * 7919) % 6000, i);
    for (int b = 0; b < 4; ++b) m.insert(m.begin() + b, static_cast<uint8_t>(i >> (24 - 8 * b)));
    return m;
}

// Datagrams the legitimate client sent, for the attacker to replay and mutate.
class Tapped {
public:
    void add(const uint8_t* bytes, size_t n) {
        std::lock_guard lock(mutex_);
        held_.push_back({steady_now_ns(), Bytes(bytes, bytes + n)});
        if (held_.size() > 512) held_.pop_front();
    }
    // One sent at least `age` ago, if any.
    std::optional<Bytes> older_than(int64_t age, std::mt19937_64& rng) {
        std::lock_guard lock(mutex_);
        const int64_t before = steady_now_ns() - age;
        size_t n = 0;
        while (n < held_.size() && held_[n].first <= before) ++n;
        if (n == 0) return std::nullopt;
        return held_[rng() % n].second;
    }

private:
    std::mutex mutex_;
    std::deque<std::pair<int64_t, Bytes>> held_;
};

// Everything an attacker on loopback can throw at a listener at once:
// random bytes, mutated and replayed copies of the legitimate client's
// datagrams, jumbo datagrams, a flood of genuine Initials that answers every
// Retry (and follows some answers with garbage), garbage under the
// legitimate connection's id, and datagrams that provoke or imitate resets.
class Attacker {
public:
    Attacker(uint16_t target, uint64_t legitimate_id, Tapped& tapped)
        : target_(loopback(target)), legitimate_(legitimate_id), tapped_(tapped), rng_(20240917) {
        provider_ = make_provider(true, "tolvenbridge/test");
        provider_->create_handshaker(HandshakeRole::Initiator)->start(first_message_);
        noise_.resize(1 << 18);
        for (uint8_t& b : noise_) b = static_cast<uint8_t>(rng_());
    }

    void run_for(std::chrono::milliseconds how_long) {
        const auto end = std::chrono::steady_clock::now() + how_long;
        while (std::chrono::steady_clock::now() < end) {
            one_round();
            answer_replies();
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }

    uint64_t sent() const { return sent_; }
    uint64_t retries_answered() const { return retries_answered_; }
    uint64_t resets_seen() const { return resets_seen_; }

private:
    void send(const Bytes& d) {
        if (send_datagram(socket_.s, d.data(), d.size(), target_, SocketFamily::IPv4) > 0) ++sent_;
    }
    // n random bytes, cut from the pool at a random place: the attacker
    // spends its time sending, not drawing numbers.
    Bytes random_bytes(size_t n) {
        const size_t at = rng_() % (noise_.size() - n);
        return Bytes(noise_.begin() + static_cast<std::ptrdiff_t>(at),
                     noise_.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    Bytes under(uint64_t id, size_t n) {
        Bytes d = random_bytes(n);
        d[0] = static_cast<uint8_t>(0x40 | (d[0] & 0x3F));
        for (int i = 0; i < 8; ++i) d[1 + i] = static_cast<uint8_t>(id >> (56 - 8 * i));
        return d;
    }
    size_t between(size_t low, size_t high) { return low + rng_() % (high - low + 1); }

    void one_round() {
        for (int i = 0; i < 4; ++i) send(random_bytes(between(1, 1400)));
        for (int i = 0; i < 2; ++i) {
            if (auto d = tapped_.older_than(0, rng_)) {
                for (size_t flips = between(1, 3); flips > 0; --flips) {
                    (*d)[rng_() % d->size()] ^= static_cast<uint8_t>(1 + rng_() % 255);
                }
                send(*d);
            }
        }
        if (auto d = tapped_.older_than(20'000'000, rng_)) send(*d);
        send(under(rng_() % 2 == 0 ? legitimate_ : half_open_id(), between(20000, 65000)));
        for (int i = 0; i < 4; ++i) send(under(legitimate_, between(29, 1220)));
        // A would-be reset of the legitimate connection, and packets of
        // unknown ids that ask for stateless resets.
        send(under(legitimate_, between(30, 60)));
        for (int i = 0; i < 2; ++i) send(under(rng_() | 1, between(30, 200)));
        for (int i = 0; i < 24; ++i) {
            const uint64_t id = (next_id_ += 2);
            send(initial(id, {}));
        }
    }

    uint64_t half_open_id() { return half_open_.empty() ? rng_() : half_open_[rng_() % half_open_.size()]; }

    Bytes initial(uint64_t id, ByteView token) {
        Bytes d(udp::kDatagramSize);
        udp::write_long_initial(d.data(), id, id ^ 1, token, first_message_);
        return d;
    }

    void answer_replies() {
        uint8_t buffer[2048];
        Address from;
        while (true) {
            pollfd p{socket_fd(socket_.s), POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) return;
            const int32_t n = receive_datagram(socket_.s, buffer, sizeof buffer, from);
            if (n <= 0) return;
            LongHeader h;
            if ((buffer[0] & 0x80) == 0) {
                ++resets_seen_;
                continue;
            }
            if (!udp::read_long_header(buffer, static_cast<size_t>(n), h)) continue;
            if (h.type == LongPacketType::Retry) {
                ++retries_answered_;
                send(initial(h.source_id, h.token));
            } else if (h.type == LongPacketType::Handshake && half_open_.size() < 4096) {
                half_open_.push_back(h.source_id);
                // Now and then a third message that cannot verify.
                if (rng_() % 4 == 0) {
                    Bytes d(udp::kDatagramSize);
                    const Bytes garbage = random_bytes(64);
                    d.resize(udp::write_long_handshake(d.data(), h.source_id, h.destination_id, 2, garbage));
                    send(d);
                }
            }
        }
    }

    RawPeer socket_;
    Address target_;
    uint64_t legitimate_;
    Tapped& tapped_;
    std::mt19937_64 rng_;
    std::unique_ptr<SecurityProvider> provider_;
    Bytes first_message_;
    Bytes noise_;
    uint64_t next_id_ = 0x5000000000000001;
    std::vector<uint64_t> half_open_;
    uint64_t sent_ = 0, retries_answered_ = 0, resets_seen_ = 0;
};

// How late the listener's loop runs what is posted to it, sampled apart. The
// figures live apart from the probe: a sample still queued on the loop when
// the probe goes runs later against them.
class StallProbe {
public:
    explicit StallProbe(Reactor& reactor) : reactor_(reactor), thread_([this] { run(); }) {}
    ~StallProbe() {
        stop_ = true;
        thread_.join();
    }
    int64_t worst_ns() const { return figures_->worst; }
    uint64_t samples() const { return figures_->samples; }

private:
    struct Figures {
        std::atomic<int64_t> worst{0};
        std::atomic<uint64_t> samples{0};
    };

    void run() {
        while (!stop_) {
            const int64_t posted = steady_now_ns();
            auto done = std::make_shared<std::atomic<bool>>(false);
            reactor_.post([figures = figures_, posted, done] {
                const int64_t late = steady_now_ns() - posted;
                if (late > figures->worst) figures->worst = late;
                ++figures->samples;
                *done = true;
            });
            while (!*done && !stop_) std::this_thread::sleep_for(std::chrono::microseconds(200));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    Reactor& reactor_;
    std::atomic<bool> stop_{false};
    std::shared_ptr<Figures> figures_ = std::make_shared<Figures>();
    std::thread thread_;
};

TEST(HostilePeerScenario, ALegitimateStreamKeepsGoingThroughEverythingAtOnce) {
    LogCapture log(LogLevel::Warn);
    Node listener(0, UdpTransportConfig{});
    Node client(1, UdpTransportConfig{});

    // Each message is checked as it arrives (a few microseconds of the
    // listener's loop): keeping them all would be the test's memory, not the
    // listener's.
    std::atomic<uint32_t> received{0};
    std::atomic<uint32_t> first_wrong{UINT32_MAX};
    listener.delegate.frame_hook = [&](Connection&, const Frame& f) {
        const uint32_t i = received.load();
        if ((f.type != 1 || !(Bytes(f.payload.begin(), f.payload.end()) == stream_message(i))) &&
            first_wrong == UINT32_MAX) {
            first_wrong = i;
        }
        received = i + 1;
    };
    listener.reactor.start();
    client.reactor.start();

    Tapped tapped;
    udp::LossyPath path(listener.port, {0, 0, 0, 1});
    path.set_tap([&](const uint8_t* bytes, size_t n) { tapped.add(bytes, n); });
    const uint64_t client_id = client.reactor.start_dial("127.0.0.1", path.front_port(), TransportKind::udp,
                                                         UdpDialOptions{3, 500, true});
    ASSERT_TRUE(client.delegate.wait_for_count(DelegateEvent::Connected, client_id, 1));
    uint64_t listener_id = 0;
    ASSERT_TRUE(wait_until([&] { return (listener_id = listener.delegate.first_connected()) != 0; }));
    // The listener's side of the connection answers to the dialer's id with bit 0 set.
    const uint64_t wire_id = on_loop(client.reactor, [&] {
        auto& t = static_cast<UdpTransport&>(client.reactor.lookup_connection(client_id)->transport());
        return t.connection()->local_id() ^ 1;
    });

    std::atomic<uint32_t> queued{0};
    auto send_some = [&](uint32_t until) {
        on_loop(client.reactor, [&] {
            Connection* c = client.reactor.lookup_connection(client_id);
            if (c == nullptr) return;
            while (queued < until && c->queued_bytes() < 256 * 1024) {
                const Bytes m = stream_message(queued);
                c->send(make_frame_word(1, 0, 0), m, 0, 0, 0);
                ++queued;
            }
        });
    };
    send_some(50);
    ASSERT_TRUE(wait_until([&] { return received >= 50; }));

    const size_t heap_before = heap_in_use();
    size_t heap_most = heap_before;
    std::atomic<bool> attacking{true};
    uint64_t retries_answered = 0;
    uint64_t resets_seen = 0;
    uint32_t moved = 0;  // messages delivered by the flood's end
    std::thread attack([&] {
        Attacker attacker(listener.port, wire_id, tapped);
        attacker.run_for(std::chrono::milliseconds(8000));
        retries_answered = attacker.retries_answered();
        resets_seen = attacker.resets_seen();
        std::printf("attacker: %llu datagrams, %llu Retries answered, %llu resets back\n",
                    static_cast<unsigned long long>(attacker.sent()),
                    static_cast<unsigned long long>(retries_answered), static_cast<unsigned long long>(resets_seen));
        attacking = false;
    });
    {
        StallProbe stalls(listener.reactor);
        uint32_t target = 50;
        while (attacking) {
            target += 20;
            send_some(target);
            heap_most = std::max(heap_most, heap_in_use());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        attack.join();
        moved = received.load();
        const size_t half_open = on_loop(listener.reactor, [&] { return listener.mux->connection_count() - 1; });
        std::printf("listener: %zu half-open connections; loop at worst %.1f ms late over %llu samples; heap grew "
                    "%.1f MiB at most\n",
                    half_open, static_cast<double>(stalls.worst_ns()) / 1e6,
                    static_cast<unsigned long long>(stalls.samples()),
                    static_cast<double>(heap_most - heap_before) / (1024.0 * 1024.0));
        EXPECT_GT(half_open, 200u) << "the flood got that far";
        EXPECT_GT(retries_answered, 0u);
        EXPECT_GT(resets_seen, 0u);
        if (kTimingHolds) {
            // Enough samples for the worst one to mean something; under a
            // sanitizer the loop is too slow for either figure to hold.
            EXPECT_GT(stalls.samples(), 100u);
            EXPECT_LT(stalls.worst_ns(), 20'000'000) << "the listener's loop stalled";
        }
    }
    EXPECT_LT(heap_most - heap_before, size_t{64} << 20);

    // Every message of the stream arrives, intact and in order, on a
    // connection that stayed up; nothing of the attacker's was established.
    // The stream moved on through the flood (50 messages went before it);
    // how far is a matter of speed, which instrumented code on a loaded
    // machine does not have.
    const uint32_t total = queued;
    EXPECT_GT(moved, 50u) << "the stream stood still through the flood";
    if (kTimingHolds) {
        EXPECT_GT(total, 500u);
    }
    EXPECT_TRUE(wait_until([&] { return received == total; }, std::chrono::seconds(20)))
        << received << " of " << total;
    EXPECT_EQ(first_wrong, UINT32_MAX) << "message " << first_wrong << " is not the one sent";
    EXPECT_EQ(listener.delegate.count(DelegateEvent::Closed, listener_id), 0u);
    EXPECT_EQ(client.delegate.count(DelegateEvent::Closed, client_id), 0u);
    std::set<uint64_t> established;
    for (const DelegateEvent& e : listener.delegate.events()) {
        if (e.kind == DelegateEvent::Connected) established.insert(e.id);
    }
    EXPECT_EQ(established, std::set<uint64_t>{listener_id});
    const std::string text = log.text();
    EXPECT_EQ(lines_at(text, "ERROR"), 0u) << text.substr(0, 2000);
}

}  // namespace
}  // namespace libkvel
