#include "engine/src/devices/switchable_output.h"

#include "engine/src/devices/devices_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <span>
#include <thread>

namespace tolvenbridge {
namespace {

using testing::FakeOutput;
using testing::FakeOutputLog;
using testing::play;

class SwitchableOutputTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeOutputLog> old_log = std::make_shared<FakeOutputLog>();
    std::shared_ptr<FakeOutputLog> next_log = std::make_shared<FakeOutputLog>();
    SwitchableOutput output{std::make_unique<FakeOutput>(old_log)};
    int pulls = 0;
    int errors = 0;

    Result<void> start() {
        return output.start([this](std::span<float> s, int64_t) { ++pulls, s[0] = 0.5f; },
                            [this](Result<void>) { ++errors; });
    }
    std::unique_ptr<AudioOutput> next(AudioFormat format = {48'000, 2}) {
        return std::make_unique<FakeOutput>(next_log, format);
    }
};

TEST_F(SwitchableOutputTest, KeepsTheFirstOutputsFormat) {
    EXPECT_EQ(output.format(), (AudioFormat{48'000, 2}));
}

TEST_F(SwitchableOutputTest, SwitchToAnotherFormatIsRefusedAndTheOldOnePlays) {
    ASSERT_TRUE(start());
    const Result<void> switched = output.switch_to(next({44'100, 2}));
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error(), ErrorCode::InvalidArgument);
    EXPECT_TRUE(next_log->destroyed);
    EXPECT_EQ(next_log->starts, 0);
    EXPECT_TRUE(old_log->running);
    EXPECT_EQ(old_log->stops, 0);

    const Result<void> channels = output.switch_to(next({48'000, 1}));
    EXPECT_EQ(channels.error(), ErrorCode::InvalidArgument);
    const Result<void> null = output.switch_to(nullptr);
    EXPECT_EQ(null.error(), ErrorCode::InvalidArgument);
    EXPECT_TRUE(old_log->running);
}

TEST_F(SwitchableOutputTest, SwitchBeforeStartOnlyExchangesTheOutput) {
    ASSERT_TRUE(output.switch_to(next()));
    EXPECT_TRUE(old_log->destroyed);
    EXPECT_EQ(old_log->starts, 0);
    EXPECT_EQ(next_log->starts, 0);
    ASSERT_TRUE(start());
    EXPECT_EQ(next_log->starts, 1);
    EXPECT_EQ(play(*next_log, 960)[0], 0.5f);
    EXPECT_EQ(pulls, 1);
}

TEST_F(SwitchableOutputTest, SwitchWhileStartedMovesTheCallbacksOver) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(output.switch_to(next()));
    EXPECT_EQ(old_log->stops, 1);
    EXPECT_TRUE(old_log->destroyed);
    EXPECT_TRUE(next_log->running);
    EXPECT_EQ(play(*next_log, 960)[0], 0.5f);
    next_log->on_error(ErrorCode::Unavailable);
    EXPECT_EQ(errors, 1);
    output.stop();
    EXPECT_EQ(next_log->stops, 1);
}

TEST_F(SwitchableOutputTest, SwitchToOutputThatWillNotStartRestartsTheOldOne) {
    ASSERT_TRUE(start());
    next_log->answer = ErrorCode::Internal;
    const Result<void> switched = output.switch_to(next());
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error(), ErrorCode::Internal);
    EXPECT_TRUE(next_log->destroyed);
    EXPECT_EQ(old_log->stops, 1);
    EXPECT_EQ(old_log->starts, 2);
    EXPECT_TRUE(old_log->running);
    EXPECT_FALSE(old_log->destroyed);
    // Still started, with the kept callbacks.
    EXPECT_EQ(play(*old_log, 960)[0], 0.5f);
    EXPECT_EQ(start().error(), ErrorCode::InvalidArgument);
}

TEST_F(SwitchableOutputTest, SecondStartIsRefusedWithoutTouchingTheInnerOutput) {
    ASSERT_TRUE(start());
    const Result<void> again = start();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), ErrorCode::InvalidArgument);
    EXPECT_EQ(old_log->starts, 1);
    EXPECT_EQ(old_log->stops, 0);
    EXPECT_TRUE(old_log->running);
}

TEST_F(SwitchableOutputTest, FailedStartIsReturnedAndKeepsNothing) {
    old_log->answer = ErrorCode::Unavailable;
    EXPECT_EQ(start().error(), ErrorCode::Unavailable);
    // Not started: a stop leaves the inner output alone.
    output.stop();
    EXPECT_EQ(old_log->stops, 0);
    old_log->answer = {};
    EXPECT_TRUE(start());
}

TEST_F(SwitchableOutputTest, DestructionStopsTheStartedOutput) {
    auto own_log = std::make_shared<FakeOutputLog>();
    {
        SwitchableOutput own(std::make_unique<FakeOutput>(own_log));
        ASSERT_TRUE(own.start([](std::span<float>, int64_t) {}, nullptr));
    }
    EXPECT_EQ(own_log->stops, 1);
    EXPECT_TRUE(own_log->destroyed);
}

// The old device's thread is still pulling while the owner switches; the
// new one takes over and the old one's pulls end with its stop.
TEST(SwitchableOutputThreads, SwitchWhileTheOldDevicePulls) {
    auto first = std::make_unique<testing::ThreadedOutput>();
    testing::ThreadedOutput* first_raw = first.get();
    SwitchableOutput output(std::move(first));
    std::atomic<uint64_t> pulls{0};
    ASSERT_TRUE(output.start([&](std::span<float> s, int64_t) { pulls++, s[0] = 0.0f; }, nullptr));
    while (first_raw->passes() < 3) std::this_thread::yield();
    for (int round = 0; round < 20; ++round) {
        auto next = std::make_unique<testing::ThreadedOutput>();
        testing::ThreadedOutput* next_raw = next.get();
        ASSERT_TRUE(output.switch_to(std::move(next)));
        while (next_raw->passes() < 3) std::this_thread::yield();
    }
    output.stop();
    const uint64_t at_stop = pulls.load();
    EXPECT_GE(at_stop, 63u);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(pulls.load(), at_stop);
}

}  // namespace
}  // namespace tolvenbridge
