// CallController's construction, saved settings, setters, device and
// hearing choices and the server check, on a fake environment over a temp
// settings file, with any Qt warning failing the test.

#include "app/controllers/call_controller.h"
#include "app/controllers/call_controller_settings.h"
#include "app/controllers/controllers_testing.h"
#include "app/controllers/environment_testing.h"
#include "app/controllers/environment.h"
#include "engine/src/call/call_config.h"
#include "engine/src/people/links.h"
#include "libkvel/core/logger_testing.h"
#include "libkvel/crypto/peer_id.h"

#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QMetaProperty>
#include <QSignalSpy>
#include <QTimer>

#include <cmath>
#include <limits>
#include <memory>

namespace tolvenbridge::app {
namespace {

using testing::FakeEnvironment;
using testing::TempDefaultSettings;

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override { testing::app(); }

    // Each call builds a new controller over the same fake, so a second one reads what the first
    // has written.
    std::unique_ptr<CallController> make() { return std::make_unique<CallController>(fake.make()); }
    // The stored value as a fresh settings object reads it.
    QVariant stored(const QString& key) const { return fake.settings()->value(key); }

    // Catches what is written through a default-constructed QSettings, which is where the server
    // and the relay switch go. The other settings go to the fake's own file, and tests below check
    // that the two do not mix.
    TempDefaultSettings defaults;
    FakeEnvironment fake;
};

QString hex64(char digit) { return QString(64, QLatin1Char(digit)); }

QString room_link() { return QString::fromStdString(format_room_link(CallTarget{new_room_id()})); }

// ---- construction

TEST_F(ControllerTest, StartsFromTheDefaultsWithoutSavedSettings) {
    // The name, the server and the relay switch come from the environment here, not from the
    // fake's settings, which are empty.
    CallController::Environment env = fake.make();
    env.name = QStringLiteral("Ada");
    env.server = QStringLiteral("127.0.0.1:7700");
    env.call.relay_only = true;
    CallController c(std::move(env));
    QSignalSpy route(&c, &CallController::audioRouteChanged);
    // Handles anything the constructor queued, so a late route signal would reach the spy before
    // it is counted.
    QCoreApplication::processEvents();

    EXPECT_EQ(c.state(), CallController::State::Idle);
    EXPECT_EQ(c.serverPingMs(), -1);
    EXPECT_FALSE(c.serverOnline());
    EXPECT_EQ(c.shareFrameRate(), 60);
    EXPECT_EQ(c.shareLatencyMs(), 500);
    EXPECT_EQ(c.shareBitrateMbps(), 6);
    EXPECT_EQ(c.shareSize(), "auto");
    EXPECT_EQ(c.shareCodec(), "auto");
    EXPECT_EQ(c.pttKey(), "ralt");
    EXPECT_EQ(c.shareVolume(), 1.0);
    EXPECT_TRUE(c.soundEffects());
    EXPECT_TRUE(c.audioDucking());
    EXPECT_TRUE(c.shareCursor());
    EXPECT_TRUE(c.cameraMirrored());
    EXPECT_TRUE(c.echoCancellation());
    EXPECT_TRUE(c.noiseSuppression());
    EXPECT_TRUE(c.gainControl());
    EXPECT_FALSE(c.voiceLowLatency());
    EXPECT_EQ(c.noiseGate(), 0.0);
    EXPECT_FALSE(c.pushToTalk());
    EXPECT_EQ(c.statsEvery(), 0);
    EXPECT_EQ(c.audioRoute(), "speaker");
    EXPECT_EQ(route.count(), 0);
    EXPECT_EQ(c.name(), "Ada");
    EXPECT_EQ(c.server(), "127.0.0.1:7700");
    EXPECT_TRUE(c.forceServer());
    EXPECT_EQ(c.callGeneration(), 0u);
    EXPECT_EQ(c.cameraGeneration(), 0u);
    // Construction opens no device and lists none: only the loaders' settings.
    for (const std::string& call : fake.calls()) EXPECT_EQ(call, "makeSettings");
}

TEST_F(ControllerTest, LoadsHearingDevicesPinnedRecentThenSettingsInThatOrder) {
    // Each use of the factory opens the next file, and each file holds only
    // what its loader reads: a loader out of place finds nothing.
    QTemporaryDir dir;
    QStringList files;
    // Five uses are expected and five files are filled; the sixth stays empty. The count of calls
    // below would show a sixth use.
    for (int i = 0; i < 6; ++i) files << dir.filePath(QStringLiteral("use%1.ini").arg(i));
    const QString link = room_link();
    {
        // QSettings writes its file when destroyed. The temporaries do so at the end of their
        // line, the two named objects at the end of this block, which therefore has to close
        // before the controller reads.
        QSettings(files[0], QSettings::IniFormat).setValue("hearing/" + hex64('a') + "/volume", 0.5);
        QSettings(files[1], QSettings::IniFormat).setValue("devices/microphone/id", "mic-1");
        QSettings pinned(files[2], QSettings::IniFormat);
        pinned.beginWriteArray("rooms/pinned");
        pinned.setArrayIndex(0);
        pinned.setValue("link", link);
        pinned.setValue("title", " Ours ");
        pinned.endArray();
        QSettings recent(files[3], QSettings::IniFormat);
        recent.beginWriteArray("rooms/recent");
        recent.setArrayIndex(0);
        recent.setValue("link", link);
        recent.setValue("names", QStringList{"Bo"});
        recent.setValue("left", "2026-12-01T10:00:00Z");
        recent.endArray();
        QSettings(files[4], QSettings::IniFormat).setValue("share/size", "720");
    }
    fake.use_files(files);
    CallController c(fake.make());
    // One use for each loader: a loader that opened the settings twice would move all later ones
    // to the wrong file.
    EXPECT_EQ(fake.calls().size(), 5u);
    EXPECT_EQ(c.hearingFor(hex64('a')).volume, 0.5);
    EXPECT_EQ(c.microphoneDevice(), "mic-1");
    ASSERT_EQ(c.pinnedRooms().size(), 1);
    EXPECT_EQ(c.pinnedRooms()[0].toMap()["title"].toString(), "Ours");
    ASSERT_EQ(c.recentRooms().size(), 1);
    EXPECT_EQ(c.recentRooms()[0].toMap()["names"].toStringList(), QStringList{"Bo"});
    EXPECT_EQ(c.shareSize(), "720");
}

// Only the ping timer runs in an idle controller; the other five are stopped. An interval of -1 in
// the table is not checked, because statsPrintTimer takes its interval from statsEvery.
TEST_F(ControllerTest, WiresEveryTimerWithItsInterval) {
    auto c = make();
    const struct {
        const char* name;
        int interval;
        bool active;
    } rows[] = {{"levelTimer", 60, false},      {"routeTimer", 1000, false}, {"statsTimer", 60000, false},
                {"pushToTalkTimer", 30, false}, {"pingTimer", 30000, true},  {"statsPrintTimer", -1, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Looked up by object name among the controller's direct children. Other tests also find a
        // timer by its name to fire or inspect it, so renaming one breaks them.
        auto* timer = c->findChild<QTimer*>(QLatin1String(row.name), Qt::FindDirectChildrenOnly);
        ASSERT_NE(timer, nullptr);
        if (row.interval >= 0) {
            EXPECT_EQ(timer->interval(), row.interval);
        }
        EXPECT_EQ(timer->isActive(), row.active);
    }
}

TEST_F(ControllerTest, HoldsTheSixCues) {
    auto c = make();
    const SoundCues& cues = c->cues();
    for (const QByteArray* cue : {&cues.joined, &cues.left, &cues.message, &cues.ring, &cues.talkOn, &cues.talkOff}) {
        EXPECT_TRUE(cue->startsWith("RIFF"));
        EXPECT_GT(cue->size(), 44);
    }
    // 44 + 2 * 8880 = 17804 bytes, the 44 bytes of a plain WAV header included. A change to the
    // length of a cue has to be followed here.
    EXPECT_EQ(cues.joined.size(), 44 + 2 * (3600 + 720 + 4560));
    EXPECT_EQ(cues.talkOn.size(), 3116);
}

TEST_F(ControllerTest, WithoutASettingsFactoryReadsDefaultsAndWritesNothing) {
    // The file holds 30, so the 60 read next proves that it was not consulted.
    fake.store("share/frameRate", 30);
    CallController c(fake.make(/*with_settings=*/false));
    EXPECT_EQ(c.shareFrameRate(), 60);
    QSignalSpy spy(&c, &CallController::shareFrameRateChanged);
    c.setShareFrameRate(30);
    EXPECT_EQ(c.shareFrameRate(), 30);
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(stored("share/frameRate").toInt(), 30);  // the file as the test left it
    // The frame rate check above would pass even if 30 had been written, since 30 was there
    // before. The codec key was never stored, so its absence shows that nothing is written.
    c.setShareCodec("h264");
    EXPECT_FALSE(stored("share/codec").isValid());
}

// ---- load and correct

TEST_F(ControllerTest, CorrectsStoredValuesAsItReadsThem) {
    // Words are matched exactly, so "Auto", "H264" and "RCTRL" fall back to the defaults while
    // "h265" and "caps" are kept. Numbers outside the allowed choices also fall back, as 25 does
    // to 60. The gate is clamped instead: 1.5 gives 1.0 and -0.2 gives 0.0. Switches read "0",
    // "false" and "FALSE" as off; "maybe" and an empty text leave them on.
    const struct {
        const char* key;
        const char* text;  // as a hand-edited file holds it
        const char* property;
        QVariant expected;
    } rows[] = {
        {"share/size", "Auto", "shareSize", "auto"},
        {"share/size", "1080", "shareSize", "1080"},
        {"share/size", "900", "shareSize", "auto"},
        {"share/frameRate", "25", "shareFrameRate", 60},
        {"share/frameRate", "30", "shareFrameRate", 30},
        {"share/latencyMs", "120", "shareLatencyMs", 120},
        {"share/latencyMs", "300", "shareLatencyMs", 500},
        {"share/bitrateMbps", "fast", "shareBitrateMbps", 6},
        {"share/bitrateMbps", "12", "shareBitrateMbps", 12},
        {"share/codec", "H264", "shareCodec", "auto"},
        {"share/codec", "h265", "shareCodec", "h265"},
        {"share/cursor", "false", "shareCursor", false},
        {"share/cursor", "maybe", "shareCursor", true},
        {"audio/echoCancellation", "0", "echoCancellation", false},
        {"audio/noiseSuppression", "FALSE", "noiseSuppression", false},
        {"audio/gainControl", "", "gainControl", true},
        {"audio/lowLatency", "true", "voiceLowLatency", true},
        {"audio/noiseGate", "1.5", "noiseGate", 1.0},
        {"audio/noiseGate", "-0.2", "noiseGate", 0.0},
        {"audio/noiseGate", "0.25", "noiseGate", 0.25},
        {"audio/noiseGate", "nan", "noiseGate", 0.0},
        {"audio/noiseGate", "gate", "noiseGate", 0.0},
        {"audio/soundEffects", "false", "soundEffects", false},
        {"audio/pushToTalk", "true", "pushToTalk", true},
        {"audio/pttKey", "RCTRL", "pttKey", "ralt"},
        {"audio/pttKey", "caps", "pttKey", "caps"},
        {"audio/ducking", "false", "audioDucking", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.key) + " = " + row.text);
        // Each row starts from an empty file, so a value stored by an earlier row cannot leak into
        // this one.
        QFile::remove(fake.ini());
        fake.store(row.key, QString::fromLatin1(row.text));
        auto c = make();
        const QVariant value = c->property(row.property);
        if (row.expected.typeId() == QMetaType::Double) {
            EXPECT_DOUBLE_EQ(value.toDouble(), row.expected.toDouble());
            EXPECT_FALSE(std::isnan(value.toDouble()));
        } else {
            EXPECT_EQ(value, row.expected);
        }
    }
}

TEST_F(ControllerTest, NotifiesAudioProcessingOnceAndPushToTalkOnce) {
    auto c = make();
    QSignalSpy processing(c.get(), &CallController::audioProcessingChanged);
    QSignalSpy ptt(c.get(), &CallController::pushToTalkChanged);
    QSignalSpy size(c.get(), &CallController::shareSizeChanged);
    // Written behind the controller's back, so that loadSettings() finds values that differ from
    // those it holds.
    fake.store("audio/echoCancellation", false);
    fake.store("audio/gainControl", false);
    fake.store("audio/noiseGate", 0.5);
    fake.store("audio/pushToTalk", true);
    fake.store("audio/pttKey", "v");
    c->loadSettings();
    // Echo cancellation, gain control and the gate share one signal, and push to talk shares one
    // with its key, so each group is announced once however many of its values moved.
    EXPECT_EQ(processing.count(), 1);
    EXPECT_EQ(ptt.count(), 1);
    EXPECT_EQ(size.count(), 0);
    EXPECT_FALSE(c->echoCancellation());
    EXPECT_EQ(c->noiseGate(), 0.5);
    EXPECT_EQ(c->pttKey(), "v");
    // Read again unchanged: nothing moves.
    c->loadSettings();
    EXPECT_EQ(processing.count(), 1);
    EXPECT_EQ(ptt.count(), 1);
    // A gate moved by no more than 0.001 is no change.
    fake.store("audio/noiseGate", 0.5009);
    // 0.5009 is 0.0009 away from the 0.5 in use, which is inside the threshold.
    c->loadSettings();
    EXPECT_EQ(processing.count(), 1);
}

// ---- setters

// Writes a property through the meta-object, as QML does, and counts the
// signals of the property's notify.
struct Written {
    int notified = 0;
    QVariant value;
};

// The spy lives only for this one write, so the count belongs to that write alone. The value is
// read back afterwards and therefore shows any clamping or refusal. A true result from write()
// means only that the setter was reached: the refused values below pass that check too. The
// property needs a notify signal, or the spy has nothing to listen to.
Written write(CallController& c, const char* property, const QVariant& value) {
    const QMetaObject* meta = c.metaObject();
    const QMetaProperty p = meta->property(meta->indexOfProperty(property));
    EXPECT_TRUE(p.isValid()) << property;
    QSignalSpy spy(&c, p.notifySignal());
    EXPECT_TRUE(p.write(&c, value)) << property;
    return {static_cast<int>(spy.count()), p.read(&c)};
}

TEST_F(ControllerTest, AcceptedSettingsAreWrittenAtOnceAndNotifiedOnce) {
    // A null key marks a value that lives only in the controller. Each value has to differ from
    // the one a new controller starts with, since writing the current value is silent. The server
    // keeps its blanks, both in the property and in the store.
    const struct {
        const char* property;
        QVariant value;
        const char* key;  // null: not stored
        QVariant stored;
        bool default_store;  // written through a default QSettings
    } rows[] = {
        {"name", "Ada", "profile/name", "Ada", false},
        {"server", " 10.0.0.1:7700 ", "network/server", " 10.0.0.1:7700 ", true},
        {"forceServer", true, "network/relayOnly", true, true},
        {"muted", true, nullptr, {}, false},
        {"deafened", true, nullptr, {}, false},
        {"camera", true, nullptr, {}, false},
        {"audioDucking", false, "audio/ducking", false, false},
        {"echoCancellation", false, "audio/echoCancellation", false, false},
        {"noiseSuppression", false, "audio/noiseSuppression", false, false},
        {"gainControl", false, "audio/gainControl", false, false},
        {"voiceLowLatency", true, "audio/lowLatency", true, false},
        {"noiseGate", 0.3, "audio/noiseGate", 0.3, false},
        {"soundEffects", false, "audio/soundEffects", false, false},
        {"pushToTalk", true, "audio/pushToTalk", true, false},
        {"pttKey", "xbutton2", "audio/pttKey", "xbutton2", false},
        {"statsEvery", 5, nullptr, {}, false},
        {"shareSize", "1440", "share/size", "1440", false},
        {"shareFrameRate", 30, "share/frameRate", 30, false},
        {"shareLatencyMs", 800, "share/latencyMs", 800, false},
        {"shareBitrateMbps", 12, "share/bitrateMbps", 12, false},
        {"shareCodec", "h265", "share/codec", "h265", false},
        {"shareCursor", false, "share/cursor", false, false},
        {"shareAudioPid", 4242, nullptr, {}, false},
        {"shareVolume", 1.5, nullptr, {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.property);
        QFile::remove(fake.ini());
        auto c = make();
        const Written first = write(*c, row.property, row.value);
        EXPECT_EQ(first.notified, 1);
        EXPECT_EQ(first.value, row.value);
        if (row.key) {
            const QVariant written = row.default_store ? defaults.value(row.key) : stored(row.key);
            // Compared as text, because a value read back from an INI file may have lost its type.
            EXPECT_EQ(written.toString(), row.stored.toString());
            if (!row.default_store) {
                // A setting meant for the injected file must not also reach the default store.
                EXPECT_FALSE(defaults.value(row.key).isValid());
            }
        }
        const Written again = write(*c, row.property, row.value);
        EXPECT_EQ(again.notified, 0);
        // What was written reads back in a new controller.
        // The name comes back through the environment, not the settings.
        if (row.key && !row.default_store && row.property != std::string("name")) {
            EXPECT_EQ(make()->property(row.property), row.value);
        }
    }
}

TEST_F(ControllerTest, RefusedValuesWriteNothingAndSayNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Choices from a fixed list are refused when they are not in it, and the case counts: "RALT"
    // fails although "ralt" is the default. The gate refuses NaN and infinity, while a finite 1.7
    // is clamped in the next test.
    const struct {
        const char* property;
        QVariant value;
        const char* key;
    } rows[] = {
        {"shareLatencyMs", 300, "share/latencyMs"}, {"shareBitrateMbps", 10, "share/bitrateMbps"},
        {"shareFrameRate", 25, "share/frameRate"},  {"shareSize", "Auto", "share/size"},
        {"shareSize", "480", "share/size"},         {"shareCodec", "H264", "share/codec"},
        {"shareCodec", "vp9", "share/codec"},       {"pttKey", "space", "audio/pttKey"},
        {"pttKey", "RALT", "audio/pttKey"},         {"noiseGate", nan, "audio/noiseGate"},
        {"noiseGate", inf, "audio/noiseGate"},      {"shareVolume", nan, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.property) + " = " + row.value.toString().toStdString());
        QFile::remove(fake.ini());
        auto c = make();
        const QVariant before = c->property(row.property);
        const Written w = write(*c, row.property, row.value);
        EXPECT_EQ(w.notified, 0);
        EXPECT_EQ(w.value, before);
        if (row.key) {
            EXPECT_FALSE(stored(row.key).isValid());
        }
    }
}

TEST_F(ControllerTest, ClampsTheGateVolumeAndInterval) {
    auto c = make();
    // Finite values beyond a range are taken at its end rather than refused, and the clamped value
    // is what gets stored.
    EXPECT_EQ(write(*c, "noiseGate", 1.7).value.toDouble(), 1.0);
    EXPECT_EQ(stored("audio/noiseGate").toDouble(), 1.0);

    // The threshold checks need a gate at 0.0, so they use a new controller over an empty file;
    // the first one stays at 1.0.
    QFile::remove(fake.ini());
    auto d = make();
    EXPECT_EQ(write(*d, "noiseGate", 0.0004).notified, 0);
    EXPECT_EQ(d->noiseGate(), 0.0);
    // A difference of exactly 0.001 is still no change; 0.0011 is the first step here that counts.
    EXPECT_EQ(write(*d, "noiseGate", 0.001).notified, 0);
    const Written taken = write(*d, "noiseGate", 0.0011);
    EXPECT_EQ(taken.notified, 1);
    EXPECT_DOUBLE_EQ(taken.value.toDouble(), 0.0011);
    EXPECT_EQ(write(*d, "noiseGate", -5.0).value.toDouble(), 0.0);

    EXPECT_EQ(write(*c, "statsEvery", -3).notified, 0);  // 0 already
    EXPECT_EQ(write(*c, "statsEvery", 4).notified, 1);
    // -3 is clamped before the comparison: from 0 it changed nothing above, from 4 it is a change
    // to 0.
    const Written negative = write(*c, "statsEvery", -3);
    EXPECT_EQ(negative.notified, 1);
    EXPECT_EQ(negative.value.toInt(), 0);

    // The volume runs from 0.0 to 2.0, and a negative pid becomes 0.
    EXPECT_EQ(write(*c, "shareVolume", 3.5).value.toDouble(), 2.0);
    EXPECT_EQ(write(*c, "shareVolume", -1.0).value.toDouble(), 0.0);
    EXPECT_EQ(write(*c, "shareAudioPid", -7).value.toInt(), 0);
}

TEST_F(ControllerTest, ServerIsStoredUntrimmedAndPushToTalkNotifiesItsKeyState) {
    auto c = make();
    QSignalSpy active(c.get(), &CallController::pttActiveChanged);
    write(*c, "pushToTalk", true);
    EXPECT_EQ(active.count(), 1);
    EXPECT_FALSE(c->pttActive());
    // Idle: the key poll waits for the next call.
    EXPECT_FALSE(c->findChild<QTimer*>("pushToTalkTimer")->isActive());

    // The blanks stay in the store; validServer() trims them when it checks the address, as its
    // table below shows.
    write(*c, "server", "  host.example ");
    EXPECT_EQ(defaults.value("network/server").toString(), "  host.example ");
    EXPECT_FALSE(stored("network/server").isValid());
}

TEST_F(ControllerTest, CameraOffMakesPendingAnswersStale) {
    auto c = make();
    write(*c, "camera", true);
    // Read after the camera went on, so the difference below belongs to switching it off alone. An
    // answer that still carries the earlier number can then be told from a current one.
    const uint32_t before = c->cameraGeneration();
    EXPECT_EQ(write(*c, "camera", false).notified, 1);
    EXPECT_EQ(c->cameraGeneration(), before + 1);
    EXPECT_FALSE(c->camera());
}

// ---- devices and hearing

TEST_F(ControllerTest, DeviceChoicesAreLoggedStoredAndRemoved) {
    libkvel::LogCapture log;
    auto c = make();
    QSignalSpy mic(c.get(), &CallController::microphoneDeviceChanged);
    // The kinds are numbers: 0 is the microphone, 1 the speaker and 2 the camera, as the signals
    // below show.
    c->setDevice(0, "alsa_input.usb-1");
    EXPECT_EQ(mic.count(), 1);
    // Not in the list: the id is its name.
    EXPECT_EQ(c->microphoneName(), "alsa_input.usb-1");
    EXPECT_EQ(stored("devices/microphone/id").toString(), "alsa_input.usb-1");
    EXPECT_EQ(stored("devices/microphone/name").toString(), "alsa_input.usb-1");
    EXPECT_EQ(log.count("devices/microphone chosen: \"alsa_input.usb-1\""), 1u);

    // The same id again: nothing logged, nothing written, no signal.
    fake.store("devices/microphone/name", "marker");
    c->setDevice(0, "alsa_input.usb-1");
    EXPECT_EQ(mic.count(), 1);
    EXPECT_EQ(stored("devices/microphone/name").toString(), "marker");
    EXPECT_EQ(log.count("chosen"), 1u);

    // The default removes the whole group.
    c->setDevice(0, "");
    EXPECT_EQ(mic.count(), 2);
    EXPECT_EQ(log.count("devices/microphone chosen: the default"), 1u);
    QSettings s(fake.ini(), QSettings::IniFormat);
    EXPECT_FALSE(s.childGroups().contains("devices") && s.value("devices/microphone/id").isValid());
    EXPECT_FALSE(s.value("devices/microphone/name").isValid());

    // A speaker choice settles the route; a camera one only its device.
    QSignalSpy speaker(c.get(), &CallController::speakerDeviceChanged);
    QSignalSpy camera(c.get(), &CallController::cameraDeviceChanged);
    c->setDevice(1, "desk");
    c->setDevice(2, "/dev/video9");
    EXPECT_EQ(speaker.count(), 1);
    EXPECT_EQ(camera.count(), 1);
    EXPECT_EQ(c->speakerDevice(), "desk");
    EXPECT_EQ(c->cameraDevice(), "/dev/video9");
    EXPECT_EQ(c->audioRoute(), "speaker");
    // Device ids are handed on only when something is opened.
    for (const std::string& call : fake.calls()) EXPECT_EQ(call, "makeSettings");
}

TEST_F(ControllerTest, DeviceNamesComeFromTheLastMatchingRow) {
    // m1 is listed twice: the later row gives its name, so choosing it below yields "Again" and
    // not "First".
    fake.set_devices({{"m1", "First"}, {"m2", "Second"}, {"m1", "Again"}}, {{"desk", "Desk"}},
                     {CameraInfo{1, "/dev/video0", "Cam", 0}});
    // The chosen speaker is in no list, so its stored name is the only one there is to show.
    fake.store("devices/speaker/id", "gone");
    fake.store("devices/speaker/name", "Old speaker");
    auto c = make();
    QSignalSpy listed(c.get(), &CallController::devicesChanged);
    c->listDevices();
    EXPECT_EQ(listed.count(), 1);
    ASSERT_EQ(c->microphoneDevices().size(), 3);
    // The chosen speaker is not plugged in: it shows, marked missing.
    ASSERT_EQ(c->speakerDevices().size(), 2);
    // The missing device comes after the listed ones, with the id and name from the settings.
    const QVariantMap missing = c->speakerDevices()[1].toMap();
    EXPECT_EQ(missing["id"].toString(), "gone");
    EXPECT_EQ(missing["name"].toString(), "Old speaker");
    EXPECT_TRUE(missing["missing"].toBool());
    EXPECT_EQ(c->cameraDevices()[0].toMap()["id"].toString(), "/dev/video0");

    c->setDevice(0, "m1");
    EXPECT_EQ(c->microphoneName(), "Again");
    // The name is stored along with the id, so the choice can still be shown when the device is
    // unplugged.
    EXPECT_EQ(stored("devices/microphone/name").toString(), "Again");
    c->setDevice(2, "/dev/video0");
    EXPECT_EQ(c->cameraName(), "Cam");
    c->setDevice(1, "desk");
    EXPECT_EQ(c->speakerName(), "Desk");
}

TEST_F(ControllerTest, PeopleControllerIsHeldWeaklyAndItsRingNoticesShow) {
    auto c = make();
    auto people = std::make_unique<PeopleController>();
    EXPECT_EQ(write(*c, "people", QVariant::fromValue(people.get())).notified, 1);
    EXPECT_EQ(write(*c, "people", QVariant::fromValue(people.get())).notified, 0);
    emit people->ringNotice("Bo is not reachable.");
    EXPECT_EQ(c->notice(), "Bo is not reachable.");
    // The controller does not own the object: once it is destroyed, people() has to answer null
    // instead of a dangling pointer.
    people.reset();
    EXPECT_EQ(c->people(), nullptr);
    auto other = std::make_unique<PeopleController>();
    c->setPeople(other.get());
    QSignalSpy notice(c.get(), &CallController::noticeChanged);
    // Detaching also has to end the connection, or the notice of an object no longer held would
    // still show.
    c->setPeople(nullptr);
    emit other->ringNotice("ignored");
    EXPECT_EQ(notice.count(), 0);
}

TEST_F(ControllerTest, StoredDeviceChoicesLoadWithTheirNames) {
    fake.store("devices/speaker/id", "plain");
    fake.store("devices/speaker/name", "Plain");
    fake.store("devices/camera/id", "/dev/video0");
    // Nothing is listed here, so names come from the settings alone. The camera has an id without
    // a name, and its name stays empty; setDevice() with an unlisted id uses the id as the name
    // instead.
    auto c = make();
    EXPECT_EQ(c->speakerDevice(), "plain");
    EXPECT_EQ(c->speakerName(), "Plain");
    EXPECT_EQ(c->cameraDevice(), "/dev/video0");
    EXPECT_EQ(c->cameraName(), "");
    EXPECT_EQ(c->microphoneDevice(), "");
}

TEST_F(ControllerTest, HearingIsReadCorrectedAndWrittenBack) {
    // The volume is clamped to 0.0..2.0, and infinity ends at 2.0. NaN becomes 1.0 and keeps the
    // muted flag beside it, while text that is no number becomes 0.0. A group name has to be 64
    // hex digits, and an upper-case one is accepted: 63 digits or a 'g' leave the defaults.
    const struct {
        QString group;
        const char* volume;  // null: not stored
        const char* muted;
        bool kept;
        CallController::Hearing expected;
    } rows[] = {
        {hex64('a'), "3", nullptr, true, {2.0, false}},
        {hex64('b'), "0", nullptr, true, {0.0, false}},
        {hex64('c'), "inf", nullptr, true, {2.0, false}},
        {hex64('d'), "nan", "true", true, {1.0, true}},
        {hex64('e'), "loud", nullptr, true, {0.0, false}},
        {hex64('F'), "0.5", "false", true, {0.5, false}},
        {QString(63, 'a'), "0.5", nullptr, false, {}},
        {QString(64, 'g'), "0.5", nullptr, false, {}},
    };
    for (const auto& row : rows) {
        if (row.volume) fake.store("hearing/" + row.group + "/volume", QString::fromLatin1(row.volume));
        if (row.muted) fake.store("hearing/" + row.group + "/muted", QString::fromLatin1(row.muted));
    }
    auto c = make();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.group.toStdString());
        const CallController::Hearing h = c->hearingFor(row.group);
        EXPECT_FALSE(std::isnan(h.volume));
        EXPECT_EQ(h.volume, row.expected.volume);
        EXPECT_EQ(h.mutedHere, row.expected.mutedHere);
    }
    // Back to {1.0, false}: the group goes.
    c->setHearing(hex64('a'), {1.0, false});
    EXPECT_FALSE(fake.settings()->childGroups().isEmpty());
    {
        auto s = fake.settings();
        s->beginGroup("hearing");
        EXPECT_FALSE(s->childGroups().contains(hex64('a')));
    }
    // A new choice is written; the same again is not.
    const QString key = hex64('7');
    c->setHearing(key, {0.25, true});
    EXPECT_EQ(stored("hearing/" + key + "/volume").toDouble(), 0.25);
    EXPECT_TRUE(stored("hearing/" + key + "/muted").toBool());
    fake.store("hearing/" + key + "/volume", "marker");
    c->setHearing(key, {0.25, true});
    EXPECT_EQ(stored("hearing/" + key + "/volume").toString(), "marker");
    // Keys of another form and NaN volumes are refused.
    c->setHearing("peer", {0.5, false});
    c->setHearing(hex64('8'), {std::numeric_limits<double>::quiet_NaN(), false});
    EXPECT_EQ(c->hearingFor(hex64('8')).volume, 1.0);
    auto s = fake.settings();
    s->beginGroup("hearing");
    EXPECT_FALSE(s->childGroups().contains("peer"));
    EXPECT_FALSE(s->childGroups().contains(hex64('8')));
}

