// call-demo: one side of a call from the command line, for a person and for
// the end-to-end tests. It meets only the servers it is given (no DHT, no
// built-in servers), so nothing it does leaves the machine unless a server
// named on its command line is elsewhere.
//
//   call-demo [LINK] [--server HOST:PORT]... [--port N]
//             [--share NAME [--share-sound PID] [--share-latency MS]]
//             [--camera] [--voice SOURCE]
//             [--speaker SINK] [--record DIR] [--screenshot FILE]
//             [--stats SECONDS] [--seconds N] [--chat TEXT] [--log FILE]
//
// LINK is a room link (tolvenbridge://r/ID?via=HOST:PORT) or a member's
// address (tolvenbridge://HOST:PORT); without one a new room is made through
// the servers given, and its link is printed. NAME is monitor:<monitor> (an
// XRandR monitor's name, as xrandr --listmonitors gives it) or
// window:<program path>|<window class> (the path of the window's program,
// as /proc/PID/exe names it, and the class of its WM_CLASS). What it prints on standard
// output, one line each, besides the log:
//
//   call ID port N      link LINK      joined ID      left ID      lost ID
//   chat ID TEXT        stream ID SLOT NAME ok|ERROR   stats ...
//   stats interval|call row TITLE | GRADE | REASON    stats interval|call skew p95 US of N
//   leaving             threads N      (the process's threads once the call is gone)
//
// Exit codes: 0 a clean leave (SIGINT, SIGTERM or --seconds), 1 the call or
// something it was asked to send could not start, 2 a bad command line.

#include "engine/src/call/call.h"
#include "engine/src/call/call_helpers.h"
#include "engine/src/call/share/share_sources.h"
#include "engine/src/call/call_report.h"
#include "engine/src/call/call_stats_collector.h"
#include "engine/src/call/publishing.h"
#include "engine/src/call/voice_channel.h"
#include "engine/src/devices/video_frame.h"
#include "engine/src/linux/pulse/pulse_sound.h"
#include "engine/src/linux/x11/x11_capture.h"
#include "engine/src/people/links.h"
#include "libkvel/core/logger.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tolvenbridge;

// A signal handler may touch nothing but a lock-free atomic.
std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);
extern "C" void on_stop_signal(int) { stop_requested.store(true); }

