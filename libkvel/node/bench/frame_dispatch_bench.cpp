// Routing one received frame: by its type to a plain or a timed handler, by
// its channel id to a named channel, or to nobody. Heap allocations inside
// the timed loop are counted: routing must allocate nothing per frame. The
// reference is the handler called straight, the floor any routing sits on.
#include <benchmark/benchmark.h>

#include "libkvel/core/allocation_testing.h"
#include "libkvel/node/frame_dispatcher.h"

#include <string>

namespace libkvel {
namespace {

// A service's handler: touches the payload so the call is not optimised away.
struct Sink {
    uint64_t bytes = 0;
};

void run(benchmark::State& state, const FrameDispatcher& dispatcher, FrameWord word, bool expect_taken) {
    const uint8_t payload[64] = {};
    Peer peer;
    peer.id.bytes[0] = 1;
    const ReceivedFrame frame{word, ByteView(payload, sizeof payload), 0};
    const uint64_t before = testing::heap_allocations.load(std::memory_order_relaxed);
    uint64_t taken = 0;
    for (auto _ : state) {
        const bool handled = dispatcher.dispatch(peer, frame);
        taken += handled ? 1 : 0;
        benchmark::DoNotOptimize(handled);
    }
    const uint64_t allocations = testing::heap_allocations.load(std::memory_order_relaxed) - before;
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_frame"] =
        static_cast<double>(allocations) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
    if ((taken != 0) != expect_taken) state.SkipWithError("the frame was not routed as expected");
}

// A dispatcher as a call's node has it: the types its services take and a
// few named channels.
FrameDispatcher& loaded_dispatcher(Sink& sink) {
    static FrameDispatcher dispatcher;
    static bool filled = false;
    if (!filled) {
        filled = true;
        for (uint8_t type : {4, 8, 9, 10, 12}) {
            dispatcher.set_handler(type, [&sink](const Peer&, ByteView payload) { sink.bytes += payload.size(); });
        }
        dispatcher.set_timed_handler(11, [&sink](const Peer&, ByteView payload, std::chrono::steady_clock::time_point) {
            sink.bytes += payload.size();
        });
        for (int i = 0; i < 8; ++i) {
            dispatcher.add_channel("service/" + std::to_string(i),
                                   [&sink](const Peer&, ByteView payload) { sink.bytes += payload.size(); });
        }
        dispatcher.add_channel("tolvenbridge/people", [&sink](const Peer&, ByteView payload) { sink.bytes += payload.size(); });
    }
    return dispatcher;
}

Sink g_sink;

void BM_DispatchPlainType(benchmark::State& state) {
    run(state, loaded_dispatcher(g_sink), make_frame_word(10, 0, 0), true);
}
BENCHMARK(BM_DispatchPlainType);

void BM_DispatchTimedType(benchmark::State& state) {
    run(state, loaded_dispatcher(g_sink), make_frame_word(11, 0, 0), true);
}
BENCHMARK(BM_DispatchTimedType);

void BM_DispatchNamedChannel(benchmark::State& state) {
    run(state, loaded_dispatcher(g_sink), make_frame_word(1, 0, channel_id("tolvenbridge/people")), true);
}
BENCHMARK(BM_DispatchNamedChannel);

void BM_DispatchUnhandledType(benchmark::State& state) {
    run(state, loaded_dispatcher(g_sink), make_frame_word(3, 0, 0), false);
}
BENCHMARK(BM_DispatchUnhandledType);

void BM_DispatchUnknownChannel(benchmark::State& state) {
    run(state, loaded_dispatcher(g_sink), make_frame_word(1, 0, 12345), false);
}
BENCHMARK(BM_DispatchUnknownChannel);

// Reference: the same handler called straight, without any routing.
void BM_ReferenceDirectCall(benchmark::State& state) {
    const FrameHandler handler = [](const Peer&, ByteView payload) { g_sink.bytes += payload.size(); };
    const uint8_t payload[64] = {};
    const Peer peer;
    const uint64_t before = testing::heap_allocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        handler(peer, ByteView(payload, sizeof payload));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_frame"] =
        static_cast<double>(testing::heap_allocations.load(std::memory_order_relaxed) - before) /
        static_cast<double>(std::max<int64_t>(1, state.iterations()));
}
BENCHMARK(BM_ReferenceDirectCall);

}  // namespace
}  // namespace libkvel

BENCHMARK_MAIN();
