// Congestion control over the link simulator: goodput, queueing delay,
// retransmissions and Startup time of BBR and Reno on a 20 Mbit/s path
// with a 50 ms round trip at 0, 1 and 5 % random loss, and the shares of
// two competing flows. The figures are simulated time, not wall clock; the
// benchmark's own time is what one simulated run costs. Also the cost of
// processing one acknowledgement with tens of thousands of packets in
// flight.

#include <benchmark/benchmark.h>

#include <vector>

#include "libkvel/udp/bbr.h"
#include "libkvel/udp/loss_recovery.h"
#include "libkvel/udp/reno.h"
#include "libkvel/udp/testing/link_simulator.h"

namespace {

using namespace libkvel::udp;
using namespace libkvel::udp::testing;

constexpr uint64_t kRate = 2500000;  // 20 Mbit/s
constexpr int64_t kWarmUp = 5 * kSecond;
constexpr int64_t kMeasured = 25 * kSecond;

LinkConfig twenty_megabit(uint32_t loss_ppm) {
    LinkConfig link;
    link.rate = kRate;
    link.delay = 25 * kMs;  // each way: a 50 ms round trip
    link.loss_ppm = loss_ppm;
    link.seed = 7;
    return link;
}

bool in_startup(const Flow& flow) {
    const libkvel::cc::CongestionController& c = flow.recovery().controller();
    if (flow.config().controller == libkvel::cc::kChoiceReno) {
        return static_cast<const libkvel::cc::RenoController&>(c).in_slow_start();
    }
    return static_cast<const libkvel::cc::BbrController&>(c).state() == libkvel::cc::BbrController::State::Startup;
}

struct Figures {
    double share = 0;        // goodput over the measured span / link rate
    double added_delay_ms = 0;
    double retransmitted = 0;
    double startup_s = 0;    // time to leave Startup (Reno: slow start); -1 when it never did
};

// Runs the flows for the warm-up and the measured span; one Figures per flow.
std::vector<Figures> run(const LinkConfig& link, const std::vector<int>& controllers) {
    Simulator sim(link);
    const int64_t start = sim.now();
    std::vector<Flow*> flows;
    std::vector<int64_t> left_startup(controllers.size(), 0);
    for (size_t i = 0; i < controllers.size(); ++i) {
        FlowConfig fc;
        fc.controller = controllers[i];
        fc.id = i + 1;
        Flow& flow = sim.add_flow(fc);
        flow.set_ack_observer([&left_startup, i, start](Flow& f, int64_t now) {
            if (left_startup[i] == 0 && !in_startup(f)) left_startup[i] = now - start;
        });
        flows.push_back(&flow);
    }
    sim.run_until(start + kWarmUp);
    std::vector<uint64_t> received_at_warm;
    for (Flow* f : flows) received_at_warm.push_back(f->received_bytes());
    std::vector<int64_t> srtt_sum(flows.size(), 0);
    int samples = 0;
    for (int64_t t = start + kWarmUp; t < start + kWarmUp + kMeasured; t += 10 * kMs) {
        sim.run_until(t);
        for (size_t i = 0; i < flows.size(); ++i) srtt_sum[i] += flows[i]->recovery().srtt();
        ++samples;
    }
    sim.run_until(start + kWarmUp + kMeasured);
    std::vector<Figures> out;
    for (size_t i = 0; i < flows.size(); ++i) {
        Figures f;
        f.share = static_cast<double>(flows[i]->received_bytes() - received_at_warm[i]) /
                  (static_cast<double>(kRate) * kMeasured / kSecond);
        f.added_delay_ms = static_cast<double>(srtt_sum[i] / samples - sim.base_rtt()) / kMs;
        f.retransmitted = static_cast<double>(flows[i]->stats().retransmitted_bytes);
        f.startup_s = left_startup[i] == 0 ? -1.0 : static_cast<double>(left_startup[i]) / kSecond;
        out.push_back(f);
    }
    return out;
}

// args: controller (0 BBR, 1 Reno), loss in parts per million.
void BM_SingleFlow(benchmark::State& state) {
    const int controller = static_cast<int>(state.range(0));
    const LinkConfig link = twenty_megabit(static_cast<uint32_t>(state.range(1)));
    Figures f;
    for (auto _ : state) {
        f = run(link, {controller})[0];
    }
    state.SetLabel(controller == 1 ? "Reno" : "BBR");
    state.counters["loss_%"] = static_cast<double>(state.range(1)) / 10000;
    state.counters["goodput_share"] = f.share;
    // The same delivered bytes counted with their packets' headers: what the
    // controller made of the link.
    state.counters["link_share"] = f.share * Flow::kPacketSize / FlowConfig{}.payload;
    state.counters["added_delay_ms"] = f.added_delay_ms;
    state.counters["retransmitted_B"] = f.retransmitted;
    state.counters["startup_s"] = f.startup_s;
}
BENCHMARK(BM_SingleFlow)
    ->ArgsProduct({{0, 1}, {0, 10000, 50000}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Two flows started together on a clean path; args: the two controllers.
void BM_TwoFlows(benchmark::State& state) {
    const std::vector<int> controllers = {static_cast<int>(state.range(0)), static_cast<int>(state.range(1))};
    std::vector<Figures> f;
    for (auto _ : state) {
        f = run(twenty_megabit(0), controllers);
    }
    auto name = [](int c) { return c == 1 ? "Reno" : "BBR"; };
    state.SetLabel(std::string(name(controllers[0])) + " + " + name(controllers[1]));
    state.counters["share_first"] = f[0].share;
    state.counters["share_second"] = f[1].share;
    state.counters["added_delay_ms"] = (f[0].added_delay_ms + f[1].added_delay_ms) / 2;
}
BENCHMARK(BM_TwoFlows)->Args({0, 0})->Args({1, 1})->Args({0, 1})->Unit(benchmark::kMillisecond)->Iterations(1);

// A whole simulated minute of one BBR flow at 1 % loss: what a minute costs.
void BM_SimulatedMinute(benchmark::State& state) {
    for (auto _ : state) {
        Simulator sim(twenty_megabit(10000));
        Flow& flow = sim.add_flow(FlowConfig{});
        sim.run_until(sim.now() + 60 * kSecond);
        benchmark::DoNotOptimize(flow.received_bytes());
    }
}
BENCHMARK(BM_SimulatedMinute)->Unit(benchmark::kMillisecond);

class NullSink : public FrameSink {
public:
    void on_frames_acked(const FrameRing&, size_t, size_t) override {}
    void on_frames_lost(const FrameRing&, size_t, size_t) override {}
    bool has_pending() const override { return false; }
};

// One acknowledgement of the two oldest packets in flight, with the two
// packets sent after it, while range(0) packets stay in flight; the frame
// also repeats 31 older ranges, as a receiver's acknowledgements do.
void BM_AckWithPacketsInFlight(benchmark::State& state) {
    const uint64_t in_flight = static_cast<uint64_t>(state.range(0));
    NullSink sink;
    LossRecovery recovery(0, kSecond, 1);
    int64_t now = kSecond;
    auto send = [&] {
        FrameRecord f;
        f.length = 1180;
        f.value = recovery.next_packet_number() * 1180;
        recovery.add_frame(f);
        recovery.on_packet_sent(now, 1220, true, true, false);
    };
    for (uint64_t i = 0; i < in_flight; ++i) send();
    uint64_t acked_to = 0;  // first packet not yet acknowledged
    uint64_t lows[32];
    uint64_t highs[32];
    uint8_t frame[512];
    for (auto _ : state) {
        now += 8000;  // two packets at 300 Mbit/s
        lows[0] = acked_to > 1000 ? acked_to - 1000 : 0;
        highs[0] = acked_to + 1;
        for (size_t r = 1; r < 32; ++r) {
            highs[r] = lows[r - 1] >= 2 ? lows[r - 1] - 2 : 0;
            lows[r] = highs[r] >= 10 ? highs[r] - 10 : 0;
        }
        size_t n = 1;
        while (n < 32 && lows[n] < highs[n] && highs[n] + 2 <= lows[n - 1]) ++n;
        const uint8_t* end = write_ack_frame(frame, lows, highs, n, 0);
        FrameReader reader(frame, static_cast<size_t>(end - frame));
        ParsedFrame parsed;
        reader.next(parsed);
        recovery.on_ack_received(parsed.ack, now, sink);
        acked_to += 2;
        send();
        send();
    }
    state.counters["in_flight"] = static_cast<double>(recovery.bytes_in_flight() / 1220);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AckWithPacketsInFlight)->Arg(10000)->Arg(50000);

}  // namespace

BENCHMARK_MAIN();
