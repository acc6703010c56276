// The WAV files of a test run read back, and what else a file may hold
// refused without reading past its end.

#include "engine/src/call/e2e/wav_file.h"

#include "libkvel/core/logger_testing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>

namespace tolvenbridge::e2e {
namespace {

// A WAV file of chunks, each written with the size it claims.
struct WavBytes {
    std::string bytes;

    WavBytes() { bytes = std::string("RIFF\0\0\0\0WAVE", 12); }
    WavBytes& chunk(const std::string& id, const std::string& body, std::optional<uint32_t> claimed = std::nullopt) {
        bytes += id;
        put32(claimed.value_or(static_cast<uint32_t>(body.size())));
        bytes += body;
        if (body.size() % 2 == 1 && !claimed) bytes += '\0';
        return *this;
    }
    WavBytes& fmt(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, bool extensible = false) {
        std::string b;
        const auto add16 = [&b](uint16_t v) { b += static_cast<char>(v & 0xff), b += static_cast<char>(v >> 8); };
        const auto add32 = [&](uint32_t v) { add16(static_cast<uint16_t>(v)), add16(static_cast<uint16_t>(v >> 16)); };
        add16(extensible ? 0xfffe : format);
        add16(channels);
        add32(rate);
        add32(rate * channels * bits / 8);
        add16(static_cast<uint16_t>(channels * bits / 8));
        add16(bits);
        if (extensible) {
            add16(22), add16(bits), add32(0), add16(format);
            b += std::string(14, '\x01');
        }
        return chunk("fmt ", b);
    }
    void put32(uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes += static_cast<char>(v >> (8 * i));
    }
};

std::string pcm16(std::initializer_list<int16_t> values) {
    std::string out;
    for (int16_t v : values) out += static_cast<char>(v & 0xff), out += static_cast<char>((v >> 8) & 0xff);
    return out;
}

std::string float32(std::initializer_list<float> values) {
    std::string out;
    for (float v : values) out.append(reinterpret_cast<const char*>(&v), sizeof v);
    return out;
}

TEST(WavFile, ReadsTheFilesOfTheRunAndRefusesOthers) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<uint32_t> rate;  // none: refused
        std::vector<float> mono;
    };
    const Case cases[] = {
        {"16-bit mono, as espeak-ng writes", WavBytes().fmt(1, 1, 22'050, 16).chunk("data", pcm16({16384, -32768, 0})).bytes,
         22'050, {0.5F, -1.0F, 0.0F}},
        {"float stereo, averaged", WavBytes().fmt(3, 2, 48'000, 32).chunk("data", float32({0.5F, 0.25F, -1, 1})).bytes,
         48'000, {0.375F, 0.0F}},
        {"extensible 16-bit", WavBytes().fmt(1, 1, 48'000, 16, true).chunk("data", pcm16({-16384})).bytes, 48'000,
         {-0.5F}},
        {"an odd chunk padded before the format",
         WavBytes().chunk("LIST", "abc").fmt(1, 1, 48'000, 16).chunk("data", pcm16({8192})).bytes, 48'000, {0.25F}},
        {"data claiming more than the file holds",
         WavBytes().fmt(1, 1, 48'000, 16).chunk("data", pcm16({8192, 8192}) + "\x01", 0xffffffff).bytes, 48'000,
         {0.25F, 0.25F}},
        {"not RIFF", "RIFX" + WavBytes().fmt(1, 1, 48'000, 16).chunk("data", pcm16({1})).bytes.substr(4), std::nullopt, {}},
        {"8-bit PCM", WavBytes().fmt(1, 1, 8'000, 8).chunk("data", "\x80\x80").bytes, std::nullopt, {}},
        {"no channels", WavBytes().fmt(1, 0, 48'000, 16).chunk("data", pcm16({1})).bytes, std::nullopt, {}},
        {"data before the format", WavBytes().chunk("data", pcm16({1})).fmt(1, 1, 48'000, 16).bytes, std::nullopt, {}},
        {"no data", WavBytes().fmt(1, 1, 48'000, 16).bytes, std::nullopt, {}},
        {"a format cut short", WavBytes().chunk("fmt ", std::string(8, '\0')).chunk("data", pcm16({1})).bytes,
         std::nullopt, {}},
        {"a format claiming more than the file",
         WavBytes().chunk("fmt ", std::string(16, '\x01'), 4096).bytes, std::nullopt, {}},
        {"only a header", std::string("RIFF\0\0\0\0WAV", 11), std::nullopt, {}},
        {"empty", "", std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Sound> read =
            parse_wav({reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()});
        ASSERT_EQ(read.has_value(), c.rate.has_value());
        if (!read) continue;
        EXPECT_EQ(read->rate, *c.rate);
        EXPECT_EQ(read->mono, c.mono);
    }
}

TEST(WavFile, ReadsAFileAndRefusesAMissingOne) {
    libkvel::TempDir dir;
    const std::string path = dir.file("a.wav");
    EXPECT_FALSE(read_wav(path));
    const std::string bytes = WavBytes().fmt(1, 1, 48'000, 16).chunk("data", pcm16({16384})).bytes;
    std::ofstream(path, std::ios::binary) << bytes;
    const std::optional<Sound> read = read_wav(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->mono, std::vector<float>{0.5F});
}

}  // namespace
}  // namespace tolvenbridge::e2e
