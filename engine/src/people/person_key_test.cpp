#include "engine/src/people/person_key.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/src/people/people_testing.h"

namespace tolvenbridge {
namespace {

namespace fs = std::filesystem;
using testing::fixed_person_key;
using testing::to_hex;

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

class PersonKeyFile : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/tb-person-key-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        folder_ = name;
    }
    void TearDown() override { fs::remove_all(folder_); }
    fs::path folder_;
};

const std::string kDigits = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

struct TextCase {
    const char* name;
    std::string text;
    bool accepted;
};

TEST(PersonKeyText, ReadTable) {
    const std::vector<TextCase> cases = {
        {"as written", "tolvenbridge person key\n" + kDigits + "\n", true},
        {"no final line feed", "tolvenbridge person key\n" + kDigits, true},
        {"CRLF", "tolvenbridge person key\r\n" + kDigits + "\r\n", true},
        {"trailing spaces", "tolvenbridge person key  \n" + kDigits + "   \n", true},
        {"upper-case digits", "tolvenbridge person key\n" + std::string("000102030405060708090A0B0C0D0E0F") +
                                  kDigits.substr(32) + "\n", true},
        {"other label", "someone's person key\n" + kDigits + "\n", true},
        {"label behind a BOM", "\xEF\xBB\xBFtolvenbridge person key\n" + kDigits + "\n", true},
        {"trailing lines ignored", "tolvenbridge person key\n" + kDigits + "\nmore\n", true},
        {"just the two words", "person key\n" + kDigits + "\n", false},
        {"empty", "", false},
        {"63 digits", "tolvenbridge person key\n" + kDigits.substr(1) + "\n", false},
        {"65 digits", "tolvenbridge person key\n" + kDigits + "0\n", false},
        {"leading space", "tolvenbridge person key\n " + kDigits + "\n", false},
        {"label only", "tolvenbridge person key\n", false},
    };
    const std::string expected_public = to_hex(key_from_seed(testing::array_of_hex<32>(kDigits)).public_key);
    for (const TextCase& c : cases) {
        const std::optional<PersonKey> key = read_person_key(c.text);
        EXPECT_EQ(key.has_value(), c.accepted) << c.name;
        if (key) {
            EXPECT_EQ(to_hex(key->public_key), expected_public) << c.name;
        }
    }
}

TEST(PersonKeyText, WritesEightyNineBytesThatReadBack) {
    const PersonKey key = fixed_person_key(5);
    const std::string text = person_key_text(key);
    EXPECT_EQ(text.size(), 89u);
    EXPECT_EQ(text,
              "tolvenbridge person key\n"
              "0505050505050505050505050505050505050505050505050505050505050505\n");
    const std::optional<PersonKey> back = read_person_key(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->public_key, key.public_key);
    EXPECT_EQ(back->secret_key, key.secret_key);
}

TEST(PersonKeys, SecretKeyIsSeedThenPublicAndWipeClearsIt) {
    PersonKey key = fixed_person_key(9);
    EXPECT_TRUE(std::equal(key.seed.begin(), key.seed.end(), key.secret_key.begin()));
    EXPECT_TRUE(std::equal(key.public_key.begin(), key.public_key.end(), key.secret_key.begin() + 32));
    const libkvel::ByteView message = libkvel::as_bytes("hello");
    const EddsaSignature signature = sign_with_key(key, message);
    EXPECT_TRUE(check_signature(key.public_key, message, signature));
    EXPECT_FALSE(check_signature(fixed_person_key(10).public_key, message, signature));
    wipe_key(key);
    EXPECT_EQ(key.seed, EddsaSeed{});
    EXPECT_EQ(key.secret_key, (std::array<uint8_t, 64>{}));
    EXPECT_NE(new_person_key().public_key, new_person_key().public_key);
}

