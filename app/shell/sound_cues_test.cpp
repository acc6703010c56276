/*
 * Checks the cues from three sides: the header bytes and the shape of the samples, the truncation
 * of single samples, and what external WAV readers make of the files. One table of expected
 * lengths, gains and pitches drives both the in-process test and the external one, so a changed
 * cue needs its row changed too. Small readers decode the bytes independently of the code that
 * writes them.
 */
#include "app/shell/sound_cues.h"

#include "app/shell/shell_testing.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>

namespace tolvenbridge::app {
namespace {

// Starts at the highest byte and works down to the lowest, since the field is little-endian; the
// cast to uint8_t keeps a byte of 0x80 or more from being sign-extended into the upper bits.
uint32_t u32_at(const QByteArray& b, int at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
    return v;
}
uint16_t u16_at(const QByteArray& b, int at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}
std::vector<int16_t> samples_of(const QByteArray& wav) {
    std::vector<int16_t> out;
    for (int at = 44; at + 1 < wav.size(); at += 2) out.push_back(static_cast<int16_t>(u16_at(wav, at)));
    return out;
}
// Sign changes, zeros skipped: the second harmonic at 15 % adds none, so a
// tone of f Hz over d seconds has about 2fd.
int sign_changes(const std::vector<int16_t>& s, size_t from, size_t count) {
    int changes = 0, last = 0;
    for (size_t i = from; i < from + count; ++i) {
        const int sign = (s[i] > 0) - (s[i] < 0);
        if (sign != 0 && last != 0 && sign != last) ++changes;
        // The last non-zero sign survives zeros, so 5, 0, -5 counts as one change and 5, 0, 5 as
        // none.
        if (sign != 0) last = sign;
    }
    return changes;
}

struct CueRow {
    const char* name;
    QByteArray SoundCues::*cue;
    double gain;
    double first_hz;
    size_t first;  // samples of the first tone
    size_t gap;
    double second_hz;
    size_t second;
};

// Lengths are milliseconds × 48: 75 ms is 3600 samples and 95 ms is 4560. A one-tone cue has zeros
// for the gap and the second tone, and the zero gap turns off the checks on them.
const CueRow kRows[] = {
    {"joined", &SoundCues::joined, 0.14, 523.25, 3600, 720, 659.25, 4560},
    {"left", &SoundCues::left, 0.12, 587.33, 3600, 720, 440.0, 4560},
    {"message", &SoundCues::message, 0.09, 783.99, 3120, 0, 0, 0},
    {"ring", &SoundCues::ring, 0.16, 659.25, 5760, 720, 880.0, 6720},
    {"talkOn", &SoundCues::talkOn, 0.07, 620.0, 1536, 0, 0, 0},
    {"talkOff", &SoundCues::talkOff, 0.06, 460.0, 1536, 0, 0, 0},
};

TEST(SoundCuesTest, EachCueHasItsSamplesHeaderAndShape) {
    const SoundCues cues = make_sound_cues();
    size_t all = 0;
    for (const CueRow& row : kRows) {
        SCOPED_TRACE(row.name);
        const QByteArray& wav = cues.*row.cue;
        const size_t n = row.first + row.gap + row.second;
        all += n;
        // Fatal, because the indexing below relies on the exact length.
        ASSERT_EQ(static_cast<size_t>(wav.size()), 44 + 2 * n);
        EXPECT_EQ(wav.left(4), "RIFF");
        EXPECT_EQ(u32_at(wav, 4), 2 * n + 36);
        EXPECT_EQ(wav.mid(8, 8), "WAVEfmt ");
        EXPECT_EQ(u32_at(wav, 16), 16u);
        EXPECT_EQ(u16_at(wav, 20), 1u);
        EXPECT_EQ(u16_at(wav, 22), 1u);
        EXPECT_EQ(u32_at(wav, 24), 48000u);
        EXPECT_EQ(u32_at(wav, 28), 96000u);
        EXPECT_EQ(u16_at(wav, 32), 2u);
        EXPECT_EQ(u16_at(wav, 34), 16u);
        EXPECT_EQ(wav.mid(36, 4), "data");
        EXPECT_EQ(u32_at(wav, 40), 2 * n);

        const std::vector<int16_t> s = samples_of(wav);
        EXPECT_EQ(s[0], 0);
        int peak = 0;
        for (int16_t v : s) peak = std::max(peak, std::abs(static_cast<int>(v)));
        EXPECT_LT(peak, row.gain * 32767);
        // The mix of the two sines peaks near 0.897, not 1, since their maxima do not coincide;
        // the bounds of 0.8 and 1 times the gain enclose that.
        EXPECT_GT(peak, row.gain * 32767 * 0.8);  // the tones are there at about their gain
        // For the first tone of joined this expects 2 × 523.25 × 3600 / 48000 = 78.5 changes; the
        // tolerance of 4 absorbs the ends, where quiet samples truncate to 0.
        EXPECT_NEAR(sign_changes(s, 0, row.first), 2 * row.first_hz * row.first / 48000.0, 4);
        if (row.gap != 0) {
            for (size_t i = row.first; i < row.first + row.gap; ++i) ASSERT_EQ(s[i], 0) << i;
            EXPECT_EQ(s[row.first + row.gap], 0);  // the second tone starts at 0 too
            EXPECT_NEAR(sign_changes(s, row.first + row.gap, row.second), 2 * row.second_hz * row.second / 48000.0, 4);
        }
    }
    // 8880 + 8880 + 3120 + 13200 + 1536 + 1536 samples; a talk cue is 44 + 2 × 1536 = 3116 bytes.
    EXPECT_EQ(all, 37152u);
    EXPECT_EQ(cues.talkOn.size(), 3116);
    EXPECT_EQ(cues.talkOff.size(), 3116);
    int ring_peak = 0;
    for (int16_t v : samples_of(cues.ring)) ring_peak = std::max(ring_peak, std::abs(static_cast<int>(v)));
    // 0.16 × 32767 = 5242.72, truncated.
    EXPECT_LE(ring_peak, 5242);
}

TEST(SoundCuesTest, ToneLengthsTruncateAndSamplesTruncateTowardZero) {
    std::vector<int16_t> block;
    append_tone(block, 1000.0, 1, 1.0, 44100);  // 44.1 samples: 44
    EXPECT_EQ(block.size(), 44u);
    // A zero length returns before touching the block, so the earlier 44 samples stay.
    append_tone(block, 1000.0, 0, 1.0, 48000);
    EXPECT_EQ(block.size(), 44u);
    // Samples are truncated, not rounded: sample 11 of 44 at 1 kHz.
    const double t = 11.0 / 44100;
    const double s = (0.85 * std::sin(2 * M_PI * 1000 * t) + 0.15 * std::sin(4 * M_PI * 1000 * t)) *
                     std::sin(M_PI * 11 / 44) * 32767;
    EXPECT_EQ(block[11], static_cast<int16_t>(std::trunc(s)));
    // A negative half keeps its sign and truncates toward zero.
    const double t2 = 33.0 / 44100;
    const double s2 = (0.85 * std::sin(2 * M_PI * 1000 * t2) + 0.15 * std::sin(4 * M_PI * 1000 * t2)) *
                      std::sin(M_PI * 33 / 44) * 32767;
    // Sample 33 lies about three quarters through the 1 kHz period, near the trough; were it not
    // negative, the check below could not tell truncation toward zero from rounding down.
    ASSERT_LT(s2, 0);
    EXPECT_EQ(block[33], static_cast<int16_t>(std::trunc(s2)));
}

TEST(SoundCuesTest, OtherReadersReadEachCueAs48kMono16Bit) {
    const bool have_soxi = ::access("/usr/bin/soxi", X_OK) == 0;
    const bool have_python = ::access("/usr/bin/python3", X_OK) == 0;
    if (!have_soxi && !have_python) GTEST_SKIP() << "neither soxi nor python3 is installed";
    const SoundCues cues = make_sound_cues();
    libkvel::TempDir dir;
    for (const CueRow& row : kRows) {
        SCOPED_TRACE(row.name);
        const QByteArray& wav = cues.*row.cue;
        const std::string path = dir.file(std::string(row.name) + ".wav");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a reader opens it.
        std::ofstream(path, std::ios::binary).write(wav.constData(), wav.size());
        const QString file = QString::fromStdString(path);
        const size_t n = row.first + row.gap + row.second;
        if (have_soxi) {
            const testing::Ran rate = testing::run(QStringLiteral("soxi"), {QStringLiteral("-r"), file});
            const testing::Ran channels = testing::run(QStringLiteral("soxi"), {QStringLiteral("-c"), file});
            const testing::Ran bits = testing::run(QStringLiteral("soxi"), {QStringLiteral("-b"), file});
            const testing::Ran samples = testing::run(QStringLiteral("soxi"), {QStringLiteral("-s"), file});
            EXPECT_EQ(rate.out.trimmed(), "48000") << rate.err.constData();
            EXPECT_EQ(channels.out.trimmed(), "1");
            EXPECT_EQ(bits.out.trimmed(), "16");
            EXPECT_EQ(samples.out.trimmed(), QByteArray::number(static_cast<qulonglong>(n)));
        }
        if (have_python) {
            const testing::Ran read = testing::run(
                QStringLiteral("python3"),
                {QStringLiteral("-c"),
                 QStringLiteral("import wave,sys\nw=wave.open(sys.argv[1])\n"
                                "print(w.getframerate(), w.getnchannels(), w.getsampwidth(), w.getnframes())"),
                 file});
            // getsampwidth reports bytes, so 16 bits read as 2, and a frame of a mono file is one
            // sample.
            EXPECT_EQ(read.out.trimmed().toStdString(), "48000 1 2 " + std::to_string(n)) << read.err.constData();
        }
    }
}

}  // namespace
}  // namespace tolvenbridge::app
