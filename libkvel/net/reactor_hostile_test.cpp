// A server reactor against hostile peers over loopback, as an attacker with
// one host would try it: four authenticated peers flooding valid 64 KiB
// frames, then a crowd of 2,000 half-open connections on the listener, while
// a legitimate peer from another address keeps connecting and pinging. The
// server runs in a child process whose descriptor limit is 1,024, soft and
// hard, as on a stock Linux host; the attackers and the legitimate peer run
// in the test process. Each phase prints its figures; the bounds checked are
// generous (timing under load is a benchmark's business), but far below what
// an unbounded read loop or an uncapped listener gives.

#include "libkvel/net/connection.h"
#include "libkvel/net/netns_testing.h"
#include "libkvel/net/reactor.h"
#include "libkvel/net/reactor_test_doubles.h"
#include "libkvel/net/stream_test_doubles.h"
#include "libkvel/net/tcp_link.h"
#include "libkvel/security/noise_security.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace libkvel {
namespace {

using Clock = std::chrono::steady_clock;
using testing::make_identity;
using testing::wait_until;

constexpr uint8_t kPing = 9;
constexpr uint8_t kBulk = 3;
constexpr size_t kFloodFrame = 65536;
constexpr int kFlooders = 4;
constexpr int kCrowd = 2000;
constexpr rlim_t kServerDescriptors = 1024;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(static_cast<double>(values.size()) * p))];
}

// ---- The server, in the child process ------------------------------------------------

// What the child tells the parent when it is told to stop.
struct ServerReport {
    double max_lag_ms = 0;
    double p99_lag_ms = 0;
    uint64_t lag_samples = 0;
    uint64_t flood_bytes = 0;
    double flood_seconds = 0;
    uint64_t rss_start_kb = 0;
    uint64_t rss_peak_kb = 0;
    uint64_t admitted = 0;
};

uint64_t resident_kb() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long pages = 0, resident = 0;
    const int n = std::fscanf(f, "%lu %lu", &pages, &resident);
    std::fclose(f);
    return n == 2 ? resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024 : 0;
}

// Echoes pings and counts the flood.
class ServerDelegate final : public testing::IgnoringDelegate {
public:
    std::atomic<uint64_t> flood_bytes{0};
    std::atomic<uint64_t> admitted{0};
    Clock::time_point first_flood{};
    bool flooding = false;

    bool admits_inbound() override {
        ++admitted;
        return true;
    }
    void on_frame(Connection& c, const Frame& frame) override {
        if (frame.type == kPing) {
            c.send(make_frame_word(kPing, 0, 0), frame.payload, 0, 0, 0);
            return;
        }
        if (!flooding) {
            flooding = true;
            first_flood = Clock::now();
        }
        flood_bytes.fetch_add(frame.payload.size(), std::memory_order_relaxed);
    }
};

