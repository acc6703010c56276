/*
 * Turns a counter into a picture and reads it back, with both directions built on the same cell
 * constants, so a change of layout reaches writer and reader together. Drawing packs the counter
 * and its CRC into a word, spreads the word over 64 dark or light cells and paints them through
 * clipped rectangles, then adds the digits. Reading brings the picture into memory, takes each
 * row's brightness, cuts it into dark and light runs, looks for the two marks and decodes the bits
 * between them. Rows are decoded independently and the value found on the most rows wins.
 */
#include "engine/src/call/e2e/counter_code.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <vector>

namespace tolvenbridge::e2e {
namespace {

constexpr int kQuietCells = 2;
constexpr int kMarkCells = 6;  // start and stop alike
constexpr int kBits = 24;
constexpr int kDataCells = 2 * kBits;
constexpr int kRowCells = 2 * kQuietCells + 2 * kMarkCells + kDataCells;  // 64
constexpr int kSpanCells = kRowCells - 2 * kQuietCells;                    // start to stop's end


// Works from the highest bit down, starting at 0 with no final inversion. For value 1 the high
// byte leaves 0, then the set bit shifts up to 0x80 and the last step gives 0x07.
uint8_t crc8(uint16_t value) {
    uint8_t crc = 0;
    for (const uint8_t byte : {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)}) {
        crc ^= byte;
        for (int i = 0; i < 8; ++i) crc = static_cast<uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// The check covers the wrapped value, not the full counter: 65578 becomes 42 (0x2a), whose CRC is
// 0xd6, so the word is 0x002ad6.
uint32_t code_word(uint32_t counter) {
    const auto value = static_cast<uint16_t>(counter % kCounterModulus);
    return (uint32_t{value} << 8) | crc8(value);
}

// True is black. The array starts all false, which leaves the quiet cells white without a write.
// Bit 0 here is the word's highest and takes cells 8 and 9; the last takes 54 and 55, just before
// the stop.
std::array<bool, kRowCells> cells_of(uint32_t counter) {
    constexpr std::array<bool, kMarkCells> start = {true, true, true, false, true, false};
    std::array<bool, kRowCells> cells{};
    for (int i = 0; i < kMarkCells; ++i) {
        cells[kQuietCells + i] = start[i];
        // The stop is the start mirrored.
        cells[kRowCells - kQuietCells - 1 - i] = start[i];
    }
    const uint32_t word = code_word(counter);
    for (int b = 0; b < kBits; ++b) {
        const bool one = ((word >> (kBits - 1 - b)) & 1) != 0;
        cells[kQuietCells + kMarkCells + 2 * b] = one;
        cells[kQuietCells + kMarkCells + 2 * b + 1] = !one;
    }
    return cells;
}

struct Canvas {
    uint8_t* data;
    int64_t stride;
    uint32_t width;
    uint32_t height;

    // The rectangle is half open and clamped to the canvas, so one that lies partly outside is cut
    // and an empty or reversed one paints nothing.
    void fill(int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint8_t grey) const {
        x0 = std::clamp<int64_t>(x0, 0, width), x1 = std::clamp<int64_t>(x1, 0, width);
        y0 = std::clamp<int64_t>(y0, 0, height), y1 = std::clamp<int64_t>(y1, 0, height);
        for (int64_t y = y0; y < y1; ++y) {
            uint8_t* row = data + y * stride;
            for (int64_t x = x0; x < x1; ++x) {
                uint8_t* p = row + 4 * x;
                p[0] = p[1] = p[2] = grey;
                p[3] = 0xff;
            }
        }
    }
};

// Segments a..g of each digit, bit 0 for a.
constexpr std::array<uint8_t, 10> kSegments = {0x3f, 0x06, 0x5b, 0x4f, 0x66, 0x6d, 0x7d, 0x07, 0x7f, 0x6f};

void draw_digit(const Canvas& c, int64_t x, int64_t y, int64_t w, int64_t h, unsigned digit) {
    // At least one pixel, so that strokes do not vanish from digits narrower than 5 pixels.
    const int64_t t = std::max<int64_t>(1, w / 5);
    const int64_t mid = y + h / 2;
    const uint8_t s = kSegments[digit % 10];
    constexpr uint8_t kInk = 0xf0;
    if (s & 0x01) c.fill(x, y, x + w, y + t, kInk);                      // a
    if (s & 0x02) c.fill(x + w - t, y, x + w, mid, kInk);                // b
    if (s & 0x04) c.fill(x + w - t, mid, x + w, y + h, kInk);            // c
    if (s & 0x08) c.fill(x, y + h - t, x + w, y + h, kInk);              // d
    if (s & 0x10) c.fill(x, mid, x + t, y + h, kInk);                    // e
    if (s & 0x20) c.fill(x, y, x + t, mid, kInk);                        // f
    if (s & 0x40) c.fill(x, mid - t / 2, x + w, mid - t / 2 + t, kInk);  // g
}

// A row's brightness, one value a pixel.
class Luma {
public:
    // Keeps a reference, so the frame has to outlive this object.
    explicit Luma(const VideoFrame& f) : f_(f) {}
    void row(uint32_t y, std::vector<float>& out) const {
        out.resize(f_.width);
        const uint8_t* r = f_.planes[0].data + static_cast<int64_t>(y) * f_.planes[0].stride;
        switch (f_.format) {
            case PixelFormat::I420:
            case PixelFormat::NV12:
                for (uint32_t x = 0; x < f_.width; ++x) out[x] = r[x];
                break;
            case PixelFormat::YUYV:
                for (uint32_t x = 0; x < f_.width; ++x) out[x] = r[2 * x];
                break;
            case PixelFormat::BGRA:
                for (uint32_t x = 0; x < f_.width; ++x) {
                    const uint8_t* p = r + 4 * x;
                    // The weights add up to 1, which keeps the result in the same 0 to 255 range
                    // as a luma plane, so one contrast limit serves all the formats.
                    out[x] = 0.114F * p[0] + 0.587F * p[1] + 0.299F * p[2];
                }
                break;
            case PixelFormat::RGBA:
                for (uint32_t x = 0; x < f_.width; ++x) {
                    const uint8_t* p = r + 4 * x;
                    out[x] = 0.299F * p[0] + 0.587F * p[1] + 0.114F * p[2];
                }
                break;
        }
    }

private:
    const VideoFrame& f_;
};

struct Run {
    bool dark;
    double begin;  // in pixels, edges placed where the row crosses the threshold
    double end;
    double length() const { return end - begin; }
};

// The runs alternate between dark and light and cover the whole row without gaps; read_row relies
// on both when it looks at neighbours by index.
std::vector<Run> runs_of(const std::vector<float>& v, float threshold) {
    std::vector<Run> runs;
    if (v.empty()) return runs;
    bool dark = v[0] < threshold;
    double begin = 0;
    for (size_t x = 1; x < v.size(); ++x) {
        const bool d = v[x] < threshold;
        if (d == dark) continue;
        // Between the centres of pixels x - 1 and x.
        const double edge = static_cast<double>(x) - 0.5 + (threshold - v[x - 1]) / (v[x] - v[x - 1]);
        runs.push_back({dark, begin, edge});
        dark = d;
        begin = edge;
    }
    runs.push_back({dark, begin, static_cast<double>(v.size())});
    return runs;
}

bool near(double length, double cells, double unit) {
    return length > (cells - 0.5) * unit && length < (cells + 0.5) * unit;
}

// The mean of v over [from, to), at least the one pixel at its middle.
double mean_over(const std::vector<float>& v, double from, double to) {
    // Takes the pixels whose centres lie in the span: 182.5 to 187.5 gives 182 to 187. A span such
    // as 8.6 to 9.4 holds no centre, so it falls back to pixel 9.
    auto a = static_cast<int64_t>(std::ceil(from - 0.5));
    auto b = static_cast<int64_t>(std::floor(to - 0.5));
    if (b < a) a = b = static_cast<int64_t>(std::floor((from + to) / 2));
    a = std::clamp<int64_t>(a, 0, static_cast<int64_t>(v.size()) - 1);
    b = std::clamp<int64_t>(b, 0, static_cast<int64_t>(v.size()) - 1);
    double sum = 0;
    for (int64_t x = a; x <= b; ++x) sum += v[static_cast<size_t>(x)];
    return sum / static_cast<double>(b - a + 1);
}

// The counter on one row, found from its start mark, checked against the
// stop mark and the CRC.
std::optional<uint32_t> read_row(const std::vector<float>& v) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    // A row this flat has no usable threshold; its runs would come from noise.
    if (*hi - *lo < 48) return std::nullopt;
    const std::vector<Run> runs = runs_of(v, (*lo + *hi) / 2);
    for (size_t i = 1; i + 3 < runs.size(); ++i) {
        if (!runs[i].dark || runs[i - 1].dark) continue;
        // The first three runs of the start are 3 + 1 + 1 cells. Its last white cell is left out
        // because it merges with the first data cell when that is white too.
        const double unit = (runs[i].length() + runs[i + 1].length() + runs[i + 2].length()) / 5;
        if (unit < 0.75 || !near(runs[i].length(), 3, unit) || !near(runs[i + 1].length(), 1, unit) ||
            !near(runs[i + 2].length(), 1, unit) || runs[i - 1].length() < 0.5 * unit) {
            continue;
        }
        const double begin = runs[i].begin;
        // With cells of 10 pixels and a start at 20, the stop should end at 620. The unit comes
        // from only 5 cells, so its error grows twelvefold over 60; hence the slack of 4 cells
        // below.
        const double expected_end = begin + kSpanCells * unit;
        // The stop mark, read backwards: a long dark run ending near where
        // the start says, after a light and a dark cell and before quiet.
        for (size_t j = i + 3; j + 1 < runs.size(); ++j) {
            if (!runs[j].dark || std::abs(runs[j].end - expected_end) > 4 * unit) continue;
            if (!near(runs[j].length(), 3, unit) || !near(runs[j - 1].length(), 1, unit) ||
                !near(runs[j - 2].length(), 1, unit) || runs[j + 1].length() < 0.5 * unit) {
                continue;
            }
            // Measured again over all 60 cells, which spreads the edge errors thin enough to place
            // the last bits.
            const double cell = (runs[j].end - begin) / kSpanCells;
            uint32_t word = 0;
            for (int b = 0; b < kBits; ++b) {
                const double first = begin + (kMarkCells + 2 * b) * cell;
                // Only the middle half of each cell counts, away from edges that blur has mixed.
                // With begin 20 and cell 10, bit 5 compares 182.5 to 187.5 with 192.5 to 197.5.
                const double dark = mean_over(v, first + cell / 4, first + 3 * cell / 4);
                const double light = mean_over(v, first + 5 * cell / 4, first + 7 * cell / 4);
                word = (word << 1) | (dark < light ? 1u : 0u);
            }
            const auto value = static_cast<uint16_t>(word >> 8);
            // A failed check does not end the row: the search goes on with later stops, then later
            // starts, since picture content can resemble a mark.
            if (crc8(value) == (word & 0xff)) return value;
        }
    }
    return std::nullopt;
}

}  // namespace

void draw_counter(uint8_t* bgra, int64_t stride, uint32_t width, uint32_t height, uint32_t counter) {
    if (width < kRowCells || height < 32) return;
    const Canvas c{bgra, stride, width, height};
    const int64_t band = height / 5;
    c.fill(0, 0, width, band, 0xff);
    c.fill(0, band, width, height, 0x30);
    // Whole pixels, so all cells are equally wide; the rest is split between the sides. A width of
    // 333 gives cells of 5 and a left margin of 6.
    const int64_t cell = width / kRowCells;
    const int64_t left = (width - cell * kRowCells) / 2;
    const std::array<bool, kRowCells> cells = cells_of(counter);
    for (int i = 0; i < kRowCells; ++i) {
        if (cells[i]) c.fill(left + i * cell, band / 5, left + (i + 1) * cell, band - band / 5, 0x00);
    }
    // Six digits, as large as the space below the band allows.
    constexpr int kDigits = 6;
    const int64_t room = height - band;
    const int64_t digit_h = room * 3 / 4;
    // Six digits and five half-width gaps take 8.5 digit widths; dividing by 10 leaves a margin.
    // At 640 x 360 the height would allow 108, but the width limits it to 64.
    const int64_t digit_w = std::min<int64_t>(digit_h / 2, static_cast<int64_t>(width) / (kDigits * 3 / 2 + 1));
    const int64_t gap = digit_w / 2;
    const int64_t total = kDigits * digit_w + (kDigits - 1) * gap;
    int64_t x = (static_cast<int64_t>(width) - total) / 2;
    const int64_t y = band + (room - digit_h) / 2;
    uint32_t divisor = 100'000;
    for (int d = 0; d < kDigits; ++d, divisor /= 10, x += digit_w + gap) {
        // Leading zeros are drawn, and the digits do not wrap with the row: 65578 shows as 065578
        // while the row carries 42.
        draw_digit(c, x, y, digit_w, digit_h, counter / divisor % 10);
    }
}

std::optional<uint32_t> read_counter(const VideoFrame& picture) {
    if (picture.empty()) return std::nullopt;
    Result<VideoFrame> memory = picture.to_memory();
    if (!memory.ok() || memory.value().planes[0].data == nullptr) return std::nullopt;
    // Refers into the result above, which therefore has to stay alive until the last row is read.
    const VideoFrame& frame = memory.value();
    const Luma luma(frame);
    // Every row that reads whole votes; a lossy row that passes its CRC by
    // chance is outvoted by the rows around it.
    std::map<uint32_t, int> votes;
    std::vector<float> row;
    for (uint32_t y = 0; y < frame.height; ++y) {
        luma.row(y, row);
        if (std::optional<uint32_t> value = read_row(row)) ++votes[*value];
    }
    if (votes.empty()) return std::nullopt;
    // The map is ordered and max_element returns the first maximum, so a tie goes to the smaller
    // counter.
    return std::max_element(votes.begin(), votes.end(), [](const auto& a, const auto& b) { return a.second < b.second; })
        ->first;
}

}  // namespace tolvenbridge::e2e
