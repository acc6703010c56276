#include "engine/src/devices/video_decoder.h"

#include "engine/src/devices/devices_testing.h"
#include "libkvel/core/logger_testing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <string>
#include <vector>

// The largest single block FFmpeg asks for while a test watches. av_malloc
// allocates through posix_memalign, which this program provides in front of
// the C library's (the sanitizers keep their own, so there it is not
// watched).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define TB_WATCH_ALLOCATIONS 1
namespace {
std::atomic<bool> watching{false};
std::atomic<size_t> largest{0};
}  // namespace
extern "C" int posix_memalign(void** out, size_t alignment, size_t size) {
    if (watching.load(std::memory_order_relaxed)) {
        size_t seen = largest.load(std::memory_order_relaxed);
        while (size > seen && !largest.compare_exchange_weak(seen, size)) {
        }
    }
    const size_t rounded = (size + alignment - 1) / alignment * alignment;
    void* block = aligned_alloc(alignment, rounded == 0 ? alignment : rounded);
    if (block == nullptr) return ENOMEM;
    *out = block;
    return 0;
}
#endif

namespace tolvenbridge {
namespace {

using testing::read_stream_file;
using testing::run_ffmpeg_cli;
using testing::StreamFile;

std::unique_ptr<VideoDecoder> open_decoder(uint8_t codec, Buffer configuration = {}) {
    VideoDecoderConfig config;
    config.codec = codec;
    config.configuration = std::move(configuration);
    Result<std::unique_ptr<VideoDecoder>> made = make_video_decoder(config);
    EXPECT_TRUE(made.ok()) << "codec " << int(codec);
    return made ? std::move(made).value() : nullptr;
}

struct Decoded {
    std::vector<VideoFrame> pictures;
    std::vector<ErrorCode> failures;
};

Decoded decode_all(VideoDecoder& decoder, const std::vector<EncodedFrame>& frames) {
    Decoded out;
    auto keep = [&out](const VideoFrame& picture) { out.pictures.push_back(picture); };
    for (const EncodedFrame& frame : frames) {
        Result<void> done = decoder.decode(frame, PictureCallback::of(keep));
        if (!done) out.failures.push_back(done.error());
    }
    return out;
}

TEST(VideoDecoderTest, DecodableCodecsAreAv1ThenH265ThenH264) {
    EXPECT_EQ(video_decoders(), (std::vector<uint8_t>{3, 2, 1}));
    for (uint8_t codec : {1, 2, 3}) {
        std::unique_ptr<VideoDecoder> decoder = open_decoder(codec);
        ASSERT_NE(decoder, nullptr);
        EXPECT_EQ(decoder->info(), codec == 3 ? "libdav1d" : codec == 2 ? "hevc" : "h264");
    }
}

TEST(VideoDecoderTest, OnlyVideoCodecsOpen) {
    for (uint8_t codec : {0, 4, 64, 128, 255}) {
        VideoDecoderConfig config;
        config.codec = codec;
        Result<std::unique_ptr<VideoDecoder>> made = make_video_decoder(config);
        ASSERT_FALSE(made.ok()) << int(codec);
        EXPECT_EQ(made.error(), ErrorCode::InvalidArgument) << int(codec);
    }
}

// Hardware asked for: there is no GPU decoder here, so the same software
// decoder opens under its plain name.
TEST(VideoDecoderTest, AHardwareRequestOpensInSoftware) {
    for (uint8_t codec : {1, 2, 3}) {
        VideoDecoderConfig config;
        config.codec = codec;
        config.hardware = true;
        Result<std::unique_ptr<VideoDecoder>> made = make_video_decoder(config);
        ASSERT_TRUE(made.ok()) << int(codec);
        EXPECT_EQ(made.value()->info().find("d3d11va"), std::string::npos);
        EXPECT_EQ(made.value()->info(), codec == 3 ? "libdav1d" : codec == 2 ? "hevc" : "h264");
    }
}

TEST(VideoDecoderTest, TheContextIsSetForLowDelayAndBoundedPictures) {
    VideoDecoderConfig config;
    config.codec = 1;
    config.configuration = Buffer::copy_of(std::vector<uint8_t>{1, 2, 3});
    Result<std::unique_ptr<VideoDecoder>> made = make_video_decoder(config);
    // Those three bytes are no avcC record: FFmpeg reads extradata lazily
    // for H.264, so it still opens and the copy can be checked.
    ASSERT_TRUE(made.ok());
    const AVCodecContext* context = static_cast<FfmpegVideoDecoder&>(*made.value()).context();
    EXPECT_EQ(context->max_pixels, kMaxDecodedPixels);
    EXPECT_NE(context->flags & AV_CODEC_FLAG_LOW_DELAY, 0);
    EXPECT_EQ(context->thread_type, FF_THREAD_SLICE);
    EXPECT_EQ(context->pkt_timebase.num, 1);
    EXPECT_EQ(context->pkt_timebase.den, 1'000'000);
    ASSERT_EQ(context->extradata_size, 3);
    EXPECT_EQ(context->extradata[2], 3);
    for (int i = 0; i < AV_INPUT_BUFFER_PADDING_SIZE; ++i) ASSERT_EQ(context->extradata[3 + i], 0) << i;
}

struct StreamCase {
    const char* name;
    uint8_t codec;
    const char* encoder_arguments;
    const char* file;  // the container decides whether extradata travels
    bool with_extradata;
    VideoColor color;
};

// Streams the ffmpeg command line makes, as a member's encoder would send
// them: every packet gives its picture at once, at the packet's time, in the
// stream's size and colour.
TEST(VideoDecoderTest, StreamsOfTheCommandLineDecode) {
    if (!testing::have_ffmpeg_cli()) GTEST_SKIP() << "no ffmpeg command line";
    const char* x264 = "-c:v libx264 -preset ultrafast -bf 0 -pix_fmt yuv420p";
    const char* x265 = "-c:v libx265 -preset ultrafast -bf 0 -pix_fmt yuv420p -x265-params log-level=error";
    const char* aom = "-c:v libaom-av1 -usage realtime -cpu-used 8 -lag-in-frames 0 -pix_fmt yuv420p";
    const StreamCase cases[] = {
        {"H.264 in-band", 1, x264, "s.h264", false, {}},
        {"H.264 with avcC", 1, x264, "s.mkv", true, {}},
        {"H.265 in-band", 2, x265, "s.hevc", false, {}},
        {"H.265 with hvcC", 2, x265, "s.mkv", true, {}},
        {"AV1 in-band", 3, aom, "s.obu", false, {}},
        {"AV1 with av1C", 3, aom, "s.mkv", true, {}},
        {"H.264 full range", 1, "-c:v libx264 -preset ultrafast -bf 0 -pix_fmt yuvj420p", "s.h264", false,
         VideoColor(ColorMatrix::Bt709, ColorRange::Full)},
        {"H.264 BT.601", 1, "-c:v libx264 -preset ultrafast -bf 0 -pix_fmt yuv420p -colorspace smpte170m", "s.h264",
         false, VideoColor(ColorMatrix::Bt601, ColorRange::Limited)},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        libkvel::TempDir dir;
        const std::string path = dir.file(c.file);
        ASSERT_TRUE(run_ffmpeg_cli("-f lavfi -i testsrc2=size=320x180:rate=30 -frames:v 12 " +
                                   std::string(c.encoder_arguments) + " " + path));
        std::optional<StreamFile> stream = read_stream_file(path);
        ASSERT_TRUE(stream);
        ASSERT_EQ(stream->packets.size(), 12u);
        Buffer configuration;
        if (c.with_extradata) {
            ASSERT_NE(stream->extradata.size(), 0u);
            configuration = stream->extradata;
        }
        std::unique_ptr<VideoDecoder> decoder = open_decoder(c.codec, configuration);
        ASSERT_NE(decoder, nullptr);
        size_t decoded_before = 0;
        std::vector<VideoFrame> pictures;
        auto keep = [&pictures](const VideoFrame& picture) { pictures.push_back(picture); };
        for (const EncodedFrame& frame : stream->packets) {
            ASSERT_TRUE(decoder->decode(frame, PictureCallback::of(keep)).ok()) << frame.frame_number;
            // Low delay: the packet's own picture, before the next packet.
            ASSERT_EQ(pictures.size(), decoded_before + 1) << frame.frame_number;
            EXPECT_EQ(pictures.back().time, frame.timestamp);
            decoded_before = pictures.size();
        }
        for (const VideoFrame& picture : pictures) {
            EXPECT_EQ(picture.format, PixelFormat::I420);
            EXPECT_EQ(picture.width, 320u);
            EXPECT_EQ(picture.height, 180u);
            EXPECT_EQ(picture.color, c.color);
        }
        // The pictures outlive the decoder: each keeps its FFmpeg frame.
        decoder.reset();
        EXPECT_GT(testing::plane_bytes(pictures.front(), 0).size(), 0u);
    }
}

// An H.264 parameter set rewritten to claim another size. The stream's
// pictures are 64 x 64 (4 x 4 macroblocks), baseline profile.
class BitReader {
public:
    explicit BitReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    uint32_t bit() {
        const uint32_t b = (bytes_.at(pos_ / 8) >> (7 - pos_ % 8)) & 1;
        ++pos_;
        return b;
    }
    uint32_t bits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 1 | bit();
        return v;
    }
    uint32_t ue() {
        int zeros = 0;
        while (bit() == 0) ++zeros;
        return (1u << zeros) - 1 + bits(zeros);
    }
    size_t position() const { return pos_; }
    size_t size() const { return bytes_.size() * 8; }

private:
    const std::vector<uint8_t>& bytes_;
    size_t pos_ = 0;
};

class BitWriter {
public:
    void bit(uint32_t b) {
        if (count_ % 8 == 0) bytes.push_back(0);
        bytes.back() |= static_cast<uint8_t>(b << (7 - count_ % 8));
        ++count_;
    }
    void bits(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
    }
    void ue(uint32_t v) {
        const uint32_t x = v + 1;
        int length = 0;
        while ((x >> length) > 1) ++length;
        bits(0, length);
        bits(x, length + 1);
    }
    void se(int32_t v) { ue(v > 0 ? 2 * static_cast<uint32_t>(v) - 1 : 2 * static_cast<uint32_t>(-v)); }
    // The stop bit and the zeros up to the next byte.
    void trailing() {
        bit(1);
        while (count_ % 8 != 0) bit(0);
    }
    std::vector<uint8_t> bytes;

private:
    size_t count_ = 0;
};

std::vector<uint8_t> unescape(const std::vector<uint8_t>& nal) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < nal.size(); ++i) {
        if (i >= 2 && nal[i] == 3 && nal[i - 1] == 0 && nal[i - 2] == 0) continue;
        out.push_back(nal[i]);
    }
    return out;
}

