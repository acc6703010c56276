#include "engine/src/call/e2e/wav_file.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace tolvenbridge::e2e {

std::optional<Sound> parse_wav(std::span<const uint8_t> bytes) {
    const auto u16 = [&](size_t at) { return static_cast<uint32_t>(bytes[at] | bytes[at + 1] << 8); };
    const auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    const auto is = [&](size_t at, const char* id) { return std::memcmp(bytes.data() + at, id, 4) == 0; };
    if (bytes.size() < 12 || !is(0, "RIFF") || !is(8, "WAVE")) return std::nullopt;
    uint32_t format = 0, channels = 0, rate = 0, bits = 0;
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const uint64_t size = u32(at + 4);
        const size_t body = at + 8;
        if (is(at, "fmt ")) {
            if (size < 16 || body + size > bytes.size()) return std::nullopt;
            format = u16(body), channels = u16(body + 2), rate = u32(body + 4), bits = u16(body + 14);
            if (format == 0xfffe) {
                if (size < 26) return std::nullopt;
                format = u16(body + 24);  // the sub-format's first two bytes
            }
        } else if (is(at, "data")) {
            const bool pcm16 = format == 1 && bits == 16, float32 = format == 3 && bits == 32;
            if ((!pcm16 && !float32) || channels == 0 || rate == 0) return std::nullopt;
            const size_t available = static_cast<size_t>(std::min<uint64_t>(size, bytes.size() - body));
            const size_t sample = bits / 8, frame = channels * sample;
            Sound sound{rate, std::vector<float>(available / frame)};
            for (size_t i = 0; i < sound.mono.size(); ++i) {
                float sum = 0;
                for (uint32_t c = 0; c < channels; ++c) {
                    const size_t p = body + i * frame + c * sample;
                    if (pcm16) {
                        sum += static_cast<float>(static_cast<int16_t>(u16(p))) / 32768.0F;
                    } else {
                        const uint32_t word = u32(p);
                        float v;
                        std::memcpy(&v, &word, sizeof v);
                        sum += v;
                    }
                }
                sound.mono[i] = sum / static_cast<float>(channels);
            }
            return sound;
        }
        // Chunks are padded to even sizes.
        at = body + static_cast<size_t>(size + (size & 1));
    }
    return std::nullopt;
}

std::optional<Sound> read_wav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parse_wav(bytes);
}

}  // namespace tolvenbridge::e2e
