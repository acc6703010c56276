/*
 * Checks the probes against real loopback listeners and the microphone test against fake devices.
 * Probes supplies controllers on a fake environment; its tests change the server, let the event
 * loop run and compare the stored result with the number of signals. Time-outs need packets that
 * vanish, so one test starts this same program again inside a network namespace, where the
 * ProbesDropped tests run instead of skipping. The MicTest fixture keeps the callbacks the fake
 * devices were started with, so a test can feed the microphone and pull the speaker by hand.
 */
#include "app/controllers/call_controller.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app/controllers/controllers_testing.h"
#include "app/controllers/environment.h"
#include "app/controllers/environment_testing.h"

namespace tolvenbridge::app {
namespace {

using testing::FakeEnvironment;
using testing::TempDefaultSettings;

// SetUp calls testing::app() before any controller is made, since sockets and timers need Qt's
// application and event loop.
class Probes : public ::testing::Test {
protected:
    void SetUp() override { testing::app(); }
    std::unique_ptr<CallController> make() { return std::make_unique<CallController>(fake.make()); }
    // A port on loopback that nothing listens on.
    static quint16 closed_port() {
        // Port 0 lets the system pick a free port. The server closes when it goes out of scope at
        // the return, which leaves a number that was free a moment ago.
        QTcpServer s;
        EXPECT_TRUE(s.listen(QHostAddress::LocalHost, 0));
        return s.serverPort();
    }
    TempDefaultSettings defaults;
    FakeEnvironment fake;
};

// Runs each address through both probes: the ping set off by a server change, then the explicit
// test with its status text.
TEST_F(Probes, PingAndTestOutcomes) {
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    const QString open = QStringLiteral("127.0.0.1:%1").arg(listener.serverPort());
    const QString closed = QStringLiteral("127.0.0.1:%1").arg(closed_port());
    struct Row {
        const char* name;
        QString server;
        bool online;
        QString status;  // a pattern
    };
    const Row rows[] = {
        {"a listener", open, true, "^Connected \\(\\d+ ms\\)$"},
        {"a listener, spaces around", "  " + open + " ", true, "^Connected \\(\\d+ ms\\)$"},
        {"a closed port", closed, false, "^Unavailable \\(Connection refused\\)$"},
        {"no server", "", false, "^Enter a server address first\\.$"},
        {"blanks only", "   ", false, "^Enter a server address first\\.$"},
        {"no address", "host:port:more", false, "^Invalid address \\(use HOST or HOST:PORT\\)\\.$"},
        {"a port past its top", "127.0.0.1:70000", false, "^Invalid address \\(use HOST or HOST:PORT\\)\\.$"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto c = make();
        // Attached before setServer so that a signal sent from within that call is counted too.
        QSignalSpy ping(c.get(), &CallController::serverPingChanged);
        c->setServer(row.server);
        if (row.online) {
            // pingDone never stores 0 for an answer, so 1 is the right lower bound even on a fast
            // loopback.
            ASSERT_TRUE(QTest::qWaitFor([&] { return c->serverPingMs() >= 1; }, 5000));
        } else {
            // A refused connection needs the event loop to be reported, hence the 300 ms; blank
            // input is settled without a socket.
            QTest::qWait(row.server.trimmed().isEmpty() ? 0 : 300);
            EXPECT_EQ(c->serverPingMs(), -1);
            // -1 was the starting value: nothing to announce.
            EXPECT_EQ(ping.count(), 0);
        }
        EXPECT_EQ(c->serverOnline(), row.online);
        QSignalSpy status(c.get(), &CallController::serverStatusChanged);
        c->testServer();
        // Tells from the expected text whether a socket is involved. With its anchor removed,
        // "^Invalid address" matches "^(Enter|Invalid)", so that row expects one status signal
        // instead of two.
        const bool probes = !QRegularExpression("^(Enter|Invalid)").match(QString(row.status).remove('^')).hasMatch();
        if (probes) {
            EXPECT_EQ(c->serverStatus(), QString::fromUtf8("Checking\u2026"));
            // The first signal is the checking text, sent before testServer returns; the second is
            // the outcome.
            ASSERT_TRUE(QTest::qWaitFor([&] { return status.count() == 2; }, 6000));
        }
        EXPECT_TRUE(QRegularExpression(row.status).match(c->serverStatus()).hasMatch()) << c->serverStatus().toStdString();
        // Each outcome ends its probe: nothing more arrives later.
        QTest::qWait(100);
        EXPECT_EQ(status.count(), probes ? 2 : 1);
    }
}

// An address without a port must fall back to 7700. The test has to bind that very number, so it
// skips where another program holds it.
TEST_F(Probes, APortlessServerIsProbedOn7700) {
    QTcpServer listener;
    if (!listener.listen(QHostAddress::LocalHost, 7700)) GTEST_SKIP() << "port 7700 is taken on this machine";
    auto c = make();
    c->setServer("127.0.0.1");
    EXPECT_TRUE(QTest::qWaitFor([&] { return c->serverPingMs() >= 1; }, 5000));
    // The waiting connection shows that the ping reached this listener.
    EXPECT_TRUE(QTest::qWaitFor([&] { return listener.hasPendingConnections(); }, 1000));
}

// Walks one controller through online, offline, cleared and online again, counting signals,
// because pingDone stays quiet about a result that equals the stored one.
TEST_F(Probes, RepeatedAndOverlappingProbes) {
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    const quint16 port = listener.serverPort();
    auto c = make();
    c->setServer(QStringLiteral("127.0.0.1:%1").arg(port));
    ASSERT_TRUE(QTest::qWaitFor([&] { return c->serverPingMs() >= 1; }, 5000));
    // Going offline is told once; a second ping with the same result is not.
    QSignalSpy ping(c.get(), &CallController::serverPingChanged);
    // Closing frees the port, so the next ping is refused. The number is kept in port, so the same
    // address can come back to life further down.
    listener.close();
    c->pingServer();
    ASSERT_TRUE(QTest::qWaitFor([&] { return c->serverPingMs() == -1; }, 5000));
    c->pingServer();
    QTest::qWait(300);
    // One signal for the change to -1; the second ping also gave -1 and was not announced.
    EXPECT_EQ(ping.count(), 1);
    // Clearing the server: -1 at once, no connection tried.
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, port));
    c->pingServer();
    ASSERT_TRUE(QTest::qWaitFor([&] { return c->serverPingMs() >= 1; }, 5000));
    c->setServer("");
    // Read without running the event loop in between, so the value must have been reset inside
    // setServer.
    EXPECT_EQ(c->serverPingMs(), -1);
    EXPECT_FALSE(c->serverOnline());
    // Two tests in quick succession both end, each with its outcome.
    c->setServer(QStringLiteral("127.0.0.1:%1").arg(port));
    QSignalSpy status(c.get(), &CallController::serverStatusChanged);
    c->testServer();
    c->testServer();
    // Two checking texts and two outcomes make 4. The answered mark sits on each socket, so ending
    // one probe does not silence the other.
    ASSERT_TRUE(QTest::qWaitFor([&] { return status.count() == 4; }, 6000));
    QTest::qWait(100);
    EXPECT_EQ(status.count(), 4);
    EXPECT_TRUE(c->serverStatus().startsWith("Connected ("));
}

// The server is given in the environment and nothing here asks for a ping, so the one that arrives
// comes from the controller's own start-up delay.
TEST_F(Probes, FirstPingComesAfter1200MsThenASilentUpdateCheck) {
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    CallController::Environment env = fake.make();
    env.server = QStringLiteral("127.0.0.1:%1").arg(listener.serverPort());
    // Started before the controller is built, so the measured time cannot come out shorter than
    // the delay itself.
    QElapsedTimer clock;
    clock.start();
    CallController c(std::move(env));
    QSignalSpy ping(&c, &CallController::serverPingChanged);
    QSignalSpy update(&c, &CallController::updateChanged);
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.serverPingMs() >= 1; }, 10000));
    EXPECT_GE(clock.elapsed(), 1200);
    EXPECT_EQ(ping.count(), 1);
    // The silent check finds no update server here and says nothing.
    QTest::qWait(500);
    // checkUpdates stays silent on failure when it was not asked for by hand, so neither a signal
    // nor a status text may appear.
    EXPECT_EQ(update.count(), 0);
    EXPECT_TRUE(c.updateStatus().isEmpty());
}

