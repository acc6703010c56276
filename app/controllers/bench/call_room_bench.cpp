// The GUI thread's side of a call: a task posted from an engine thread
// should run within 2 ms (p99) while the 60 ms member refresh of 50 members
// runs; 10,000 tasks of a call that was left are dropped within 20 ms; a
// refresh of 50 members that did not change takes at most 1 ms and tells
// the model's views nothing. Each goal is printed beside the figure.

#include "app/controllers/call_rig_testing.h"

#include <benchmark/benchmark.h>

#include <QAbstractItemModel>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using tolvenbridge::app::CallController;
using tolvenbridge::app::testing::ControllerRig;
using tolvenbridge::app::testing::RigMember;
using clock_type = std::chrono::steady_clock;

std::vector<libkvel::PeerId> fifty() {
    std::vector<libkvel::PeerId> ids;
    for (int i = 0; i < 50; ++i) {
        std::string hex(64, '0');
        hex[0] = "0123456789abcdef"[i / 16];
        hex[1] = "0123456789abcdef"[i % 16];
        ids.push_back(*libkvel::PeerId::from_hex(hex));
    }
    return ids;
}

// A controller in a room of its own whose member rows list 50 members.
RigMember& in_a_big_room(ControllerRig& rig) {
    RigMember& m = rig.add();
    m->create();
    const std::vector<libkvel::PeerId> ids = fifty();
    m->setMemberSources([ids] { return ids; }, [] { return std::vector<libkvel::PeerId>{}; });
    m->refreshMembers();
    return m;
}

void BM_PostWhileMembersRefresh(benchmark::State& state) {
    ControllerRig rig;
    if (!rig.ready()) {
        state.SkipWithError("no loopback server");
        return;
    }
    RigMember& m = in_a_big_room(rig);
    std::vector<double> latencies_ms;
    for (auto _ : state) {
        std::atomic<int> done{0};
        constexpr int kPosts = 200;
        std::thread engine([&] {
            for (int i = 0; i < kPosts; ++i) {
                const auto sent = clock_type::now();
                m->post(m->callGeneration(), [&, sent] {
                    latencies_ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - sent).count());
                    ++done;
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        while (done.load() < kPosts) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        engine.join();
    }
    std::sort(latencies_ms.begin(), latencies_ms.end());
    state.counters["p99_ms"] = latencies_ms.empty() ? 0 : latencies_ms[latencies_ms.size() * 99 / 100];
    state.counters["goal_p99_ms"] = 2;
}
BENCHMARK(BM_PostWhileMembersRefresh)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StaleTasksDropped(benchmark::State& state) {
    ControllerRig rig;
    if (!rig.ready()) {
        state.SkipWithError("no loopback server");
        return;
    }
    RigMember& m = rig.add();
    int ran = 0;
    for (auto _ : state) {
        state.PauseTiming();
        m->create();
        const uint64_t generation = m->callGeneration();
        for (int i = 0; i < 10'000; ++i) m->post(generation, [&] { ++ran; });
        m->leave();
        state.ResumeTiming();
        QCoreApplication::sendPostedEvents(m.controller.get());
    }
    if (ran != 0) state.SkipWithError("a stale task ran");
    state.counters["goal_ms"] = 20;
}
BENCHMARK(BM_StaleTasksDropped)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_SteadyRefreshOfFifty(benchmark::State& state) {
    ControllerRig rig;
    if (!rig.ready()) {
        state.SkipWithError("no loopback server");
        return;
    }
    RigMember& m = in_a_big_room(rig);
    QAbstractItemModel* model = m->members();
    int told = 0;
    QObject::connect(model, &QAbstractItemModel::dataChanged, [&] { ++told; });
    QObject::connect(model, &QAbstractItemModel::rowsInserted, [&] { ++told; });
    QObject::connect(model, &QAbstractItemModel::rowsRemoved, [&] { ++told; });
    QObject::connect(model, &QAbstractItemModel::modelReset, [&] { ++told; });
    for (auto _ : state) m->refreshMembers();
    state.counters["rows"] = model->rowCount();
    state.counters["notifications"] = told;
    state.counters["goal_ms"] = 1;
}
BENCHMARK(BM_SteadyRefreshOfFifty)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
