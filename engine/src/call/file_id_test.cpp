#include "engine/src/call/file_id.h"

#include "engine/src/core/blake2b.h"
#include "libkvel/core/logger_testing.h"
#include "libkvel/transfer/transfer_testing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace tolvenbridge {
namespace {

using libkvel::TempDir;

// coreutils' b2sum: an independent BLAKE2b-256 of a whole file.
std::string b2sum_256(const std::string& path) {
    std::string out;
    if (FILE* pipe = popen(("b2sum -l 256 '" + path + "'").c_str(), "r")) {
        char line[256] = {};
        if (fgets(line, sizeof(line), pipe) != nullptr) out.assign(line, strnlen(line, 64));
        pclose(pipe);
    }
    return out;
}

TEST(FileDigest, EqualsB2sumOfTheWholeFile) {
    TempDir dir;
    struct Case {
        const char* name;
        uint64_t size;
    } cases[] = {
        {"empty", 0},
        {"one byte", 1},
        {"a block less one", (1u << 20) - 1},
        {"one block", 1u << 20},
        {"a block and one", (1u << 20) + 1},
        {"100 MB", 100'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("f");
        const libkvel::Bytes bytes = libkvel::testing::pattern_bytes(static_cast<size_t>(c.size), c.size);
        ASSERT_TRUE(libkvel::create_binary_file(path.c_str(), bytes.data(), bytes.size()));
        const std::string expected = b2sum_256(path);
        if (expected.empty()) GTEST_SKIP() << "b2sum could not be run";
        const Result<FileId> digest = file_digest(path, nullptr);
        ASSERT_TRUE(digest.ok());
        EXPECT_EQ(to_hex(digest.value()), expected);
        const Result<FileId> regular = regular_file_digest(path, nullptr);
        ASSERT_TRUE(regular.ok());
        EXPECT_EQ(regular.value(), digest.value());
        if (c.size == 1) {
            // The 32-byte digest is its own hash, not a cut of the 64-byte one.
            uint8_t wide[64];
            blake2b(wide, bytes);
            EXPECT_NE(0, std::memcmp(wide, digest.value().data(), 32));
        }
    }
}

TEST(FileDigest, FailsForWhatIsNoReadableFileAndStopsWhenCancelled) {
    TempDir dir;
    const std::string file = dir.file("empty");
    ASSERT_TRUE(libkvel::create_binary_file(file.c_str(), nullptr, 0));
    const std::string folder = dir.file("folder");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string link = dir.file("link");
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::atomic<bool> set{true};
    const std::atomic<bool> clear{false};

    struct Case {
        const char* name;
        std::string path;
        const std::atomic<bool>* cancel;
        std::optional<ErrorCode> plain;    // file_digest; none: succeeds
        std::optional<ErrorCode> regular;  // regular_file_digest
    } cases[] = {
        {"missing", dir.file("none"), nullptr, ErrorCode::Unavailable, ErrorCode::Unavailable},
        {"a folder", folder, nullptr, ErrorCode::Unavailable, ErrorCode::Unavailable},
        {"cancelled before the first read", file, &set, ErrorCode::Cancelled, ErrorCode::Cancelled},
        {"a flag left clear", file, &clear, std::nullopt, std::nullopt},
        {"a link to a file", link, nullptr, std::nullopt, ErrorCode::Unavailable},
        {"a pipe", fifo, nullptr, std::nullopt, ErrorCode::Unavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.path != fifo) {
            const Result<FileId> plain = file_digest(c.path, c.cancel);
            ASSERT_EQ(plain.ok(), !c.plain.has_value());
            if (c.plain) {
                EXPECT_EQ(plain.error(), *c.plain);
            }
            if (plain.ok()) {
                EXPECT_EQ(plain.value(), blake2b_256({})) << "the digest of nothing";
            }
        }
        const Result<FileId> regular = regular_file_digest(c.path, c.cancel);
        ASSERT_EQ(regular.ok(), !c.regular.has_value());
        if (c.regular) {
            EXPECT_EQ(regular.error(), *c.regular);
        }
    }
}

TEST(FileIdText, WritesAndReadsSixtyFourHexDigits) {
    FileId zero{};
    EXPECT_EQ(to_hex(zero), std::string(64, '0'));
    EXPECT_EQ(parse_file_id(std::string(64, '0')), zero);

    FileId id;
    for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(i * 37 + 5);
    const std::string text = to_hex(id);
    EXPECT_EQ(text.substr(0, 8), "052a4f74");
    EXPECT_EQ(short_file_id(id), "052a4f74");
    EXPECT_EQ(parse_file_id(text), id);
    std::string upper = text;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(parse_file_id(upper), id);

    struct Bad {
        const char* name;
        std::string text;
    } bad[] = {
        {"63 digits", text.substr(1)},
        {"65 digits", text + "0"},
        {"empty", ""},
        {"a g", "g" + text.substr(1)},
        {"a space", text.substr(0, 63) + " "},
        {"a sign", "+" + text.substr(1)},
        {"a NUL", std::string(1, '\0') + text.substr(1)},
    };
    for (const Bad& b : bad) EXPECT_FALSE(parse_file_id(b.text).has_value()) << b.name;
}

}  // namespace
}  // namespace tolvenbridge
