/*
 * Checks one-message and batch sealing and opening against printed vectors, libsodium and OpenSSL.
 * The reference helpers return ciphertext followed by the tag in one vector, so results compare
 * byte for byte. Since the cipher ignores nonce bytes 0-3 and the references do not, those bytes
 * are zeroed before a reference is asked. Batch tests build on the one-message form: BatchMessages
 * seals each message alone first, and that result is what the batch must reproduce or open.
 * Parameterized tests run under a tier the fixture forces beforehand and releases afterwards.
 * Buffers that must stay untouched are filled with a marker byte, which is compared after the
 * call.
 */
#include "libkvel/crypto/aead.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>

#include "libkvel/crypto/chacha20.h"
#include "libkvel/crypto/crypto_tier.h"
#include "libkvel/crypto/test_util.h"

namespace libkvel {
namespace {

using test::hex;
using test::unhex;

// This vector's nonce starts with four zero bytes, so the printed ciphertext and tag hold for this
// cipher unchanged, and the case serves both for opening and for sealing back.
constexpr char kA5Key[] = "1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0";
constexpr char kA5Nonce[] = "000000000102030405060708";
constexpr char kA5Aad[] = "f33388860000000000004e91";
constexpr char kA5Tag[] = "eead9d67890cbb22392336fea1851f38";
// The message is 265 bytes: four whole 64-byte blocks and 9 bytes more, so both the cipher and the
// 16-byte MAC blocks end on a partial one.
constexpr char kA5Ciphertext[] =
    "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e"
    "382d26b0bdb7b73c321b0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd"
    "60f982b1ff37c8559797a06ef4f0ef61c186324e2b3506383606907b6a7c02b0f9f6157b53c867e4b9166c76"
    "7b804d46a59b5216cde7a4e99040c5a40433225ee282a1b0a06c523eaf4534d7f83fa1155b0047718cbc546a"
    "0d072b04b3564eea1b422273f548271a0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a67276"
    "27097a1049e617d91d361094fa68f0ff77987130305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b0270"
    "9b";
constexpr char kA5Plaintext[] =
    "496e7465726e65742d4472616674732061726520647261667420646f63756d656e74732076616c696420666f"
    "722061206d6178696d756d206f6620736978206d6f6e74687320616e64206d61792062652075706461746564"
    "2c207265706c616365642c206f72206f62736f6c65746564206279206f7468657220646f63756d656e747320"
    "617420616e792074696d652e20497420697320696e617070726f70726961746520746f2075736520496e7465"
    "726e65742d447261667473206173207265666572656e6365206d6174657269616c206f7220746f2063697465"
    "207468656d206f74686572207468616e206173202fe2809c776f726b20696e2070726f67726573732e2fe280"
    "9d";
constexpr char kSunscreenKey[] = "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f";
// The first byte is 07, inside the four the cipher ignores. Everything else about this vector is
// ordinary, which makes it the one printed case whose output must come out different here.
constexpr char kSunscreenNonce[] = "070000004041424344454647";
constexpr char kSunscreenAad[] = "50515253c0c1c2c3c4c5c6c7";
constexpr char kSunscreenPlaintext[] =
    "4c616469657320616e642047656e746c656d656e206f662074686520636c617373206f66202739393a204966"
    "204920636f756c64206f6666657220796f75206f6e6c79206f6e652074697020666f72207468652066757475"
    "72652c2073756e73637265656e20776f756c642062652069742e";
// Used only in an inequality. The expected value for this vector comes from libsodium with the
// nonce prefix zeroed, never from these bytes.
constexpr char kSunscreenPrintedCiphertext[] =
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
    "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594"
    "5585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116";
constexpr char kSunscreenPrintedTag[] = "1ae10b594f09e26a7e902ecbd0600691";

// Seals out of place and returns ciphertext and tag together. The other tests use it as their
// yardstick for the in-place and batch forms, so its own result is compared with libsodium and
// with printed vectors first.
std::vector<uint8_t> seal(const std::vector<uint8_t>& key, const std::vector<uint8_t>& nonce,
                          const std::vector<uint8_t>& ad, const std::vector<uint8_t>& plaintext) {
    // The 16 extra bytes are the room aead_seal needs for the tag. For an empty plaintext the
    // result is exactly those 16 bytes.
    std::vector<uint8_t> out(plaintext.size() + kAeadTagSize);
    size_t n = aead_seal(key.data(), nonce.data(), ad.data(), ad.size(), plaintext.data(),
                         plaintext.size(), out.data());
    // A non-fatal check, since a function that returns a value cannot use ASSERT_EQ. A wrong count
    // is reported and the buffer is still returned for the caller's comparison.
    EXPECT_EQ(n, out.size());
    return out;
}

// The RFC 8439 AEAD (libsodium's IETF construction) of the same inputs.
std::vector<uint8_t> sodium_seal(const std::vector<uint8_t>& key,
                                 const std::vector<uint8_t>& nonce,
                                 const std::vector<uint8_t>& ad,
                                 const std::vector<uint8_t>& plaintext) {
    std::vector<uint8_t> out(plaintext.size() + kAeadTagSize);
    // Receives the length libsodium wrote. It is not needed afterwards, because the output is
    // always the plaintext's size plus the 16-byte tag and the vector was sized for that.
    unsigned long long length = 0;
    // The tag lands right behind the ciphertext, the same layout as aead_seal's. The nullptr is
    // the secret nonce argument, which this construction does not use. The nonce is passed whole,
    // so a caller must zero bytes 0-3 itself when it wants a result comparable with ours.
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &length, test::nonnull(plaintext),
                                              plaintext.size(), test::nonnull(ad), ad.size(),
                                              nullptr, nonce.data(), key.data());
    return out;
}

// A second reference, independent of libsodium, with the same layout of ciphertext then tag. The
// calls must keep this order: key and nonce, then AD, then plaintext, then the final call, and
// only after that the tag. As in sodium_seal, the whole nonce counts.
std::vector<uint8_t> openssl_seal(const std::vector<uint8_t>& key,
                                  const std::vector<uint8_t>& nonce,
                                  const std::vector<uint8_t>& ad,
                                  const std::vector<uint8_t>& plaintext) {
    std::vector<uint8_t> out(plaintext.size() + kAeadTagSize);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data());
    // A null output pointer tells OpenSSL that the bytes are AD and not plaintext. An empty AD is
    // left out entirely, which gives the same tag as authenticating zero bytes.
    if (!ad.empty())
        EVP_EncryptUpdate(ctx, nullptr, &length, ad.data(), static_cast<int>(ad.size()));
    if (!plaintext.empty())
        EVP_EncryptUpdate(ctx, out.data(), &length, plaintext.data(),
                          static_cast<int>(plaintext.size()));
    // A stream cipher holds nothing back, so this writes no bytes; it completes the MAC. The tag
    // can be fetched only after it. The length variable is overwritten by each call and not used,
    // because the ciphertext is as long as the plaintext.
    EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &length);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plaintext.size());
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Takes its argument by value, so the caller's nonce stays as it was and both forms can be used
// side by side. The nonce must hold at least 4 bytes; the callers pass 12.
std::vector<uint8_t> with_zeroed_prefix(std::vector<uint8_t> nonce) {
    std::memset(nonce.data(), 0, 4);
    return nonce;
}

