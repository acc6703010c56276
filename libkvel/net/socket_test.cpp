#include "libkvel/net/socket.h"

#include "libkvel/core/logger_testing.h"
#include "libkvel/net/stream_test_doubles.h"
#include "libkvel/net/wake_signal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

namespace libkvel {
namespace {

using Clock = std::chrono::steady_clock;
using testing::unused_port;

int64_t ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool is_nonblocking(SOCKET s) { return (fcntl(socket_fd(s), F_GETFL) & O_NONBLOCK) != 0; }

sockaddr_in loopback4(uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sin;
}

// A listener on 127.0.0.1 with a connected client and the accepted end.
struct TcpPair {
    SOCKET listener = INVALID_SOCKET;
    SOCKET client = INVALID_SOCKET;
    SOCKET server = INVALID_SOCKET;
    uint16_t port = 0;

    TcpPair() {
        listener = create_tcp_server_socket(0, 16, "127.0.0.1", SocketFamily::IPv4);
        port = get_local_port(listener);
        client = create_tcp_client_socket("127.0.0.1", port, 2000);
        server = accept_client(listener);
    }
    ~TcpPair() {
        close_socket(client);
        close_socket(server);
        close_socket(listener);
    }
    bool ok() const { return is_valid_socket(listener) && is_valid_socket(client) && is_valid_socket(server); }
};

class SocketTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(init_socket_library()); }
};

TEST_F(SocketTest, PortCheck) {
    struct Row {
        int32_t port;
        bool valid;
        const char* line;
    } rows[] = {
        {0, true, nullptr},
        {65535, true, nullptr},
        {65536, false, "Invalid port number: 65536 (must be 0-65535)"},
        {-1, false, "Invalid port number: -1 (must be 0-65535)"},
    };
    for (const Row& row : rows) {
        LogCapture capture;
        EXPECT_EQ(is_valid_port(row.port), row.valid) << row.port;
        if (row.line != nullptr) {
            EXPECT_NE(capture.text().find(std::string("[ERROR] [socket] ") + row.line), std::string::npos);
        } else {
            EXPECT_EQ(capture.text(), "");
        }
    }
}

TEST_F(SocketTest, InitialisesOnceFromTwoThreadsAndIgnoresSigpipe) {
    auto a = std::async(std::launch::async, [] { return init_socket_library(); });
    auto b = std::async(std::launch::async, [] { return init_socket_library(); });
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());

    // A write to a connection the peer has reset comes back as an error
    // instead of ending the process.
    TcpPair pair;
    ASSERT_TRUE(pair.ok());
    linger hard{1, 0};
    setsockopt(socket_fd(pair.server), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close_socket(pair.server);
    pair.server = INVALID_SOCKET;
    const Bytes chunk(4096, 7);
    int32_t result = 0;
    for (int i = 0; i < 8 && result >= 0; ++i) result = send_tcp_data(pair.client, chunk);
    EXPECT_EQ(result, -1);
    // The first failure is the reset; the next write is the one that would
    // raise SIGPIPE.
    EXPECT_EQ(send_tcp_data(pair.client, chunk), -1);
    EXPECT_EQ(last_socket_error(), EPIPE);
}

TEST_F(SocketTest, ListenerOnPortZeroAcceptsAndReportsThePeer) {
    LogCapture capture;
    TcpPair pair;
    ASSERT_TRUE(pair.ok());
    EXPECT_NE(pair.port, 0);
    const auto peer = get_peer_address(pair.server);
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->ip.to_string(), "127.0.0.1");
    EXPECT_EQ(peer->port, get_local_port(pair.client));
    // The client went through its IPv6 attempt first, which has no address
    // for an IPv4 literal, and stayed blocking after the timed connect.
    const std::string log = capture.text();
    EXPECT_NE(log.find("Failed to resolve hostname to IPv6: 127.0.0.1"), std::string::npos);
    EXPECT_NE(log.find("Successfully connected using IPv4"), std::string::npos);
    EXPECT_NE(log.find("Client connected from 127.0.0.1:"), std::string::npos);
    EXPECT_FALSE(is_nonblocking(pair.client));
}

TEST_F(SocketTest, LocalAddressIsTheOneTheRouteChoseOnceConnected) {
    EXPECT_FALSE(get_local_address(INVALID_SOCKET).has_value());
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    const SOCKET s = socket_from_fd(fd);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    const std::optional<Address> unbound = get_local_address(s);
    ASSERT_TRUE(unbound.has_value());
    EXPECT_EQ(unbound->ip.to_string(), "0.0.0.0");
    EXPECT_NE(unbound->port, 0);
    // Connecting a datagram socket sends nothing; it only picks the source.
    sockaddr_in to = loopback4(9);
    to.sin_addr.s_addr = htonl(0x7F000005);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const std::optional<Address> connected = get_local_address(s);
    ASSERT_TRUE(connected.has_value());
    EXPECT_EQ(connected->ip.to_string(), "127.0.0.1");
    EXPECT_EQ(connected->port, unbound->port);
    close_socket(s);
}

