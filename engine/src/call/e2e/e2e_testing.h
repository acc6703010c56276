#pragma once

// Test support for a whole call between processes, on this machine only:
// the server program on loopback, a private sound server with a sink for
// each side's playback and one whose monitor is the first side's
// microphone, speech made in the run and fed into that microphone, the
// counter window (counter_code.h) on a private display, recordings of a
// sink's monitor, and the checks that find a tone and a known speech in a
// recording. Every process is started here and ended by its own pid; each
// part says why when it cannot start, for the test to skip with.
//
// Include it after GoogleTest: the display's support brings in Xlib.

#include "engine/src/call/e2e/counter_code.h"
#include "engine/src/call/e2e/wav_file.h"
#include "engine/src/devices/devices_testing.h"
#include "engine/src/linux/pulse/pulse_testing.h"
#include "engine/src/linux/x11/x11_testing.h"
#include "libkvel/core/logger_testing.h"
#include "libkvel/net/netns_testing.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <string>
#include <thread>
#include <vector>

namespace tolvenbridge::testing {

using e2e::read_wav;
using e2e::Sound;

// Runs a program to its end, its output into `log`; false when it did not
// start or ran past the patience (it is ended then).
inline bool run_to_end(const std::vector<std::string>& args, const std::string& log,
                       std::chrono::seconds patience = std::chrono::seconds(30)) {
    libkvel::BackgroundProcess process;
    if (!process.start(args, log)) return false;
    const auto give_up = std::chrono::steady_clock::now() + patience;
    while (!process.exited()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// tolvenbridge-server on 127.0.0.1 with a port the system chose, without
// statistics lines (and without DHT announcement, which it only does when
// told). Ended by its pid.
class TestServer {
public:
    TestServer() {
        const std::string program = TB_SERVER_PROGRAM;
        if (::access(program.c_str(), X_OK) != 0) {
            why_ = program + " is not built";
            return;
        }
        if (!process_.spawn({program, "--bind", "127.0.0.1", "--port", "0", "--stats-every", "0"}, {})) {
            why_ = "the server could not be started";
            return;
        }
        // "tolvenbridge-server ID on port N ..."
        static const std::regex start("tolvenbridge-server ([0-9a-f]{64}) on port ([0-9]+)(.*)");
        for (;;) {
            const std::optional<std::string> line = process_.line(std::chrono::seconds(20));
            if (!line) {
                why_ = "the server printed no start-up line";
                process_.end();
                return;
            }
            std::smatch m;
            if (!std::regex_match(*line, m, start)) continue;
            const unsigned long port = std::stoul(m[2].str());
            if (port == 0 || port > 65535) continue;
            id_ = m[1].str();
            port_ = static_cast<uint16_t>(port);
            return;
        }
    }

    bool ok() const { return port_ != 0; }
    const std::string& why() const { return why_; }
    uint16_t port() const { return port_; }
    // Where both sides are told to find it.
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Its node id, in hex.
    const std::string& id() const { return id_; }
    pid_t pid() const { return process_.pid(); }
    // Ends it now (SIGTERM, then SIGKILL after 2 s).
    void end() { process_.end(); }

private:
    Child process_;
    std::string id_;
    uint16_t port_ = 0;
    std::string why_;
};

// A private sound server (PulseAudio, or PipeWire with pipewire-pulse) set
// up for a two-member call: each side plays into
// a null sink of its own, and side A's microphone is a source remapped from
// the monitor of a third null sink that the test feeds. PULSE_SERVER names
// it for this process and every process it starts while it lives, so one
// lives at a time.
class CallSound {
public:
    static constexpr const char* kPlaybackA = "a_playback";
    static constexpr const char* kPlaybackB = "b_playback";
    static constexpr const char* kMicrophoneSinkA = "a_microphone";  // what the test plays into
    static constexpr const char* kMicrophoneA = "a_mic";             // what side A records

    explicit CallSound(SoundServerKind kind = SoundServerKind::PulseAudio) : server_(kind) {
        if (!server_.ok()) {
            why_ = server_.reason();
            return;
        }
        for (const char* sink : {kPlaybackA, kPlaybackB, kMicrophoneSinkA}) {
            if (!loaded(std::string("module-null-sink sink_name=") + sink)) return;
        }
        if (!loaded(std::string("module-remap-source source_name=") + kMicrophoneA + " master=" + kMicrophoneSinkA +
                    ".monitor source_properties=device.description=Microphone")) {
            return;
        }
        ok_ = true;
    }

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    PrivateSoundServer& server() { return server_; }
    static std::string monitor(const std::string& sink) { return sink + ".monitor"; }

private:
    bool loaded(const std::string& module) {
        const std::string out = server_.pactl("load-module " + module);
        if (!out.empty() && std::isdigit(static_cast<unsigned char>(out[0])) != 0) return true;
        why_ = "the sound server refused " + module + ": " + out;
        return false;
    }

    PrivateSoundServer server_;
    bool ok_ = false;
    std::string why_;
};

// Spoken English in a WAV made by espeak-ng in the run (16-bit mono at
// espeak's own rate); false when espeak-ng is missing or made no sound.
inline bool make_speech(const std::string& wav, const std::string& text) {
    if (::access("/usr/bin/espeak-ng", X_OK) != 0) return false;
    if (!run_to_end({"/usr/bin/espeak-ng", "-s", "150", "-w", wav, text}, wav + ".log")) return false;
    const std::optional<Sound> made = read_wav(wav);
    return made && !made->mono.empty();
}

// A sentence that takes espeak-ng about four seconds: voiced and unvoiced
// sounds, and pauses between words for an envelope to follow.
inline constexpr const char* kSpeechText =
    "The quick brown fox jumps over the lazy dog, and then the dog sleeps in the sun.";

// Plays a sound file into a sink again and again with paplay, from a thread
// of its own, until stop or the end of the holder.
class SoundFeed {
public:
    SoundFeed(const std::string& file, const std::string& sink) : log_(file + ".paplay.log") {
        if (::access("/usr/bin/paplay", X_OK) != 0) return;
        ok_ = true;
        thread_ = std::jthread([this, file, sink](std::stop_token stop) {
            while (!stop.stop_requested()) {
                libkvel::BackgroundProcess paplay;
                if (!paplay.start({"/usr/bin/paplay", "--device=" + sink, file}, log_)) {
                    failed_ = true;
                    return;
                }
                while (!stop.stop_requested() && !paplay.exited()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                ++plays_;
            }
        });
    }
    ~SoundFeed() { stop(); }
    SoundFeed(const SoundFeed&) = delete;
    SoundFeed& operator=(const SoundFeed&) = delete;

    bool ok() const { return ok_ && !failed_; }
    // How many plays ended so far.
    int plays() const { return plays_; }
    void stop() {
        if (!thread_.joinable()) return;
        thread_.request_stop();
        thread_.join();
    }

private:
    std::string log_;
    bool ok_ = false;
    std::atomic<bool> failed_{false};
    std::atomic<int> plays_{0};
    std::jthread thread_;
};

// What a source (a sink's monitor) carries, recorded by parecord into a WAV
// of 16-bit mono at 48 kHz until stop. stop lets parecord finish the file.
class SinkRecording {
public:
    SinkRecording(const std::string& source, std::string wav) : wav_(std::move(wav)) {
        if (::access("/usr/bin/parecord", X_OK) != 0) return;
        ok_ = process_.start({"/usr/bin/parecord", "--device=" + source, "--rate=48000", "--channels=1",
                              "--format=s16le", "--file-format=wav", wav_},
                             wav_ + ".log");
    }
    bool ok() const { return ok_; }
    const std::string& file() const { return wav_; }
    void stop() { process_.stop(); }

private:
    std::string wav_;
    bool ok_ = false;
    libkvel::BackgroundProcess process_;
};

// The share of half-second blocks of a 48 kHz recording in which the tone
// stands at least 10 dB over the frequencies around it (20 to 60 Hz away)
// and above -60 dBFS. 0 for a recording shorter than a block.
inline double tone_share(const std::vector<float>& mono48k, double hz) {
    constexpr size_t kBlock = 24'000;
    const size_t blocks = mono48k.size() / kBlock;
    if (blocks == 0) return 0;
    size_t carrying = 0;
    for (size_t b = 0; b < blocks; ++b) {
        const std::vector<float> block(mono48k.begin() + static_cast<int64_t>(b * kBlock),
                                       mono48k.begin() + static_cast<int64_t>((b + 1) * kBlock));
        const double tone = power_at(block, hz);
        double around = 0;
        int n = 0;
        for (double d = 20; d <= 60; d += 4, n += 2) around += power_at(block, hz - d) + power_at(block, hz + d);
        around /= n;
        // A sine of amplitude a over the block has power (a N / 2)^2 at its bin.
        const double floor = std::pow(10.0, -60.0 / 10) * (kBlock / 2.0) * (kBlock / 2.0);
        if (tone > floor && tone > 10 * around) ++carrying;
    }
    return static_cast<double>(carrying) / static_cast<double>(blocks);
}

// The loudness of a sound over 20 ms frames, in dB (floored at -80 dBFS),
// after a notch that takes out a steady tone at `notch_hz` (0: none), so
// that speech can be followed under the window's tone.
inline std::vector<double> loudness(const Sound& sound, double notch_hz) {
    std::vector<float> s = sound.mono;
    if (notch_hz > 0) {
        // RBJ notch with Q 5.
        const double w = 2 * M_PI * notch_hz / sound.rate, alpha = std::sin(w) / (2 * 5.0);
        const double a0 = 1 + alpha, b0 = 1 / a0, b1 = -2 * std::cos(w) / a0, b2 = 1 / a0;
        const double a1 = -2 * std::cos(w) / a0, a2 = (1 - alpha) / a0;
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (float& v : s) {
            const double y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1, x1 = v, y2 = y1, y1 = y;
            v = static_cast<float>(y);
        }
    }
    const size_t frame = sound.rate / 50;
    std::vector<double> out;
    for (size_t at = 0; frame > 0 && at + frame <= s.size(); at += frame) {
        double energy = 0;
        for (size_t i = at; i < at + frame; ++i) energy += static_cast<double>(s[i]) * s[i];
        out.push_back(10 * std::log10(std::max(energy / static_cast<double>(frame), 1e-8)));
    }
    return out;
}

// How well a recording follows a known speech: the best correlation of the
// speech's loudness with the recording's (the window's tone notched out)
// over every offset at which the whole speech fits in the recording. Near 1
// when the speech is in it, however loud and after whatever codec; near 0
// for other sound. 0 when the recording is shorter than the speech or
// either is silent throughout.
inline double speech_match(const Sound& recording, const Sound& speech, double tone_hz = 440) {
    const std::vector<double> r = loudness(recording, tone_hz);
    const std::vector<double> s = loudness(speech, tone_hz);
    if (s.empty() || r.size() < s.size()) return 0;
    const auto n = static_cast<double>(s.size());
    double s_mean = 0;
    for (double v : s) s_mean += v;
    s_mean /= n;
    double s_var = 0;
    for (double v : s) s_var += (v - s_mean) * (v - s_mean);
    if (s_var <= 0) return 0;
    double best = 0;
    for (size_t lag = 0; lag + s.size() <= r.size(); ++lag) {
        double r_mean = 0;
        for (size_t i = 0; i < s.size(); ++i) r_mean += r[lag + i];
        r_mean /= n;
        double cross = 0, r_var = 0;
        for (size_t i = 0; i < s.size(); ++i) {
            cross += (r[lag + i] - r_mean) * (s[i] - s_mean);
            r_var += (r[lag + i] - r_mean) * (r[lag + i] - r_mean);
        }
        if (r_var > 0) best = std::max(best, cross / std::sqrt(r_var * s_var));
    }
    return best;
}

// The counter window on a display, as a process of its own; with a sink its
// process plays a 440 Hz tone into it. Ended by its pid.
class CounterWindow {
public:
    CounterWindow(const TestDisplay& display, const std::string& name, const std::string& sink = {},
                  std::vector<std::string> options = {}) {
        std::vector<std::string> argv = {TB_COUNTER_WINDOW, "--display", display.name(), "--name", name};
        if (!sink.empty()) argv.insert(argv.end(), {"--sink", sink});
        argv.insert(argv.end(), options.begin(), options.end());
        if (!child_.spawn(argv, {})) return;
        const std::optional<std::string> line = child_.line();
        unsigned long long id = 0;
        long long t0 = 0;
        if (line && std::sscanf(line->c_str(), "ready %llu %lld", &id, &t0) == 2) {
            id_ = id;
            t0_us_ = t0;
        }
    }
    bool ok() const { return id_ != 0; }
    uint64_t id() const { return id_; }
    pid_t pid() const { return child_.pid(); }
    // The CLOCK_MONOTONIC microsecond (the engine's SteadyClock) at which
    // counter n is drawn is t0_us() + n * 1'000'000 / 30.
    int64_t t0_us() const { return t0_us_; }
    // The name that shares this window: its program and class.
    static std::string share_name(const std::string& name) {
        return "window:" + std::filesystem::canonical(TB_COUNTER_WINDOW).string() + "|" + name;
    }
    void close() { child_.end(); }

private:
    Child child_;
    uint64_t id_ = 0;
    int64_t t0_us_ = 0;
};

// The counters read from a sequence of pictures, in order; pictures that do
// not read are left out, and `unread` counts them.
struct CounterTrack {
    std::vector<uint32_t> counters;
    size_t unread = 0;

    void add(const VideoFrame& picture) {
        if (std::optional<uint32_t> c = e2e::read_counter(picture)) {
            counters.push_back(*c);
        } else {
            ++unread;
        }
    }
    // Whether each counter is at least the one before (taking one wrap of
    // the 16-bit value into account) and the last is past the first.
    bool rises() const {
        if (counters.size() < 2) return false;
        for (size_t i = 1; i < counters.size(); ++i) {
            if ((counters[i] - counters[i - 1]) % e2e::kCounterModulus > e2e::kCounterModulus / 2) return false;
        }
        return counters.back() != counters.front();
    }
    // The longest time between two pictures read in a row, in whole frames
    // of the window's drawing (so 200 ms is 6).
    uint32_t longest_gap() const {
        uint32_t gap = 0;
        for (size_t i = 1; i < counters.size(); ++i) {
            gap = std::max(gap, (counters[i] - counters[i - 1]) % e2e::kCounterModulus);
        }
        return gap;
    }
};

// A program of the call (call-demo) as a process of its own in a process
// group of its own, its standard output and error in a file that is read
// line by line while it runs; `env` is added to the environment (DISPLAY
// taken out unless given). The group is ended by its id when the holder
// goes, if it still runs.
class GroupProcess {
public:
    GroupProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string output)
        : output_(std::move(output)) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        const std::vector<std::string> vars = child_environment(env);
        std::vector<char*> args = c_strings(argv), envp = c_strings(vars);
        if (posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        group_ = pid_;
    }
    ~GroupProcess() {
        if (group_ > 0 && ::kill(-group_, 0) == 0) ::kill(-group_, SIGKILL);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    GroupProcess(const GroupProcess&) = delete;
    GroupProcess& operator=(const GroupProcess&) = delete;

    bool started() const { return group_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& output() const { return output_; }
    void signal(int number) const {
        if (pid_ > 0) ::kill(pid_, number);
    }
    // Its exit code (128 + the signal that ended it), or none when it still
    // runs after the patience.
    std::optional<int> wait_exit(std::chrono::milliseconds patience) {
        if (pid_ <= 0) return code_;
        const auto give_up = std::chrono::steady_clock::now() + patience;
        for (;;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return code_;
            }
            if (std::chrono::steady_clock::now() > give_up) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Whether any process of its group (a child it left behind) still runs.
    bool group_alive() const { return group_ > 0 && ::kill(-group_, 0) == 0; }
    // Its output's whole lines so far that begin with `prefix`.
    std::vector<std::string> lines(const std::string& prefix) const {
        std::ifstream in(output_);
        std::vector<std::string> found;
        std::string line;
        while (std::getline(in, line)) {
            if (in.eof()) break;  // a line still being written
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        }
        return found;
    }
    // The first line that begins with `prefix`, once it comes; none when it
    // did not come within the patience or the process ended without it.
    std::optional<std::string> wait_line(const std::string& prefix,
                                         std::chrono::milliseconds patience = std::chrono::seconds(20)) {
        const auto give_up = std::chrono::steady_clock::now() + patience;
        for (;;) {
            const std::vector<std::string> found = lines(prefix);
            if (!found.empty()) return found.front();
            if (std::chrono::steady_clock::now() > give_up || wait_exit(std::chrono::milliseconds(0))) {
                const std::vector<std::string> last = lines(prefix);
                return last.empty() ? std::nullopt : std::optional<std::string>(last.front());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

private:
    std::string output_;
    pid_t pid_ = -1;
    pid_t group_ = -1;
    std::optional<int> code_;
};

// The WARN and ERROR lines of a log file.
inline std::vector<std::string> warnings_in(const std::string& log) {
    std::ifstream in(log);
    std::vector<std::string> found;
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("[WARN ]") != std::string::npos || line.find("[ERROR]") != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

// The pictures of a YUV4MPEG2 file of 4:2:0 pictures (as call-demo records
// what it is shown), one at a time; the header's size holds for all.
class Y4mPictures {
public:
    explicit Y4mPictures(const std::string& path) : in_(path, std::ios::binary) {
        std::string header;
        if (!std::getline(in_, header) || header.rfind("YUV4MPEG2 ", 0) != 0) return;
        std::istringstream fields(header.substr(10));
        std::string f;
        while (fields >> f) {
            if (f[0] == 'W') width_ = static_cast<uint32_t>(std::strtoul(f.c_str() + 1, nullptr, 10));
            if (f[0] == 'H') height_ = static_cast<uint32_t>(std::strtoul(f.c_str() + 1, nullptr, 10));
        }
        if (width_ == 0 || height_ == 0 || width_ > 8192 || height_ > 8192) width_ = height_ = 0;
    }
    bool ok() const { return width_ != 0; }
    // The next picture, or none at the end (a picture cut short is no picture).
    std::optional<VideoFrame> next() {
        if (!ok()) return std::nullopt;
        std::string marker;
        if (!std::getline(in_, marker) || marker.rfind("FRAME", 0) != 0) return std::nullopt;
        PictureBlock block(PixelFormat::I420, width_, height_);
        for (unsigned plane = 0; plane < 3; ++plane) {
            const uint64_t bytes = plane_row_bytes(PixelFormat::I420, plane, width_);
            for (uint64_t row = 0; row < plane_rows(PixelFormat::I420, plane, height_); ++row) {
                char* at = reinterpret_cast<char*>(block.planes[plane].data + static_cast<int64_t>(row) * block.planes[plane].stride);
                if (!in_.read(at, static_cast<std::streamsize>(bytes))) return std::nullopt;
            }
        }
        return block.stamp(0, VideoColor());
    }

private:
    std::ifstream in_;
    uint32_t width_ = 0, height_ = 0;
};

// A binary PPM (P6, 8 bits) as an RGBA picture; none when it does not read.
inline std::optional<VideoFrame> read_ppm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    uint32_t width = 0, height = 0, depth = 0;
    if (!(in >> magic >> width >> height >> depth) || magic != "P6" || depth != 255 || width == 0 || height == 0 ||
        width > 8192 || height > 8192) {
        return std::nullopt;
    }
    in.get();
    PictureBlock block(PixelFormat::RGBA, width, height);
    std::vector<char> rgb(static_cast<size_t>(width) * 3);
    for (uint32_t y = 0; y < height; ++y) {
        if (!in.read(rgb.data(), static_cast<std::streamsize>(rgb.size()))) return std::nullopt;
        uint8_t* row = block.planes[0].data + static_cast<int64_t>(y) * block.planes[0].stride;
        for (uint32_t x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) row[4 * x + c] = static_cast<uint8_t>(rgb[3 * x + c]);
            row[4 * x + 3] = 255;
        }
    }
    return block.stamp(0, VideoColor());
}

// The whole setup of a two-sided call: a display with the counter window
// (its tone into A's sink), the sound server with speech fed into A's
// microphone, the server program, and a folder for the run; call-demo
// processes are started in it with a temporary folder each. why() is
// empty when every part started, else the first that did not and why.
class CallScene {
public:
    static constexpr const char* kWindow = "TbShare";

    explicit CallScene(const std::string& window_size = "320x180") {
        if (display_.name().empty()) {
            why_ = "no display: " + display_.why();
            return;
        }
        sound_.emplace();
        if (!sound_->ok()) {
            why_ = "no sound server: " + sound_->why();
            return;
        }
        if (!server_.ok()) {
            why_ = "no server: " + server_.why();
            return;
        }
        if (!make_speech(speech(), kSpeechText)) {
            why_ = "espeak-ng made no speech";
            return;
        }
        feed_.emplace(speech(), CallSound::kMicrophoneSinkA);
        if (!feed_->ok()) {
            why_ = "paplay cannot feed A's microphone";
            return;
        }
        window_.emplace(display_, kWindow, CallSound::kPlaybackA, std::vector<std::string>{"--size", window_size});
        if (!window_->ok()) why_ = "the counter window did not start";
    }

    const std::string& why() const { return why_; }
    const TestDisplay& display() const { return display_; }
    const TestServer& server() const { return server_; }
    const CounterWindow& window() const { return *window_; }
    std::string file(const std::string& name) const { return dir_.file(name); }
    std::string speech() const { return dir_.file("speech.wav"); }
    // A's command line: the window shared with its program's sound, the
    // test-pattern camera, the voice from A's microphone, A's sink.
    std::vector<std::string> a_args() const {
        return {"--server", server_.address(), "--share",
                CounterWindow::share_name(kWindow), "--share-sound", std::to_string(window_->pid()), "--camera",
                "--voice", CallSound::kMicrophoneA, "--speaker", CallSound::kPlaybackA};
    }
    // call-demo as side `side`, its output in <side>.out and its temporary
    // folder <side>-tmp.
    std::unique_ptr<GroupProcess> demo(const std::string& side, std::vector<std::string> args) const {
        args.insert(args.begin(), TB_CALL_DEMO);
        ::mkdir(file(side + "-tmp").c_str(), 0700);
        return std::make_unique<GroupProcess>(
            args, std::vector<std::string>{"DISPLAY=" + display_.name(), "TMPDIR=" + file(side + "-tmp")},
            file(side + ".out"));
    }

private:
    TestDisplay display_;
    std::optional<CallSound> sound_;
    TestServer server_;
    libkvel::TempDir dir_;
    std::optional<SoundFeed> feed_;
    std::optional<CounterWindow> window_;
    std::string why_;
};

}  // namespace tolvenbridge::testing