// Each test below runs once per tier: the CPU's best and each one forced
// below it, so that every kernel meets the vectors and the references.
class AeadOnEachTier : public testing::TestWithParam<CryptoTier> {
protected:
    // The comparison relies on CryptoTier's values rising from the least capable tier to the most.
    // A skip here keeps the test body from running, so a kernel the CPU lacks is not entered.
    void SetUp() override {
        if (GetParam() > crypto_tier_supported())
            GTEST_SKIP() << test::tier_name(GetParam()) << " is not supported by this CPU";
        ASSERT_TRUE(detail::force_crypto_tier(GetParam()));
    }
    // Runs after a skipped or failed test as well, so a forced tier does not leak into the next
    // test, nor into the plain TEST cases, which force none or force their own.
    void TearDown() override { detail::force_crypto_tier(std::nullopt); }
};

// Lists the tiers statically, whatever the CPU has, so an unsupported one shows up as skipped and
// not as silently absent. The lambda puts the tier's name in the test's name in place of an index.
INSTANTIATE_TEST_SUITE_P(Tiers, AeadOnEachTier,
                         testing::Values(CryptoTier::portable, CryptoTier::avx2, CryptoTier::avx512),
                         [](const testing::TestParamInfo<CryptoTier>& tier) {
                             return std::string(test::tier_name(tier.param));
                         });