// Environment variable that tells the inner run it is inside the prepared namespace; the outer
// test sets it, and the ProbesDropped fixture looks for it.
constexpr const char* kDropped = "TB_PROBE_TEST_NETNS";
constexpr quint16 kDroppedPort = 7799;

// Time-outs need a port whose SYNs go unanswered: a network namespace of
// the test's own, where nftables drops them on its private loopback.
TEST(ProbesNamespace, RunTheTimeOutTestsWhereSynsAreDropped) {
    if (qEnvironmentVariableIsSet(kDropped)) GTEST_SKIP() << "already inside";
    testing::app();
    for (const char* tool : {"unshare", "ip", "nft"}) {
        if (QStandardPaths::findExecutable(tool).isEmpty()) GTEST_SKIP() << "needs " << tool;
    }
    // A trial run of a command that does nothing. A non-zero exit means namespaces are not
    // permitted here, and the test skips rather than fails.
    QProcess probe;
    probe.start("unshare", {"--net", "true"});
    probe.waitForFinished(10000);
    if (probe.exitCode() != 0) GTEST_SKIP() << "cannot make a network namespace here (needs root)";
    QProcess inner;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kDropped, "1");
    inner.setProcessEnvironment(env);
    inner.setProcessChannelMode(QProcess::MergedChannels);
    // A new namespace starts with its loopback down, so it is brought up first. The rule then
    // drops TCP to port 7799, which replaces %1. With sh -c the argument after the script becomes
    // $0, here the path of this program, and exec lets its exit code become that of the shell.
    const QString script = QStringLiteral(
                               "ip link set lo up && nft add table inet probe && "
                               "nft add chain inet probe input '{ type filter hook input priority 0; }' && "
                               "nft add rule inet probe input tcp dport %1 drop && "
                               "exec \"$0\" --gtest_filter='ProbesDropped.*'")
                               .arg(kDroppedPort);
    inner.start("unshare", {"--net", "sh", "-c", script, QCoreApplication::applicationFilePath()});
    // Bounded so that a hanging inner run fails this test instead of blocking the suite.
    ASSERT_TRUE(inner.waitForFinished(120000));
    const QByteArray out = inner.readAll();
    EXPECT_EQ(inner.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("[  PASSED  ]")) << out.toStdString();
    // A run whose tests were all skipped still exits with 0, so the output is searched as well.
    EXPECT_FALSE(out.contains("SKIPPED")) << out.toStdString();
}

