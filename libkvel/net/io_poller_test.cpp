#include "libkvel/net/io_poller.h"

#include "libkvel/net/socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace libkvel {
namespace {

// Two connected stream sockets, closed with the object.
struct Pair {
    SOCKET a = INVALID_SOCKET;
    SOCKET b = INVALID_SOCKET;
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
            a = socket_from_fd(fds[0]);
            b = socket_from_fd(fds[1]);
        }
    }
    ~Pair() {
        if (a != INVALID_SOCKET) ::close(socket_fd(a));
        if (b != INVALID_SOCKET) ::close(socket_fd(b));
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
    void close_b() {
        ::close(socket_fd(b));
        b = INVALID_SOCKET;
    }
};

void put(SOCKET s, const char* text) { ASSERT_GT(::send(socket_fd(s), text, strlen(text), MSG_NOSIGNAL), 0); }

class PollerTest : public ::testing::Test {
protected:
    // One wait; the events it returned, by socket.
    std::vector<PollEvent> wait(int32_t timeout_ms, int32_t capacity = 16) {
        std::vector<PollEvent> events(static_cast<size_t>(capacity));
        const int32_t n = poller->wait(events.data(), capacity, timeout_ms);
        EXPECT_GE(n, 0);
        events.resize(static_cast<size_t>(std::max(n, 0)));
        return events;
    }
    uint32_t flags_of(SOCKET s, int32_t timeout_ms) {
        for (const PollEvent& e : wait(timeout_ms)) {
            if (e.socket == s) return e.flags;
        }
        return 0;
    }

    std::unique_ptr<IOPoller> poller = make_poller();
};

TEST_F(PollerTest, BackendIsEpoll) { EXPECT_EQ(poller->backend_name(), "epoll"); }

TEST_F(PollerTest, RegistrationContract) {
    Pair p;
    EXPECT_FALSE(poller->modify(p.a, kInterestRead)) << "modify of an unregistered socket";
    EXPECT_FALSE(poller->remove(p.a)) << "remove of an unregistered socket";
    EXPECT_TRUE(poller->add(p.a, kInterestRead));
    EXPECT_FALSE(poller->add(p.a, kInterestWrite)) << "second add";
    EXPECT_TRUE(poller->modify(p.a, kInterestWrite));
    EXPECT_TRUE(poller->remove(p.a));
    EXPECT_FALSE(poller->remove(p.a)) << "second remove";
    EXPECT_TRUE(poller->add(p.a, kInterestRead)) << "add again after remove";
}

TEST_F(PollerTest, ReadableIsLevelTriggeredUntilDrained) {
    Pair p;
    ASSERT_TRUE(poller->add(p.a, kInterestRead));
    EXPECT_TRUE(wait(0).empty());
    put(p.b, "xy");
    EXPECT_EQ(flags_of(p.a, 1000), kPollReadable);
    EXPECT_EQ(flags_of(p.a, 0), kPollReadable) << "still ready, so reported again";
    char buffer[8];
    ASSERT_EQ(::recv(socket_fd(p.a), buffer, sizeof buffer, 0), 2);
    EXPECT_TRUE(wait(0).empty());
}

TEST_F(PollerTest, InterestDecidesWhatIsReported) {
    Pair p;
    put(p.b, "x");  // readable and writable from here on
    ASSERT_TRUE(poller->add(p.a, kInterestWrite));
    EXPECT_EQ(flags_of(p.a, 1000), kPollWritable);
    ASSERT_TRUE(poller->modify(p.a, kInterestRead));
    EXPECT_EQ(flags_of(p.a, 1000), kPollReadable);
    ASSERT_TRUE(poller->modify(p.a, kInterestRead | kInterestWrite));
    EXPECT_EQ(flags_of(p.a, 1000), kPollReadable | kPollWritable);
    ASSERT_TRUE(poller->modify(p.a, 0));
    EXPECT_TRUE(wait(0).empty());
    ASSERT_TRUE(poller->remove(p.a));
    ASSERT_TRUE(poller->add(p.a, kInterestRead));
    ASSERT_TRUE(poller->remove(p.a));
    EXPECT_TRUE(wait(0).empty()) << "a removed socket is not reported";
}

TEST_F(PollerTest, DataBeforeThePeersCloseIsReportedReadableNotHungUp) {
    Pair p;
    put(p.b, "last words");
    p.close_b();
    ASSERT_TRUE(poller->add(p.a, kInterestRead));
    EXPECT_EQ(flags_of(p.a, 1000), kPollReadable);
    char buffer[32];
    EXPECT_EQ(::recv(socket_fd(p.a), buffer, sizeof buffer, 0), 10);
    EXPECT_EQ(::recv(socket_fd(p.a), buffer, sizeof buffer, 0), 0) << "the end of the stream follows the data";
}

TEST_F(PollerTest, HangUpIsReportedWhenNotReadable) {
    Pair p;
    p.close_b();
    ASSERT_TRUE(poller->add(p.a, kInterestWrite));
    const uint32_t flags = flags_of(p.a, 1000);
    EXPECT_NE(flags & kPollHangup, 0u) << flags;
    EXPECT_EQ(flags & kPollReadable, 0u) << flags;
}