std::vector<uint8_t> escape(const std::vector<uint8_t>& rbsp) {
    std::vector<uint8_t> out;
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// The SPS (its NAL header byte kept) with the size in macroblocks replaced.
std::vector<uint8_t> resized_sps(const std::vector<uint8_t>& sps, uint32_t mbs_wide, uint32_t mbs_high) {
    const std::vector<uint8_t> rbsp = unescape(sps);
    BitReader in(rbsp);
    BitWriter out;
    out.bits(in.bits(8), 8);    // NAL header
    const uint32_t profile = in.bits(8);
    EXPECT_EQ(profile, 66u) << "the rewrite reads baseline parameter sets only";
    out.bits(profile, 8);
    out.bits(in.bits(16), 16);  // constraints, level
    out.ue(in.ue());            // id
    out.ue(in.ue());            // log2 of the largest frame number - 4
    const uint32_t order_type = in.ue();
    EXPECT_NE(order_type, 1u);
    out.ue(order_type);
    if (order_type == 0) out.ue(in.ue());
    out.ue(in.ue());  // reference frames
    out.bit(in.bit());  // gaps allowed
    in.ue();
    in.ue();
    out.ue(mbs_wide - 1);
    out.ue(mbs_high - 1);
    while (in.position() < in.size()) out.bit(in.bit());  // the rest, trailing bits too
    return escape(out.bytes);
}

// An Annex B stream with its SPS resized.
std::vector<uint8_t> with_resized_sps(const std::vector<uint8_t>& stream, uint32_t mbs_wide, uint32_t mbs_high) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) starts.push_back(i + 3);
    }
    std::vector<uint8_t> out;
    for (size_t n = 0; n < starts.size(); ++n) {
        size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : stream.size();
        while (end > starts[n] && stream[end - 1] == 0) --end;
        std::vector<uint8_t> nal(stream.begin() + static_cast<int64_t>(starts[n]),
                                 stream.begin() + static_cast<int64_t>(end));
        if ((nal[0] & 0x1f) == 7) nal = resized_sps(nal, mbs_wide, mbs_high);
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

struct ClaimCase {
    const char* name;
    uint32_t mbs_wide, mbs_high;
    bool refused;
};

// A member's stream may claim any size. Past 8192 x 8192 pixels FFmpeg
// refuses the picture before it allocates it; past the session's largest
// side the decoded picture is refused before it is handed on.
TEST(VideoDecoderTest, AStreamClaimingAHugePictureFailsWithoutAllocatingIt) {
    if (!testing::have_ffmpeg_cli()) GTEST_SKIP() << "no ffmpeg command line";
    libkvel::TempDir dir;
    const std::string path = dir.file("small.h264");
    ASSERT_TRUE(run_ffmpeg_cli(
        "-f lavfi -i testsrc2=size=64x64:rate=30 -frames:v 1 -c:v libx264 -profile:v baseline -bf 0 " + path));
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> original{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const ClaimCase cases[] = {
        {"as made", 4, 4, false},
        {"16384 x 16384", 1024, 1024, true},
        {"8192 x 8208", 512, 513, true},
        {"16400 x 16", 1025, 1, true},
        {"16 x 16400", 1, 1025, true},
        {"16384 x 16", 1024, 1, false},
    };
    for (const ClaimCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = with_resized_sps(original, c.mbs_wide, c.mbs_high);
        EncodedFrame frame;
        frame.key_frame = true;
        frame.payload = Buffer::copy_of(bytes);
        std::unique_ptr<VideoDecoder> decoder = open_decoder(1);
        ASSERT_NE(decoder, nullptr);
#ifdef TB_WATCH_ALLOCATIONS
        largest = 0;
        watching = true;
#endif
        const Decoded decoded = decode_all(*decoder, {frame});
#ifdef TB_WATCH_ALLOCATIONS
        watching = false;
        // A picture of the claimed size, luma alone, would be at least this.
        const size_t claimed = size_t{16} * c.mbs_wide * 16 * c.mbs_high;
        if (claimed > static_cast<size_t>(kMaxDecodedPixels)) {
            EXPECT_LT(largest.load(), claimed / 4) << "largest block " << largest.load();
        }
#endif
        if (c.refused) {
            EXPECT_TRUE(decoded.pictures.empty());
            EXPECT_EQ(decoded.failures.size(), 1u);
        } else {
            ASSERT_EQ(decoded.pictures.size(), 1u);
            EXPECT_EQ(decoded.pictures[0].width, 16 * c.mbs_wide);
            EXPECT_EQ(decoded.pictures[0].height, 16 * c.mbs_high);
        }
    }
}

// A stream made to make a decoder hoard pictures, each of 8192 x 8192: a
// key frame of one coded macroblock (the decoder conceals the rest), then P
// pictures naming 16 references whose frame numbers jump by 17, so that the
// decoder invents the 16 missing reference pictures of every gap (and fills
// each, copying the last). The parameters are legal apart from what matters:
// level 6.2 holds two such pictures for reference, not 16.
std::vector<uint8_t> nal_unit(BitWriter& w) {
    w.trailing();
    std::vector<uint8_t> out = {0, 0, 0, 1};
    const std::vector<uint8_t> escaped = escape(w.bytes);
    out.insert(out.end(), escaped.begin(), escaped.end());
    return out;
}

std::vector<EncodedFrame> hoarding_stream(int p_pictures) {
    constexpr uint32_t kMbs = 512;         // 8192 pixels a side
    constexpr int kFrameNumBits = 16;      // log2 of the largest frame number
    BitWriter sps;
    sps.bits(0x67, 8);                     // SPS, referenced
    sps.bits(77, 8);                       // main profile
    sps.bits(0, 8);                        // no constraints
    sps.bits(62, 8);                       // level 6.2
    sps.ue(0);                             // id
    sps.ue(kFrameNumBits - 4);
    sps.ue(2);                             // picture order follows decoding order
    sps.ue(16);                            // reference frames
    sps.bit(1);                            // gaps in frame numbers allowed
    sps.ue(kMbs - 1);
    sps.ue(kMbs - 1);
    sps.bit(1);                            // frames only
    sps.bit(1);                            // direct 8x8 inference
    sps.bit(0);                            // no cropping
    sps.bit(0);                            // no VUI
    BitWriter pps;
    pps.bits(0x68, 8);
    pps.ue(0);                             // id
    pps.ue(0);                             // SPS id
    pps.bit(0);                            // CAVLC
    pps.bit(0);                            // no field order
    pps.ue(0);                             // one slice group
    pps.ue(15);                            // 16 references by default
    pps.ue(0);
    pps.bit(0);                            // no weighted prediction
    pps.bits(0, 2);
    pps.se(0);                             // QP 26
    pps.se(0);
    pps.se(0);                             // chroma QP offset
    pps.bit(1);                            // deblocking control present
    pps.bit(0);                            // no constrained intra
    pps.bit(0);                            // no redundant pictures
    BitWriter idr;
    idr.bits(0x65, 8);                     // IDR slice, referenced
    idr.ue(0);                             // first macroblock
    idr.ue(7);                             // I
    idr.ue(0);                             // PPS id
    idr.bits(0, kFrameNumBits);            // frame number 0
    idr.ue(0);                             // IDR id
    idr.bit(0);                            // keep prior pictures' output
    idr.bit(0);                            // short-term reference
    idr.se(0);                             // QP delta
    idr.ue(1);                             // no deblocking
    idr.ue(3);                             // one macroblock: intra 16x16, DC, nothing coded
    idr.ue(0);                             // chroma DC
    idr.se(0);                             // QP delta
    idr.bit(1);                            // no luma DC coefficients
    std::vector<EncodedFrame> frames;
    std::vector<uint8_t> key;
    for (BitWriter* w : {&sps, &pps, &idr}) {
        const std::vector<uint8_t> unit = nal_unit(*w);
        key.insert(key.end(), unit.begin(), unit.end());
    }
    EncodedFrame first;
    first.key_frame = true;
    first.payload = Buffer::copy_of(key);
    frames.push_back(std::move(first));
    for (int i = 1; i <= p_pictures; ++i) {
        BitWriter p;
        p.bits(0x41, 8);                   // non-IDR slice, referenced
        p.ue(0);
        p.ue(5);                           // P
        p.ue(0);
        p.bits(static_cast<uint32_t>(17 * i), kFrameNumBits);
        p.bit(1);                          // the reference count given here:
        p.ue(15);                          // 16
        p.bit(0);                          // list as it stands
        p.bit(0);                          // sliding-window marking
        p.se(0);
        p.ue(1);
        p.ue(1);                           // one skipped macroblock
        EncodedFrame frame;
        frame.frame_number = static_cast<uint64_t>(i);
        frame.timestamp = 33'333 * i;
        frame.payload = Buffer::copy_of(nal_unit(p));
        frames.push_back(std::move(frame));
    }
    return frames;
}

// Decodes letting go of each picture at once, as a player does once it has
// shown it: all that stays is what the decoder holds.
struct Dropped {
    size_t pictures = 0;
    std::vector<ErrorCode> failures;
};
Dropped decode_dropping(VideoDecoder& decoder, const std::vector<EncodedFrame>& frames) {
    Dropped out;
    auto count = [&out](const VideoFrame&) { ++out.pictures; };
    for (const EncodedFrame& frame : frames) {
        if (Result<void> done = decoder.decode(frame, PictureCallback::of(count)); !done) out.failures.push_back(done.error());
    }
    return out;
}

// The most this process has held in memory since the last reset_peak, in
// bytes (the kernel's high-water mark of its resident set).
void reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}
int64_t peak_resident() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return -1;
}

