// Video encoding and decoding beside the ffmpeg command line.
//
// One run makes its own pictures with the command line: raw NV12 files at
// 480p, 720p and 1080p (testsrc2), and from the 720p one an H.264, H.265 and
// AV1 stream.
// - Encode/<row>/<lines>: ms per picture of our encoder, next to the lines
//   the call's grading draws at 30 fps (fair above 16.7 ms, poor above
//   33.3 ms).
// - EncodeBesideCli/<row>: pictures per second at 720p, ours and the command
//   line's with the same encoder, options and thread count ("ratio" is ours
//   over its; the goal is at least 0.95).
// - DecodeBesideCli/<codec>: the same for decoding, the command line run
//   with low delay and slice threads, as our decoder is.
// - DecodeBound/h264_1080p: our H.264 decoder, which bounds the pictures it
//   holds, beside the same decoder without the bound (a context set as ours
//   is, without its picture ledger), in the same run, alternating, on an
//   honest 1080p stream with 4 references ("ratio" is the unbounded
//   decoder's processor time per picture over ours, medians; the goal is at
//   least 0.98; "wall_ratio" the same by the wall clock).
// The command line's time per picture is (T(all) - T(one)) / (all - 1), so
// that its start-up and opening are left out, as ours are.

#include "engine/src/devices/devices_testing.h"
#include "engine/src/devices/video_decoder.h"
#include "engine/src/devices/video_encoder.h"
#include "libkvel/core/logger.h"
#include "libkvel/core/logger_testing.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace tolvenbridge;
using Clock = std::chrono::steady_clock;

constexpr int kPictures = 90;
constexpr uint32_t kBitrate = 2'000'000;

struct Size {
    uint32_t width, height;
};
const std::map<int, Size> kSizes{{480, {854, 480}}, {720, {1280, 720}}, {1080, {1920, 1080}}};

libkvel::TempDir& folder() {
    static libkvel::TempDir dir;
    return dir;
}

std::string raw_path(int lines) { return folder().file("pictures-" + std::to_string(lines) + ".nv12"); }

