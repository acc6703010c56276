// Two calls meeting in a room through the project's server on loopback,
// from Call::create to both reporting joined, beside two bare nodes with
// only the rendezvous service meeting under a key through the same server,
// each iteration timing both. The goal: the call adds at most 20 % to the
// bare nodes' time ("call_over_bare" at most 1.2).
#include "engine/src/call/call_testing.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace tolvenbridge {
namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A node of the same protocol with the rendezvous service alone; counts the
// peers that connected to it.
struct BareNode {
    BareNode(const ServerAddress& server, const std::string& key)
        : node(testing::Outsider::node_config()) {
        libkvel::RendezvousConfig r;
        r.servers = {{server.host, server.port}};
        r.keys = {key};
        node.add_subsystem(std::make_unique<libkvel::Rendezvous>(r));
        node.add_connected_handler([this](const libkvel::Peer&) { ++connected; });
    }
    ~BareNode() { node.stop(); }
    libkvel::Node node;
    std::atomic<int> connected{0};
};

void BM_CallJoinedBesideBareNodes(benchmark::State& state) {
    testing::CallRig rig(0);
    if (!rig.started()) {
        state.SkipWithError("the server did not start");
        return;
    }
    const ServerAddress server = rig.server_address();
    double call_total = 0, bare_total = 0;
    for (auto _ : state) {
        {
            const std::string key = room_topic(new_room_id());
            const auto start = std::chrono::steady_clock::now();
            BareNode a(server, key), b(server, key);
            if (!a.node.start() || !b.node.start()) {
                state.SkipWithError("a bare node did not start");
                return;
            }
            const libkvel::PeerId a_id = a.node.local_id(), b_id = b.node.local_id();
            if (!testing::eventually([&] {
                    return a.node.find_peer(b_id).has_value() && b.node.find_peer(a_id).has_value();
                })) {
                state.SkipWithError("the bare nodes did not meet");
                return;
            }
            bare_total += seconds_since(start);
        }
        {
            rig.room = new_room_id();
            const size_t first = rig.size();
            const auto start = std::chrono::steady_clock::now();
            if (!rig.add() || !rig.add()) {
                state.SkipWithError("a call did not start");
                return;
            }
            const libkvel::PeerId a_id = rig.id(first), b_id = rig.id(first + 1);
            if (!testing::eventually([&] {
                    return rig.log(first).count(&testing::CallLog::joined, b_id) == 1 &&
                           rig.log(first + 1).count(&testing::CallLog::joined, a_id) == 1;
                })) {
                state.SkipWithError("the calls did not meet");
                return;
            }
            call_total += seconds_since(start);
            rig.drop(first);
            rig.drop(first + 1);
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["call_ms"] = call_total / n * 1000;
    state.counters["bare_ms"] = bare_total / n * 1000;
    state.counters["call_over_bare"] = bare_total > 0 ? call_total / bare_total : 0;
}
BENCHMARK(BM_CallJoinedBesideBareNodes)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace tolvenbridge

BENCHMARK_MAIN();
