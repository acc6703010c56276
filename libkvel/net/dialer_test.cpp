#include "libkvel/net/dialer.h"

#include "libkvel/core/logger_testing.h"
#include "libkvel/net/connection.h"
#include "libkvel/net/reactor.h"
#include "libkvel/net/reactor_test_doubles.h"
#include "libkvel/security/plaintext_security.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <string>
#include <vector>

namespace libkvel {
namespace {

// A reactor whose dispatch runs at once and whose timers run only when the
// test fires them, so a race is driven without waiting for it.
class FakeReactor final : public DialReactor {
public:
    struct Dial {
        uint64_t id;
        std::string host;
        uint16_t port;
        TransportKind kind;
    };
    struct Timer {
        uint64_t delay_ms;
        std::function<void()> task;
    };

    FakeReactor(uint8_t index, bool has_udp) : index_(index), has_udp_(has_udp) {}

    uint8_t index() const override { return index_; }
    uint64_t start_dial(const std::string& host, uint16_t port, TransportKind kind,
                        const UdpDialOptions& options) override {
        EXPECT_EQ(options.attempts, 3u);
        EXPECT_EQ(options.interval_ms, 500u);
        EXPECT_TRUE(options.backoff);
        if (kind == TransportKind::udp && !has_udp_) return 0;
        dials.push_back(Dial{next_id_, host, port, kind});
        return next_id_++;
    }
    void dispatch(std::function<void()> task) override { task(); }
    void add_timer(uint64_t delay_ms, std::function<void()> task) override {
        timers.push_back(Timer{delay_ms, std::move(task)});
    }
    void close_unless_established(uint64_t id, CloseReason reason) override { closes.emplace_back(id, reason); }

    void fire_timers() {
        std::vector<Timer> due;
        due.swap(timers);
        for (Timer& t : due) t.task();
    }

    std::vector<Dial> dials;
    std::vector<Timer> timers;
    std::vector<std::pair<uint64_t, CloseReason>> closes;

private:
    uint8_t index_;
    bool has_udp_;
    uint64_t next_id_ = 1;
};

class DialerTest : public ::testing::Test {
protected:
    explicit DialerTest(bool first_has_udp = true) : r0_(0, first_has_udp), r1_(1, false), set_({&r0_, &r1_}) {}

    Dialer& make(DialerConfig config = {}) {
        dialer_ = std::make_unique<Dialer>(
            &set_, config, [this](const std::string& host, uint16_t port) { failures_.push_back(host_port_key(host, port)); },
            [this] { return now_; });
        return *dialer_;
    }
    std::vector<FakeReactor::Dial> all_dials() const {
        std::vector<FakeReactor::Dial> all = r0_.dials;
        all.insert(all.end(), r1_.dials.begin(), r1_.dials.end());
        return all;
    }

