// The setup a two-process call runs on: the server program on loopback, the
// private sound server with its three sinks and speech fed into side A's
// microphone, and the checks that find a tone and a known speech in a
// recording, which the call's own test trusts.

#include <gtest/gtest.h>

#include "engine/src/call/e2e/e2e_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cmath>
#include <functional>
#include <random>

namespace tolvenbridge {
namespace {

using testing::CallSound;
using testing::Sound;
using testing::speech_match;
using testing::tone_share;

// The answer is whether connect succeeds. A failed socket() also reads as false, because connect
// refuses a descriptor of -1.
bool tcp_connects(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return up;
}

TEST(E2eServer, StartsOnLoopbackWithAChosenPortAndEndsByItsPid) {
    testing::TestServer server;
    ASSERT_TRUE(server.ok()) << server.why();
    EXPECT_NE(server.port(), 7700);
    EXPECT_EQ(server.id().size(), 64u);
    EXPECT_EQ(server.address(), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_TRUE(tcp_connects(server.port()));
    // Taken while the server still runs, so the check below does not depend on what the holder
    // reports after end().
    const pid_t pid = server.pid();
    server.end();
    // Signal 0 delivers nothing and only asks whether the pid exists. A process that has exited
    // but was not waited for still exists, so this also requires end() to have reaped it.
    EXPECT_NE(::kill(pid, 0), 0) << "the server outlived its end";
    EXPECT_FALSE(tcp_connects(server.port()));
}

// Speech-like sound: a voiced buzz in syllables of random length with
// pauses of random length, the same in seconds at any rate for a seed.
Sound syllables(uint32_t rate, double seconds, unsigned seed, double amplitude = 0.2) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> syllable(0.08, 0.3), pause(0.04, 0.25), pitch(110, 190);
    Sound s{rate, std::vector<float>(static_cast<size_t>(seconds * rate))};
    double t = 0, phase = 0;
    while (t < seconds) {
        // The draws are made once per syllable and never per sample, so the rate cannot change the
        // sequence. Moving a draw into the sample loop would make the 22,050 Hz reference and its
        // 48 kHz copy differ.
        const double on = syllable(rng), off = pause(rng), f0 = pitch(rng);
        const auto from = static_cast<size_t>(t * rate);
        // The last syllable may run past the requested length, so its end is held to the buffer.
        const auto to = std::min(s.mono.size(), static_cast<size_t>((t + on) * rate));
        for (size_t i = from; i < to; ++i) {
            phase += 2 * M_PI * f0 / rate;
            double v = 0;
            // Ten harmonics, each weaker by its number. The highest is 10 * 190 = 1900 Hz, well
            // under half of either rate used here, so none folds back.
            for (int h = 1; h <= 10; ++h) v += std::sin(h * phase) / h;
            // Runs from 0 to just under 1 across the syllable, so the sine below swells and fades
            // it without a click. An empty syllable never gets here, so the divisor is not zero.
            const double x = static_cast<double>(i - from) / static_cast<double>(to - from);
            // The harmonic sum peaks below 1.86, so halving it keeps every sample within the
            // amplitude.
            s.mono[i] = static_cast<float>(amplitude * std::sin(M_PI * x) * v / 2);
        }
        t += on + off;
    }
    return s;
}

Sound tone(double hz, double seconds, double amplitude) {
    Sound s{48'000, std::vector<float>(static_cast<size_t>(seconds * 48'000))};
    for (size_t i = 0; i < s.mono.size(); ++i) {
        s.mono[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / 48'000));
    }
    return s;
}

Sound silence(double seconds) { return {48'000, std::vector<float>(static_cast<size_t>(seconds * 48'000))}; }

// a, then b after it.
Sound then(Sound a, const Sound& b) {
    // The result keeps a's rate and b is not resampled, so both must have the same rate.
    a.mono.insert(a.mono.end(), b.mono.begin(), b.mono.end());
    return a;
}

// a and b played together (as long as the longer); gain scales b.
Sound mixed(Sound a, const Sound& b, float gain = 1) {
    // Pads a with silence when b is longer, so that the loop below stays in range; max keeps a
    // longer a from being cut.
    a.mono.resize(std::max(a.mono.size(), b.mono.size()));
    for (size_t i = 0; i < b.mono.size(); ++i) a.mono[i] += gain * b.mono[i];
    return a;
}

Sound scaled(Sound a, float gain) {
    for (float& v : a.mono) v *= gain;
    return a;
}