// Skipping in SetUp keeps the test body from running, so an ordinary run of the whole suite passes
// over these tests.
class ProbesDropped : public Probes {
protected:
    void SetUp() override {
        if (!qEnvironmentVariableIsSet(kDropped)) GTEST_SKIP() << "runs inside its own network namespace";
        Probes::SetUp();
    }
};

// Begins with a server that answers, because -1 is also the starting value and would otherwise
// prove nothing.
TEST_F(ProbesDropped, UnansweredPortsTimeOut) {
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    auto c = make();
    c->setServer(QStringLiteral("127.0.0.1:%1").arg(listener.serverPort()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return c->serverPingMs() >= 1; }, 5000));
    QElapsedTimer clock;
    clock.start();
    c->setServer(QStringLiteral("127.0.0.1:%1").arg(kDroppedPort));
    ASSERT_TRUE(QTest::qWaitFor([&] { return c->serverPingMs() == -1; }, 10000));
    // The ping waits 3000 ms and the server test 4000 ms; both bounds allow 10 ms for rounding
    // between the clocks.
    EXPECT_GE(clock.elapsed(), 2990);
    QSignalSpy status(c.get(), &CallController::serverStatusChanged);
    clock.restart();
    c->testServer();
    ASSERT_TRUE(QTest::qWaitFor([&] { return status.count() == 2; }, 10000));
    EXPECT_GE(clock.elapsed(), 3990);
    EXPECT_EQ(c->serverStatus(), "Timed out (port may be closed or blocked)");
    QTest::qWait(200);
    // The abort after the time-out must not add a second outcome.
    EXPECT_EQ(status.count(), 2);
}

// Sound devices of the test's own: the microphone hands blocks that the
// test queues from its thread, the speaker is pulled by the test.
struct FakeMic : AudioSource {
    AudioFormat fmt{48000, 1};
    SoundSink sink;
    std::mutex* mutex;
    SoundSink* out;
    FakeMic(std::mutex* m, SoundSink* o) : mutex(m), out(o) {}
    const AudioFormat& format() const override { return fmt; }
    // Hands the callback to the fixture through out, under the mutex the fixture also uses; the
    // test plays the part of the device thread.
    Result<void> start(SoundSink s, ErrorSink) override {
        std::lock_guard lock(*mutex);
        *out = std::move(s);
        return {};
    }
    // Emptying the slot under the mutex means that stop waits for a block being delivered, and
    // that later ones find no callback.
    void stop() override {
        std::lock_guard lock(*mutex);
        *out = nullptr;
    }
};
// Two channels against the microphone's one, so the tests can see the mono sample being copied
// across a frame.
struct FakeSpeaker : AudioOutput {
    AudioFormat fmt{48000, 2};
    std::mutex* mutex;
    SoundPull* out;
    FakeSpeaker(std::mutex* m, SoundPull* o) : mutex(m), out(o) {}
    const AudioFormat& format() const override { return fmt; }
    Result<void> start(SoundPull p, ErrorSink) override {
        std::lock_guard lock(*mutex);
        *out = std::move(p);
        return {};
    }
    void stop() override {
        std::lock_guard lock(*mutex);
        *out = nullptr;
    }
};

