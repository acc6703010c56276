/*
 * Tests the cue player at two levels. Most tests swap in an output of their own, FakeDevice or
 * Paced, so that they decide when samples are pulled and when opening or streaming fails. The
 * CuePlayerSoundTest cases play through a private PulseAudio server, record its sink and look for
 * the cue by correlation. Because the player opens and closes its stream on its own thread, the
 * tests poll with eventually() before they look at the result. Expected samples come from
 * samples_of(), which decodes the WAV bytes apart from the player's own code.
 */
#include "app/shell/cue_player.h"

#include "app/shell/shell_testing.h"
#include "app/shell/sound_cues.h"
#include "engine/src/linux/pulse/pulse_testing.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <cmath>
#include <mutex>

namespace tolvenbridge::app {
namespace {

using namespace std::chrono_literals;

// An output the test drives: it pulls when the test says.
struct FakeDevice {
    // Guards the fields below, which the player's thread changes through factory(), start() and
    // stop() while the test's thread reads them.
    std::mutex mutex;
    SoundPull pull;
    ErrorSink on_error;
    int made = 0;
    int stopped = 0;
    bool refuse = false;

    // The returned function and each Output keep a reference to this device, so it must outlive
    // the player. The tests declare the device first, which destroys it last.
    CuePlayer::OutputFactory factory() {
        return [this]() -> Result<std::unique_ptr<AudioOutput>> {
            std::lock_guard lock(mutex);
            ++made;
            if (refuse) return ErrorCode::Unavailable;
            return std::unique_ptr<AudioOutput>(new Output(*this));
        };
    }
    // Samples of one pull of n, or nothing when no stream is open.
    std::vector<float> take(size_t n) {
        // The callback is copied out and called with the device's mutex free, so the player's
        // mutex is not taken while this one is held.
        SoundPull p;
        {
            std::lock_guard lock(mutex);
            p = pull;
        }
        // 99 lies outside the range of a converted sample, so an entry that the pull failed to
        // fill stands out.
        std::vector<float> out(n, 99.0f);
        if (p) p(out, 0);
        return out;
    }
    bool running() {
        std::lock_guard lock(mutex);
        return static_cast<bool>(pull);
    }

    class Output : public AudioOutput {
    public:
        explicit Output(FakeDevice& d) : d_(d) {}
        const AudioFormat& format() const override { return format_; }
        Result<void> start(SoundPull pull, ErrorSink on_error) override {
            std::lock_guard lock(d_.mutex);
            d_.pull = std::move(pull);
            d_.on_error = std::move(on_error);
            return {};
        }
        void stop() override {
            std::lock_guard lock(d_.mutex);
            // Clearing the callback is what makes running() false, so the tests can see a closed
            // stream.
            d_.pull = nullptr;
            ++d_.stopped;
        }

