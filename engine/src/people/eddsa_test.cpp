#include "engine/src/people/eddsa.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include <unistd.h>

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


struct Row {
    EddsaSeed seed;
    libkvel::Bytes message;
    std::string public_key;
    std::string signature;
};

std::vector<Row> read_rows(const std::string& path) {
    std::ifstream in(path);
    std::vector<Row> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string seed, message;
        Row row;
        fields >> seed >> message >> row.public_key >> row.signature;
        row.seed = array_of_hex<32>(seed);
        if (message != "-") row.message = from_hex(message);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string rows_text(const std::vector<Row>& rows) {
    std::string text;
    for (const Row& row : rows) {
        text += to_hex(row.seed) + " " + (row.message.empty() ? "-" : to_hex(row.message)) + " " + row.public_key +
                " " + row.signature + "\n";
    }
    return text;
}

// Rows that @noble/curves made: we derive the same keys and signatures, and
// refuse each row once its signature or its message is changed.
TEST_F(EddsaTest, ReproducesTheIndependentRows) {
    const std::vector<Row> rows = read_rows(testing::testdata_path("noble-eddsa-rows.txt"));
    ASSERT_EQ(rows.size(), 200u);
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const EddsaPublicKey public_key = eddsa_public_key(row.seed, EddsaHash::Blake2b512);
        EXPECT_EQ(to_hex(public_key), row.public_key) << "row " << i;
        const EddsaSignature signature = eddsa_sign(row.seed, public_key, row.message, EddsaHash::Blake2b512);
        EXPECT_EQ(to_hex(signature), row.signature) << "row " << i;
        EXPECT_TRUE(eddsa_check(public_key, row.message, signature, EddsaHash::Blake2b512)) << "row " << i;
        EddsaSignature tampered = signature;
        tampered[i % 64] ^= static_cast<uint8_t>(1 << (i % 8));
        EXPECT_FALSE(eddsa_check(public_key, row.message, tampered, EddsaHash::Blake2b512)) << "row " << i;
        libkvel::Bytes other = row.message;
        if (other.empty()) {
            other.push_back(0);
        } else {
            other[i % other.size()] ^= 1;
        }
        EXPECT_FALSE(eddsa_check(public_key, other, signature, EddsaHash::Blake2b512)) << "row " << i;
    }
}

// Where Node.js can run the independent side: its script makes the committed
// rows again, accepts rows we make, and refuses a tampered one.
TEST_F(EddsaTest, IndependentImplementationAgreesBothWays) {
    const std::string folder = std::string(TB_SOURCE_DIR) + "/tools/noble-eddsa";
    const std::optional<std::string> version = testing::command_output("node -p process.versions.node");
    if (!version) GTEST_SKIP() << "Node.js is not installed";
    int major = 0, minor = 0;
    std::sscanf(version->c_str(), "%d.%d", &major, &minor);
    if (major < 20 || (major == 20 && minor < 19)) {
        GTEST_SKIP() << "Node.js " << *version << " is older than 20.19, which @noble/curves 2.5.1 needs";
    }
    if (::access((folder + "/node_modules/@noble/curves").c_str(), R_OK) != 0) {
        GTEST_SKIP() << "@noble/curves is not installed: run npm ci in tools/noble-eddsa (tools/install-deps does)";
    }
    const std::string script = "node " + folder + "/eddsa-rows.mjs";

    const std::vector<Row> committed = read_rows(testing::testdata_path("noble-eddsa-rows.txt"));
    const std::optional<std::string> made = testing::command_output(script + " make");
    ASSERT_TRUE(made);
    EXPECT_EQ(*made + "\n", rows_text(committed));

    std::vector<Row> ours;
    for (uint32_t i = 0; i < 50; ++i) {
        Row row;
        const libkvel::Bytes seed = libkvel::test_support::seeded_bytes(32, 5000 + i);
        std::copy(seed.begin(), seed.end(), row.seed.begin());
        row.message = libkvel::test_support::seeded_bytes(i * 11, 6000 + i);
        const EddsaPublicKey public_key = eddsa_public_key(row.seed, EddsaHash::Blake2b512);
        row.public_key = to_hex(public_key);
        row.signature = to_hex(eddsa_sign(row.seed, public_key, row.message, EddsaHash::Blake2b512));
        ours.push_back(std::move(row));
    }
    char path[] = "/tmp/tb-eddsa-rows-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const auto write_rows = [&](const std::vector<Row>& rows) {
        std::ofstream(path, std::ios::trunc) << rows_text(rows);
    };
    write_rows(ours);
    const std::optional<std::string> checked = testing::command_output(script + " check " + path);
    EXPECT_TRUE(checked) << "the independent side refused rows we made";
    if (checked) {
        EXPECT_EQ(*checked, "50 passed, 0 failed");
    }

    std::vector<Row> tampered = ours;
    tampered[7].signature[10] = tampered[7].signature[10] == '0' ? '1' : '0';
    write_rows(tampered);
    EXPECT_FALSE(testing::command_output(script + " check " + path)) << "a tampered row was accepted";
    ::unlink(path);
}

}  // namespace
}  // namespace tolvenbridge
