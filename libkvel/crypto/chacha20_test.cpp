/*
 * Checks the ChaCha20 cipher against RFC vectors and against two independent implementations,
 * libsodium and OpenSSL. Tests that vary the implementation take rows from implementations() and
 * hand each to run_xor, which either forces a tier and calls the public entry point or calls one
 * kernel directly. A run loads the key, then the nonce and counter, into a ChaCha20State whose
 * block counter the cipher advances, so every expected stream needs a state set up anew. Header
 * masks and the combined key-block call are held against the same libsodium reference. Where the
 * input is zeros, the output is the bare keystream.
 */
#include "libkvel/crypto/chacha20.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <cstring>

#include "libkvel/crypto/crypto_tier.h"
#include "libkvel/crypto/test_util.h"

namespace libkvel {
namespace {

using test::hex;
using test::unhex;

using detail::ChaCha20Kernel;

// chacha20_xor as callers see it on each tier this CPU supports (forced
// down from the best), then each kernel it picks from on its own over whole
// inputs (lengths that are no multiple of its width end in a partial pass of
// it). Kernels and tiers this CPU lacks are left out.
struct Implementation {
    const char* name;
    // Picks the route in run_xor: true goes through chacha20_xor under a forced tier, false calls
    // the kernel itself.
    bool dispatched;
    // Read only when dispatched is false; the dispatched rows carry one_block merely to fill the
    // field.
    ChaCha20Kernel kernel;
    // For a dispatched row, the tier to force; for a kernel row, the lowest tier that can run it.
    // implementations() filters on it in both cases.
    CryptoTier tier;
} const kAllImplementations[] = {
    {"chacha20_xor portable", true, ChaCha20Kernel::one_block, CryptoTier::portable},
    {"chacha20_xor avx2", true, ChaCha20Kernel::one_block, CryptoTier::avx2},
    {"chacha20_xor avx512", true, ChaCha20Kernel::one_block, CryptoTier::avx512},
    {"one block", false, ChaCha20Kernel::one_block, CryptoTier::portable},
    {"four blocks avx2", false, ChaCha20Kernel::four_blocks_avx2, CryptoTier::avx2},
    {"eight blocks avx2", false, ChaCha20Kernel::eight_blocks_avx2, CryptoTier::avx2},
    {"sixteen blocks avx512", false, ChaCha20Kernel::sixteen_blocks_avx512, CryptoTier::avx512},
};

// Relies on the tiers comparing in the order portable, avx2, avx512. With avx2 as the best tier,
// five of the seven rows remain: two dispatched ones and the three kernels up to eight blocks.
std::vector<Implementation> implementations() {
    std::vector<Implementation> out;
    for (const auto& implementation : kAllImplementations)
        if (implementation.tier <= crypto_tier_supported()) out.push_back(implementation);
    return out;
}

// Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this function, so
// the caller goes on and compares an output that was not written.
void run_xor(const Implementation& implementation, ChaCha20State& state, const uint8_t* input,
             uint8_t* output, uint32_t length) {
    if (implementation.dispatched) {
        // The guard has to be a named local: the tier stays forced until the closing brace, which
        // covers the call below, and is lifted before the next row runs.
        test::ForcedTier forced(implementation.tier);
        chacha20_xor(state, input, output, length);
    } else {
        // Asked first because running a kernel whose instructions the CPU lacks would end the
        // whole test process instead of failing one case.
        ASSERT_TRUE(detail::chacha20_kernel_available(implementation.kernel));
        detail::chacha20_xor_kernel(implementation.kernel, state, input, output, length);
    }
}

// Asks the CPU through the compiler's builtins and not through the library, so a tier detection
// that came out too low would fail here instead of quietly shortening the list of rows under test.
TEST(ChaCha20, TheVectorKernelsAreTestedWhereTheCpuHasThem) {
    const bool avx2 = __builtin_cpu_supports("avx2");
    // The same three features that the AVX-512 kernel's target attribute names. A CPU with only
    // some of them is expected to report the avx2 tier.
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                        __builtin_cpu_supports("avx512vl");
    if (!avx2) GTEST_SKIP() << "no AVX2 on this CPU";
    EXPECT_EQ(crypto_tier_supported(), avx512 ? CryptoTier::avx512 : CryptoTier::avx2);
    // Two rows need avx512, the dispatched one and the sixteen-block kernel, so a CPU with AVX2
    // alone must list 7 - 2 = 5.
    EXPECT_EQ(implementations().size(), std::size(kAllImplementations) - (avx512 ? 0 : 2));
    // A forced tier takes the faster kernels away, and only a supported tier
    // can be forced.
    {
        test::ForcedTier forced(CryptoTier::portable);
        EXPECT_FALSE(detail::chacha20_kernel_available(ChaCha20Kernel::eight_blocks_avx2));
    }
    // Asked again outside the block above, which shows that the end of the guard's scope brings
    // the faster kernels back.
    EXPECT_TRUE(detail::chacha20_kernel_available(ChaCha20Kernel::eight_blocks_avx2));
    // The refusal is tried only where the tier is lacking. On a CPU that has it, this bare call,
    // with no guard around it, could leave the tier forced for later tests.
    if (!avx512) {
        EXPECT_FALSE(detail::force_crypto_tier(CryptoTier::avx512));
    }
}

// libsodium's original ChaCha20 has the same layout: 64-bit counter, 8-byte nonce.
std::vector<uint8_t> sodium_xor(const std::vector<uint8_t>& input, const uint8_t nonce[8],
                                uint64_t counter, const uint8_t key[32]) {
    std::vector<uint8_t> out(input.size());
    // The _ic form takes the number of the first block, which lets a test start in the middle of a
    // stream. An empty vector may hand out a null data(), hence nonnull around both pointers.
    crypto_stream_chacha20_xor_ic(test::nonnull(out), test::nonnull(input), input.size(), nonce,
                                  counter, key);
    return out;
}

// OpenSSL's EVP_chacha20 takes its 16-byte IV as the four state words 12-15,
// which is our 8-byte counter then 8-byte nonce; its counter does not carry
// past 32 bits, which the callers here stay below.
std::vector<uint8_t> openssl_xor(const std::vector<uint8_t>& input, const uint8_t nonce[8],
                                 uint64_t counter, const uint8_t key[32]) {
    uint8_t iv[16];
    // Little-endian, low byte first: counter 0x0102 gives iv[0] = 0x02 and iv[1] = 0x01.
    for (int i = 0; i < 8; ++i) iv[i] = static_cast<uint8_t>(counter >> (8 * i));
    std::memcpy(iv + 8, nonce, 8);
    std::vector<uint8_t> out(input.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key, iv);
    // An empty input has nothing to encrypt and leaves out empty. ChaCha20 is a stream cipher, so
    // one update yields all the output and no final call is needed to flush a block.
    if (!input.empty())
        EVP_EncryptUpdate(ctx, out.data(), &length, input.data(), static_cast<int>(input.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// RFC 8439's 32-bit counter and 96-bit nonce map onto our words as the
// 8-byte counter (RFC counter, then nonce bytes 0-3) and the 8-byte nonce
// (nonce bytes 4-11).
TEST(ChaCha20, Rfc8439Vectors) {
    struct Case {
        const char* name;
        const char* key;
        const char* nonce;
        uint32_t counter;
        const char* plaintext;  // empty: zeros, so the output is the keystream
        const char* output;
    } cases[] = {
        {"2.3.2 block function",
         "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "000000090000004a00000000", 1,
         "",
         "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4ed2826446079faa09"
         "14c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"},
        {"A.1 block #1",
         "0000000000000000000000000000000000000000000000000000000000000000",
         "000000000000000000000000", 0,
         "",
         "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d"
         "7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
        {"A.1 block #2",
         "0000000000000000000000000000000000000000000000000000000000000000",
         "000000000000000000000000", 1,
         "",
         "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed29b721769ce64e43"
         "d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"},
        {"A.1 block #3",
         "0000000000000000000000000000000000000000000000000000000000000001",
         "000000000000000000000000", 1,
         "",
         "3aeb5224ecf849929b9d828db1ced4dd832025e8018b8160b82284f3c949aa5a8eca00bbb4a73bda"
         "d192b5c42f73f2fd4e273644c8b36125a64addeb006c13a0"},
        {"A.1 block #4",
         "00ff000000000000000000000000000000000000000000000000000000000000",
         "000000000000000000000000", 2,
         "",
         "72d54dfbf12ec44b362692df94137f328fea8da73990265ec1bbbea1ae9af0ca13b25aa26cb4a648"
         "cb9b9d1be65b2c0924a66c54d545ec1b7374f4872e99f096"},
        {"A.1 block #5",
         "0000000000000000000000000000000000000000000000000000000000000000",
         "000000000000000000000002", 0,
         "",
         "c2c64d378cd536374ae204b9ef933fcd1a8b2288b3dfa49672ab765b54ee27c78a970e0e955c14f3"
         "a88e741b97c286f75f8fc299e8148362fa198a39531bed6d"},
        {"2.4.2 sunscreen",
         "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "000000000000004a00000000", 1,
         "4c616469657320616e642047656e746c656d656e206f662074686520636c617373206f6620273939"
         "3a204966204920636f756c64206f6666657220796f75206f6e6c79206f6e652074697020666f7220"
         "746865206675747572652c2073756e73637265656e20776f756c642062652069742e",
         "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab"
         "8f593dabcd62b3571639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e"
         "52bc514d16ccf806818ce91ab77937365af90bbf74a35be6b40b8eedf2785e42874d"},
        {"A.2 encryption #1",
         "0000000000000000000000000000000000000000000000000000000000000000",
         "000000000000000000000000", 0,
         "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000",
         "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d"
         "7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
        {"A.2 encryption #2",
         "0000000000000000000000000000000000000000000000000000000000000001",
         "000000000000000000000002", 1,
         test::kIetfContributionHex,
         "a3fbf07df3fa2fde4f376ca23e82737041605d9f4f4f57bd8cff2c1d4b7955ec2a97948bd3722915"
         "c8f3d337f7d370050e9e96d647b7c39f56e031ca5eb6250d4042e02785ececfa4b4bb5e8ead0440e"
         "20b6e8db09d881a7c6132f420e52795042bdfa7773d8a9051447b3291ce1411c680465552aa6c405"
         "b7764d5e87bea85ad00f8449ed8f72d0d662ab052691ca66424bc86d2df80ea41f43abf937d3259d"
         "c4b2d0dfb48a6c9139ddd7f76966e928e635553ba76c5c879d7b35d49eb2e62b0871cdac638939e2"
         "5e8a1e0ef9d5280fa8ca328b351c3c765989cbcf3daa8b6ccc3aaf9f3979c92b3720fc88dc95ed84"
         "a1be059c6499b9fda236e7e818b04b0bc39c1e876b193bfe5569753f88128cc08aaa9b63d1a16f80"
         "ef2554d7189c411f5869ca52c5b83fa36ff216b9c1d30062bebcfd2dc5bce0911934fda79a86f6e6"
         "98ced759c3ff9b6477338f3da4f9cd8514ea9982ccafb341b2384dd902f3d1ab7ac61dd29c6f21ba"
         "5b862f3730e37cfdc4fd806c22f221"},
        {"A.2 encryption #3",
         "1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0",
         "000000000000000000000002", 42,
         "2754776173206272696c6c69672c20616e642074686520736c6974687920746f7665730a44696420"
         "6779726520616e642067696d626c6520696e2074686520776162653a0a416c6c206d696d73792077"
         "6572652074686520626f726f676f7665732c0a416e6420746865206d6f6d65207261746873206f75"
         "7467726162652e",
         "62e6347f95ed87a45ffae7426f27a1df5fb69110044c0d73118effa95b01e5cf166d3df2d721caf9"
         "b21e5fb14c616871fd84c54f9d65b283196c7fe4f60553ebf39c6402c42234e32a356b3e764312a6"
         "1a5532055716ead6962568f87d3f3f7704c6a8d1bcd1bf4d50d6154b6da731b187b58dfd728afa36"
         "757a797ac188d1"},
    };
    for (const auto& implementation : implementations()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << implementation.name << ": " << c.name);
            auto key = unhex(c.key);
            auto nonce = unhex(c.nonce);
            auto expected = unhex(c.output);
            // Without a plaintext the input is as many zeros as the expected output has bytes, 64
            // for the block function cases.
            auto input = std::strlen(c.plaintext) ? unhex(c.plaintext)
                                                  : std::vector<uint8_t>(expected.size());
            // For the 2.3.2 case, counter 1 and nonce 000000090000004a00000000 give the counter
            // bytes 01 00 00 00 00 00 00 09, and the nonce passed on is 0000004a00000000.
            uint8_t counter[8];
            for (int i = 0; i < 4; ++i) counter[i] = static_cast<uint8_t>(c.counter >> (8 * i));
            std::memcpy(counter + 4, nonce.data(), 4);

            // Made inside the loop because run_xor moves the state's counter; a reused state would
            // start the next case at the wrong block.
            ChaCha20State state;
            chacha20_set_key(state, key.data());
            chacha20_set_iv(state, nonce.data() + 4, counter);
            std::vector<uint8_t> out(input.size());
            run_xor(implementation, state, input.data(), out.data(),
                    static_cast<uint32_t>(out.size()));
            EXPECT_EQ(hex(out), c.output);
        }
    }
}

// RFC 9001's ChaCha20 header protection: counter from sample bytes 0-3
// (with 4-7 as the high counter word), nonce from bytes 8-15.
TEST(ChaCha20, Rfc9001HeaderProtectionMask) {
    auto hp = unhex("25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
    auto sample = unhex("5e5cd55c41f69080575d7999c25a5bfb");
    ChaCha20State state;
    chacha20_set_key(state, hp.data());
    // The nonce comes first and the counter second, so the sample's halves are passed in swapped
    // order; eight bytes are read from each.
    chacha20_set_iv(state, sample.data() + 8, sample.data());
    // XOR with zeros leaves the keystream itself, whose first five bytes are the mask: one for the
    // header's first byte and up to four for the packet number.
    const uint8_t zeros[5] = {};
    uint8_t mask[5];
    chacha20_xor(state, zeros, mask, 5);
    EXPECT_EQ(hex(mask, 5), "aefefe7d03");
}

// Many masks in one call, on each tier: the RFC 9001 sample among random
// ones, for counts around the sixteen lanes of a pass, against libsodium's
// keystream for each sample on its own.
TEST(ChaCha20, HeaderMasksInOneCallMatchEachSampleAlone) {
    auto hp = unhex("25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
    auto rfc_sample = unhex("5e5cd55c41f69080575d7999c25a5bfb");
    test::TestRandom random(22);
    for (CryptoTier tier : test::supported_tiers()) {
        test::ForcedTier forced(tier);
        // 40 makes two full passes of sixteen and a partial one of eight; 0 checks that an empty
        // call writes nothing.
        for (size_t count : {0, 1, 15, 16, 17, 40}) {
            SCOPED_TRACE(testing::Message() << test::tier_name(tier) << " count " << count);
            std::vector<std::vector<uint8_t>> samples;
            // The sample with the published answer sits at count / 2, so its lane varies: index 0
            // for one sample, 8 for 17, and 20 for 40, which is lane 4 of the second pass.
            for (size_t i = 0; i < count; ++i)
                samples.push_back(i == count / 2 ? rfc_sample : random.bytes(16));
            std::vector<const uint8_t*> pointers;
            for (const auto& sample : samples) pointers.push_back(sample.data());
            // The extra byte past the last mask is a canary. It also keeps the vector non-empty at
            // count 0, so that data() and back() remain valid.
            std::vector<uint8_t> masks(5 * count + 1, 0x5a);
            chacha20_header_masks(hp.data(), pointers.data(),
                                  reinterpret_cast<uint8_t(*)[5]>(masks.data()), count);
            EXPECT_EQ(masks.back(), 0x5a) << "wrote past the last mask";
            for (size_t i = 0; i < count; ++i) {
                // Sample bytes 0-7 read as one little-endian number, the form in which libsodium
                // takes its starting block.
                uint64_t counter = 0;
                for (int b = 0; b < 8; ++b) counter |= static_cast<uint64_t>(samples[i][b]) << (8 * b);
                auto expected = sodium_xor(std::vector<uint8_t>(5), samples[i].data() + 8, counter, hp.data());
                ASSERT_EQ(hex(masks.data() + 5 * i, 5), hex(expected)) << "mask " << i;
            }
            // With no samples the first byte is the canary, so there is no mask to compare.
            if (count != 0) {
                EXPECT_EQ(hex(masks.data() + 5 * (count / 2), 5), "aefefe7d03");
            }
        }
    }
}

// A partial block's rest is dropped: the next call starts a new block.
TEST(ChaCha20, NextCallStartsAtTheNextBlock) {
    test::TestRandom random(13);
    auto key = random.bytes(32);
    auto nonce = random.bytes(8);
    ChaCha20State state;
    chacha20_set_key(state, key.data());
    // A null counter starts the stream at block 0, which is where the libsodium stream below
    // begins.
    chacha20_set_iv(state, nonce.data(), nullptr);
    // Both buffers start as zeros, so XORing them in place leaves the keystream in them.
    std::vector<uint8_t> first(5), second(64);
    chacha20_xor(state, first.data(), first.data(), 5);
    chacha20_xor(state, second.data(), second.data(), 64);
    auto stream = sodium_xor(std::vector<uint8_t>(128), nonce.data(), 0, key.data());
    EXPECT_EQ(hex(first), hex(stream.data(), 5));
    // The second call must yield bytes 64-127: the 59 bytes that the first call left of block 0
    // are never handed out.
    EXPECT_EQ(hex(second), hex(stream.data() + 64, 64));
}

// The one-time key block and the message after it, against the keystream
// from the same start; lengths around each kernel's edges and random ones,
// in place and not.
TEST(ChaCha20, KeyBlockAndXorIsTheKeystreamFromTheStart) {
    test::TestRandom random(16);
    // The key block takes up one block ahead of the message, so the edges lie 64 bytes early: 192
    // is four blocks less one, 448 eight less one and 960 sixteen less one.
    std::vector<size_t> lengths = {0, 1, 63, 64, 65, 191, 192, 193, 447, 448, 449, 960, 1200};
    for (int i = 0; i < 300; ++i) lengths.push_back(random.below(3000));
    for (size_t index = 0; index < lengths.size(); ++index) {
        const size_t length = lengths[index];
        const bool in_place = index % 2 == 0;
        SCOPED_TRACE(testing::Message() << "length " << length << " in place " << in_place);
        auto key = random.bytes(32);
        auto nonce = random.bytes(8);
        auto counter = random.bytes(8);
        // With the high half cleared, start can be put together from the four low bytes alone. A
        // random low word near its maximum may still carry, which the check of words[13] allows
        // for.
        counter[4] = counter[5] = counter[6] = counter[7] = 0;
        uint64_t start = 0;
        for (int b = 0; b < 4; ++b) start |= static_cast<uint64_t>(counter[b]) << (8 * b);
        auto input = random.bytes(length);
        ChaCha20State state;
        chacha20_set_key(state, key.data());
        chacha20_set_iv(state, nonce.data(), counter.data());
        // out begins as a copy of the message and is the source in both modes. In place it is
        // overwritten; otherwise the result goes to separate.
        std::vector<uint8_t> key_block(64), out(input), separate(length);
        uint8_t* target = in_place ? out.data() : separate.data();
        chacha20_key_block_and_xor(state, key_block.data(), out.data(), target,
                                   static_cast<uint32_t>(length));
        // Sixty-four zeros ahead of the message turn libsodium's first output block into the raw
        // key block and line the message up with the block after it.
        std::vector<uint8_t> expected_input(64);
        expected_input.insert(expected_input.end(), input.begin(), input.end());
        auto expected = sodium_xor(expected_input, nonce.data(), start, key.data());
        ASSERT_EQ(hex(key_block), hex(expected.data(), 64));
        ASSERT_EQ(hex(target, length), hex(expected.data() + 64, length));
        // One block for the key plus the message rounded up to whole blocks: length 0 uses 1,
        // length 64 uses 2 and length 65 uses 3.
        uint64_t blocks = 1 + (length + 63) / 64;
        EXPECT_EQ(state.words[12], static_cast<uint32_t>(start + blocks));
        EXPECT_EQ(state.words[13], static_cast<uint32_t>((start + blocks) >> 32));
    }
}

// The block counter is 64 bits wide over words 12 and 13. A kernel that stepped only the low word
// would repeat keystream from block 0 once it wrapped, so output and final state are both checked.
TEST(ChaCha20, CounterCarriesIntoTheHighWord) {
    test::TestRandom random(14);
    auto key = random.bytes(32);
    auto nonce = random.bytes(8);
    // The carry lands on each lane position of the kernels for some start.
    for (const auto& implementation : implementations()) {
        // The first block with a wrapped low word is number 2^32 - start of the run: 7, 2 and 1
        // for these three starts.
        for (uint64_t start : {0xfffffff9ULL, 0xfffffffeULL, 0xffffffffULL}) {
            // These are 1, 4 and 16 blocks, with the 200-byte run ending 8 bytes into its fourth
            // block.
            for (size_t length : {64, 200, 1024}) {
                SCOPED_TRACE(testing::Message()
                             << implementation.name << " " << start << " " << length);
                uint8_t counter[8];
                for (int b = 0; b < 8; ++b) counter[b] = static_cast<uint8_t>(start >> (8 * b));
                ChaCha20State state;
                chacha20_set_key(state, key.data());
                chacha20_set_iv(state, nonce.data(), counter);
                std::vector<uint8_t> out(length);
                run_xor(implementation, state, out.data(), out.data(),
                        static_cast<uint32_t>(length));
                // Only libsodium can serve as the reference here, since OpenSSL's counter does not
                // carry past 32 bits.
                EXPECT_EQ(hex(out), hex(sodium_xor(std::vector<uint8_t>(length), nonce.data(),
                                                   start, key.data())));
                uint64_t blocks = (length + 63) / 64;
                // For start 0xfffffffe and 200 bytes, four blocks lead to 0x100000002, so word 12
                // must be 2 and word 13 must be 1.
                EXPECT_EQ(state.words[12], static_cast<uint32_t>(start + blocks));
                EXPECT_EQ(state.words[13], static_cast<uint32_t>((start + blocks) >> 32));
            }
        }
    }
}

// Random keys, nonces, counters and lengths (long enough to cover every
// kernel and its tail), in place and not, split into two calls.
TEST(ChaCha20, MatchesLibsodiumAndOpensslOnRandomInputsAndSplits) {
    test::TestRandom random(15);
    const auto kernels = implementations();
    for (int i = 0; i < 6000; ++i) {
        // Dividing by 4 keeps one row for four runs in a row, so each turn gives it two runs in
        // place, two into a separate buffer and one length from the longer range.
        const auto& implementation = kernels[static_cast<size_t>(i / 4) % kernels.size()];
        auto key = random.bytes(32);
        auto nonce = random.bytes(8);
        // At most 999, and the longest input spans 47 blocks, so the counter stays far below the
        // 32-bit limit of the OpenSSL reference.
        uint64_t counter = random.below(1000);
        size_t length = i % 4 == 3 ? random.below(3000) : random.below(301);
        auto input = random.bytes(length);
        // The bound length + 1 lets split equal 0 or length, so either of the two calls may be
        // empty.
        size_t split = random.below(length + 1);
        uint8_t counter_bytes[8] = {};
        for (int b = 0; b < 8; ++b) counter_bytes[b] = static_cast<uint8_t>(counter >> (8 * b));

        ChaCha20State state;
        chacha20_set_key(state, key.data());
        chacha20_set_iv(state, nonce.data(), counter_bytes);
        std::vector<uint8_t> out(input);
        bool in_place = i % 2 == 0;
        std::vector<uint8_t> separate(length);
        uint8_t* target = in_place ? out.data() : separate.data();
        // Both calls share one state: the second picks up the counter where the first left it, at
        // a fresh block even if split falls inside one.
        run_xor(implementation, state, out.data(), target, static_cast<uint32_t>(split));
        run_xor(implementation, state, out.data() + split, target + split,
                static_cast<uint32_t>(length - split));

        std::vector<uint8_t> head(input.begin(), input.begin() + static_cast<long>(split));
        std::vector<uint8_t> tail(input.begin() + static_cast<long>(split), input.end());
        auto expected = sodium_xor(head, nonce.data(), counter, key.data());
        // The tail starts after the head's blocks, rounded up: split 0 adds 0, split 64 adds 1 and
        // split 65 adds 2. Encrypting the input as one stream would match only for splits at a
        // multiple of 64 or at the very end.
        auto expected_tail =
            sodium_xor(tail, nonce.data(), counter + (split + 63) / 64, key.data());
        expected.insert(expected.end(), expected_tail.begin(), expected_tail.end());
        ASSERT_EQ(hex(target, length), hex(expected))
            << implementation.name << " length " << length << " split " << split
            << " in place " << in_place;
        auto from_openssl = openssl_xor(head, nonce.data(), counter, key.data());
        auto openssl_tail =
            openssl_xor(tail, nonce.data(), counter + (split + 63) / 64, key.data());
        from_openssl.insert(from_openssl.end(), openssl_tail.begin(), openssl_tail.end());
        // The library's output has already matched libsodium at this point, so a failure here
        // means that the two references or their wrappers disagree with each other.
        ASSERT_EQ(hex(expected), hex(from_openssl));
    }
}

}  // namespace
}  // namespace libkvel
