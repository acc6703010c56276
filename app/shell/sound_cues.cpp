/*
 * Builds the call sounds as blocks of samples and wraps each block in a WAV header, keeping no
 * state between calls. make_sound_cues picks the notes, the one-tone and two-tone builders append
 * shaped tones to a local block, and wav_from_samples turns the finished block into bytes.
 */
#include "app/shell/sound_cues.h"

#include <cmath>
#include <numbers>

namespace tolvenbridge::app {
namespace {

void put_u32(QByteArray& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.append(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u16(QByteArray& out, uint16_t v) {
    out.append(static_cast<char>(v & 0xff));
    out.append(static_cast<char>(v >> 8));
}

}  // namespace

void append_tone(std::vector<int16_t>& block, double frequency, int32_t duration_ms, double gain, int32_t rate) {
    // The product is formed in 32 bits, so at 48000 Hz a tone must stay below about 44.7 s; 75 ms
    // gives 75 × 48000 / 1000 = 3600 samples.
    const int32_t n = duration_ms * rate / 1000;
    if (n <= 0) return;
    constexpr double pi = std::numbers::pi;
    block.reserve(block.size() + static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        // The weights 0.85 and 0.15 sum to 1, so a gain of at most 1 keeps samples within 16 bits;
        // the envelope is 0 at i = 0, so a tone starts from silence.
        const double s = (0.85 * std::sin(2.0 * pi * frequency * t) + 0.15 * std::sin(2.0 * pi * 2.0 * frequency * t)) *
                         std::sin(pi * i / n) * gain * 32767.0;
        block.push_back(static_cast<int16_t>(static_cast<int32_t>(s)));
    }
}

QByteArray wav_from_samples(const std::vector<int16_t>& block, int32_t rate) {
    const auto data_bytes = static_cast<uint32_t>(block.size() * 2);
    QByteArray out;
    out.reserve(static_cast<qsizetype>(44 + data_bytes));
    out.append("RIFF", 4);
    // RIFF counts what follows its first 8 bytes: 44 - 8 = 36 header bytes plus the samples.
    put_u32(out, data_bytes + 36);
    out.append("WAVEfmt ", 8);
    put_u32(out, 16);
    put_u16(out, 1);
    put_u16(out, 1);
    put_u32(out, static_cast<uint32_t>(rate));
    put_u32(out, static_cast<uint32_t>(rate) * 16 / 8);
    put_u16(out, 2);
    put_u16(out, 16);
    out.append("data", 4);
    put_u32(out, data_bytes);
    for (int16_t sample : block) put_u16(out, static_cast<uint16_t>(sample));
    return out;
}

QByteArray two_tone_cue(double first, double second, int32_t first_ms, int32_t second_ms, double gain) {
    std::vector<int16_t> block;
    append_tone(block, first, first_ms, gain, kCueRate);
    block.insert(block.end(), 720, 0);
    append_tone(block, second, second_ms, gain, kCueRate);
    return wav_from_samples(block, kCueRate);
}

QByteArray one_tone_cue(double frequency, int32_t duration_ms, double gain) {
    std::vector<int16_t> block;
    append_tone(block, frequency, duration_ms, gain, kCueRate);
    return wav_from_samples(block, kCueRate);
}

SoundCues make_sound_cues() {
    // Positional: the order must match the fields of SoundCues.
    return SoundCues{
        two_tone_cue(523.25, 659.25, 75, 95, 0.14), two_tone_cue(587.33, 440.0, 75, 95, 0.12),
        one_tone_cue(783.99, 65, 0.09),             two_tone_cue(659.25, 880.0, 120, 140, 0.16),
        one_tone_cue(620.0, 32, 0.07),              one_tone_cue(460.0, 32, 0.06),
    };
}

}  // namespace tolvenbridge::app
