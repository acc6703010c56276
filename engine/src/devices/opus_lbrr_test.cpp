#include "engine/src/devices/opus_lbrr.h"

#include "engine/src/devices/devices_testing.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvenbridge {
namespace {

// TOC bytes: configuration << 3 | stereo << 2 | framing code.
constexpr uint8_t toc(uint8_t config, bool stereo, uint8_t code) {
    return static_cast<uint8_t>(config << 3 | (stereo ? 4 : 0) | code);
}

struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    std::optional<bool> expected;  // none: malformed
};

TEST(OpusLbrr, FramingAndHeaderBits) {
    // Configuration 1 is SILK-only narrowband 20 ms, 3 is 60 ms, 13 hybrid
    // super-wideband 20 ms, 31 CELT-only fullband 20 ms. The header bits are
    // the first byte's top bits: per channel the voice flags, then the flag.
    const std::vector<Case> cases = {
        {"empty packet", {}, std::nullopt},
        {"celt only, top bits set", {toc(31, false, 0), 0xff, 0xff}, false},
        {"silk 20 ms, flag set", {toc(1, false, 0), 0x40, 0x00}, true},
        {"silk 20 ms, voice only", {toc(1, false, 0), 0x80, 0x00}, false},
        {"silk 20 ms, empty frame", {toc(1, false, 0)}, false},
        {"silk 60 ms, flag after three voice bits", {toc(3, false, 0), 0x10}, true},
        {"silk 60 ms, voice bits only", {toc(3, false, 0), 0xe0}, false},
        {"stereo, side channel's flag", {toc(1, true, 0), 0x10}, true},
        {"stereo, neither flag", {toc(1, true, 0), 0xa0}, false},
        {"hybrid, flag set", {toc(13, false, 0), 0x40, 0x12}, true},
        {"code 1, first of two halves", {toc(1, false, 1), 0x40, 0x00}, true},
        {"code 1, second half only", {toc(1, false, 1), 0x00, 0x40}, false},
        {"code 1, odd length", {toc(1, false, 1), 0x40, 0x00, 0x00}, std::nullopt},
        {"code 2, first frame of one byte", {toc(1, false, 2), 1, 0x40, 0x00, 0x00}, true},
        {"code 2, empty first frame", {toc(1, false, 2), 0, 0x40}, false},
        {"code 2, length past the end", {toc(1, false, 2), 5, 0x40}, std::nullopt},
        {"code 2, two-byte length past the end", {toc(1, false, 2), 252, 1, 0x40}, std::nullopt},
        {"code 2, length byte missing", {toc(1, false, 2)}, std::nullopt},
        {"code 3, no count byte", {toc(1, false, 3)}, std::nullopt},
        {"code 3, no frames", {toc(1, false, 3), 0x00, 0x40}, std::nullopt},
        {"code 3, over 120 ms", {toc(1, false, 3), 7, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
        {"code 3 cbr, two frames", {toc(1, false, 3), 2, 0x40, 0x00}, true},
        {"code 3 cbr, uneven split", {toc(1, false, 3), 2, 0x40, 0x00, 0x00}, std::nullopt},
        {"code 3 cbr, padding before the frames", {toc(1, false, 3), 0x42, 2, 0x40, 0x00, 0xaa, 0xbb}, true},
        {"code 3, padding past the end", {toc(1, false, 3), 0x41, 200, 0x40}, std::nullopt},
        {"code 3, padding length cut off", {toc(1, false, 3), 0x41, 255}, std::nullopt},
        {"code 3 vbr, first length then frames", {toc(1, false, 3), 0x82, 1, 0x00, 0x40}, false},
        {"code 3 vbr, empty first frame", {toc(1, false, 3), 0x82, 0, 0x40}, false},
        {"code 3 vbr, lengths past the end", {toc(1, false, 3), 0x83, 3, 3, 0x40}, std::nullopt},
        {"code 3 vbr, length cut off", {toc(1, false, 3), 0x82}, std::nullopt},
        {"frame over 1275 bytes", [] {
             std::vector<uint8_t> p(1277, 0);
             p[0] = toc(1, false, 0);
             return p;
         }(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<bool> got = opus_packet_has_lbrr(c.packet);
        if (!c.expected) {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), ErrorCode::Malformed);
        } else {
            ASSERT_TRUE(got.ok());
            EXPECT_EQ(got.value(), *c.expected);
        }
    }
}

// The header bits are the first symbols of the frame and have probability
// one half, so the range decoder must give back the first byte's top bits,
// whatever the bytes after it hold.
TEST(OpusLbrr, RangeDecoderGivesTheFirstByteTopBits) {
    for (uint8_t config : {0, 1, 2, 3, 12, 15}) {
        const unsigned silk_frames = config < 12 && (config & 3) >= 2 ? (config & 3) : 1;
        for (bool stereo : {false, true}) {
            for (unsigned b = 0; b < 256; ++b) {
                for (uint8_t after : {0x00, 0x5a, 0xff}) {
                    const std::vector<uint8_t> packet = {toc(config, stereo, 0), static_cast<uint8_t>(b), after, after};
                    bool expected = (b >> (7 - silk_frames)) & 1;
                    if (stereo) expected = expected || ((b >> (6 - 2 * silk_frames)) & 1);
                    const Result<bool> got = opus_packet_has_lbrr(packet);
                    ASSERT_TRUE(got.ok());
                    ASSERT_EQ(got.value(), expected) << "config " << int{config} << " stereo " << stereo << " byte " << b;
                }
            }
        }
    }
}

struct EncoderDeleter {
    void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};
struct DecoderDeleter {
    void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};

// Whether decoding the packet's redundancy changes anything against plain
// concealment, from copies of one decoder state: libopus conceals a frame
// whose redundancy flag is clear, so the two agree exactly then.
bool redundancy_decodes(const std::vector<uint8_t>& state, int channels, const std::vector<uint8_t>& packet) {
    const int n = opus_packet_get_nb_samples(packet.data(), static_cast<opus_int32>(packet.size()), 48000);
    std::vector<uint8_t> a = state, b = state;
    std::vector<float> fec(static_cast<size_t>(n) * channels), plc(fec.size());
    EXPECT_EQ(opus_decode_float(reinterpret_cast<OpusDecoder*>(a.data()), packet.data(),
                                static_cast<opus_int32>(packet.size()), fec.data(), n, 1),
              n);
    EXPECT_EQ(opus_decode_float(reinterpret_cast<OpusDecoder*>(b.data()), nullptr, 0, plc.data(), n, 0), n);
    return std::memcmp(fec.data(), plc.data(), fec.size() * sizeof(float)) != 0;
}

struct LibopusCase {
    int channels;
    int frame_ms;
    bool fec;
    int loss;
};

// Packets libopus made, read by the reader and checked against what the
// decoder finds in them.
TEST(OpusLbrr, AgreesWithWhatLibopusPutIn) {
    std::vector<LibopusCase> cases;
    for (int channels : {1, 2}) {
        for (int frame_ms : {10, 20, 40, 60}) {
            for (bool fec : {false, true}) {
                for (int loss : {0, 15}) cases.push_back({channels, frame_ms, fec, loss});
            }
        }
    }
    for (const LibopusCase& c : cases) {
        const std::string name = std::to_string(c.channels) + " channels, " + std::to_string(c.frame_ms) + " ms, fec " +
                                 std::to_string(c.fec) + ", loss " + std::to_string(c.loss);
        SCOPED_TRACE(name);
        int error = 0;
        std::unique_ptr<OpusEncoder, EncoderDeleter> enc(
            opus_encoder_create(48000, c.channels, OPUS_APPLICATION_VOIP, &error));
        ASSERT_EQ(error, OPUS_OK);
        opus_encoder_ctl(enc.get(), OPUS_SET_BITRATE(24000 * c.channels));
        opus_encoder_ctl(enc.get(), OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
        opus_encoder_ctl(enc.get(), OPUS_SET_INBAND_FEC(c.fec ? 1 : 0));
        opus_encoder_ctl(enc.get(), OPUS_SET_PACKET_LOSS_PERC(c.loss));
        const int frame = 48 * c.frame_ms;
        const int count = 2400 / c.frame_ms;  // 2.4 s
        const std::vector<float> sound =
            testing::voiced_speech(48000, static_cast<uint8_t>(c.channels), static_cast<uint64_t>(frame) * count);

        std::vector<uint8_t> state(static_cast<size_t>(opus_decoder_get_size(c.channels)));
        ASSERT_EQ(opus_decoder_init(reinterpret_cast<OpusDecoder*>(state.data()), 48000, c.channels), OPUS_OK);
        std::vector<float> out(static_cast<size_t>(frame) * c.channels);
        int with_redundancy = 0;
        int last_config = -1;
        int compared = 0;
        for (int i = 0; i < count; ++i) {
            std::vector<uint8_t> packet(4000);
            const int size = opus_encode_float(enc.get(), sound.data() + static_cast<size_t>(i) * frame * c.channels,
                                               frame, packet.data(), 4000);
            ASSERT_GT(size, 0);
            packet.resize(static_cast<size_t>(size));
            const Result<bool> read = opus_packet_has_lbrr(packet);
            ASSERT_TRUE(read.ok()) << "packet " << i;
            // Across a change of mode or bandwidth the redundancy path resets
            // the decoder where concealment does not, so the two differ
            // without redundancy: only like follows like is compared.
            if (i > 0 && packet[0] >> 3 == last_config) {
                EXPECT_EQ(read.value(), redundancy_decodes(state, c.channels, packet)) << "packet " << i;
                ++compared;
            }
            if (!(c.fec && c.loss > 0)) {
                EXPECT_FALSE(read.value()) << "packet " << i;
            }
            with_redundancy += read.value();
            // Every cut of the packet, each an exact-size copy for the
            // sanitizers: refused or answered, never read past. A one-frame
            // packet's flags sit in its second byte, so any cut that keeps
            // that byte answers the same.
            for (size_t cut = 0; cut < packet.size(); ++cut) {
                const std::unique_ptr<uint8_t[]> exact(new uint8_t[cut]);
                std::memcpy(exact.get(), packet.data(), cut);
                const Result<bool> part = opus_packet_has_lbrr({exact.get(), cut});
                if ((packet[0] & 3) == 0 && cut >= 2) {
                    ASSERT_TRUE(part.ok());
                    EXPECT_EQ(part.value(), read.value()) << "packet " << i << " cut to " << cut;
                }
            }
            last_config = packet[0] >> 3;
            ASSERT_EQ(opus_decode_float(reinterpret_cast<OpusDecoder*>(state.data()), packet.data(), size, out.data(),
                                        frame, 0),
                      frame);
        }
        EXPECT_GT(compared, count * 3 / 4);
        // Speech with loss expected and FEC on: libopus sends redundancy.
        if (c.fec && c.loss > 0) {
            EXPECT_GT(with_redundancy, count / 2);
        }
    }
}

}  // namespace
}  // namespace tolvenbridge