std::mutex print_mutex;
// One whole line on standard output, flushed at once: a reader waits on it.
template <typename... Parts>
void say(const Parts&... parts) {
    std::lock_guard lock(print_mutex);
    std::string line;
    ((line += parts), ...);
    line += '\n';
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

struct Options {
    std::optional<RoomLink> link;
    std::vector<ServerAddress> servers;
    uint16_t port = 0;
    std::string share;
    std::optional<int32_t> share_sound;
    int64_t share_latency_ms = 120;
    bool camera = false;
    std::string voice;
    std::string speaker;
    std::string record;
    std::string screenshot;
    int64_t stats_seconds = 0;
    int64_t seconds = 0;
    std::string chat;
    std::string log;
};

constexpr const char* kUsage =
    "usage: call-demo [LINK] [--server HOST:PORT]... [--port N]\n"
    "                 [--share NAME [--share-sound PID] [--share-latency 120|250|500|800]]\n"
    "                 [--camera] [--voice SOURCE]\n"
    "                 [--speaker SINK] [--record DIR] [--screenshot FILE]\n"
    "                 [--stats SECONDS] [--seconds N] [--chat TEXT] [--log FILE]\n"
    "NAME of --share is one of:\n"
    "  monitor:<monitor>                     a screen, by its XRandR monitor name (xrandr --listmonitors)\n"
    "  window:<program path>|<window class>  a window, by its program's path and its WM_CLASS class\n";

// What a failed share tells a person, besides its stream line.
constexpr const char* kShareForms =
    "the share's NAME is monitor:<monitor> or window:<program path>|<window class>, and the screen or window must "
    "be showing";

template <typename Int>
bool parse_number(const std::string& text, Int low, Int high, Int& out) {
    Int v{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < low || v > high) return false;
    out = v;
    return true;
}

// The command line, or the reason it was refused.
std::optional<Options> parse(const std::vector<std::string>& args, std::string& fault) {
    Options o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                fault = a + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--camera") {
            o.camera = true;
        } else if (a == "--server") {
            if (!value(v)) return std::nullopt;
            std::optional<ServerAddress> s = parse_server_address(v);
            if (!s || s->port == 0) {
                fault = "not a server address: " + v;
                return std::nullopt;
            }
            o.servers.push_back(*s);
        } else if (a == "--port") {
            if (!value(v) || !parse_number<uint16_t>(v, 0, 65535, o.port)) {
                if (fault.empty()) fault = "not a port: " + v;
                return std::nullopt;
            }
        } else if (a == "--share-sound") {
            int32_t pid = 0;
            if (!value(v) || !parse_number<int32_t>(v, 0, INT32_MAX, pid)) {
                if (fault.empty()) fault = "not a process id: " + v;
                return std::nullopt;
            }
            o.share_sound = pid;
        } else if (a == "--share-latency") {
            // The application's streaming-buffer settings.
            if (!value(v) || (v != "120" && v != "250" && v != "500" && v != "800")) {
                if (fault.empty()) fault = "--share-latency is 120, 250, 500 or 800 ms: " + v;
                return std::nullopt;
            }
            o.share_latency_ms = std::stoll(v);
        } else if (a == "--stats" || a == "--seconds") {
            int64_t n = 0;
            if (!value(v) || !parse_number<int64_t>(v, 1, 86'400, n)) {
                if (fault.empty()) fault = a + " takes 1 to 86400 seconds: " + v;
                return std::nullopt;
            }
            (a == "--stats" ? o.stats_seconds : o.seconds) = n;
        } else if (a == "--share" || a == "--voice" || a == "--speaker" || a == "--record" ||
                   a == "--screenshot" || a == "--chat" || a == "--log") {
            std::string& target = a == "--share"    ? o.share
                                  : a == "--voice"    ? o.voice
                                  : a == "--speaker"  ? o.speaker
                                  : a == "--record"   ? o.record
                                  : a == "--screenshot" ? o.screenshot
                                  : a == "--chat"     ? o.chat
                                                      : o.log;
            if (!value(target)) return std::nullopt;
            if (target.empty()) {
                fault = a + " needs a value";
                return std::nullopt;
            }
            if (a == "--share" && !target.starts_with("monitor:") && !target.starts_with("window:")) {
                fault = "--share " + target + " names no screen or window: " + kShareForms;
                return std::nullopt;
            }
        } else if (!a.starts_with("-") && !o.link) {
            o.link = parse_room_link(a);
            if (!o.link) {
                fault = "not a room link: " + a;
                return std::nullopt;
            }
        } else {
            fault = "unknown argument: " + a;
            return std::nullopt;
        }
    }
    if ((o.share_sound || o.share_latency_ms != 120) && o.share.empty()) {
        fault = "--share-sound and --share-latency go with --share";
        return std::nullopt;
    }
    if (o.link && std::holds_alternative<libkvel::PeerId>(o.link->target)) {
        fault = "a member's id is found only on the DHT, which call-demo keeps off";
        return std::nullopt;
    }
    if (!o.link && o.servers.empty()) {
        fault = "a new room needs a --server";
        return std::nullopt;
    }
    return o;
}

// A camera that films nothing: a moving test pattern at 320 x 180, 30
// pictures a second, from a thread of its own.
class PatternCamera final : public VideoSource {
public:
    ~PatternCamera() override { stop(); }
    Result<void> start(PictureSource sink, ErrorSink) override {
        if (thread_.joinable()) return ErrorCode::InvalidArgument;
        thread_ = std::jthread([sink = std::move(sink)](std::stop_token stop) {
            auto next = std::chrono::steady_clock::now();
            for (uint32_t t = 0; !stop.stop_requested(); ++t) {
                sink(picture(t));
                next += std::chrono::microseconds(1'000'000 / 30);
                std::this_thread::sleep_until(next);
            }
        });
        return {};
    }
    void stop() override {
        if (!thread_.joinable()) return;
        thread_.request_stop();
        thread_.join();
    }
    void set_max_lines(unsigned) override {}

private:
    static VideoFrame picture(uint32_t t) {
        constexpr uint32_t kWidth = 320, kHeight = 180;
        PictureBlock block(PixelFormat::I420, kWidth, kHeight);
        for (uint32_t y = 0; y < kHeight; ++y) {
            uint8_t* row = block.planes[0].data + static_cast<int64_t>(y) * block.planes[0].stride;
            for (uint32_t x = 0; x < kWidth; ++x) {
                const uint32_t u = x + 3 * t;
                row[x] = static_cast<uint8_t>(40 + (u + y) % 160 + ((u / 16 + y / 16) % 2) * 24);
            }
        }
        for (unsigned p = 1; p < 3; ++p) {
            for (uint32_t y = 0; y < kHeight / 2; ++y) {
                uint8_t* row = block.planes[p].data + static_cast<int64_t>(y) * block.planes[p].stride;
                for (uint32_t x = 0; x < kWidth / 2; ++x) {
                    row[x] = static_cast<uint8_t>(p == 1 ? 100 + (x + y) % 56 : 128 + (y + t) % 48);
                }
            }
        }
        return block.stamp(SteadyClock::instance().now().time_since_epoch().count(), VideoColor());
    }