TEST(PersonKeys, HashesAndComparisons) {
    const libkvel::Bytes long_key = libkvel::test_support::seeded_bytes(100, 3);
    const libkvel::ByteView message = libkvel::as_bytes("message");
    EXPECT_EQ(keyed_hash(long_key, message), keyed_hash(libkvel::ByteView(long_key).first(64), message));
    EXPECT_NE(keyed_hash(libkvel::ByteView(long_key).first(63), message),
              keyed_hash(libkvel::ByteView(long_key).first(64), message));

    Id32 group{};
    group[0] = 1;
    Secret16 secret{};
    libkvel::Bytes proof_message(libkvel::as_bytes("tolvenbridge group secret").begin(),
                                 libkvel::as_bytes("tolvenbridge group secret").end());
    proof_message.insert(proof_message.end(), group.begin(), group.end());
    EXPECT_EQ(group_secret_proof(group, secret), keyed_hash(secret, proof_message));

    const libkvel::Bytes a = {1, 2, 3};
    const libkvel::Bytes b = {1, 2, 4};
    EXPECT_TRUE(equal_bytes(a, a));
    EXPECT_FALSE(equal_bytes(a, b));
    EXPECT_FALSE(equal_bytes(a, libkvel::ByteView(a).first(2)));
    EXPECT_TRUE(equal_bytes({}, {}));

    libkvel::Bytes out;
    append_u64_be(out, 0x0102030405060708ull);
    EXPECT_EQ(out, (libkvel::Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(PersonKeyFile, MissingFileInMissingFolderMakesAPrivateKey) {
    const fs::path path = folder_ / "data" / "deeper" / "person.key";
    const Result<PersonKey> made = load_person_key(path.string());
    ASSERT_TRUE(made.ok());
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    for (const fs::path& folder : {folder_ / "data", folder_ / "data" / "deeper"}) {
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
    EXPECT_FALSE(fs::exists(path.string() + ".new"));
    const Result<PersonKey> again = load_person_key(path.string());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value().public_key, made.value().public_key);
    EXPECT_EQ(file_text(path), person_key_text(made.value()));
}

TEST_F(PersonKeyFile, MalformedFileIsReportedAndLeftAlone) {
    const fs::path path = folder_ / "person.key";
    for (const std::string& text : {"tolvenbridge person key\n" + kDigits.substr(1) + "\n",
                                    "tolvenbridge person key\n" + kDigits + "0\n",
                                    "tolvenbridge person key\n " + kDigits + "\n"}) {
        write_text(path, text);
        const Result<PersonKey> loaded = load_person_key(path.string());
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error(), ErrorCode::Malformed);
        EXPECT_EQ(file_text(path), text);
        EXPECT_EQ(read_person_key_file(path.string()).error(), ErrorCode::Malformed);
    }
}

// A person.key that exists but cannot be opened may still hold the
// person's identity: it is reported and never replaced by a new one.
TEST_F(PersonKeyFile, UnopenableFileIsUnavailableAndKept) {
    const fs::path loop = folder_ / "person.key";
    fs::create_symlink(loop, loop);
    const Result<PersonKey> loaded = load_person_key(loop.string());
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), ErrorCode::Unavailable);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(loop)));
    EXPECT_EQ(fs::read_symlink(loop), loop);
    EXPECT_EQ(read_person_key_file(loop.string()).error(), ErrorCode::Unavailable);

    if (::geteuid() == 0) return;  // root opens a file without read permission
    const fs::path locked = folder_ / "locked.key";
    write_text(locked, person_key_text(fixed_person_key(1)));
    fs::permissions(locked, fs::perms::none);
    EXPECT_EQ(load_person_key(locked.string()).error(), ErrorCode::Unavailable);
    fs::permissions(locked, fs::perms::owner_read);
    EXPECT_EQ(file_text(locked), person_key_text(fixed_person_key(1)));
}

TEST_F(PersonKeyFile, AtomicWriteReplacesWholeAndReportsFailure) {
    const fs::path path = folder_ / "people.json";
    write_text(path, "old");
    ASSERT_TRUE(write_file_atomically(path.string(), libkvel::as_bytes("new contents")).ok());
    EXPECT_EQ(file_text(path), "new contents");
    // A path under a regular file cannot be made.
    const Result<void> failed = write_file_atomically((path / "x").string(), libkvel::as_bytes("y"));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), ErrorCode::Unavailable);
}

}  // namespace
}  // namespace tolvenbridge
