/*
 * Checks the capture and playback streams against a scripted platform and a fake clock, so that
 * stamps, hold-backs and time limits can be compared to the microsecond. A test pushes steps into
 * a Script; the stream's worker takes them one by one in ScriptedPort::wait, which moves the
 * clock, makes packets, players or room available and returns the event. What the stream asks of
 * the port is recorded in the same Script, and what it hands its owner lands in Received. The
 * worker writes to both while the test runs, so a test first waits for drained() or wait_errors(),
 * or ends the stream, and then compares.
 */
#include "engine/src/devices/sound_streams.h"

#include "engine/src/devices/devices_testing.h"
#include "engine/src/media/media_testing.h"
#include "libkvel/core/logger_testing.h"
#include "libkvel/net/netns_testing.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolvenbridge {
namespace {

using testing::FakeClock;

// Microseconds on the fake clock. It lies far from zero because some packets are stamped before
// the start: a packet 100 ms old read 5 ms in begins at kStart - 95 ms.
constexpr int64_t kStart = 1'000'000'000;
constexpr int64_t kAskedTimeout = -1;  // a step that lets the asked time pass

// One answer of the scripted port's wait: time passes on the test clock,
// then the event (or failure) comes, with packets that become readable or
// room that opens.
struct Step {
    int64_t advance_us = 0;
    Result<PortEvent> event = PortEvent::Audio;
    struct Packet {
        std::vector<float> samples;  // empty: a gap, delivered as silence
        // Given apart from the samples because a gap has a length but no samples. At the 48 kHz of
        // these tests 48 frames are one millisecond.
        uint64_t frames = 0;
        bool discontinuity = false;
        bool stamped = true;
        // How long before the read the first frame was captured, so the measured start is now
        // minus this. A negative age puts the start after now, which is how the tests make a
        // packet late.
        int64_t age_us = 0;
        uint32_t player = 0;
    };
    std::vector<Packet> packets;
    std::vector<SoundPlayer> players;  // that came or went
    // Zero means the step says nothing about room: the port then keeps what earlier commits left,
    // which is how a full buffer stays full over later steps.
    uint64_t room = 0;
    int64_t delay_us = 0;
};

Step at(int64_t advance_us, Result<PortEvent> event) {
    Step s;
    s.advance_us = advance_us;
    s.event = event;
    return s;
}
Step with_packets(int64_t advance_us, std::vector<Step::Packet> packets) {
    Step s = at(advance_us, PortEvent::Audio);
    s.packets = std::move(packets);
    return s;
}
Step with_players(std::vector<SoundPlayer> players) {
    Step s = at(0, PortEvent::Players);
    s.players = std::move(players);
    return s;
}
// The buffer's room opens to `room` frames, heard `delay_us` after now.
Step with_room(PortEvent event, uint64_t room, int64_t delay_us, int64_t advance_us = 0) {
    Step s = at(advance_us, event);
    s.room = room;
    s.delay_us = delay_us;
    return s;
}

// What the stream did to the port, and what the port will answer, shared
// between the test thread and the worker.
struct Script {
    explicit Script(FakeClock& c) : clock(c) {}

    // The worker and the test thread wait on the same condition variable for different things, so
    // it takes notify_all; notify_one could wake the wrong one of them.
    void push(Step step) {
        std::lock_guard lock(mutex);
        steps.push_back(std::move(step));
        changed.notify_all();
    }
    // Connection and stream up at once.
    void ready() {
        push(at(0, PortEvent::Connected));
        push(at(0, PortEvent::Ready));
    }
    // Blocks (on real time) until the worker has taken every step.
    bool drained() {
        // An empty queue alone is not enough, since the worker may still be working on the last
        // step it took. Once it is back in wait with nothing left, that step has been handled to
        // its end and its results can be compared. The 10 s bound turns a stuck worker into a
        // failed check instead of a hung test.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return steps.empty() && waiting; });
    }

    FakeClock& clock;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Step> steps;
    // When no step is left: let the asked time pass at once (true) or block
    // until a step or a wake comes (false).
    bool idle_passes_time = false;
    bool waiting = false;  // the worker sits in wait with nothing to do
    Result<void> set_up_answer;
    std::string error_text = "Invalid argument";
    std::vector<PortSetUp> set_ups;
    // The timeout of each wait, noted on entry. After drained() the last one therefore belongs to
    // the wait the worker sits in now, which is what the tests of the wake-up interval look at.
    std::vector<int64_t> timeouts;
    std::deque<Step::Packet> readable;
    // Holds the packet last read, so that the sample pointer handed out by read stays valid until
    // the next read replaces it.
    Step::Packet reading;
    Result<void> read_answer;
    uint64_t room = 0;
    int64_t delay_us = 0;
    std::vector<float> writing;
    std::vector<uint64_t> commits;
    std::vector<SoundPlayer> players;
    std::vector<uint32_t> follows;
    int starts = 0;
    int commits_before_start = 0;
};

// The port the stream's worker talks to. It keeps no script state of its own besides woken_, so a
// second port opened on the same Script carries on with the remaining steps and adds to the same
// records.
class ScriptedPort final : public SoundPort {
public:
    explicit ScriptedPort(std::shared_ptr<Script> s) : s_(std::move(s)) {}