// A member's stream may name as many references as the codec allows at any
// size; what one decoder holds is bounded by what a stream within the
// codec's levels needs, and a stream past it is refused.
TEST(VideoDecoderTest, AStreamHoardingReferencePicturesIsRefusedWithinItsBound) {
    libkvel::LogCapture capture(libkvel::LogLevel::Debug);
    const std::vector<EncodedFrame> stream = hoarding_stream(8);
    size_t bytes = 0;
    for (const EncodedFrame& f : stream) bytes += f.payload.size();
    EXPECT_LT(bytes, 400u) << "a few hundred bytes claim gigabytes";
    std::unique_ptr<VideoDecoder> decoder = open_decoder(1);
    ASSERT_NE(decoder, nullptr);
    reset_peak();
    [[maybe_unused]] const int64_t before = peak_resident();
    const Dropped decoded = decode_dropping(*decoder, stream);
    [[maybe_unused]] const int64_t peak = peak_resident();
    ASSERT_FALSE(decoded.failures.empty()) << "the hoarding stream decoded, " << decoded.pictures << " pictures";
    for (ErrorCode e : decoded.failures) EXPECT_EQ(e, ErrorCode::Malformed);
    EXPECT_NE(capture.text().find("refused frame"), std::string::npos);
#ifdef TB_WATCH_ALLOCATIONS
    // Under a sanitizer its own allocator keeps freed memory a while.
    ASSERT_GT(before, 0) << "no resident-set figures here";
    EXPECT_LT(peak, int64_t{512} << 20) << "peak " << (peak >> 20) << " MiB";
#endif
}

