// This system's environment for the controller: the call defaults and
// settings it reads, and its sound factories on a private PulseAudio
// server with two null sinks.

#include "app/controllers/environment.h"
#include "app/controllers/controllers_testing.h"
#include "app/controllers/environment_testing.h"
#include "engine/src/linux/pulse/pulse_testing.h"
#include "app/shell/data_folder.h"
#include "engine/src/people/known_servers.h"

#include <gtest/gtest.h>

#include <QDir>

#include <atomic>
#include <chrono>
#include <glob.h>
#include <thread>

namespace tolvenbridge::app {
namespace {

using Environment = CallController::Environment;

// Each test gets its own settings folder, set up as the member is constructed, so values stored by
// one test are not read by the next.
class EnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override { testing::app(); }
    testing::TempDefaultSettings defaults;
};

TEST_F(EnvironmentTest, CallDefaultsAndStoredSettings) {
    // Stored before system() is called, as the record takes its values at that moment and does not
    // follow later changes.
    QSettings().setValue("profile/name", "Ada");
    QSettings().setValue("network/server", "127.0.0.1:7700");
    QSettings().setValue("network/relayOnly", true);
    const Environment env = Environment::system();
    EXPECT_EQ(env.name, "Ada");
    EXPECT_EQ(env.server, "127.0.0.1:7700");
    EXPECT_TRUE(env.call.relay_only);
    EXPECT_EQ(env.call.port, 0);
    EXPECT_TRUE(env.call.listen);
    EXPECT_TRUE(env.call.bind_address.empty());
    EXPECT_TRUE(env.call.data_folder.empty());
    EXPECT_TRUE(env.call.dht);
    EXPECT_EQ(QString::fromStdString(env.call.servers_file), QDir(data_folder()).filePath("servers"));
    EXPECT_EQ(env.call.protocol, "tolvenbridge/0");
    EXPECT_EQ(env.call.max_cameras, 6);
    EXPECT_TRUE(QString::fromStdString(env.call.files_folder).endsWith("/chat"));
    EXPECT_FALSE(env.call.findable);
    EXPECT_TRUE(env.call.video_player.hardware_decoding);
    EXPECT_EQ(env.call.node_timeout, 15'000'000);
    EXPECT_EQ(env.call.known_server_count, 2);
    EXPECT_EQ(env.call.default_servers, default_servers());
    EXPECT_EQ(env.voiceSettings.microphone, (AudioFormat{48000, 1}));
    EXPECT_EQ(env.voiceSettings.speaker, (AudioFormat{48000, 2}));
    // default_voice_settings() sets only the two formats, so these three come from the defaults of
    // VoiceSettings itself.
    EXPECT_TRUE(env.voiceSettings.echo_cancellation && env.voiceSettings.noise_suppression &&
                env.voiceSettings.gain_control);
    EXPECT_FALSE(env.askMicrophone);
    EXPECT_FALSE(env.askCamera);
    ASSERT_TRUE(env.makeSettings);
    EXPECT_EQ(env.makeSettings()->value("profile/name").toString(), "Ada");
    ASSERT_TRUE(env.makeInCall);
    EXPECT_NE(env.makeInCall(), nullptr);
    EXPECT_TRUE(env.makeShareSources && env.makeScreenAwake && env.makeCamera);
    EXPECT_FALSE(env.downloads.isEmpty());
}

TEST_F(EnvironmentTest, WithoutStoredSettingsTheServerIsTheBuiltInOne) {
    const Environment env = Environment::system();
    EXPECT_EQ(env.name, "");
    EXPECT_EQ(env.server, default_server_text());
    EXPECT_FALSE(env.call.relay_only);
    // Text that is no boolean must fall back to false, and a second system() call is needed to
    // read it.
    QSettings().setValue("network/relayOnly", "garbage");
    EXPECT_FALSE(Environment::system().call.relay_only);
}

TEST_F(EnvironmentTest, CamerasListEmptyWithoutVideoDevices) {
    glob_t found{};
    // glob returns non-zero when nothing matches, so a machine without such files gives false here
    // and the test goes on.
    const bool any = ::glob("/dev/video*", 0, nullptr, &found) == 0 && found.gl_pathc > 0;
    globfree(&found);
    if (any) GTEST_SKIP() << "this machine has video devices";
    const Environment env = Environment::system();
    EXPECT_TRUE(env.listCameras().empty());
    EXPECT_EQ(env.makeCamera(""), nullptr);
}

// Waits until the source delivers a frame; its format.
template <typename Device, typename Start>
std::optional<AudioFormat> first_format(Device& device, Start start) {
    // Guards the format, which the device's callback writes while this function polls it; the
    // failure flag is atomic and needs no lock.
    std::mutex mutex;
    std::optional<AudioFormat> seen;
    std::atomic<bool> failed{false};
    start(device, [&](const AudioFormat& f) {
        std::lock_guard lock(mutex);
        // Only the first format is kept; later frames change nothing.
        if (!seen) seen = f;
    }, [&] { failed = true; });
    // Bounds the wait, so a device that starts but stays silent gives an empty result after ten
    // seconds instead of hanging the test. A reported failure ends the wait sooner.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up && !failed) {
        {
            std::lock_guard lock(mutex);
            if (seen) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The callbacks hold references to this function's locals, so the device has to be stopped
    // before they go out of scope.
    device.stop();
    std::lock_guard lock(mutex);
    return seen;
}

// The format comes from the delivered frame itself, so the tests compare what really arrived and
// not what was requested.
std::optional<AudioFormat> capture_format(AudioSource& source) {
    return first_format(source, [](AudioSource& s, auto got, auto failed) {
        EXPECT_TRUE(s.start([got](AudioFrame frame) { got(frame.format); }, [failed](Result<void>) { failed(); }));
    });
}

// A playback callback is handed samples without a format, so the output's own format is reported
// once the stream first asks for samples. A result therefore shows both that the stream runs and
// which format it has.
std::optional<AudioFormat> playback_format(AudioOutput& output) {
    const AudioFormat format = output.format();
    return first_format(output, [format](AudioOutput& o, auto got, auto failed) {
        EXPECT_TRUE(o.start([got, format](std::span<float> samples, int64_t) {
            // The buffer is filled with silence before the request is reported.
            std::fill(samples.begin(), samples.end(), 0.0f);
            got(format);
        }, [failed](Result<void>) { failed(); }));
    });
}

TEST_F(EnvironmentTest, SoundFactoriesOpenTheServersDevices) {
    // Declared first so that it is destroyed last, after the devices opened below have been
    // closed.
    tolvenbridge::testing::PrivateSoundServer server;
    if (!server.ok()) GTEST_SKIP() << server.reason();
    const Environment env = Environment::system();

    const std::vector<AudioDeviceInfo> speakers = env.listSpeakers();
    std::vector<std::string> ids;
    for (const AudioDeviceInfo& s : speakers) {
        ids.push_back(s.id);
        EXPECT_FALSE(s.name.empty()) << s.id;
    }
    // The order of the list is not relied on, only that both sinks are in it.
    EXPECT_NE(std::find(ids.begin(), ids.end(), "desk"), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), "plain"), ids.end());
    const std::vector<AudioDeviceInfo> microphones = env.listMicrophones();
    ASSERT_FALSE(microphones.empty());

