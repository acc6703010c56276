#include "engine/src/people/eddsa.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/src/core/blake2b.h"
#include "engine/src/people/people_testing.h"

namespace tolvenbridge {
namespace {

using testing::array_of_hex;
using testing::from_hex;
using testing::read_answers;
using testing::to_hex;

class EddsaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(EddsaTest, Sha512FormReproducesRfc8032TestOne) {
    const auto answers = read_answers("eddsa-answers.txt");
    const auto seed = array_of_hex<32>(answers.at("rfc8032-test1-secret"));
    const EddsaPublicKey public_key = eddsa_public_key(seed, EddsaHash::Sha512);
    EXPECT_EQ(to_hex(public_key), answers.at("rfc8032-test1-public"));
    const EddsaSignature signature = eddsa_sign(seed, public_key, {}, EddsaHash::Sha512);
    EXPECT_EQ(to_hex(signature), answers.at("rfc8032-test1-signature"));
    EXPECT_TRUE(eddsa_check(public_key, {}, signature, EddsaHash::Sha512));
}

TEST_F(EddsaTest, Sha512FormSignsAsLibsodiumForManySeeds) {
    for (uint32_t i = 0; i < 64; ++i) {
        const auto seed_bytes = libkvel::test_support::seeded_bytes(32, i);
        EddsaSeed seed;
        std::copy(seed_bytes.begin(), seed_bytes.end(), seed.begin());
        const libkvel::Bytes message = libkvel::test_support::seeded_bytes(i * 7, i + 1000);
        uint8_t sodium_public[32];
        uint8_t sodium_secret[64];
        crypto_sign_seed_keypair(sodium_public, sodium_secret, seed.data());
        uint8_t sodium_signature[64];
        crypto_sign_detached(sodium_signature, nullptr, message.data(), message.size(), sodium_secret);

        const EddsaPublicKey public_key = eddsa_public_key(seed, EddsaHash::Sha512);
        ASSERT_EQ(to_hex(public_key), to_hex({sodium_public, 32})) << "seed " << i;
        EXPECT_EQ(to_hex(eddsa_sign(seed, public_key, message, EddsaHash::Sha512)), to_hex({sodium_signature, 64}))
            << "seed " << i;
    }
}

// Every Wycheproof case through the SHA-512 form: the verdict must be
// libsodium's, and a case Wycheproof calls valid must pass.
TEST_F(EddsaTest, Sha512FormAgreesWithLibsodiumOnWycheproof) {
    std::ifstream in(testing::testdata_path("ed25519_test.json"));
    ASSERT_TRUE(in);
    const nlohmann::json vectors = nlohmann::json::parse(in);
    size_t seen = 0;
    for (const auto& group : vectors.at("testGroups")) {
        const libkvel::Bytes pk = from_hex(group.at("publicKey").at("pk").get<std::string>());
        for (const auto& test : group.at("tests")) {
            const int id = test.at("tcId").get<int>();
            const libkvel::Bytes message = from_hex(test.at("msg").get<std::string>());
            const libkvel::Bytes sig = from_hex(test.at("sig").get<std::string>());
            const std::string expected = test.at("result").get<std::string>();
            bool sodium = false;
            bool ours = false;
            if (pk.size() == 32 && sig.size() == 64) {
                sodium = crypto_sign_verify_detached(sig.data(), message.data(), message.size(), pk.data()) == 0;
                EddsaPublicKey public_key;
                EddsaSignature signature;
                std::copy(pk.begin(), pk.end(), public_key.begin());
                std::copy(sig.begin(), sig.end(), signature.begin());
                ours = eddsa_check(public_key, message, signature, EddsaHash::Sha512);
            }
            EXPECT_EQ(ours, sodium) << "case " << id << " " << test.at("comment").get<std::string>();
            if (expected == "valid") {
                EXPECT_TRUE(ours) << "case " << id;
            } else if (expected == "invalid") {
                EXPECT_FALSE(ours) << "case " << id;
            }
            ++seen;
        }
    }
    EXPECT_EQ(seen, vectors.at("numberOfTests").get<size_t>());
}

TEST_F(EddsaTest, Blake2bFormGivesTheKnownKeyAndSignature) {
    const auto answers = read_answers("eddsa-answers.txt");
    uint8_t digest[64];
    blake2b({digest, 64}, libkvel::as_bytes("abc"));
    ASSERT_EQ(to_hex({digest, 64}), answers.at("rfc7693-abc-512"));

    const auto seed = array_of_hex<32>(answers.at("blake2b-seed"));
    const EddsaPublicKey public_key = eddsa_public_key(seed, EddsaHash::Blake2b512);
    EXPECT_EQ(to_hex(public_key), answers.at("blake2b-public"));
    const EddsaSignature signature = eddsa_sign(seed, public_key, libkvel::as_bytes("abc"), EddsaHash::Blake2b512);
    EXPECT_EQ(to_hex(signature), answers.at("blake2b-signature-abc"));
    EXPECT_TRUE(eddsa_check(public_key, libkvel::as_bytes("abc"), signature, EddsaHash::Blake2b512));
    // The hash is part of the scheme: the other form refuses it.
    EXPECT_FALSE(eddsa_check(public_key, libkvel::as_bytes("abc"), signature, EddsaHash::Sha512));
}

// Forms a strict check must refuse even though the equation could hold.
TEST_F(EddsaTest, StrictCheckRefusesMalleatedAndWeakInputs) {
    const auto answers = read_answers("eddsa-answers.txt");
    const auto seed = array_of_hex<32>(answers.at("blake2b-seed"));
    const EddsaPublicKey public_key = eddsa_public_key(seed, EddsaHash::Blake2b512);
    const libkvel::ByteView message = libkvel::as_bytes("abc");
    const EddsaSignature signature = eddsa_sign(seed, public_key, message, EddsaHash::Blake2b512);

    // S + L verifies under a lenient check; the strict one wants S < L.
    static const uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                       0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0,
                                       0, 0, 0, 0, 0, 0, 0, 0, 0x10};
    EddsaSignature malleated = signature;
    unsigned carry = 0;
    for (size_t i = 0; i < 32; ++i) {
        const unsigned sum = malleated[32 + i] + kOrder[i] + carry;
        malleated[32 + i] = static_cast<uint8_t>(sum);
        carry = sum >> 8;
    }
    EXPECT_FALSE(eddsa_check(public_key, message, malleated, EddsaHash::Blake2b512));

    EddsaPublicKey identity{};
    identity[0] = 1;
    EddsaSignature zero_s = signature;
    std::fill(zero_s.begin() + 32, zero_s.end(), 0);
    EXPECT_FALSE(eddsa_check(identity, message, zero_s, EddsaHash::Blake2b512));
    EXPECT_FALSE(eddsa_check(identity, message, signature, EddsaHash::Blake2b512));
}

}  // namespace
}  // namespace tolvenbridge