    // Hands out the next step, and lets its time pass and its packets, players and room appear
    // before the event is returned, all under one lock, so that the worker finds a consistent
    // picture when it reacts.
    Result<PortEvent> wait(int64_t timeout_us) override {
        std::unique_lock lock(s_->mutex);
        s_->timeouts.push_back(timeout_us);
        // Lets time run without a step: the clock jumps by exactly what the stream asked for. A
        // stream that asked for more than its remaining time would overshoot, and the test of the
        // five-second limit would see it.
        if (s_->steps.empty() && !woken_ && s_->idle_passes_time) {
            s_->clock.advance(timeout_us);
            return PortEvent::Timeout;
        }
        s_->waiting = true;
        s_->changed.notify_all();
        s_->changed.wait(lock, [&] { return woken_ || !s_->steps.empty(); });
        s_->waiting = false;
        // A wake comes before steps still queued: those stay in the script, and the clock does not
        // move for them.
        if (woken_) return PortEvent::Stop;
        Step step = std::move(s_->steps.front());
        s_->steps.pop_front();
        s_->clock.advance(step.advance_us == kAskedTimeout ? timeout_us : step.advance_us);
        for (auto& p : step.packets) s_->readable.push_back(std::move(p));
        s_->players.insert(s_->players.end(), step.players.begin(), step.players.end());
        // Replaces the room rather than adding to it, and takes the delay along, since both
        // describe the same moment.
        if (step.room != 0) s_->room = step.room, s_->delay_us = step.delay_us;
        s_->changed.notify_all();
        return step.event;
    }
    // Sets a flag as well as notifying, so that a wake that comes while the worker is outside wait
    // is not lost; the next wait sees it at once. The flag is not cleared again, so a port once
    // woken answers Stop from then on.
    void wake() override {
        std::lock_guard lock(s_->mutex);
        woken_ = true;
        s_->changed.notify_all();
    }
    Result<void> set_up(const PortSetUp& set_up) override {
        std::lock_guard lock(s_->mutex);
        s_->set_ups.push_back(set_up);
        return s_->set_up_answer;
    }
    std::string error_text() const override { return s_->error_text; }
    // 10 ms, or 480 frames. The expected hold-backs of one and three periods in the tests rest on
    // this number.
    int64_t period_us() const override { return 10'000; }
    Result<void> start() override {
        std::lock_guard lock(s_->mutex);
        ++s_->starts;
        return {};
    }
    Result<bool> read(SoundPacket& packet) override {
        std::lock_guard lock(s_->mutex);
        // A scripted failure comes before the queue is looked at, so a read fails even when no
        // packet is waiting.
        if (!s_->read_answer) return s_->read_answer.error();
        // False is the end of what can be read for now, not an error; the stream goes back to
        // wait.
        if (s_->readable.empty()) return false;
        s_->reading = std::move(s_->readable.front());
        s_->readable.pop_front();
        // A null pointer marks a gap: the frames still count, and the stream has to put silence in
        // their place.
        packet.samples = s_->reading.samples.empty() ? nullptr : s_->reading.samples.data();
        packet.frames = s_->reading.frames;
        packet.discontinuity = s_->reading.discontinuity;
        packet.stamped = s_->reading.stamped;
        packet.age_us = s_->reading.age_us;
        packet.player = s_->reading.player;
        return true;
    }
    // Nothing to give back: the samples live in the script until the next read.
    void release() override {}
    Result<SoundRoom> room() override {
        std::lock_guard lock(s_->mutex);
        return SoundRoom{s_->room, s_->delay_us};
    }
    Result<std::span<float>> buffer(uint64_t frames) override {
        std::lock_guard lock(s_->mutex);
        // Two floats a frame for stereo. The odd value 7.0 is not one the tests play, so a part of
        // the buffer that the pull did not fill shows up when the samples are compared with 0.25.
        s_->writing.assign(frames * 2, 7.0f);
        return std::span<float>(s_->writing);
    }
    Result<void> commit(uint64_t frames) override {
        std::lock_guard lock(s_->mutex);
        s_->commits.push_back(frames);
        // Counts buffers handed over while the stream is not yet started, to show that sound is
        // queued before the device plays.
        if (s_->starts == 0) ++s_->commits_before_start;
        // Committed frames use up room, so a full write of 960 into a room of 960 leaves 0 until a
        // later step opens some again.
        s_->room -= frames;
        return {};
    }

    std::vector<SoundPlayer> players() override {
        std::lock_guard lock(s_->mutex);
        // Hands each change over once and leaves the list empty, so a second call without a new
        // step reports nobody.
        return std::exchange(s_->players, {});
    }
    Result<void> follow(uint32_t player) override {
        std::lock_guard lock(s_->mutex);
        s_->follows.push_back(player);
        return {};
    }

private:
    std::shared_ptr<Script> s_;
    // Belongs to the port and not to the script, so that a stream started again after a stop gets
    // a fresh port that is not already woken.
    bool woken_ = false;  // under the script's mutex
};

// Opens scripted ports on one shared Script and answers device listings from a plain list. Its
// fields have no lock: tests set them before the call that reads them.
class ScriptedPlatform final : public SoundPlatform {
public:
    explicit ScriptedPlatform(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    Result<std::unique_ptr<SoundPort>> open() override {
        // Fails before a port exists, which stands for a platform that cannot be reached at all.
        if (!open_answer) return open_answer.error();
        return std::unique_ptr<SoundPort>(std::make_unique<ScriptedPort>(s_));
    }
    Result<std::vector<SoundDeviceEntry>> devices(SoundFlow flow) override {
        flows.push_back(flow);
        return entries;
    }
    bool enter_realtime() override { return false; }
    void leave_realtime() override {}

    Result<void> open_answer;
    std::vector<SoundDeviceEntry> entries;
    std::vector<SoundFlow> flows;

private:
    std::shared_ptr<Script> s_;
};

// What a started capture or playback handed its owner.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<AudioFrame> frames;
    testing::SoundErrors errors;
    std::vector<int64_t> heard;
    int pulls = 0;

    // The callback keeps a pointer to this object, so a Received has to outlive the stream it is
    // given to. The tests declare it before the capture or keep it in the fixture, so that the
    // stream is destroyed first.
    SoundSink sink() {
        return [this](AudioFrame f) {
            std::lock_guard lock(mutex);
            frames.push_back(std::move(f));
            changed.notify_all();
        };
    }
    ErrorSink on_error() { return errors.sink(); }
    // Notes the time the sound will be heard and fills the whole span with 0.25, so that silence,
    // leftover 7.0 values and pulled sound can be told apart.
    SoundPull pull() {
        return [this](std::span<float> s, int64_t t) {
            std::lock_guard lock(mutex);
            ++pulls;
            heard.push_back(t);
            std::fill(s.begin(), s.end(), 0.25f);
        };
    }
    bool wait_errors(size_t n) { return errors.wait(n); }
};

// A child of the test that sleeps until it is ended, by its pid.
class Child {
public:
    // A real process, because the process captures look up real process trees. The sleep ends by
    // itself after a minute, should the test die before it ends the child.
    Child() { process_.start({"/bin/sleep", "60"}, dir_.file("sleep.log")); }
    bool ok() const { return process_.pid() > 0; }
    uint32_t pid() const { return static_cast<uint32_t>(process_.pid()); }
    void end() { process_.stop(); }

private:
    // Declared before the process so that the directory holding its log is destroyed after it.
    libkvel::TempDir dir_;
    libkvel::BackgroundProcess process_;
};

class SoundStreamsTest : public ::testing::Test {
protected:
    // The script refers to this clock, so the clock stands first among the members and is
    // destroyed last.
    FakeClock clock{kStart};
    std::shared_ptr<Script> script = std::make_shared<Script>(clock);
    std::shared_ptr<ScriptedPlatform> platform = std::make_shared<ScriptedPlatform>(script);
    Received got;

