#include "engine/src/media/sframe.h"

#include "engine/src/media/session_records.h"
#include "libkvel/crypto/aead.h"
#include "engine/src/media/media_testing.h"
#include "libkvel/security/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace tolvenbridge {
namespace {

using libkvel::Bytes;
using libkvel::ByteView;
using libkvel::test_support::from_hex;
using libkvel::test_support::seeded_bytes;
using libkvel::test_support::to_hex;
using testing::hex_of;
using testing::view_of;


// RFC 9605's published vectors, copied into testdata/ with their licence.
const nlohmann::json& vectors() {
    static const nlohmann::json json = [] {
        std::ifstream in(std::string(TB_SOURCE_DIR) + "/engine/src/media/testdata/sframe/test-vectors.json");
        if (!in) throw std::runtime_error("cannot open the SFrame test vectors");
        return nlohmann::json::parse(in);
    }();
    return json;
}

Bytes hex_field(const nlohmann::json& v, const char* name) { return from_hex(v.at(name).get<std::string>()); }

SFrame fixed_key(uint64_t key_id) {
    SFrameBaseKey base;
    for (size_t i = 0; i < base.size(); ++i) base[i] = static_cast<uint8_t>(i);
    return SFrame::derive(key_id, base);
}

// What RFC 9605 says the nonce is: the salt XOR the counter, left-padded to
// 12 bytes. Written here independently of the sealing code.
Bytes rfc_nonce(ByteView salt, uint64_t counter) {
    Bytes nonce(salt.begin(), salt.end());
    for (size_t i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(counter >> (8 * i));
    return nonce;
}

TEST(SFrameTest, HeadersMatchTheRfcVectors) {
    const nlohmann::json& headers = vectors().at("header");
    ASSERT_GT(headers.size(), 200u);
    for (const nlohmann::json& v : headers) {
        const uint64_t kid = v.at("kid").get<uint64_t>();
        const uint64_t ctr = v.at("ctr").get<uint64_t>();
        const Bytes encoded = hex_field(v, "encoded");
        SCOPED_TRACE(::testing::Message() << "kid " << kid << " ctr " << ctr);

        SFrame key;
        key.key_id = kid;
        const Buffer sealed = key.seal(ctr, {}, {});
        EXPECT_EQ(hex_of(sealed).substr(0, 2 * encoded.size()), to_hex(encoded));
        EXPECT_EQ(sealed.size(), encoded.size() + kSFrameTagSize);

        const Result<SFrameHeader> parsed = SFrame::parse_header(encoded);
        ASSERT_TRUE(parsed.ok());
        EXPECT_EQ(parsed.value().key_id, kid);
        EXPECT_EQ(parsed.value().counter, ctr);
        EXPECT_EQ(parsed.value().size, encoded.size());
        if (encoded.size() > 1) {
            const Bytes cut(encoded.begin(), encoded.end() - 1);
            EXPECT_EQ(SFrame::parse_header(cut).error(), ErrorCode::Truncated);
        }
    }
}

// Our suite is private, so its derived values are published nowhere; the
// schedule is run instead with each registered HKDF-SHA256 suite's id and
// must give that suite's labels, key (as far as ours is long) and salt.
TEST(SFrameTest, KeyScheduleMatchesTheRfcVectorsOfTheSha256Suites) {
    int checked = 0;
    for (const nlohmann::json& v : vectors().at("sframe")) {
        const auto suite = v.at("cipher_suite").get<uint16_t>();
        if (suite < 1 || suite > 4) continue;  // suite 5 derives with SHA-512
        SCOPED_TRACE(::testing::Message() << "suite " << suite);
        const uint64_t kid = v.at("kid").get<uint64_t>();
        const uint64_t ctr = v.at("ctr").get<uint64_t>();

        const SFrameLabels labels = sframe_labels(kid, suite);
        EXPECT_EQ(to_hex(labels.key), to_hex(hex_field(v, "sframe_key_label")));
        EXPECT_EQ(to_hex(labels.salt), to_hex(hex_field(v, "sframe_salt_label")));

        const SFrame derived = derive_sframe(suite, kid, hex_field(v, "base_key"));
        const Bytes key = hex_field(v, "sframe_key");
        const size_t common = std::min(key.size(), derived.key.size());
        EXPECT_EQ(to_hex(derived.key.data(), common), to_hex(key.data(), common));
        EXPECT_EQ(to_hex(derived.salt), to_hex(hex_field(v, "sframe_salt")));
        EXPECT_EQ(derived.key_id, kid);

        // The reference below builds its nonce and additional data this way.
        EXPECT_EQ(to_hex(rfc_nonce(derived.salt, ctr)), to_hex(hex_field(v, "nonce")));
        SFrame header_only;
        header_only.key_id = kid;
        const Buffer sealed = header_only.seal(ctr, {}, {});
        const std::string header = hex_of(sealed).substr(0, 2 * (sealed.size() - kSFrameTagSize));
        EXPECT_EQ(header + to_hex(hex_field(v, "metadata")), to_hex(hex_field(v, "aad")));
        ++checked;
    }
    EXPECT_EQ(checked, 4);
}

TEST(SFrameTest, DerivesOurSuite) {
    const SFrameLabels labels = sframe_labels(0x0102030405060708, kSFrameSuite);
    EXPECT_EQ(to_hex(labels.key), to_hex(libkvel::as_bytes("SFrame 1.0 Secret key ")) + "0102030405060708f0cc");
    EXPECT_EQ(to_hex(labels.salt), to_hex(libkvel::as_bytes("SFrame 1.0 Secret salt ")) + "0102030405060708f0cc");

    const SFrame zero = fixed_key(0);
    const SFrame one = fixed_key(1);
    EXPECT_NE(to_hex(zero.key), to_hex(one.key));
    EXPECT_NE(to_hex(zero.salt), to_hex(one.salt));
    EXPECT_EQ(one.key_id, 1u);

    // One base key, drawn fresh each time.
    EXPECT_NE(SFrame::new_base_key(), SFrame::new_base_key());
}

TEST(SFrameTest, HeaderExamples) {
    struct Row {
        uint64_t kid;
        uint64_t ctr;
        const char* hex;
    } rows[] = {
        {3, 5, "35"},
        {8, 0, "8008"},
        {0, 256, "090100"},
        {0x1234, 0x10000, "9a1234010000"},
        {2, 7, "27"},
        {2, 8, "2808"},
        {7, 255, "78ff"},
        {UINT64_MAX, UINT64_MAX, "ff" "ffffffffffffffff" "ffffffffffffffff"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.hex);
        const Buffer sealed = fixed_key(row.kid).seal(row.ctr, {}, {});
        EXPECT_EQ(hex_of(sealed).substr(0, std::string_view(row.hex).size()), row.hex);
    }
}

TEST(SFrameTest, ParsesNonMinimalHeadersAndRefusesShortOnes) {
    struct Row {
        const char* name;
        const char* hex;
        std::optional<SFrameHeader> header;
    } rows[] = {
        {"key id 5 in one byte", "8005", SFrameHeader{5, 0, 2}},
        {"counter 1 in two bytes", "090001", SFrameHeader{0, 1, 3}},
        {"both extended, trailing bytes ignored", "9a1234010000" "aa", SFrameHeader{0x1234, 0x10000, 6}},
        {"empty", "", std::nullopt},
        {"X = 1, K = 7 with 7 key-id bytes", "f0" "01020304050607", std::nullopt},
        {"X = 1, K = 7 with 8 key-id bytes", "f0" "0102030405060708", SFrameHeader{0x0102030405060708, 0, 9}},
        {"counter bytes missing", "0f" "01020304050607", std::nullopt},
        {"counter bytes after key-id bytes missing", "9a1234" "0100", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes bytes = from_hex(row.hex);
        const Result<SFrameHeader> parsed = SFrame::parse_header(bytes);
        if (row.header) {
            ASSERT_TRUE(parsed.ok());
            EXPECT_EQ(parsed.value().key_id, row.header->key_id);
            EXPECT_EQ(parsed.value().counter, row.header->counter);
            EXPECT_EQ(parsed.value().size, row.header->size);
        } else {
            ASSERT_FALSE(parsed.ok());
            EXPECT_EQ(parsed.error(), ErrorCode::Truncated);
        }
    }
}

// The independent reference: libsodium's RFC 8439 AEAD. Our AEAD leaves nonce
// bytes 0-3 out of the cipher, so the reference gets them zeroed.
Bytes reference_seal(const SFrame& key, uint64_t counter, ByteView header, ByteView metadata, ByteView plaintext) {
    Bytes nonce = rfc_nonce(key.salt, counter);
    std::fill(nonce.begin(), nonce.begin() + 4, 0);
    Bytes ad(header.begin(), header.end());
    ad.insert(ad.end(), metadata.begin(), metadata.end());
    Bytes out(header.begin(), header.end());
    out.resize(header.size() + plaintext.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
    unsigned long long length = 0;
    static const uint8_t nothing = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + header.size(), &length,
                                              plaintext.empty() ? &nothing : plaintext.data(), plaintext.size(),
                                              ad.empty() ? &nothing : ad.data(), ad.size(), nullptr, nonce.data(),
                                              key.key.data());
    return out;
}

TEST(SFrameTest, SealsAsTheReferenceAeadAndOpensItsOwn) {
    ASSERT_GE(sodium_init(), 0);
    const uint64_t kids[] = {0, 7, 8, 0x1234, UINT64_MAX};
    const uint64_t counters[] = {0, 7, 8, 0xffff'ffff, 0x1'0000'0000, UINT64_MAX};
    const size_t lengths[] = {0, 1, 15, 16, 17, 1000, 65536};
    const size_t metadata_lengths[] = {0, 5, 107, kSFrameMaxAdditionalData - kSFrameMaxHeaderSize};
    uint32_t seed = 1;
    for (uint64_t kid : kids) {
        SFrameBaseKey base;
        const Bytes random = seeded_bytes(base.size(), seed++);
        std::copy(random.begin(), random.end(), base.begin());
        const SFrame key = SFrame::derive(kid, base);
        for (uint64_t counter : counters) {
            for (size_t length : lengths) {
                for (size_t metadata_length : metadata_lengths) {
                    SCOPED_TRACE(::testing::Message() << "kid " << kid << " counter " << counter << " length " << length
                                                    << " metadata " << metadata_length);
                    const Bytes plaintext = seeded_bytes(length, seed++);
                    const Bytes metadata = seeded_bytes(metadata_length, seed++);
                    const Buffer sealed = key.seal(counter, metadata, plaintext);
                    EXPECT_EQ(sealed.headroom(), kMediaHeadroom);

                    const Result<SFrameHeader> header = SFrame::parse_header(view_of(sealed));
                    ASSERT_TRUE(header.ok());
                    EXPECT_EQ(header.value().key_id, kid);
                    EXPECT_EQ(header.value().counter, counter);
                    const ByteView header_bytes = view_of(sealed).first(header.value().size);
                    EXPECT_EQ(hex_of(sealed), to_hex(reference_seal(key, counter, header_bytes, metadata, plaintext)));

                    const Result<Buffer> opened = key.open(header.value(), metadata, view_of(sealed));
                    ASSERT_TRUE(opened.ok());
                    EXPECT_EQ(hex_of(opened.value()), to_hex(plaintext));
                    EXPECT_EQ(opened.value().headroom(), 0u);
                }
            }
        }
    }
}

TEST(SFrameTest, AnyFlippedBitFailsToOpen) {
    const SFrame key = fixed_key(0x1234);
    const Bytes metadata = from_hex("012a050ae8070a0103");
    const Bytes plaintext = seeded_bytes(20, 9);
    const Buffer sealed = key.seal(300, metadata, plaintext);
    const Bytes good(sealed.data(), sealed.data() + sealed.size());

    for (size_t bit = 0; bit < 8 * good.size(); ++bit) {
        Bytes bad = good;
        bad[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
        const Result<SFrameHeader> header = SFrame::parse_header(bad);
        if (!header.ok()) continue;  // a header that now runs past the bytes
        EXPECT_FALSE(key.open(header.value(), metadata, bad).ok()) << "bit " << bit << " of the sealed payload";
    }
    const SFrameHeader header = SFrame::parse_header(good).value();
    for (size_t bit = 0; bit < 8 * metadata.size(); ++bit) {
        Bytes bad = metadata;
        bad[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
        EXPECT_FALSE(key.open(header, bad, good).ok()) << "bit " << bit << " of the metadata";
    }
    EXPECT_TRUE(key.open(header, metadata, good).ok());
}

TEST(SFrameTest, OpenRefusals) {
    const SFrame key = fixed_key(3);
    const Bytes metadata = from_hex("0101050000");
    const Buffer sealed = key.seal(5, metadata, from_hex("aabbcc"));
    const SFrameHeader header = SFrame::parse_header(view_of(sealed)).value();
    ASSERT_EQ(header.size, 1u);

    // Another key id in the header.
    const SFrame other = fixed_key(4);
    const Buffer sealed_by_other = other.seal(5, metadata, from_hex("aabbcc"));
    const SFrameHeader other_header = SFrame::parse_header(view_of(sealed_by_other)).value();
    EXPECT_EQ(key.open(other_header, metadata, view_of(sealed_by_other)).error(), ErrorCode::Malformed);
    // A header naming another key id is refused before the tag is tried,
    // even where the key material would verify it.
    SFrame renamed = key;
    renamed.key_id = 4;
    const Buffer sealed_renamed = renamed.seal(5, metadata, from_hex("aabbcc"));
    const SFrameHeader renamed_header = SFrame::parse_header(view_of(sealed_renamed)).value();
    ASSERT_TRUE(renamed.open(renamed_header, metadata, view_of(sealed_renamed)).ok());
    EXPECT_EQ(key.open(renamed_header, metadata, view_of(sealed_renamed)).error(), ErrorCode::Malformed);
    // Other metadata than was sealed with.
    EXPECT_EQ(key.open(header, from_hex("0101060000"), view_of(sealed)).error(), ErrorCode::Malformed);
    EXPECT_EQ(key.open(header, {}, view_of(sealed)).error(), ErrorCode::Malformed);
    // Too short for header and tag.
    EXPECT_EQ(key.open(header, metadata, view_of(sealed).first(header.size + 15)).error(), ErrorCode::Malformed);
    EXPECT_EQ(key.open(header, metadata, {}).error(), ErrorCode::Malformed);
}

TEST(SFrameTest, EmptyPlaintextAndTheAdditionalDataBound) {
    const SFrame key = fixed_key(3);
    // Header and tag alone open to nothing.
    const Buffer empty = key.seal(5, {}, {});
    ASSERT_EQ(empty.size(), 1 + kSFrameTagSize);
    const Result<Buffer> opened = key.open(SFrame::parse_header(view_of(empty)).value(), {}, view_of(empty));
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened.value().size(), 0u);

    // A one-byte header leaves 144 bytes of metadata; 145 is over the bound.
    const Bytes most(kSFrameMaxAdditionalData - 1, 0x5a);
    const Buffer sealed = key.seal(5, most, from_hex("01"));
    ASSERT_EQ(sealed.size(), 1 + 1 + kSFrameTagSize);
    const SFrameHeader header = SFrame::parse_header(view_of(sealed)).value();
    EXPECT_TRUE(key.open(header, most, view_of(sealed)).ok());
    const Bytes too_much(kSFrameMaxAdditionalData, 0x5a);
    EXPECT_EQ(key.seal(5, too_much, from_hex("01")).size(), 0u);
    EXPECT_EQ(key.open(header, too_much, view_of(sealed)).error(), ErrorCode::Malformed);
}

TEST(SFrameTest, APlaintextBeyondOneAeadPassIsRefusedUnread) {
    // The view claims more bytes than exist: the refusal must come before
    // any of them is read (the sanitizers would see it).
    const uint8_t one = 0x42;
    const ByteView huge(&one, size_t{libkvel::kAeadMaxLength} + 1);
    EXPECT_EQ(fixed_key(3).seal(5, {}, huge).size(), 0u);
}

}  // namespace
}  // namespace tolvenbridge
