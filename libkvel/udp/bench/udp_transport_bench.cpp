// Two reactors over loopback: one reliable stream of 64 KiB frames over the
// UDP transport with Noise (BBR and Reno, segmentation and receive offload
// on and off), beside the same stream over our TCP link, with bytes per
// second, each side's CPU per byte and the datagrams each send and receive
// system call moved, and the whole process's CPU per byte (a crypto
// worker's is in neither loop's). Then the share of live messages (30 a
// second, 10 to 100 KB, deadlines of 60, 80 and 200 ms on a 40 ms round
// trip) that arrive in time over a lossy path in virtual time, with repair
// symbols and without, and how long they took.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libkvel/core/steady_clock.h"
#include "libkvel/net/connection.h"
#include "libkvel/net/connection_delegate.h"
#include "libkvel/net/reactor.h"
#include "libkvel/net/stream_test_doubles.h"
#include "libkvel/net/tcp_link.h"
#include "libkvel/net/testing/ceilings.h"
#include "libkvel/net/udp_socket.h"
#include "libkvel/udp/connection_pair_testing.h"
#include "libkvel/udp/mux_test_support.h"
#include "libkvel/udp/udp_multiplexer.h"

namespace libkvel {
namespace {

constexpr size_t kFrame = 64 * 1024;
constexpr uint64_t kFramesPerIteration = 128;  // 8 MiB
constexpr uint8_t kPingType = 2;

// The frames that arrive, and a hook that refills the sender when its
// connection drains below the pause mark.
class StreamDelegate final : public testing::IgnoringDelegate {
public:
    std::function<void(Connection&)> resume;
    std::atomic<uint64_t> frames{0};
    std::atomic<int> connected{0};
    // Pings go back on their connection (the ping's far end), uncounted, so
    // that a bulk receiver's count stays the bulk's.
    bool echo = false;
    std::atomic<int64_t> last_arrival{0};

    void on_connected(Connection&) override { ++connected; }
    void on_frame(Connection& c, const Frame& f) override {
        last_arrival.store(steady_now_ns());
        if (echo && f.type == kPingType) {
            c.send(make_frame_word(f.type, 0, 0), Bytes(f.payload.begin(), f.payload.end()), 0, 0, 0);
            return;
        }
        arrivals_.reached(frames.fetch_add(1) + 1);
    }
    void await(uint64_t count) { arrivals_.wait_for(count); }
    void on_writable(Connection& c, bool writable) override {
        if (writable && resume) resume(c);
    }

private:
    testing::CountWaiter arrivals_{frames};
};

struct Node {
    explicit Node(uint8_t index) : security(testing::make_provider(true, "tolvenbridge/bench")),
                                   reactor(index, &delegate, security.get()) {}
    ~Node() { reactor.stop(); }

    // The CPU time the loop thread has used.
    double loop_cpu_seconds() {
        return testing_on_loop([] {
            timespec t{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
        });
    }
    template <typename Fn>
    auto testing_on_loop(Fn fn) -> decltype(fn()) {
        std::mutex m;
        std::condition_variable done;
        bool finished = false;
        decltype(fn()) result{};
        reactor.post([&] {
            result = fn();
            std::lock_guard lock(m);
            finished = true;
            done.notify_all();
        });
        std::unique_lock lock(m);
        done.wait(lock, [&] { return finished; });
        return result;
    }

    // Of the connection under `id`.
    PathStats path_stats() {
        return testing_on_loop([&] {
            Connection* c = reactor.lookup_connection(id);
            return c != nullptr ? c->transport().path_stats() : PathStats{};
        });
    }

    std::unique_ptr<SecurityProvider> security;
    StreamDelegate delegate;
    Reactor reactor;
    UdpMultiplexer* mux = nullptr;
    std::atomic<uint64_t> id{0};  // read on the loop by the refill hook
};

// Sender a, receiver b.
struct Link {
    Node a{0};
    Node b{1};
    Bytes payload = Bytes(kFrame, 0x5A);
    std::atomic<uint64_t> to_send{0};

