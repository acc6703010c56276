// Reactors linked over loopback TCP: accept, dial, the stream transport with
// Noise on real sockets, the listener's behaviour when accepts fail, and the
// bounds that hostile peers meet: the cap on connections still in their
// handshake, a record left unfinished, a name that resolves slowly.

#include "libkvel/core/log_limit.h"
#include "libkvel/core/logger_testing.h"
#include "libkvel/crypto/peer_id.h"
#include "libkvel/net/netns_testing.h"
#include "libkvel/net/reactor.h"
#include "libkvel/net/reactor_test_doubles.h"
#include "libkvel/net/stream_test_doubles.h"
#include "libkvel/net/stream_transport.h"
#include "libkvel/net/tcp_link.h"
#include "libkvel/security/noise_security.h"
#include "libkvel/security/test_support.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace libkvel {
namespace {

using testing::DelegateEvent;
using testing::kPatience;
using testing::on_loop;
using testing::RecordingDelegate;
using testing::wait_until;

using testing::make_identity;

// A delegate that also keeps the frames it hears.
class FrameLog : public RecordingDelegate {
public:
    FrameLog() {
        frame_hook = [this](Connection&, const Frame& frame) {
            std::lock_guard lock(mutex_);
            frames_.push_back({frame.type, Bytes(frame.payload.begin(), frame.payload.end())});
        };
    }
    struct Received {
        uint8_t type;
        Bytes payload;
    };
    std::vector<Received> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    size_t frame_count() const {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Received> frames_;
};

struct TestNode {
    explicit TestNode(uint8_t index) : security(make_identity(), "tolvenbridge/test"), reactor(index, &delegate, &security) {}
    ~TestNode() { reactor.stop(); }
    NoiseSecurity security;
    FrameLog delegate;
    Reactor reactor;
};

class ReactorLink : public ::testing::Test {
protected:
    void SetUp() override {
        init_socket_library();
        listener_ = create_tcp_server_socket(0, 64, "127.0.0.1", SocketFamily::IPv4);
        ASSERT_TRUE(is_valid_socket(listener_));
        port_ = get_local_port(listener_);
        server_.reactor.set_listen_socket(listener_);
        server_.reactor.start();
        client_.reactor.start();
    }
    void TearDown() override {
        client_.reactor.stop();
        server_.reactor.stop();
        close_socket(listener_);
    }

    // Dials the server and waits until both ends are established; returns
    // (client id, server id).
    std::pair<uint64_t, uint64_t> connect() {
        const uint64_t id = client_.reactor.start_dial("127.0.0.1", port_, TransportKind::tcp, UdpDialOptions{});
        EXPECT_NE(id, 0u);
        EXPECT_TRUE(client_.delegate.wait_for_count(DelegateEvent::Connected, id, 1));
        uint64_t server_id = 0;
        EXPECT_TRUE(wait_until([&] { return (server_id = server_.delegate.first_connected()) != 0; }));
        return {id, server_id};
    }
    void send(TestNode& node, uint64_t id, uint8_t type, const Bytes& payload) {
        on_loop(node.reactor, [&] {
            Connection* c = node.reactor.lookup_connection(id);
            ASSERT_NE(c, nullptr);
            EXPECT_TRUE(c->send(make_frame_word(type, 0, 0), payload, 0, 0, 0));
        });
    }