// A recording and the range its measure must fall in.
struct SoundCase {
    const char* name;
    Sound recording;
    // Both bounds are inclusive, so equal bounds demand that exact value.
    double least;
    double most;
};

TEST(E2eSignals, AToneIsFoundInTheBlocksThatCarryIt) {
    const Sound voice = syllables(48'000, 4, 1);
    // Four seconds make 8 blocks of 24,000 samples, so a tone in the first two seconds gives 4 / 8
    // = 0.5. The floor of -60 dBFS is an amplitude of 0.001: 0.003 passes and 0.0005 does not. A
    // recording of 0.4 s has 19,200 samples, which is no whole block, and gives 0.
    const SoundCase cases[] = {
        {"the tone alone", tone(440, 4, 0.3), 0.99, 1},
        {"under a louder voice", mixed(tone(440, 4, 0.05), voice, 2), 0.9, 1},
        {"quiet, at -50 dBFS", tone(440, 4, 0.003), 0.99, 1},
        {"in half the blocks", then(tone(440, 2, 0.3), silence(2)), 0.5, 0.5},
        {"10 Hz off", tone(450, 4, 0.3), 0, 0},
        {"below the floor", tone(440, 4, 0.0005), 0, 0},
        {"a voice alone", voice, 0, 0.15},
        {"white noise", {48'000, testing::white(4 * 48'000, 3, 0.1F)}, 0, 0.1},
        {"silence", silence(4), 0, 0},
        {"shorter than a block", tone(440, 0.4, 0.3), 0, 0},
    };
    for (const SoundCase& c : cases) {
        SCOPED_TRACE(c.name);
        const double share = tone_share(c.recording.mono, 440);
        EXPECT_GE(share, c.least);
        EXPECT_LE(share, c.most);
    }
}

TEST(E2eSignals, AKnownSpeechIsFoundWhereverItIsInARecording) {
    // The reference at espeak-ng's rate, the recordings at the sink's.
    const Sound speech = syllables(22'050, 4, 1);
    // The same seed and length give the reference's syllables at another rate. They compare
    // because loudness works in 20 ms frames: 441 samples there, 960 here.
    const Sound same = syllables(48'000, 4, 1);
    // The delay of 1.37 s is 68.5 frames, so the speech falls between two offsets and must still
    // match. The match is the best over all offsets, so unrelated sound can score above 0 by
    // chance, hence the loose upper bounds. Cutting at 96,000 samples leaves 2 s, or 100 frames
    // against the speech's 200, which cannot fit and gives 0.
    const SoundCase cases[] = {
        {"after a delay", then(then(silence(1.37), same), silence(1)), 0.9, 1},
        {"under the window's louder tone", mixed(then(silence(0.5), same), tone(440, 4.5, 0.3)), 0.8, 1},
        {"quiet and noisy", mixed(scaled(then(silence(0.7), same), 0.05F), {48'000, testing::white(5 * 48'000, 4, 0.002F)}),
         0.7, 1},
        {"twice, cut in the middle of the second", then(same, Sound{48'000, {same.mono.begin(), same.mono.begin() + 96'000}}),
         0.9, 1},
        {"another speech", then(syllables(48'000, 4, 2), syllables(48'000, 4, 3)), 0, 0.5},
        {"the tone alone", tone(440, 6, 0.3), 0, 0.3},
        {"white noise", {48'000, testing::white(6 * 48'000, 5, 0.1F)}, 0, 0.3},
        {"silence", silence(6), 0, 0},
        {"shorter than the speech", Sound{48'000, {same.mono.begin(), same.mono.begin() + 96'000}}, 0, 0},
    };
    for (const SoundCase& c : cases) {
        SCOPED_TRACE(c.name);
        const double match = speech_match(c.recording, speech);
        EXPECT_GE(match, c.least);
        EXPECT_LE(match, c.most);
    }
}

