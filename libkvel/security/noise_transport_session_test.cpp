#include "libkvel/security/noise_transport_session.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "libkvel/crypto/hmac.h"
#include "libkvel/crypto/sha256.h"
#include "libkvel/security/test_support.h"

namespace libkvel {
namespace {

using test_support::from_hex;
using test_support::handshake_in_memory;
using test_support::SessionPair;
using test_support::to_hex;

const Bytes kHeader = {0x40, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x01, 0x02};

Bytes sealed_copy(const Session& session, uint64_t number, ByteView header, const Bytes& plaintext) {
    Bytes data = plaintext;
    data.resize(plaintext.size() + session.overhead());
    session.seal(number, header, data.data(), plaintext.size());
    return data;
}

TEST(NoiseTransportSession, EachEndOpensWhatTheOtherSealed) {
    const SessionPair pair = handshake_in_memory();
    const Bytes plaintext = {'f', 'r', 'a', 'm', 'e', 0x00, 0xff};
    for (uint64_t number : {uint64_t{0}, uint64_t{1}, uint64_t{0x0102030405060708}}) {
        SCOPED_TRACE(number);
        for (const Bytes& header : {Bytes{}, kHeader}) {
            Bytes data = sealed_copy(*pair.initiator, number, header, plaintext);
            EXPECT_EQ(data.size(), plaintext.size() + 16);
            EXPECT_NE(to_hex(data.data(), plaintext.size()), to_hex(plaintext));
            std::optional<size_t> opened = pair.responder->open(number, header, data.data(), data.size());
            ASSERT_TRUE(opened.has_value());
            EXPECT_EQ(*opened, plaintext.size());
            EXPECT_EQ(to_hex(data.data(), *opened), to_hex(plaintext));

            data = sealed_copy(*pair.responder, number, header, plaintext);
            opened = pair.initiator->open(number, header, data.data(), data.size());
            ASSERT_TRUE(opened.has_value());
            EXPECT_EQ(to_hex(data.data(), *opened), to_hex(plaintext));
        }
    }
}

TEST(NoiseTransportSession, RefusedOpensLeaveTheBufferUnchanged) {
    const SessionPair pair = handshake_in_memory();
    const Bytes plaintext(40, 0x3c);
    const Bytes sealed = sealed_copy(*pair.initiator, 7, kHeader, plaintext);
    struct Row {
        const char* name;
        const Session* opener;
        uint64_t number;
        size_t header_byte;  // npos: the header as sealed
        size_t data_byte;    // npos: the data as sealed
    };
    constexpr size_t kNone = std::string::npos;
    const Row rows[] = {
        {"another number", pair.responder.get(), 8, kNone, kNone},
        {"header differs in one byte", pair.responder.get(), 7, 3, kNone},
        {"ciphertext byte changed", pair.responder.get(), 7, kNone, 0},
        {"last ciphertext byte changed", pair.responder.get(), 7, kNone, plaintext.size() - 1},
        {"tag byte changed", pair.responder.get(), 7, kNone, sealed.size() - 1},
        {"the sealer's own session", pair.initiator.get(), 7, kNone, kNone},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes header = kHeader;
        Bytes data = sealed;
        if (row.header_byte != kNone) header[row.header_byte] ^= 0x01;
        if (row.data_byte != kNone) data[row.data_byte] ^= 0x80;
        const Bytes before = data;
        EXPECT_FALSE(row.opener->open(row.number, header, data.data(), data.size()).has_value());
        EXPECT_EQ(data, before);
    }
}

TEST(NoiseTransportSession, ShortInputsAndEmptyPlaintext) {
    const SessionPair pair = handshake_in_memory();
    Bytes fifteen(15, 0);
    EXPECT_FALSE(pair.responder->open(0, {}, fifteen.data(), fifteen.size()).has_value());
    Bytes tag_only = sealed_copy(*pair.initiator, 0, {}, {});
    ASSERT_EQ(tag_only.size(), 16u);
    const std::optional<size_t> opened = pair.responder->open(0, {}, tag_only.data(), tag_only.size());
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, 0u);
}

TEST(NoiseTransportSession, LowestAndHighestNumbersAreValidAndDiffer) {
    const SessionPair pair = handshake_in_memory();
    const Bytes plaintext(32, 0xa5);
    const uint64_t highest = std::numeric_limits<uint64_t>::max();
    Bytes low = sealed_copy(*pair.initiator, 0, {}, plaintext);
    Bytes high = sealed_copy(*pair.initiator, highest, {}, plaintext);
    EXPECT_NE(low, high);
    EXPECT_TRUE(pair.responder->open(0, {}, low.data(), low.size()).has_value());
    EXPECT_TRUE(pair.responder->open(highest, {}, high.data(), high.size()).has_value());
}

// A batch gives what seal and header_mask give one by one (the base class's
// loop), and the peer opens each packet; sizes around a full datagram, more
// packets than one pass of masks, some without a sample.
TEST(NoiseTransportSession, SealPacketsMatchesSealingOneByOne) {
    const SessionPair pair = handshake_in_memory();
    constexpr size_t kCount = 21;
    std::vector<Bytes> batch(kCount), single(kCount);
    std::vector<PacketSeal> seals(kCount);
    uint8_t masks[kCount][5] = {}, single_masks[kCount][5] = {};
    const Bytes header = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    for (size_t i = 0; i < kCount; ++i) {
        const size_t length = i % 4 == 0 ? 1200 : 40 + 61 * i;
        batch[i] = Bytes(length + kNoiseTagSize, static_cast<uint8_t>(i));
        single[i] = batch[i];
        const bool sampled = i % 6 != 5;
        seals[i] = {1000 + i, ByteView(header), batch[i].data(), length, sampled ? batch[i].data() + 3 : nullptr,
                    masks[i]};
    }
    pair.initiator->seal_packets(seals.data(), kCount);
    for (size_t i = 0; i < kCount; ++i) {
        SCOPED_TRACE(i);
        const size_t length = batch[i].size() - kNoiseTagSize;
        pair.initiator->seal(1000 + i, ByteView(header), single[i].data(), length);
        EXPECT_EQ(batch[i], single[i]);
        if (i % 6 != 5) pair.initiator->header_mask(true, single[i].data() + 3, single_masks[i]);
        EXPECT_EQ(to_hex(masks[i], 5), to_hex(single_masks[i], 5));
        EXPECT_EQ(pair.responder->open(1000 + i, ByteView(header), batch[i].data(), batch[i].size()), length);
    }
}

// An open batch gives what open gives one by one (the base class's loop):
// more packets than one AEAD batch, and among good ones a changed byte, a
// wrong number, the other direction's packet and one shorter than a tag,
// each of which fails alone and is left as open leaves it.
TEST(NoiseTransportSession, OpenPacketsMatchesOpeningOneByOne) {
    const SessionPair pair = handshake_in_memory();
    constexpr size_t kCount = 21;
    const Bytes header = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    std::vector<Bytes> batch(kCount), single(kCount);
    std::vector<PacketOpen> opens(kCount);
    for (size_t i = 0; i < kCount; ++i) {
        const Bytes plaintext(i % 4 == 0 ? 1200 : 40 + 61 * i, static_cast<uint8_t>(i));
        const Session& sender = i == 9 ? *pair.responder : *pair.initiator;
        batch[i] = sealed_copy(sender, 1000 + i, ByteView(header), plaintext);
        if (i == 3) batch[i][100] ^= 0x04;
        single[i] = batch[i];
        const size_t length = i == 17 ? kNoiseTagSize - 1 : batch[i].size();
        opens[i] = {i == 6 ? 999u : 1000 + i, ByteView(header), batch[i].data(), length, size_t{12345}};
    }
    pair.responder->open_packets(opens.data(), kCount);
    for (size_t i = 0; i < kCount; ++i) {
        SCOPED_TRACE(i);
        const auto alone = pair.responder->open(opens[i].number, ByteView(header), single[i].data(), opens[i].length);
        EXPECT_EQ(opens[i].plain, alone);
        EXPECT_EQ(alone.has_value(), i != 3 && i != 6 && i != 9 && i != 17);
        EXPECT_EQ(batch[i], single[i]);
    }
}

// Sealing from one buffer into another gives the bytes sealing in place
// gives and leaves the plaintext as it was; the generic form (a copy, then
// seal) agrees with it.
TEST(NoiseTransportSession, SealIntoMatchesSealingInPlace) {
    const SessionPair pair = handshake_in_memory();
    const Session& generic_base = *pair.initiator;
    for (size_t length : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{1020}, size_t{16384}}) {
        SCOPED_TRACE(length);
        Bytes plaintext(length);
        for (size_t i = 0; i < length; ++i) plaintext[i] = static_cast<uint8_t>(i * 13 + 5);
        const Bytes kept = plaintext;
        const Bytes in_place = sealed_copy(*pair.initiator, 77, ByteView(kHeader), plaintext);
        Bytes out(length + kNoiseTagSize, 0xEE);
        pair.initiator->seal_into(77, ByteView(kHeader), plaintext.data(), length, out.data());
        EXPECT_EQ(out, in_place);
        EXPECT_EQ(plaintext, kept);
        Bytes generic(length + kNoiseTagSize, 0xEE);
        generic_base.Session::seal_into(77, ByteView(kHeader), plaintext.data(), length, generic.data());
        EXPECT_EQ(generic, in_place);
        EXPECT_EQ(pair.responder->open(77, ByteView(kHeader), out.data(), out.size()), length);
    }
}