    std::jthread thread_;
};

// The share's pictures as they are handed to the view: a YUV4MPEG2 file of
// I420 pictures (the first picture's size; others are counted, not kept),
// beside a text file of each kept picture's capture and hand time, and the
// newest picture kept for a screenshot.
class ShareView {
public:
    explicit ShareView(const std::string& folder) {
        if (folder.empty()) return;
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        pictures_.open(std::filesystem::path(folder) / "share.y4m", std::ios::binary | std::ios::trunc);
        times_.open(std::filesystem::path(folder) / "share.times", std::ios::trunc);
        recording_ = pictures_.is_open() && times_.is_open();
    }
    bool recording() const { return recording_; }

    void show(VideoFrame frame) {
        const int64_t handed = SteadyClock::instance().now().time_since_epoch().count();
        Result<VideoFrame> memory = frame.to_memory();
        if (!memory) return;
        Result<VideoFrame> i420 = convert(memory.value(), PixelFormat::I420, memory.value().color);
        if (!i420) return;
        std::lock_guard lock(mutex_);
        ++shown_;
        last_ = i420.value();
        if (!recording_) return;
        const VideoFrame& p = last_;
        if (width_ == 0) {
            width_ = p.width, height_ = p.height;
            pictures_ << "YUV4MPEG2 W" << width_ << " H" << height_ << " F30:1 Ip A1:1 C420jpeg\n";
        }
        if (p.width != width_ || p.height != height_) {
            ++other_size_;
            return;
        }
        pictures_ << "FRAME\n";
        for (unsigned plane = 0; plane < 3; ++plane) {
            const uint64_t bytes = plane_row_bytes(p.format, plane, p.width);
            for (uint64_t row = 0; row < plane_rows(p.format, plane, p.height); ++row) {
                pictures_.write(reinterpret_cast<const char*>(p.planes[plane].data + static_cast<int64_t>(row) * p.planes[plane].stride),
                                static_cast<std::streamsize>(bytes));
            }
        }
        times_ << p.time << ' ' << handed << '\n';
    }
    uint64_t shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    uint64_t other_size() {
        std::lock_guard lock(mutex_);
        return other_size_;
    }
    void finish() {
        std::lock_guard lock(mutex_);
        if (pictures_.is_open()) pictures_.close();
        if (times_.is_open()) times_.close();
    }
    // The newest picture as a binary PPM; false when there was none or the
    // file could not be written.
    bool screenshot(const std::string& path) {
        std::lock_guard lock(mutex_);
        if (last_.empty()) return false;
        const VideoFrame& p = last_;
        const ShaderMatrix m = yuv_to_rgb_matrix(p.color);
        std::string pixels;
        pixels.reserve(static_cast<size_t>(p.width) * p.height * 3);
        for (uint32_t y = 0; y < p.height; ++y) {
            const uint8_t* ys = p.planes[0].data + static_cast<int64_t>(y) * p.planes[0].stride;
            const uint8_t* us = p.planes[1].data + static_cast<int64_t>(y / 2) * p.planes[1].stride;
            const uint8_t* vs = p.planes[2].data + static_cast<int64_t>(y / 2) * p.planes[2].stride;
            for (uint32_t x = 0; x < p.width; ++x) {
                const float yuv[3] = {ys[x] / 255.0f, us[x / 2] / 255.0f, vs[x / 2] / 255.0f};
                for (const auto& row : m) {
                    const float c = row[0] * yuv[0] + row[1] * yuv[1] + row[2] * yuv[2] + row[3];
                    pixels += static_cast<char>(std::lround(std::clamp(c, 0.0f, 1.0f) * 255.0f));
                }
            }
        }
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << "P6\n" << p.width << ' ' << p.height << "\n255\n" << pixels;
        out.close();
        return static_cast<bool>(out);
    }

private:
    std::mutex mutex_;
    std::ofstream pictures_, times_;
    bool recording_ = false;
    uint32_t width_ = 0, height_ = 0;
    uint64_t shown_ = 0, other_size_ = 0;
    VideoFrame last_;
};

// Pictures of the members' cameras, counted per member.
class CameraCount {
public:
    std::function<void(VideoFrame)> sink_for(const libkvel::PeerId&) {
        return [this](VideoFrame) { count_.fetch_add(1, std::memory_order_relaxed); };
    }
    uint64_t pictures() const { return count_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> count_{0};
};

int threads_of_this_process() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
    }
    return -1;
}