// A port on 127.0.0.1 that nothing listens on: bound, so no one else takes it.
struct ClosedPort {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    uint16_t port = 0;
    ClosedPort() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port = ntohs(addr.sin_port);
        }
    }
    ~ClosedPort() { ::close(fd); }
};

TEST_F(PollerTest, RefusedConnectIsAnError) {
    ClosedPort closed;
    ASSERT_NE(closed.port, 0);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(closed.port);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno != EINPROGRESS) {
        ::close(fd);
        GTEST_SKIP() << "the connect failed at once (errno " << errno << ")";
    }
    const SOCKET s = socket_from_fd(fd);
    ASSERT_TRUE(poller->add(s, kInterestWrite));
    const uint32_t flags = flags_of(s, 2000);
    EXPECT_NE(flags & kPollError, 0u) << flags;
    EXPECT_EQ(get_socket_error(s), ECONNREFUSED);
    poller->remove(s);
    ::close(fd);
}

TEST_F(PollerTest, ListeningSocketIsReadableWithAPendingConnection) {
    const SOCKET listener = create_tcp_server_socket(0, 4, "127.0.0.1", SocketFamily::IPv4);
    ASSERT_TRUE(is_valid_socket(listener));
    ASSERT_TRUE(poller->add(listener, kInterestRead));
    EXPECT_TRUE(wait(0).empty());
    const SOCKET client = connect_nonblocking("127.0.0.1", get_local_port(listener));
    ASSERT_TRUE(is_valid_socket(client));
    EXPECT_EQ(flags_of(listener, 2000), kPollReadable);
    poller->remove(listener);
    close_socket(client);
    close_socket(listener);
}

TEST_F(PollerTest, MoreReadySocketsThanRoomComeInLaterWaits) {
    Pair p1, p2, p3;
    for (Pair* p : {&p1, &p2, &p3}) {
        put(p->b, "x");
        ASSERT_TRUE(poller->add(p->a, kInterestRead));
    }
    std::set<SOCKET> seen;
    for (int round = 0; round < 3; ++round) {
        const auto events = wait(0, 2);
        EXPECT_LE(events.size(), 2u);
        for (const PollEvent& e : events) seen.insert(e.socket);
    }
    EXPECT_EQ(seen, (std::set<SOCKET>{p1.a, p2.a, p3.a}));
}

TEST_F(PollerTest, SocketAddedFromAnotherThreadWakesABlockedWait) {
    Pair p;
    put(p.b, "x");
    std::atomic<bool> waiting{false};
    std::atomic<uint32_t> flags{0};
    std::thread waiter([&] {
        waiting = true;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (flags == 0 && std::chrono::steady_clock::now() < give_up) {
            PollEvent events[4];
            const int32_t n = poller->wait(events, 4, 50);
            for (int32_t k = 0; k < n; ++k) {
                if (events[k].socket == p.a) flags = events[k].flags;
            }
        }
    });
    while (!waiting) std::this_thread::yield();
    // Registrations from this thread race the waiter's wait on purpose.
    std::vector<std::unique_ptr<Pair>> churn;
    for (int i = 0; i < 20; ++i) {
        churn.push_back(std::make_unique<Pair>());
        ASSERT_TRUE(poller->add(churn.back()->a, kInterestWrite));
        ASSERT_TRUE(poller->modify(churn.back()->a, 0));
        ASSERT_TRUE(poller->remove(churn.back()->a));
    }
    ASSERT_TRUE(poller->add(p.a, kInterestRead));
    waiter.join();
    EXPECT_EQ(flags.load(), kPollReadable);
}

TEST(WakeupPair, OneByteMakesTheReceivingEndReadable) {
    const WakeupPair pair = make_wakeup_pair();
    ASSERT_TRUE(is_valid_socket(pair.receive));
    ASSERT_TRUE(is_valid_socket(pair.send));
    for (SOCKET s : {pair.receive, pair.send}) {
        EXPECT_NE(::fcntl(socket_fd(s), F_GETFL) & O_NONBLOCK, 0) << "non-blocking";
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        ASSERT_EQ(::getsockname(socket_fd(s), reinterpret_cast<sockaddr*>(&local), &len), 0);
        EXPECT_EQ(local.ss_family, AF_UNIX) << "no port that other processes could reach";
    }
    uint8_t byte = 0;
    EXPECT_EQ(::recv(socket_fd(pair.receive), &byte, 1, 0), -1) << "empty, and the read does not block";
    auto poller = make_poller();
    ASSERT_TRUE(poller->add(pair.receive, kInterestRead));
    const uint8_t one = 1;
    ASSERT_EQ(::send(socket_fd(pair.send), &one, 1, MSG_NOSIGNAL), 1);
    PollEvent event;
    ASSERT_EQ(poller->wait(&event, 1, 2000), 1);
    EXPECT_EQ(event.socket, pair.receive);
    EXPECT_EQ(::recv(socket_fd(pair.receive), &byte, 1, 0), 1);
    EXPECT_EQ(byte, 1);
    poller->remove(pair.receive);
    close_socket(pair.receive);
    close_socket(pair.send);
}

}  // namespace
}  // namespace libkvel