    SOCKET listener_ = INVALID_SOCKET;
    uint16_t port_ = 0;
    TestNode server_{0};
    TestNode client_{1};
};

using test_support::bytes_of;

TEST_F(ReactorLink, AcceptAndDialEstablishAndFramesGoBothWays) {
    auto [client_id, server_id] = connect();
    on_loop(client_.reactor, [&] {
        Connection* c = client_.reactor.lookup_connection(client_id);
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(c->outbound());
        EXPECT_EQ(c->remote_id(), server_.security.local_peer_id());
        EXPECT_EQ(c->dial_host(), "127.0.0.1");
        EXPECT_EQ(c->dial_port(), port_);
        EXPECT_TRUE(c->transport().encrypted());
    });
    on_loop(server_.reactor, [&] {
        Connection* c = server_.reactor.lookup_connection(server_id);
        ASSERT_NE(c, nullptr);
        EXPECT_FALSE(c->outbound());
        EXPECT_EQ(c->remote_id(), client_.security.local_peer_id());
        EXPECT_EQ(c->dial_port(), 0);
    });

    send(client_, client_id, 3, bytes_of("hello server"));
    send(server_, server_id, 3, bytes_of("hello client"));
    ASSERT_TRUE(wait_until([&] { return server_.delegate.frame_count() == 1 && client_.delegate.frame_count() == 1; }));
    EXPECT_EQ(server_.delegate.frames()[0].payload, bytes_of("hello server"));
    EXPECT_EQ(client_.delegate.frames()[0].payload, bytes_of("hello client"));
}

TEST_F(ReactorLink, IdentifyFramesOvertakeQueuedBulkFrames) {
    auto [client_id, server_id] = connect();
    on_loop(client_.reactor, [&] {
        Connection* c = client_.reactor.lookup_connection(client_id);
        ASSERT_NE(c, nullptr);
        // Queued within one pass, so they wait for the same flush.
        for (int i = 0; i < 5; ++i) c->send(make_frame_word(3, 0, 0), bytes_of("bulk"), 0, 0, 0);
        c->send(make_frame_word(2, 0, 0), bytes_of("identify"), 0, 0, 0);
    });
    ASSERT_TRUE(wait_until([&] { return server_.delegate.frame_count() == 6; }));
    const auto frames = server_.delegate.frames();
    EXPECT_EQ(frames[0].type, 2);
    EXPECT_EQ(frames[1].type, 3);
}

TEST_F(ReactorLink, WithATinySendBufferPartialWritesCompleteThroughWritability) {
    auto [client_id, server_id] = connect();
    constexpr int kFrames = 30;  // below the pause mark, so that every send is taken
    constexpr size_t kSize = 60000;
    on_loop(client_.reactor, [&] {
        Connection* c = client_.reactor.lookup_connection(client_id);
        ASSERT_NE(c, nullptr);
        const int tiny = 2048;
        ASSERT_EQ(::setsockopt(socket_fd(c->transport().socket()), SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny), 0);
    });
    for (int i = 0; i < kFrames; ++i) {
        Bytes payload(kSize, static_cast<uint8_t>(i));
        send(client_, client_id, 3, payload);
    }
    ASSERT_TRUE(wait_until([&] { return server_.delegate.frame_count() == kFrames; }))
        << server_.delegate.frame_count() << " frames arrived; client queue "
        << on_loop(client_.reactor, [&] { return client_.reactor.lookup_connection(client_id)->queued_bytes(); });
    const auto frames = server_.delegate.frames();
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(frames[i].payload.size(), kSize);
        EXPECT_EQ(frames[i].payload.front(), static_cast<uint8_t>(i));
        EXPECT_EQ(frames[i].payload.back(), static_cast<uint8_t>(i));
    }
    EXPECT_EQ(client_.delegate.count(DelegateEvent::Closed, client_id), 0u);
}

// A raw TCP client of the server's listener.
SOCKET raw_client(uint16_t port) { return create_tcp_client_socket("127.0.0.1", port, 2000); }

// Whether the peer ended (or reset) the stream within `ms`.
bool ended_within(SOCKET s, int ms) {
    pollfd p{socket_fd(s), POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, ms) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// True when the peer ended the stream within the patience.
bool sees_end_of_stream(SOCKET s) {
    timeval limit{5, 0};
    ::setsockopt(socket_fd(s), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    uint8_t byte;
    for (;;) {
        const ssize_t n = ::recv(socket_fd(s), &byte, 1, 0);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
    }
}

TEST_F(ReactorLink, APreHandshakeLengthOf64MiBIsClosedAtOnce) {
    const SOCKET raw = raw_client(port_);
    ASSERT_TRUE(is_valid_socket(raw));
    const uint8_t prefix[4] = {0x04, 0x00, 0x00, 0x00};
    ASSERT_EQ(::send(socket_fd(raw), prefix, 4, MSG_NOSIGNAL), 4);
    EXPECT_TRUE(sees_end_of_stream(raw));
    uint64_t id = 0;
    ASSERT_TRUE(wait_until([&] {
        for (const DelegateEvent& e : server_.delegate.events()) {
            if (e.kind == DelegateEvent::Closed) id = e.id;
        }
        return id != 0;
    }));
    EXPECT_EQ(server_.delegate.wait_closed(id), CloseReason::HandshakeFailed);
    close_socket(raw);
}

TEST_F(ReactorLink, InboundConnectionsNotAdmittedAreClosedAtOnce) {
    server_.delegate.admit = false;
    SOCKET raws[3];
    for (SOCKET& raw : raws) {
        raw = raw_client(port_);
        ASSERT_TRUE(is_valid_socket(raw));
    }
    for (SOCKET raw : raws) {
        EXPECT_TRUE(sees_end_of_stream(raw));
        close_socket(raw);
    }
    EXPECT_TRUE(server_.delegate.events().empty());
}

TEST_F(ReactorLink, ADialToAClosedPortClosesAsConnectFailed) {
    const uint16_t closed_port = testing::unused_port();
    const uint64_t id = client_.reactor.start_dial("127.0.0.1", closed_port, TransportKind::tcp, UdpDialOptions{});
    EXPECT_EQ(client_.delegate.wait_closed(id), CloseReason::ConnectFailed);
}

TEST_F(ReactorLink, AUdpDialOnAReactorWithoutMultiplexerIsRefused) {
    LogCapture capture(LogLevel::Debug);
    EXPECT_EQ(client_.reactor.start_dial("127.0.0.1", port_, TransportKind::udp, UdpDialOptions{}), 0u);
    // Host text reaches the log with its control bytes escaped.
    EXPECT_EQ(client_.reactor.start_dial("a\nb", port_, TransportKind::udp, UdpDialOptions{}), 0u);
    EXPECT_NE(capture.text().find("refusing UDP dial to a\\x0ab:"), std::string::npos) << capture.text();
}

TEST_F(ReactorLink, ADialClosedRightAfterItStartedVanishesUnreported) {
    // On the loop thread the close is marked before the posted dial runs.
    const uint64_t id = on_loop(client_.reactor, [&] {
        const uint64_t dialed = client_.reactor.start_dial("127.0.0.1", port_, TransportKind::tcp, UdpDialOptions{});
        client_.reactor.close_connection(dialed, CloseReason::LocalClose);
        return dialed;
    });
    // Another dial made after it shows when the first would have been heard of.
    auto [later, server_id] = connect();
    (void)server_id;
    EXPECT_TRUE(client_.delegate.events_of(id).empty());
    EXPECT_TRUE(on_loop(client_.reactor, [&] { return client_.reactor.lookup_connection(id) == nullptr; }));
}

TEST_F(ReactorLink, SendToManySkipsConnectionsThatAreGoneOrNotEstablished) {
    auto [first, server_first] = connect();
    (void)server_first;
    const auto bytes = std::make_shared<const Bytes>(bytes_of("to many"));
    client_.reactor.send_to_many(make_frame_word(3, 0, 0), bytes, {9999, first, first}, 0, 0, 0);
    ASSERT_TRUE(wait_until([&] { return server_.delegate.frame_count() == 2; }));
    EXPECT_EQ(server_.delegate.frames()[1].payload, bytes_of("to many"));
}

TEST(ReactorAdoptLink, ALinkWhoseIdWasClosedEarlyHasItsSocketClosed) {
    TestNode node(0);
    node.reactor.start();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const uint64_t id = node.reactor.take_id();
    node.reactor.close_connection(id, CloseReason::LocalClose);
    node.reactor.adopt_link(id, std::make_unique<TcpLink>(socket_from_fd(fds[0]), &node.reactor), false, true);
    EXPECT_TRUE(ended_within(socket_from_fd(fds[1]), 5000)) << "the adopted socket was left open";
    EXPECT_TRUE(node.delegate.events().empty());
    ::close(fds[1]);
}

TEST(ReactorAdoptLink, TwoAdoptedEndsOfAStreamHandshakeAndCarryFrames) {
    TestNode a(0);
    TestNode b(1);
    a.reactor.start();
    b.reactor.start();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const uint64_t a_id = a.reactor.take_id();
    const uint64_t b_id = b.reactor.take_id();
    b.reactor.adopt_link(b_id, std::make_unique<TcpLink>(socket_from_fd(fds[1]), &b.reactor), false, true);
    a.reactor.adopt_link(a_id, std::make_unique<TcpLink>(socket_from_fd(fds[0]), &a.reactor), true, true);
    ASSERT_TRUE(a.delegate.wait_for_count(DelegateEvent::Connected, a_id, 1));
    ASSERT_TRUE(b.delegate.wait_for_count(DelegateEvent::Connected, b_id, 1));
    on_loop(a.reactor, [&] {
        a.reactor.lookup_connection(a_id)->send(make_frame_word(3, 0, 0), bytes_of("adopted"), 0, 0, 0);
    });
    ASSERT_TRUE(wait_until([&] { return b.delegate.frame_count() == 1; }));
    EXPECT_EQ(b.delegate.frames()[0].payload, bytes_of("adopted"));
}

TEST(ReactorListener, AFailingAcceptWarnsOnceAndRestsTheListenerInsteadOfSpinning) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime opens descriptors of its own to check memory;
    // with none left it reports faults that are not there.
    GTEST_SKIP() << "descriptor exhaustion misleads the address sanitizer";
#endif
    init_socket_library();
    LogCapture capture(LogLevel::Warn);
    NoiseSecurity security(make_identity(), "tolvenbridge/test");
    FrameLog delegate;
    // Its count of waits shows a spinning loop.
    auto poller = std::make_unique<testing::RecordingPoller>();
    testing::RecordingPoller* counting = poller.get();
    Reactor reactor(0, &delegate, &security, std::move(poller));
    const SOCKET listener = create_tcp_server_socket(0, 16, "127.0.0.1", SocketFamily::IPv4);
    ASSERT_TRUE(is_valid_socket(listener));
    const uint16_t port = get_local_port(listener);
    reactor.set_listen_socket(listener);
    reactor.set_accept_pause(300);

    // The clients' sockets exist before descriptors run out; they connect after.
    std::vector<SOCKET> clients;
    for (int i = 0; i < 2; ++i) clients.push_back(socket_from_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    reactor.start();
    ASSERT_TRUE(wait_until([&] { return reactor.running(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the loop holds what it needs
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (SOCKET c : clients) {
        ASSERT_EQ(::connect(socket_fd(c), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    }

    const bool paused = wait_until([&] { return reactor.listener_paused(); }, std::chrono::milliseconds(2000));
    const uint64_t waits_at_pause = counting->waits_begun.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const uint64_t waits_while_paused = counting->waits_begun.load() - waits_at_pause;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(paused);
    // Resting, the loop waits at its usual pace (about one wait per 50 ms
    // without events) instead of spinning through thousands.
    EXPECT_LT(waits_while_paused, 20u);

    // Once descriptors are back the listener resumes and the clients get in.
    EXPECT_TRUE(wait_until([&] { return !reactor.listener_paused(); }));
    EXPECT_TRUE(wait_until([&] {
        return on_loop(reactor, [&] {
            size_t n = 0;
            for (uint64_t id = 1; id < 16; ++id) n += reactor.lookup_connection(id) != nullptr ? 1 : 0;
            return n;
        }) == clients.size();
    }));
    const std::string log = capture.text();
    size_t warnings = 0;
    for (size_t at = log.find("could not accept a connection"); at != std::string::npos;
         at = log.find("could not accept a connection", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 1u);
    EXPECT_NE(log.find("pausing the listener for 300 ms"), std::string::npos);
    reactor.stop();
    for (SOCKET c : clients) close_socket(c);
    close_socket(listener);
}

}  // namespace
}  // namespace libkvel

namespace libkvel {
namespace {

// A reactor with a listener on 127.0.0.1, and a second one to dial it.
struct ListeningPair {
    explicit ListeningPair(const std::function<void(Reactor&)>& configure = {}) {
        init_socket_library();
        listener = create_tcp_server_socket(0, 64, "127.0.0.1", SocketFamily::IPv4);
        port = get_local_port(listener);
        server.reactor.set_listen_socket(listener);
        if (configure) configure(server.reactor);
        server.reactor.start();
        client.reactor.start();
    }
    ~ListeningPair() {
        client.reactor.stop();
        server.reactor.stop();
        close_socket(listener);
    }
    // The client's id of a dial once both ends are established, and the server's.
    std::pair<uint64_t, uint64_t> connect() {
        const size_t before = server.delegate.events().size();
        const uint64_t id = client.reactor.start_dial("127.0.0.1", port, TransportKind::tcp, UdpDialOptions{});
        EXPECT_TRUE(client.delegate.wait_for_count(DelegateEvent::Connected, id, 1));
        uint64_t server_id = 0;
        EXPECT_TRUE(wait_until([&] {
            const auto events = server.delegate.events();
            for (size_t i = before; i < events.size(); ++i) {
                if (events[i].kind == DelegateEvent::Connected) server_id = events[i].id;
            }
            return server_id != 0;
        }));
        return {id, server_id};
    }

    SOCKET listener = INVALID_SOCKET;
    uint16_t port = 0;
    TestNode server{0};
    TestNode client{1};
};

size_t closes_heard(const RecordingDelegate& delegate) {
    size_t n = 0;
    for (const DelegateEvent& e : delegate.events()) n += e.kind == DelegateEvent::Closed ? 1 : 0;
    return n;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Past either handshake limit a connection waits, accepted but unread, and
// starts when a place frees; past as many waiting as may handshake in all,
// the listener closes what comes at once, with a handful of warnings.
TEST(ReactorAdmission, ConnectionsStillInTheirHandshakeAreCappedPerSourceAndInAll) {
    LogCapture capture(LogLevel::Warn);
    ListeningPair pair([](Reactor& r) { r.set_inbound_handshake_limits(2, 3); });
    constexpr int kHeldMs = 200;
    std::vector<SOCKET> held;
    auto expect_held = [&](const char* source) {
        const SOCKET s = testing::connect_loopback_from(source, pair.port);
        ASSERT_TRUE(is_valid_socket(s));
        EXPECT_FALSE(ended_within(s, kHeldMs)) << "a connection from " << source << " was closed";
        held.push_back(s);
    };
    auto expect_refused = [&](const char* source) {
        const SOCKET s = testing::connect_loopback_from(source, pair.port);
        ASSERT_TRUE(is_valid_socket(s));
        EXPECT_TRUE(ended_within(s, 5000)) << "a connection from " << source << " past the limits was kept";
        close_socket(s);
    };
    expect_held("127.0.0.1");
    expect_held("127.0.0.1");
    expect_held("127.0.0.2");  // three in all now
    // A real dial from the first source: it waits, neither refused nor started.
    const uint64_t waiting_dial = pair.client.reactor.start_dial("127.0.0.1", pair.port, TransportKind::tcp, UdpDialOptions{});
    std::this_thread::sleep_for(std::chrono::milliseconds(kHeldMs));
    EXPECT_EQ(pair.client.delegate.count(DelegateEvent::Connected, waiting_dial), 0u);
    EXPECT_EQ(pair.client.delegate.count(DelegateEvent::Closed, waiting_dial), 0u);
    expect_held("127.0.0.3");  // waits, in all full
    expect_held("127.0.0.1");  // waits; three wait now
    expect_refused("127.0.0.3");
    for (int i = 0; i < 40; ++i) expect_refused("127.0.0.1");
    EXPECT_GE(occurrences(capture.text(), "refused an inbound connection from 127.0.0.1"), 1u);
    EXPECT_NE(capture.text().find("refused an inbound connection from 127.0.0.3"), std::string::npos);
    // A crowd of refusals gives a handful of lines, not one each.
    EXPECT_LE(occurrences(capture.text(), "refused an inbound connection"),
              static_cast<size_t>(LogRateLimit::kDefaultBurst));
    EXPECT_EQ(closes_heard(pair.server.delegate), 0u) << "refused and waiting ones were never added";

    // A place in all frees, but the dial's source still has two: the one
    // from the third source, behind it, goes first.
    close_socket(held[2]);
    ASSERT_TRUE(wait_until([&] { return closes_heard(pair.server.delegate) == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(kHeldMs));
    EXPECT_EQ(pair.client.delegate.count(DelegateEvent::Connected, waiting_dial), 0u);
    // A place of its source frees: the waiting dial starts and gets in.
    close_socket(held[0]);
    EXPECT_TRUE(pair.client.delegate.wait_for_count(DelegateEvent::Connected, waiting_dial, 1));
    for (size_t i = 1; i < held.size(); ++i) {
        if (i != 2) close_socket(held[i]);
    }
    ASSERT_TRUE(wait_until([&] { return closes_heard(pair.server.delegate) == 5; }));

    // Established connections no longer count: four dials from one source in
    // turn, each kept open, all get in.
    for (int i = 0; i < 4; ++i) {
        auto [client_id, server_id] = pair.connect();
        EXPECT_NE(server_id, 0u);
        EXPECT_EQ(pair.client.delegate.count(DelegateEvent::Closed, client_id), 0u);
    }
}

TEST(ReactorStall, AnAuthenticatedPeerThatStopsHalfwayThroughARecordIsClosedAsIdle) {
    ListeningPair pair([](Reactor& r) { r.set_record_stall_timeout(200); });
    auto [client_id, server_id] = pair.connect();
    // Behind its transport's back, the client starts a 1 MiB record and stops.
    on_loop(pair.client.reactor, [&] {
        Connection* c = pair.client.reactor.lookup_connection(client_id);
        ASSERT_NE(c, nullptr);
        Bytes partial(1000, 0x33);
        partial[0] = 0x00;
        partial[1] = 0x10;
        partial[2] = 0x00;
        partial[3] = 0x00;
        ASSERT_EQ(::send(socket_fd(c->transport().socket()), partial.data(), partial.size(), MSG_NOSIGNAL), 1000);
    });
    EXPECT_EQ(pair.server.delegate.wait_closed(server_id), CloseReason::IdleTimeout);
}

TEST(ReactorListener, AStoppedReactorForgetsItsListener) {
    init_socket_library();
    TestNode node(0);
    const SOCKET first = create_tcp_server_socket(0, 16, "127.0.0.1", SocketFamily::IPv4);
    ASSERT_TRUE(is_valid_socket(first));
    node.reactor.set_listen_socket(first);
    node.reactor.start();
    ASSERT_TRUE(wait_until([&] { return node.reactor.running(); }));
    on_loop(node.reactor, [] {});
    node.reactor.stop();
    close_socket(first);
    // The owner's next socket gets the same number back.
    const SOCKET second = create_tcp_server_socket(0, 16, "127.0.0.1", SocketFamily::IPv4);
    ASSERT_TRUE(is_valid_socket(second));
    if (second != first) {
        close_socket(second);
        GTEST_SKIP() << "the descriptor number was not reused";
    }
    node.reactor.start();
    on_loop(node.reactor, [] {});
    const SOCKET client = raw_client(get_local_port(second));
    ASSERT_TRUE(is_valid_socket(client));
    // A reactor still watching that number takes the connection well within
    // this; one that forgot it leaves it waiting for the owner.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pollfd p{socket_fd(second), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 1) << "the restarted reactor accepted on a socket it was never given";
    const SOCKET accepted = accept_client(second);
    EXPECT_TRUE(is_valid_socket(accepted));
    node.reactor.stop();
    close_socket(accepted);
    close_socket(client);
    close_socket(second);
}

TEST(ReactorListener, AFailedAcceptThatIsNoShortageIsRetriedWithoutResting) {
    init_socket_library();
    LogCapture capture(LogLevel::Warn);
    TestNode node(0);
    // Bound but not listening: every accept on it fails with EINVAL.
    const SOCKET broken = socket_from_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(is_valid_socket(broken));
    node.reactor.set_listen_socket(broken);
    node.reactor.set_accept_pause(5000);
    node.reactor.start();
    bool rested = false;
    for (int i = 0; i < 30 && !rested; ++i) {
        // Each task also shows that the loop keeps serving while it retries.
        on_loop(node.reactor, [] {});
        rested = node.reactor.listener_paused();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(rested);
    EXPECT_EQ(capture.text().find("could not accept a connection"), std::string::npos);
    node.reactor.stop();
    close_socket(broken);
}

// A host name whose lookup hangs (a name server on the namespace's loopback
// that never answers) leaves the loop running: tasks posted behind the dial
// run at once, and the dial fails when the lookups give up.
TEST(ReactorDial, ASlowNameLookupRunsOffTheLoopThread) {
    init_socket_library();
    TempDir dir;
    const std::string resolv = dir.file("resolv.conf");
    {
        std::ofstream out(resolv);
        out << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    }
    const std::string skip = run_in_network_namespace(
        [&] {
            ASSERT_EQ(run_command("ip link set lo up").status, 0);
            ASSERT_TRUE(bind_mount(resolv, "/etc/resolv.conf"));
            const int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(53);
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::bind(dns, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);

            TestNode node(0);
            int fds[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
            node.reactor.set_udp_mux(
                std::make_unique<testing::FakeUdpMux>(std::make_shared<testing::MuxProbe>(), socket_from_fd(fds[0])));
            node.reactor.start();
            on_loop(node.reactor, [] {});
            const uint64_t tcp = node.reactor.start_dial("tb-slow.test", 7000, TransportKind::tcp, UdpDialOptions{});
            const uint64_t udp = node.reactor.start_dial("tb-slow.test", 7000, TransportKind::udp, UdpDialOptions{});
            const auto posted = std::chrono::steady_clock::now();
            on_loop(node.reactor, [] {});
            const auto waited = std::chrono::steady_clock::now() - posted;
            EXPECT_LT(waited, std::chrono::milliseconds(500)) << "the loop waited for the name lookup";
            EXPECT_TRUE(node.delegate.wait_for_count(DelegateEvent::ConnectFailed, tcp, 1));
            EXPECT_TRUE(node.delegate.wait_for_count(DelegateEvent::ConnectFailed, udp, 1));
            node.reactor.stop();
            // The lookups really went to the silent name server.
            uint8_t query[512];
            EXPECT_GT(::recv(dns, query, sizeof query, MSG_DONTWAIT), 0);
            ::close(dns);
            ::close(fds[1]);
        },
        /*private_mounts=*/true);
    if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
}  // namespace libkvel