// libx265 with its most references at a size where H.265's levels allow
// six pictures (8192 x 4320, level 6.2's largest): the decoder would hold
// nine. Refused once it holds what the level allows.
TEST(VideoDecoderTest, AnH265StreamWithMoreReferencesThanItsLevelAllowsIsRefused) {
    if (!testing::have_ffmpeg_cli()) GTEST_SKIP() << "no ffmpeg command line";
    libkvel::TempDir dir;
    const std::string path = dir.file("s.hevc");
    ASSERT_TRUE(run_ffmpeg_cli("-f lavfi -i testsrc2=size=8192x4320:rate=30 -frames:v 12 -c:v libx265 -preset ultrafast "
                               "-bf 0 -x265-params ref=8:log-level=error -pix_fmt yuv420p " + path));
    std::optional<StreamFile> stream = read_stream_file(path);
    ASSERT_TRUE(stream);
    std::unique_ptr<VideoDecoder> decoder = open_decoder(2);
    ASSERT_NE(decoder, nullptr);
    const Dropped decoded = decode_dropping(*decoder, stream->packets);
    ASSERT_FALSE(decoded.failures.empty()) << decoded.pictures << " pictures decoded";
    EXPECT_EQ(decoded.failures.front(), ErrorCode::Malformed);
    EXPECT_GE(decoded.pictures, 6u) << "the pictures within the level decode";
}

