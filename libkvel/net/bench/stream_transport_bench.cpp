// Two reactors linked over loopback TCP with Noise: bulk throughput of 64 KiB
// frames, the rate of 100-byte frames with the writes each flush takes and the
// allocations each frame costs, and the round trip of one 100-byte frame. The
// AEAD sealing 16 KiB on one core is measured beside them as the reference the
// bulk figure is held against, and the kernel's loopback TCP without any
// sealing as the ceiling beside it.

#include "libkvel/crypto/aead.h"
#include "libkvel/crypto/peer_id.h"
#include "libkvel/net/connection.h"
#include "libkvel/net/connection_delegate.h"
#include "libkvel/net/reactor.h"
#include "libkvel/net/stream_test_doubles.h"
#include "libkvel/net/stream_transport.h"
#include "libkvel/net/tcp_link.h"
#include "libkvel/net/testing/ceilings.h"
#include "libkvel/security/noise_security.h"

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <new>
#include <vector>

// Every allocation of the process is counted, so that a figure per frame shows.
namespace {
std::atomic<uint64_t> g_allocations{0};
}

__attribute__((noinline)) void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void* operator new[](std::size_t size) { return operator new(size); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace libkvel {
namespace {

using testing::make_identity;

double cpu_seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double process_cpu_seconds() { return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID); }

// Our TCP link with its system calls counted.
class CountingLink final : public Link {
public:
    CountingLink(SOCKET socket, Reactor* reactor, std::atomic<uint64_t>* writes, std::atomic<uint64_t>* reads)
        : inner_(socket, reactor), writes_(writes), reads_(reads) {}
    TransportKind kind() const override { return inner_.kind(); }
    LinkResult read(MutableByteView into) override {
        reads_->fetch_add(1, std::memory_order_relaxed);
        return inner_.read(into);
    }
    LinkResult write(const ByteView* pieces, size_t count) override {
        writes_->fetch_add(1, std::memory_order_relaxed);
        return inner_.write(pieces, count);
    }
    bool is_open() const override { return inner_.is_open(); }
    void set_want_write(bool want) override { inner_.set_want_write(want); }
    void set_want_read(bool want) override { inner_.set_want_read(want); }
    std::optional<Address> remote_address() const override { return inner_.remote_address(); }
    SOCKET socket() const override { return inner_.socket(); }
    void bind(uint64_t id, TransportSink* sink) override { inner_.bind(id, sink); }
    CloseReason close_reason() const override { return inner_.close_reason(); }
    PathStats path_stats() const override { return inner_.path_stats(); }
    void close(CloseReason reason) override { inner_.close(reason); }

private:
    TcpLink inner_;
    std::atomic<uint64_t>* writes_;
    std::atomic<uint64_t>* reads_;
};

// Counts what arrives and runs hooks on the loop thread.
class BenchDelegate final : public testing::IgnoringDelegate {
public:
    std::function<void(Connection&, const Frame&)> on_frame_hook;
    std::function<void(Connection&)> on_resume_hook;
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> connected{false};

    void on_connected(Connection&) override { connected = true; }
    void on_frame(Connection& c, const Frame& frame) override {
        bytes.fetch_add(frame.payload.size(), std::memory_order_relaxed);
        const uint64_t now = frames.fetch_add(1, std::memory_order_release) + 1;
        if (on_frame_hook) on_frame_hook(c, frame);
        arrivals_.reached(now);
    }
    // Blocks until `count` frames have arrived in all.
    void wait_for_frames(uint64_t count) { arrivals_.wait_for(count); }
    void on_writable(Connection& c, bool writable) override {
        if (writable && on_resume_hook) on_resume_hook(c);
    }

private:
    testing::CountWaiter arrivals_{frames};
};

// The median and 99th percentile of the round trips, in microseconds.
void report_round_trips(benchmark::State& state, std::vector<double>& rtts) {
    std::sort(rtts.begin(), rtts.end());
    if (!rtts.empty()) {
        state.counters["median_us"] = rtts[rtts.size() / 2];
        state.counters["p99_us"] = rtts[std::min(rtts.size() - 1, rtts.size() * 99 / 100)];
    }
}

template <typename Pred>
void spin_until(Pred pred) {
    while (!pred()) std::this_thread::yield();
}

// Sender A and receiver B over one loopback TCP connection, both adopted
// through counting links so that the writes show.
struct Pair {
    NoiseSecurity a_security{make_identity(), "tolvenbridge/bench"};
    NoiseSecurity b_security{make_identity(), "tolvenbridge/bench"};
    BenchDelegate a_delegate;
    BenchDelegate b_delegate;
    Reactor a{0, &a_delegate, &a_security};
    Reactor b{1, &b_delegate, &b_security};
    std::atomic<uint64_t> a_writes{0};
    std::atomic<uint64_t> b_writes{0};
    std::atomic<uint64_t> a_reads{0};
    std::atomic<uint64_t> b_reads{0};
    uint64_t a_id = 0;
    uint64_t b_id = 0;

    Pair() {
        const auto [client, server] = testing::connect_loopback_tcp();
        a.start();
        b.start();
        a_id = a.take_id();
        b_id = b.take_id();
        b.adopt_link(b_id, std::make_unique<CountingLink>(server, &b, &b_writes, &b_reads), false, true);
        a.adopt_link(a_id, std::make_unique<CountingLink>(client, &a, &a_writes, &a_reads), true, true);
        spin_until([&] { return a_delegate.connected.load() && b_delegate.connected.load(); });
    }
    ~Pair() {
        a.stop();
        b.stop();
    }
    Connection& a_connection() { return *a.lookup_connection(a_id); }
    // The CPU time a loop thread has used, read on that thread.
    static double loop_cpu_seconds(Reactor& reactor) {
        std::promise<double> seconds;
        reactor.post([&] { seconds.set_value(cpu_seconds(CLOCK_THREAD_CPUTIME_ID)); });
        return seconds.get_future().get();
    }
};

// Frames of `size` bytes from A to B, as fast as A's back-pressure allows.
class Pump {
public:
    Pump(Pair& pair, size_t size) : pair_(pair), payload_(size, 0xAB) {
        pair_.a_delegate.on_resume_hook = [this](Connection& c) { run(c); };
    }
    ~Pump() { pair_.a_delegate.on_resume_hook = nullptr; }
    // Sends `count` frames in tasks of at most `batch` frames each. The count
    // is set on the loop thread: a late resume of the previous round runs the
    // pump there too, and would otherwise write its 0 over the new count.
    void send(uint64_t count, uint64_t batch) {
        pair_.a.post([this, count, batch] {
            batch_ = batch;
            remaining_.store(count);
            run(pair_.a_connection());
        });
    }

private:
    void run(Connection& c) {
        uint64_t left = remaining_.load();
        for (uint64_t i = 0; left > 0 && i < batch_; ++i) {
            --left;
            if (!c.send(make_frame_word(3, 0, 0), payload_, 0, 0, 0)) {
                remaining_.store(left);
                return;  // paused: on_writable(true) runs the pump again
            }
        }
        remaining_.store(left);
        ++batches;
        if (left > 0) pair_.a.post([this] { run(pair_.a_connection()); });
    }

    Pair& pair_;
    Bytes payload_;
    uint64_t batch_ = 0;
    std::atomic<uint64_t> remaining_{0};

public:
    std::atomic<uint64_t> batches{0};
};

void BM_Bulk64KiB(benchmark::State& state) {
    Pair pair;
    Pump pump(pair, 65536);
    constexpr uint64_t kFrames = 512;  // 32 MiB per iteration
    const uint64_t writes_start = pair.a_writes.load();
    const uint64_t reads_start = pair.b_reads.load();
    const double cpu_start = process_cpu_seconds();
    const double sender_start = Pair::loop_cpu_seconds(pair.a);
    const double receiver_start = Pair::loop_cpu_seconds(pair.b);
    uint64_t total = 0;
    const auto wall_start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const uint64_t target = pair.b_delegate.frames.load() + kFrames;
        pump.send(kFrames, 64);
        pair.b_delegate.wait_for_frames(target);
        total += kFrames * 65536;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double cpu = process_cpu_seconds() - cpu_start;
    const double sender = Pair::loop_cpu_seconds(pair.a) - sender_start;
    const double receiver = Pair::loop_cpu_seconds(pair.b) - receiver_start;
    state.SetBytesProcessed(static_cast<int64_t>(total));
    testing::add_share_counters(state, static_cast<double>(total), wall, testing::CeilingPath::tcp);
    state.counters["cpu_ns_per_byte"] = cpu * 1e9 / static_cast<double>(total);
    // What each loop thread spends, its share of the kernel included; a
    // figure near the time per byte is the side that holds the link back.
    state.counters["sender_loop_ns_per_byte"] = sender * 1e9 / static_cast<double>(total);
    state.counters["receiver_loop_ns_per_byte"] = receiver * 1e9 / static_cast<double>(total);
    // The sender's gathered writes, full or not: the system calls per byte.
    const uint64_t writes = pair.a_writes.load() - writes_start;
    state.counters["bytes_per_write"] = writes > 0 ? static_cast<double>(total) / static_cast<double>(writes) : 0.0;
    // The receiver's reads, the ones that found nothing included.
    const uint64_t reads = pair.b_reads.load() - reads_start;
    state.counters["bytes_per_read"] = reads > 0 ? static_cast<double>(total) / static_cast<double>(reads) : 0.0;
}

// range(0): frames the pump hands over in one loop task, so in one flush.
void BM_SmallFrames100B(benchmark::State& state) {
    Pair pair;
    Pump pump(pair, 100);
    constexpr uint64_t kFrames = 20000;
    const uint64_t kBatch = static_cast<uint64_t>(state.range(0));
    // Warm-up: the buffers, caches and queues reach their working sizes.
    pump.send(kFrames, kBatch);
    pair.b_delegate.wait_for_frames(kFrames);
    const uint64_t writes_start = pair.a_writes.load();
    const uint64_t batches_start = pump.batches.load();
    const uint64_t allocations_start = g_allocations.load();
    uint64_t frames = 0;
    for (auto _ : state) {
        const uint64_t target = pair.b_delegate.frames.load() + kFrames;
        pump.send(kFrames, kBatch);
        pair.b_delegate.wait_for_frames(target);
        frames += kFrames;
    }
    const double writes = static_cast<double>(pair.a_writes.load() - writes_start);
    const double batches = static_cast<double>(pump.batches.load() - batches_start);
    state.SetItemsProcessed(static_cast<int64_t>(frames));
    // Each task of sends ends in one flush at the end of the loop pass.
    state.counters["writes_per_flush"] = batches > 0 ? writes / batches : 0.0;
    state.counters["frames_per_write"] = writes > 0 ? static_cast<double>(frames) / writes : 0.0;
    // Both reactors' allocations, the task that carries each batch included.
    state.counters["allocs_per_frame"] =
        static_cast<double>(g_allocations.load() - allocations_start) / static_cast<double>(frames);
}

// A sends one frame, B echoes it, and A sends the next as the echo arrives,
// so that each round trip runs between the two loops alone; 1000 per iteration.
void BM_PingPong100B(benchmark::State& state) {
    Pair pair;
    const Bytes payload(100, 0x11);
    pair.b_delegate.on_frame_hook = [&](Connection& c, const Frame& frame) {
        c.send(make_frame_word(3, 0, 0), frame.payload, 0, 0, 0);
    };
    constexpr uint64_t kRoundTrips = 1000;
    std::vector<double> rtts;
    rtts.reserve(1 << 22);
    std::chrono::steady_clock::time_point sent_at;
    std::atomic<uint64_t> target{0};
    auto ping = [&](Connection& c) {
        sent_at = std::chrono::steady_clock::now();
        c.send(make_frame_word(3, 0, 0), payload, 0, 0, 0);
    };
    pair.a_delegate.on_frame_hook = [&](Connection& c, const Frame&) {
        rtts.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent_at).count());
        if (pair.a_delegate.frames.load(std::memory_order_relaxed) < target.load(std::memory_order_acquire)) ping(c);
    };
    for (auto _ : state) {
        const uint64_t goal = pair.a_delegate.frames.load() + kRoundTrips;
        target.store(goal, std::memory_order_release);
        pair.a.post([&] { ping(pair.a_connection()); });
        pair.a_delegate.wait_for_frames(goal);
    }
    pair.a.stop();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRoundTrips));
    report_round_trips(state, rtts);
}

