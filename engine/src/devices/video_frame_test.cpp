#include "engine/src/devices/video_frame.h"

#include "engine/src/devices/devices_testing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

namespace tolvenbridge {
namespace {

using testing::FakeGpuPicture;
using testing::filled_picture;
using testing::plane_bytes;
using testing::Rgb;
using testing::rgb_picture;

constexpr VideoColor k709Limited{ColorMatrix::Bt709, ColorRange::Limited};
constexpr VideoColor k709Full{ColorMatrix::Bt709, ColorRange::Full};
constexpr VideoColor k601Limited{ColorMatrix::Bt601, ColorRange::Limited};
constexpr VideoColor k601Full{ColorMatrix::Bt601, ColorRange::Full};

constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kBlue{0, 0, 255};

std::string text_of(ErrorCode code) { return std::string("error: ") + error_name(code); }

// "Y235 U128 V128" for a picture of one colour, "mixed" otherwise.
std::string uniform_yuv(const VideoFrame& frame) {
    std::vector<uint8_t> y = plane_bytes(frame, 0);
    std::vector<uint8_t> u;
    std::vector<uint8_t> v;
    if (frame.format == PixelFormat::NV12) {
        const std::vector<uint8_t> uv = plane_bytes(frame, 1);
        for (size_t i = 0; i < uv.size(); i += 2) u.push_back(uv[i]), v.push_back(uv[i + 1]);
    } else {
        u = plane_bytes(frame, 1);
        v = plane_bytes(frame, 2);
    }
    for (const auto* p : {&y, &u, &v}) {
        for (uint8_t b : *p) {
            if (b != p->front()) return "mixed";
        }
    }
    return "Y" + std::to_string(y.front()) + " U" + std::to_string(u.front()) + " V" + std::to_string(v.front());
}

std::string solid(Rgb colour, PixelFormat source, PixelFormat target, VideoColor color) {
    Result<VideoFrame> out = convert(rgb_picture(source, 4, 4, [&](uint32_t, uint32_t) { return colour; }), target, color);
    if (!out) return text_of(out.error());
    return uniform_yuv(out.value());
}

std::string bytes_text(const std::vector<uint8_t>& bytes) {
    std::string out;
    for (uint8_t b : bytes) out += (out.empty() ? "" : " ") + std::to_string(b);
    return out;
}

std::string size_text(const Result<VideoFrame>& frame) {
    if (!frame) return text_of(frame.error());
    const VideoFrame& f = frame.value();
    return std::to_string(f.width) + "x" + std::to_string(f.height);
}

std::string fit_text(uint64_t fitted) {
    return std::to_string(fitted_width(fitted)) + "x" + std::to_string(fitted_height(fitted));
}

std::string matrix_text(const ShaderMatrix& m) {
    std::string out;
    for (const auto& row : m) {
        if (!out.empty()) out += " | ";
        for (size_t i = 0; i < row.size(); ++i) {
            char cell[32];
            std::snprintf(cell, sizeof cell, "%s%.6f", i == 0 ? "" : " ", static_cast<double>(row[i]) + 0.0);
            out += cell;
        }
    }
    return out;
}

// A 640 x 480 NV12 picture of varying bytes, to decimate.
VideoFrame nv12_640x480() {
    return filled_picture(PixelFormat::NV12, 640, 480,
                          [](unsigned p, uint64_t y, uint64_t x) { return static_cast<uint8_t>(p * 40 + x + 3 * y); });
}

std::string decimated_layout(uint32_t divisor) {
    Result<VideoFrame> out = decimate(nv12_640x480(), divisor);
    if (!out) return text_of(out.error());
    const VideoFrame& f = out.value();
    return size_text(out) + " UV " + std::to_string(plane_row_bytes(f.format, 1, f.width) / 2) + "x" +
           std::to_string(plane_rows(f.format, 1, f.height));
}

struct Example {
    const char* name;
    std::function<std::string()> actual;
    std::string expected;
};

// Every worked example of the picture routines, and their refusals.
TEST(VideoFrameTest, Examples) {
    const Example examples[] = {
        // Solid colours, BGRA to NV12, in the four colours.
        {"white, BT.709 limited", [] { return solid(kWhite, PixelFormat::BGRA, PixelFormat::NV12, k709Limited); }, "Y235 U128 V128"},
        {"white, BT.709 full", [] { return solid(kWhite, PixelFormat::BGRA, PixelFormat::NV12, k709Full); }, "Y255 U128 V128"},
        {"white, BT.601 limited", [] { return solid(kWhite, PixelFormat::BGRA, PixelFormat::NV12, k601Limited); }, "Y235 U128 V128"},
        {"white, BT.601 full", [] { return solid(kWhite, PixelFormat::BGRA, PixelFormat::NV12, k601Full); }, "Y255 U128 V128"},
        {"black, BT.709 limited", [] { return solid(kBlack, PixelFormat::BGRA, PixelFormat::NV12, k709Limited); }, "Y16 U128 V128"},
        {"black, BT.709 full", [] { return solid(kBlack, PixelFormat::BGRA, PixelFormat::NV12, k709Full); }, "Y0 U128 V128"},
        {"black, BT.601 limited", [] { return solid(kBlack, PixelFormat::BGRA, PixelFormat::NV12, k601Limited); }, "Y16 U128 V128"},
        {"black, BT.601 full", [] { return solid(kBlack, PixelFormat::BGRA, PixelFormat::NV12, k601Full); }, "Y0 U128 V128"},
        {"blue, BT.709 limited", [] { return solid(kBlue, PixelFormat::BGRA, PixelFormat::NV12, k709Limited); }, "Y32 U240 V118"},
        // U is 256 by the arithmetic and written as 255.
        {"blue, BT.709 full", [] { return solid(kBlue, PixelFormat::BGRA, PixelFormat::NV12, k709Full); }, "Y18 U255 V116"},
        {"blue, BT.601 limited", [] { return solid(kBlue, PixelFormat::BGRA, PixelFormat::NV12, k601Limited); }, "Y41 U240 V110"},
        {"blue, BT.601 full", [] { return solid(kBlue, PixelFormat::BGRA, PixelFormat::NV12, k601Full); }, "Y29 U255 V107"},
        {"blue, RGBA byte order", [] { return solid(kBlue, PixelFormat::RGBA, PixelFormat::NV12, k709Limited); }, "Y32 U240 V118"},
        {"blue, to I420", [] { return solid(kBlue, PixelFormat::BGRA, PixelFormat::I420, k601Full); }, "Y29 U255 V107"},

        // 3 x 3: blue in the last column and the last row, black elsewhere.
        // The last UV column must come from pixel column 2 alone and the
        // last UV row from pixel row 2 alone.
        {"3x3 BGRA to NV12",
         [] {
             Result<VideoFrame> out = convert(rgb_picture(PixelFormat::BGRA, 3, 3, [](uint32_t r, uint32_t c) {
                                                  return r == 2 || c == 2 ? kBlue : kBlack;
                                              }),
                                              PixelFormat::NV12, k709Limited);
             if (!out) return text_of(out.error());
             return "Y " + bytes_text(plane_bytes(out.value(), 0)) + " / UV " + bytes_text(plane_bytes(out.value(), 1));
         },
         "Y 16 16 32 16 16 32 32 32 32 / UV 128 128 240 118 240 118 240 118"},

        // Allocation: I420 641 x 481.
        {"641x481 I420 layout",
         [] {
             PictureBlock block(PixelFormat::I420, 641, 481);
             std::string out;
             for (const Plane& p : block.planes) {
                 out += std::to_string(p.stride) + "@" + std::to_string(p.data - block.planes[0].data) +
                        (reinterpret_cast<uintptr_t>(p.data) % 64 == 0 ? " " : "(unaligned) ");
             }
             return out + "buffer " + std::to_string(block.storage.size());
         },
         "704@0 384@338624 384@431168 buffer 523840"},

        {"decimate 640x480 NV12 by 3", [] { return decimated_layout(3); }, "212x160 UV 106x80"},
        {"decimate 640x480 NV12 by 320", [] { return decimated_layout(320); }, "error: invalid argument"},

        {"fit 1920x1080 to 720", [] { return fit_text(fit_to_lines(1920, 1080, 720)); }, "1280x720"},
        {"fit 1366x768 to 720", [] { return fit_text(fit_to_lines(1366, 768, 720)); }, "1280x720"},
        {"fit 1080x1920 to 360", [] { return fit_text(fit_to_lines(1080, 1920, 360)); }, "360x640"},
        {"fit 641x481 to 0", [] { return fit_text(fit_to_lines(641, 481, 0)); }, "640x480"},
        {"fit 1920x1080 to 3", [] { return fit_text(fit_to_lines(1920, 1080, 3)); }, "4x2"},
        {"fit 1280x720 to 1080", [] { return fit_text(fit_to_lines(1280, 720, 1080)); }, "1280x720"},

        {"divisor 1920x1080 within 640x360", [] { return std::to_string(scale_divisor(1920, 1080, 640, 360)); }, "3"},
        {"divisor 1920x1080 within 0x0", [] { return std::to_string(scale_divisor(1920, 1080, 0, 0)); }, "1"},

        {"matrix BT.709 limited", [] { return matrix_text(yuv_to_rgb_matrix(k709Limited)); },
         "1.164384 0.000000 1.792741 -0.972945 | 1.164384 -0.213249 -0.532909 0.301483 | "
         "1.164384 2.112402 0.000000 -1.133402"},
        {"matrix BT.601 full", [] { return matrix_text(yuv_to_rgb_matrix(k601Full)); },
         "1.000000 0.000000 1.402000 -0.703749 | 1.000000 -0.344136 -0.714136 0.531211 | "
         "1.000000 1.772000 0.000000 -0.889475"},

        // Refusals and copies.
        {"I420 to BGRA",
         [] {
             Result<VideoFrame> out = convert(filled_picture(PixelFormat::I420, 4, 4, [](unsigned, uint64_t, uint64_t) { return 1; }),
                                              PixelFormat::BGRA, {});
             return out ? std::string("converted") : text_of(out.error());
         },
         "error: unsupported"},
        {"0x0 frame", [] { return size_text(convert(VideoFrame(), PixelFormat::NV12, {})); }, "error: invalid argument"},
        {"BGRA to BGRA",
         [] {
             VideoFrame in = rgb_picture(PixelFormat::BGRA, 5, 3, [](uint32_t r, uint32_t c) {
                 return Rgb{static_cast<uint8_t>(r), static_cast<uint8_t>(c), 7};
             });
             Result<VideoFrame> out = convert(in, PixelFormat::BGRA, {});
             if (!out) return text_of(out.error());
             const VideoFrame& f = out.value();
             const bool own = f.planes[0].data != in.planes[0].data;
             const bool aligned = reinterpret_cast<uintptr_t>(f.planes[0].data) % 64 == 0;
             return std::string(own ? "own " : "shared ") + (aligned ? "aligned " : "unaligned ") + "stride " +
                    std::to_string(f.planes[0].stride) + (plane_bytes(f, 0) == plane_bytes(in, 0) ? " same" : " different");
         },
         "own aligned stride 64 same"},
        {"decimate BGRA", [] { return size_text(decimate(rgb_picture(PixelFormat::BGRA, 8, 8, [](uint32_t, uint32_t) { return kBlue; }), 2)); },
         "error: unsupported"},
        {"decimate by 0", [] { return size_text(decimate(nv12_640x480(), 0)); }, "error: invalid argument"},
        {"decimate an empty frame", [] { return size_text(decimate(VideoFrame(), 2)); }, "error: invalid argument"},
        {"to_memory of a memory frame",
         [] {
             VideoFrame in = nv12_640x480();
             Result<VideoFrame> out = in.to_memory();
             return std::string(out && out.value().planes[0].data == in.planes[0].data &&
                                        out.value().planes[1].data == in.planes[1].data
                                    ? "shares the pixels"
                                    : "copied");
         },
         "shares the pixels"},
    };
    for (const Example& e : examples) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.actual(), e.expected);
    }
}

