#include "engine/src/call/publishing.h"

#include <algorithm>
#include <fstream>
#include <system_error>

namespace tolvenbridge {

namespace {

AudioEncoderConfig opus(bool music, uint32_t bitrate, int64_t frame_time_us, uint8_t expected_loss) {
    AudioEncoderConfig e;
    e.codec = 64;
    e.format = {48000, 1};
    e.music = music;
    e.bitrate = bitrate;
    e.frame_duration = frame_time_us;
    e.dtx = false;
    e.expected_loss = expected_loss;
    return e;
}

}  // namespace

VideoPublisherConfig camera_publication(uint32_t slot) {
    VideoPublisherConfig c;
    c.id = slot;
    c.name = "camera";
    c.latency = 200'000;
    c.encoder.codec = 3;
    c.encoder.width = 0;
    c.encoder.height = 0;
    c.encoder.frame_rate_num = 30;
    c.encoder.frame_rate_den = 1;
    c.encoder.bitrate = 1'000'000;
    c.encoder.color = VideoColor();
    c.encoder.key_interval = 0;
    c.encoder.encoder.clear();
    c.encoder.allow_hardware = true;
    c.encoder.allow_software = true;
    c.encoder.device = nullptr;
    c.adaptive = true;
    c.start_bitrate = 300'000;
    c.min_bitrate = 100'000;
    c.codec_fallback = true;
    c.lines = 0;
    c.automatic = false;
    c.bitrate_follows_size = false;
    return c;
}

AudioPublisherConfig voice_publication(uint32_t slot, int64_t frame_time_us) {
    AudioPublisherConfig c;
    c.stream = slot;
    c.name = "voice";
    c.latency = 400'000;
    c.encoder = opus(false, 64'000, frame_time_us, 15);
    c.queue_limit = 64;
    return c;
}

VideoPublisherConfig share_publication(const ScreenShareConfig& config) {
    VideoPublisherConfig c;
    c.id = kShareSlot;
    c.name = config.window ? "window" : "screen";
    c.latency = config.latency;
    c.encoder = config.encoder;
    c.adaptive = true;
    c.start_bitrate = std::min<uint32_t>(2'000'000, config.encoder.bitrate);
    c.min_bitrate = 250'000;
    c.codec_fallback = true;
    c.lines = config.lines;
    c.automatic = config.automatic;
    c.bitrate_follows_size = true;
    return c;
}

AudioPublisherConfig share_sound_publication(const ScreenShareConfig& config) {
    AudioPublisherConfig c;
    c.stream = kShareSoundSlot;
    c.name = "sound";
    c.latency = config.latency;
    c.encoder = opus(true, config.sound_bitrate, 20'000, 0);
    c.queue_limit = 64;
    return c;
}

ScreenCaptureConfig share_capture(const ScreenShareConfig& config, std::string token) {
    ScreenCaptureConfig c;
    c.screen = !config.window;
    c.window = config.window;
    c.cursor = config.cursor;
    c.format = PixelFormat::NV12;
    c.colour = VideoColor();
    c.gpu = config.gpu_conversion;
    c.fps = config.encoder.frame_rate_num;
    c.use_duplication = false;
    c.name = std::move(token);
    return c;
}

AudioCaptureConfig share_sound_capture(const ScreenShareConfig& config) {
    AudioCaptureConfig c;
    c.format = {48000, 2};
    c.device.clear();
    c.period_us = 10'000;
    // A named process tree alone (the kind is then unused); else, for 0 or a
    // negative id that names no process, the sound of everything but this
    // program, so the call's own playback is not sent back to the room.
    c.process_id = config.sound_process > 0 ? static_cast<uint32_t>(config.sound_process) : 0;
    c.kind = CaptureKind::ExcludeProcess;
    c.excluded_process = 0;
    return c;
}

std::filesystem::path share_token_path(const ScreenShareConfig& config) {
    if (config.token_folder.empty()) return {};
    return std::filesystem::path(config.token_folder) / (config.window ? "window.token" : "screen.token");
}

std::string share_token_line(std::istream& in) {
    std::string line;
    char c;
    while (in.get(c) && c != '\n') {
        if (line.size() == kMaxShareTokenBytes) return {};
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string read_share_token(const ScreenShareConfig& config) {
    const auto path = share_token_path(config);
    if (path.empty()) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return share_token_line(in);
}

bool write_share_token(const ScreenShareConfig& config, std::string_view token) {
    const auto path = share_token_path(config);
    if (path.empty() || token.empty() || token.size() > kMaxShareTokenBytes) return false;
    // A line end inside would leave a different first line to read back.
    if (token.find_first_of("\r\n") != std::string_view::npos) return false;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    // Written aside and renamed over the record, so a reader never meets half
    // a line and a failed write leaves the old record.
    auto aside = path;
    aside += ".new";
    {
        std::ofstream out(aside, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << token << '\n';
        out.close();
        if (!out) {
            std::filesystem::remove(aside, ec);
            return false;
        }
    }
    std::filesystem::rename(aside, path, ec);
    if (ec) {
        std::filesystem::remove(aside, ec);
        return false;
    }
    return true;
}

}  // namespace tolvenbridge
