#include "engine/src/devices/audio_frame.h"

#include <gtest/gtest.h>

namespace tolvenbridge {
namespace {

TEST(AudioFrameTest, SampleBlockHoldsFramesTimesChannelsFloatsAndStampEmptiesIt) {
    BufferPool pool(1 << 20, 1 << 16);
    SampleBlock block({48000, 2}, 480, pool);
    EXPECT_EQ(block.storage.size(), 3840u);
    EXPECT_EQ(block.storage.headroom(), 0u);
    EXPECT_EQ(block.sample_span().size(), 960u);
    float* samples = block.samples;
    for (float& s : block.sample_span()) s = 0.25f;

    AudioFrame frame = block.stamp(123456);
    EXPECT_EQ(frame.format, (AudioFormat{48000, 2}));
    EXPECT_EQ(frame.frames, 480u);
    EXPECT_EQ(frame.samples, samples);
    EXPECT_EQ(frame.time, 123456);
    EXPECT_EQ(frame.sample_span().size(), 960u);
    EXPECT_EQ(frame.sample_span()[959], 0.25f);
    EXPECT_EQ(block.format, AudioFormat{});
    EXPECT_EQ(block.frames, 0u);
    EXPECT_EQ(block.samples, nullptr);
    EXPECT_EQ(block.storage.data(), nullptr);
    EXPECT_EQ(pool.stats().blocks_in_use, 1u);
}

TEST(AudioFrameTest, CopiesShareTheSamplesAndMovesEmptyTheSource) {
    BufferPool pool(1 << 20, 1 << 16);
    AudioFrame a = SampleBlock({16000, 1}, 160, pool).stamp(7);
    AudioFrame b = a;
    EXPECT_EQ(b.samples, a.samples);
    EXPECT_EQ(pool.stats().blocks_in_use, 1u);
    AudioFrame c = std::move(a);
    EXPECT_EQ(c.samples, b.samples);
    EXPECT_EQ(c.time, 7);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.samples, nullptr);
    EXPECT_EQ(a.format, AudioFormat{});
    b = AudioFrame();
    c = AudioFrame();
    EXPECT_EQ(pool.stats().blocks_in_use, 0u) << "the last copy returns the block";
}

TEST(AudioFrameTest, FormatsAreEqualOnlyWhenBothFieldsAre) {
    EXPECT_EQ((AudioFormat{48000, 2}), (AudioFormat{48000, 2}));
    EXPECT_NE((AudioFormat{48000, 2}), (AudioFormat{48000, 1}));
    EXPECT_NE((AudioFormat{44100, 2}), (AudioFormat{48000, 2}));
}

}  // namespace
}  // namespace tolvenbridge