// The RGB to YUV arithmetic written out pixel by pixel, as the reference
// the row kernels must match on any size and content.
struct Reference {
    std::vector<uint8_t> y, u, v;
};

Reference reference_yuv(const VideoFrame& rgb, VideoColor color) {
    struct Coefficients {
        int yr, yg, yb, yo, ur, ug, ub, vr, vg, vb;
    };
    const Coefficients table[4] = {
        {11966, 40254, 4064, 4224, -3298, -11094, 14392, 14393, -13073, -1320},
        {13933, 46871, 4732, 128, -3754, -12630, 16384, 16384, -14882, -1502},
        {16829, 33039, 6416, 4224, -4857, -9535, 14392, 14393, -12052, -2341},
        {19595, 38470, 7471, 128, -5529, -10855, 16384, 16384, -13720, -2664},
    };
    const Coefficients& k = table[(color.bt601() ? 2 : 0) + (color.full_range() ? 1 : 0)];
    const bool rgba = rgb.format == PixelFormat::RGBA;
    auto px = [&](uint32_t r, uint32_t c) {
        const uint8_t* p = rgb.planes[0].data + r * rgb.planes[0].stride + 4 * c;
        return rgba ? Rgb{p[0], p[1], p[2]} : Rgb{p[2], p[1], p[0]};
    };
    auto floor_div = [](long long a, long long b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    Reference out;
    for (uint32_t r = 0; r < rgb.height; ++r) {
        for (uint32_t c = 0; c < rgb.width; ++c) {
            const Rgb p = px(r, c);
            out.y.push_back(static_cast<uint8_t>((k.yr * p.r / 256 + k.yg * p.g / 256 + k.yb * p.b / 256 + k.yo) / 256));
        }
    }
    for (uint32_t r = 0; r < rgb.height; r += 2) {
        const uint32_t r2 = std::min(r + 1, rgb.height - 1);
        for (uint32_t c = 0; c < rgb.width; c += 2) {
            long long a[3] = {0, 0, 0};
            if (c + 1 < rgb.width) {
                for (const Rgb& p : {px(r, c), px(r, c + 1), px(r2, c), px(r2, c + 1)}) a[0] += 32 * p.r, a[1] += 32 * p.g, a[2] += 32 * p.b;
            } else {
                for (const Rgb& p : {px(r, c), px(r2, c)}) a[0] += 64 * p.r, a[1] += 64 * p.g, a[2] += 64 * p.b;
            }
            const long long u = floor_div(floor_div(k.ur * a[0], 65536) + floor_div(k.ug * a[1], 65536) + floor_div(k.ub * a[2], 65536) + 8224, 64);
            const long long v = floor_div(floor_div(k.vr * a[0], 65536) + floor_div(k.vg * a[1], 65536) + floor_div(k.vb * a[2], 65536) + 8224, 64);
            out.u.push_back(static_cast<uint8_t>(std::min(u, 255LL)));
            out.v.push_back(static_cast<uint8_t>(std::min(v, 255LL)));
        }
    }
    return out;
}

TEST(VideoFrameTest, RgbConversionMatchesTheArithmeticOnRandomPictures) {
    std::mt19937 random(44);
    const uint32_t sizes[][2] = {{1, 1}, {2, 2}, {3, 5}, {17, 9}, {64, 2}, {67, 33}, {130, 7}, {1921, 3}};
    for (PixelFormat source : {PixelFormat::BGRA, PixelFormat::RGBA}) {
        for (VideoColor color : {k709Limited, k709Full, k601Limited, k601Full}) {
            for (const auto& size : sizes) {
                SCOPED_TRACE(std::to_string(size[0]) + "x" + std::to_string(size[1]) + " source " +
                             std::to_string(static_cast<int>(source)) + " colour " + std::to_string(color.value));
                VideoFrame in = rgb_picture(source, size[0], size[1], [&](uint32_t, uint32_t) {
                    return Rgb{static_cast<uint8_t>(random()), static_cast<uint8_t>(random()), static_cast<uint8_t>(random())};
                });
                const Reference want = reference_yuv(in, color);
                Result<VideoFrame> nv12 = convert(in, PixelFormat::NV12, color);
                Result<VideoFrame> i420 = convert(in, PixelFormat::I420, color);
                ASSERT_TRUE(nv12 && i420);
                EXPECT_EQ(nv12.value().color, color);
                EXPECT_EQ(plane_bytes(nv12.value(), 0), want.y);
                EXPECT_EQ(plane_bytes(i420.value(), 0), want.y);
                EXPECT_EQ(plane_bytes(i420.value(), 1), want.u);
                EXPECT_EQ(plane_bytes(i420.value(), 2), want.v);
                std::vector<uint8_t> uv;
                for (size_t i = 0; i < want.u.size(); ++i) uv.push_back(want.u[i]), uv.push_back(want.v[i]);
                EXPECT_EQ(plane_bytes(nv12.value(), 1), uv);
            }
        }
    }
}

TEST(VideoFrameTest, ChromaPlanesTradePlacesAndBack) {
    for (uint32_t w : {1u, 2u, 7u, 64u, 131u}) {
        for (uint32_t h : {1u, 2u, 5u}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
            const VideoColor own{ColorMatrix::Bt601, ColorRange::Full};
            VideoFrame i420 = filled_picture(
                PixelFormat::I420, w, h,
                [](unsigned p, uint64_t y, uint64_t x) { return static_cast<uint8_t>(p * 80 + 7 * y + x); }, 1234, own);
            Result<VideoFrame> nv12 = convert(i420, PixelFormat::NV12, k709Limited);
            ASSERT_TRUE(nv12);
            EXPECT_EQ(nv12.value().time, 1234);
            EXPECT_EQ(nv12.value().color, own) << "a YUV source keeps its own colour";
            EXPECT_EQ(plane_bytes(nv12.value(), 0), plane_bytes(i420, 0));
            const std::vector<uint8_t> uv = plane_bytes(nv12.value(), 1);
            const std::vector<uint8_t> u = plane_bytes(i420, 1);
            const std::vector<uint8_t> v = plane_bytes(i420, 2);
            ASSERT_EQ(uv.size(), 2 * u.size());
            for (size_t k = 0; k < u.size(); ++k) {
                ASSERT_EQ(uv[2 * k], u[k]) << k;
                ASSERT_EQ(uv[2 * k + 1], v[k]) << k;
            }
            Result<VideoFrame> back = convert(nv12.value(), PixelFormat::I420, {});
            ASSERT_TRUE(back);
            for (unsigned p = 0; p < 3; ++p) EXPECT_EQ(plane_bytes(back.value(), p), plane_bytes(i420, p)) << p;
        }
    }
}

TEST(VideoFrameTest, YuyvTakesLumaAndAveragesChromaOfRowPairs) {
    // 3 x 3: two rows and a row paired with itself; the last chroma column
    // comes from the half-used last pair.
    VideoFrame yuyv = filled_picture(PixelFormat::YUYV, 3, 3, [](unsigned, uint64_t y, uint64_t x) {
        return static_cast<uint8_t>(10 * y + x + (x % 2 == 1 ? 100 : 0));
    });
    Result<VideoFrame> nv12 = convert(yuyv, PixelFormat::NV12, {});
    Result<VideoFrame> i420 = convert(yuyv, PixelFormat::I420, {});
    ASSERT_TRUE(nv12 && i420);
    // Row y holds bytes 10y + x, plus 100 at odd x: Y at bytes 0, 2, 4.
    EXPECT_EQ(plane_bytes(nv12.value(), 0), (std::vector<uint8_t>{0, 2, 4, 10, 12, 14, 20, 22, 24}));
    // U of column k at byte 4k + 1, V at 4k + 3; rows 0 and 1 averaged up
    // ((101 + 111 + 1) / 2 = 106), row 2 alone.
    EXPECT_EQ(plane_bytes(nv12.value(), 1), (std::vector<uint8_t>{106, 108, 110, 112, 121, 123, 125, 127}));
    EXPECT_EQ(plane_bytes(i420.value(), 1), (std::vector<uint8_t>{106, 110, 121, 125}));
    EXPECT_EQ(plane_bytes(i420.value(), 2), (std::vector<uint8_t>{108, 112, 123, 127}));
}

TEST(VideoFrameTest, DecimateAveragesBlocksRoundingToNearest) {
    // Luma of row y and column x is x + 10y, so each 3 x 3 block averages to
    // its centre; the chroma values are 0 or 1 so that the rounding shows:
    // four ones in nine round to 0, five to 1.
    VideoFrame in = filled_picture(PixelFormat::I420, 12, 12, [](unsigned p, uint64_t y, uint64_t x) {
        if (p == 0) return static_cast<uint8_t>(x + 10 * y);
        if (p == 1) return static_cast<uint8_t>(y * 3 + x < 4 ? 1 : 0);  // 4 ones in the first block
        return static_cast<uint8_t>(y * 3 + x < 5 ? 1 : 0);              // 5 ones
    }, 99, k601Full);
    Result<VideoFrame> out = decimate(in, 3);
    ASSERT_TRUE(out);
    EXPECT_EQ(out.value().width, 4u);
    EXPECT_EQ(out.value().height, 4u);
    EXPECT_EQ(out.value().time, 99);
    EXPECT_EQ(out.value().color, k601Full);
    EXPECT_EQ(plane_bytes(out.value(), 0),
              (std::vector<uint8_t>{11, 14, 17, 20, 41, 44, 47, 50, 71, 74, 77, 80, 101, 104, 107, 110}));
    EXPECT_EQ(plane_bytes(out.value(), 1), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(plane_bytes(out.value(), 2), (std::vector<uint8_t>{1, 0, 0, 0}));

    // By 1: the same frame, shared.
    Result<VideoFrame> same = decimate(in, 1);
    ASSERT_TRUE(same);
    EXPECT_EQ(same.value().planes[0].data, in.planes[0].data);
}

TEST(VideoFrameTest, ScaleDivisorDoesNotWrapNearTheTopOfItsRange) {
    EXPECT_EQ(scale_divisor(4'294'967'295u, 10, 640, 0), 6'710'887u);
    EXPECT_EQ(scale_divisor(10, 4'294'967'295u, 0, 4'294'967'295u), 1u);
}

TEST(VideoFrameTest, FramesShareOnCopyAndEmptyOnMove) {
    VideoFrame a = filled_picture(PixelFormat::NV12, 8, 8, [](unsigned, uint64_t, uint64_t) { return 5; }, 77);
    VideoFrame b = a;
    EXPECT_EQ(b.planes[0].data, a.planes[0].data);
    EXPECT_EQ(b.time, 77);
    VideoFrame c = std::move(a);
    EXPECT_EQ(c.planes[0].data, b.planes[0].data);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.planes[0].data, nullptr);
    EXPECT_EQ(a.storage.data(), nullptr);

    PictureBlock block(PixelFormat::I420, 4, 4);
    uint8_t* pixels = block.planes[0].data;
    VideoFrame stamped = block.stamp(5, k601Full);
    EXPECT_EQ(stamped.planes[0].data, pixels);
    EXPECT_EQ(stamped.color, k601Full);
    EXPECT_EQ(block.width, 0u);
    EXPECT_EQ(block.planes[0].data, nullptr);
}

TEST(VideoFrameTest, LayoutOfEveryFormat) {
    struct Row {
        PixelFormat format;
        uint64_t bytes[3];
        uint64_t rows[3];
    };
    const Row rows[] = {
        {PixelFormat::I420, {5, 3, 3}, {3, 2, 2}},
        {PixelFormat::NV12, {5, 6, 0}, {3, 2, 0}},
        {PixelFormat::BGRA, {20, 0, 0}, {3, 0, 0}},
        {PixelFormat::RGBA, {20, 0, 0}, {3, 0, 0}},
        {PixelFormat::YUYV, {12, 0, 0}, {3, 0, 0}},
        {static_cast<PixelFormat>(5), {0, 0, 0}, {0, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.format));
        for (unsigned p = 0; p < 3; ++p) {
            EXPECT_EQ(plane_row_bytes(row.format, p, 5), row.bytes[p]) << p;
            EXPECT_EQ(plane_rows(row.format, p, 3), row.rows[p]) << p;
        }
    }
    EXPECT_EQ(convert(filled_picture(static_cast<PixelFormat>(5), 4, 4, [](unsigned, uint64_t, uint64_t) { return 0; }),
                      static_cast<PixelFormat>(5), {})
                  .error(),
              ErrorCode::Unsupported);
}

TEST(VideoFrameTest, BorrowedPlanesWithoutPixelsAreRefused) {
    Plane missing[] = {{nullptr, 64}, {nullptr, 64}};
    VideoFrame borrowed(PixelFormat::NV12, 8, 8, missing, nullptr, 0, {});
    EXPECT_EQ(convert(borrowed, PixelFormat::I420, {}).error(), ErrorCode::InvalidArgument);
    EXPECT_EQ(decimate(borrowed, 2).error(), ErrorCode::InvalidArgument);
}

class GpuFrameTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeGpuPicture> picture = std::make_shared<FakeGpuPicture>();
    VideoFrame gpu_frame{PixelFormat::NV12, 8, 6, picture, 4321, k601Full};
};

TEST_F(GpuFrameTest, ReadBackTakesTheCpuViewWithTheFramesTimeAndColour) {
    picture->view = filled_picture(PixelFormat::NV12, 8, 6, [](unsigned, uint64_t, uint64_t) { return 9; }, 1, {});
    Result<VideoFrame> memory = gpu_frame.to_memory();
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory.value().planes[0].data, picture->view.planes[0].data);
    EXPECT_EQ(memory.value().time, 4321);
    EXPECT_EQ(memory.value().color, k601Full);
    EXPECT_EQ(picture->downloads, 0);
}

TEST_F(GpuFrameTest, ReadBackDownloadsWithoutACpuView) {
    picture->fill = 42;
    Result<VideoFrame> memory = gpu_frame.to_memory();
    ASSERT_TRUE(memory);
    EXPECT_EQ(picture->downloads, 1);
    EXPECT_FALSE(memory.value().gpu);
    EXPECT_EQ(memory.value().time, 4321);
    EXPECT_EQ(plane_bytes(memory.value(), 0), std::vector<uint8_t>(48, 42));

    // Already NV12: convert returns the read-back itself; to I420 it goes on.
    Result<VideoFrame> same = convert(gpu_frame, PixelFormat::NV12, {});
    ASSERT_TRUE(same);
    EXPECT_EQ(plane_bytes(same.value(), 1), std::vector<uint8_t>(24, 42));
    Result<VideoFrame> i420 = convert(gpu_frame, PixelFormat::I420, {});
    ASSERT_TRUE(i420);
    EXPECT_EQ(i420.value().format, PixelFormat::I420);
    EXPECT_EQ(plane_bytes(i420.value(), 2), std::vector<uint8_t>(12, 42));
    Result<VideoFrame> small = decimate(gpu_frame, 2);
    ASSERT_TRUE(small);
    EXPECT_EQ(small.value().width, 4u);
    EXPECT_EQ(plane_bytes(small.value(), 0), std::vector<uint8_t>(8, 42));
}

TEST_F(GpuFrameTest, AFailedDownloadIsReturned) {
    picture->download_result = ErrorCode::Unavailable;
    EXPECT_EQ(gpu_frame.to_memory().error(), ErrorCode::Unavailable);
    EXPECT_EQ(convert(gpu_frame, PixelFormat::I420, {}).error(), ErrorCode::Unavailable);
    EXPECT_EQ(decimate(gpu_frame, 2).error(), ErrorCode::Unavailable);
}

}  // namespace
}  // namespace tolvenbridge