    private:
        FakeDevice& d_;
        AudioFormat format_{48000, 1};
    };
};

// Takes the samples to start at byte 44, the header length of the cues made here;
// BytesThatAreNoCuePlayNothing checks that number against find_cue_samples().
std::vector<int16_t> samples_of(const QByteArray& wav) {
    std::vector<int16_t> out;
    for (qsizetype at = 44; at + 1 < wav.size(); at += 2) {
        out.push_back(static_cast<int16_t>(static_cast<uint8_t>(wav[at]) | (static_cast<uint8_t>(wav[at + 1]) << 8)));
    }
    return out;
}

// Polls every 2 ms until f() holds or the time is up. f() runs many times, so it must have no side
// effects that matter.
template <typename F>
bool eventually(F f, int ms = 5'000) {
    QElapsedTimer t;
    t.start();
    while (!f()) {
        if (t.elapsed() > ms) return false;
        QThread::msleep(2);
    }
    return true;
}

TEST(CuePlayerTest, ACuePlaysWholeThenSilenceAndTheStreamClosesWhenIdle) {
    FakeDevice device;
    const SoundCues cues = make_sound_cues();
    // The short idle time lets the test watch the stream close without a long wait.
    CuePlayer player(device.factory(), 200ms);
    player.play(cues.talkOn);
    ASSERT_TRUE(eventually([&] { return device.running(); }));
    const std::vector<int16_t> expected = samples_of(cues.talkOn);
    std::vector<float> heard;
    // Pulls at least 480 samples (10 ms) past the cue's end, so the silence after it is checked
    // too.
    while (heard.size() < expected.size() + 480) {
        const std::vector<float> got = device.take(480);
        heard.insert(heard.end(), got.begin(), got.end());
    }
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_FLOAT_EQ(heard[i], expected[i] / 32768.0f) << i;
    for (size_t i = expected.size(); i < heard.size(); ++i) ASSERT_EQ(heard[i], 0.0f) << i;
    // Pulling the last sample started the 200 ms idle time, so the stream has to be open still at
    // this point.
    EXPECT_TRUE(player.streamOpen());
    EXPECT_TRUE(eventually([&] { return !player.streamOpen(); }));
    EXPECT_EQ(device.stopped, 1);
    // The next cue opens a new stream.
    player.play(cues.message);
    EXPECT_TRUE(eventually([&] { return device.running(); }));
    EXPECT_EQ(device.made, 2);
}

TEST(CuePlayerTest, ANewCueReplacesThePlayingOne) {
    FakeDevice device;
    const SoundCues cues = make_sound_cues();
    // With 10 s of idle time the stream stays open throughout, so both cues go through the same
    // one.
    CuePlayer player(device.factory(), 10s);
    player.play(cues.ring);
    ASSERT_TRUE(eventually([&] { return device.running(); }));
    // Plays the first 20 ms of the ring (960 samples at 48 kHz), so the next cue interrupts it
    // midway.
    device.take(960);
    player.play(cues.message);
    const std::vector<int16_t> message = samples_of(cues.message);
    // No wait is needed before this pull: play() swaps the cue on the caller's thread, so the very
    // next pull starts with the message. The 480 extra samples would show the ring if it resumed.
    const std::vector<float> got = device.take(message.size() + 480);
    for (size_t i = 0; i < message.size(); ++i) ASSERT_FLOAT_EQ(got[i], message[i] / 32768.0f) << i;
    for (size_t i = message.size(); i < got.size(); ++i) ASSERT_EQ(got[i], 0.0f) << "the ring came back at " << i;
}

TEST(CuePlayerTest, NoServerNoSoundAndTheNextCueTriesAgain) {
    FakeDevice device;
    device.refuse = true;
    const SoundCues cues = make_sound_cues();
    CuePlayer player(device.factory(), 200ms);
    player.play(cues.joined);
    // The factory counts a call before it refuses, so this waits until the player has really tried
    // to open the output.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(device.mutex);
        return device.made == 1;
    }));
    EXPECT_FALSE(player.streamOpen());
    {
        std::lock_guard lock(device.mutex);
        device.refuse = false;
    }
    player.play(cues.left);
    EXPECT_TRUE(eventually([&] { return device.running(); }));
    const std::vector<int16_t> left = samples_of(cues.left);
    const std::vector<float> got = device.take(64);
    // The pull begins at the cue's first sample, so index 40 here must match index 40 of the cue.
    EXPECT_FLOAT_EQ(got[40], left[40] / 32768.0f);
}

