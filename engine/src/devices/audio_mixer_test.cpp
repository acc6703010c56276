#include "engine/src/devices/audio_mixer.h"

#include "engine/src/core/core_testing.h"
#include "engine/src/devices/devices_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace tolvenbridge {
namespace {

using testing::FakeOutput;
using testing::FakeOutputLog;
using testing::play;

constexpr size_t kFloats = 960;  // 480 stereo frames

// A producer that writes one value everywhere and notes what it was given.
struct Producer {
    float value = 0.0f;
    int pulls = 0;
    size_t floats = 0;
    int64_t heard = -1;
    const float* data = nullptr;

    SoundPull pull() {
        return [this](std::span<float> samples, int64_t at) {
            ++pulls;
            floats = samples.size();
            heard = at;
            data = samples.data();
            for (float& s : samples) s = value;
        };
    }
};

class MixerTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeOutputLog> log = std::make_shared<FakeOutputLog>();
    FakeOutput device{log};
    AudioMixer mixer{device};
};

struct Source {
    float value;
    float gain;
};
struct MixCase {
    const char* name;
    std::vector<Source> sources;
    float expected;
};

TEST_F(MixerTest, SumsWithGainsAndLimits) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    const MixCase cases[] = {
        {"lone input at unity passes unlimited", {{1.5f, 1.0f}}, 1.5f},
        {"lone input below unity is limited", {{1.5f, 0.999f}}, 1.0f},
        {"lone negative input below unity is limited", {{-1.5f, 0.999f}}, -1.0f},
        {"two inputs of 0.8 are limited", {{0.8f, 1.0f}, {0.8f, 1.0f}}, 1.0f},
        {"two inputs of -0.8 are limited", {{-0.8f, 1.0f}, {-0.8f, 1.0f}}, -1.0f},
        {"gains weight each input", {{0.25f, 2.0f}, {0.1f, 0.5f}}, 0.55f},
        {"gain has no upper bound", {{0.1f, 5.0f}}, 0.5f},
        {"gain -2 gives nothing", {{0.5f, -2.0f}}, 0.0f},
        {"gain NaN gives nothing", {{0.5f, kNaN}}, 0.0f},
        {"gain 0 gives nothing", {{0.5f, 0.0f}}, 0.0f},
        {"a silenced input beside another", {{0.9f, -2.0f}, {0.3f, 1.0f}}, 0.3f},
        {"a NaN sample is left as it is", {{kNaN, 0.5f}}, kNaN},
        {"six inputs", {{0.1f, 1}, {0.1f, 1}, {0.1f, 1}, {0.1f, 1}, {0.1f, 1}, {-0.2f, 0.5f}}, 0.4f},
    };
    for (const MixCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Producer> producers(c.sources.size());
        std::vector<std::unique_ptr<AudioMixer::Input>> inputs;
        for (size_t i = 0; i < c.sources.size(); ++i) {
            producers[i].value = c.sources[i].value;
            inputs.push_back(mixer.make_input());
            inputs.back()->set_gain(c.sources[i].gain);
            ASSERT_TRUE(inputs.back()->start(producers[i].pull(), nullptr));
        }
        std::vector<float> out(kFloats, 7.0f);
        log->pull(out, 1234);
        for (size_t i = 0; i < kFloats; ++i) {
            if (std::isnan(c.expected)) {
                ASSERT_TRUE(std::isnan(out[i])) << "sample " << i;
            } else {
                ASSERT_NEAR(out[i], c.expected, 1e-6f) << "sample " << i;
            }
        }
        for (const Producer& p : producers) {
            EXPECT_EQ(p.pulls, 1);
            EXPECT_EQ(p.floats, kFloats);
            EXPECT_EQ(p.heard, 1234);
        }
        // The unity path hands the device's own buffer over: no copy.
        EXPECT_EQ(producers[0].data == out.data(), c.sources.size() == 1 && c.sources[0].gain == 1.0f);
    }
}