    // The empty id stands for the default speaker, which passes the list check without being
    // listed.
    for (const std::string id : {"desk", "plain", ""}) {
        SCOPED_TRACE("speaker " + id);
        std::unique_ptr<AudioOutput> speaker = env.makeSpeaker(id);
        ASSERT_NE(speaker, nullptr);
        EXPECT_EQ(playback_format(*speaker), (AudioFormat{48000, 2}));
    }
    {
        std::unique_ptr<AudioSource> microphone = env.makeMicrophone(microphones.front().id);
        ASSERT_NE(microphone, nullptr);
        EXPECT_EQ(capture_format(*microphone), (AudioFormat{48000, 1}));
    }
    {
        // Nothing is played to this sink here, yet its monitor must deliver a frame, in the
        // speaker's two channels and not the microphone's one.
        std::unique_ptr<AudioSource> sound = env.makeSystemSound("desk");
        ASSERT_NE(sound, nullptr);
        EXPECT_EQ(capture_format(*sound), (AudioFormat{48000, 2}));
    }
    // Ids the server does not know open nothing.
    EXPECT_EQ(env.makeSpeaker("nowhere"), nullptr);
    EXPECT_EQ(env.makeMicrophone("nowhere"), nullptr);
    EXPECT_EQ(env.makeSystemSound("nowhere"), nullptr);
    // A speaker is no microphone.
    EXPECT_EQ(env.makeMicrophone("desk"), nullptr);
}

}  // namespace
}  // namespace tolvenbridge::app