void BM_AeadSeal16KiB(benchmark::State& state) {
    uint8_t key[32] = {1};
    uint8_t nonce[12] = {2};
    std::vector<uint8_t> buffer(16384 + 16, 3);
    for (auto _ : state) {
        aead_seal_in_place(key, nonce, nullptr, 0, buffer.data(), 16384);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16384);
}

// A link in memory: the handshake's bytes go to the peer's queue, and once
// `discard` is set everything written is dropped, so that a transport alone
// can be measured.
class MemoryLink final : public testing::InMemoryLink {
public:
    MemoryLink(std::vector<uint8_t>* in, std::vector<uint8_t>* out) : in_(in), out_(out) {}
    bool discard = false;
    LinkResult read(MutableByteView into) override {
        if (in_->empty()) return {0, LinkStatus::WouldBlock};
        const size_t n = std::min(into.size(), in_->size());
        std::copy_n(in_->begin(), n, into.begin());
        in_->erase(in_->begin(), in_->begin() + static_cast<std::ptrdiff_t>(n));
        return {n, LinkStatus::Ok};
    }
    LinkResult write(const ByteView* pieces, size_t count) override {
        size_t n = 0;
        for (size_t i = 0; i < count; ++i) {
            if (!discard) out_->insert(out_->end(), pieces[i].begin(), pieces[i].end());
            n += pieces[i].size();
        }
        return {n, LinkStatus::Ok};
    }

private:
    std::vector<uint8_t>* in_;
    std::vector<uint8_t>* out_;
};