// The one-time key is keystream block 0 under nonce bytes 4-11 (RFC 8439's
// key generation vectors all have zero bytes 0-3).
TEST(Aead, Rfc8439OneTimeKeyGeneration) {
    struct Case {
        const char* name;
        const char* key;
        const char* nonce;
        const char* one_time_key;
    } cases[] = {
        {"2.6.2", "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
         "000000000001020304050607",
         "8ad5a08b905f81cc815040274ab29471a833b637e3fd0da508dbb8e2fdd1a646"},
        {"A.4 #1", "0000000000000000000000000000000000000000000000000000000000000000",
         "000000000000000000000000",
         "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"},
        {"A.4 #2", "0000000000000000000000000000000000000000000000000000000000000001",
         "000000000000000000000002",
         "ecfa254f845f647473d3cb140da9e87606cb33066c447b87bc2666dde3fbb739"},
        {"A.4 #3", "1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0",
         "000000000000000000000002",
         "965e3bc6f9ec7ed9560808f4d229f94b137ff275ca9b3fcbdd59deaad23310ae"},
        {"A.5", kA5Key, kA5Nonce,
         "bdf04aa95ce4de8995b14bb6a18fecaf26478f50c054f563dbc0a21e261572aa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = unhex(c.key), nonce = unhex(c.nonce);
        // Takes the cipher alone, without the AEAD around it. The IV is the 8 bytes from nonce
        // byte 4 on, and the null counter argument makes the keystream start at block 0, which is
        // what the expected values are.
        ChaCha20State state;
        chacha20_set_key(state, key.data());
        chacha20_set_iv(state, nonce.data() + 4, nullptr);
        // XOR with zeros leaves the keystream itself, so the block can be compared directly. A
        // whole 64-byte block is produced, but the one-time MAC key is its first 32 bytes and the
        // rest is not looked at.
        uint8_t block0[64] = {};
        chacha20_xor(state, block0, block0, 64);
        EXPECT_EQ(hex(block0, 32), c.one_time_key);
    }
}

TEST_P(AeadOnEachTier, Rfc8439A5Decryption) {
    auto key = unhex(kA5Key), nonce = unhex(kA5Nonce), ad = unhex(kA5Aad);
    auto sealed = unhex(kA5Ciphertext);
    auto tag = unhex(kA5Tag);
    // The vector prints ciphertext and tag apart, while aead_open takes them as one run of bytes.
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    std::vector<uint8_t> out(sealed.size() - 16);
    // Fatal on failure, because the steps below use out as the recovered plaintext; a refused open
    // would leave it all zeros and the later mismatches would say nothing.
    ASSERT_EQ(aead_open(key.data(), nonce.data(), ad.data(), ad.size(), sealed.data(),
                        sealed.size(), out.data()),
              static_cast<int64_t>(out.size()));
    EXPECT_EQ(hex(out), kA5Plaintext);
    // Sealing the opened text again closes the circle: it must give back the printed ciphertext
    // and the printed tag, so the vector is checked in both directions.
    EXPECT_EQ(hex(seal(key, nonce, ad, out)), hex(sealed));
}

// Section 2.8.2's nonce starts 07 00 00 00. Those four bytes do not enter
// our cipher, so its printed ciphertext and tag do not reproduce: the result
// is the RFC construction's for the same nonce with bytes 0-3 zeroed.
TEST_P(AeadOnEachTier, Rfc8439Section282NonceBytesZeroToThreeIgnored) {
    auto key = unhex(kSunscreenKey), nonce = unhex(kSunscreenNonce), ad = unhex(kSunscreenAad);
    auto plaintext = unhex(kSunscreenPlaintext);
    // Guards the test's premise. With a zero first byte the nonce and its zeroed form could be
    // equal, and the comparisons below would hold without showing that the prefix is ignored.
    ASSERT_NE(nonce[0], 0);
    auto sealed = seal(key, nonce, ad, plaintext);
    // Three views of one result: it equals the reference for the zeroed nonce, it equals our own
    // seal under the zeroed nonce, and it differs from the printed output, which depends on the
    // 07.
    EXPECT_EQ(hex(sealed), hex(sodium_seal(key, with_zeroed_prefix(nonce), ad, plaintext)));
    EXPECT_EQ(hex(sealed), hex(seal(key, with_zeroed_prefix(nonce), ad, plaintext)));
    EXPECT_NE(hex(sealed),
              std::string(kSunscreenPrintedCiphertext) + kSunscreenPrintedTag);
}

// Wycheproof's 96-bit-nonce cases. A case whose nonce has non-zero bytes
// 0-3 is expected to give the RFC result for the nonce with them zeroed.
TEST_P(AeadOnEachTier, Wycheproof) {
    auto file = test::load_testdata_json("wycheproof/chacha20_poly1305_test.json");
    int as_printed = 0, zeroed = 0, refused = 0;
    for (const auto& group : file["testGroups"]) {
        // Sizes are in bits. The API takes a 12-byte nonce, a 32-byte key and a 16-byte tag with
        // no length arguments, so groups of other sizes cannot be expressed and would make it read
        // past a shorter nonce.
        if (group["ivSize"] != 96 || group["keySize"] != 256 || group["tagSize"] != 128)
            continue;
        for (const auto& t : group["tests"]) {
            SCOPED_TRACE(t["tcId"].get<int>());
            auto key = unhex(t["key"].get<std::string>());
            auto nonce = unhex(t["iv"].get<std::string>());
            auto ad = unhex(t["aad"].get<std::string>());
            auto msg = unhex(t["msg"].get<std::string>());
            auto sealed = unhex(t["ct"].get<std::string>());
            auto tag = unhex(t["tag"].get<std::string>());
            sealed.insert(sealed.end(), tag.begin(), tag.end());
            bool prefix_zero = nonce[0] == 0 && nonce[1] == 0 && nonce[2] == 0 && nonce[3] == 0;
            // Filled with a marker and not zeros, so that a refused message that still wrote
            // something, even zeros, shows up in the comparison with untouched.
            std::vector<uint8_t> out(sealed.size() - 16, 0xa5);
            std::vector<uint8_t> untouched(out);
            int64_t opened = aead_open(key.data(), nonce.data(), ad.data(), ad.size(),
                                       sealed.data(), sealed.size(), out.data());
            // Whatever is not marked valid counts as a forgery, whether or not its nonce prefix is
            // zero: the call must return -1 and leave the marker bytes alone.
            if (t["result"] != "valid") {
                EXPECT_EQ(opened, -1);
                EXPECT_EQ(out, untouched);
                ++refused;
            } else if (prefix_zero) {
                EXPECT_EQ(opened, static_cast<int64_t>(msg.size()));
                EXPECT_EQ(hex(out), hex(msg));
                EXPECT_EQ(hex(seal(key, nonce, ad, msg)), hex(sealed));
                ++as_printed;
            } else {
                // The first open's result is not used in this branch, since the printed tag
                // belongs to a nonce whose prefix this cipher leaves out. The case is instead
                // sealed afresh, matched with libsodium under the zeroed nonce, and opened again
                // under the original nonce.
                auto expected = sodium_seal(key, with_zeroed_prefix(nonce), ad, msg);
                auto ours = seal(key, nonce, ad, msg);
                EXPECT_EQ(hex(ours), hex(expected));
                EXPECT_EQ(aead_open(key.data(), nonce.data(), ad.data(), ad.size(), ours.data(),
                                    ours.size(), out.data()),
                          static_cast<int64_t>(msg.size()));
                EXPECT_EQ(hex(out), hex(msg));
                ++zeroed;
            }
        }
    }
    // A changed test file or a filter that matches nothing would let the loop pass without
    // checking anything. The counters require that each of the three branches ran at least once.
    EXPECT_GT(as_printed, 0);
    EXPECT_GT(zeroed, 0);
    EXPECT_GT(refused, 0);
}

TEST_P(AeadOnEachTier, EmptyPlaintextIsATagAlone) {
    std::vector<uint8_t> key(32, 7), nonce(12, 0), ad = {1, 2, 3};
    auto sealed = seal(key, nonce, ad, {});
    ASSERT_EQ(sealed.size(), 16u);
    EXPECT_EQ(hex(sealed), hex(sodium_seal(key, nonce, ad, {})));
    // A success with no plaintext returns 0, which must be told apart from the -1 of a refusal.
    // The marker byte shows that nothing is written even though out points at real memory.
    uint8_t out[1] = {0x5a};
    EXPECT_EQ(aead_open(key.data(), nonce.data(), ad.data(), ad.size(), sealed.data(), 16, out),
              0);
    EXPECT_EQ(out[0], 0x5a);
}

TEST_P(AeadOnEachTier, InputShorterThanATagIsRefused) {
    // 15 bytes is one short of a tag, so input_length - 16 would wrap around to a huge unsigned
    // value if it were computed before the check.
    std::vector<uint8_t> key(32, 7), nonce(12, 0), input(15, 0);
    std::vector<uint8_t> out(16, 0x5a);
    EXPECT_EQ(aead_open(key.data(), nonce.data(), nullptr, 0, input.data(), 15, out.data()), -1);
    EXPECT_EQ(out, std::vector<uint8_t>(16, 0x5a));
    EXPECT_EQ(aead_open_in_place(key.data(), nonce.data(), nullptr, 0, input.data(), 15), -1);
    EXPECT_EQ(input, std::vector<uint8_t>(15, 0));
}

// A message past the one-pass limit is refused before any of it is read or
// written. The buffer is a real mapping of the full length, but inaccessible:
// touching a byte of it would crash the test, and it costs no memory.
TEST_P(AeadOnEachTier, MessagesPastTheLengthLimitAreRefusedUntouched) {
    // This is 2^32, the first length refused. Cut to 32 bits it becomes 0, so an implementation
    // that lost the upper half would take the message for an empty one and report success.
    constexpr size_t kTooLong = kAeadMaxLength + 1;
    // Room for the largest input used below: the overlong message, one tag, and 16 bytes beyond
    // that.
    const size_t mapped = kTooLong + 2 * kAeadTagSize;
    // MAP_NORESERVE asks for address space without backing memory, and PROT_NONE makes reads fault
    // as well as writes, so the test also notices a MAC pass that runs before the length check.
    void* region = mmap(nullptr, mapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) GTEST_SKIP() << "no room for a " << mapped << "-byte mapping";
    auto* buffer = static_cast<uint8_t*>(region);
    const std::vector<uint8_t> key(32, 7), nonce(12, 0);

    EXPECT_EQ(aead_seal(key.data(), nonce.data(), nullptr, 0, buffer, kTooLong, buffer), 0u);
    EXPECT_EQ(aead_seal_in_place(key.data(), nonce.data(), nullptr, 0, buffer, kTooLong), 0u);
    // Here the limit applies to the message without its tag. The input is 2^32 + 16 bytes, so the
    // message is one byte over; the next call goes 16 bytes further, where a length cut to 32 bits
    // would look like 16.
    EXPECT_EQ(aead_open(key.data(), nonce.data(), nullptr, 0, buffer, kTooLong + kAeadTagSize, buffer), -1);
    EXPECT_EQ(aead_open(key.data(), nonce.data(), nullptr, 0, buffer, mapped, buffer), -1);
    EXPECT_EQ(aead_open_in_place(key.data(), nonce.data(), nullptr, 0, buffer, kTooLong + kAeadTagSize), -1);
    munmap(region, mapped);
}

// Any changed bit of AD, ciphertext or tag is refused without output.
TEST_P(AeadOnEachTier, EveryFlippedBitIsRefused) {
    test::TestRandom random(18);
    auto key = random.bytes(32), nonce = random.bytes(12), ad = random.bytes(20);
    auto plaintext = random.bytes(40);
    auto sealed = seal(key, nonce, ad, plaintext);
    std::vector<uint8_t> out(plaintext.size(), 0x5a);
    const std::vector<uint8_t> untouched(out);
    // Goes through 20 * 8 = 160 AD bits. Bit 13, for example, is byte 13 / 8 = 1 with mask 1 << 5
    // = 0x20. The change is made on a fresh copy, so exactly one bit differs each time.
    for (size_t bit = 0; bit < ad.size() * 8; ++bit) {
        auto changed = ad;
        changed[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
        ASSERT_EQ(aead_open(key.data(), nonce.data(), changed.data(), changed.size(),
                            sealed.data(), sealed.size(), out.data()),
                  -1)
            << "ad bit " << bit;
    }
    // The sealed message is 40 bytes of ciphertext and 16 of tag, so these 448 positions cover
    // both parts.
    for (size_t bit = 0; bit < sealed.size() * 8; ++bit) {
        auto changed = sealed;
        changed[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
        ASSERT_EQ(aead_open(key.data(), nonce.data(), ad.data(), ad.size(), changed.data(),
                            changed.size(), out.data()),
                  -1)
            << "sealed bit " << bit;
        // Comes after the out-of-place call because it works on changed itself. The next round
        // copies sealed again, so whatever this call does to the buffer cannot affect it.
        ASSERT_EQ(aead_open_in_place(key.data(), nonce.data(), ad.data(), ad.size(),
                                     changed.data(), changed.size()),
                  -1);
    }
    // One comparison is enough for both loops: out is never refilled between calls, so a write by
    // one refused open would most likely still be visible here.
    EXPECT_EQ(out, untouched);
}

TEST_P(AeadOnEachTier, RoundTripsAtPaddingEdges) {
    test::TestRandom random(19);
    // The MAC pads AD and ciphertext separately to 16 bytes. 0 and 16 need no padding, 15 needs
    // one byte, and 1 and 17 need fifteen; the message lengths do the same around the cipher's
    // 64-byte block.
    for (size_t ad_length : {0, 1, 15, 16, 17}) {
        for (size_t length : {0, 1, 63, 64, 65}) {
            SCOPED_TRACE(testing::Message() << "ad " << ad_length << " length " << length);
            auto key = random.bytes(32), nonce = random.bytes(12);
            auto ad = random.bytes(ad_length), plaintext = random.bytes(length);
            auto sealed = seal(key, nonce, ad, plaintext);
            std::vector<uint8_t> out(length);
            EXPECT_EQ(aead_open(key.data(), nonce.data(), ad.data(), ad.size(), sealed.data(),
                                sealed.size(), out.data()),
                      static_cast<int64_t>(length));
            EXPECT_EQ(out, plaintext);

            std::vector<uint8_t> buffer(plaintext);
            // The in-place form writes the tag behind the message, so the buffer grows first while
            // the length passed stays that of the plaintext.
            buffer.resize(length + 16);
            EXPECT_EQ(aead_seal_in_place(key.data(), nonce.data(), ad.data(), ad.size(),
                                         buffer.data(), length),
                      length + 16);
            EXPECT_EQ(buffer, sealed);
            EXPECT_EQ(aead_open_in_place(key.data(), nonce.data(), ad.data(), ad.size(),
                                         buffer.data(), buffer.size()),
                      static_cast<int64_t>(length));
            // Opening in place returns the plaintext's length but cannot shrink the vector, which
            // still ends in 16 bytes of tag. They are cut off before the comparison.
            buffer.resize(length);
            EXPECT_EQ(buffer, plaintext);
        }
    }
}

TEST_P(AeadOnEachTier, NonceBytesZeroToThreeDoNotMatter) {
    test::TestRandom random(20);
    auto key = random.bytes(32), nonce = random.bytes(12), plaintext = random.bytes(100);
    auto other = nonce;
    // XOR with a non-zero value is certain to change a byte, whatever the random nonce held. Bytes
    // 0 and 3 are the two ends of the ignored range. Equal results mean that ciphertext and tag
    // both stay the same.
    other[0] ^= 0xff;
    other[3] ^= 0x01;
    EXPECT_EQ(seal(key, nonce, {}, plaintext), seal(key, other, {}, plaintext));
}

// Random keys, nonces (half with random bytes 0-3), AD and plaintext
// lengths against libsodium and OpenSSL; each sealed message opens out of
// place and in place, and with one flipped byte is refused by both, the
// in-place buffer left as it was.
TEST_P(AeadOnEachTier, MatchesLibsodiumAndOpenssl) {
    test::TestRandom random(21);
    // Around the edges of the wide MAC and of the cipher's passes, then random.
    const size_t edges[] = {127, 128, 129, 511, 512, 513, 895, 959, 960, 961, 1023, 1024,
                            1025, 1200, 1983, 1984, 1985, 16384};
    for (size_t i = 0; i < 3000; ++i) {
        auto key = random.bytes(32), nonce = random.bytes(12);
        if (i % 2 == 0) nonce = with_zeroed_prefix(nonce);
        auto ad = random.bytes(random.below(301));
        // The first 18 rounds take the listed edges in order. After that a round whose number ends
        // in 9 draws up to 4999 bytes and the others up to 300: round 19 may be long, round 20 is
        // short.
        size_t length = i < std::size(edges) ? edges[i]
                        : i % 10 == 9        ? random.below(5000)
                                             : random.below(301);
        auto plaintext = random.bytes(length);
        auto ours = seal(key, nonce, ad, plaintext);
        // For even rounds this equals nonce. For odd ones it differs unless the random prefix
        // happened to be zero, and our functions still get the original, so agreement shows that
        // the prefix is ignored at these lengths too.
        auto rfc_nonce = with_zeroed_prefix(nonce);
        ASSERT_EQ(hex(ours), hex(sodium_seal(key, rfc_nonce, ad, plaintext)))
            << "ad " << ad.size() << " length " << length;
        ASSERT_EQ(hex(ours), hex(openssl_seal(key, rfc_nonce, ad, plaintext)));

        std::vector<uint8_t> out(length);
        ASSERT_EQ(aead_open(key.data(), nonce.data(), ad.data(), ad.size(), ours.data(),
                            ours.size(), out.data()),
                  static_cast<int64_t>(length));
        ASSERT_EQ(out, plaintext);

        auto buffer = ours;
        ASSERT_EQ(aead_open_in_place(key.data(), nonce.data(), ad.data(), ad.size(),
                                     buffer.data(), buffer.size()),
                  static_cast<int64_t>(length));
        ASSERT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(length)),
                  plaintext);

        auto forged = ours;
        // Flips one bit at a random place in ciphertext or tag. The sealed message has at least 16
        // bytes, so below is never asked for a number under 0, even for an empty plaintext.
        forged[random.below(forged.size())] ^= 0x20;
        // The in-place call gets its own copy, leaving forged as the record of what the buffer
        // must still contain after the refusal. That matters in place, where decrypting before
        // checking the tag would destroy the input.
        buffer = forged;
        ASSERT_EQ(aead_open(key.data(), nonce.data(), ad.data(), ad.size(), forged.data(),
                            forged.size(), out.data()),
                  -1);
        ASSERT_EQ(aead_open_in_place(key.data(), nonce.data(), ad.data(), ad.size(),
                                     buffer.data(), buffer.size()),
                  -1);
        ASSERT_EQ(hex(buffer), hex(forged)) << "length " << length;
    }
}

// A batch seals each message as aead_seal_in_place does and gives each
// sampled one the mask of its sealed bytes; unsampled jobs keep their mask
// buffer. Sizes and counts around the sixteen-lane passes.
TEST_P(AeadOnEachTier, SealBatchIsEachSealThenItsMask) {
    test::TestRandom random(23);
    auto key = random.bytes(32), header_key = random.bytes(32);
    for (size_t count : {1, 2, 16, 17, 33}) {
        SCOPED_TRACE(testing::Message() << "count " << count);
        std::vector<std::vector<uint8_t>> nonces, headers, buffers, plain;
        // The masks are sized before the jobs take pointers to them, and they are kept apart from
        // the messages so that a stray write is not hidden by sealing.
        std::vector<std::array<uint8_t, 5>> masks(count);
        std::vector<AeadSealJob> jobs(count);
        for (size_t i = 0; i < count; ++i) {
            // At least 20 bytes, because the sample starts at offset 4 and is 16 bytes long: 4 +
            // 16 = 20, so even the shortest message holds it wholly in its ciphertext.
            const size_t length = i % 3 == 0 ? 1200 : random.below(1500) + 20;
            nonces.push_back(random.bytes(12));
            headers.push_back(random.bytes(13));
            plain.push_back(random.bytes(length));
            buffers.push_back(plain.back());
            buffers.back().resize(length + kAeadTagSize);
            masks[i].fill(0x5a);
        }
        for (size_t i = 0; i < count; ++i) {
            // Jobs 4, 9, 14 and so on have no sample but still pass their mask buffer, so a mask
            // written without being asked for replaces the marker and is seen. The gaps also make
            // sampled jobs non-adjacent in the batch.
            const bool sampled = i % 5 != 4;
            jobs[i] = {nonces[i].data(), headers[i].data(), 13, buffers[i].data(), plain[i].size(),
                       sampled ? buffers[i].data() + 4 : nullptr, masks[i].data()};
        }
        ASSERT_TRUE(aead_seal_batch(key.data(), header_key.data(), jobs.data(), count));
        for (size_t i = 0; i < count; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(hex(buffers[i]), hex(seal(key, nonces[i], headers[i], plain[i])));
            std::array<uint8_t, 5> expected;
            expected.fill(0x5a);
            // The expected mask is computed from the buffer after sealing. A batch that sampled
            // the plaintext, by making its masks before the ciphertext, would therefore give a
            // different one.
            if (i % 5 != 4) {
                const uint8_t* sample = buffers[i].data() + 4;
                // Takes an array of sample pointers and an array of 5-byte masks; with a count of
                // 1, the address of one pointer and the cast std::array serve as arrays of one
                // element.
                chacha20_header_masks(header_key.data(), &sample,
                                      reinterpret_cast<uint8_t(*)[5]>(expected.data()), 1);
            }
            EXPECT_EQ(masks[i], expected);
        }
    }
}

// Messages for the batch forms under one key, each sealed one by one too,
// so that a batch's result is compared with aead_seal's byte for byte.
struct BatchMessages {
    std::vector<std::vector<uint8_t>> nonces, ads, plain, expected;

    void add(const std::vector<uint8_t>& key, std::vector<uint8_t> nonce, std::vector<uint8_t> ad,
             std::vector<uint8_t> text) {
        // The reference seal comes before the moves: once nonce, ad and text have been moved into
        // the vectors, the parameters no longer hold the message.
        expected.push_back(seal(key, nonce, ad, text));
        nonces.push_back(std::move(nonce));
        ads.push_back(std::move(ad));
        plain.push_back(std::move(text));
    }
    size_t size() const { return plain.size(); }

    // Sealed buffers as open jobs over them.
    std::vector<AeadOpenJob> open_jobs(std::vector<std::vector<uint8_t>>& buffers) const {
        // Overwrites the caller's buffers with copies of the sealed messages, since opening in
        // place destroys its input. The jobs point into these copies and into this object's nonces
        // and ads, so both must outlive the jobs and keep their sizes. Changing bytes in them
        // afterwards still reaches the jobs, which the damage test depends on.
        buffers = expected;
        std::vector<AeadOpenJob> jobs;
        for (size_t i = 0; i < size(); ++i)
            jobs.push_back({nonces[i].data(), test::nonnull(ads[i]), ads[i].size(), test::nonnull(buffers[i]),
                            buffers[i].size()});
        return jobs;
    }
};

// Seals messages as one batch (with gathers, every third message's middle
// third read from a copy elsewhere, its buffer holding other bytes there)
// and returns the buffers.
std::vector<std::vector<uint8_t>> seal_as_batch(const std::vector<uint8_t>& key, const BatchMessages& m,
                                                bool gathered) {
    std::vector<std::vector<uint8_t>> buffers;
    // Sources and gathers are sized in full here because jobs keep the addresses of gathers'
    // elements; growing that vector in the loop would move the elements and leave those pointers
    // dangling.
    std::vector<std::vector<uint8_t>> sources(m.size());
    std::vector<AeadGather> gathers(m.size());
    std::vector<AeadSealJob> jobs;
    for (size_t i = 0; i < m.size(); ++i) {
        buffers.push_back(m.plain[i]);
        buffers.back().resize(m.plain[i].size() + kAeadTagSize);
        // The pointer to the message stays good while buffers grows, since moving an inner vector
        // hands over its storage and does not copy it.
        jobs.push_back({m.nonces[i].data(), test::nonnull(m.ads[i]), m.ads[i].size(), buffers.back().data(),
                        m.plain[i].size()});
        if (gathered && i % 3 == 0) {
            // For 1200 bytes this is the range 400 to 799. Under 3 bytes both values are 0, which
            // gives an empty gather at the start.
            const size_t from = m.plain[i].size() / 3, length = m.plain[i].size() / 3;
            sources[i].assign(m.plain[i].begin() + static_cast<std::ptrdiff_t>(from),
                              m.plain[i].begin() + static_cast<std::ptrdiff_t>(from + length));
            // The plaintext is saved in sources before this overwrites it. If the batch read the
            // buffer here, 0xEE would enter the ciphertext and the tag, and the comparison with
            // the separately sealed message would fail.
            std::fill_n(buffers.back().begin() + static_cast<std::ptrdiff_t>(from), length, uint8_t{0xEE});
            gathers[i] = {from, test::nonnull(sources[i]), length};
            jobs.back().gathers = &gathers[i];
            jobs.back().gather_count = 1;
        }
    }
    // The header key may be null because these jobs leave sample at its null default. The check is
    // non-fatal, so a refused batch also shows up in the callers' comparisons.
    EXPECT_TRUE(aead_seal_batch(key.data(), nullptr, jobs.data(), jobs.size()));
    return buffers;
}

// Batches seal and open each message exactly as one by one: batch sizes
// around the sixteen lanes, equal and mixed lengths (around the 16-byte MAC
// blocks and the 64-byte cipher blocks, empty messages, and lengths long
// enough that a message leaves the others' lanes), AD lengths 0 to 40, and
// gathered pieces.
TEST_P(AeadOnEachTier, BatchesSealAndOpenAsEachMessageAlone) {
    const std::vector<size_t> edges = {0, 1, 15, 16, 17, 63, 64, 65, 1024, 1200, 1452, 2000};
    struct Shape {
        const char* name;
        size_t count;
        // A length is chosen from the message's index, or drawn from the random source, so a shape
        // can place one odd message at an exact position in the batch.
        std::function<size_t(size_t, test::TestRandom&)> length;
        std::function<size_t(size_t)> ad_length;
        bool gathered;
    };
    auto bulk = [](size_t, test::TestRandom&) { return size_t{1200}; };
    auto header = [](size_t) { return size_t{13}; };
    // In the block-edge shape the AD lengths go 0, 7, 14, 21, 28, 35, 1 and on, while the message
    // lengths repeat every 12, so the two do not rise together and lanes end at different points.
    // The all-empty shape leaves a batch with nothing but tags to compute.
    const Shape shapes[] = {
        {"one", 1, bulk, header, false},
        {"two", 2, bulk, header, false},
        {"fifteen", 15, bulk, header, false},
        {"sixteen", 16, bulk, header, false},
        {"seventeen", 17, bulk, header, false},
        {"thirty-three", 33, bulk, header, false},
        {"sixteen, the last one short", 16, [](size_t i, test::TestRandom&) { return i == 15 ? size_t{77} : 1452; },
         header, false},
        {"block edges, AD 0 to 40", 33, [&](size_t i, test::TestRandom&) { return edges[i % edges.size()]; },
         [](size_t i) { return i * 7 % 41; }, false},
        {"random lengths to 2,000", 48, [](size_t, test::TestRandom& r) { return r.below(2001); },
         [](size_t i) { return i % 41; }, false},
        {"all empty", 16, [](size_t, test::TestRandom&) { return size_t{0}; }, [](size_t i) { return i % 3; },
         false},
        {"a long one among short ones", 16,
         [](size_t i, test::TestRandom&) { return i == 5 ? size_t{5000} : 100 + i; }, header, false},
        {"gathered", 17, [](size_t i, test::TestRandom&) { return i % 2 == 0 ? size_t{1200} : 65 + i; }, header,
         true},
    };
    test::TestRandom random(41);
    const auto key = random.bytes(32);
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        BatchMessages m;
        for (size_t i = 0; i < shape.count; ++i)
            m.add(key, random.bytes(12), random.bytes(shape.ad_length(i)), random.bytes(shape.length(i, random)));
        const auto sealed = seal_as_batch(key, m, shape.gathered);
        std::vector<std::vector<uint8_t>> buffers;
        // The open batch starts from the messages sealed one by one and not from the batch's own
        // output. A mistake shared by batch sealing and batch opening would otherwise cancel out.
        auto jobs = m.open_jobs(buffers);
        aead_open_batch(key.data(), jobs.data(), jobs.size());
        for (size_t i = 0; i < m.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "message " << i << ", " << m.plain[i].size() << " bytes");
            EXPECT_EQ(hex(sealed[i]), hex(m.expected[i]));
            EXPECT_TRUE(jobs[i].opened);
            // Only the plaintext's length is compared; the buffer is 16 bytes longer, and what
            // follows the plaintext is not part of the result.
            EXPECT_EQ(hex(buffers[i].data(), m.plain[i].size()), hex(m.plain[i]));
        }
    }
}