const std::vector<VideoFrame>& pictures(int lines) {
    static std::map<int, std::vector<VideoFrame>> made;
    auto& list = made[lines];
    if (!list.empty()) return list;
    const Size size = kSizes.at(lines);
    const std::string path = raw_path(lines);
    testing::run_ffmpeg_cli("-f lavfi -i testsrc2=size=" + std::to_string(size.width) + "x" +
                            std::to_string(size.height) + ":rate=30 -frames:v " + std::to_string(kPictures) +
                            " -pix_fmt nv12 -f rawvideo " + path);
    std::ifstream in(path, std::ios::binary);
    for (int i = 0; i < kPictures; ++i) {
        PictureBlock block(PixelFormat::NV12, size.width, size.height);
        for (unsigned plane = 0; plane < 2; ++plane) {
            for (uint64_t y = 0; y < plane_rows(PixelFormat::NV12, plane, size.height); ++y) {
                in.read(reinterpret_cast<char*>(block.planes[plane].data + static_cast<int64_t>(y) *
                                                                               block.planes[plane].stride),
                        static_cast<std::streamsize>(size.width));
            }
        }
        list.push_back(block.stamp(i * 33'333, {}));
    }
    return list;
}

std::unique_ptr<FfmpegVideoEncoder> encoder_for(const std::string& row, uint8_t codec, int lines) {
    const Size size = kSizes.at(lines);
    VideoEncoderConfig config;
    config.codec = codec;
    config.width = size.width;
    config.height = size.height;
    config.frame_rate_num = 30;
    config.frame_rate_den = 1;
    config.bitrate = kBitrate;
    config.encoder = row;
    Result<std::unique_ptr<VideoEncoder>> made = make_video_encoder(config);
    if (!made) return nullptr;
    return std::unique_ptr<FfmpegVideoEncoder>(static_cast<FfmpegVideoEncoder*>(made.value().release()));
}

// Seconds per picture of our encoder over the pictures, opening left out.
double our_encode_seconds(FfmpegVideoEncoder& encoder, const std::vector<VideoFrame>& list, int64_t base) {
    auto drop = [](const EncodedFrame&) {};
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < list.size(); ++i) {
        VideoFrame picture = list[i];
        picture.time = base + static_cast<int64_t>(i) * 33'333;
        encoder.encode(picture, i == 0, PacketCallback::of(drop));
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(list.size());
}

double seconds_of(const std::string& arguments) {
    const Clock::time_point start = Clock::now();
    testing::run_ffmpeg_cli(arguments);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The command line's seconds per picture, start-up and opening left out.
double cli_seconds(const std::string& before_frames, const std::string& after_frames, int all) {
    const double one = seconds_of(before_frames + " -frames:v 1 " + after_frames);
    const double every = seconds_of(before_frames + " -frames:v " + std::to_string(all) + " " + after_frames);
    return std::max(every - one, 1e-9) / (all - 1);
}

struct Row {
    const char* name;
    uint8_t codec;
    const char* cli_options;  // the row's options, as the table sets them
};

const Row kRows[] = {
    {"libx264", 1, "-c:v libx264 -tune zerolatency -forced-idr 1 -preset veryfast -pix_fmt nv12"},
    {"libx265", 2,
     "-c:v libx265 -preset ultrafast -tune zerolatency -forced-idr 1 -x265-params frame-threads=1:log-level=error "
     "-pix_fmt yuv420p"},
    {"libaom-av1", 3, "-c:v libaom-av1 -usage realtime -cpu-used 8 -lag-in-frames 0 -row-mt 1 -pix_fmt yuv420p"},
};

void encode(benchmark::State& state, const Row& row, int lines) {
    std::unique_ptr<FfmpegVideoEncoder> encoder = encoder_for(row.name, row.codec, lines);
    if (!encoder) {
        state.SkipWithError("the encoder does not open");
        return;
    }
    const std::vector<VideoFrame>& list = pictures(lines);
    int64_t base = 0;
    double total = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        const double seconds = our_encode_seconds(*encoder, list, base);
        base += static_cast<int64_t>(list.size()) * 33'333;
        state.SetIterationTime(seconds * static_cast<double>(list.size()));
        total += seconds;
        ++runs;
    }
    state.SetItemsProcessed(runs * static_cast<int64_t>(list.size()));
    state.counters["ms_per_picture"] = total / static_cast<double>(runs) * 1000;
    state.counters["fair_above_ms"] = 1000.0 / 30 / 2;
    state.counters["poor_above_ms"] = 1000.0 / 30;
}

void encode_beside_cli(benchmark::State& state, const Row& row) {
    std::unique_ptr<FfmpegVideoEncoder> encoder = encoder_for(row.name, row.codec, 720);
    if (!encoder || !testing::have_ffmpeg_cli()) {
        state.SkipWithError("no encoder or no command line");
        return;
    }
    const std::vector<VideoFrame>& list = pictures(720);
    const int threads = encoder->context()->thread_count;
    const int64_t buffer = rate_buffer_bits(kBitrate, 30, 1);
    const std::string rate = " -b:v " + std::to_string(kBitrate) + " -maxrate " + std::to_string(kBitrate) +
                             (row.codec == 3 ? " -minrate " + std::to_string(kBitrate) : std::string()) +
                             " -bufsize " + std::to_string(buffer) + " -bf 0 -g 1073741824";
    const std::string input = "-f rawvideo -pix_fmt nv12 -s 1280x720 -r 30 -i " + raw_path(720);
    const std::string options =
        std::string(row.cli_options) + rate + " -threads " + std::to_string(threads) + " -f null -";
    double ours = 0, theirs = 0;
    int64_t base = 0;
    for (auto _ : state) {
        ours = our_encode_seconds(*encoder, list, base);
        base += static_cast<int64_t>(list.size()) * 33'333;
        theirs = cli_seconds(input, options, kPictures);
        state.SetIterationTime(ours * kPictures);
    }
    state.counters["ours_fps"] = 1 / ours;
    state.counters["cli_fps"] = 1 / theirs;
    state.counters["ratio"] = theirs / ours;
    state.counters["threads"] = threads;
}

void decode_beside_cli(benchmark::State& state, const Row& row) {
    if (!testing::have_ffmpeg_cli()) {
        state.SkipWithError("no command line");
        return;
    }
    pictures(720);
    const std::string stream = folder().file(std::string("stream-") + row.name + ".mkv");
    testing::run_ffmpeg_cli("-f rawvideo -pix_fmt nv12 -s 1280x720 -r 30 -i " + raw_path(720) + " " +
                            row.cli_options + " -b:v " + std::to_string(kBitrate) + " -bf 0 " + stream);
    std::optional<testing::StreamFile> file = testing::read_stream_file(stream);
    if (!file || file->packets.size() != kPictures) {
        state.SkipWithError("the stream was not made");
        return;
    }
    VideoDecoderConfig config;
    config.codec = row.codec;
    config.configuration = file->extradata;
    double ours = 0, theirs = 0;
    int threads = 0;
    uint64_t shown = 0;
    auto count = [&shown](const VideoFrame&) { ++shown; };
    for (auto _ : state) {
        Result<std::unique_ptr<VideoDecoder>> decoder = make_video_decoder(config);
        if (!decoder) {
            state.SkipWithError("the decoder does not open");
            return;
        }
        threads = static_cast<FfmpegVideoDecoder&>(*decoder.value()).context()->thread_count;
        const Clock::time_point start = Clock::now();
        for (const EncodedFrame& frame : file->packets) decoder.value()->decode(frame, PictureCallback::of(count));
        ours = std::chrono::duration<double>(Clock::now() - start).count() / kPictures;
        theirs = cli_seconds("-flags low_delay -thread_type slice -threads " + std::to_string(threads) + " -i " + stream,
                             "-f null -", kPictures);
        state.SetIterationTime(ours * kPictures);
    }
    state.counters["ours_fps"] = 1 / ours;
    state.counters["cli_fps"] = 1 / theirs;
    state.counters["ratio"] = theirs / ours;
    state.counters["threads"] = threads;
    state.counters["pictures"] = static_cast<double>(shown);
}

// Our decoder's context settings on a new context, opened without the
// picture ledger: the same decoder without the bound.
std::unique_ptr<FfmpegVideoDecoder> unbounded_like(const FfmpegVideoDecoder& ours) {
    const AVCodecContext* model = ours.context();
    av::CodecContext context(avcodec_alloc_context3(model->codec));
    if (!context) return nullptr;
    context->pkt_timebase = model->pkt_timebase;
    context->flags = model->flags;
    context->thread_count = model->thread_count;
    context->thread_type = model->thread_type;
    context->max_pixels = model->max_pixels;
    if (model->extradata_size > 0) {
        context->extradata = static_cast<uint8_t*>(av_mallocz(model->extradata_size + AV_INPUT_BUFFER_PADDING_SIZE));
        if (context->extradata == nullptr) return nullptr;
        std::memcpy(context->extradata, model->extradata, static_cast<size_t>(model->extradata_size));
        context->extradata_size = model->extradata_size;
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "max_frame_delay", "1", 0);
    const int opened = avcodec_open2(context.get(), model->codec, &options);
    av_dict_free(&options);
    if (opened < 0) return nullptr;
    av::Packet packet(av_packet_alloc());
    av::Frame frame(av_frame_alloc());
    if (!packet || !frame) return nullptr;
    return std::make_unique<FfmpegVideoDecoder>(std::move(context), ours.info(), std::move(packet), std::move(frame));
}

void decode_bound(benchmark::State& state) {
    if (!testing::have_ffmpeg_cli()) {
        state.SkipWithError("no command line");
        return;
    }
    pictures(1080);
    const std::string stream = folder().file("stream-bound.h264");
    testing::run_ffmpeg_cli("-f rawvideo -pix_fmt nv12 -s 1920x1080 -r 30 -i " + raw_path(1080) +
                            " -c:v libx264 -preset veryfast -refs 4 -bf 0 -b:v 4M -pix_fmt yuv420p " + stream);
    std::optional<testing::StreamFile> file = testing::read_stream_file(stream);
    if (!file || file->packets.size() != kPictures) {
        state.SkipWithError("the stream was not made");
        return;
    }
    VideoDecoderConfig config;
    config.codec = 1;
    // Seconds of the process's processor time per picture over the stream
    // (on a shared machine the wall clock mostly measures the others), and
    // of the wall clock beside it.
    struct Spent {
        double cpu = -1, wall = -1;
    };
    auto process_seconds = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    auto seconds = [&file, &process_seconds](VideoDecoder& decoder) {
        uint64_t shown = 0;
        auto count = [&shown](const VideoFrame&) { ++shown; };
        const double cpu = process_seconds();
        const Clock::time_point start = Clock::now();
        for (const EncodedFrame& frame : file->packets) decoder.decode(frame, PictureCallback::of(count));
        Spent spent;
        if (shown != kPictures) return spent;
        spent.wall = std::chrono::duration<double>(Clock::now() - start).count() / kPictures;
        spent.cpu = (process_seconds() - cpu) / kPictures;
        return spent;
    };
    std::vector<double> ours, theirs, ours_wall, theirs_wall;
    for (auto _ : state) {
        Result<std::unique_ptr<VideoDecoder>> bounded = make_video_decoder(config);
        if (!bounded) {
            state.SkipWithError("the decoder does not open");
            return;
        }
        std::unique_ptr<FfmpegVideoDecoder> unbounded =
            unbounded_like(static_cast<FfmpegVideoDecoder&>(*bounded.value()));
        if (!unbounded) {
            state.SkipWithError("the unbounded decoder does not open");
            return;
        }
        // Each goes first in turn, so that neither always meets the caches
        // the other warmed.
        Spent a, b;
        if (ours.size() % 2 == 0) {
            a = seconds(*bounded.value());
            b = seconds(*unbounded);
        } else {
            b = seconds(*unbounded);
            a = seconds(*bounded.value());
        }
        if (a.cpu < 0 || b.cpu < 0) {
            state.SkipWithError("a decoder lost pictures");
            return;
        }
        ours.push_back(a.cpu);
        theirs.push_back(b.cpu);
        ours_wall.push_back(a.wall);
        theirs_wall.push_back(b.wall);
        state.SetIterationTime(a.wall * kPictures);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    state.counters["ours_cpu_ms"] = median(ours) * 1e3;
    state.counters["unbounded_cpu_ms"] = median(theirs) * 1e3;
    state.counters["ratio"] = median(theirs) / median(ours);
    state.counters["wall_ratio"] = median(theirs_wall) / median(ours_wall);
}

const bool registered = [] {
    av_log_set_level(AV_LOG_ERROR);
    libkvel::Logger::instance().set_level(libkvel::LogLevel::Warn);
    for (const Row& row : kRows) {
        for (int lines : {480, 720, 1080}) {
            benchmark::RegisterBenchmark(("Encode/" + std::string(row.name) + "/" + std::to_string(lines)).c_str(),
                                         [&row, lines](benchmark::State& s) { encode(s, row, lines); })
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(2);
        }
        benchmark::RegisterBenchmark(("EncodeBesideCli/" + std::string(row.name)).c_str(),
                                     [&row](benchmark::State& s) { encode_beside_cli(s, row); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
        benchmark::RegisterBenchmark(("DecodeBesideCli/" + std::string(row.name)).c_str(),
                                     [&row](benchmark::State& s) { decode_beside_cli(s, row); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
    }
    benchmark::RegisterBenchmark("DecodeBound/h264_1080p", decode_bound)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(31);
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