TEST_F(MixerTest, InputTakesTheDeviceFormat) {
    std::shared_ptr<FakeOutputLog> mono_log = std::make_shared<FakeOutputLog>();
    FakeOutput mono(mono_log, {16'000, 1});
    AudioMixer mono_mixer(mono);
    auto input = mono_mixer.make_input();
    EXPECT_EQ(input->format(), (AudioFormat{16'000, 1}));
}

TEST_F(MixerTest, NoInputMeansNoDeviceAndAnEmptyPassIsSilent) {
    auto input = mixer.make_input();
    EXPECT_FALSE(log->running);
    EXPECT_EQ(log->starts, 0);
    Producer p{.value = 0.5f};
    ASSERT_TRUE(input->start(p.pull(), nullptr));
    input->stop();
    EXPECT_FALSE(log->running);
    // A device that still pulls once with nobody listed hears silence.
    const std::vector<float> out = play(*log, kFloats);
    for (float s : out) ASSERT_EQ(s, 0.0f);
    EXPECT_EQ(p.pulls, 0);
}

TEST_F(MixerTest, SecondStartIsRefusedAndKeepsTheFirstCallbacks) {
    auto input = mixer.make_input();
    Producer first{.value = 0.25f}, second{.value = 0.5f};
    ASSERT_TRUE(input->start(first.pull(), nullptr));
    const Result<void> again = input->start(second.pull(), nullptr);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), ErrorCode::InvalidArgument);
    EXPECT_EQ(play(*log, kFloats)[0], 0.25f);
    EXPECT_EQ(second.pulls, 0);
    EXPECT_EQ(log->starts, 1);
}

TEST_F(MixerTest, StoppingAStoppedInputDoesNothing) {
    auto input = mixer.make_input();
    input->stop();
    EXPECT_EQ(log->stops, 0);
    Producer p{.value = 0.5f};
    ASSERT_TRUE(input->start(p.pull(), nullptr));
    input->stop();
    input->stop();
    EXPECT_EQ(log->stops, 1);
}

TEST_F(MixerTest, DeviceThatWillNotStartLeavesTheInputStopped) {
    log->answer = ErrorCode::Unavailable;
    auto refused = mixer.make_input();
    Producer r{.value = 0.5f};
    const Result<void> started = refused->start(r.pull(), nullptr);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), ErrorCode::Unavailable);
    EXPECT_FALSE(log->running);

    // Not listed: a later input's passes do not reach it.
    log->answer = {};
    auto other = mixer.make_input();
    Producer o{.value = 0.25f};
    ASSERT_TRUE(other->start(o.pull(), nullptr));
    EXPECT_EQ(play(*log, kFloats)[0], 0.25f);
    EXPECT_EQ(r.pulls, 0);
    // Its callbacks were dropped, so it may start again.
    EXPECT_TRUE(refused->start(r.pull(), nullptr));
    EXPECT_EQ(log->starts, 2);
}

TEST_F(MixerTest, FirstPullInsideStartReachesTheStartingInput) {
    log->pull_in_start = true;
    auto input = mixer.make_input();
    bool starting = true;
    int pulls_while_starting = 0;
    ASSERT_TRUE(input->start(
        [&](std::span<float> samples, int64_t) {
            if (starting) ++pulls_while_starting;
            for (float& s : samples) s = 0.1f;
        },
        nullptr));
    starting = false;
    EXPECT_EQ(pulls_while_starting, 1);
}

TEST_F(MixerTest, DeviceRunsFromTheFirstStartToTheLastStop) {
    auto a = mixer.make_input();
    auto b = mixer.make_input();
    Producer pa{.value = 0.25f}, pb{.value = 0.5f};
    ASSERT_TRUE(a->start(pa.pull(), nullptr));
    ASSERT_TRUE(b->start(pb.pull(), nullptr));
    EXPECT_EQ(log->starts, 1);
    EXPECT_EQ(play(*log, kFloats)[0], 0.75f);

    a->stop();
    EXPECT_TRUE(log->running);
    EXPECT_EQ(log->stops, 0);
    EXPECT_EQ(play(*log, kFloats)[0], 0.5f);
    EXPECT_EQ(pa.pulls, 1);

    b->stop();
    EXPECT_FALSE(log->running);
    EXPECT_EQ(log->stops, 1);
}

TEST_F(MixerTest, DestroyingTheLastInputStopsTheDevice) {
    auto input = mixer.make_input();
    Producer p{.value = 0.5f};
    ASSERT_TRUE(input->start(p.pull(), nullptr));
    input.reset();
    EXPECT_FALSE(log->running);
    EXPECT_EQ(play(*log, kFloats)[0], 0.0f);
    EXPECT_EQ(p.pulls, 0);
}

TEST_F(MixerTest, DeviceErrorReachesEveryStartedInputOnce) {
    struct Owner {
        int errors = 0;
        ErrorCode code = ErrorCode::Truncated;
        std::unique_ptr<AudioMixer::Input> input;
        Producer producer{.value = 0.1f};
    };
    Owner owners[3];
    for (Owner& o : owners) {
        o.input = mixer.make_input();
        ASSERT_TRUE(o.input->start(o.producer.pull(), [&o](Result<void> r) {
            ++o.errors;
            o.code = r.error();
        }));
    }
    owners[1].input->stop();
    log->on_error(ErrorCode::Unavailable);
    EXPECT_EQ(owners[0].errors, 1);
    EXPECT_EQ(owners[0].code, ErrorCode::Unavailable);
    EXPECT_EQ(owners[1].errors, 0);
    EXPECT_EQ(owners[2].errors, 1);
    EXPECT_EQ(owners[2].code, ErrorCode::Unavailable);
    // The mixer changes nothing: the device stays started and pulls still mix.
    EXPECT_TRUE(log->running);
    EXPECT_EQ(log->stops, 0);
    EXPECT_NEAR(play(*log, kFloats)[0], 0.2f, 1e-6f);
}

// Once warm, a pass over six inputs, and over a lone one at unity, allocates
// nothing.
TEST_F(MixerTest, WarmPassesAllocateNothing) {
    std::vector<Producer> producers(6);
    std::vector<std::unique_ptr<AudioMixer::Input>> inputs;
    for (Producer& p : producers) {
        p.value = 0.1f;
        inputs.push_back(mixer.make_input());
        inputs.back()->set_gain(0.5f);
        ASSERT_TRUE(inputs.back()->start(p.pull(), nullptr));
    }
    std::vector<float> out(kFloats);
    log->pull(out, 0);
    const uint64_t before = testing::heap_allocations.load();
    for (int pass = 0; pass < 100; ++pass) log->pull(out, pass);
    EXPECT_EQ(testing::heap_allocations.load() - before, 0u);

    for (size_t i = 1; i < inputs.size(); ++i) inputs[i]->stop();
    inputs[0]->set_gain(1.0f);
    const uint64_t lone_before = testing::heap_allocations.load();
    for (int pass = 0; pass < 100; ++pass) log->pull(out, pass);
    EXPECT_EQ(testing::heap_allocations.load() - lone_before, 0u);
    EXPECT_EQ(producers[0].pulls, 201);
}

// A real device thread pulls while the owner starts and stops inputs and
// another thread turns gains: once stop returns, that input's pull never runs
// again.
TEST(MixerThreads, StopEndsPullsWhileTheDevicePlays) {
    testing::ThreadedOutput device;
    AudioMixer mixer(device);
    constexpr int kInputs = 4;
    std::unique_ptr<AudioMixer::Input> inputs[kInputs];
    std::atomic<uint64_t> pulls[kInputs] = {};
    for (auto& input : inputs) input = mixer.make_input();

    std::atomic<bool> done{false};
    std::thread gains([&] {
        float g = 0.0f;
        while (!done.load()) {
            for (auto& input : inputs) input->set_gain(g);
            g = g > 2.0f ? -1.0f : g + 0.25f;
            std::this_thread::yield();
        }
    });
    const auto wait_passes = [&](uint64_t more) {
        const uint64_t target = device.passes() + more;
        while (device.passes() < target) std::this_thread::yield();
    };
    // Input 0 stays on so that the device keeps running across the rounds.
    ASSERT_TRUE(inputs[0]->start([&](std::span<float> s, int64_t) { pulls[0]++, s[0] = 0.1f; }, nullptr));
    for (int round = 0; round < 50; ++round) {
        for (int i = 1; i < kInputs; ++i) {
            ASSERT_TRUE(inputs[i]->start(
                [&pulls, i](std::span<float> s, int64_t) {
                    pulls[i]++;
                    for (float& x : s) x = 0.2f;
                },
                nullptr));
        }
        wait_passes(2);
        for (int i = 1; i < kInputs; ++i) {
            inputs[i]->stop();
            const uint64_t at_stop = pulls[i].load();
            EXPECT_GT(at_stop, 0u);
            wait_passes(2);
            EXPECT_EQ(pulls[i].load(), at_stop) << "input " << i << " pulled after its stop";
        }
    }
    done = true;
    gains.join();
    for (auto& input : inputs) input.reset();
    EXPECT_GT(pulls[0].load(), 0u);
}

}  // namespace
}  // namespace tolvenbridge