// In an open batch a damaged message fails alone: it is left as
// aead_open_in_place leaves it, and every other message opens. The
// damaged one sits first, in the middle of a lane pass and last.
TEST_P(AeadOnEachTier, OpenBatchFailsOnlyTheDamagedMessage) {
    struct Damage {
        const char* name;
        // A damage may change the job, the sealed bytes, the nonce or the AD. The last three are
        // altered where the job already points, so the job needs no new pointers.
        std::function<void(AeadOpenJob&, std::vector<uint8_t>& buffer, std::vector<uint8_t>& nonce,
                           std::vector<uint8_t>& ad)>
            apply;
    };
    // The nonce case flips a bit in byte 11, since a change in bytes 0-3 would not be noticed. The
    // short case changes only the job's length to 15 and leaves the buffer whole. The middle byte
    // of the buffer lies in the ciphertext, as the messages here are at least 1056 bytes long.
    const Damage damages[] = {
        {"a ciphertext bit", [](AeadOpenJob&, std::vector<uint8_t>& b, auto&, auto&) { b[b.size() / 2] ^= 0x10; }},
        {"a tag bit", [](AeadOpenJob&, std::vector<uint8_t>& b, auto&, auto&) { b.back() ^= 0x01; }},
        {"an AD bit", [](AeadOpenJob&, auto&, auto&, std::vector<uint8_t>& ad) { ad[0] ^= 0x80; }},
        {"another nonce", [](AeadOpenJob&, auto&, std::vector<uint8_t>& n, auto&) { n[11] ^= 0x01; }},
        {"shorter than a tag", [](AeadOpenJob& j, auto&, auto&, auto&) { j.length = kAeadTagSize - 1; }},
    };
    test::TestRandom random(43);
    const auto key = random.bytes(32);
    for (const Damage& damage : damages) {
        for (size_t victim : {size_t{0}, size_t{7}, size_t{16}}) {
            SCOPED_TRACE(testing::Message() << damage.name << " in message " << victim);
            BatchMessages m;
            // Lengths fall by 9 from 1200 to 1056, so the 17 messages all differ in length and end
            // at different places within a 16-byte MAC block or 64-byte cipher block.
            for (size_t i = 0; i < 17; ++i) m.add(key, random.bytes(12), random.bytes(13), random.bytes(1200 - 9 * i));
            std::vector<std::vector<uint8_t>> buffers;
            auto jobs = m.open_jobs(buffers);
            damage.apply(jobs[victim], buffers[victim], m.nonces[victim], m.ads[victim]);
            // Copied after the damage and before the batch runs. Opening this copy alone gives
            // both the expected failure and the exact bytes the batch must leave behind.
            std::vector<uint8_t> alone = buffers[victim];
            EXPECT_EQ(aead_open_in_place(key.data(), m.nonces[victim].data(), m.ads[victim].data(),
                                         m.ads[victim].size(), alone.data(), jobs[victim].length),
                      -1);
            // The jobs start out false, so this makes them true and the damaged one passes only if
            // the batch writes false. That a success writes true is shown by the preceding test,
            // whose jobs begin as false.
            for (auto& job : jobs) job.opened = !job.opened;  // the batch must set every result
            aead_open_batch(key.data(), jobs.data(), jobs.size());
            for (size_t i = 0; i < m.size(); ++i) {
                SCOPED_TRACE(i);
                EXPECT_EQ(jobs[i].opened, i != victim);
                if (i == victim) {
                    // Compares the whole buffer with the copy that was refused alone, including
                    // the tag and, for the shortened job, the bytes beyond its stated length.
                    EXPECT_EQ(hex(buffers[i]), hex(alone));
                } else {
                    EXPECT_EQ(hex(buffers[i].data(), m.plain[i].size()), hex(m.plain[i]));
                }
            }
        }
    }
}