    FakeReactor r0_;
    FakeReactor r1_;
    DialReactorSet set_;
    std::unique_ptr<Dialer> dialer_;
    std::vector<std::string> failures_;
    int64_t now_ = 1'000'000'000;
};

TEST_F(DialerTest, AnUnansweredUdpAttemptRacesTcpAfterTheFallbackDelayAndTheWinnerSupersedesIt) {
    Dialer& d = make();
    d.dial("198.51.100.7", 7700);
    ASSERT_EQ(r0_.dials.size(), 1u);
    EXPECT_EQ(r0_.dials[0].kind, TransportKind::udp);
    EXPECT_TRUE(r1_.dials.empty());
    ASSERT_EQ(r0_.timers.size(), 1u);
    EXPECT_EQ(r0_.timers[0].delay_ms, 1200u);  // armed on the reactor of the UDP attempt

    r0_.fire_timers();  // 1200 ms later, UDP still undecided
    const auto dials = all_dials();
    ASSERT_EQ(dials.size(), 2u);
    EXPECT_EQ(dials[1].kind, TransportKind::tcp);
    EXPECT_TRUE(r0_.timers.empty() && r1_.timers.empty());  // nothing left to race

    // TCP went to the reactors in turn: find its key and let it win.
    const FakeReactor& tcp_reactor = r0_.dials.size() == 2 ? r0_ : r1_;
    d.on_attempt_connected(AttemptKey{tcp_reactor.index(), tcp_reactor.dials.back().id});
    ASSERT_EQ(r0_.closes.size(), 1u);
    EXPECT_EQ(r0_.closes[0].first, r0_.dials[0].id);
    EXPECT_EQ(r0_.closes[0].second, CloseReason::DialSuperseded);
    EXPECT_EQ(d.pending_count(), 0u);
    // The loser's close comes back as a closed attempt and changes nothing.
    d.on_attempt_closed(AttemptKey{0, r0_.dials[0].id});
    EXPECT_EQ(all_dials().size(), 2u);
    EXPECT_TRUE(failures_.empty());
}

TEST_F(DialerTest, AUdpFailureStartsTcpAtOnceAndTheLateTimerDoesNothing) {
    Dialer& d = make();
    d.dial("198.51.100.7", 7700);
    d.on_attempt_closed(AttemptKey{0, r0_.dials[0].id});
    auto dials = all_dials();
    ASSERT_EQ(dials.size(), 2u);
    EXPECT_EQ(dials[1].kind, TransportKind::tcp);
    r0_.fire_timers();
    EXPECT_EQ(all_dials().size(), 2u);
    EXPECT_TRUE(failures_.empty());
}

TEST_F(DialerTest, TwoFailuresCallTheFailureCallbackExactlyOnce) {
    Dialer& d = make();
    d.dial("198.51.100.7", 7700);
    r0_.fire_timers();
    const auto dials = all_dials();
    ASSERT_EQ(dials.size(), 2u);
    const FakeReactor& tcp_reactor = r0_.dials.size() == 2 ? r0_ : r1_;
    d.on_attempt_closed(AttemptKey{0, r0_.dials[0].id});
    EXPECT_TRUE(failures_.empty());  // TCP still in flight
    d.on_attempt_closed(AttemptKey{tcp_reactor.index(), tcp_reactor.dials.back().id});
    EXPECT_EQ(failures_, std::vector<std::string>{"198.51.100.7:7700"});
    d.on_attempt_closed(AttemptKey{tcp_reactor.index(), tcp_reactor.dials.back().id});
    EXPECT_EQ(failures_.size(), 1u);
}

TEST_F(DialerTest, AHostRememberedAsTcpOnlyIsDialedOverTcpFirstUntilTheMemoryExpires) {
    Dialer& d = make();
    d.remember_transport("203.0.113.9", 40000, 1);
    d.dial("203.0.113.9", 40000);
    auto dials = all_dials();
    ASSERT_EQ(dials.size(), 1u);
    EXPECT_EQ(dials[0].kind, TransportKind::tcp);
    // UDP is raced after the delay, from the TCP attempt's reactor.
    FakeReactor& first = r0_.dials.empty() ? r1_ : r0_;
    ASSERT_EQ(first.timers.size(), 1u);
    first.fire_timers();
    dials = all_dials();
    ASSERT_EQ(dials.size(), 2u);
    EXPECT_EQ(dials[1].kind, TransportKind::udp);

    now_ += Dialer::kRememberNs + 1;
    EXPECT_EQ(d.remembered_transport("203.0.113.9", 40000), 0);
    d.dial("203.0.113.9", 40000);
    EXPECT_EQ(r0_.dials.back().kind, TransportKind::udp);
}

class DialerWithoutDatagramsTest : public DialerTest {
protected:
    DialerWithoutDatagramsTest() : DialerTest(false) {}
};

TEST_F(DialerWithoutDatagramsTest, ARefusedUdpAttemptGoesStraightOnToTcpWithoutATimer) {
    Dialer& d = make();
    d.dial("198.51.100.7", 7700);
    const auto dials = all_dials();
    ASSERT_EQ(dials.size(), 1u);
    EXPECT_EQ(dials[0].kind, TransportKind::tcp);
    EXPECT_TRUE(r0_.timers.empty() && r1_.timers.empty());
    // With TCP the only attempt, its failure ends the dial.
    const FakeReactor& tcp_reactor = r0_.dials.empty() ? r1_ : r0_;
    d.on_attempt_closed(AttemptKey{tcp_reactor.index(), tcp_reactor.dials[0].id});
    EXPECT_EQ(failures_.size(), 1u);
}

TEST_F(DialerTest, AStoppedDialerDropsDialsAndForgetsAttemptsInFlight) {
    Dialer& d = make();
    d.dial("198.51.100.7", 7700);
    r0_.fire_timers();
    d.stop();
    d.dial("198.51.100.8", 7700);
    EXPECT_EQ(all_dials().size(), 2u);
    const FakeReactor& tcp_reactor = r0_.dials.size() == 2 ? r0_ : r1_;
    d.on_attempt_connected(AttemptKey{tcp_reactor.index(), tcp_reactor.dials.back().id});
    EXPECT_TRUE(r0_.closes.empty());  // not superseded
    EXPECT_TRUE(failures_.empty());
    d.start();
    d.dial("198.51.100.8", 7700);
    EXPECT_EQ(all_dials().size(), 3u);
}

TEST_F(DialerTest, WithNoTransportEnabledTheDialFailsAtOnce) {
    Dialer& d = make(DialerConfig{TransportKind::udp, false, false, 1200});
    d.dial("example.net", 65535);
    EXPECT_TRUE(all_dials().empty());
    EXPECT_EQ(failures_, std::vector<std::string>{"example.net:65535"});
}

TEST_F(DialerTest, AHostTextIsLoggedWithItsControlBytesEscaped) {
    LogCapture capture(LogLevel::Warn);
    Dialer& d = make(DialerConfig{TransportKind::udp, false, false, 1200});
    d.dial("evil.test\n[ERROR] forged\x1b[2J", 7700);
    const std::string log = capture.text();
    EXPECT_NE(log.find("cannot dial evil.test\\x0a[ERROR] forged\\x1b[2J:7700"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

struct OrderCase {
    const char* name;
    DialerConfig config;
    uint8_t mask;
    std::vector<TransportKind> expected;
};

TEST_F(DialerTest, TransportOrderFollowsPreferenceFallbackAndMemory) {
    using K = TransportKind;
    const OrderCase cases[] = {
        {"udp preferred, nothing known", {K::udp, true, true, 1200}, 0, {K::udp, K::tcp}},
        {"udp known", {K::udp, true, true, 1200}, 2, {K::udp, K::tcp}},
        {"both known", {K::udp, true, true, 1200}, 3, {K::udp, K::tcp}},
        {"tcp only known", {K::udp, true, true, 1200}, 1, {K::tcp, K::udp}},
        {"no fallback delay", {K::udp, true, true, 0}, 1, {K::udp}},
        {"preferred disabled", {K::udp, true, false, 0}, 0, {K::tcp}},
        {"tcp preferred", {K::tcp, true, true, 1200}, 2, {K::udp, K::tcp}},
        {"neither enabled", {K::udp, false, false, 1200}, 0, {}},
    };
    for (const OrderCase& c : cases) {
        Dialer& d = make(c.config);
        EXPECT_EQ(d.transport_order(c.mask), c.expected) << c.name;
    }
}

TEST_F(DialerTest, TheMemoryPurgesExpiredEntriesThenTheOldestAtItsLimit) {
    Dialer& d = make();
    d.remember_transport("", 1, 1);
    d.remember_transport("h", 0, 1);
    d.remember_transport("h", 1, 0);
    EXPECT_EQ(d.remembered_count(), 0u);

    for (size_t i = 0; i < 10; ++i) d.remember_transport("old" + std::to_string(i), 1, 1);
    now_ += Dialer::kRememberNs + 1;
    for (size_t i = 10; i < Dialer::kRememberLimit; ++i) {
        now_ += 1;
        d.remember_transport("h" + std::to_string(i), 1, 2);
    }
    EXPECT_EQ(d.remembered_count(), Dialer::kRememberLimit);
    d.remember_transport("new1", 1, 1);  // the ten expired entries go
    EXPECT_EQ(d.remembered_count(), Dialer::kRememberLimit - 9);

    for (size_t i = 0; d.remembered_count() < Dialer::kRememberLimit; ++i) {
        d.remember_transport("fill" + std::to_string(i), 1, 1);
    }
    d.remember_transport("new2", 1, 1);  // nothing expired: the oldest goes
    EXPECT_EQ(d.remembered_count(), Dialer::kRememberLimit);
    EXPECT_EQ(d.remembered_transport("h10", 1), 0);
    EXPECT_EQ(d.remembered_transport("h11", 1), 2);

    // Re-recording replaces the mask and refreshes the time.
    d.remember_transport("h11", 1, 1);
    EXPECT_EQ(d.remembered_transport("h11", 1), 1);
    EXPECT_EQ(d.remembered_count(), Dialer::kRememberLimit);
}

// The node's side of the dialer, as far as a dial needs it: outbound
// connections' fates reported back with their attempt keys.
class DialingNode final : public testing::RecordingDelegate {
public:
    Dialer* dialer = nullptr;
    void on_connected(Connection& c) override {
        RecordingDelegate::on_connected(c);
        if (c.outbound()) dialer->on_attempt_connected(AttemptKey{c.reactor_index(), c.id()});
    }
    void on_closed(Connection& c, CloseReason reason) override {
        RecordingDelegate::on_closed(c, reason);
        if (c.outbound()) dialer->on_attempt_closed(AttemptKey{c.reactor_index(), c.id()});
    }
    void on_connect_failed(uint8_t reactor, uint64_t id, const std::string& host, uint16_t port) override {
        RecordingDelegate::on_connect_failed(reactor, id, host, port);
        dialer->on_attempt_closed(AttemptKey{reactor, id});
    }
};

NodeIdentity plain_identity(uint8_t first) {
    NodeIdentity identity;
    identity.peer_id.bytes[0] = first;
    return identity;
}

TEST(DialerOverReactors, WithoutADatagramTransportTheDialGoesOverTcpAndAFailureIsReportedOnce) {
    init_socket_library();
    PlaintextSecurity security(plain_identity(1), "tolvenbridge/test");
    DialingNode node;
    Reactor r0(0, &node, &security);
    Reactor r1(1, &node, &security);
    ReactorDialPort p0(r0);
    ReactorDialPort p1(r1);
    DialReactorSet set({&p0, &p1});
    std::mutex mutex;
    std::vector<std::string> failures;
    std::promise<void> failed;
    Dialer dialer(&set, DialerConfig{}, [&](const std::string& host, uint16_t port) {
        std::lock_guard lock(mutex);
        failures.push_back(host_port_key(host, port));
        failed.set_value();
    });
    node.dialer = &dialer;
    r0.start();
    r1.start();

    // A listener of the node itself, on reactor 0.
    const SOCKET listener = create_tcp_server_socket(0, 4, "127.0.0.1", SocketFamily::IPv4);
    const uint16_t port = get_local_port(listener);
    dialer.dial("127.0.0.1", port);  // nobody accepts yet: the connect waits in the backlog
    const SOCKET accepted = accept_client(listener);
    ASSERT_TRUE(is_valid_socket(accepted));
    close_socket(accepted);  // the attempt ends in a failed handshake
    close_socket(listener);
    auto done = failed.get_future();
    ASSERT_EQ(done.wait_for(testing::kPatience), std::future_status::ready);
    r0.stop();
    r1.stop();
    EXPECT_EQ(failures, std::vector<std::string>{host_port_key("127.0.0.1", port)});
    EXPECT_EQ(dialer.pending_count(), 0u);
}

TEST(DialerOverReactors, AnEstablishedTcpAttemptSettlesTheDial) {
    init_socket_library();
    PlaintextSecurity security(plain_identity(1), "tolvenbridge/test");
    PlaintextSecurity target_security(plain_identity(2), "tolvenbridge/test");
    DialingNode node;
    testing::RecordingDelegate target_node;
    Reactor r0(0, &node, &security);
    Reactor target(0, &target_node, &target_security);
    const SOCKET listener = create_tcp_server_socket(0, 4, "127.0.0.1", SocketFamily::IPv4);
    const uint16_t port = get_local_port(listener);
    target.set_listen_socket(listener);
    ReactorDialPort p0(r0);
    DialReactorSet set({&p0});
    std::atomic<int> failures{0};
    Dialer dialer(&set, DialerConfig{}, [&](const std::string&, uint16_t) { ++failures; });
    node.dialer = &dialer;
    target.start();
    r0.start();
    dialer.dial("127.0.0.1", port);
    bool connected = false;
    for (int i = 0; i < 1000 && !connected; ++i) {
        for (const testing::DelegateEvent& e : node.events()) connected |= e.kind == testing::DelegateEvent::Connected;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(connected);
    EXPECT_EQ(dialer.pending_count(), 0u);
    r0.stop();
    target.stop();
    close_socket(listener);
    EXPECT_EQ(failures.load(), 0);
}

// A reactor whose dials can be held up, to catch a fallback timer in the
// middle of its work.
class HoldingReactor final : public DialReactor {
public:
    uint8_t index() const override { return 0; }
    uint64_t start_dial(const std::string&, uint16_t, TransportKind, const UdpDialOptions&) override {
        std::unique_lock lock(mutex);
        if (hold) {
            inside = true;
            changed.notify_all();
            changed.wait_for(lock, testing::kPatience, [&] { return !hold; });
        }
        return ++last_id;
    }
    void dispatch(std::function<void()> task) override { task(); }
    void add_timer(uint64_t, std::function<void()> task) override { timers.push_back(std::move(task)); }
    void close_unless_established(uint64_t, CloseReason) override {}

    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false;
    bool inside = false;
    uint64_t last_id = 0;
    std::vector<std::function<void()>> timers;
};

TEST(DialerLifetime, TimersOutlivingTheDialerDoNothingAndOneRunningIsWaitedFor) {
    HoldingReactor reactor;
    DialReactorSet set({&reactor});
    auto dialer = std::make_unique<Dialer>(&set, DialerConfig{}, [](const std::string&, uint16_t) {});
    dialer->dial("198.51.100.7", 7700);
    dialer->dial("198.51.100.8", 7700);
    ASSERT_EQ(reactor.timers.size(), 2u);

    // The first timer fires on its own thread and is held inside the dialer.
    {
        std::lock_guard lock(reactor.mutex);
        reactor.hold = true;
    }
    std::thread timer(reactor.timers[0]);
    {
        std::unique_lock lock(reactor.mutex);
        ASSERT_TRUE(reactor.changed.wait_for(lock, testing::kPatience, [&] { return reactor.inside; }));
    }
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        dialer.reset();
        destroyed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(destroyed.load()) << "the dialer went while its timer was still running in it";
    {
        std::lock_guard lock(reactor.mutex);
        reactor.hold = false;
    }
    reactor.changed.notify_all();
    timer.join();
    destroyer.join();
    EXPECT_TRUE(destroyed.load());

    // The second fires after the dialer is gone: it starts nothing.
    const uint64_t dials = reactor.last_id;
    reactor.timers[1]();
    EXPECT_EQ(reactor.last_id, dials);
}

TEST(HostPortKey, PortsAboveSignedRangeStayUnsigned) {
    EXPECT_EQ(host_port_key("2001:db8::1", 65000), "2001:db8::1:65000");
    EXPECT_EQ(host_port_key("peer.example", 0), "peer.example:0");
}

}  // namespace
}  // namespace libkvel