struct HonestCase {
    const char* name;
    uint8_t codec;
    const char* size;
    const char* encoder_arguments;
    uint32_t width, height;
    int frames;  // enough to fill the references
};

// Streams as real encoders make them, with many references where the
// level allows them, decode whole under the bound.
TEST(VideoDecoderTest, HonestStreamsWithManyReferencesDecodeUnderTheBound) {
    if (!testing::have_ffmpeg_cli()) GTEST_SKIP() << "no ffmpeg command line";
    const HonestCase cases[] = {
        {"H.264 1080p, 16 references", 1, "1920x1080", "-c:v libx264 -preset ultrafast -refs 16 -bf 0", 1920, 1080, 20},
        {"H.264 4K, 4 references", 1, "3840x2160", "-c:v libx264 -preset ultrafast -refs 4 -bf 0", 3840, 2160, 8},
        {"H.265 1080p, 8 references", 2, "1920x1080",
         "-c:v libx265 -preset ultrafast -bf 0 -x265-params ref=8:log-level=error", 1920, 1080, 12},
        {"H.265 4K, 5 references", 2, "3840x2160",
         "-c:v libx265 -preset ultrafast -bf 0 -x265-params ref=5:log-level=error", 3840, 2160, 8},
        {"H.265 8192x4320, 5 references", 2, "8192x4320",
         "-c:v libx265 -preset ultrafast -bf 0 -x265-params ref=5:log-level=error", 8192, 4320, 8},
    };
    for (const HonestCase& c : cases) {
        SCOPED_TRACE(c.name);
        libkvel::TempDir dir;
        const std::string path = dir.file(c.codec == 1 ? "s.h264" : "s.hevc");
        ASSERT_TRUE(run_ffmpeg_cli("-f lavfi -i testsrc2=size=" + std::string(c.size) + ":rate=30 -frames:v " +
                                   std::to_string(c.frames) + " " + c.encoder_arguments + " -pix_fmt yuv420p " + path));
        std::optional<StreamFile> stream = read_stream_file(path);
        ASSERT_TRUE(stream);
        std::unique_ptr<VideoDecoder> decoder = open_decoder(c.codec);
        ASSERT_NE(decoder, nullptr);
        // Every picture is kept, as a slow consumer might keep a few.
        const Decoded decoded = decode_all(*decoder, stream->packets);
        EXPECT_TRUE(decoded.failures.empty());
        ASSERT_EQ(decoded.pictures.size(), static_cast<size_t>(c.frames));
        EXPECT_EQ(decoded.pictures.back().width, c.width);
        EXPECT_EQ(decoded.pictures.back().height, c.height);
    }
}