TEST_F(SocketTest, DualStackListenerAcceptsBothFamiliesAndFoldsIpv4Peers) {
    const SOCKET listener = create_tcp_server_socket(0, 16, "", SocketFamily::DualStack);
    ASSERT_TRUE(is_valid_socket(listener));
    const uint16_t port = get_local_port(listener);
    struct Row {
        const char* host;
        const char* peer;
    } rows[] = {{"::1", "::1"}, {"127.0.0.1", "127.0.0.1"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.host);
        const SOCKET client = create_tcp_client_socket(row.host, port, 2000);
        ASSERT_TRUE(is_valid_socket(client));
        const SOCKET server = accept_client(listener);
        ASSERT_TRUE(is_valid_socket(server));
        const auto peer = get_peer_address(server);
        ASSERT_TRUE(peer.has_value());
        EXPECT_EQ(peer->ip.to_string(), row.peer);
        close_socket(server);
        close_socket(client);
    }
    close_socket(listener);
}

TEST_F(SocketTest, BindAddressMustMatchTheFamily) {
    struct Row {
        SocketFamily family;
        const char* text;
        const char* line;
    } rows[] = {
        {SocketFamily::DualStack, "0.0.0.0", "Invalid IPv6 bind address: 0.0.0.0"},
        {SocketFamily::IPv6, "127.0.0.1", "Invalid IPv6 bind address: 127.0.0.1"},
        {SocketFamily::IPv4, "::1", "Invalid IPv4 bind address: ::1"},
    };
    for (const Row& row : rows) {
        LogCapture capture;
        EXPECT_FALSE(is_valid_socket(create_tcp_server_socket(0, 1, row.text, row.family)));
        EXPECT_NE(capture.text().find(row.line), std::string::npos) << row.text;
    }
}