TEST(CuePlayerTest, ALostStreamIsClosedAndReopenedForTheNextCue) {
    FakeDevice device;
    const SoundCues cues = make_sound_cues();
    // The 10 s idle time is longer than eventually() waits, so a stream that closes below was
    // closed by the error.
    CuePlayer player(device.factory(), 10s);
    player.play(cues.ring);
    ASSERT_TRUE(eventually([&] { return device.running(); }));
    ErrorSink lost;
    {
        std::lock_guard lock(device.mutex);
        // Copied under the lock and called after it, in the way a device would report an error
        // from outside the player.
        lost = device.on_error;
    }
    lost(ErrorCode::Unavailable);
    EXPECT_TRUE(eventually([&] { return !device.running(); }));
    player.play(cues.message);
    EXPECT_TRUE(eventually([&] { return device.running(); }));
    // One open for the ring and one for the message: a player that reopened the stream for the
    // lost ring would make it three.
    EXPECT_EQ(device.made, 2);
}

TEST(CuePlayerTest, BytesThatAreNoCuePlayNothing) {
    FakeDevice device;
    CuePlayer player(device.factory(), 200ms);
    QByteArray stereo = make_sound_cues().ring;
    // Byte 22 is the low byte of the channel count: header 12, chunk name and length 8, format tag
    // 2.
    stereo[22] = 2;
    QByteArray rate = make_sound_cues().ring;
    // Byte 25 is the second of the sample rate's four bytes, so the rate is no longer 48000.
    rate[25] = 0x56;  // 22050
    QByteArray lying = make_sound_cues().ring;
    // Bytes 40 to 43 hold the data chunk's length, which becomes 4294967295.
    lying[40] = lying[41] = lying[42] = lying[43] = '\xff';  // data longer than the file
    for (const QByteArray& bytes : {QByteArray(), QByteArray("RIFF"), stereo, rate}) player.play(bytes);
    // There is no event to wait for when nothing should happen, so the player's thread gets 100 ms
    // in which a wrong open would show.
    QThread::msleep(100);
    EXPECT_EQ(device.made, 0);
    // A data size beyond the file plays what is there, no more.
    EXPECT_EQ(find_cue_samples(lying).end, lying.size());
    EXPECT_EQ(find_cue_samples(make_sound_cues().ring).begin, 44);
}

// A device that pulls on a thread of its own, as a speaker does, while
// cues are played from the caller's thread (the ThreadSanitizer build
// runs this one).
TEST(CuePlayerTest, CuesPlayedWhileTheDeviceThreadPullsAllArrive) {
    // Pulls 480 samples, 10 ms of sound, about once a millisecond, so it drains cues faster than a
    // speaker would and overlaps often with play().
    struct Paced : AudioOutput {
        std::atomic<bool> running{false};
        std::atomic<int> loud{0};
        std::thread thread;
        AudioFormat fmt{48000, 1};
        ~Paced() override { stop(); }
        const AudioFormat& format() const override { return fmt; }
        Result<void> start(SoundPull pull, ErrorSink) override {
            running = true;
            thread = std::thread([this, pull = std::move(pull)] {
                std::vector<float> block(480);
                while (running) {
                    pull(block, 0);
                    for (float v : block) {
                        if (v != 0.0f) {
                            // Counts blocks with sound in them, not samples: the break leaves the
                            // block at its first nonzero value.
                            ++loud;
                            break;
                        }
                    }
                    std::this_thread::sleep_for(1ms);
                }
            });
            return {};
        }
        void stop() override {
            // The flag goes down before the join, or the thread would not leave its loop. After
            // the join no pull can run. The joinable() test lets the destructor call this again
            // after the player has.
            running = false;
            if (thread.joinable()) thread.join();
        }
    };
    // Atomic because the factory stores it from the player's thread. The player owns the object,
    // and the 10 s idle time keeps it alive while the test reads it.
    std::atomic<Paced*> device{nullptr};
    const SoundCues cues = make_sound_cues();
    CuePlayer player(
        [&]() -> Result<std::unique_ptr<AudioOutput>> {
            auto made = std::make_unique<Paced>();
            device = made.get();
            return std::unique_ptr<AudioOutput>(std::move(made));
        },
        10s);
    for (int i = 0; i < 50; ++i) {
        player.play(i % 2 ? cues.talkOn : cues.talkOff);
        std::this_thread::sleep_for(2ms);
    }
    // More than 10 blocks with sound show that cues kept reaching the device thread.
    ASSERT_TRUE(eventually([&] { return device.load() != nullptr && device.load()->loud.load() > 10; }));
}