// Runs the server until the control pipe ends, then writes its report.
[[noreturn]] void run_server(SOCKET listener, int control, int report) {
    rlimit limit{kServerDescriptors, kServerDescriptors};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
    NoiseSecurity security(make_identity(), "tolvenbridge/test");
    ServerDelegate delegate;
    Reactor reactor(0, &delegate, &security);
    reactor.set_listen_socket(listener);
    reactor.start();

    ServerReport out;
    out.rss_start_kb = resident_kb();
    // A task posted every 5 ms shows how late the loop runs what it is given.
    std::vector<double> lags;  // loop thread only
    std::atomic<bool> probing{true};
    std::atomic<uint64_t> peak_kb{out.rss_start_kb};
    std::thread prober([&] {
        while (probing.load()) {
            const Clock::time_point posted = Clock::now();
            reactor.post([&lags, posted] { lags.push_back(ms_since(posted)); });
            peak_kb.store(std::max(peak_kb.load(), resident_kb()));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    char byte;
    while (::read(control, &byte, 1) > 0) {
    }
    probing = false;
    prober.join();
    reactor.stop();
    out.max_lag_ms = lags.empty() ? 0 : *std::max_element(lags.begin(), lags.end());
    out.p99_lag_ms = percentile(lags, 0.99);
    out.lag_samples = lags.size();
    out.flood_bytes = delegate.flood_bytes.load();
    out.flood_seconds = delegate.flooding ? ms_since(delegate.first_flood) / 1000 : 0;
    out.rss_peak_kb = peak_kb.load();
    out.admitted = delegate.admitted.load();
    const bool written = ::write(report, &out, sizeof out) == static_cast<ssize_t>(sizeof out);
    ::_exit(written ? 0 : 4);
}

// ---- The peers, in the test process ----------------------------------------------------

// One authenticated peer that sends 64 KiB frames as fast as the server takes them.
class Flooder final : public testing::IgnoringDelegate {
public:
    explicit Flooder(uint8_t index) : reactor_(index, this, &security_) { reactor_.start(); }
    ~Flooder() override {
        stopping_ = true;
        reactor_.stop();
    }

    void dial(uint16_t port) { id_ = reactor_.start_dial("127.0.0.1", port, TransportKind::tcp, UdpDialOptions{}); }
    bool connected() const { return connected_.load(); }

    void on_connected(Connection& c) override {
        connected_ = true;
        pump(c);
    }
    void on_writable(Connection& c, bool writable) override {
        if (writable) pump(c);
    }

private:
    // Sends until the connection pauses; its resume sends the next batch.
    void pump(Connection& c) {
        for (int i = 0; i < 64 && !stopping_; ++i) {
            if (!c.send(make_frame_word(kBulk, 0, 0), payload_, 0, 0, 0)) return;
        }
        const uint64_t id = c.id();
        reactor_.post([this, id] {
            if (Connection* again = reactor_.lookup_connection(id)) pump(*again);
        });
    }

    NoiseSecurity security_{make_identity(), "tolvenbridge/test"};
    Reactor reactor_;
    Bytes payload_ = Bytes(kFloodFrame, 0xA5);
    uint64_t id_ = 0;
    std::atomic<bool> connected_{false};
    std::atomic<bool> stopping_{false};
};

// The legitimate peer: from 127.0.0.2 it connects, pings, and closes, again and again.
class LegitimatePeer final : public testing::IgnoringDelegate {
public:
    LegitimatePeer() : reactor_(7, this, &security_) { reactor_.start(); }
    ~LegitimatePeer() override { reactor_.stop(); }

    struct Figures {
        int attempts = 0;
        int connected = 0;
        std::vector<double> connect_ms;
        std::vector<double> rtt_ms;
        int lost_pings = 0;
    };

    // Rounds of connect, `pings` round trips, close, until `rounds` are done
    // or `budget` has passed.
    Figures run(uint16_t port, int rounds, int pings, std::chrono::milliseconds budget) {
        Figures f;
        const Clock::time_point end = Clock::now() + budget;
        while (f.attempts < rounds && Clock::now() < end) {
            ++f.attempts;
            const Clock::time_point start = Clock::now();
            const uint64_t id = connect(port);
            if (id == 0 || !wait_until([&] { return established_.load() == id; }, std::chrono::milliseconds(3000))) {
                reactor_.close_connection(id, CloseReason::LocalClose);
                continue;
            }
            ++f.connected;
            f.connect_ms.push_back(ms_since(start));
            for (int i = 0; i < pings && Clock::now() < end; ++i) {
                const uint64_t before = pongs_.load();
                reactor_.post([this, id] {
                    Connection* c = reactor_.lookup_connection(id);
                    if (c == nullptr) return;
                    sent_at_ = Clock::now();
                    c->send(make_frame_word(kPing, 0, 0), ping_, 0, 0, 0);
                });
                if (!wait_until([&] { return pongs_.load() > before; }, std::chrono::milliseconds(3000))) {
                    ++f.lost_pings;
                    break;
                }
                std::lock_guard lock(mutex_);
                f.rtt_ms.push_back(last_rtt_ms_);
            }
            reactor_.close_connection(id, CloseReason::LocalClose);
        }
        return f;
    }

    void on_connected(Connection& c) override { established_ = c.id(); }
    void on_frame(Connection&, const Frame& frame) override {
        if (frame.type != kPing) return;
        {
            std::lock_guard lock(mutex_);
            last_rtt_ms_ = ms_since(sent_at_);
        }
        ++pongs_;
    }

private:
    uint64_t connect(uint16_t port) {
        const SOCKET s = testing::connect_loopback_from("127.0.0.2", port, 3000);
        if (!is_valid_socket(s)) return 0;
        const uint64_t id = reactor_.take_id();
        reactor_.adopt_link(id, std::make_unique<TcpLink>(s, &reactor_), true, true);
        return id;
    }

    NoiseSecurity security_{make_identity(), "tolvenbridge/test"};
    Reactor reactor_;
    const Bytes ping_ = Bytes(100, 0x11);
    std::atomic<uint64_t> established_{0};
    std::atomic<uint64_t> pongs_{0};
    std::mutex mutex_;
    Clock::time_point sent_at_{};  // loop thread
    double last_rtt_ms_ = 0;        // under mutex_
};

// Half-open connections from 127.0.0.1, held open: half of them silent,
// half having sent most of a 60,000-byte first record (larger than any
// handshake message, within the old pre-session limit) that never ends.
class Crowd {
public:
    static constexpr uint32_t kRecord = 60000;
    static constexpr size_t kSent = 59000;

    ~Crowd() {
        for (int fd : fds_) ::close(fd);
    }
    void open(uint16_t port, int count) {
        sockaddr_storage to{};
        socklen_t length = 0;
        IpAddress::parse("127.0.0.1")->to_sockaddr(port, SocketFamily::IPv4, to, length);
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) break;
            ::connect(fd, reinterpret_cast<const sockaddr*>(&to), length);
            fds_.push_back(fd);
        }
        Bytes partial(kSent, 0x5C);
        partial[0] = static_cast<uint8_t>(kRecord >> 24);
        partial[1] = static_cast<uint8_t>(kRecord >> 16);
        partial[2] = static_cast<uint8_t>(kRecord >> 8);
        partial[3] = static_cast<uint8_t>(kRecord);
        for (size_t i = 0; i < fds_.size(); i += 2) {
            // A connect still pending takes nothing: that one stays silent.
            [[maybe_unused]] const ssize_t sent = ::send(fds_[i], partial.data(), partial.size(), MSG_NOSIGNAL);
        }
    }
    size_t size() const { return fds_.size(); }
    // How many the server has ended (readable with end of stream, or reset).
    size_t ended_by_server() const {
        std::vector<pollfd> fds;
        for (int fd : fds_) fds.push_back(pollfd{fd, POLLIN | POLLRDHUP, 0});
        ::poll(fds.data(), fds.size(), 0);
        size_t n = 0;
        for (const pollfd& p : fds) n += (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 ? 1 : 0;
        return n;
    }

private:
    std::vector<int> fds_;
};

void print(const char* phase, const LegitimatePeer::Figures& f) {
    std::printf("[%s] legitimate peer: %d/%d connected, connect median %.1f ms max %.1f ms; "
                "round trip median %.2f ms p99 %.2f ms max %.2f ms over %zu pings, %d unanswered\n",
                phase, f.connected, f.attempts, percentile(f.connect_ms, 0.5),
                f.connect_ms.empty() ? 0.0 : *std::max_element(f.connect_ms.begin(), f.connect_ms.end()),
                percentile(f.rtt_ms, 0.5), percentile(f.rtt_ms, 0.99),
                f.rtt_ms.empty() ? 0.0 : *std::max_element(f.rtt_ms.begin(), f.rtt_ms.end()), f.rtt_ms.size(),
                f.lost_pings);
}

// Bounds of the legitimate peer's experience: every attempt gets in and is
// answered; the median round trip stays under 50 ms, and no single one
// reaches a second.
void expect_responsive(const LegitimatePeer::Figures& f) {
    EXPECT_EQ(f.connected, f.attempts);
    EXPECT_EQ(f.lost_pings, 0);
    ASSERT_FALSE(f.rtt_ms.empty());
    EXPECT_LT(percentile(f.rtt_ms, 0.5), 50.0);
    EXPECT_LT(*std::max_element(f.rtt_ms.begin(), f.rtt_ms.end()), 1000.0);
    EXPECT_LT(*std::max_element(f.connect_ms.begin(), f.connect_ms.end()), 2000.0);
}

TEST(ReactorHostilePeers, ALegitimatePeerStaysResponsiveUnderAFloodAndAHalfOpenCrowd) {
    init_socket_library();
    // The crowd needs its 2,000 descriptors in this process.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t wanted = kCrowd + 512;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
        GTEST_SKIP() << "needs " << wanted << " descriptors; the hard limit is " << limit.rlim_max;
    }
    // In a network namespace of its own (where it may make one) the crowd's
    // ports and TIME_WAIT entries stay out of the host's loopback.
    if (::unshare(CLONE_NEWNET) == 0 && run_command("ip link set lo up").status != 0) {
        GTEST_SKIP() << "cannot bring up the loopback interface of the test's namespace";
    }

    const SOCKET listener = create_tcp_server_socket(0, 4096, "127.0.0.1", SocketFamily::IPv4);
    ASSERT_TRUE(is_valid_socket(listener));
    const uint16_t port = get_local_port(listener);
    int control[2], report[2];
    ASSERT_EQ(::pipe2(control, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    // No thread exists yet, so the child is a whole copy of this process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(control[1]);
        ::close(report[0]);
        run_server(listener, control[0], report[1]);
    }
    ::close(control[0]);
    ::close(report[1]);
    close_socket(listener);
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(limit.rlim_max, wanted);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    LegitimatePeer legitimate;
    const LegitimatePeer::Figures quiet = legitimate.run(port, 3, 20, std::chrono::milliseconds(5000));
    print("quiet", quiet);

    std::vector<std::unique_ptr<Flooder>> flooders;
    for (int i = 0; i < kFlooders; ++i) {
        flooders.push_back(std::make_unique<Flooder>(static_cast<uint8_t>(i + 1)));
        flooders.back()->dial(port);
    }
    ASSERT_TRUE(wait_until([&] {
        return std::all_of(flooders.begin(), flooders.end(), [](const auto& f) { return f->connected(); });
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the flood reaches its pace
    const LegitimatePeer::Figures flood = legitimate.run(port, 5, 20, std::chrono::milliseconds(8000));
    print("4 flooders", flood);

    Crowd crowd;
    crowd.open(port, kCrowd);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const LegitimatePeer::Figures crowded = legitimate.run(port, 5, 20, std::chrono::milliseconds(8000));
    print("4 flooders and 2,000 half-open", crowded);
    std::printf("[crowd] %zu opened, %zu ended by the server\n", crowd.size(), crowd.ended_by_server());

    ::close(control[1]);
    ServerReport server;
    const bool reported = ::read(report[0], &server, sizeof server) == static_cast<ssize_t>(sizeof server);
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    flooders.clear();
    ASSERT_TRUE(reported) << "the server child ended with status " << status;
    std::printf("[server] task lag max %.1f ms p99 %.1f ms (%llu samples); flood %.0f MB/s; "
                "resident %llu kB at start, peak %llu kB; %llu inbound connections admitted\n",
                server.max_lag_ms, server.p99_lag_ms, static_cast<unsigned long long>(server.lag_samples),
                server.flood_seconds > 0 ? static_cast<double>(server.flood_bytes) / 1e6 / server.flood_seconds : 0.0,
                static_cast<unsigned long long>(server.rss_start_kb), static_cast<unsigned long long>(server.rss_peak_kb),
                static_cast<unsigned long long>(server.admitted));

    expect_responsive(quiet);
    {
        SCOPED_TRACE("under the flood");
        expect_responsive(flood);
    }
    {
        SCOPED_TRACE("under the flood with the crowd on the listener");
        expect_responsive(crowded);
    }
    EXPECT_GT(server.flood_bytes, 0u);
}

}  // namespace
}  // namespace libkvel
