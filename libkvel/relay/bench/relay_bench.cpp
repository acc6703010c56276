// Throughput of a relayed circuit, in datagram mode (the relay's node
// forwards the two ends' UDP packets) and in stream mode (relay data frames
// over tcp links), and of a direct link between the same two nodes in the
// same run: the direct benchmarks run last, each dialing R to T straight,
// which replaces the relayed link. Beside each figure the CPU time of the
// relay X and of the two ends per byte moved, from the threads each node
// started (their scheduler statistics).
#include <benchmark/benchmark.h>

#include "libkvel/relay/relay_testing.h"

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace libkvel {
namespace {

constexpr uint8_t kType = 4;
constexpr size_t kFrame = 16384;
constexpr size_t kFramesPerRound = 64;  // 1 MiB a round

std::set<long> threads_now() {
    std::set<long> ids;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') ids.insert(std::stol(entry->d_name));
        }
        ::closedir(dir);
    }
    return ids;
}

// Nanoseconds on a CPU of the given threads so far.
uint64_t cpu_ns(const std::set<long>& threads) {
    uint64_t total = 0;
    for (long id : threads) {
        std::ifstream in("/proc/self/task/" + std::to_string(id) + "/schedstat");
        uint64_t ns = 0;
        if (in >> ns) total += ns;
    }
    return total;
}

// Starts the node and returns the threads it started.
std::set<long> start_counting(Node& node) {
    const std::set<long> before = threads_now();
    if (!node.start()) std::abort();
    std::set<long> added;
    for (long id : threads_now()) {
        if (!before.contains(id)) added.insert(id);
    }
    return added;
}

struct Trio {
    explicit Trio(TransportKind kind) {
        Logger::instance().set_level(LogLevel::Warn);
        RelayConfig carrier = testing::carrier_config();
        carrier.rate_bits_per_second = 0;  // measure the path, not the allowance
        carrier.max_lifetime_s = 0;
        x = std::make_unique<testing::RelayNode>(carrier);
        r = std::make_unique<testing::RelayNode>(testing::client_config());
        t = std::make_unique<testing::RelayNode>(testing::client_config());
        t->node.add_frame_handler(kType, [this](const Peer&, ByteView bytes) {
            received.fetch_add(bytes.size(), std::memory_order_relaxed);
        });
        x_threads = start_counting(x->node);
        r_threads = start_counting(r->node);
        t_threads = start_counting(t->node);
        if (!testing::connect_nodes(r->node, x->node, kind) || !testing::connect_nodes(t->node, x->node, kind)) {
            std::abort();
        }
        testing::wait_until([&] { return r->relay->is_relay(x->id()); });
        if (!r->relay->reach(t->id())) std::abort();
        const bool up = testing::wait_until([&] {
            const std::optional<PeerInfo> at_r = r->node.find_peer(t->id());
            return at_r && at_r->transport == static_cast<uint32_t>(TransportKind::relay) &&
                   t->node.find_peer(r->id());
        });
        if (!up) std::abort();
    }

    // One round of frames from R to T, sent as fast as R's queue takes them.
    void round() {
        static const Bytes frame(kFrame, 0x3c);
        const uint64_t target = sent + kFramesPerRound * kFrame;
        const PeerId to = t->id();
        for (size_t i = 0; i < kFramesPerRound; ++i) {
            while (!r->node.can_send(to)) std::this_thread::yield();
            r->node.send(to, kType, frame, {});
        }
        sent = target;
        testing::wait_until([&] { return received.load(std::memory_order_relaxed) >= target; },
                            std::chrono::milliseconds(60000));
    }

    std::unique_ptr<testing::RelayNode> x, r, t;
    std::set<long> x_threads, r_threads, t_threads;
    std::atomic<uint64_t> received{0};
    uint64_t sent = 0;
};

Trio& trio(TransportKind kind) {
    static std::unique_ptr<Trio> trios[2];
    std::unique_ptr<Trio>& made = trios[kind == TransportKind::udp ? 1 : 0];
    if (!made) made = std::make_unique<Trio>(kind);
    return *made;
}

void measure(benchmark::State& state, Trio& trio) {
    const uint64_t x0 = cpu_ns(trio.x_threads);
    const uint64_t r0 = cpu_ns(trio.r_threads);
    const uint64_t t0 = cpu_ns(trio.t_threads);
    const uint64_t relayed0 = trio.x->relay->bytes_relayed();
    for (auto _ : state) trio.round();
    const double bytes = static_cast<double>(state.iterations()) * kFramesPerRound * kFrame;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["x_ns_per_byte"] = static_cast<double>(cpu_ns(trio.x_threads) - x0) / bytes;
    state.counters["r_ns_per_byte"] = static_cast<double>(cpu_ns(trio.r_threads) - r0) / bytes;
    state.counters["t_ns_per_byte"] = static_cast<double>(cpu_ns(trio.t_threads) - t0) / bytes;
    state.counters["x_relayed_per_byte"] = static_cast<double>(trio.x->relay->bytes_relayed() - relayed0) / bytes;
}

void BM_Relayed(benchmark::State& state) {
    Trio& t = trio(static_cast<TransportKind>(state.range(0)));
    const std::optional<PeerInfo> info = t.r->node.find_peer(t.t->id());
    if (!info || info->transport != static_cast<uint32_t>(TransportKind::relay)) {
        state.SkipWithError("the peers are not relayed");
        return;
    }
    measure(state, t);
}

// R dials T straight; the direct link takes over from the relayed one.
void BM_Direct(benchmark::State& state) {
    const TransportKind kind = static_cast<TransportKind>(state.range(0));
    Trio& t = trio(kind);
    const bool direct = [&] {
        std::optional<PeerInfo> info = t.r->node.find_peer(t.t->id());
        if (info && info->transport == static_cast<uint32_t>(kind)) return true;
        t.r->node.dial(Address::from_host_port("127.0.0.1", t.t->node.listen_port()), kind, UdpDialOptions{});
        return testing::wait_until([&] {
            info = t.r->node.find_peer(t.t->id());
            return info && info->transport == static_cast<uint32_t>(kind);
        });
    }();
    if (!direct) {
        state.SkipWithError("no direct link");
        return;
    }
    measure(state, t);
}

// arg: 1 udp (datagram mode), 0 tcp (stream mode).
BENCHMARK(BM_Relayed)->Arg(1)->Arg(0)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Direct)->Arg(1)->Arg(0)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace libkvel

BENCHMARK_MAIN();