// The known answers through the batch forms: each of Wycheproof's cases
// (RFC 8439's A.5 among the first) goes in a batch with filler messages
// under its key, so that it takes a lane; it must seal as printed, open when
// valid and fail alone when not. A nonce with non-zero bytes 0-3 expects
// the RFC result for the nonce with them zeroed.
TEST_P(AeadOnEachTier, KnownAnswersThroughTheBatches) {
    auto file = test::load_testdata_json("wycheproof/chacha20_poly1305_test.json");
    test::TestRandom random(47);
    struct Vector {
        std::string id;
        std::vector<uint8_t> key, nonce, ad, msg, sealed;
        bool valid;
    };
    std::vector<Vector> vectors = {{"RFC 8439 A.5", unhex(kA5Key), unhex(kA5Nonce), unhex(kA5Aad),
                                    unhex(kA5Plaintext), unhex(std::string(kA5Ciphertext) + kA5Tag), true}};
    for (const auto& group : file["testGroups"]) {
        if (group["ivSize"] != 96 || group["keySize"] != 256 || group["tagSize"] != 128) continue;
        for (const auto& t : group["tests"]) {
            Vector v{"Wycheproof " + std::to_string(t["tcId"].get<int>()),
                     unhex(t["key"].get<std::string>()),
                     unhex(t["iv"].get<std::string>()),
                     unhex(t["aad"].get<std::string>()),
                     unhex(t["msg"].get<std::string>()),
                     unhex(t["ct"].get<std::string>() + t["tag"].get<std::string>()),
                     t["result"] == "valid"};
            // Only valid cases are replaced. One that must be refused keeps its printed bytes,
            // because it has to fail as given.
            if (v.valid && with_zeroed_prefix(v.nonce) != v.nonce)
                v.sealed = sodium_seal(v.key, with_zeroed_prefix(v.nonce), v.ad, v.msg);
            vectors.push_back(std::move(v));
        }
    }
    // A file that did not yield its cases would leave the single built-in vector, and the test
    // would pass on that alone.
    ASSERT_GT(vectors.size(), 100u);
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.id);
        // The vector sits fourth among eight messages, with fillers on both sides, so a mix-up
        // between neighbouring lanes would spoil a filler or the vector.
        constexpr size_t kAt = 3;
        BatchMessages m;
        for (size_t i = 0; i < 8; ++i) {
            if (i == kAt)
                m.add(v.key, v.nonce, v.ad, v.msg);
            else
                m.add(v.key, random.bytes(12), random.bytes(12), random.bytes(random.below(300)));
        }
        // Sealing is compared for valid vectors only: a forged one's bytes are by nature not what
        // its message seals to.
        if (v.valid) {
            EXPECT_EQ(hex(seal_as_batch(v.key, m, false)[kAt]), hex(v.sealed));
        }
        // Must come before open_jobs, which copies expected into the buffers. From here the batch
        // opens the vector's own bytes, forged ones included, and not our seal of the same
        // message.
        m.expected[kAt] = v.sealed;
        std::vector<std::vector<uint8_t>> buffers;
        auto jobs = m.open_jobs(buffers);
        aead_open_batch(v.key.data(), jobs.data(), jobs.size());
        // The fillers must open whatever the vector does; the vector itself opens exactly when it
        // is valid.
        for (size_t i = 0; i < m.size(); ++i) EXPECT_EQ(jobs[i].opened, i != kAt || v.valid) << i;
        if (v.valid) {
            EXPECT_EQ(hex(buffers[kAt].data(), v.msg.size()), hex(v.msg));
        } else {
            EXPECT_EQ(hex(buffers[kAt]), hex(v.sealed));
        }
    }
}

