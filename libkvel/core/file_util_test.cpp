#include "libkvel/core/file_util.h"

#include "libkvel/core/logger_testing.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace libkvel {
namespace {

// The "FS" messages of one level a capture holds, in order.
std::vector<std::string> fs_errors(const LogCapture& capture, LogLevel level = LogLevel::Error) {
    std::vector<std::string> found;
    std::istringstream in(capture.text());
    std::string line;
    const std::string marker = "[" + std::string(log_level_label(level)) + "] [FS] ";
    while (std::getline(in, line)) {
        const size_t at = line.find(marker);
        if (at != std::string::npos) found.push_back(line.substr(at + marker.size()));
    }
    return found;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

using Strings = std::vector<std::string>;

TEST(PathTextTest, CombinePaths) {
    struct Row {
        std::string a, b, combined;
    };
    const Row rows[] = {
        {"a\\b", "c", "a/b/c"},
        {"a/", "/c", "a/c"},
        {"a", "//c", "a//c"},  // only one leading separator is dropped
        {"a", "\\c\\d", "a/c/d"},
        {"", "x\\y", "x\\y"},  // an empty side leaves the other untouched
        {"x\\y", "", "x\\y"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.a + " + " + row.b);
        EXPECT_EQ(combine_paths(row.a, row.b), row.combined);
    }
}

TEST(PathTextTest, FilenameAndParent) {
    struct Row {
        const char* path;
        std::string filename, parent;
    };
    const Row rows[] = {
        {"a/b/c.txt", "c.txt", "a/b"},
        {"a\\b\\c.txt", "c.txt", "a\\b"},
        {"a/b\\c.txt", "b\\c.txt", "a/b"},  // the file name looks at '\' only without any '/'
        {"a\\b/c.txt", "c.txt", "a\\b"},
        {"c.txt", "c.txt", ""},
        {"/c.txt", "c.txt", ""},
        {"dir/", "", "dir"},
        {"", "", ""},
        {nullptr, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path == nullptr ? "null" : row.path);
        EXPECT_EQ(get_filename(row.path), row.filename);
        EXPECT_EQ(get_parent_directory(row.path), row.parent);
    }
}

class FileUtilTest : public ::testing::Test {
protected:
    std::string at(const std::string& name) const { return dir_.file(name); }
    TempDir dir_;
};

TEST_F(FileUtilTest, Queries) {
    ASSERT_TRUE(create_file(at("file").c_str(), "12345"));
    struct Row {
        const char* name;
        std::string path;
        bool is_file, is_folder;
        int64_t size;
    };
    const Row rows[] = {
        {"regular file", at("file"), true, false, 5},
        {"folder", dir_.path(), false, true, get_file_size(dir_.path().c_str())},
        {"missing", at("missing"), false, false, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(file_exists(row.path.c_str()), row.is_file);
        EXPECT_EQ(directory_exists(row.path.c_str()), row.is_folder);
        EXPECT_EQ(get_file_size(row.path.c_str()), row.size);
    }
    EXPECT_GE(get_file_size(dir_.path().c_str()), 0);
}

TEST_F(FileUtilTest, NullPathsFailQuietly) {
    LogCapture capture;
    const char* none = nullptr;
    const char* some = "x";
    uint64_t count = 0;
    EXPECT_FALSE(file_exists(none));
    EXPECT_FALSE(directory_exists(none));
    EXPECT_EQ(get_file_size(none), -1);
    EXPECT_FALSE(create_file(none, "x"));
    EXPECT_FALSE(create_binary_file(none, "x", 1));
    EXPECT_FALSE(create_file_with_size(none, 1));
    EXPECT_EQ(read_file(none, &count), nullptr);
    EXPECT_EQ(read_binary_file(none, &count), nullptr);
    EXPECT_FALSE(copy_file(none, some));
    EXPECT_FALSE(copy_file(some, none));
    EXPECT_FALSE(delete_file(none));
    EXPECT_FALSE(rename_file(none, some));
    EXPECT_FALSE(rename_file(some, none));
    EXPECT_FALSE(create_directories(none));
    EXPECT_FALSE(create_private_directories(none));
    EXPECT_FALSE(write_private_file(none, "x", 1));
    FileStream stream;
    EXPECT_FALSE(stream.open_read(none));
    EXPECT_FALSE(stream.open_write(none));
    free_file_data(nullptr);
    EXPECT_EQ(capture.text(), "");
}

TEST_F(FileUtilTest, WholeFileWritersAndReaders) {
    const std::string text = at("text");
    ASSERT_TRUE(create_file(text.c_str(), "hello"));
    uint64_t count = 99;
    char* block = read_file(text.c_str(), &count);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(count, 5u);
    EXPECT_STREQ(block, "hello");
    free_file_data(block);
    block = read_file(text.c_str());  // the count is optional
    ASSERT_NE(block, nullptr);
    free_file_data(block);

    ASSERT_TRUE(create_file(text.c_str(), nullptr));  // truncates to nothing
    block = read_file(text.c_str(), &count);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(block[0], '\0');
    free_file_data(block);

    const std::string binary = at("binary");
    const uint8_t bytes[] = {0, 1, 2, 0, 255};
    ASSERT_TRUE(create_binary_file(binary.c_str(), bytes, sizeof bytes));
    uint8_t* data = read_binary_file(binary.c_str(), &count);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(count, sizeof bytes);
    EXPECT_EQ(std::memcmp(data, bytes, sizeof bytes), 0);
    free_file_data(data);

    ASSERT_TRUE(create_binary_file(binary.c_str(), nullptr, 10));  // null bytes: empty
    EXPECT_EQ(get_file_size(binary.c_str()), 0);
    ASSERT_TRUE(create_binary_file(binary.c_str(), bytes, 0));
    data = read_binary_file(binary.c_str(), &count);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(count, 0u);
    free_file_data(data);
}

TEST_F(FileUtilTest, CreateFileWithSize) {
    struct Row {
        const char* name;
        uint64_t size;
    };
    const Row rows[] = {{"empty", 0}, {"one byte", 1}, {"thousand", 1000}, {"past a buffer", 70000}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = at("sized");
        ASSERT_TRUE(create_file(path.c_str(), "old contents that must go"));
        ASSERT_TRUE(create_file_with_size(path.c_str(), row.size));
        uint64_t count = 0;
        uint8_t* data = read_binary_file(path.c_str(), &count);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(count, row.size);
        EXPECT_EQ(std::count(data, data + count, 0), static_cast<std::ptrdiff_t>(row.size));
        free_file_data(data);
    }
}

// Failures that an earlier form reported as success: the seek, the write of
// the last byte, or the flush and close that put the bytes on disk.
TEST_F(FileUtilTest, WriteFailuresAreReportedAndLogged) {
    struct Row {
        const char* name;
        std::function<bool()> call;
        std::string message;
    };
    const std::string missing_folder = at("no/such/file");
    const std::string seek_too_far = at("huge");
    const Row rows[] = {
        {"sized: cannot open", [&] { return create_file_with_size(missing_folder.c_str(), 10); },
         "Failed to create file with size: " + missing_folder},
        {"sized: size beyond any offset", [&] { return create_file_with_size(seek_too_far.c_str(), UINT64_MAX); },
         "Failed to create file with size: " + seek_too_far},
        {"sized: a device that takes no size", [] { return create_file_with_size("/dev/full", 10); },
         "Failed to create file with size: /dev/full"},
        {"text: cannot open", [&] { return create_file(missing_folder.c_str(), "x"); },
         "Failed to create file: " + missing_folder},
        {"text: flush on a full device", [] { return create_file("/dev/full", "x"); },
         "Failed to write complete content to file: /dev/full"},
        {"binary: cannot open", [&] { return create_binary_file(missing_folder.c_str(), "x", 1); },
         "Failed to create binary file: " + missing_folder},
        {"binary: flush on a full device", [] { return create_binary_file("/dev/full", "xy", 2); },
         "Failed to write complete binary data to file: /dev/full"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture capture;
        EXPECT_FALSE(row.call());
        EXPECT_EQ(fs_errors(capture), Strings{row.message});
    }
}

// A read that fails part way is a failure, never a short block that looks
// like the whole file (a folder opens as a file but gives a read error).
TEST_F(FileUtilTest, ReadFailuresAreReportedAndLogged) {
    struct Row {
        const char* name;
        std::string path;
        Strings messages;
    };
    const std::string missing = at("missing");
    const Row rows[] = {
        {"missing", missing, {"Failed to stat file: " + missing, "Failed to open binary file for reading: " + missing}},
        {"a folder", dir_.path(), {"Failed to read file: " + dir_.path(), "Failed to read binary file: " + dir_.path()}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture capture;
        uint64_t count = 77;
        EXPECT_EQ(read_file(row.path.c_str(), &count), nullptr);
        EXPECT_EQ(read_binary_file(row.path.c_str(), &count), nullptr);
        EXPECT_EQ(count, 77u);
        EXPECT_EQ(fs_errors(capture), row.messages);
    }
}

// Files whose size says nothing of their contents: the kernel's (size 0) and
// a pipe, whose writer sends more than any first guess of a block.
TEST_F(FileUtilTest, FilesThatReportNoSizeAreReadToTheirEnd) {
    uint64_t count = 0;
    char* status = read_file("/proc/self/status", &count);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(std::string(status, 5), "Name:");
    EXPECT_EQ(count, std::strlen(status));
    free_file_data(status);

    const std::string cmdline = read_text("/proc/self/cmdline");
    ASSERT_FALSE(cmdline.empty());
    uint8_t* bytes = read_binary_file("/proc/self/cmdline", &count);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), count), cmdline);
    free_file_data(bytes);

    const std::string fifo = at("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string sent(20000, 'p');
    sent += "end";
    std::thread writer([&] {
        sigset_t pipe_signal;  // a reader that leaves early fails the test, not the process
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        std::ofstream(fifo, std::ios::binary) << sent;
    });
    char* piped = read_file(fifo.c_str(), &count);
    writer.join();
    ASSERT_NE(piped, nullptr);
    EXPECT_EQ(count, sent.size());
    EXPECT_EQ(std::string(piped, count), sent);
    EXPECT_EQ(piped[count], '\0');
    free_file_data(piped);
}

TEST_F(FileUtilTest, CopyFile) {
    const std::string source = at("source");
    std::string content(10000, 'q');  // more than one chunk
    content += "end";
    ASSERT_TRUE(create_file(source.c_str(), content.c_str()));
    ASSERT_TRUE(create_file(at("dest").c_str(), "longer old contents of the destination, more than ten thousand? no"));
    ASSERT_TRUE(copy_file(source.c_str(), at("dest").c_str()));
    EXPECT_EQ(read_text(at("dest")), content);

    struct Row {
        const char* name;
        std::string source, destination, message;
    };
    const Row rows[] = {
        {"missing source", at("missing"), at("out1"), "Failed to open source file for copying: " + at("missing")},
        {"destination folder missing", source, at("no/such/out"),
         "Failed to open destination file for copying: " + at("no/such/out")},
        {"source cannot be read", dir_.path(), at("out2"), "Error reading from source file: " + dir_.path()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture capture;
        EXPECT_FALSE(copy_file(row.source.c_str(), row.destination.c_str()));
        EXPECT_EQ(fs_errors(capture), Strings{row.message});
        EXPECT_FALSE(file_exists(row.destination.c_str()));  // never a partial copy
    }
    EXPECT_FALSE(directory_exists(at("no").c_str()));
}

TEST_F(FileUtilTest, DeleteAndRename) {
    ASSERT_TRUE(create_file(at("a").c_str(), "a"));
    EXPECT_TRUE(rename_file(at("a").c_str(), at("b").c_str()));
    EXPECT_FALSE(file_exists(at("a").c_str()));
    EXPECT_EQ(read_text(at("b")), "a");
    EXPECT_FALSE(rename_file(at("a").c_str(), at("c").c_str()));
    EXPECT_TRUE(delete_file(at("b").c_str()));
    EXPECT_FALSE(delete_file(at("b").c_str()));
}

// A received file is placed by renaming its partial file: a target that
// appeared meanwhile (another transfer, the user) is never replaced, and the
// partial stays where it was.
TEST_F(FileUtilTest, RenameRefusesAnExistingTarget) {
    ASSERT_TRUE(create_file(at("partial").c_str(), "new"));
    ASSERT_TRUE(create_file(at("placed").c_str(), "old"));
    EXPECT_FALSE(rename_file(at("partial").c_str(), at("placed").c_str()));
    EXPECT_EQ(read_text(at("placed")), "old");
    EXPECT_EQ(read_text(at("partial")), "new");
}

TEST_F(FileUtilTest, CreateDirectories) {
    ASSERT_TRUE(create_file(at("plain").c_str(), "x"));
    struct Row {
        const char* name;
        std::string path;
        bool created;
    };
    const Row rows[] = {
        {"nested", at("x/y/z"), true},
        {"existing", dir_.path(), true},
        {"trailing separator", at("t/u/"), true},
        {"a file in the way", at("plain/c"), false},
        {"a file at the end", at("plain"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(create_directories(row.path.c_str()), row.created);
        EXPECT_EQ(directory_exists(row.path.c_str()), row.created);
    }
    // Both separators count, so "p\q" is two folders here.
    EXPECT_TRUE(create_directories(at("p\\q").c_str()));
    EXPECT_TRUE(directory_exists(at("p/q").c_str()));
}

// Relative paths, run inside the scratch folder.
class WorkingFolderTest : public FileUtilTest {
protected:
    WorkingFolderTest() {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) != nullptr) previous_ = cwd;
        EXPECT_EQ(::chdir(dir_.path().c_str()), 0);
    }
    ~WorkingFolderTest() override { EXPECT_EQ(::chdir(previous_.c_str()), 0); }
    std::string previous_;
};

TEST_F(WorkingFolderTest, DrivePrefixIsNeverCreated) {
    // A "C:/" prefix names a drive root elsewhere; here it must stay harmless:
    // the walk never makes the "C:" part itself.
    EXPECT_FALSE(create_directories("C:/x"));
    EXPECT_FALSE(directory_exists("C:"));
    EXPECT_FALSE(create_directories("C:/"));  // only the root: whether it exists
    EXPECT_FALSE(directory_exists("C:"));

    ASSERT_EQ(::mkdir("C:", 0755), 0);
    EXPECT_TRUE(create_directories("C:/"));
    EXPECT_TRUE(create_directories("C:/x/y"));
    EXPECT_TRUE(directory_exists("C:/x/y"));

    EXPECT_TRUE(create_directories("z"));  // one character: created directly
    EXPECT_TRUE(directory_exists("z"));
}

// Every folder made on the way to a private one is private too. A folder that
// exists is the user's: one open to others is named in a WARN and left as it is.
TEST_F(FileUtilTest, PrivateDirectoriesAreOwnerOnly) {
    ASSERT_TRUE(create_file(at("plain").c_str(), "x"));
    struct Row {
        const char* name;
        std::string path;
        mode_t existing;  // 0: the folder is not there before
        bool made;
        Strings warnings;
        Strings errors;
    };
    const Row rows[] = {
        {"made with its parents", at("home/user/data"), 0, true, {}, {}},
        {"existing, owner only", at("mine"), 0700, true, {}, {}},
        {"existing, open to all", at("srv"), 0755,  true,
         {"Private folder is open to other users (mode 0755), left as it is: " + at("srv")}, {}},
        {"existing, open to the group", at("shared"), 0750, true,
         {"Private folder is open to other users (mode 0750), left as it is: " + at("shared")}, {}},
        {"a file in the way", at("plain/data"), 0, false, {}, {"Failed to create private folder: " + at("plain/data")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.existing != 0) {
            ASSERT_EQ(::mkdir(row.path.c_str(), 0700), 0);
            ASSERT_EQ(::chmod(row.path.c_str(), row.existing), 0);
        }
        LogCapture capture;
        EXPECT_EQ(create_private_directories(row.path.c_str()), row.made);
        EXPECT_EQ(fs_errors(capture, LogLevel::Warn), row.warnings);
        EXPECT_EQ(fs_errors(capture), row.errors);
        if (!row.made) continue;
        EXPECT_EQ(mode_of(row.path), row.existing != 0 ? row.existing : 0700u);
    }
    EXPECT_EQ(mode_of(at("home")), 0700u);
    EXPECT_EQ(mode_of(at("home/user")), 0700u);
}

TEST_F(FileUtilTest, PrivateFileReplacesTheTargetWhole) {
    const std::string key = at("identity.key");
    ASSERT_TRUE(create_file(key.c_str(), "an old key that is longer"));
    ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
    const uint8_t secret[] = {1, 2, 3, 4, 0, 6};
    ASSERT_TRUE(write_private_file(key.c_str(), secret, sizeof secret));
    EXPECT_EQ(mode_of(key), 0600u);
    uint64_t count = 0;
    uint8_t* data = read_binary_file(key.c_str(), &count);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(count, sizeof secret);
    EXPECT_EQ(std::memcmp(data, secret, sizeof secret), 0);
    free_file_data(data);
    EXPECT_EQ(names_in(dir_.path()), Strings{"identity.key"});  // no temporary left

    const std::string fresh = at("person.key");
    ASSERT_TRUE(write_private_file(fresh.c_str(), "", 0));
    EXPECT_EQ(mode_of(fresh), 0600u);
    EXPECT_EQ(get_file_size(fresh.c_str()), 0);
}

TEST_F(FileUtilTest, PrivateFileFailureLeavesNothingBehind) {
    ASSERT_TRUE(create_directories(at("taken/inside").c_str()));
    struct Row {
        const char* name;
        std::string path;
    };
    const Row rows[] = {
        {"folder missing", at("missing/identity.key")},
        {"a folder holds the name", at("taken")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture capture;
        EXPECT_FALSE(write_private_file(row.path.c_str(), "secret", 6));
        EXPECT_EQ(fs_errors(capture), Strings{"Failed to write private file: " + row.path});
        EXPECT_EQ(names_in(dir_.path()), Strings{"taken"});
        EXPECT_TRUE(directory_exists(at("taken/inside").c_str()));
    }
}

TEST_F(FileUtilTest, FileStreamUpdatesInPlace) {
    const std::string path = at("stream");
    ASSERT_TRUE(create_file(path.c_str(), "0123456789abcdefghij"));
    FileStream stream;
    ASSERT_TRUE(stream.open_write(path.c_str()));
    ASSERT_TRUE(stream.write_at(10, "XYZ", 3));
    char read_back[4] = {};
    ASSERT_TRUE(stream.seek(9));
    EXPECT_EQ(stream.read(read_back, 3), 3u);  // a read right after a write sees it
    EXPECT_STREQ(read_back, "9XY");
    EXPECT_FALSE(stream.write_at(0, nullptr, 1));
    stream.close();
    EXPECT_EQ(read_text(path), "0123456789XYZdefghij");

    ASSERT_TRUE(stream.open_read(path.c_str()));
    char all[32] = {};
    EXPECT_EQ(stream.read(all, sizeof all), 20u);
    EXPECT_EQ(stream.read(nullptr, 1), 0u);
}

TEST_F(FileUtilTest, FileStreamCreatesFolderAndFile) {
    const std::string path = at("new/folder/part");
    FileStream stream;
    ASSERT_TRUE(stream.open_write(path.c_str()));
    stream.close();
    EXPECT_TRUE(file_exists(path.c_str()));
    EXPECT_EQ(get_file_size(path.c_str()), 0);
}

// A buffered write fails only when the buffer goes to the file: at a flush
// before a read, at close, or when the stream is destroyed. None is silent.
TEST_F(FileUtilTest, FileStreamReportsWritesLostAfterTheyWereBuffered) {
    enum class End { Close, ReadThenClose, Destroy };
    struct Row {
        const char* name;
        bool write;
        End end;
    };
    const Row rows[] = {
        {"nothing written, closed", false, End::Close},
        {"nothing written, destroyed", false, End::Destroy},
        {"written, closed", true, End::Close},
        {"written, read, closed", true, End::ReadThenClose},
        {"written, destroyed", true, End::Destroy},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture capture;
        {
            FileStream stream;
            ASSERT_TRUE(stream.open_write("/dev/full"));
            if (row.write) {
                ASSERT_TRUE(stream.write_at(0, "xyz", 3));  // buffered: nothing has failed yet
            }
            if (row.end == End::ReadThenClose) {
                char byte = 0;
                EXPECT_EQ(stream.read(&byte, 1), 0u);
            }
            if (row.end != End::Destroy) {
                EXPECT_EQ(stream.close(), !row.write);
            }
        }
        EXPECT_EQ(fs_errors(capture), row.write ? Strings{"FileStream: cannot finish writing: /dev/full"} : Strings{});
    }
    FileStream never_opened;
    EXPECT_TRUE(never_opened.close());
}

TEST_F(FileUtilTest, FileStreamClosedAndFailedOpens) {
    FileStream stream;
    char byte = 0;
    EXPECT_EQ(stream.read(&byte, 1), 0u);
    EXPECT_FALSE(stream.seek(0));
    EXPECT_FALSE(stream.write_at(0, "x", 1));

    LogCapture capture;
    EXPECT_FALSE(stream.open_read(at("missing").c_str()));
    EXPECT_FALSE(stream.open_write(dir_.path().c_str()));  // a folder: neither updated nor replaced
    EXPECT_EQ(fs_errors(capture), (Strings{"FileStream: cannot open for reading: " + at("missing"),
                                           "FileStream: cannot open for writing: " + dir_.path()}));
    EXPECT_TRUE(directory_exists(dir_.path().c_str()));
}

}  // namespace
}  // namespace libkvel
