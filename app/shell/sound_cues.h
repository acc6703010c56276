#pragma once

// The six short sounds that mark moments of a call, synthesised once as
// in-memory WAV files (mono, 16 bits, 48000 Hz): two shaped tones with a
// 15 ms gap, or one.

#include <QByteArray>

#include <cstdint>
#include <vector>

namespace tolvenbridge::app {

constexpr int kCueRate = 48000;

// Appends duration_ms × rate / 1000 samples (32-bit, truncated) of
// 0.85 sin(2πft) + 0.15 sin(4πft) under a half-sine envelope, × gain × 32767,
// each truncated toward zero.
void append_tone(std::vector<int16_t>& block, double frequency, int32_t duration_ms, double gain, int32_t rate);
// The first tone, 720 samples of silence, the second, at 48000 Hz.
QByteArray two_tone_cue(double first, double second, int32_t first_ms, int32_t second_ms, double gain);
QByteArray one_tone_cue(double frequency, int32_t duration_ms, double gain);
// 44 header bytes (RIFF, PCM, one channel, 16 bits) and the samples,
// little-endian.
QByteArray wav_from_samples(const std::vector<int16_t>& block, int32_t rate);

struct SoundCues {
    QByteArray joined, left, message, ring, talkOn, talkOff;
};

SoundCues make_sound_cues();

}  // namespace tolvenbridge::app
