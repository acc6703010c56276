#include "libkvel/node/node_identity.h"

#include "libkvel/core/file_util.h"
#include "libkvel/core/logger_testing.h"
#include "libkvel/node/node_testing.h"
#include "libkvel/security/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

namespace libkvel {
namespace {

using test_support::logged;

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The id a 32-byte key file stands for.
PeerId id_of_key_file(const std::string& path) {
    const std::string key = read_text(path);
    EXPECT_EQ(key.size(), 32u);
    uint8_t public_key[32];
    KeyPair::derive_public(reinterpret_cast<const uint8_t*>(key.data()), public_key);
    return PeerId::from_public_key(ByteView(public_key, 32));
}

TEST(NodeIdentityTest, WithoutADataFolderEveryLoadIsANewIdentityKeptInMemory) {
    const LoadedIdentity first = load_identity("");
    const LoadedIdentity second = load_identity("");
    EXPECT_TRUE(first.usable);
    EXPECT_TRUE(first.identity.key_pair.present);
    EXPECT_TRUE(first.path.empty());
    EXPECT_FALSE(first.identity.peer_id.is_zero());
    EXPECT_NE(first.identity.peer_id, second.identity.peer_id);
}

TEST(NodeIdentityTest, AKeyIsWrittenOwnerOnlyAndReadBackByteForByte) {
    TempDir dir;
    const std::string data_dir = dir.file("data/node");
    const std::string path = data_dir + "/identity.key";
    const LoadedIdentity made = load_identity(data_dir);
    ASSERT_TRUE(made.usable);
    EXPECT_EQ(made.path, path);
    EXPECT_EQ(mode_of(data_dir), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    const std::string written = read_text(path);
    ASSERT_EQ(written.size(), 32u);
    EXPECT_EQ(written, std::string(reinterpret_cast<const char*>(made.identity.key_pair.private_key), 32));
    EXPECT_EQ(id_of_key_file(path), made.identity.peer_id);

    const LoadedIdentity again = load_identity(data_dir);
    EXPECT_TRUE(again.usable);
    EXPECT_EQ(again.identity.peer_id, made.identity.peer_id);
    EXPECT_EQ(read_text(path), written) << "a good key is never rewritten";
}

// A key file of another size is moved aside under a name nothing holds, the
// old bytes intact, and a fresh key takes its place.
TEST(NodeIdentityTest, AMalformedKeyIsMovedAsideAndReplaced) {
    TempDir dir;
    const std::string path = dir.file("identity.key");
    const std::string short_key(31, 'a');
    const std::string long_key(33, 'b');
    const std::string third(0, 'c');
    const std::string moved[] = {path + ".bad", path + ".bad.1", path + ".bad.2"};
    const std::string contents[] = {short_key, long_key, third};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(contents[i].size());
        LogCapture capture(LogLevel::Warn);
        write_file(path, contents[i]);
        const LoadedIdentity loaded = load_identity(dir.path());
        EXPECT_TRUE(loaded.usable);
        EXPECT_TRUE(logged(capture, "[WARN ] [node] Ignoring malformed identity key at " + path)) << capture.text();
        EXPECT_EQ(read_text(moved[i]), contents[i]);
        EXPECT_EQ(id_of_key_file(path), loaded.identity.peer_id);
        for (int earlier = 0; earlier < i; ++earlier) EXPECT_EQ(read_text(moved[earlier]), contents[earlier]);
    }
}

// Root reads through file permissions, so the test takes that away from its
// own thread for the load; unprivileged, mode 0 alone does it.
TEST(NodeIdentityTest, AnUnreadableKeyIsLeftAloneAndGivesNoIdentity) {
    TempDir dir;
    const std::string path = dir.file("identity.key");
    const std::string key(32, 'k');
    write_file(path, key);
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    LogCapture capture;
    LoadedIdentity loaded;
    {
        testing::WithoutFileAccessOverride bound_by_permissions;
        loaded = load_identity(dir.path());
    }
    EXPECT_FALSE(loaded.usable);
    EXPECT_TRUE(loaded.identity.peer_id.is_zero());
    EXPECT_FALSE(loaded.identity.key_pair.present);
    EXPECT_TRUE(logged(capture, "[ERROR] [node] Cannot read the identity key at " + path)) << capture.text();
    EXPECT_EQ(mode_of(path), 0u);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(read_text(path), key) << "the file is untouched";
    EXPECT_FALSE(file_exists((path + ".bad").c_str()));
}

TEST(NodeIdentityTest, AKeyThatCannotBeWrittenStillGivesAnIdentity) {
    TempDir dir;
    write_file(dir.file("plain-file"), "x");
    const std::string data_dir = dir.file("plain-file/node");
    LogCapture capture(LogLevel::Warn);
    const LoadedIdentity loaded = load_identity(data_dir);
    EXPECT_TRUE(loaded.usable);
    EXPECT_FALSE(loaded.identity.peer_id.is_zero());
    EXPECT_TRUE(logged(capture, "Failed to persist identity key to " + data_dir + "/identity.key")) << capture.text();
}

}  // namespace
}  // namespace libkvel
