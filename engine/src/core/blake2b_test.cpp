#include "engine/src/core/blake2b.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace tolvenbridge {
namespace {

using libkvel::ByteView;

std::string hex(ByteView bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

std::map<std::string, std::string> rfc_answers() {
    std::ifstream in(std::string(TB_SOURCE_DIR) + "/engine/src/core/testdata/rfc7693-blake2b.txt");
    std::map<std::string, std::string> answers;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name, value;
        fields >> name >> value;
        answers[name] = value;
    }
    return answers;
}

// The self-test module's deterministic input (a Fibonacci sequence).
std::vector<uint8_t> selftest_sequence(size_t length, uint32_t seed) {
    std::vector<uint8_t> out(length);
    uint32_t a = 0xDEAD4BAD * seed;
    uint32_t b = 1;
    for (size_t i = 0; i < length; ++i) {
        const uint32_t t = a + b;
        a = b;
        b = t;
        out[i] = static_cast<uint8_t>(t >> 24);
    }
    return out;
}

TEST(Blake2b, MatchesTheRfcExampleAndSelfTest) {
    const auto answers = rfc_answers();
    ASSERT_EQ(answers.size(), 2u) << "testdata/rfc7693-blake2b.txt not read";

    uint8_t digest[64];
    blake2b(digest, libkvel::as_bytes("abc"));
    EXPECT_EQ(hex(digest), answers.at("appendix-a-abc-512"));

    // Digest lengths and keys are parameters of the hash, so this also
    // catches a short digest taken as a prefix of the long one.
    Blake2b grand(32);
    for (size_t digest_size : {20u, 32u, 48u, 64u}) {
        for (size_t input_size : {0u, 3u, 128u, 129u, 255u, 1024u}) {
            const std::vector<uint8_t> input = selftest_sequence(input_size, static_cast<uint32_t>(input_size));
            std::vector<uint8_t> md(digest_size);
            blake2b(md, input);
            grand.update(md);
            const std::vector<uint8_t> key = selftest_sequence(digest_size, static_cast<uint32_t>(digest_size));
            blake2b(md, input, key);
            grand.update(md);
        }
    }
    uint8_t grand_digest[32];
    grand.finish(grand_digest);
    EXPECT_EQ(hex(grand_digest), answers.at("appendix-e-grand-hash-256"));
}

// coreutils' b2sum is an independent BLAKE2b-256 of whole files.
std::string b2sum_256(const std::vector<uint8_t>& content) {
    char path[] = "/tmp/blake2b_test_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "";
    const bool written = content.empty() || write(fd, content.data(), content.size()) == ssize_t(content.size());
    close(fd);
    std::string out;
    if (written) {
        FILE* pipe = popen((std::string("b2sum -l 256 ") + path).c_str(), "r");
        if (pipe != nullptr) {
            char line[200] = {};
            if (fgets(line, sizeof(line), pipe) != nullptr) out.assign(line, strnlen(line, 64));
            pclose(pipe);
        }
    }
    unlink(path);
    return out;
}

TEST(Blake2b, PiecesGiveTheWholeInputsDigest) {
    struct Case {
        const char* name;
        size_t size;
        std::vector<size_t> pieces;  // the last repeats until the input ends
    } cases[] = {
        {"empty", 0, {1}},
        {"abc", 3, {1}},
        {"one block", 128, {128}},
        {"block and a byte", 129, {64, 0, 65}},
        {"uneven", 5000, {1, 127, 128, 129, 1000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> input = c.size == 3 ? std::vector<uint8_t>{'a', 'b', 'c'} : selftest_sequence(c.size, 7);
        const std::string expected = b2sum_256(input);
        if (expected.empty()) GTEST_SKIP() << "b2sum could not be run";
        EXPECT_EQ(hex(blake2b_256(input)), expected);

        Blake2b hash(32);
        size_t at = 0;
        for (size_t i = 0; at < input.size(); ++i) {
            const size_t piece = std::min(c.pieces[std::min(i, c.pieces.size() - 1)], input.size() - at);
            hash.update(ByteView(input).subspan(at, piece));
            at += piece;
        }
        uint8_t digest[32];
        hash.finish(digest);
        EXPECT_EQ(hex(digest), expected);
    }
}

TEST(Blake2b, RefusesSizesBeyondTheHashsLimits) {
    const std::vector<uint8_t> long_key(65, 1);
    std::vector<uint8_t> out15(15), out65(65), out32(32);
    EXPECT_THROW(Blake2b(15), std::invalid_argument);
    EXPECT_THROW(Blake2b(65), std::invalid_argument);
    EXPECT_THROW(Blake2b(32, long_key), std::invalid_argument);
    EXPECT_THROW(blake2b(out15, {}), std::invalid_argument);
    EXPECT_THROW(blake2b(out65, {}), std::invalid_argument);
    EXPECT_THROW(blake2b(out32, {}, long_key), std::invalid_argument);
    EXPECT_NO_THROW(blake2b(out32, {}, ByteView(long_key).first(64)));

    Blake2b hash(32);
    EXPECT_THROW(hash.finish(out15), std::invalid_argument);
    hash.finish(out32);
    EXPECT_THROW(hash.update(out32), std::logic_error);
}

}  // namespace
}  // namespace tolvenbridge