    AudioCaptureConfig capture_config(CaptureKind kind = CaptureKind::Input, std::string device = "") {
        AudioCaptureConfig c;
        // At 48 kHz stereo, 480 frames are exactly 10 ms, which keeps the expected stamps whole
        // microseconds.
        c.format = {48'000, 2};
        c.kind = kind;
        c.device = std::move(device);
        return c;
    }
    AudioPlaybackConfig playback_config(std::string device = "") {
        AudioPlaybackConfig c;
        c.format = {48'000, 2};
        c.device = std::move(device);
        return c;
    }
    static Step::Packet packet(uint64_t frames, int64_t age_us, float fill = 0.5f) {
        // Two equal samples a frame, no discontinuity and a valid stamp; a test changes single
        // fields where it needs another kind of packet.
        return {std::vector<float>(frames * 2, fill), frames, false, true, age_us};
    }
    static Step::Packet packet_of(uint32_t player, uint64_t frames, int64_t age_us, float fill) {
        Step::Packet p = packet(frames, age_us, fill);
        p.player = player;
        return p;
    }
    // The sound of this test's own process tree.
    AudioCaptureConfig ours() {
        AudioCaptureConfig c = capture_config();
        c.process_id = static_cast<uint32_t>(::getpid());
        return c;
    }
    // A capture of this test's own tree, started, that follows player 1.
    std::unique_ptr<SoundCapture> following_one() {
        // The steps must be queued before start, which blocks until the stream is up. The player
        // is announced afterwards without waiting for the worker to take it, which is enough:
        // steps are taken in order, so packets pushed later find the player followed.
        script->ready();
        auto capture = std::make_unique<SoundCapture>(ours(), platform, clock);
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
        // helper has to return one.
        EXPECT_TRUE(capture->start(got.sink(), got.on_error()));
        script->push(with_players({{1, static_cast<uint32_t>(::getpid()), false}}));
        return capture;
    }
    std::vector<int64_t> stamps() {
        // Copies the times under the lock, so the caller can compare them without holding up the
        // worker's sink.
        std::lock_guard lock(got.mutex);
        std::vector<int64_t> out;
        for (const AudioFrame& f : got.frames) out.push_back(f.time);
        return out;
    }
};

TEST_F(SoundStreamsTest, AnOpenThatDoesNotComeUpFailsAfterFiveSeconds) {
    struct Case {
        const char* name;
        std::vector<Step> before;  // what does come up
    };
    const Case cases[] = {
        {"no connection", {}},
        {"a connection but no stream", {at(0, PortEvent::Connected)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A clock and script for each case, so that elapsed time and leftover steps of one case do
        // not reach the next.
        FakeClock own{kStart};
        auto s = std::make_shared<Script>(own);
        // Set before start, as no step will follow: each wait then returns Timeout at once and the
        // five seconds pass on the fake clock alone.
        s->idle_passes_time = true;
        for (const Step& step : c.before) s->push(step);
        libkvel::LogCapture log(libkvel::LogLevel::Warn);
        SoundCapture capture(capture_config(), std::make_shared<ScriptedPlatform>(s), own);
        const Result<void> r = capture.start(got.sink(), got.on_error());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), ErrorCode::Unavailable);
        // Exactly the limit, not just at least: the timeouts asked for have to add up to 5,000,000
        // us, with the last one cut to what remained.
        EXPECT_EQ(own.now().time_since_epoch().count() - kStart, kSoundOpenLimitUs);
        EXPECT_NE(log.text().find("cannot open the sound device: unavailable"), std::string::npos) << log.text();
        // A failed open is told through the return value of start only; reporting it to the error
        // sink as well would tell the owner twice.
        EXPECT_TRUE(got.errors.seen().empty());
    }
}

TEST_F(SoundStreamsTest, ANamedDeviceThatIsNotThereGivesWayToTheDefault) {
    struct Case {
        const char* name;
        std::string device;
        bool missing;
        std::vector<std::string> set_ups;
        bool line;
    };
    const Case cases[] = {
        {"empty device", "", false, {""}, false},
        {"named device there", "mic.a", false, {"mic.a"}, false},
        {"named device missing", "mic.b", true, {"mic.b", ""}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock own{kStart};
        auto s = std::make_shared<Script>(own);
        s->push(at(0, PortEvent::Connected));
        // The device is reported gone before Ready, so it answers the set-up of the named device.
        // The stream then has to set up once more with an empty name, and only then does Ready
        // come. After Ready the same event ends the stream instead.
        if (c.missing) s->push(at(0, PortEvent::DeviceGone));
        s->push(at(0, PortEvent::Ready));
        libkvel::LogCapture log(libkvel::LogLevel::Warn);
        SoundCapture capture(capture_config(CaptureKind::Input, c.device), std::make_shared<ScriptedPlatform>(s), own);
        ASSERT_TRUE(capture.start(got.sink(), got.on_error()));
        capture.stop();
        std::vector<std::string> devices;
        // The capture is stopped by now and its worker joined, so the records can be read without
        // the script's lock.
        for (const PortSetUp& p : s->set_ups) devices.push_back(p.device);
        EXPECT_EQ(devices, c.set_ups);
        const std::string line = "sound device " + c.device + " is not there: the default in its place";
        EXPECT_EQ(log.text().find(line) != std::string::npos, c.line) << log.text();
        if (!c.line) {
            EXPECT_EQ(log.text(), "");
        }
    }
}

TEST_F(SoundStreamsTest, ASetUpTheSystemRefusesIsLoggedInItsWords) {
    script->push(at(0, PortEvent::Connected));
    // Refuses the call itself, in contrast to a missing device, which is reported later by an
    // event. The log line has to carry the port's error text, while the caller gets the error
    // code.
    script->set_up_answer = ErrorCode::InvalidArgument;
    libkvel::LogCapture log(libkvel::LogLevel::Warn);
    SoundPlayback playback(playback_config(), platform, clock);
    const Result<void> r = playback.start(got.pull(), got.on_error());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrorCode::InvalidArgument);
    EXPECT_NE(log.text().find("cannot set the sound device up: Invalid argument"), std::string::npos) << log.text();
    // A failed start keeps nothing: it may be tried again.
    script->set_up_answer = {};
    // The second start opens a new port, so it needs its own Connected step; the first one was
    // used up by the failed start.
    script->push(at(0, PortEvent::Connected));
    script->push(with_room(PortEvent::Ready, 960, 0));
    EXPECT_TRUE(playback.start(got.pull(), got.on_error()));
}

// Both capture rows come to four periods. For playback of 5 ms two periods would be 10 ms, but 20
// ms are asked for; at 20 ms two periods give 40 ms. The asked period itself must reach the port
// unchanged.
TEST_F(SoundStreamsTest, BuffersFollowThePeriod) {
    struct Case {
        const char* name;
        bool capture;
        int64_t period_us;
        int64_t buffer_us;
    };
    const Case cases[] = {
        {"capture of 10 ms holds 40 ms", true, 10'000, 40'000},
        {"capture of 20 ms holds four periods", true, 20'000, 80'000},
        {"playback of 5 ms queues 20 ms", false, 5'000, 20'000},
        {"playback of 20 ms queues two periods", false, 20'000, 40'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock own{kStart};
        auto s = std::make_shared<Script>(own);
        s->ready();
        auto p = std::make_shared<ScriptedPlatform>(s);
        if (c.capture) {
            AudioCaptureConfig config = capture_config();
            config.period_us = c.period_us;
            SoundCapture capture(config, p, own);
            ASSERT_TRUE(capture.start(got.sink(), got.on_error()));
        } else {
            AudioPlaybackConfig config = playback_config();
            config.period_us = c.period_us;
            SoundPlayback playback(config, p, own);
            ASSERT_TRUE(playback.start(got.pull(), got.on_error()));
        }
        // The stream was destroyed at the end of its block above and its worker joined, so the
        // set-ups can be read without a lock.
        ASSERT_EQ(s->set_ups.size(), 1u);
        EXPECT_EQ(s->set_ups[0].buffer_us, c.buffer_us);
        EXPECT_EQ(s->set_ups[0].period_us, c.period_us);
        EXPECT_EQ(s->set_ups[0].flow, c.capture ? SoundFlow::Record : SoundFlow::Play);
    }
}

TEST_F(SoundStreamsTest, CaptureStampsAreSmoothedWithinFiftyMillisecondsAndTakenBeyond) {
    // Packet i of 480 frames (10 ms) is read at kStart + 10 ms x (i + 1),
    // its first frame captured `age` before: measured start = now - age.
    struct Row {
        const char* name;
        int64_t age_us;
        bool discontinuity;
        int64_t stamp;  // after kStart
    };
    // Each row follows from the one before. Row 3 is measured at 31,600 where 30,000 is expected,
    // so it gets 30,000 + 1,600 / 16 = 30,100 and the next is expected at 40,100. Row 4 is
    // measured at 36,800, and -3,300 / 16 is cut to -206, which gives 39,894. Row 5 lies 60,106
    // from the expected 49,894, past the window, and is taken as 110,000.
    const Row rows[] = {
        {"first packet, as measured", 0, false, 10'000},
        {"on time", 0, false, 20'000},
        {"1.6 ms late moves a sixteenth", -1'600, false, 30'100},
        {"3.3 ms early moves a sixteenth, toward zero", 3'200, false, 39'894},
        {"60.1 ms late is taken as it is", -60'000, false, 110'000},
        {"after a discontinuity, as measured", -61'000, true, 121'000},
        {"then smoothed again", -60'600, false, 130'975},
    };
    script->ready();
    SoundCapture capture(capture_config(), platform, clock);
    ASSERT_TRUE(capture.start(got.sink(), got.on_error()));
    std::vector<int64_t> expected;
    for (const Row& r : rows) {
        Step::Packet p = packet(480, r.age_us);
        // In row 6 the measurement is 121,000 where 120,000 is expected. Without the flag it would
        // be smoothed to 120,062; the flag makes the smoother forget. The last row is then
        // measured at 130,600 against 131,000 and moves by -400 / 16 = -25 to 130,975.
        p.discontinuity = r.discontinuity;
        script->push(with_packets(10'000, {p}));
        ASSERT_TRUE(script->drained());
        expected.push_back(kStart + r.stamp);
    }
    EXPECT_EQ(stamps(), expected);
}

TEST_F(SoundStreamsTest, CapturedBlocksCarryTheSamplesAndGapsAreSilence) {
    script->ready();
    SoundCapture capture(capture_config(), platform, clock);
    ASSERT_TRUE(capture.start(got.sink(), got.on_error()));
    // 240 frames, 5 ms, without samples: the block must come out at that length and hold zeros.
    Step::Packet gap{{}, 240, false, true, 0};
    Step::Packet unstamped = packet(480, 123'456, 0.75f);
    unstamped.stamped = false;
    // Makes the stamp come from the packet's own time. Without it the third block would be
    // expected about 24 ms after kStart, inside the smoothing window, and its stamp would be
    // pulled toward that instead of being exactly kStart.
    unstamped.discontinuity = true;
    script->push(with_packets(10'000, {packet(480, 0, 0.5f), gap, unstamped}));
    ASSERT_TRUE(script->drained());
    std::lock_guard lock(got.mutex);
    ASSERT_EQ(got.frames.size(), 3u);
    const AudioFrame& sound = got.frames[0];
    EXPECT_EQ(sound.frames, 480u);
    EXPECT_EQ(sound.format, (AudioFormat{48'000, 2}));
    for (float v : sound.sample_span()) ASSERT_EQ(v, 0.5f);
    EXPECT_EQ(got.frames[1].frames, 240u);
    for (float v : got.frames[1].sample_span()) ASSERT_EQ(v, 0.0f);
    for (float v : got.frames[2].sample_span()) ASSERT_EQ(v, 0.75f);
    // Without a measurement the packet ends now, however old it says it is.
    EXPECT_EQ(got.frames[2].time, kStart + 10'000 - 10'000);
}

TEST_F(SoundStreamsTest, AQuietLoopbackIsFilledWithContiguousSilence) {
    script->ready();
    SoundCapture capture(capture_config(CaptureKind::Loopback), platform, clock);
    ASSERT_TRUE(capture.start(got.sink(), got.on_error()));
    // One real packet, captured 10 ms ago, ends at kStart + 10 ms. Then
    // nothing for 20 ms (below three periods: no fill), then for 35 ms in all.
    script->push(with_packets(10'000, {packet(480, 10'000)}));
    // Now kStart + 30 ms, 20 ms past the end of the last packet. Three periods are 30 ms, so no
    // silence is due yet.
    script->push(at(20'000, PortEvent::Timeout));
    ASSERT_TRUE(script->drained());
    EXPECT_EQ(stamps().size(), 1u);
    // Now kStart + 45 ms. The fill covers the whole stretch since the last packet's end, 10 ms to
    // 45 ms, as one block of 35 x 48 = 1,680 frames, and not just the part beyond three periods.
    script->push(at(15'000, PortEvent::Timeout));
    ASSERT_TRUE(script->drained());
    std::lock_guard lock(got.mutex);
    ASSERT_EQ(got.frames.size(), 2u);
    const AudioFrame& silence = got.frames[1];
    EXPECT_EQ(silence.time, got.frames[0].time + 10'000);
    EXPECT_EQ(silence.frames, 35'000u * 48 / 1'000);
    for (float v : silence.sample_span()) ASSERT_EQ(v, 0.0f);
    // A loopback wakes once a period, a device stream at the guard only.
    EXPECT_EQ(script->timeouts.back(), 10'000);
}

TEST_F(SoundStreamsTest, ALoopbackThatLagsIsFilledOnlyWhereNoSoundIsOnItsWay) {
    // Each packet is read 90 ms after it ended (first frame 100 ms old), as
    // a server's monitor may deliver; wake-ups between packets must not
    // take that lag for a silent stretch.
    script->ready();
    SoundCapture capture(capture_config(CaptureKind::Loopback), platform, clock);
    ASSERT_TRUE(capture.start(got.sink(), got.on_error()));
    for (int i = 0; i < 3; ++i) {
        // The packet's end lies 90 ms before the read, and 95 ms before the timeout that follows.
        // Measured against now alone, that would pass for far more than three periods of silence;
        // the lag of 90 ms has to be taken off first.
        script->push(with_packets(5'000, {packet(480, 100'000)}));
        script->push(at(5'000, PortEvent::Timeout));
    }
    ASSERT_TRUE(script->drained());
    ASSERT_EQ(stamps().size(), 3u);
    // Then 35 ms without sound past the lag: silence, after the last block.
    script->push(at(30'000, PortEvent::Timeout));
    ASSERT_TRUE(script->drained());
    std::lock_guard lock(got.mutex);
    ASSERT_EQ(got.frames.size(), 4u);
    EXPECT_EQ(got.frames[3].time, got.frames[2].time + 10'000);
    EXPECT_EQ(got.frames[3].frames, 35'000u * 48 / 1'000);
    for (float v : got.frames[3].sample_span()) ASSERT_EQ(v, 0.0f);
}

TEST_F(SoundStreamsTest, AMicrophoneIsNeverFilledAndWakesAtTheGuard) {
    script->ready();
    SoundCapture capture(capture_config(CaptureKind::Input), platform, clock);
    ASSERT_TRUE(capture.start(got.sink(), got.on_error()));
    script->push(with_packets(10'000, {packet(480, 0)}));
    // Takes whatever timeout the stream asks for, so the clock moves by a whole guard interval of
    // 200 ms. That is well past three periods, yet a microphone gets no filling.
    script->push(at(kAskedTimeout, PortEvent::Timeout));
    ASSERT_TRUE(script->drained());
    EXPECT_EQ(stamps().size(), 1u);
    EXPECT_EQ(script->timeouts.back(), kSoundGuardUs);
}

TEST_F(SoundStreamsTest, AStreamThatEndsByItselfReportsOnceAndRefusesAStartUntilStopped) {
    struct Case {
        const char* name;
        Step end;
        Result<void> read_answer;
        Result<void> reported;
    };
    const Case cases[] = {
        {"device removed", at(0, PortEvent::DeviceGone), {}, {}},
        {"connection lost", at(0, ErrorCode::Unavailable), {}, ErrorCode::Unavailable},
        {"read fails", at(0, PortEvent::Audio), ErrorCode::Internal, ErrorCode::Internal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock own{kStart};
        auto s = std::make_shared<Script>(own);
        auto p = std::make_shared<ScriptedPlatform>(s);
        Received r;
        s->ready();
        SoundCapture capture(capture_config(), p, own);
        ASSERT_TRUE(capture.start(r.sink(), r.on_error()));
        {
            // The worker is running and reads this answer, so it is changed under the script's
            // lock. It must be set before the ending step is pushed, as the read follows on that
            // step at once.
            std::lock_guard lock(s->mutex);
            s->read_answer = c.read_answer;
        }
        s->push(c.end);
        ASSERT_TRUE(r.wait_errors(1));
        EXPECT_EQ(r.errors.seen()[0].ok(), c.reported.ok());
        if (!c.reported) {
            EXPECT_EQ(r.errors.seen()[0].error(), c.reported.error());
        }
        // The stream has ended but is still held, so a start is refused until stop has let it go;
        // the error is the same as for a stream that still runs.
        const Result<void> again = capture.start(r.sink(), r.on_error());
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), ErrorCode::InvalidArgument);
        capture.stop();
        // Stopping a stream that has already reported its end must not report a second time.
        EXPECT_EQ(r.errors.seen().size(), 1u);
        {
            std::lock_guard lock(s->mutex);
            s->read_answer = {};
        }
        s->ready();
        EXPECT_TRUE(capture.start(r.sink(), r.on_error()));
    }
}

TEST_F(SoundStreamsTest, StopEndsTheStreamWithoutACallback) {
    script->ready();
    SoundCapture capture(capture_config(), platform, clock);
    ASSERT_TRUE(capture.start(got.sink(), got.on_error()));
    const Result<void> second = capture.start(got.sink(), got.on_error());
    EXPECT_EQ(second.error(), ErrorCode::InvalidArgument);
    // Makes sure the worker is blocked in wait, so that stop has to wake it to be able to join.
    ASSERT_TRUE(script->drained());
    capture.stop();
    // A second stop finds no stream and has to do nothing.
    capture.stop();
    EXPECT_TRUE(got.errors.seen().empty());
}

TEST_F(SoundStreamsTest, ConfigurationsThePlatformCannotServeFailAtStart) {
    struct Case {
        const char* name;
        bool capture;
        CaptureKind kind;
        uint32_t process_id;
        ErrorCode error;
    };
    const Case cases[] = {
        {"an unknown capture kind", true, static_cast<CaptureKind>(7), 0, ErrorCode::InvalidArgument},
        {"playback for a process", false, CaptureKind::Input, 42, ErrorCode::Unavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<void> r;
        if (c.capture) {
            AudioCaptureConfig config = capture_config(c.kind);
            config.process_id = c.process_id;
            SoundCapture capture(config, platform, clock);
            r = capture.start(got.sink(), got.on_error());
        } else {
            AudioPlaybackConfig config = playback_config();
            config.process_id = c.process_id;
            SoundPlayback playback(config, platform, clock);
            r = playback.start(got.pull(), got.on_error());
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        // The refusal comes before a device is set up. No steps are queued either, so a start that
        // went on to wait for a connection would not return.
        EXPECT_TRUE(script->set_ups.empty());
    }
    platform->open_answer = ErrorCode::Unavailable;
    SoundCapture capture(capture_config(), platform, clock);
    EXPECT_EQ(capture.start(got.sink(), got.on_error()).error(), ErrorCode::Unavailable);
}

TEST_F(SoundStreamsTest, PlaybackPullsOnceInsideStartAndStampsWhenHeard) {
    script->push(at(0, PortEvent::Connected));
    // 960 frames of room are 20 ms, and the first of them is heard 25 ms from now, behind what the
    // device still has queued. The block ends at kStart + 45 ms, which is where the next one is
    // expected.
    script->push(with_room(PortEvent::Ready, 960, 25'000));
    SoundPlayback playback(playback_config(), platform, clock);
    ASSERT_TRUE(playback.start(got.pull(), got.on_error()));
    {
        std::lock_guard lock(got.mutex);
        EXPECT_EQ(got.pulls, 1);
        ASSERT_EQ(got.heard.size(), 1u);
        EXPECT_EQ(got.heard[0], kStart + 25'000);
    }
    EXPECT_EQ(script->commits_before_start, 1);
    // The whole room is filled with one pull and one commit, before the stream starts.
    EXPECT_EQ(script->commits, (std::vector<uint64_t>{960}));
    EXPECT_EQ(script->starts, 1);
    for (float v : script->writing) ASSERT_EQ(v, 0.25f);

    // A full buffer: the device wakes but nobody is asked for sound.
    script->push(at(10'000, PortEvent::Audio));
    script->push(at(kAskedTimeout, PortEvent::Timeout));
    ASSERT_TRUE(script->drained());
    {
        std::lock_guard lock(got.mutex);
        EXPECT_EQ(got.pulls, 1);
    }
    // 480 frames of room, heard 1 ms after the expected time (smoothed), then
    // 80 ms after it (taken as measured).
    const int64_t expected = kStart + 25'000 + 20'000;
    const int64_t now = kStart + 10'000 + kSoundGuardUs;
    // The delay is worked back from the wanted time: with now at kStart + 210 ms it is negative,
    // and now plus delay gives expected + 1,600. Smoothing moves the stamp by 1,600 / 16 = 100 us,
    // to kStart + 45,100.
    script->push(with_room(PortEvent::Audio, 480, expected + 1'600 - now, 0));
    ASSERT_TRUE(script->drained());
    // After the last block of 10 ms the next is expected at kStart + 55,100. This one is measured
    // at kStart + 135,000, which is 79,900 away and past the 50 ms window, so the measurement is
    // taken whole.
    script->push(with_room(PortEvent::Audio, 480, expected + 90'000 - now, 0));
    ASSERT_TRUE(script->drained());
    std::lock_guard lock(got.mutex);
    ASSERT_EQ(got.heard.size(), 3u);
    EXPECT_EQ(got.heard[1], expected + 1'600 / 16);
    EXPECT_EQ(got.heard[2], expected + 90'000);
}

TEST_F(SoundStreamsTest, DeviceListsNameEveryDevice) {
    platform->entries = {
        {"alsa_input.usb", "USB Microphone", false},
        {"speakers.monitor", "Monitor of Speakers", true},
        {"remapped", "", false},
    };
    Result<std::vector<AudioDeviceInfo>> mics = list_sound_devices(*platform, SoundFlow::Record);
    ASSERT_TRUE(mics);
    // The monitor is left out, as it carries what a speaker plays; the others keep the order the
    // platform gave.
    ASSERT_EQ(mics.value().size(), 2u);
    EXPECT_EQ(mics.value()[0].id, "alsa_input.usb");
    EXPECT_EQ(mics.value()[0].name, "USB Microphone");
    EXPECT_EQ(mics.value()[1].id, "remapped");
    EXPECT_EQ(mics.value()[1].name, "Microphone");

    platform->entries = {{"sink.a", "Desk", false}, {"sink.b", "", false}};
    Result<std::vector<AudioDeviceInfo>> speakers = list_sound_devices(*platform, SoundFlow::Play);
    ASSERT_TRUE(speakers);
    ASSERT_EQ(speakers.value().size(), 2u);
    EXPECT_EQ(speakers.value()[1].id, "sink.b");
    EXPECT_EQ(speakers.value()[1].name, "Speakers");
    EXPECT_EQ(platform->flows, (std::vector<SoundFlow>{SoundFlow::Record, SoundFlow::Play}));
}

TEST_F(SoundStreamsTest, AProcessCaptureFollowsThePlayersInOrOutsideItsTree) {
    Child child;
    ASSERT_TRUE(child.ok());
    // The test process is the root of a small tree with the child below it, so one player list can
    // serve rows both for the tree and for what lies outside it.
    const auto self = static_cast<uint32_t>(::getpid());
    // The child, init (outside every tree here), a player that names no
    // process, and this test.
    const std::vector<SoundPlayer> players = {{1, child.pid(), false}, {2, 1, false}, {3, 0, false}, {4, self, false}};
    struct Case {
        const char* name;
        uint32_t process_id;
        CaptureKind kind;
        uint32_t excluded;
        std::vector<uint32_t> follows;
    };
    const Case cases[] = {
        {"our tree", self, CaptureKind::Input, 0, {1, 4}},
        {"the child's tree", child.pid(), CaptureKind::Input, 0, {1}},
        {"all but our tree", 0, CaptureKind::ExcludeProcess, 0, {2, 3}},
        {"all but the child's tree", 0, CaptureKind::ExcludeProcess, child.pid(), {2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock own{kStart};
        auto s = std::make_shared<Script>(own);
        s->ready();
        AudioCaptureConfig config = capture_config(c.kind);
        config.process_id = c.process_id;
        config.excluded_process = c.excluded;
        SoundCapture capture(config, std::make_shared<ScriptedPlatform>(s), own);
        ASSERT_TRUE(capture.start(got.sink(), got.on_error()));
        s->push(with_players(players));
        ASSERT_TRUE(s->drained());
        ASSERT_EQ(s->set_ups.size(), 1u);
        // A process capture sets the port up once for the player list, not for recording a device;
        // the players are then followed one by one.
        EXPECT_EQ(s->set_ups[0].flow, SoundFlow::Players);
        EXPECT_EQ(s->follows, c.follows);
    }
}

TEST_F(SoundStreamsTest, AProcessCaptureFollowsABoundedNumberOfPlayers) {
    const auto self = static_cast<uint32_t>(::getpid());
    std::vector<SoundPlayer> crowd;
    // 128 players, four times the limit, all in our tree so that nothing but the limit can turn
    // one away.
    for (uint32_t id = 0; id < 4 * kSoundMostPlayers; ++id) crowd.push_back({id, self, false});
    script->ready();
    SoundCapture capture(ours(), platform, clock);
    ASSERT_TRUE(capture.start(got.sink(), got.on_error()));
    script->push(with_players(crowd));
    ASSERT_TRUE(script->drained());
    ASSERT_EQ(script->follows.size(), kSoundMostPlayers);
    // Listing them again follows nobody twice; one that goes makes room.
    script->push(with_players(crowd));
    // One list with a departure and an arrival: the place player 0 gives up goes to 9,999 in the
    // same round. Exactly one follow is added over the two steps, so the repeated crowd did not
    // gain a place.
    script->push(with_players({{0, 0, true}, {9'999, self, false}}));
    ASSERT_TRUE(script->drained());
    ASSERT_EQ(script->follows.size(), kSoundMostPlayers + 1);
    EXPECT_EQ(script->follows.back(), 9'999u);
}

TEST_F(SoundStreamsTest, ProcessSoundIsMixedByItsStampsIntoContiguousBlocks) {
    const auto self = static_cast<uint32_t>(::getpid());
    script->ready();
    SoundCapture capture(ours(), platform, clock);
    ASSERT_TRUE(capture.start(got.sink(), got.on_error()));
    // Before anyone plays: nothing while less than three periods passed,
    // then silence from the start on.
    script->push(at(25'000, PortEvent::Timeout));
    ASSERT_TRUE(script->drained());
    EXPECT_TRUE(stamps().empty());
    // Now kStart + 40 ms. While no player sends, the mix is held back by three periods, so it is
    // final up to kStart + 10 ms and goes out as a single block stamped kStart.
    script->push(at(15'000, PortEvent::Timeout));
    ASSERT_TRUE(script->drained());
    ASSERT_EQ(stamps(), (std::vector<int64_t>{kStart}));
    // Read at kStart + 60 ms: player 1's 10 ms begin at kStart + 20 ms,
    // player 2's 5 ms later; player 1 ended 30 ms before it was read.
    script->push(with_players({{1, self, false}, {2, self, false}}));
    // Player 1 lags by 30 ms and player 2 by 25 ms. The longer lag plus a period is 40 ms, so at
    // kStart + 60 ms the mix is final up to kStart + 20 ms, just where the first sound begins; at
    // 80 ms it reaches 40 ms.
    script->push(with_packets(20'000, {packet_of(1, 480, 40'000, 0.25f), packet_of(2, 480, 35'000, 0.5f)}));
    // Its lag and a period hold the mix back: 20 ms later it is final up to
    // kStart + 40 ms.
    script->push(at(20'000, PortEvent::Timeout));
    ASSERT_TRUE(script->drained());
    // Declared after the capture, so the lock is released before the capture is destroyed.
    // Otherwise joining a worker that is waiting in the sink for this mutex would not end.
    std::lock_guard lock(got.mutex);
    ASSERT_GE(got.frames.size(), 2u);
    std::vector<float> line;  // the left channel from kStart on
    int64_t end = kStart;
    for (const AudioFrame& f : got.frames) {
        EXPECT_EQ(f.time, end) << "a gap or an overlap in the stamps";
        // The end is worked out from the frames, so comparing it with the next block's time
        // catches both a gap and an overlap.
        end = f.time + static_cast<int64_t>(f.frames * 1'000'000 / f.format.rate);
        for (uint64_t i = 0; i < f.frames; ++i) {
            line.push_back(f.samples[2 * i]);
            ASSERT_EQ(f.samples[2 * i], f.samples[2 * i + 1]);
        }
    }
    EXPECT_EQ(end, kStart + 40'000);
    struct Stretch {
        const char* name;
        size_t from, to;  // in frames after kStart
        float value;
    };
    const Stretch stretches[] = {
        {"silence before", 0, 960, 0.0f},
        {"player 1 alone", 960, 1200, 0.25f},
        {"both", 1200, 1440, 0.75f},
        {"player 2 alone", 1440, 1680, 0.5f},
        {"silence after", 1680, 1920, 0.0f},
    };
    ASSERT_EQ(line.size(), 1920u);
    for (const Stretch& st : stretches) {
        SCOPED_TRACE(st.name);
        for (size_t i = st.from; i < st.to; ++i) ASSERT_EQ(line[i], st.value) << "frame " << i;
    }
}

TEST_F(SoundStreamsTest, ProcessSoundGoesOutAPeriodBehindItsPlayersAndThreeOnceTheyAreQuiet) {
    const std::unique_ptr<SoundCapture> capture = following_one();
    // Each 10 ms packet is read as it ends: no lag, so a period holds the
    // mix back.
    for (int i = 0; i < 5; ++i) script->push(with_packets(10'000, {packet_of(1, 480, 10'000, 0.25f)}));
    ASSERT_TRUE(script->drained());
    auto end_of_blocks = [&] {
        std::lock_guard lock(got.mutex);
        int64_t end = kStart;
        for (const AudioFrame& f : got.frames) {
            EXPECT_EQ(f.time, end) << "a gap or an overlap in the stamps";
            end = f.time + static_cast<int64_t>(f.frames * 1'000'000 / f.format.rate);
            for (uint64_t i = 0; i < f.frames * 2; ++i) EXPECT_EQ(f.samples[i], 0.25f);
        }
        return end;
    };
    EXPECT_EQ(end_of_blocks(), kStart + 40'000);
    // Quiet for three periods: the hold is three periods again, and no
    // further than the player's sound reached.
    script->push(at(30'000, PortEvent::Timeout));
    ASSERT_TRUE(script->drained());
    EXPECT_EQ(end_of_blocks(), kStart + 50'000);
}

TEST_F(SoundStreamsTest, ProcessSoundStampsKeepToTheSoundOverManySmallBlocks) {
    const std::unique_ptr<SoundCapture> capture = following_one();
    // A server that hands sound on in slivers, as PulseAudio does: 23
    // frames (479.17 us) at a time, for about three seconds, so that each
    // block handed out is a length no whole number of microseconds gives.
    for (int i = 0; i < 6'000; ++i) {
        // Five steps of 479 us and one of 480 make 2,875 us, exactly the length of 6 x 23 = 138
        // frames, so the clock keeps pace with the sound over the whole run.
        script->push(with_packets(i % 6 == 5 ? 480 : 479, {packet_of(1, 23, 479, 0.25f)}));
    }
    ASSERT_TRUE(script->drained());
    std::lock_guard lock(got.mutex);
    ASSERT_GT(got.frames.size(), 1'000u);
    // Each block begins where its frames lie on the line: the first block's
    // stamp plus the frames before it.
    const int64_t first = got.frames.front().time;
    uint64_t before = 0;
    int64_t worst = 0;
    for (const AudioFrame& f : got.frames) {
        // Worked out from the total of frames before the block, so rounding does not add up here.
        // A stream that added whole microseconds per block would lose a sixth of one for each 23
        // frames, about 1 ms over the 6,000 packets and ten times the limit of 100 us.
        const int64_t due = first + static_cast<int64_t>(before * 1'000'000 / f.format.rate);
        worst = std::max(worst, std::abs(f.time - due));
        before += f.frames;
    }
    EXPECT_LT(worst, 100) << "over " << got.frames.size() << " blocks of " << before << " frames";
}

TEST_F(SoundStreamsTest, APlayersPacketsLieFrameForFrameAndStampsBeyondTheSpanAreCut) {
    const auto self = static_cast<uint32_t>(::getpid());
    script->ready();
    SoundCapture capture(ours(), platform, clock);
    ASSERT_TRUE(capture.start(got.sink(), got.on_error()));
    script->push(with_players({{1, self, false}, {2, self, false}}));
    // Player 1: ten packets of 10 ms read 10 ms apart, each measured up to
    // 3 ms off its place; none may overlap the one before or leave a gap.
    const int64_t jitter[] = {0, 3'000, -2'000, 1'000, -3'000, 2'500, 0, -1'500, 3'000, 0};
    for (int64_t j : jitter) script->push(with_packets(10'000, {packet_of(1, 480, 10'000 + j, 0.25f)}));
    // Player 2 claims its sound begins 10 s from now: past the mix's span,
    // so it is never held, nor heard.
    script->push(with_packets(0, {packet_of(2, 480, -10'000'000, 0.5f)}));
    ASSERT_TRUE(script->drained());
    // Moves the clock past the claimed 10.1 s, so that the stretch where player 2's sound would
    // lie goes out too and can be checked for silence.
    script->push(at(12'000'000, PortEvent::Timeout));
    ASSERT_TRUE(script->drained());
    std::lock_guard lock(got.mutex);
    std::vector<float> line;
    for (const AudioFrame& f : got.frames) {
        for (uint64_t i = 0; i < f.frames; ++i) line.push_back(f.samples[2 * i]);
    }
    // Player 1's first packet begins at kStart (read at 10 ms, 10 ms old).
    // Past where player 2 said its sound lies.
    ASSERT_GT(line.size(), 11'000u * 48);
    for (size_t i = 0; i < 4'800; ++i) ASSERT_EQ(line[i], 0.25f) << "frame " << i;
    for (size_t i = 4'800; i < line.size(); ++i) ASSERT_EQ(line[i], 0.0f) << "frame " << i;
}

TEST_F(SoundStreamsTest, AProcessThatIsNotThereOrEndsEndsTheCapture) {
    // A pid that was just freed: a child ended and reaped.
    uint32_t freed = 0;
    {
        // Lives only to the end of this block, where its destructor ends the process.
        Child gone;
        ASSERT_TRUE(gone.ok());
        freed = gone.pid();
    }
    {
        SCOPED_TRACE("not there");
        libkvel::LogCapture log(libkvel::LogLevel::Warn);
        AudioCaptureConfig config = capture_config();
        config.process_id = freed;
        Received r;
        SoundCapture capture(config, platform, clock);
        // Start succeeds although no step is queued: the missing process is told through the error
        // sink and not by the return value, and the stream does not wait for a connection first.
        ASSERT_TRUE(capture.start(r.sink(), r.on_error()));
        ASSERT_TRUE(r.wait_errors(1));
        EXPECT_EQ(r.errors.seen()[0].error(), ErrorCode::Unavailable);
        EXPECT_NE(log.text().find("process " + std::to_string(freed) + " does not exist"), std::string::npos)
            << log.text();
        EXPECT_TRUE(script->set_ups.empty());
    }
    {
        SCOPED_TRACE("ends");
        Child child;
        ASSERT_TRUE(child.ok());
        AudioCaptureConfig config = capture_config();
        config.process_id = child.pid();
        Received r;
        script->ready();
        SoundCapture capture(config, platform, clock);
        ASSERT_TRUE(capture.start(r.sink(), r.on_error()));
        script->push(with_players({{1, child.pid(), false}}));
        // The worker has to see the child alive and follow its player before the child ends;
        // otherwise this would be the case of a process that is not there. No time has passed, so
        // no silence has been handed out either.
        ASSERT_TRUE(script->drained());
        child.end();
        // Its sound still on the way is not handed out.
        script->push(with_packets(50'000, {packet_of(1, 480, 10'000, 0.5f)}));
        ASSERT_TRUE(r.wait_errors(1));
        EXPECT_TRUE(r.errors.seen()[0].ok());
        std::lock_guard lock(r.mutex);
        EXPECT_TRUE(r.frames.empty());
    }
}

}  // namespace
}  // namespace tolvenbridge
