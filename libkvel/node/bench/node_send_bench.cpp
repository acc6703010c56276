// The node's send path: frames per second from 1, 4 and 8 application
// threads into one peer, over udp and over tcp, beside Connection::send
// called on the reactor thread in the same run (what posting costs), and a
// broadcast to 16 peers. Real nodes on loopback; a sender that is told the
// peer can take no more waits until it can, so queues stay bounded and the
// figure is what the path sustains.
#include <benchmark/benchmark.h>

#include "libkvel/net/connection.h"
#include "libkvel/node/node_testing.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace libkvel {
namespace {

constexpr uint8_t kType = 4;
constexpr size_t kPayload = 256;

// One sender node and `peers` receiver nodes over `kind`, each receiver
// counting the frames it got.
struct Mesh {
    Mesh(TransportKind kind, size_t peers) {
        Logger::instance().set_level(LogLevel::Warn);
        sender = std::make_unique<Node>(testing::loopback_node_config());
        if (!sender->start()) std::abort();
        for (size_t i = 0; i < peers; ++i) {
            receivers.push_back(std::make_unique<Node>(testing::loopback_node_config()));
            receivers.back()->add_frame_handler(kType, [this](const Peer&, ByteView) {
                received.fetch_add(1, std::memory_order_relaxed);
            });
            if (!receivers.back()->start() || !testing::connect_nodes(*sender, *receivers.back(), kind)) std::abort();
        }
    }
    ~Mesh() {
        for (auto& r : receivers) r->stop();
        sender->stop();
    }
    // Waits until every frame sent so far has arrived somewhere.
    void drain(uint64_t expected) const {
        testing::wait_until([&] { return received.load(std::memory_order_relaxed) >= expected; },
                            std::chrono::milliseconds(30000));
    }

    std::unique_ptr<Node> sender;
    std::vector<std::unique_ptr<Node>> receivers;
    std::atomic<uint64_t> received{0};
};

Mesh& mesh(TransportKind kind, size_t peers) {
    static std::unique_ptr<Mesh> meshes[2][2];
    std::unique_ptr<Mesh>& m = meshes[static_cast<int>(kind)][peers > 1 ? 1 : 0];
    if (!m) m = std::make_unique<Mesh>(kind, peers);
    return *m;
}

const uint8_t kBytes[kPayload] = {};

void BM_SendFromThreads(benchmark::State& state) {
    const TransportKind kind = static_cast<TransportKind>(state.range(0));
    Mesh& m = mesh(kind, 1);
    const PeerId to = m.receivers.front()->local_id();
    for (auto _ : state) {
        while (!m.sender->can_send(to)) std::this_thread::yield();
        m.sender->send(to, kType, ByteView(kBytes, kPayload), {});
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPayload));
}

// The same frames handed to the connection by a task on its own reactor,
// re-posting itself while the connection pauses; the benchmark thread waits
// for each batch.
void BM_SendOnReactorThread(benchmark::State& state) {
    const TransportKind kind = static_cast<TransportKind>(state.range(0));
    Mesh& m = mesh(kind, 1);
    const PeerId to = m.receivers.front()->local_id();
    const LinkHandle link = *NodeTestAccess::peers(*m.sender).connection_of(to);
    Reactor& reactor = NodeTestAccess::reactor(*m.sender, link.reactor);
    constexpr int kBatch = 1024;
    for (auto _ : state) {
        std::atomic<bool> done{false};
        auto left = std::make_shared<int>(kBatch);
        std::function<void()> step = [&, left] {
            Connection* connection = reactor.lookup_connection(link.connection);
            if (connection == nullptr) {
                done = true;
                return;
            }
            while (*left > 0) {
                --*left;
                if (!connection->send(make_frame_word(kType, 0, 0), ByteView(kBytes, kPayload), 0, 0, 0)) break;
            }
            if (*left == 0) {
                done = true;
            } else {
                reactor.add_timer(0, step);
            }
        };
        reactor.post(step);
        while (!done.load()) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(kPayload));
}

void BM_BroadcastTo16(benchmark::State& state) {
    const TransportKind kind = static_cast<TransportKind>(state.range(0));
    Mesh& m = mesh(kind, 16);
    // A broadcast leaves the senders' queued-byte counts alone, so the
    // window is kept here: at most kWindow broadcasts not yet received.
    constexpr uint64_t kWindow = 256;
    const uint64_t base = m.received.load();
    uint64_t frames = 0;
    for (auto _ : state) {
        while (base + frames > m.received.load(std::memory_order_relaxed) + kWindow * 16) std::this_thread::yield();
        m.sender->broadcast(kType, ByteView(kBytes, kPayload), {});
        frames += 16;
    }
    m.drain(base + frames);
    state.SetItemsProcessed(static_cast<int64_t>(frames));
}

BENCHMARK(BM_SendOnReactorThread)->Arg(0)->Arg(1)->ArgName("udp")->UseRealTime();
BENCHMARK(BM_SendFromThreads)->Arg(0)->Arg(1)->ArgName("udp")->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_BroadcastTo16)->Arg(0)->Arg(1)->ArgName("udp")->UseRealTime();

}  // namespace
}  // namespace libkvel

BENCHMARK_MAIN();