// Garbage and an empty frame are refused one by one, and neither leaves
// the decoder wedged: an empty packet would be FFmpeg's end of stream, after
// which it would refuse everything.
TEST(VideoDecoderTest, GarbageIsRefusedAndTheDecoderGoesOn) {
    if (!testing::have_ffmpeg_cli()) GTEST_SKIP() << "no ffmpeg command line";
    libkvel::TempDir dir;
    const std::string path = dir.file("s.h264");
    ASSERT_TRUE(run_ffmpeg_cli("-f lavfi -i testsrc2=size=64x64:rate=30 -frames:v 3 -c:v libx264 -bf 0 " + path));
    std::optional<StreamFile> stream = read_stream_file(path);
    ASSERT_TRUE(stream);
    std::unique_ptr<VideoDecoder> decoder = open_decoder(1);
    ASSERT_NE(decoder, nullptr);
    EncodedFrame garbage;
    garbage.payload = Buffer::copy_of(std::vector<uint8_t>{0, 0, 0, 1, 0x67, 0xff, 0xff, 0xff, 0xff});
    const EncodedFrame empty;
    const Decoded refused = decode_all(*decoder, {garbage, empty, garbage});
    EXPECT_TRUE(refused.pictures.empty());
    EXPECT_EQ(refused.failures,
              (std::vector<ErrorCode>{ErrorCode::Malformed, ErrorCode::InvalidArgument, ErrorCode::Malformed}));
    const Decoded decoded = decode_all(*decoder, stream->packets);
    EXPECT_TRUE(decoded.failures.empty());
    EXPECT_EQ(decoded.pictures.size(), 3u);
}