// A job whose plaintext is partly read from elsewhere seals as the
// assembled plaintext would, and what its buffer held in the gathered places
// is never read (it holds other bytes there). Layouts around the cipher's
// passes (the first ends at 960 bytes, each later one 1024 on; on AVX2 at
// 448 and 512 on, where from 4 KiB the pass reads the pieces itself) and the
// 64-byte blocks, gathers side by side and empty ones.
TEST_P(AeadOnEachTier, GatheredPiecesSealAsTheAssembledMessage) {
    struct Piece {
        size_t offset;
        size_t length;
    };
    struct Layout {
        const char* name;
        size_t length;
        std::vector<Piece> pieces;
    };
    // Pieces may touch, and an empty one may share its offset with the next, as 64 does here, or
    // sit at the message's very end, as 1000 of 1000. A layout without pieces has them generated
    // below.
    const std::vector<Layout> layouts = {
        {"the whole message", 1200, {{0, 1200}}},
        {"one byte at each end", 1200, {{0, 1}, {1199, 1}}},
        {"across the first pass's end", 1200, {{900, 100}}},
        {"ending on the first pass's end", 1200, {{500, 460}}},
        {"starting on the first pass's end", 1200, {{960, 240}}},
        {"frames between pieces", 1187, {{3, 600}, {611, 500}, {1115, 70}}},
        {"side by side across a pass", 1200, {{10, 950}, {960, 1}, {961, 239}}},
        {"empty pieces", 1000, {{0, 0}, {64, 0}, {64, 10}, {1000, 0}}},
        {"many small pieces", 1200, {}},
        {"several passes", 5000, {{5, 3000}, {3100, 1890}}},
        {"a record, pieces across the AVX2 passes", 16384, {{0, 30}, {30, 4000}, {4100, 1}, {4101, 8000}, {16000, 384}}},
        {"a record, one piece inside one block", 4096, {{100, 10}}},
        {"many small pieces in a record", 4200, {}},
        {"short message", 40, {{2, 30}}},
        {"under one block", 63, {{0, 63}}},
    };
    test::TestRandom random(31);
    auto key = random.bytes(32);
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        // The generated pieces are 7 bytes long and start every 11: 1 to 7 gathered, 8 to 11 from
        // the buffer, 12 to 18 gathered. Most 64-byte blocks therefore take bytes from both places
        // several times.
        std::vector<Piece> pieces = l.pieces;
        if (pieces.empty())
            for (size_t at = 1; at + 7 <= l.length; at += 11) pieces.push_back({at, 7});
        const auto nonce = random.bytes(12), header = random.bytes(13), plain = random.bytes(l.length);
        std::vector<uint8_t> buffer = plain;
        buffer.resize(l.length + kAeadTagSize);
        std::vector<std::vector<uint8_t>> sources;
        std::vector<AeadGather> gathers;
        // The sources are copied from plain and not from buffer, which is being overwritten in the
        // same loop. A piece of length 0 gets an empty source, through which nothing may be read.
        for (const Piece& p : pieces) {
            sources.emplace_back(plain.begin() + static_cast<std::ptrdiff_t>(p.offset),
                                 plain.begin() + static_cast<std::ptrdiff_t>(p.offset + p.length));
            std::fill_n(buffer.begin() + static_cast<std::ptrdiff_t>(p.offset), p.length, uint8_t{0xEE});
        }
        for (size_t i = 0; i < pieces.size(); ++i)
            gathers.push_back({pieces[i].offset, sources[i].data(), pieces[i].length});
        // Asking for a mask as well makes the batch handle gathers and a sample in one job. The
        // sample's 16 bytes end at offset 20, inside even the 40-byte layout, and a sample needs a
        // non-null header key, for which the sealing key serves.
        uint8_t mask[5] = {};
        AeadSealJob job{nonce.data(), header.data(), 13, buffer.data(), l.length, buffer.data() + 4, mask,
                        gathers.data(), gathers.size()};
        ASSERT_TRUE(aead_seal_batch(key.data(), key.data(), &job, 1));
        EXPECT_EQ(hex(buffer), hex(seal(key, nonce, header, plain)));
    }
}