// The real speaker path: a private PulseAudio server with a 48 kHz mono
// null sink, whose monitor parec records.
class CuePlayerSoundTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server_.ok()) GTEST_SKIP() << server_.reason();
        // The sink has the cue's own rate and channel count, so the recording can be compared with
        // the cue sample by sample.
        server_.pactl("load-module module-null-sink sink_name=cues rate=48000 channels=1");
        // The player's configuration names no device, so the test relies on this sink being the
        // server's default.
        server_.pactl("set-default-sink cues");
    }

    // Records the sink while `act` runs and for `ms` after.
    std::vector<int16_t> record(const std::function<void()>& act, int ms) {
        QProcess parec;
        parec.start(QStringLiteral("parec"),
                    {QStringLiteral("--device=cues.monitor"), QStringLiteral("--raw"), QStringLiteral("--format=s16le"),
                     QStringLiteral("--rate=48000"), QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=10")});
        if (!parec.waitForStarted(5'000)) return {};
        // An idle null sink renders one long block before it follows a short
        // latency: start once its monitor flows.
        QByteArray raw;
        QElapsedTimer flowing;
        flowing.start();
        // 9,600 bytes are 4,800 samples, or 100 ms of recording. After 10 s the recording goes on
        // regardless, and the checks on its contents decide.
        while (raw.size() < 9'600 && flowing.elapsed() < 10'000) {
            parec.waitForReadyRead(50);
            raw += parec.readAllStandardOutput();
        }
        // Drops what was recorded before act(), so the result begins close to the first cue.
        raw.clear();
        parec.readAllStandardOutput();
        act();
        QElapsedTimer after;
        after.start();
        while (after.elapsed() < ms) {
            parec.waitForReadyRead(20);
            raw += parec.readAllStandardOutput();
        }
        parec.terminate();
        parec.waitForFinished(5'000);
        // Collects what parec wrote between the last read and its exit.
        raw += parec.readAllStandardOutput();
        std::vector<int16_t> out;
        for (qsizetype at = 0; at + 1 < raw.size(); at += 2) {
            out.push_back(static_cast<int16_t>(static_cast<uint8_t>(raw[at]) | (static_cast<uint8_t>(raw[at + 1]) << 8)));
        }
        return out;
    }

    // The best normalised correlation of `cue` with the recording, and where.
    static std::pair<double, size_t> best_match(const std::vector<int16_t>& rec, const std::vector<int16_t>& cue) {
        // Slides the cue along the recording near its first sound. Dividing by both energies makes
        // the result independent of volume: 1 is the same shape, 0 is no likeness, and a negative
        // value does not replace the starting 0.
        double best = 0;
        size_t where = 0;
        if (rec.size() < cue.size()) return {0, 0};
        size_t onset = 0;
        while (onset < rec.size() && std::abs(rec[onset]) < 40) ++onset;
        // Limits the slow search to lags near the first sample of 40 or more. An onset at 10,000
        // gives lags 6,000 to 10,500, cut so that the cue still fits in the recording.
        const size_t from = onset > 4000 ? onset - 4000 : 0;
        const size_t to = std::min(rec.size() - cue.size(), onset + 500);
        double cue_energy = 0;
        for (int16_t v : cue) cue_energy += double(v) * v;
        for (size_t lag = from; lag <= to; ++lag) {
            double xy = 0, xx = 0;
            for (size_t i = 0; i < cue.size(); ++i) {
                xy += double(rec[lag + i]) * cue[i];
                xx += double(rec[lag + i]) * rec[lag + i];
            }
            const double c = xx > 0 ? xy / std::sqrt(xx * cue_energy) : 0;
            if (c > best) {
                best = c;
                where = lag;
            }
        }
        return {best, where};
    }

    tolvenbridge::testing::PrivateSoundServer server_;
};

TEST_F(CuePlayerSoundTest, TheSpeakerPlaysTheCue) {
    const SoundCues cues = make_sound_cues();
    // The player (and its thread) is made after parec has been forked.
    std::unique_ptr<CuePlayer> player;
    const std::vector<int16_t> rec = record(
        [&] {
            player = std::make_unique<CuePlayer>();
            player->play(cues.ring);
        },
        1000);
    // 24,000 samples are half a second, well under the 1,000 ms asked for, which leaves room for a
    // slow start of the recording.
    ASSERT_GT(rec.size(), 24000u) << "parec recorded nothing";
    const auto [correlation, at] = best_match(rec, samples_of(cues.ring));
    EXPECT_GE(correlation, 0.9) << "at " << at;
}

TEST_F(CuePlayerSoundTest, ACuePlayedDuringAnotherReplacesIt) {
    const SoundCues cues = make_sound_cues();
    std::unique_ptr<CuePlayer> player;
    const std::vector<int16_t> rec = record(
        [&] {
            player = std::make_unique<CuePlayer>();
            player->play(cues.talkOff);  // the stream is open before the two that matter
            // Lets talkOff finish and leaves a quiet gap after it, which the backward search at
            // the end depends on.
            QThread::msleep(300);
            player->play(cues.ring);
            // The ring gets about 60 ms, or 2,880 samples, before the message takes its place.
            QThread::msleep(60);
            player->play(cues.message);
        },
        1000);
    ASSERT_GT(rec.size(), 24000u);
    const std::vector<int16_t> message = samples_of(cues.message);
    // The message is the last thing heard: search it from the end of the sound
    // (talkOff, long over, lies before it).
    size_t last = rec.size();
    while (last > 0 && std::abs(rec[last - 1]) < 40) --last;
    ASSERT_GT(last, message.size());
    // Ends at the last sample of 40 or more, so the search below works back from the end of the
    // sound.
    std::vector<int16_t> tail(rec.begin(), rec.begin() + static_cast<std::ptrdiff_t>(last));
    double best = 0;
    // Tries the message ending at the last loud sample and up to 600 samples (12.5 ms) earlier. A
    // recording too short for that starts at 0, because the unsigned subtraction would wrap.
    for (size_t lag = last > message.size() + 600 ? last - message.size() - 600 : 0; lag + message.size() <= last;
         ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (size_t i = 0; i < message.size(); ++i) {
            xy += double(tail[lag + i]) * message[i];
            xx += double(tail[lag + i]) * tail[lag + i];
            yy += double(message[i]) * message[i];
        }
        if (xx > 0) best = std::max(best, xy / std::sqrt(xx * yy));
    }
    EXPECT_GE(best, 0.9);
    // What came before it was the ring's start, cut short: from the ring's
    // first sound to the message's last, much less than the whole ring
    // (13,200 samples) and the message.
    size_t first = last;
    size_t quiet = 0;
    // Back from the end over the sound, until a gap of 100 ms (talkOff's end).
    while (first > 0 && quiet < 4'800) {
        --first;
        quiet = std::abs(rec[first]) < 40 ? quiet + 1 : 0;
    }
    // Steps forward over the quiet samples just counted. If sound starts at 20,000, the loop stops
    // at 15,200 with quiet at 4,800, and the sum is 20,000 again.
    first += quiet;
    EXPECT_LT(last - first, 13'200u) << "the ring played on";
    // About 2,880 samples of the ring are expected before the message; asking for 1,000 leaves
    // room for delays in the stream.
    EXPECT_GT(last - first, message.size() + 1'000u) << "the ring's start is missing";
}

}  // namespace
}  // namespace tolvenbridge::app
