#include "engine/src/devices/opus_codec.h"

#include "engine/src/devices/devices_testing.h"
#include "engine/src/devices/opus_lbrr.h"
#include "libkvel/core/logger_testing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace tolvenbridge {
namespace {

constexpr AudioFormat kMono48{48000, 1};

AudioEncoderConfig voice_config() {
    AudioEncoderConfig c;
    c.codec = 64;
    c.format = kMono48;
    c.bitrate = 64000;
    c.frame_duration = 20000;
    c.expected_loss = 15;
    return c;
}

std::unique_ptr<OpusAudioEncoder> encoder(const AudioEncoderConfig& config) {
    Result<std::unique_ptr<AudioEncoder>> made = make_audio_encoder(config);
    EXPECT_TRUE(made.ok());
    return std::unique_ptr<OpusAudioEncoder>(static_cast<OpusAudioEncoder*>(made.value().release()));
}

std::unique_ptr<AudioDecoder> decoder(AudioFormat format = kMono48) {
    AudioDecoderConfig config;
    config.codec = 64;
    config.format = format;
    Result<std::unique_ptr<AudioDecoder>> made = make_audio_decoder(config);
    EXPECT_TRUE(made.ok());
    return std::move(made).value();
}

AudioFrame block_of(AudioFormat format, const std::vector<float>& samples, int64_t time) {
    SampleBlock block(format, samples.size() / format.channels);
    std::memcpy(block.samples, samples.data(), samples.size() * sizeof(float));
    return block.stamp(time);
}

// Every packet an encode call hands out.
struct Packets {
    std::vector<EncodedFrame> list;
    PacketCallback callback() {
        return {this, [](void* self, const EncodedFrame& f) { static_cast<Packets*>(self)->list.push_back(f); }};
    }
};

// Voice through the publication's settings, 20 ms packets from 10 ms blocks.
std::vector<EncodedFrame> voice_packets(int seconds, const AudioEncoderConfig& config = voice_config()) {
    auto enc = encoder(config);
    const uint32_t rate = config.format.rate;
    const std::vector<float> sound = testing::voiced_speech(rate, config.format.channels, uint64_t{rate} * seconds);
    Packets out;
    const size_t chunk = rate / 100 * config.format.channels;
    for (size_t i = 0; i + chunk <= sound.size(); i += chunk) {
        const std::vector<float> part(sound.begin() + static_cast<long>(i), sound.begin() + static_cast<long>(i + chunk));
        EXPECT_TRUE(enc->encode(block_of(config.format, part, static_cast<int64_t>(i / config.format.channels) * 1'000'000 / rate),
                                out.callback())
                        .ok());
    }
    return out.list;
}

TEST(OpusCodec, FactoriesRefuseOutsideTheAllowedValues) {
    const std::vector<std::pair<const char*, std::function<void(AudioEncoderConfig&)>>> encoder_cases = {
        {"codec 1", [](AudioEncoderConfig& c) { c.codec = 1; }},
        {"44.1 kHz", [](AudioEncoderConfig& c) { c.format.rate = 44100; }},
        {"no channels", [](AudioEncoderConfig& c) { c.format.channels = 0; }},
        {"3 channels", [](AudioEncoderConfig& c) { c.format.channels = 3; }},
        {"30 ms frames", [](AudioEncoderConfig& c) { c.frame_duration = 30000; }},
        {"bitrate 5999", [](AudioEncoderConfig& c) { c.bitrate = 5999; }},
        {"bitrate 510001", [](AudioEncoderConfig& c) { c.bitrate = 510001; }},
        {"loss 101", [](AudioEncoderConfig& c) { c.expected_loss = 101; }},
    };
    for (const auto& [name, change] : encoder_cases) {
        SCOPED_TRACE(name);
        AudioEncoderConfig c = voice_config();
        change(c);
        const auto made = make_audio_encoder(c);
        ASSERT_FALSE(made.ok());
        EXPECT_EQ(made.error(), ErrorCode::InvalidArgument);
    }
    for (AudioEncoderConfig c : {voice_config()}) {
        for (uint32_t rate : {8000u, 12000u, 16000u, 24000u, 48000u}) {
            c.format = {rate, 2};
            c.bitrate = 6000;
            c.frame_duration = 60000;
            c.expected_loss = 100;
            EXPECT_TRUE(make_audio_encoder(c).ok()) << rate;
        }
    }
    const std::vector<std::pair<const char*, AudioDecoderConfig>> decoder_cases = {
        {"codec 1", {1, kMono48, {}}},
        {"44.1 kHz", {64, {44100, 1}, {}}},
        {"3 channels", {64, {48000, 3}, {}}},
    };
    for (const auto& [name, c] : decoder_cases) {
        SCOPED_TRACE(name);
        const auto made = make_audio_decoder(c);
        ASSERT_FALSE(made.ok());
        EXPECT_EQ(made.error(), ErrorCode::InvalidArgument);
    }
    const auto made = make_audio_decoder({64, {16000, 2}, {}});
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(made.value()->format().format, (AudioFormat{16000, 2}));
    EXPECT_FALSE(made.value()->format().name.empty());
}

struct EdgeCase {
    const char* name;
    std::function<void()> run;
};

TEST(OpusCodec, EdgeCases) {
    const std::vector<EdgeCase> cases = {
        {"480 frames give nothing, 480 more one packet stamped with the first block",
         [] {
             auto enc = encoder(voice_config());
             const std::vector<float> half = testing::voiced_speech(48000, 1, 480);
             Packets out;
             ASSERT_TRUE(enc->encode(block_of(kMono48, half, 1000), out.callback()).ok());
             EXPECT_TRUE(out.list.empty());
             EXPECT_EQ(enc->pending_frames(), 480u);
             ASSERT_TRUE(enc->encode(block_of(kMono48, half, 11000), out.callback()).ok());
             ASSERT_EQ(out.list.size(), 1u);
             EXPECT_EQ(out.list[0].timestamp, 1000);
             EXPECT_EQ(out.list[0].frame_number, 0);
             EXPECT_TRUE(out.list[0].key_frame);
             EXPECT_EQ(out.list[0].stream_id, 0u);
             EXPECT_GT(out.list[0].payload.size(), 2u);
             EXPECT_GE(out.list[0].payload.headroom(), 128u);
             EXPECT_EQ(enc->pending_frames(), 0u);
         }},
        {"2000 frames with nothing pending give two packets and leave 80",
         [] {
             auto enc = encoder(voice_config());
             Packets out;
             ASSERT_TRUE(enc->encode(block_of(kMono48, testing::voiced_speech(48000, 1, 2000), 5000), out.callback()).ok());
             ASSERT_EQ(out.list.size(), 2u);
             EXPECT_EQ(out.list[0].timestamp, 5000);
             EXPECT_EQ(out.list[1].timestamp, 25000);
             EXPECT_EQ(out.list[1].frame_number, 1);
             EXPECT_EQ(enc->pending_frames(), 80u);
             // The 80 frames begin the next packet, stamped at their own time.
             ASSERT_TRUE(enc->encode(block_of(kMono48, testing::voiced_speech(48000, 1, 880), 46666), out.callback()).ok());
             ASSERT_EQ(out.list.size(), 3u);
             EXPECT_EQ(out.list[2].timestamp, 45000);
         }},
        {"a 44.1 kHz block is refused and leaves the pending frames",
         [] {
             auto enc = encoder(voice_config());
             Packets out;
             ASSERT_TRUE(enc->encode(block_of(kMono48, testing::voiced_speech(48000, 1, 480), 0), out.callback()).ok());
             const Result<void> r = enc->encode(block_of({44100, 1}, testing::voiced_speech(44100, 1, 441), 0), out.callback());
             ASSERT_FALSE(r.ok());
             EXPECT_EQ(r.error(), ErrorCode::InvalidArgument);
             EXPECT_EQ(enc->pending_frames(), 480u);
             EXPECT_TRUE(out.list.empty());
         }},
        {"dtx hands out the first short packet of a silence, drops the rest, numbers stay contiguous",
         [] {
             AudioEncoderConfig c = voice_config();
             c.dtx = true;
             auto enc = encoder(c);
             Packets out;
             const std::vector<float> speech = testing::voiced_speech(48000, 1, 48000);
             const std::vector<float> silence(96000, 0.0f);
             ASSERT_TRUE(enc->encode(block_of(kMono48, speech, 0), out.callback()).ok());
             ASSERT_TRUE(enc->encode(block_of(kMono48, silence, 1'000'000), out.callback()).ok());
             ASSERT_TRUE(enc->encode(block_of(kMono48, speech, 3'000'000), out.callback()).ok());
             // 200 frames went in; the silence's repeats did not come out.
             ASSERT_LT(out.list.size(), 200u);
             int short_packets = 0;
             for (size_t i = 0; i < out.list.size(); ++i) {
                 EXPECT_EQ(out.list[i].frame_number, static_cast<int64_t>(i));
                 const bool is_short = out.list[i].payload.size() <= 2;
                 short_packets += is_short;
                 if (is_short && i > 0) {
                     EXPECT_GT(out.list[i - 1].payload.size(), 2u) << "two short packets in a row at " << i;
                 }
             }
             EXPECT_GE(short_packets, 1);
             EXPECT_GT(out.list.back().payload.size(), 2u);
             EXPECT_GE(out.list.back().timestamp, 3'000'000);
         }},
        {"bitrate and loss are held to their bounds",
         [] {
             // Stereo: libopus itself caps a mono stream at 300000.
             AudioEncoderConfig c = voice_config();
             c.format.channels = 2;
             auto enc = encoder(c);
             enc->set_bitrate(1000);
             EXPECT_EQ(enc->current_bitrate(), 6000);
             enc->set_bitrate(999999);
             EXPECT_EQ(enc->current_bitrate(), 510000);
             enc->set_bitrate(32000);
             EXPECT_EQ(enc->current_bitrate(), 32000);
             EXPECT_TRUE(enc->current_fec());
             enc->set_packet_loss(0);
             EXPECT_FALSE(enc->current_fec());
             EXPECT_EQ(enc->current_packet_loss(), 0);
             enc->set_packet_loss(150);
             EXPECT_TRUE(enc->current_fec());
             EXPECT_EQ(enc->current_packet_loss(), 100);
         }},
        {"2 ms of concealment is an empty frame",
         [] {
             auto dec = decoder();
             const Result<AudioFrame> got = dec->conceal(2000, 7, nullptr);
             ASSERT_TRUE(got.ok());
             EXPECT_TRUE(got.value().empty());
             EXPECT_EQ(got.value().format, (AudioFormat{}));
             EXPECT_EQ(dec->stats().concealed, 0);
         }},
        {"25 ms of concealment is 1200 frames, the last 960 repaired from the next packet's redundancy",
         [] {
             const std::vector<EncodedFrame> packets = voice_packets(2);
             // A packet with redundancy well into the speech.
             size_t next = 0;
             for (size_t i = 20; i < packets.size() && next == 0; ++i) {
                 const Result<bool> lbrr = opus_packet_has_lbrr({packets[i].payload.data(), packets[i].payload.size()});
                 if (lbrr.ok() && lbrr.value()) next = i;
             }
             ASSERT_NE(next, 0u);
             auto dec = decoder();
             for (size_t i = 0; i + 1 < next; ++i) ASSERT_TRUE(dec->decode(packets[i]).ok());
             const AudioDecoderStats before = dec->stats();
             const Result<AudioFrame> got = dec->conceal(25000, 123, &packets[next]);
             ASSERT_TRUE(got.ok());
             EXPECT_EQ(got.value().frames, 1200u);
             EXPECT_EQ(got.value().time, 123);
             EXPECT_EQ(got.value().format, kMono48);
             EXPECT_EQ(dec->stats().repaired - before.repaired, 20000);
             EXPECT_EQ(dec->stats().concealed - before.concealed, 5000);
         }},
        {"25 ms before a packet without redundancy is all concealed",
         [] {
             AudioEncoderConfig c = voice_config();
             c.expected_loss = 0;
             const std::vector<EncodedFrame> packets = voice_packets(1, c);
             auto dec = decoder();
             for (size_t i = 0; i < 20; ++i) ASSERT_TRUE(dec->decode(packets[i]).ok());
             const Result<AudioFrame> got = dec->conceal(25000, 0, &packets[21]);
             ASSERT_TRUE(got.ok());
             EXPECT_EQ(got.value().frames, 1200u);
             EXPECT_EQ(dec->stats().repaired, 0);
             EXPECT_EQ(dec->stats().concealed, 25000);
         }},
        {"a zero-length payload is malformed and leaves the decoder as it was",
         [] {
             const std::vector<EncodedFrame> packets = voice_packets(1);
             auto touched = decoder();
             auto untouched = decoder();
             for (size_t i = 0; i < 10; ++i) {
                 ASSERT_TRUE(touched->decode(packets[i]).ok());
                 ASSERT_TRUE(untouched->decode(packets[i]).ok());
             }
             EncodedFrame empty;
             empty.payload = Buffer::allocate(16, 128);
             const Result<AudioFrame> got = touched->decode(empty);
             ASSERT_FALSE(got.ok());
             EXPECT_EQ(got.error(), ErrorCode::Malformed);
             for (size_t i = 10; i < 20; ++i) {
                 const Result<AudioFrame> a = touched->decode(packets[i]);
                 const Result<AudioFrame> b = untouched->decode(packets[i]);
                 ASSERT_TRUE(a.ok() && b.ok());
                 ASSERT_EQ(a.value().frames, b.value().frames);
                 EXPECT_EQ(std::memcmp(a.value().samples, b.value().samples, a.value().frames * sizeof(float)), 0);
             }
             EXPECT_EQ(touched->stats().decoded, untouched->stats().decoded);
         }},
        {"a packet with broken framing is malformed",
         [] {
             auto dec = decoder();
             EncodedFrame broken;
             broken.payload = Buffer::copy_of(libkvel::ByteView{reinterpret_cast<const uint8_t*>("\x0b\x00"), 2});
             const Result<AudioFrame> got = dec->decode(broken);
             ASSERT_FALSE(got.ok());
             EXPECT_EQ(got.error(), ErrorCode::Malformed);
             EXPECT_EQ(dec->stats().decoded, 0);
         }},
        {"a packet whose frames libopus cannot split is malformed, logged at debug with its number",
         [] {
             auto dec = decoder();
             libkvel::LogCapture capture;
             EncodedFrame odd;
             odd.frame_number = 7;
             // Two equal frames cannot share an odd number of bytes.
             odd.payload = Buffer::copy_of(libkvel::ByteView{reinterpret_cast<const uint8_t*>("\x09\x40\x00\x00"), 4});
             const Result<AudioFrame> got = dec->decode(odd);
             ASSERT_FALSE(got.ok());
             EXPECT_EQ(got.error(), ErrorCode::Malformed);
             EXPECT_NE(capture.text().find("frame 7 failed to decode: corrupted stream"), std::string::npos)
                 << capture.text();
             EXPECT_EQ(dec->stats().decoded, 0);
         }},
        {"a decoded packet is stamped with its time and counted",
         [] {
             const std::vector<EncodedFrame> packets = voice_packets(1);
             auto dec = decoder({24000, 2});
             const Result<AudioFrame> got = dec->decode(packets[3]);
             ASSERT_TRUE(got.ok());
             EXPECT_EQ(got.value().frames, 480u);
             EXPECT_EQ(got.value().format, (AudioFormat{24000, 2}));
             EXPECT_EQ(got.value().time, packets[3].timestamp);
             EXPECT_EQ(dec->stats().decoded, 20000);
         }},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
    }
}

// Random loss at the rate the publication expects: what the decoder counts
// as repaired is exactly the lost packets whose successor arrived carrying
// redundancy, and the rest is concealed.
TEST(OpusCodec, LossRepairMatchesTheRedundancyCarried) {
    const std::vector<EncodedFrame> packets = voice_packets(10);
    ASSERT_EQ(packets.size(), 500u);
    std::mt19937 random(46);
    std::bernoulli_distribution lost_draw(0.15);
    std::vector<bool> lost(packets.size());
    for (size_t i = 1; i < packets.size(); ++i) lost[i] = lost_draw(random);

    auto dec = decoder();
    int64_t repaired = 0, concealed = 0, decoded = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        if (!lost[i]) {
            ASSERT_TRUE(dec->decode(packets[i]).ok());
            decoded += 20000;
            continue;
        }
        const EncodedFrame* next = i + 1 < packets.size() && !lost[i + 1] ? &packets[i + 1] : nullptr;
        const Result<AudioFrame> got = dec->conceal(20000, packets[i].timestamp, next);
        ASSERT_TRUE(got.ok());
        ASSERT_EQ(got.value().frames, 960u);
        bool carried = false;
        if (next != nullptr) {
            const Result<bool> lbrr = opus_packet_has_lbrr({next->payload.data(), next->payload.size()});
            ASSERT_TRUE(lbrr.ok());
            carried = lbrr.value();
        }
        (carried ? repaired : concealed) += 20000;
    }
    EXPECT_GT(repaired, 0);
    EXPECT_GT(concealed, 0);
    EXPECT_EQ(dec->stats().repaired, repaired);
    EXPECT_EQ(dec->stats().concealed, concealed);
    EXPECT_EQ(dec->stats().decoded, decoded);
}

}  // namespace
}  // namespace tolvenbridge