TEST(E2eSignals, ACounterTrackRisesThroughTheWrapAndMeasuresItsHoles) {
    struct Case {
        const char* name;
        std::vector<uint32_t> counters;
        bool rises;
        uint32_t gap;
    };
    // Differences are unsigned and taken modulo the counter's range: 0 after 65535 is a step of 1,
    // while 9 after 10 is 65535, more than half the range, and so counts as backwards. The stuck
    // track never steps back but fails because its last counter equals its first.
    const Case cases[] = {
        {"one by one", {1, 2, 3}, true, 1},
        {"a picture twice", {5, 5, 6}, true, 1},
        {"through the wrap", {65534, 65535, 0, 1}, true, 1},
        {"a hole of 7 frames", {1, 2, 9}, true, 7},
        {"back by one", {10, 9}, false, 65535},
        {"stuck", {7, 7, 7}, false, 0},
        {"one picture", {3}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::CounterTrack track;
        track.counters = c.counters;
        EXPECT_EQ(track.rises(), c.rises);
        EXPECT_EQ(track.longest_gap(), c.gap);
    }
    testing::CounterTrack track;
    // A picture in which no counter reads must only raise unread and leave no entry in counters,
    // where it would distort the gaps.
    track.add(testing::moving_picture(PixelFormat::NV12, 320, 180, 0, 0));
    EXPECT_EQ(track.unread, 1u);
    EXPECT_TRUE(track.counters.empty());
}

class E2eSound : public ::testing::TestWithParam<testing::SoundServerKind> {};

TEST_P(E2eSound, SpeechFedIntoTheMicrophoneSinkIsSideAsMicrophoneAndNothingElse) {
    CallSound sound(GetParam());
    // A machine without this kind of sound server skips the test instead of failing it.
    if (!sound.ok()) GTEST_SKIP() << "no private sound server: " << sound.why();
    const std::string sinks = sound.server().pactl("list short sinks");
    for (const char* sink : {CallSound::kPlaybackA, CallSound::kPlaybackB, CallSound::kMicrophoneSinkA}) {
        EXPECT_NE(sinks.find(sink), std::string::npos) << sink << " in " << sinks;
    }
    EXPECT_NE(sound.server().pactl("list short sources").find(CallSound::kMicrophoneA), std::string::npos);

    // Declared before the recorders and the feed, so it is destroyed after them, while their files
    // are no longer in use.
    libkvel::TempDir dir;
    const std::string speech_file = dir.file("speech.wav");
    if (!testing::make_speech(speech_file, testing::kSpeechText)) GTEST_SKIP() << "espeak-ng is not installed or made no speech";
    const std::optional<Sound> speech = testing::read_wav(speech_file);
    ASSERT_TRUE(speech);
    const double spoken = static_cast<double>(speech->mono.size()) / speech->rate;
    // A very short speech has too few loudness frames to tell it from other sound; 2 s is 100
    // frames.
    ASSERT_GT(spoken, 2.0) << "espeak-ng said too little";

    testing::SinkRecording microphone(CallSound::kMicrophoneA, dir.file("mic.wav"));
    // The control: nothing is played into B's sink, so speech found here would have leaked.
    testing::SinkRecording other(CallSound::monitor(CallSound::kPlaybackB), dir.file("b.wav"));
    ASSERT_TRUE(microphone.ok() && other.ok()) << "parecord is not installed";
    // Started after both recorders. The first play may still lose its beginning while parecord
    // connects, but the second starts only once the first has ended.
    testing::SoundFeed feed(speech_file, CallSound::kMicrophoneSinkA);
    ASSERT_TRUE(feed.ok()) << "paplay is not installed";
    // Two whole plays at least, so one lies whole in the recording.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A feed whose paplay cannot start never adds a play, so the deadline is what ends this loop
    // then.
    while (feed.plays() < 2 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    feed.stop();
    microphone.stop();
    other.stop();
    // Asked again because the feed's thread reports a failed paplay start only later; the first
    // check could see little more than that the program exists.
    ASSERT_TRUE(feed.ok());
    ASSERT_GE(feed.plays(), 2);
    const std::optional<Sound> heard = testing::read_wav(microphone.file());
    const std::optional<Sound> elsewhere = testing::read_wav(other.file());
    ASSERT_TRUE(heard && elsewhere);
    EXPECT_GT(speech_match(*heard, *speech), 0.8) << "matched " << speech_match(*heard, *speech);
    // Exactly zero is expected: a silent sink stays at the loudness floor in every frame, and a
    // flat loudness has no variance to correlate.
    EXPECT_EQ(speech_match(*elsewhere, *speech), 0.0);
    // A voice's harmonics pass 440 Hz now and then, but a tone holds it.
    EXPECT_LT(tone_share(heard->mono, 440), 0.3);
}

INSTANTIATE_TEST_SUITE_P(Servers, E2eSound,
                         ::testing::Values(testing::SoundServerKind::PulseAudio, testing::SoundServerKind::PipeWire),
                         [](const ::testing::TestParamInfo<testing::SoundServerKind>& p) {
                             // GoogleTest puts this name in the test's full name in place of an
                             // index, so it must be unique and hold only letters, digits and
                             // underscores.
                             return std::string(testing::server_name(p.param));
                         });

}  // namespace
}  // namespace tolvenbridge
