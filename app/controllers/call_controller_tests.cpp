/*
 * Opens short-lived TCP connections to learn whether the server answers, and loops the microphone
 * to the speaker. pingServer and testServer both go through startProbe, where one socket and one
 * timer can report connected, failed or timed out; pingDone and serverTestDone accept the first
 * report, store and announce it, then dispose of the socket. toggleMicTest builds a MicTest,
 * starts its speaker before its microphone and hands it to mic_test_ once both run. stopMicTest
 * drops it, which stops the devices before the queue they share goes away.
 */
#include "app/controllers/call_controller.h"

// The server probes (the ping behind the server badge and the settings'
// server test) and the microphone test, which plays the chosen microphone
// back through the call's voice processing.

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>

#include "app/controllers/environment.h"
#include "engine/src/core/clock.h"
#include "engine/src/people/links.h"

namespace tolvenbridge::app {

namespace {

constexpr int kPingTimeoutMs = 3000;
constexpr int kTestTimeoutMs = 4000;
// 300 ms of the microphone's 48000 Hz: past it the oldest samples go, so
// the test never plays back later than that.
constexpr size_t kMicQueueMax = 14400;
constexpr int kMicLevelMs = 50;
// Measured against the last announced level, not the last reading, so a slow drift still shows:
// from 0.100, a reading of 0.104 is silent and 0.106 is announced.
constexpr double kMicLevelStep = 0.005;

// Name of the socket property that marks a probe as already answered.
const char* const kDone = "done";

}  // namespace

// Returns null, without calling back, when the address does not parse. Otherwise the callbacks
// arrive through the event loop, and more than one may come for the same socket, since the timer
// keeps running after a connection. The callback must therefore filter repeats and delete the
// socket, which takes the timer and these connections with it.
QTcpSocket* CallController::startProbe(const QString& server, int timeout_ms,
                                       std::function<void(QTcpSocket*, int)> connected,
                                       std::function<void(QTcpSocket*, const QString&)> failed,
                                       std::function<void(QTcpSocket*)> timed_out) {
    const auto address = parse_server_address(server.trimmed().toStdString());
    if (!address) return nullptr;
    auto* socket = new QTcpSocket(this);
    // Started before connectToHost, so the reported time covers a host name lookup as well as the
    // connection. The lambda shares ownership because the clock must outlive this call.
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    auto* timer = new QTimer(socket);
    timer->setSingleShot(true);
    // A coarse timer may fire 5 % early; the texts promise the full wait.
    timer->setTimerType(Qt::PreciseTimer);
    connect(socket, &QTcpSocket::connected, socket, [socket, clock, connected] {
        connected(socket, static_cast<int>(clock->elapsed()));
    });
    connect(socket, &QTcpSocket::errorOccurred, socket, [socket, failed] { failed(socket, socket->errorString()); });
    connect(timer, &QTimer::timeout, socket, [socket, timed_out] { timed_out(socket); });
    timer->start(timeout_ms);
    socket->connectToHost(QString::fromStdString(address->host), address->port, QIODevice::ReadWrite,
                          QAbstractSocket::AnyIPProtocol);
    return socket;
}

// Without a usable address the result is -1 at once and no socket is made; the signal goes out
// only if the value was something else.
void CallController::pingServer() {
    const QString server = server_.trimmed();
    if (server.isEmpty() || !parse_server_address(server.toStdString())) {
        if (server_ping_ms_ != -1) {
            server_ping_ms_ = -1;
            emit serverPingChanged();
        }
        return;
    }
    // A connection within the same millisecond measures 0 and is stored as 1, so any answered ping
    // is at least 1 and -1 stays the mark of failure.
    startProbe(
        server, kPingTimeoutMs, [this](QTcpSocket* socket, int ms) { pingDone(socket, ms < 2 ? 1 : ms); },
        [this](QTcpSocket* socket, const QString&) { pingDone(socket, -1); },
        [this](QTcpSocket* socket) { pingDone(socket, -1); });
}

// The mark is set before the signal and the abort, so anything either of them triggers for this
// socket returns at the first line. deleteLater is needed because this runs inside a signal of the
// socket or of its child timer.
void CallController::pingDone(QTcpSocket* socket, int ms) {
    if (socket->property(kDone).toBool()) return;
    socket->setProperty(kDone, true);
    if (ms != server_ping_ms_) {
        server_ping_ms_ = ms;
        emit serverPingChanged();
    }
    socket->abort();
    socket->deleteLater();
}

// An unusable address gives one status change; a probe gives two, the checking text now and the
// outcome later. Overlapping tests each have their own socket and so each report.
void CallController::testServer() {
    const QString server = server_.trimmed();
    auto status = [this](const QString& text) {
        server_status_ = text;
        emit serverStatusChanged();
    };
    if (server.isEmpty()) return status(tr("Enter a server address first."));
    if (!parse_server_address(server.toStdString())) return status(tr("Invalid address (use HOST or HOST:PORT)."));
    status(tr("Checking\u2026"));
    startProbe(
        server, kTestTimeoutMs,
        [this](QTcpSocket* socket, int ms) { serverTestDone(socket, tr("Connected (%1 ms)").arg(ms)); },
        [this](QTcpSocket* socket, const QString& error) { serverTestDone(socket, tr("Unavailable (%1)").arg(error)); },
        [this](QTcpSocket* socket) { serverTestDone(socket, tr("Timed out (port may be closed or blocked)")); });
}

// Same first-report rule as pingDone, but the text is announced even when it equals the previous
// one.
void CallController::serverTestDone(QTcpSocket* socket, const QString& text) {
    if (socket->property(kDone).toBool()) return;
    socket->setProperty(kDone, true);
    server_status_ = text;
    emit serverStatusChanged();
    socket->abort();
    socket->deleteLater();
}

// The devices' threads meet only in the queue: the microphone appends its
// first channel, the speaker takes from the head, both under the mutex.
struct CallController::MicTest {
    explicit MicTest(const VoiceSettings& settings) : channel(settings, SteadyClock::instance()) {}
    // Members die in reverse order, the queue and mutex before the speaker and microphone. The
    // device callbacks use both through a raw pointer, so the devices have to be stopped here,
    // while everything still exists.
    ~MicTest() {
        timer.stop();
        if (microphone) microphone->stop();
        if (speaker) speaker->stop();
    }
    VoiceChannel channel;
    std::unique_ptr<AudioSource> microphone;
    std::unique_ptr<AudioOutput> speaker;
    std::mutex mutex;
    std::deque<float> queue;
    QTimer timer;
};

void CallController::MicTestEnd::operator()(MicTest* test) const { delete test; }

// Until the move into mic_test_ the local pointer owns the test, so each early return destroys it
// and no signal is sent.
void CallController::toggleMicTest() {
    if (testing_mic_) {
        stopMicTest();
        return;
    }
    if (state_ != State::Idle || !environment_->makeMicrophone || !environment_->makeSpeaker) return;
    VoiceSettings settings = environment_->voiceSettings;
    settings.echo_cancellation = echo_cancellation_;
    settings.noise_suppression = noise_suppression_;
    settings.gain_control = gain_control_;
    std::unique_ptr<MicTest, MicTestEnd> test(new MicTest(settings));
    test->channel.set_noise_gate(static_cast<float>(noise_gate_));
    auto microphone = environment_->makeMicrophone(microphone_device_.toStdString());
    auto speaker = environment_->makeSpeaker(speaker_device_.toStdString());
    if (!microphone || !speaker) return;
    // Both devices are wrapped by the same channel, so it handles the captured sound as well as
    // what is played.
    test->microphone = test->channel.microphone(std::move(microphone));
    test->speaker = test->channel.speaker(std::move(speaker));
    MicTest* t = test.get();
    // At least 1, because a step of 0 would keep the loop below from advancing.
    const uint8_t speaker_channels = std::max<uint8_t>(1, t->speaker->format().channels);
    auto pulled = t->speaker->start(
        [t, speaker_channels](std::span<float> samples, int64_t) {
            std::lock_guard lock(t->mutex);
            // One queued mono sample fills a whole frame: 960 samples on 2 channels take 480 from
            // the queue. An empty queue gives silence.
            for (size_t i = 0; i + speaker_channels <= samples.size(); i += speaker_channels) {
                float sample = 0.0f;
                if (!t->queue.empty()) {
                    sample = t->queue.front();
                    t->queue.pop_front();
                }
                std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(i), speaker_channels, sample);
            }
        },
        [](Result<void>) {});
    if (!pulled) {
        t->speaker.reset();
        return;
    }
    auto heard = t->microphone->start(
        [t](AudioFrame frame) {
            const uint8_t channels = std::max<uint8_t>(1, frame.format.channels);
            const auto samples = frame.sample_span();
            std::lock_guard lock(t->mutex);
            // Steps by the channel count to keep the first channel. With 14400 queued, a block of
            // 480 pushes out the 480 oldest.
            for (size_t i = 0; i < samples.size(); i += channels) t->queue.push_back(samples[i]);
            while (t->queue.size() > kMicQueueMax) t->queue.pop_front();
        },
        [](Result<void>) {});
    if (!heard) {
        t->microphone.reset();
        return;  // the test's end stops the speaker
    }
    t->timer.setInterval(kMicLevelMs);
    connect(&t->timer, &QTimer::timeout, this, [this, t] {
        // The gate follows the setting while the test runs.
        t->channel.set_noise_gate(static_cast<float>(noise_gate_));
        const double level = t->channel.level();
        if (std::abs(level - mic_level_) > kMicLevelStep) {
            mic_level_ = level;
            emit micLevelChanged();
        }
    });
    t->timer.start();
    // Moving the owner leaves the address of the test unchanged, so the pointer t in the callbacks
    // stays valid.
    mic_test_ = std::move(test);
    testing_mic_ = true;
    emit testingMicChanged();
}

// The test goes first, so its timer can no longer raise the level again after it is set to 0.
void CallController::stopMicTest() {
    if (!mic_test_) return;
    mic_test_.reset();
    if (testing_mic_) {
        testing_mic_ = false;
        emit testingMicChanged();
    }
    if (mic_level_ != 0.0) {
        mic_level_ = 0.0;
        emit micLevelChanged();
    }
}

// The lock is needed because the device threads may be changing the queue while its size is read.
size_t CallController::micQueued() const {
    if (!mic_test_) return 0;
    std::lock_guard lock(mic_test_->mutex);
    return mic_test_->queue.size();
}

}  // namespace tolvenbridge::app