// The statistics table of one interval: a line per row with its grade and
// reason, and the interval's lip-sync skew.
void print_table(const std::string& which, const CallStats& stats) {
    for (const StatsRow& row : stats_table(stats)) {
        say("stats ", which, " row ", row.title, " | ", std::string(grade_name(row.grade)), " | ", row.reason);
    }
    say("stats ", which, " skew p95 ", std::to_string(stats.apart.percentile(0.95)), " us of ",
        std::to_string(stats.apart.count()));
}

void print_stats(Call& call, ShareView& view, CameraCount& cameras, const std::atomic<uint64_t>& chats) {
    for (const IncomingStreamInfo& s : call.session().incoming_streams()) {
        const std::optional<IncomingStreamStats> st = call.session().incoming_stream_stats(s.publisher, s.description.id);
        if (!st) continue;
        say("stats stream ", s.publisher.to_hex(), " ", std::to_string(s.description.id), " ", s.description.name,
            " subscribed ", st->subscribed ? "1" : "0", " received ", std::to_string(st->received), " delivered ",
            std::to_string(st->delivered), " sealed ", std::to_string(st->frames_sealed), " unopened ",
            std::to_string(st->frames_unopened));
    }
    say("stats pictures share ", std::to_string(view.shown()), " other-size ", std::to_string(view.other_size()),
        " camera ", std::to_string(cameras.pictures()), " chats ", std::to_string(chats.load()));
}

// What the demo sends, each owned by the call once published; the devices
// that must outlive the call stay here.
struct Devices {
    std::unique_ptr<VoiceChannel> voice;
    std::unique_ptr<AudioOutput> output;
};

