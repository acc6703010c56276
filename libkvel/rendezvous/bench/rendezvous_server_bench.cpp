// The rendezvous server under load: 1,000 client nodes in this process, each
// connected over loopback TCP to one server node with one reactor thread,
// watch 4 keys and register 16 (rooms of four clients share their 16 keys,
// and each client watches the first key of the next four rooms, so
// registrations tell holders and notify watchers as they would in use).
// Registrations per second run from the first frame sent to the moment the
// server holds all 16,000. The heap's growth over the first round, per
// client, is what the server's tables (and whatever else the round left
// behind) cost; the growth while the clients connected, per client, is both
// ends of a link with its Noise sessions and buffers, for scale.
#include <benchmark/benchmark.h>

#include "libkvel/node/node_testing.h"
#include "libkvel/rendezvous/rendezvous.h"

#include <malloc.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace libkvel {
namespace {

using namespace rendezvous;

constexpr size_t kClients = 1000;
constexpr size_t kKeysPerClient = 16;
constexpr size_t kWatchPerClient = 4;
constexpr size_t kRoomSize = 4;
constexpr size_t kRooms = kClients / kRoomSize;

KeyHash room_key(size_t room, size_t k) { return key_hash("room " + std::to_string(room) + "/" + std::to_string(k)); }

size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

struct Crowd {
    Crowd() {
        Logger::instance().set_level(LogLevel::Warn);
        NodeConfig server_config = testing::loopback_node_config();
        server_config.reactor_count = 1;
        server = std::make_unique<Node>(server_config);
        RendezvousConfig config;
        config.server = true;
        auto owned = std::make_unique<Rendezvous>(config);
        service = owned.get();
        server->add_subsystem(std::move(owned));
        if (!server->start()) std::abort();
        for (size_t i = 0; i < kClients; ++i) {
            NodeConfig client_config = testing::loopback_node_config();
            client_config.enable_listen = false;
            client_config.enable_udp = false;
            clients.push_back(std::make_unique<Node>(client_config));
            if (!clients.back()->start()) std::abort();
        }
        const size_t unlinked = heap_in_use();
        for (auto& client : clients) {
            if (!testing::connect_nodes(*client, *server, TransportKind::tcp)) std::abort();
        }
        link_bytes = static_cast<double>(heap_in_use()) - static_cast<double>(unlinked);
        for (size_t i = 0; i < kClients; ++i) {
            const size_t room = i / kRoomSize;
            std::vector<Bytes> frames;
            std::vector<KeyHash> watched;
            for (size_t w = 1; w <= kWatchPerClient; ++w) watched.push_back(room_key((room + w) % kRooms, 0));
            frames.push_back(write_watch(watched));
            for (size_t k = 0; k < kKeysPerClient; ++k) frames.push_back(write_key_frame(Kind::Register, room_key(room, k)));
            registers.push_back(std::move(frames));
            std::vector<Bytes> back;
            for (size_t k = 0; k < kKeysPerClient; ++k) back.push_back(write_key_frame(Kind::TakeBack, room_key(room, k)));
            take_backs.push_back(std::move(back));
        }
    }
    ~Crowd() {
        for (auto& c : clients) c->stop();
        server->stop();
    }

    void send_all(const std::vector<std::vector<Bytes>>& frames) {
        const PeerId to = server->local_id();
        for (size_t i = 0; i < kClients; ++i) {
            for (const Bytes& f : frames[i]) clients[i]->send(to, kFrameType, ByteView(f.data(), f.size()), {});
        }
    }
    bool wait_for_registrations(uint64_t count) const {
        return testing::wait_until([&] { return service->registrations() == count; }, std::chrono::seconds(60));
    }

    std::unique_ptr<Node> server;
    Rendezvous* service = nullptr;
    // Both ends of every client's link live in this process.
    double link_bytes = 0;
    std::vector<std::unique_ptr<Node>> clients;
    std::vector<std::vector<Bytes>> registers;
    std::vector<std::vector<Bytes>> take_backs;
};

void BM_ServerRegistrations(benchmark::State& state) {
    static Crowd crowd;
    const uint64_t total = kClients * kKeysPerClient;
    double growth = 0;
    bool first = true;
    for (auto _ : state) {
        state.PauseTiming();
        crowd.send_all(crowd.take_backs);
        if (!crowd.wait_for_registrations(0)) std::abort();
        // Each peer may register 32 times a second: the last round's window must pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        malloc_trim(0);
        const size_t before = heap_in_use();
        state.ResumeTiming();
        crowd.send_all(crowd.registers);
        if (!crowd.wait_for_registrations(total)) std::abort();
        state.PauseTiming();
        // The told-of lists and watch answers drain from the queues first.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The first round meets empty tables; later ones reuse their buckets.
        if (first) growth = static_cast<double>(heap_in_use()) - static_cast<double>(before);
        first = false;
        state.ResumeTiming();
    }
    state.counters["registrations_per_s"] =
        benchmark::Counter(static_cast<double>(total * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["round_heap_per_client_B"] = growth / kClients;
    state.counters["link_heap_per_client_B"] = crowd.link_bytes / kClients;
}
BENCHMARK(BM_ServerRegistrations)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace libkvel

BENCHMARK_MAIN();