// A sending transport alone, without reactors, its peer's link dropping
// whatever it writes once the handshake is through.
struct AloneSender {
    NoiseSecurity a_security{make_identity(), "tolvenbridge/bench"};
    NoiseSecurity b_security{make_identity(), "tolvenbridge/bench"};
    std::vector<uint8_t> to_a, to_b;
    MemoryLink* a_raw = nullptr;
    std::unique_ptr<StreamTransport> a;
    std::unique_ptr<StreamTransport> b;
    testing::IgnoringSink a_sink, b_sink;

    AloneSender() {
        auto a_link = std::make_unique<MemoryLink>(&to_a, &to_b);
        a_raw = a_link.get();
        a = std::make_unique<StreamTransport>(std::move(a_link), true, &a_security);
        b = std::make_unique<StreamTransport>(std::make_unique<MemoryLink>(&to_b, &to_a), false, &b_security);
        a->bind(1, &a_sink);
        b->bind(2, &b_sink);
        b->start();
        a->on_writable();
        for (int i = 0; i < 8 && (!to_a.empty() || !to_b.empty()); ++i) {
            b->on_readable();
            a->on_readable();
        }
        a_raw->discard = true;
    }
};

// The sending transport alone: range(0) frames of 100 bytes sealed and
// written per flush. Shows what the transport itself allocates per small
// frame once warm.
void BM_TransportAlone100B(benchmark::State& state) {
    AloneSender s;
    const Bytes payload(100, 0x22);
    const uint64_t batch = static_cast<uint64_t>(state.range(0));
    auto round = [&] {
        for (uint64_t i = 0; i < batch; ++i) s.a->send(make_frame_word(3, 0, 0), payload, 0, 0, 0);
        s.a->flush();
    };
    for (int i = 0; i < 100; ++i) round();  // warm-up
    const uint64_t allocations_start = g_allocations.load();
    for (auto _ : state) round();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
    state.counters["allocs_per_frame"] = static_cast<double>(g_allocations.load() - allocations_start) /
                                         static_cast<double>(state.iterations() * batch);
}

