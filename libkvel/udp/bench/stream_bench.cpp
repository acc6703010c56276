// Stream bookkeeping under steady traffic: a send queue feeding a receiver in
// 1200-byte frames with a window of data in flight, acknowledged as it
// drains. Counts heap allocations inside the timed loop: the 16 KiB chunks
// recycle through the thread's pool, so steady streaming should allocate
// nothing. The reference is the two copies every byte costs at the least.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "libkvel/udp/chunk_pool.h"
#include "libkvel/udp/receive_budget.h"
#include "libkvel/core/ring.h"
#include "libkvel/udp/stream_receiver.h"
#include "libkvel/udp/stream_send_queue.h"
#include "libkvel/udp/varint.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

// Out of line, so that the compiler does not pair an inlined malloc with a
// delete expression and call it a mismatch.
[[gnu::noinline]] void* counted_allocate(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

[[gnu::noinline]] void counted_free(void* p) noexcept {
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
    return counted_allocate(size);
}
void* operator new[](std::size_t size) {
    return counted_allocate(size);
}
void operator delete(void* p) noexcept {
    counted_free(p);
}
void operator delete[](void* p) noexcept {
    counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    counted_free(p);
}

namespace {

using namespace libkvel::udp;
using libkvel::Ring;

constexpr size_t kFrame = 1200;
constexpr uint64_t kMessageLimit = 67108864;

class Stream {
public:
    explicit Stream(size_t payload, size_t in_flight, unsigned loss_per_mille)
        : message_(payload + 12), in_flight_(in_flight), loss_per_mille_(loss_per_mille) {
        uint8_t* at = write_varint(message_.data(), 4 + payload);
        const uint8_t header[4] = {3, 0, 0, 1};
        std::memcpy(at, header, 4);
        message_.resize(static_cast<size_t>(at + 4 - message_.data()) + payload, 0x5A);
    }

    // Queues one message and sends everything that is due, acknowledging
    // (or declaring lost) the oldest frames beyond the in-flight window.
    void step() {
        queue_.append(message_.data(), message_.size());
        queue_.mark_message_end();
        while (auto slice = queue_.next_to_send(kFrame)) {
            const uint64_t n = std::min<uint64_t>(slice->length, kFrame);
            queue_.copy_out(slice->offset, static_cast<size_t>(n), packet_);
            queue_.on_sent(*slice, n);
            const bool lost = loss_per_mille_ != 0 && rng_() % 1000 < loss_per_mille_;
            const bool taken = !lost && receiver_.on_data(slice->offset, packet_, static_cast<size_t>(n), budget_);
            flight_.push_back({slice->offset, n, taken});
            deliver();
            while (flight_.size() > in_flight_) {
                const Sent sent = flight_.front();
                flight_.pop_front();
                if (sent.taken) {
                    queue_.on_acked(sent.offset, sent.length);
                } else {
                    queue_.on_lost(sent.offset, sent.length);
                }
            }
        }
    }

    uint64_t delivered() const { return delivered_; }

private:
    struct Sent {
        uint64_t offset = 0;
        uint64_t length = 0;
        bool taken = false;
    };

    void deliver() {
        if (!receiver_.check_framing(kMessageLimit)) {
            std::abort();
        }
        const uint64_t complete = receiver_.framing_cursor();
        if (complete > receiver_.buffer_offset()) {
            const size_t n = static_cast<size_t>(complete - receiver_.buffer_offset());
            benchmark::DoNotOptimize(receiver_.buffer().data()[n - 1]);
            receiver_.consume(n);
            delivered_ += n;
        }
    }

    std::vector<uint8_t> message_;
    size_t in_flight_;
    unsigned loss_per_mille_;
    std::mt19937 rng_{1};
    StreamSendQueue queue_;
    StreamReceiver receiver_;
    SharedReceiveLimit shared_{uint64_t{64} << 20, 0};
    ReceiveBudget budget_{&shared_};
    Ring<Sent> flight_;
    uint64_t delivered_ = 0;
    uint8_t packet_[kFrame];
};

void run(benchmark::State& state, unsigned loss_per_mille) {
    const size_t payload = static_cast<size_t>(state.range(0));
    Stream stream(payload, 100, loss_per_mille);
    for (int i = 0; i < 200; ++i) {  // warm-up: rings, buffers and the pool reach their size
        stream.step();
    }
    const uint64_t before_bytes = stream.delivered();
    const uint64_t before = g_allocations.load();
    for (auto _ : state) {
        stream.step();
    }
    const uint64_t allocations = g_allocations.load() - before;
    state.SetBytesProcessed(static_cast<int64_t>(stream.delivered() - before_bytes));
    state.counters["allocations"] = static_cast<double>(allocations);
    state.counters["allocs_per_MB"] = benchmark::Counter(
        static_cast<double>(allocations) * 1e6 / static_cast<double>(std::max<uint64_t>(1, stream.delivered() - before_bytes)));
    state.counters["pool_kept"] = static_cast<double>(ChunkPool::local().kept());
    if (loss_per_mille == 0 && allocations != 0) {
        state.SkipWithError("steady streaming allocated");
    }
}

void BM_SteadyStream(benchmark::State& state) {
    run(state, 0);
}

// Out-of-order data is stored per segment, so losses do allocate: for comparison.
void BM_StreamWithLoss(benchmark::State& state) {
    run(state, 10);
}

// The least a stream can cost: each byte copied into the queue and out to the receiver.
void BM_TwoCopiesReference(benchmark::State& state) {
    const size_t payload = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> source(payload, 0x5A);
    std::vector<uint8_t> middle(payload);
    std::vector<uint8_t> sink(payload);
    for (auto _ : state) {
        std::memcpy(middle.data(), source.data(), payload);
        benchmark::ClobberMemory();
        std::memcpy(sink.data(), middle.data(), payload);
        benchmark::DoNotOptimize(sink.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload));
}

BENCHMARK(BM_SteadyStream)->Arg(1000)->Arg(16384)->Arg(262144);
BENCHMARK(BM_StreamWithLoss)->Arg(16384);
BENCHMARK(BM_TwoCopiesReference)->Arg(1000)->Arg(16384)->Arg(262144);

}  // namespace

BENCHMARK_MAIN();