// Every tier against the others and libsodium on one message per row, with
// its buffers at unaligned offsets: sealed out of place, in place and as a
// job whose middle is gathered from a misaligned source, then opened out of
// place and in place. Lengths around the MAC's 16-byte blocks, the cipher's
// 64-byte blocks and the AVX2 passes (a four-block tail up to 256 bytes, the
// first eight-block pass ending at 448), a packet, where a gathered seal
// starts to read its pieces in the cipher's pass (4 KiB), and a record.
TEST(Aead, TiersAgreeOnEachOtherAtUnalignedOffsets) {
    const size_t lengths[] = {0, 1, 15, 16, 17, 63, 64, 65, 191, 192, 193, 255, 256, 257,
                              447, 448, 449, 511, 512, 513, 1200, 1452, 4095, 4096, 4097, 16384};
    // The shift is applied to source and destination alike. 31 and 33 lie on either side of a
    // 32-byte vector's width, and 0 is the plain case to compare with.
    const size_t offsets[] = {0, 1, 3, 31, 33};
    test::TestRandom random(53);
    for (size_t length : lengths) {
        for (size_t offset : offsets) {
            SCOPED_TRACE(testing::Message() << "length " << length << " offset " << offset);
            // The prefix is zeroed at once, so libsodium and our functions take the same nonce
            // without a second copy.
            const auto key = random.bytes(32), nonce = with_zeroed_prefix(random.bytes(12));
            const auto ad = random.bytes(13), plain = random.bytes(length);
            // Computed once, outside the loop over tiers. As each tier is compared with this one
            // string, the tiers agree with one another without being compared in pairs.
            const std::string expected = hex(sodium_seal(key, nonce, ad, plain));
            auto at = [offset](std::vector<uint8_t>& v) { return v.data() + offset; };
            for (CryptoTier tier : test::supported_tiers()) {
                SCOPED_TRACE(test::tier_name(tier));
                // Holds the tier for this round only: the object's scope ends with the loop body,
                // so the next round can force another.
                test::ForcedTier forced(tier);
                std::vector<uint8_t> in(offset + length), out(offset + length + kAeadTagSize);
                std::copy(plain.begin(), plain.end(), at(in));
                ASSERT_EQ(aead_seal(key.data(), nonce.data(), ad.data(), ad.size(), at(in), length, at(out)),
                          length + kAeadTagSize);
                EXPECT_EQ(hex(at(out), length + kAeadTagSize), expected);

                std::vector<uint8_t> buffer(offset + length + kAeadTagSize);
                std::copy(plain.begin(), plain.end(), at(buffer));
                aead_seal_in_place(key.data(), nonce.data(), ad.data(), ad.size(), at(buffer), length);
                EXPECT_EQ(hex(at(buffer), length + kAeadTagSize), expected);

                // The middle third from a source at the same misalignment;
                // the buffer holds other bytes there.
                const size_t from = length / 3, piece = length / 3;
                std::vector<uint8_t> source(offset + piece), gathered(offset + length + kAeadTagSize, 0xEE);
                std::copy_n(plain.begin() + static_cast<std::ptrdiff_t>(from), piece, at(source));
                // Only the outer thirds are copied from plain. The middle keeps the 0xEE it was
                // created with, so reading it from the buffer would change the result.
                std::copy_n(plain.begin(), from, at(gathered));
                std::copy(plain.begin() + static_cast<std::ptrdiff_t>(from + piece), plain.end(),
                          at(gathered) + from + piece);
                const AeadGather gather{from, at(source), piece};
                AeadSealJob job{nonce.data(), ad.data(), ad.size(), at(gathered), length, nullptr, nullptr, &gather, 1};
                ASSERT_TRUE(aead_seal_batch(key.data(), nullptr, &job, 1));
                EXPECT_EQ(hex(at(gathered), length + kAeadTagSize), expected);

                // Opens what the out-of-place seal wrote; the in-place open below takes what the
                // in-place seal left. Both sealed buffers were compared with expected before, so a
                // failure here points at opening.
                std::vector<uint8_t> opened(offset + length);
                EXPECT_EQ(aead_open(key.data(), nonce.data(), ad.data(), ad.size(), at(out), length + kAeadTagSize,
                                    at(opened)),
                          static_cast<int64_t>(length));
                EXPECT_EQ(hex(at(opened), length), hex(plain));
                EXPECT_EQ(aead_open_in_place(key.data(), nonce.data(), ad.data(), ad.size(), at(buffer),
                                             length + kAeadTagSize),
                          static_cast<int64_t>(length));
                EXPECT_EQ(hex(at(buffer), length), hex(plain));
            }
        }
    }
}