// The sending transport alone with 64 KiB frames, each written in its send:
// the loop's own cost per byte of a bulk stream without the kernel's, the
// seal included (set against reference/aead_seal_16KiB_one_core).
void BM_TransportAlone64KiB(benchmark::State& state) {
    AloneSender s;
    const Bytes payload(65536, 0x33);
    for (int i = 0; i < 64; ++i) s.a->send(make_frame_word(3, 0, 0), payload, 0, 0, 0);  // warm-up
    for (auto _ : state) s.a->send(make_frame_word(3, 0, 0), payload, 0, 0, 0);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

// The same round trip over bare loopback TCP between two blocking threads:
// what the kernel alone costs.
void BM_RawTcpPingPong100B(benchmark::State& state) {
    const auto [client, server] = testing::connect_loopback_tcp();
    disable_nagle(client);
    disable_nagle(server);
    auto exchange = [](SOCKET s, uint8_t* buffer, bool send_first) {
        auto receive = [&] {
            size_t got = 0;
            while (got < 100) {
                const ssize_t n = ::recv(socket_fd(s), buffer + got, 100 - got, 0);
                if (n <= 0) return false;
                got += static_cast<size_t>(n);
            }
            return true;
        };
        if (!send_first && !receive()) return false;
        if (::send(socket_fd(s), buffer, 100, MSG_NOSIGNAL) != 100) return false;
        return !send_first || receive();
    };
    std::thread echo([&] {
        uint8_t buffer[100];
        while (exchange(server, buffer, false)) {
        }
    });
    std::vector<double> rtts;
    uint8_t buffer[100] = {};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        exchange(client, buffer, true);
        rtts.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    ::shutdown(socket_fd(client), SHUT_RDWR);
    echo.join();
    close_socket(client);
    close_socket(server);
    report_round_trips(state, rtts);
}

// The kernel's loopback TCP alone, 256 KiB writes of plain bytes: the ceiling
// of any TCP link on this machine, and what its sending core pays per byte
// before any sealing.
void BM_RawTcpBulk(benchmark::State& state) {
    testing::KernelCeiling tcp;
    for (auto _ : state) tcp = testing::measure_kernel_tcp(2.0);
    state.counters["MB_per_s"] = tcp.rate;
    state.counters["sender_cpu_ns_per_byte"] = tcp.send_ns_per_byte;
    state.counters["receiver_cpu_ns_per_byte"] = tcp.receive_ns_per_byte;
}

// Every ceiling the bulk figures are held against, measured in this run.
void BM_Ceilings(benchmark::State& state) {
    for (auto _ : state) testing::add_ceiling_counters(state, testing::process_ceilings());
}

BENCHMARK(BM_AeadSeal16KiB)->Name("reference/aead_seal_16KiB_one_core");
BENCHMARK(BM_Bulk64KiB)->Name("stream/bulk_64KiB_frames")->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SmallFrames100B)->Name("stream/frames_100B")->Arg(8)->Arg(256)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TransportAlone100B)->Name("stream/transport_alone_100B")->Arg(8)->Arg(256);
BENCHMARK(BM_TransportAlone64KiB)->Name("stream/transport_alone_64KiB");
BENCHMARK(BM_PingPong100B)->Name("stream/ping_pong_100B")->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawTcpPingPong100B)->Name("reference/raw_tcp_ping_pong_100B")->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawTcpBulk)->Name("reference/raw_tcp_bulk_256KiB_writes")->Iterations(1)->UseRealTime();
BENCHMARK(BM_Ceilings)->Name("reference/ceilings")->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace libkvel

BENCHMARK_MAIN();