TEST_F(SocketTest, BlockingSendAndReceive) {
    TcpPair pair;
    ASSERT_TRUE(pair.ok());
    EXPECT_EQ(send_tcp_data(pair.client, {}), 0);

    Bytes big(300000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31);
    auto sender = std::async(std::launch::async, [&] { return send_tcp_data(pair.client, big); });
    Bytes got;
    ReceiveStatus status = ReceiveStatus::Error;
    while (got.size() < big.size()) {
        Bytes part = receive_tcp_data(pair.server, 65536, 2000, INVALID_SOCKET, &status);
        ASSERT_EQ(status, ReceiveStatus::Ok);
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(sender.get(), static_cast<int32_t>(big.size()));
    EXPECT_EQ(got, big);

    EXPECT_EQ(send_tcp_string(pair.server, "pong"), 4);
    const Bytes pong = receive_tcp_data(pair.client, 16, -1, INVALID_SOCKET, &status);
    EXPECT_EQ(status, ReceiveStatus::Ok);
    EXPECT_EQ(as_text(pong), "pong");

    EXPECT_TRUE(receive_tcp_data(pair.server, 16, 50, INVALID_SOCKET, &status).empty());
    EXPECT_EQ(status, ReceiveStatus::Timeout);

    close_socket(pair.client);
    pair.client = INVALID_SOCKET;
    EXPECT_TRUE(receive_tcp_data(pair.server, 16, 2000, INVALID_SOCKET, &status).empty());
    EXPECT_EQ(status, ReceiveStatus::Closed);
}

TEST_F(SocketTest, WakeEndsReceiveWithWoken) {
    TcpPair pair;
    ASSERT_TRUE(pair.ok());
    WakeSignal wake;
    ASSERT_TRUE(is_valid_socket(wake.handle()));
    EXPECT_FALSE(wake.woken());
    const auto start = Clock::now();
    auto receiver = std::async(std::launch::async, [&] {
        ReceiveStatus status = ReceiveStatus::Ok;
        Bytes data = receive_tcp_data(pair.server, 64, -1, wake.handle(), &status);
        return std::make_pair(status, data.size());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    wake.wake();
    ASSERT_EQ(receiver.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto [status, size] = receiver.get();
    EXPECT_EQ(status, ReceiveStatus::Woken);
    EXPECT_EQ(size, 0u);
    EXPECT_GE(ms_since(start), 40);

    // The wake handle is only watched: it stays readable for the next wait
    // until its owner clears it.
    ReceiveStatus again = ReceiveStatus::Ok;
    receive_tcp_data(pair.server, 64, 1000, wake.handle(), &again);
    EXPECT_EQ(again, ReceiveStatus::Woken);
    EXPECT_TRUE(wake.woken());
    wake.clear();
    EXPECT_FALSE(wake.woken());
    receive_tcp_data(pair.server, 64, 20, wake.handle(), &again);
    EXPECT_EQ(again, ReceiveStatus::Timeout);
}

TEST_F(SocketTest, SecondListenerOnSamePortIsAddressInUse) {
    const SOCKET first = create_tcp_server_socket(0, 16, "", SocketFamily::DualStack);
    ASSERT_TRUE(is_valid_socket(first));
    const int32_t port = get_local_port(first);
    struct Row {
        const char* name;
        const char* bind;
        SocketFamily family;
    } rows[] = {
        {"dual_stack", "", SocketFamily::DualStack},
        {"ipv4_under_dual_stack", "", SocketFamily::IPv4},
        {"ipv4_loopback", "127.0.0.1", SocketFamily::IPv4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        set_last_socket_error(0);
        const SOCKET second = create_tcp_server_socket(port, 16, row.bind, row.family);
        EXPECT_EQ(second, INVALID_SOCKET);
        EXPECT_TRUE(last_error_is_address_in_use());
    }
    close_socket(first);
    // Nothing of the failed attempts stayed open: the port is free again.
    const SOCKET again = create_tcp_server_socket(port, 16, "", SocketFamily::DualStack);
    EXPECT_TRUE(is_valid_socket(again));
    close_socket(again);
}

TEST_F(SocketTest, RestartedListenerRebindsPortInTimeWait) {
    uint16_t port = 0;
    {
        TcpPair pair;
        ASSERT_TRUE(pair.ok());
        port = pair.port;
        // The server side closes first, so its end of the connection waits
        // in TIME_WAIT on the listening port.
        close_socket(pair.server);
        pair.server = INVALID_SOCKET;
        ReceiveStatus status = ReceiveStatus::Ok;
        receive_tcp_data(pair.client, 16, 2000, INVALID_SOCKET, &status);
        EXPECT_EQ(status, ReceiveStatus::Closed);
    }
    const SOCKET again = create_tcp_server_socket(port, 16, "127.0.0.1", SocketFamily::IPv4);
    EXPECT_TRUE(is_valid_socket(again));
    close_socket(again);
}

TEST_F(SocketTest, ConnectWithTimeoutGivesUpOnAConnectWithoutAnswer) {
    std::ifstream overflow("/proc/sys/net/ipv4/tcp_abort_on_overflow");
    int abort_on_overflow = 0;
    overflow >> abort_on_overflow;
    if (abort_on_overflow != 0) GTEST_SKIP() << "tcp_abort_on_overflow is set: a full backlog answers with a reset";

    // A listener whose accept queue is full drops further SYNs, so a connect
    // to it gets no answer at all, without leaving loopback.
    const SOCKET listener = create_tcp_server_socket(0, 0, "127.0.0.1", SocketFamily::IPv4);
    ASSERT_TRUE(is_valid_socket(listener));
    const uint16_t port = get_local_port(listener);
    std::vector<SOCKET> fillers;
    for (int i = 0; i < 3; ++i) fillers.push_back(connect_nonblocking_family(AF_INET, "127.0.0.1", port));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    LogCapture capture;
    const SOCKET s = socket_from_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in to = loopback4(port);
    const auto start = Clock::now();
    EXPECT_FALSE(connect_with_timeout(s, reinterpret_cast<const sockaddr*>(&to), sizeof to, 500));
    const int64_t elapsed = ms_since(start);
    EXPECT_GE(elapsed, 480);
    EXPECT_LT(elapsed, 1500);  // loose: a loaded machine may wake late, never early
    EXPECT_NE(capture.text().find("[DEBUG] [socket] Connection timeout after 500ms"), std::string::npos);
    EXPECT_TRUE(is_nonblocking(s));  // left as it was for the caller to close
    close_socket(s);
    for (SOCKET f : fillers) close_socket(f);
    close_socket(listener);
}

TEST_F(SocketTest, RefusedPortFailsAtOnce) {
    const uint16_t port = unused_port();
    struct Row {
        const char* name;
        int32_t timeout_ms;
    } rows[] = {{"timed_connect", 2000}, {"plain_blocking_connect", 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto start = Clock::now();
        EXPECT_EQ(create_tcp_client_socket_v4("127.0.0.1", port, row.timeout_ms), INVALID_SOCKET);
        EXPECT_LT(ms_since(start), 300);
    }
    // Through connect_with_timeout directly: refused, not timed out.
    const SOCKET s = socket_from_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in to = loopback4(port);
    const auto start = Clock::now();
    EXPECT_FALSE(connect_with_timeout(s, reinterpret_cast<const sockaddr*>(&to), sizeof to, 2000));
    EXPECT_LT(ms_since(start), 300);
    close_socket(s);
}

TEST_F(SocketTest, TimedAndPlainConnectsLeaveTheSocketBlocking) {
    const SOCKET listener = create_tcp_server_socket(0, 16, "127.0.0.1", SocketFamily::IPv4);
    const uint16_t port = get_local_port(listener);
    for (int32_t timeout : {0, 1000}) {
        SCOPED_TRACE(timeout);
        const SOCKET c = create_tcp_client_socket_v4("127.0.0.1", port, timeout);
        ASSERT_TRUE(is_valid_socket(c));
        EXPECT_FALSE(is_nonblocking(c));
        close_socket(accept_client(listener));
        close_socket(c);
    }
    close_socket(listener);
}

TEST_F(SocketTest, NonBlockingConnect) {
    const SOCKET listener = create_tcp_server_socket(0, 16, "", SocketFamily::DualStack);
    const uint16_t port = get_local_port(listener);
    for (const char* host : {"127.0.0.1", "::1", "localhost"}) {
        SCOPED_TRACE(host);
        const SOCKET c = connect_nonblocking(host, port);
        ASSERT_TRUE(is_valid_socket(c));
        EXPECT_TRUE(is_nonblocking(c));
        pollfd p{socket_fd(c), POLLOUT, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
        EXPECT_EQ(get_socket_error(c), 0);
        close_socket(accept_client(listener));
        close_socket(c);
    }
    close_socket(listener);

    // A refused connect either fails to start or reports ECONNREFUSED once done.
    const SOCKET refused = connect_nonblocking_family(AF_INET, "127.0.0.1", unused_port());
    if (is_valid_socket(refused)) {
        pollfd p{socket_fd(refused), POLLOUT, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
        EXPECT_EQ(get_socket_error(refused), ECONNREFUSED);
        close_socket(refused);
    }
    EXPECT_EQ(connect_nonblocking_family(AF_INET, "not an address", 80), INVALID_SOCKET);
    EXPECT_EQ(connect_nonblocking("127.0.0.1", 70000), INVALID_SOCKET);
}

TEST_F(SocketTest, GatheredSendTakesAtMost256Spans) {
    TcpPair pair;
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(set_socket_nonblocking(pair.client));
    std::vector<uint8_t> bytes(300);
    std::vector<ByteView> spans;
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i);
        spans.emplace_back(&bytes[i], 1);
    }
    EXPECT_EQ(send_buffers(pair.client, spans.data(), 0), 0);
    EXPECT_EQ(send_buffers(pair.client, spans.data(), spans.size()), 256);
    Bytes got;
    while (got.size() < 256) {
        Bytes part = receive_tcp_data(pair.server, 1024, 2000);
        ASSERT_FALSE(part.empty());
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, Bytes(bytes.begin(), bytes.begin() + 256));

    // A full send buffer: -1 with a would-block left as the cause.
    const Bytes chunk(65536, 1);
    const ByteView one[1] = {ByteView(chunk)};
    int64_t sent = 0;
    for (int i = 0; i < 10000 && sent >= 0; ++i) sent = send_buffers(pair.client, one, 1);
    EXPECT_EQ(sent, -1);
    EXPECT_TRUE(socket_error_is_would_block(last_socket_error()));
}

TEST_F(SocketTest, ModesAndOptions) {
    TcpPair pair;
    ASSERT_TRUE(pair.ok());
    EXPECT_TRUE(set_socket_nonblocking(pair.client));
    EXPECT_TRUE(is_nonblocking(pair.client));
    EXPECT_TRUE(set_socket_blocking(pair.client));
    EXPECT_FALSE(is_nonblocking(pair.client));
    EXPECT_TRUE(disable_nagle(pair.client));
    EXPECT_EQ(get_socket_error(pair.client), 0);

    // Sockets are close-on-exec, so a spawned helper program holds none.
    EXPECT_NE(fcntl(socket_fd(pair.client), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(socket_fd(pair.server), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(socket_fd(pair.listener), F_GETFD) & FD_CLOEXEC, 0);

    {
        LogCapture capture;
        close_socket(INVALID_SOCKET);
        EXPECT_EQ(capture.text(), "");
    }
    EXPECT_FALSE(is_valid_socket(INVALID_SOCKET));
    EXPECT_EQ(get_local_port(INVALID_SOCKET), 0);
    EXPECT_FALSE(get_peer_address(pair.listener).has_value());
}

}  // namespace
}  // namespace libkvel