bool publish_all(Call& call, const Options& o, Devices& devices) {
    if (!o.share.empty()) {
        ScreenShareConfig share;
        share.window = o.share.starts_with("window:");
        share.sound = o.share_sound.has_value();
        share.sound_process = o.share_sound.value_or(0);
        share.encoder.codec = 1;
        share.encoder.frame_rate_num = 30;
        share.encoder.frame_rate_den = 1;
        share.encoder.bitrate = 2'000'000;
        share.sound_bitrate = 192'000;
        share.latency = static_cast<uint64_t>(o.share_latency_ms) * 1000;
        // X11 has no chooser of its own: the one the demo registers answers
        // with the name on its command line.
        set_capture_picker([name = o.share](const ScreenCaptureConfig&, std::stop_token) -> Result<std::string> {
            return name;
        });
        std::stop_source never;
        Result<ScreenShareSources> sources = make_share_sources(share, never.get_token());
        set_capture_picker({});
        if (!sources) {
            say("stream own ", std::to_string(kShareSlot), " share ", error_name(sources.error()));
            std::fprintf(stderr, "call-demo: cannot share %s (%s): %s\n", o.share.c_str(),
                         error_name(sources.error()), kShareForms);
            return false;
        }
        const Result<void> shared = tolvenbridge::share(call, std::move(sources.value()), share);
        say("stream own ", std::to_string(kShareSlot), " share ", shared ? "ok" : error_name(shared.error()));
        if (share.sound) say("stream own ", std::to_string(kShareSoundSlot), " sound ", shared ? "ok" : error_name(shared.error()));
        if (!shared) return false;
    }
    if (o.camera) {
        Result<VideoPublisher*> p = publish_camera(call, std::make_unique<PatternCamera>(), kCameraSlot);
        say("stream own ", std::to_string(kCameraSlot), " camera ", p ? "ok" : error_name(p.error()));
        if (!p) return false;
    }
    if (!o.voice.empty()) {
        AudioCaptureConfig mic;
        mic.format = {48000, 1};
        mic.kind = CaptureKind::Input;
        mic.device = o.voice;
        Result<std::unique_ptr<AudioSource>> device = make_audio_capture(mic);
        Result<AudioPublisher*> p =
            device ? publish_voice(call, devices.voice->microphone(std::move(device.value())), kVoiceSlot, 20'000)
                   : Result<AudioPublisher*>(device.error());
        say("stream own ", std::to_string(kVoiceSlot), " voice ", p ? "ok" : error_name(p.error()));
        if (!p) return false;
    }
    return true;
}

int run(const Options& o) {
    libkvel::Logger& logger = libkvel::Logger::instance();
    if (!o.log.empty()) {
        logger.set_file_path(o.log);
        logger.set_file_output(true);
    }

    CallConfig c;
    c.port = o.port;
    c.watch_network = false;
    c.dht = false;
    c.known_server_count = 0;
    c.default_servers.clear();
    c.servers = o.servers;
    if (o.link) {
        for (const ServerAddress& hint : o.link->hints) {
            if (std::find(c.servers.begin(), c.servers.end(), hint) == c.servers.end()) c.servers.push_back(hint);
        }
        c.target = o.link->target;
        c.room = std::holds_alternative<RoomId>(o.link->target);
    } else {
        c.target = new_room_id();
        c.room = true;
    }

    Devices devices;
    VoiceSettings voice;
    voice.microphone = {48000, 1};
    voice.speaker = {48000, 2};
    devices.voice = std::make_unique<VoiceChannel>(voice, SteadyClock::instance());
    if (!o.speaker.empty()) {
        AudioPlaybackConfig playback;
        playback.format = {48000, 2};
        playback.device = o.speaker;
        Result<std::unique_ptr<AudioOutput>> output = make_audio_playback(playback);
        if (!output) {
            say("speaker ", o.speaker, " ", error_name(output.error()));
            return 1;
        }
        devices.output = devices.voice->speaker(std::move(output.value()));
        c.output = devices.output.get();
    }
    ShareView view(o.record);
    if (!o.record.empty() && !view.recording()) {
        say("record ", o.record, " cannot be written");
        return 1;
    }
    CameraCount cameras;
    c.share_sink = [&view](VideoFrame f) { view.show(std::move(f)); };
    c.camera_sink = [&cameras](const libkvel::PeerId& p) { return cameras.sink_for(p); };
    c.max_cameras = 4;

    std::atomic<uint64_t> chats{0};
    CallHandlers h;
    h.joined = [](const libkvel::PeerId& p) { say("joined ", p.to_hex()); };
    h.left = [](const libkvel::PeerId& p) { say("left ", p.to_hex()); };
    h.lost = [](const libkvel::PeerId& p) { say("lost ", p.to_hex()); };
    h.chat = [&chats](const ChatMessage& m) {
        ++chats;
        say("chat ", m.author.to_hex(), " ", m.text);
    };
    h.stream_started = [](const libkvel::PeerId& p, const StreamDescription& d, Result<void> r) {
        say("stream ", p.to_hex(), " ", std::to_string(d.id), " ", d.name, " ", r ? "ok" : error_name(r.error()));
    };
    h.sending_ended = [](unsigned slot, Result<void> r) {
        say("sending ended ", std::to_string(slot), " ", r ? "ok" : error_name(r.error()));
    };

    const CallTarget target = *c.target;
    const std::vector<ServerAddress> servers = c.servers;
    Result<std::unique_ptr<Call>> made = Call::create(std::move(c), std::move(h));
    if (!made) {
        say("call ", error_name(made.error()));
        return 1;
    }
    int code = 0;
    {
        std::unique_ptr<Call> call = std::move(made.value());
        say("call ", call->node().local_id().to_hex(), " port ", std::to_string(call->node().listen_port()));
        if (std::holds_alternative<RoomId>(target)) say("link ", format_room_link_with_hints({target, servers}));
        if (!publish_all(*call, o, devices)) {
            code = 1;
        } else {
            if (!o.chat.empty()) {
                const int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count();
                Result<ChatMessage> sent = call->session().say(o.chat, now_us, {});
                if (!sent) say("chat not sent ", error_name(sent.error()));
            }
            // One collector for the intervals, one for the whole call.
            StatsCollector interval(*call, SteadyClock::instance());
            StatsCollector whole(*call, SteadyClock::instance());
            const auto start = std::chrono::steady_clock::now();
            auto next_stats = start + std::chrono::seconds(o.stats_seconds);
            while (!stop_requested.load()) {
                const auto now = std::chrono::steady_clock::now();
                if (o.seconds > 0 && now - start >= std::chrono::seconds(o.seconds)) break;
                if (o.stats_seconds > 0 && now >= next_stats) {
                    print_stats(*call, view, cameras, chats);
                    print_table("interval", interval.sample());
                    next_stats += std::chrono::seconds(o.stats_seconds);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            print_stats(*call, view, cameras, chats);
            print_table("call", whole.sample());
        }
        say("leaving");
    }
    devices = {};
    view.finish();
    if (!o.screenshot.empty()) say("screenshot ", o.screenshot, view.screenshot(o.screenshot) ? " written" : " none");
    say("threads ", std::to_string(threads_of_this_process()));
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (std::find(args.begin(), args.end(), "--help") != args.end()) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::string fault;
    const std::optional<Options> options = parse(args, fault);
    if (!options) {
        std::fprintf(stderr, "call-demo: %s\n%s", fault.c_str(), kUsage);
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return run(*options);
}