TEST(NoiseTransportSession, HeaderMasksMatchAcrossTheLinkAndDifferByDirection) {
    const SessionPair pair = handshake_in_memory();
    uint8_t sample[16];
    for (size_t i = 0; i < sizeof sample; ++i) sample[i] = static_cast<uint8_t>(0x90 + i);
    uint8_t sent[5], received[5], back[5], back_received[5];
    pair.initiator->header_mask(true, sample, sent);
    pair.responder->header_mask(false, sample, received);
    pair.responder->header_mask(true, sample, back);
    pair.initiator->header_mask(false, sample, back_received);
    EXPECT_EQ(to_hex(sent, 5), to_hex(received, 5));
    EXPECT_EQ(to_hex(back, 5), to_hex(back_received, 5));
    EXPECT_NE(to_hex(sent, 5), to_hex(back, 5));

    // The header-protection key is HMAC-SHA256 of the transport key over the label.
    static constexpr char kLabel[] = "libkvel header protection";
    uint8_t key[32];
    hmac_sha256(NoiseTestSeam::send_key(*pair.initiator), 32, reinterpret_cast<const uint8_t*>(kLabel),
                sizeof kLabel - 1, key);
    NoiseSessionAdapter& probe = *pair.responder;
    NoiseTestSeam::set_header_keys(probe, key, key);
    uint8_t from_label[5];
    probe.header_mask(true, sample, from_label);
    EXPECT_EQ(to_hex(from_label, 5), to_hex(sent, 5));
}

