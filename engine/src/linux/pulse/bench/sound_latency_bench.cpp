// Burst-to-capture latency on a private PulseAudio server: a 440 Hz burst
// handed to our playback on the null sink "desk" until our loopback capture
// of desk delivers it, beside the same bursts written into `pacat` and read
// back from `parec` with the same buffer sizes (20 ms playback, 10 ms
// fragments), in the same run. 50 bursts each; median and p95 in
// milliseconds, and ours over theirs.

#include "engine/src/linux/pulse/pulse_sound.h"
#include "engine/src/linux/pulse/pulse_testing.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tolvenbridge;

constexpr uint32_t kRate = 48'000;
constexpr int kBursts = 50;
constexpr int64_t kBurstEveryUs = 250'000;
constexpr uint64_t kBurstFrames = kRate / 20;  // 50 ms

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

float burst_sample(uint64_t i) { return 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / kRate)); }

// Finds burst onsets in a sample stream: a loud sample after at least
// 100 ms of quiet.
class Onsets {
public:
    // True when samples holds an onset.
    bool feed(const float* samples, size_t n) {
        bool found = false;
        for (size_t i = 0; i < n; ++i) {
            if (std::fabs(samples[i]) > 0.1f) {
                if (quiet_ >= kRate / 10) found = true;
                quiet_ = 0;
            } else {
                ++quiet_;
            }
        }
        return found;
    }

private:
    uint64_t quiet_ = 0;
};

// Sent and received times of the bursts, paired in order.
struct Latencies {
    std::mutex mutex;
    std::vector<int64_t> sent, got;

    std::vector<double> ms() {
        std::lock_guard lock(mutex);
        std::vector<double> out;
        for (size_t i = 0; i < std::min(sent.size(), got.size()); ++i) out.push_back((got[i] - sent[i]) / 1000.0);
        std::sort(out.begin(), out.end());
        return out;
    }
    size_t received() {
        std::lock_guard lock(mutex);
        return got.size();
    }
};

double at(const std::vector<double>& sorted, double share) {
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(share * static_cast<double>(sorted.size())))];
}

// Writes blocks of silence with a burst every kBurstEveryUs, the first
// after half a second, noting when each burst was handed on.
class BurstSchedule {
public:
    void fill(std::span<float> block, Latencies& lat) {
        const int64_t t = now_us();
        if (next_ == 0) next_ = t + 500'000;
        if (in_burst_ == kBurstFrames && t >= next_) {
            std::lock_guard lock(lat.mutex);
            if (lat.sent.size() < kBursts) {
                lat.sent.push_back(t);
                in_burst_ = 0;
            }
            next_ = t + kBurstEveryUs;
        }
        for (float& v : block) v = in_burst_ < kBurstFrames ? burst_sample(in_burst_++) : 0.0f;
    }

private:
    int64_t next_ = 0;
    uint64_t in_burst_ = kBurstFrames;
};

std::vector<double> ours() {
    Latencies lat;
    Onsets onsets;
    BurstSchedule bursts;
    AudioPlaybackConfig out_config;
    out_config.format = {kRate, 1};
    out_config.device = "desk";
    AudioCaptureConfig in_config;
    in_config.format = {kRate, 1};
    in_config.kind = CaptureKind::Loopback;
    in_config.device = "desk";
    auto output = std::move(make_audio_playback(out_config)).value();
    auto input = std::move(make_audio_capture(in_config)).value();
    if (!input->start(
            [&](AudioFrame f) {
                if (onsets.feed(f.samples, f.frames)) {
                    std::lock_guard lock(lat.mutex);
                    lat.got.push_back(now_us());
                }
            },
            nullptr)) {
        return {};
    }
    if (!output->start(
            [&](std::span<float> s, int64_t) { bursts.fill(s, lat); },
            nullptr)) {
        return {};
    }
    const int64_t give_up = now_us() + (kBursts + 8) * kBurstEveryUs;
    while (lat.received() < kBursts && now_us() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    output->stop();
    input->stop();
    return lat.ms();
}

// Spawns a pulse tool with one end of a pipe as its standard input or
// output; returns its pid.
pid_t spawn_tool(const std::vector<std::string>& args, int fd, int as) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, fd, as);
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (std::string& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&files);
    return pid;
}

std::vector<double> theirs() {
    const std::vector<std::string> common = {"--raw", "--format=float32le", "--rate=48000", "--channels=1"};
    int play[2], rec[2];
    if (::pipe2(play, O_CLOEXEC) != 0 || ::pipe2(rec, O_CLOEXEC) != 0) return {};
    std::vector<std::string> pacat = {"/usr/bin/pacat", "--playback", "-d", "desk", "--latency-msec=20"};
    std::vector<std::string> parec = {"/usr/bin/parec", "-d", "desk.monitor", "--latency-msec=10"};
    pacat.insert(pacat.end(), common.begin(), common.end());
    parec.insert(parec.end(), common.begin(), common.end());
    const pid_t player = spawn_tool(pacat, play[0], 0);
    const pid_t recorder = spawn_tool(parec, rec[1], 1);
    ::close(play[0]);
    ::close(rec[1]);
    Latencies lat;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        Onsets onsets;
        std::vector<float> chunk(480);
        while (!done.load()) {
            const ssize_t n = ::read(rec[0], chunk.data(), chunk.size() * sizeof(float));
            if (n <= 0) break;
            if (onsets.feed(chunk.data(), static_cast<size_t>(n) / sizeof(float))) {
                std::lock_guard lock(lat.mutex);
                lat.got.push_back(now_us());
            }
        }
    });
    // 10 ms blocks at the pace they play, so that pacat's pipe never holds
    // more than its own buffer.
    std::vector<float> block(480);
    BurstSchedule bursts;
    int64_t due = now_us();
    const int64_t give_up = due + (kBursts + 8) * kBurstEveryUs;
    while (lat.received() < kBursts && now_us() < give_up) {
        bursts.fill(block, lat);
        if (::write(play[1], block.data(), block.size() * sizeof(float)) < 0) break;
        due += 10'000;
        std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::microseconds(due)));
    }
    done.store(true);
    ::close(play[1]);
    for (pid_t pid : {player, recorder}) {
        if (pid <= 0) continue;
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    reader.join();
    ::close(rec[0]);
    return lat.ms();
}

void BM_BurstToCapture(benchmark::State& state) {
    testing::PrivateSoundServer server;
    if (!server.ok()) {
        state.SkipWithError(("no private sound server: " + server.reason()).c_str());
        return;
    }
    for (auto _ : state) {
        // The idle null sink settles on a short latency only once a stream
        // has run for a while.
        theirs();
        const std::vector<double> a = ours();
        const std::vector<double> b = theirs();
        if (a.size() < kBursts / 2 || b.size() < kBursts / 2) {
            state.SkipWithError("too few bursts came back");
            return;
        }
        state.counters["ours_median_ms"] = at(a, 0.5);
        state.counters["ours_p95_ms"] = at(a, 0.95);
        state.counters["pacat_parec_median_ms"] = at(b, 0.5);
        state.counters["pacat_parec_p95_ms"] = at(b, 0.95);
        state.counters["median_ratio"] = at(a, 0.5) / at(b, 0.5);
        state.counters["p95_ratio"] = at(a, 0.95) / at(b, 0.95);
        state.counters["bursts"] = static_cast<double>(std::min(a.size(), b.size()));
    }
}
BENCHMARK(BM_BurstToCapture)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
