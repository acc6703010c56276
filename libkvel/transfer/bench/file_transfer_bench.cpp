// Bulk file transfer of 1 GB between two real nodes on loopback over UDP,
// SHA-256 on both sides and the file placed, beside what the same nodes'
// UDP link carries as plain 64 KiB frames and beside `cp` of the same file
// on the same disk, in one run. Each reports bytes per second; the file
// transfer also reports its share of the link's rate (goal: 0.8 or more).
#include <benchmark/benchmark.h>

#include "libkvel/transfer/transfer_testing.h"

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <memory>
#include <string>

extern char** environ;

namespace libkvel {
namespace {

constexpr uint64_t kFileSize = 1ull << 30;
constexpr size_t kFrame = 65536;

// One dense generated file for all three: a sparse one would let cp skip
// its holes.
struct Workspace {
    Workspace() {
        Logger::instance().set_level(LogLevel::Warn);
        source = dir.file("source.bin");
        FileStream out;
        if (!out.open_write(source.c_str())) std::abort();
        const Bytes block = testing::pattern_bytes(1 << 20, 42);
        for (uint64_t at = 0; at < kFileSize; at += block.size()) {
            if (!out.write_at(at, block.data(), block.size())) std::abort();
            // Each MiB differs, so a misplaced chunk shows in the digest.
            Bytes stamp(8);
            for (int i = 0; i < 8; ++i) stamp[i] = static_cast<uint8_t>(at >> (8 * i));
            if (!out.write_at(at, stamp.data(), stamp.size())) std::abort();
        }
        if (!out.close()) std::abort();
    }
    TempDir dir;
    std::string source;
    double link_rate = 0;  // bytes per second of the plain-frame run
};

Workspace& workspace() {
    static Workspace w;
    return w;
}

void BM_CopyWithCp(benchmark::State& state) {
    Workspace& w = workspace();
    const std::string target = w.dir.file("copy.bin");
    for (auto _ : state) {
        char cp[] = "cp";
        std::string source = w.source;
        std::string destination = target;
        char* argv[] = {cp, source.data(), destination.data(), nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("cannot run cp");
            return;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("cp failed");
        state.PauseTiming();
        delete_file(target.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileSize));
}

// What the UDP link between two nodes carries when a sender keeps its
// queue full, counted at the receiver: the transport's own bulk rate.
void BM_UdpLinkFrames(benchmark::State& state) {
    Workspace& w = workspace();
    Node sender(testing::loopback_node_config());
    Node receiver(testing::loopback_node_config());
    std::atomic<uint64_t> received{0};
    receiver.add_frame_handler(200, [&](const Peer&, ByteView payload) {
        received.fetch_add(payload.size(), std::memory_order_relaxed);
    });
    if (!sender.start() || !receiver.start() || !testing::connect_nodes(sender, receiver, TransportKind::udp)) {
        state.SkipWithError("nodes did not connect");
        return;
    }
    const PeerId to = receiver.local_id();
    const Bytes frame(kFrame, 0x5a);
    double seconds = 0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        const uint64_t goal = received.load() + kFileSize;
        for (uint64_t queued = 0; queued < kFileSize; queued += kFrame) {
            while (!sender.can_send(to)) std::this_thread::yield();
            sender.send(to, 200, frame, {});
        }
        testing::wait_until([&] { return received.load() >= goal; }, std::chrono::seconds(120));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileSize));
    if (seconds > 0) w.link_rate = static_cast<double>(state.iterations() * kFileSize) / seconds;
    receiver.stop();
    sender.stop();
}

void BM_FileTransferUdp(benchmark::State& state) {
    Workspace& w = workspace();
    FileTransferConfig config;
    config.temp_dir = w.dir.file("partial");
    testing::TransferPair pair(TransportKind::udp, config);
    if (!pair.started) {
        state.SkipWithError("nodes did not connect");
        return;
    }
    const std::string into = w.dir.file("received");
    const std::string placed = into + "/source.bin";
    pair.b.accept_into(into);
    double seconds = 0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        const size_t before = pair.b.completions().size();
        if (pair.a.service->send_file(pair.b.id(), w.source) == 0 ||
            !testing::wait_until([&] { return pair.b.completions().size() > before; }, std::chrono::seconds(300)) ||
            !pair.b.completions().back().ok) {
            state.SkipWithError("transfer failed");
            return;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        state.PauseTiming();
        if (!testing::same_file_bytes(placed, w.source)) state.SkipWithError("file differs");
        delete_file(placed.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileSize));
    if (seconds > 0 && w.link_rate > 0) {
        state.counters["of_link"] = static_cast<double>(state.iterations() * kFileSize) / seconds / w.link_rate;
    }
}

BENCHMARK(BM_CopyWithCp)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UdpLinkFrames)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileTransferUdp)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace libkvel

BENCHMARK_MAIN();