TEST_F(ControllerTest, HearingKeyWithoutACallIsThePeerId) {
    auto c = make();
    const std::optional<libkvel::PeerId> peer = libkvel::PeerId::from_hex(std::string(64, 'c'));
    ASSERT_TRUE(peer);
    // The key is the id's lower-case hex text, the same form that names the stored groups.
    EXPECT_EQ(c->hearingKey(*peer), hex64('c'));
}

// ---- the server check

TEST_F(ControllerTest, ValidServerWritesTheOneServerIntoTheCall) {
    // An empty or blank server is valid and means that none is named. Blanks around the address
    // are trimmed, also in the notice, the brackets of an IPv6 address are dropped, and a missing
    // port becomes 7700. 99999 fails because a port ends at 65535.
    const struct {
        const char* server;
        bool valid;
        std::vector<ServerAddress> servers;  // after two checks
        const char* notice;
    } rows[] = {
        {"", true, {}, ""},
        {"   ", true, {}, ""},
        {" 127.0.0.1:7700 ", true, {{"127.0.0.1", 7700}}, ""},
        {"[::1]:7700", true, {{"::1", 7700}}, ""},
        {"127.0.0.1", true, {{"127.0.0.1", 7700}}, ""},
        {"x:99999", false, {}, "'x:99999' is no server: HOST or HOST:PORT, please."},
        {" x:abc ", false, {}, "'x:abc' is no server: HOST or HOST:PORT, please."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.server);
        CallController::Environment env = fake.make();
        env.server = QString::fromLatin1(row.server);
        env.call.relay_only = true;
        CallController c(std::move(env));
        CallConfig config;
        // Values that a named server has to replace, and that an empty one has to leave alone.
        config.dht = true;
        config.known_server_count = 2;
        config.default_servers = {{"default.example", 7700}};
        const CallConfig untouched = config;
        EXPECT_EQ(c.validServer(config), row.valid);
        // Checked a second time with the same config: the server list has to be replaced, not
        // added to.
        EXPECT_EQ(c.validServer(config), row.valid);
        EXPECT_EQ(c.notice(), row.notice);
        EXPECT_EQ(config.servers, row.servers);
        if (row.servers.empty()) {
            EXPECT_EQ(config.dht, untouched.dht);
            EXPECT_EQ(config.known_server_count, untouched.known_server_count);
            EXPECT_EQ(config.default_servers, untouched.default_servers);
            // The controller's relay switch is on in every row, yet without a named server the
            // config keeps the value it came with.
            EXPECT_EQ(config.relay_only, untouched.relay_only);
        } else {
            // With a named server the call uses that one alone: the relay switch is carried over,
            // the DHT is off and the known and default servers are gone.
            EXPECT_TRUE(config.relay_only);
            EXPECT_FALSE(config.dht);
            EXPECT_EQ(config.known_server_count, 0);
            EXPECT_TRUE(config.default_servers.empty());
        }
    }
}