// The fake devices point at this fixture's mutex and slots, so controllers must go first; they do,
// as locals of the test bodies.
class MicTest : public Probes {
protected:
    // A false flag leaves that factory as the fake environment has it, which the missing device
    // test relies on to be empty.
    std::unique_ptr<CallController> make_with_devices(bool microphone = true, bool speaker = true) {
        CallController::Environment env = fake.make();
        if (microphone) env.makeMicrophone = [this](const std::string&) { return std::make_unique<FakeMic>(&mutex, &sink); };
        if (speaker) env.makeSpeaker = [this](const std::string&) { return std::make_unique<FakeSpeaker>(&mutex, &pull); };
        return std::make_unique<CallController>(std::move(env));
    }
    // 10 ms blocks of a tone, from a thread of their own.
    void speak(int blocks, float amplitude) {
        // Joined before returning, so every block has been delivered by the time the caller looks
        // at the queue.
        std::thread([&] {
            for (int b = 0; b < blocks; ++b) {
                // 480 samples at 48000 Hz last 10 ms, and the stamps advance by 10000 a block, so
                // they count microseconds.
                SampleBlock block(AudioFormat{48000, 1}, 480);
                for (int i = 0; i < 480; ++i) block.samples[i] = amplitude * std::sin(0.1f * static_cast<float>(i));
                std::lock_guard lock(mutex);
                if (sink) sink(block.stamp(static_cast<int64_t>(b) * 10000));
            }
        }).join();
    }
    std::vector<float> listen(size_t frames) {
        // Filled with 99, a value the playback would not produce, so a sample left unwritten
        // stands out. Two values per frame match the fake speaker.
        std::vector<float> out(frames * 2, 99.0f);
        std::lock_guard lock(mutex);
        if (pull) pull(std::span<float>(out), 0);
        return out;
    }
    std::mutex mutex;
    SoundSink sink;
    SoundPull pull;
};

// Follows a whole test run: silence first, then the bounded queue, playback, the level, and the
// clean-up on the second toggle.
TEST_F(MicTest, PlaysTheMicrophoneBackBoundedAndStops) {
    auto c = make_with_devices();
    QSignalSpy testing(c.get(), &CallController::testingMicChanged);
    c->toggleMicTest();
    ASSERT_TRUE(c->testingMic());
    EXPECT_EQ(testing.count(), 1);
    // Nothing queued: silence, on every channel.
    for (float s : listen(480)) ASSERT_EQ(s, 0.0f);
    // A second of speech keeps at most 300 ms.
    speak(100, 0.5f);
    // 100 blocks of 480 make 48000 samples, of which the newest 14400 stay.
    EXPECT_EQ(c->micQueued(), 14400u);
    const std::vector<float> heard = listen(480);
    bool sound = false;
    for (size_t i = 0; i < heard.size(); i += 2) {
        ASSERT_EQ(heard[i], heard[i + 1]) << "both channels carry the sample";
        sound = sound || std::abs(heard[i]) > 0.01f;
    }
    EXPECT_TRUE(sound);
    // A frame uses up one queued sample however many channels it has: 960 values were written, 480
    // samples taken.
    EXPECT_EQ(c->micQueued(), 14400u - 480u);
    // The level is read by a timer on this thread, so it changes only while the event loop runs.
    ASSERT_TRUE(QTest::qWaitFor([&] { return c->micLevel() > 0.0; }, 2000));
    QSignalSpy level(c.get(), &CallController::micLevelChanged);
    c->toggleMicTest();
    EXPECT_FALSE(c->testingMic());
    EXPECT_EQ(c->micLevel(), 0.0);
    // No events run between attaching the spy and toggling, so the single signal is the return to
    // 0.
    EXPECT_EQ(level.count(), 1);
    EXPECT_EQ(testing.count(), 2);
    EXPECT_EQ(c->micQueued(), 0u);
    std::lock_guard lock(mutex);
    EXPECT_FALSE(sink) << "the microphone was stopped";
    EXPECT_FALSE(pull) << "the speaker was stopped";
}

// With either factory missing, toggleMicTest returns before it builds anything: no signal, no
// notice and no callback handed to a device.
TEST_F(MicTest, MissingDevicesStartNothing) {
    struct Row {
        const char* name;
        bool microphone, speaker;
    };
    for (const Row& row : {Row{"no microphone", false, true}, Row{"no speaker", true, false}}) {
        SCOPED_TRACE(row.name);
        auto c = make_with_devices(row.microphone, row.speaker);
        QSignalSpy testing(c.get(), &CallController::testingMicChanged);
        c->toggleMicTest();
        EXPECT_FALSE(c->testingMic());
        EXPECT_EQ(testing.count(), 0);
        EXPECT_TRUE(c->notice().isEmpty());
        std::lock_guard lock(mutex);
        EXPECT_FALSE(sink);
        EXPECT_FALSE(pull);
    }
    // stopMicTest with none running changes nothing.
    auto c = make_with_devices();
    QSignalSpy testing(c.get(), &CallController::testingMicChanged);
    c->stopMicTest();
    EXPECT_EQ(testing.count(), 0);
}

}  // namespace
}  // namespace tolvenbridge::app