// A read batch's masks, each direction, for counts around one pass of the
// cipher (sixteen): what header_mask gives one by one, in order.
TEST(NoiseTransportSession, HeaderMasksOfABatchMatchOneByOne) {
    const SessionPair pair = handshake_in_memory();
    const Bytes samples = test_support::seeded_bytes(16 * 40, 9);
    for (bool sending : {true, false}) {
        for (size_t count : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{40}}) {
            SCOPED_TRACE(std::string(sending ? "sending, " : "receiving, ") + std::to_string(count));
            std::vector<const uint8_t*> at(count);
            for (size_t i = 0; i < count; ++i) at[i] = samples.data() + 16 * i;
            std::vector<std::array<uint8_t, 5>> batch(count), single(count);
            pair.responder->header_masks(sending, at.data(), reinterpret_cast<uint8_t(*)[5]>(batch.data()), count);
            for (size_t i = 0; i < count; ++i) {
                pair.responder->header_mask(sending, at[i], single[i].data());
                ASSERT_EQ(to_hex(batch[i].data(), 5), to_hex(single[i].data(), 5)) << "mask " << i;
            }
        }
    }
}

// RFC 9001, appendix A.5: ChaCha20 header protection of a short-header packet.
// The session holds a link's keys for the link's life; once destroyed, none
// of them (transport or header protection) is left in its bytes.
TEST(NoiseTransportSession, DestructionLeavesNoKey) {
    static constexpr char kLabel[] = "libkvel header protection";
    const Bytes send_key = test_support::seeded_bytes(32, 3);
    const Bytes receive_key = test_support::seeded_bytes(32, 4);
    Bytes send_header(32), receive_header(32);
    hmac_sha256(send_key.data(), 32, reinterpret_cast<const uint8_t*>(kLabel), sizeof kLabel - 1,
                send_header.data());
    hmac_sha256(receive_key.data(), 32, reinterpret_cast<const uint8_t*>(kLabel), sizeof kLabel - 1,
                receive_header.data());
    CipherState send, receive;
    send.initialize_key(send_key.data());
    receive.initialize_key(receive_key.data());
    test_support::Remains<NoiseSessionAdapter> session;
    session.make(send, receive, PeerId{});
    const test_support::Leftovers found = leftovers(session,
                                                    {{"send key", send_key},
                                                     {"receive key", receive_key},
                                                     {"send header key", send_header},
                                                     {"receive header key", receive_header}},
                                                    [&] { session.destroy(); });
    EXPECT_EQ(found.absent_while_alive, std::vector<std::string>{});
    EXPECT_EQ(found.left, std::vector<std::string>{});
}

TEST(NoiseTransportSession, HeaderMaskReproducesQuicChaCha20Example) {
    SessionPair pair = handshake_in_memory();
    const Bytes hp = from_hex("25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
    const Bytes sample = from_hex("5e5cd55c41f69080575d7999c25a5bfb");
    const Bytes other(32, 0x11);
    for (bool sending : {true, false}) {
        SCOPED_TRACE(sending ? "sending" : "receiving");
        NoiseTestSeam::set_header_keys(*pair.initiator, sending ? hp.data() : other.data(),
                                       sending ? other.data() : hp.data());
        uint8_t mask[5];
        pair.initiator->header_mask(sending, sample.data(), mask);
        EXPECT_EQ(to_hex(mask, 5), "aefefe7d03");
    }
}

TEST(NoiseTransportSession, DescribesItself) {
    const SessionPair pair = handshake_in_memory();
    EXPECT_EQ(pair.initiator->overhead(), 16u);
    EXPECT_TRUE(pair.initiator->encrypted());
    uint8_t digest[32];
    sha256(digest, pair.responder_static.public_key, 32);
    EXPECT_EQ(to_hex(pair.initiator->peer_id().bytes.data(), 32), to_hex(digest, 32));
    EXPECT_EQ(pair.responder->peer_id(), PeerId::from_public_key(ByteView(pair.initiator_static.public_key, 32)));
}

}  // namespace
}  // namespace libkvel