TEST(ShareSize, ParsesTheSetting) {
    // Only the exact text "auto" sets the flag. Text that is no number, and a negative number,
    // give 0 without it, which tells a bad setting from a chosen automatic size.
    const struct {
        const char* text;
        ShareSize expected;
    } rows[] = {{"1080", {1080, false}}, {"abc", {0, false}},     {"Auto", {0, false}},
                {"auto", {0, true}},     {"original", {0, false}}, {"-5", {0, false}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parse_share_size(QString::fromLatin1(row.text)), row.expected);
    }
}

TEST(DeviceLabel, NamesTheDeviceInLogLines) {
    // An empty id means the default even when a name is given; without a name the id is shown in
    // its place.
    EXPECT_EQ(device_label("", "Desk"), "the default");
    EXPECT_EQ(device_label("desk", "Desk"), "\"Desk\"");
    EXPECT_EQ(device_label("desk", ""), "\"desk\"");
}

// ---- teardown

TEST_F(ControllerTest, EmitsNothingOnceItsDestructorBegan) {
    auto c = std::make_unique<CallController>(fake.make());
    c->setPushToTalk(true);
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    const QMetaObject* meta = c->metaObject();
    // Starting after QObject's own methods leaves out destroyed(), which the base class emits
    // during destruction and which would spoil the count.
    for (int i = QObject::staticMetaObject.methodCount(); i < meta->methodCount(); ++i) {
        const QMetaMethod m = meta->method(i);
        if (m.methodType() == QMetaMethod::Signal) spies.push_back(std::make_unique<QSignalSpy>(c.get(), m));
    }
    const auto heard = [&] {
        qsizetype n = 0;
        for (const auto& spy : spies) n += spy->count();
        return n;
    };
    c->setSoundEffects(false);
    ASSERT_EQ(heard(), 1);  // the spies hear the living controller
    c.reset();
    // Handles queued events too, so a signal posted during destruction would also have been heard.
    // The spies outlive the controller and keep their counts.
    QCoreApplication::processEvents();
    EXPECT_EQ(heard(), 1);
}

}  // namespace
}  // namespace tolvenbridge::app