    void start() {
        // Only the bulk connection refills: the sender may hold others.
        a.delegate.resume = [this](Connection& c) {
            if (c.id() == a.id.load()) fill(c);
        };
        a.reactor.start();
        b.reactor.start();
    }
    void wait_connected() {
        while (a.delegate.connected.load() == 0 || b.delegate.connected.load() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Queues frames until the connection pauses; on_writable goes on.
    void fill(Connection& c) {
        while (to_send.load() > 0) {
            to_send.fetch_sub(1);
            if (!c.send(make_frame_word(1, 0, 0), payload, 0, 0, 0)) return;
        }
    }
    void send(uint64_t frames) {
        to_send = frames;
        a.reactor.post([this] {
            if (Connection* c = a.reactor.lookup_connection(a.id)) fill(*c);
        });
    }
};

void attach_udp(Node& node, uint8_t congestion_control, bool offload) {
    UdpTransportConfig config;
    config.offload = offload ? 1 : 0;
    SOCKET s = create_udp_socket(0, "127.0.0.1", SocketFamily::IPv4);
    auto mux = std::make_unique<UdpMultiplexer>(s, SocketFamily::IPv4, node.reactor, *node.security, config,
                                                congestion_control);
    node.mux = mux.get();
    node.reactor.set_udp_mux(std::move(mux));
}

// The CPU time of every thread of the process: both loops, the crypto
// workers (spinning included) and the benchmark's own.
double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void run_bulk(benchmark::State& state, Link& link, testing::CeilingPath path) {
    uint64_t expected = link.b.delegate.frames.load();
    const auto wall_start = std::chrono::steady_clock::now();
    const double a_cpu = link.a.loop_cpu_seconds();
    const double b_cpu = link.b.loop_cpu_seconds();
    const double all_cpu = process_cpu_seconds();
    for (auto _ : state) {
        expected += kFramesPerIteration;
        link.send(kFramesPerIteration);
        link.b.delegate.await(expected);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double bytes = static_cast<double>(state.iterations() * kFramesPerIteration * kFrame);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    testing::add_share_counters(state, bytes, wall, path);
    state.counters["sender_cpu_ns_per_byte"] = (link.a.loop_cpu_seconds() - a_cpu) * 1e9 / bytes;
    state.counters["receiver_cpu_ns_per_byte"] = (link.b.loop_cpu_seconds() - b_cpu) * 1e9 / bytes;
    state.counters["process_cpu_ns_per_byte"] = (process_cpu_seconds() - all_cpu) * 1e9 / bytes;
}

void BM_UdpStream(benchmark::State& state) {
    const auto cc = static_cast<uint8_t>(state.range(0));
    const bool offload = state.range(1) != 0;
    state.SetLabel(std::string(cc == 1 ? "reno" : "bbr") + (offload ? " offload" : " no offload"));
    Link link;
    attach_udp(link.a, cc, offload);
    attach_udp(link.b, cc, offload);
    link.start();
    link.a.id = link.a.reactor.start_dial("127.0.0.1", get_local_port(link.b.mux->socket()), TransportKind::udp,
                                          UdpDialOptions{3, 500, true});
    link.wait_connected();
    const udp::BatchCounters sent_before = link.a.testing_on_loop([&] { return link.a.mux->send_counters(); });
    const udp::BatchCounters received_before = link.b.testing_on_loop([&] { return link.b.mux->receive_counters(); });
    run_bulk(state, link, testing::CeilingPath::udp);
    const udp::BatchCounters sent = link.a.testing_on_loop([&] { return link.a.mux->send_counters(); });
    const udp::BatchCounters received = link.b.testing_on_loop([&] { return link.b.mux->receive_counters(); });
    const auto ratio = [](uint64_t datagrams, uint64_t calls) {
        return calls == 0 ? 0.0 : static_cast<double>(datagrams) / static_cast<double>(calls);
    };
    state.counters["datagrams_per_send"] =
        ratio(sent.datagrams_sent - sent_before.datagrams_sent, sent.send_calls - sent_before.send_calls);
    state.counters["datagrams_per_receive"] =
        ratio(received.datagrams_received - received_before.datagrams_received,
              received.receive_calls - received_before.receive_calls);
}
BENCHMARK(BM_UdpStream)
    ->ArgNames({"reno", "offload"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_TcpStream(benchmark::State& state) {
    state.SetLabel("the reference: our TCP link with Noise");
    Link link;
    const auto [client, server] = testing::connect_loopback_tcp();
    link.start();
    link.a.id = link.a.reactor.take_id();
    const uint64_t b_id = link.b.reactor.take_id();
    link.b.reactor.adopt_link(b_id, std::make_unique<TcpLink>(server, &link.b.reactor), false, true);
    link.a.reactor.adopt_link(link.a.id, std::make_unique<TcpLink>(client, &link.a.reactor), true, true);
    link.wait_connected();
    run_bulk(state, link, testing::CeilingPath::tcp);
}
BENCHMARK(BM_TcpStream)->UseRealTime()->Unit(benchmark::kMillisecond);

// Every ceiling the bulk figures are held against, measured in this run.
void BM_Ceilings(benchmark::State& state) {
    for (auto _ : state) testing::add_ceiling_counters(state, testing::process_ceilings());
}
BENCHMARK(BM_Ceilings)->Name("reference/ceilings")->Iterations(1)->UseRealTime();

// Live messages over an in-memory path with 20 ms each way and the given
// loss in both directions, in virtual time: 300 messages of 10 to 100 KB,
// 30 a second, each with the given deadline, after a warm-up transfer that
// lets the round trip and the loss estimate form. Each case runs ten seeds
// (loss pattern and sizes) to past the last deadline and reports the median
// share delivered in time, the lowest share, and the delivery times of all
// seeds' delivered messages (send to hand-on).
struct LiveRun {
    double in_time = 0;    // share of the messages
    double delivered = 0;  // share, late ones included
    std::vector<double> delivery_ms;
    uint64_t repair_bytes = 0;
    uint64_t expired = 0;
};

LiveRun run_live(bool repair, double loss, int64_t lifetime, uint32_t seed) {
    constexpr int64_t kMs = udp::ConnectionPair::kMs;
    constexpr int kMessages = 300;
    constexpr int64_t kInterval = 1'000 * kMs / 30;
    UdpConnectionSettings settings;  // BBR
    settings.repair = repair ? 1 : 0;
    udp::ConnectionPair pair(settings);
    pair.delay = 20 * kMs;
    pair.establish();
    std::mt19937 rng(seed);
    std::bernoulli_distribution lost(loss);
    pair.filter = [&](bool, const Address&, Bytes&, Address&) { return !lost(rng); };
    pair.dialer->send_message(make_frame_word(1, 0, 0), Bytes(1 << 20, 1));
    pair.dialer->flush(pair.now);
    pair.run_until(pair.now + 3000 * kMs);
    pair.accept_sink.frames.clear();

    std::uniform_int_distribution<size_t> size(10000, 100000);
    std::vector<int64_t> sent_at;
    for (int i = 0; i < kMessages; ++i) {
        sent_at.push_back(pair.now);
        pair.dialer->send_live(make_frame_word(11, 0, static_cast<uint16_t>(i)), Bytes(size(rng), 2),
                               static_cast<uint64_t>(pair.now + lifetime), 0, 1);
        pair.dialer->flush(pair.now);
        pair.run_until(pair.now + kInterval);
    }
    // Whatever can still arrive in time does so by the last deadline.
    pair.run_until(sent_at.back() + lifetime + kMs);

    LiveRun run;
    size_t in_time = 0;
    for (const auto& f : pair.accept_sink.frames) {
        const int64_t took = f.at - sent_at.at(f.channel);
        if (took <= lifetime) ++in_time;
        run.delivery_ms.push_back(static_cast<double>(took) / static_cast<double>(kMs));
    }
    run.in_time = static_cast<double>(in_time) / kMessages;
    run.delivered = static_cast<double>(pair.accept_sink.frames.size()) / kMessages;
    const PathStats stats = pair.dialer->path_stats();
    run.repair_bytes = stats.repair;
    run.expired = stats.live_expired;
    return run;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    const size_t m = v.size() / 2;
    return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Nearest rank of the sorted values.
double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

void BM_LiveInTime(benchmark::State& state) {
    const bool repair = state.range(0) != 0;
    const double loss = static_cast<double>(state.range(1)) / 100.0;
    const int64_t lifetime = state.range(2) * udp::ConnectionPair::kMs;
    state.SetLabel(repair ? "with repair" : "without repair");
    constexpr uint32_t kSeeds = 10;
    std::vector<double> in_time, delivered, repair_bytes, expired, delivery_ms;
    for (auto _ : state) {
        in_time.clear();
        delivered.clear();
        repair_bytes.clear();
        expired.clear();
        delivery_ms.clear();
        for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
            const LiveRun run = run_live(repair, loss, lifetime, seed);
            in_time.push_back(run.in_time);
            delivered.push_back(run.delivered);
            repair_bytes.push_back(static_cast<double>(run.repair_bytes));
            expired.push_back(static_cast<double>(run.expired));
            delivery_ms.insert(delivery_ms.end(), run.delivery_ms.begin(), run.delivery_ms.end());
        }
    }
    std::sort(delivery_ms.begin(), delivery_ms.end());
    state.counters["in_time_median"] = median(in_time);
    state.counters["in_time_lowest"] = *std::min_element(in_time.begin(), in_time.end());
    state.counters["delivered_median"] = median(delivered);
    state.counters["delivered_p50_ms"] = percentile(delivery_ms, 50);
    state.counters["delivered_p90_ms"] = percentile(delivery_ms, 90);
    state.counters["delivered_p99_ms"] = percentile(delivery_ms, 99);
    state.counters["delivered_max_ms"] = delivery_ms.empty() ? 0 : delivery_ms.back();
    state.counters["repair_bytes_median"] = median(repair_bytes);
    state.counters["expired_median"] = median(expired);
}
BENCHMARK(BM_LiveInTime)
    ->ArgNames({"repair", "loss_percent", "deadline_ms"})
    ->ArgsProduct({{1, 0}, {5}, {60, 80, 200}})
    ->Args({1, 0, 60})
    ->Args({1, 0, 200})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The round trip of a 32-byte ping from a third node to the bulk sender or
// to the bulk receiver, on its own connection, while the sender streams to
// the receiver as in BM_UdpStream (BBR, offload on), and without the bulk
// for comparison; one ping every 2 ms, after the bulk has run for half a
// second.
// TB_CRYPTO_WORKERS chooses the workers. Beside the percentiles: the ping's
// way to the pinged node alone, how late the pinger's loop took it (p99),
// how late a task posted to the pinged loop runs (whether its loop thread
// is what holds the ping), what the ping connection lost (a lost ping waits
// for recovery, not for a loop) and its round trip, and the bulk
// connection's smoothed round trip and bytes in flight at the end.
void BM_PingDuringBulk(benchmark::State& state) {
    const bool with_bulk = state.range(0) != 0;
    const bool to_receiver = state.range(1) != 0;
    const std::string to = to_receiver ? "receiver" : "sender";
    state.SetLabel(with_bulk ? "ping to the bulk " + to + " on a second connection" : "ping to the " + to + ", no bulk");
    Link link;
    attach_udp(link.a, 0, true);
    attach_udp(link.b, 0, true);
    Node pinger(2);
    attach_udp(pinger, 0, true);
    Node& pinged = to_receiver ? link.b : link.a;
    pinged.delegate.echo = true;
    link.start();
    pinger.reactor.start();
    link.a.id = link.a.reactor.start_dial("127.0.0.1", get_local_port(link.b.mux->socket()), TransportKind::udp,
                                          UdpDialOptions{3, 500, true});
    link.wait_connected();
    pinger.id = pinger.reactor.start_dial("127.0.0.1", get_local_port(pinged.mux->socket()), TransportKind::udp,
                                          UdpDialOptions{3, 500, true});
    while (pinger.delegate.connected.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bulk_frames{0};
    std::thread bulk([&] {
        uint64_t expected = link.b.delegate.frames.load();
        while (with_bulk && !stop.load()) {
            expected += kFramesPerIteration;
            link.send(kFramesPerIteration);
            link.b.delegate.await(expected);
            bulk_frames = expected;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Bytes ping(32, 0x11);
    std::vector<double> rtt_ms, way_ms, lag_ms, start_ms;
    uint64_t pongs = 0;
    const uint64_t bulk_before = bulk_frames.load();
    const auto bulk_start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const int64_t sent = steady_now_ns();
        std::atomic<int64_t> left{0};
        pinger.reactor.post([&] {
            left.store(steady_now_ns());
            if (Connection* c = pinger.reactor.lookup_connection(pinger.id)) c->send(make_frame_word(kPingType, 0, 0), ping, 0, 0, 0);
        });
        pinger.delegate.await(++pongs);
        rtt_ms.push_back(static_cast<double>(pinger.delegate.last_arrival.load() - sent) / 1e6);
        way_ms.push_back(static_cast<double>(pinged.delegate.last_arrival.load() - sent) / 1e6);
        start_ms.push_back(static_cast<double>(left.load() - sent) / 1e6);
        const int64_t posted = steady_now_ns();
        lag_ms.push_back(static_cast<double>(pinged.testing_on_loop([] { return steady_now_ns(); }) - posted) / 1e6);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::sort(lag_ms.begin(), lag_ms.end());
    state.counters["pinged_loop_lag_p50_ms"] = percentile(lag_ms, 50);
    state.counters["pinged_loop_lag_p99_ms"] = percentile(lag_ms, 99);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - bulk_start).count();
    const PathStats bulk_path = link.a.path_stats();
    state.counters["bulk_srtt_ms"] = bulk_path.smoothed_rtt_us / 1e3;
    state.counters["bulk_in_flight_bytes"] = static_cast<double>(bulk_path.in_flight);
    const PathStats ping_path = pinger.path_stats();
    state.counters["ping_lost_bytes"] = static_cast<double>(ping_path.lost);
    state.counters["ping_srtt_ms"] = ping_path.smoothed_rtt_us / 1e3;
    const double bulk_bytes = static_cast<double>((bulk_frames.load() - bulk_before) * kFrame);
    stop = true;
    bulk.join();
    std::sort(rtt_ms.begin(), rtt_ms.end());
    state.counters["ping_p50_ms"] = percentile(rtt_ms, 50);
    state.counters["ping_p99_ms"] = percentile(rtt_ms, 99);
    std::sort(way_ms.begin(), way_ms.end());
    state.counters["ping_there_p50_ms"] = percentile(way_ms, 50);
    state.counters["ping_there_p99_ms"] = percentile(way_ms, 99);
    std::sort(start_ms.begin(), start_ms.end());
    state.counters["ping_start_p99_ms"] = percentile(start_ms, 99);
    state.counters["ping_max_ms"] = rtt_ms.empty() ? 0 : rtt_ms.back();
    state.counters["bulk_MB_per_s"] = bulk_bytes / seconds / 1e6;
}
BENCHMARK(BM_PingDuringBulk)
    ->ArgNames({"bulk", "to_receiver"})
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->Iterations(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace libkvel

BENCHMARK_MAIN();