// FFmpeg complains about each broken frame; a member sending a stream of
// them must not flood standard error or the log.
TEST(VideoDecoderTest, ABrokenStreamFloodsNeitherStandardErrorNorTheLog) {
    libkvel::LogCapture capture(libkvel::LogLevel::Debug);
    testing::StandardErrorCapture standard_error;
    ASSERT_TRUE(standard_error.capturing());
    {
        std::unique_ptr<VideoDecoder> decoder = open_decoder(1);
        EncodedFrame frame;
        frame.payload = Buffer::copy_of(std::vector<uint8_t>{0, 0, 0, 1, 0x67, 0xff, 0xff, 0xff, 0xff});
        const Decoded decoded = decode_all(*decoder, std::vector<EncodedFrame>(200, frame));
        EXPECT_EQ(decoded.failures.size(), 200u);
    }
    const std::string written = standard_error.text();
    EXPECT_EQ(written.find("h264"), std::string::npos) << written.substr(0, 400);
    const std::string logged = capture.text();
    size_t lines = 0;
    for (size_t at = logged.find("ffmpeg: "); at != std::string::npos; at = logged.find("ffmpeg: ", at + 1)) ++lines;
    EXPECT_LE(lines, 10u);
}

struct PictureCase {
    const char* name;
    AVPixelFormat format;
    AVColorSpace space;
    AVColorRange range;
    std::optional<PixelFormat> expected;
    VideoColor color;
};