// Gathers out of order, overlapping or outside the message are refused
// before any job of the batch is sealed.
TEST(Aead, SealBatchRefusesMisplacedGathersBeforeSealingAny) {
    std::vector<uint8_t> key(32, 1), nonce(12, 0), first(64 + 16, 7), second(64 + 16, 9), source(64, 3);
    struct Case {
        const char* name;
        std::vector<AeadGather> gathers;
    };
    // The messages are 64 bytes long. 60 + 5 ends at 65, one past the end, and 65 is outside even
    // with no bytes to read. The last case needs care: 8 + (SIZE_MAX - 4) wraps around to 3, so a
    // test of the sum alone would accept it.
    const Case cases[] = {
        {"out of order", {{20, source.data(), 4}, {10, source.data(), 4}}},
        {"overlapping", {{10, source.data(), 8}, {14, source.data(), 4}}},
        {"past the end", {{60, source.data(), 5}}},
        {"offset past the end", {{65, source.data(), 0}}},
        {"length wrapping the offset", {{8, source.data(), SIZE_MAX - 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The misplaced gathers belong to the second job, after one that is correct. If jobs were
        // checked just before each was sealed, the first would already be ciphertext when the
        // second was refused.
        AeadSealJob jobs[2] = {{nonce.data(), nullptr, 0, first.data(), 64},
                               {nonce.data(), nullptr, 0, second.data(), 64, nullptr, nullptr, c.gathers.data(),
                                c.gathers.size()}};
        EXPECT_FALSE(aead_seal_batch(key.data(), nullptr, jobs, 2));
        // Compares 80 bytes, the 64 of the message and the 16 kept for the tag, so a tag written
        // on its own would be noticed too. The buffers carry over from case to case and must still
        // be unchanged after the last.
        EXPECT_EQ(first, std::vector<uint8_t>(64 + 16, 7));
        EXPECT_EQ(second, std::vector<uint8_t>(64 + 16, 9));
    }
}

TEST(Aead, SealBatchRefusesAnOverlongJobBeforeSealingAny) {
    std::vector<uint8_t> key(32, 1), nonce(12, 0), buffer(64, 7);
    // The overlong job has a null data pointer, so the refusal must rest on the length alone. The
    // sound 16-byte job comes first, as its buffer can then show whether sealing began before the
    // lengths were checked.
    AeadSealJob jobs[2] = {{nonce.data(), nullptr, 0, buffer.data(), 16},
                           {nonce.data(), nullptr, 0, nullptr, kAeadMaxLength + 1}};
    EXPECT_FALSE(aead_seal_batch(key.data(), nullptr, jobs, 2));
    EXPECT_EQ(buffer, std::vector<uint8_t>(64, 7));
}

}  // namespace
}  // namespace libkvel