TEST(VideoDecoderTest, DecodedFramesBecomePicturesWithoutACopy) {
    const PictureCase cases[] = {
        {"I420", AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, PixelFormat::I420, {}},
        {"YUVJ420P", AV_PIX_FMT_YUVJ420P, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, PixelFormat::I420,
         VideoColor(ColorMatrix::Bt709, ColorRange::Full)},
        {"NV12 BT.601", AV_PIX_FMT_NV12, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, PixelFormat::NV12,
         VideoColor(ColorMatrix::Bt601, ColorRange::Limited)},
        {"NV12 BT.470BG full", AV_PIX_FMT_NV12, AVCOL_SPC_BT470BG, AVCOL_RANGE_JPEG, PixelFormat::NV12,
         VideoColor(ColorMatrix::Bt601, ColorRange::Full)},
        {"BGR0", AV_PIX_FMT_BGR0, AVCOL_SPC_RGB, AVCOL_RANGE_JPEG, PixelFormat::BGRA,
         VideoColor(ColorMatrix::Bt709, ColorRange::Full)},
        {"YUV444P", AV_PIX_FMT_YUV444P, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, std::nullopt, {}},
    };
    for (const PictureCase& c : cases) {
        SCOPED_TRACE(c.name);
        av::Frame frame(av_frame_alloc());
        frame->format = c.format;
        frame->width = 32;
        frame->height = 16;
        frame->colorspace = c.space;
        frame->color_range = c.range;
        ASSERT_GE(av_frame_get_buffer(frame.get(), 0), 0);
        uint8_t* const luma = frame->data[0];
        std::optional<VideoFrame> picture = frame_to_picture(frame.get(), 777);
        ASSERT_EQ(picture.has_value(), c.expected.has_value());
        if (!picture) continue;
        EXPECT_EQ(picture->format, *c.expected);
        EXPECT_EQ(picture->planes[0].data, luma);
        EXPECT_EQ(frame->data[0], nullptr);  // taken over, free for the next picture
        EXPECT_EQ(picture->time, 777);
        EXPECT_EQ(picture->color, c.color);
        EXPECT_EQ(picture->width, 32u);
        EXPECT_EQ(picture->height, 16u);
    }
}

// A decoder's slice threads follow the picture size its stream claims,
// never beyond the machine's cores, so a claimed size buys no threads.
TEST(DecoderThreads, FollowThePictureSizeUpToTheCores) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    struct Row {
        uint32_t width, height;
        unsigned threads;
    } rows[] = {
        {0, 0, 1},
        {160, 120, 1},
        {640, 360, 1},
        {1280, 720, std::min(2u, cores)},
        {1920, 1080, std::min(5u, cores)},
        {16'384, 16'384, cores},
        {0xFFFF'FFFF, 0xFFFF'FFFF, cores},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
        EXPECT_EQ(decoder_threads(row.width, row.height), row.threads);
    }
}

}  // namespace
}  // namespace tolvenbridge
