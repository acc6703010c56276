/*
 * Covers formatting, console routing, macros, file rotation and LogFileScope. Console tests fork a
 * child whose standard output is a pty or a pipe, since a logger decides on colours once, at
 * construction. File tests use a private logger with its console muted and read the files back
 * after closing them. Macro and scope tests work on the process logger, so they depend on helpers
 * that adjust its state. Times vary from run to run, so they are stripped or matched by pattern
 * and the rest is compared exactly.
 */
#include "libkvel/core/logger.h"

#include "libkvel/core/file_util.h"
#include "libkvel/core/logger_testing.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace libkvel {
namespace {

TEST(LogLevelTest, LabelsAndColours) {
    struct Row {
        int32_t value;
        std::string_view label;
        std::string_view colour;
    };
    // The values are plain integers so that 7 and -1, which no enumerator has, can be cast to
    // LogLevel. The enum has a fixed underlying type, so the cast is well defined.
    const Row rows[] = {
        {0, "DEBUG", "\033[36m"}, {1, "INFO ", "\033[32m"}, {2, "WARN ", "\033[33m"},
        {3, "ERROR", "\033[31m"}, {7, "UNKNOWN", ""},       {-1, "UNKNOWN", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(log_level_label(static_cast<LogLevel>(row.value)), row.label);
        EXPECT_EQ(log_level_colour(static_cast<LogLevel>(row.value)), row.colour);
    }
}

TEST(CategoryPaletteTest, IndexIsDjb2OfSignedBytesModulo24) {
    struct Row {
        std::string_view category;
        int index;
        std::string_view colour;
    };
    // Traced for "qt": 5381 * 33 + 113 = 177686, then 177686 * 33 + 116 = 5863754, and 5863754 mod
    // 24 = 2. A change to the seed, the multiplier or the palette order shows up here as a changed
    // colour.
    const Row rows[] = {
        {"node", 19, "\033[38;5;226m"},
        {"socket", 6, "\033[91m"},
        {"reactor", 21, "\033[38;5;196m"},
        {"app", 22, "\033[38;5;21m"},
        {"qt", 2, "\033[94m"},
        {"FS", 14, "\033[97m"},
        {"", 5, "\033[93m"},  // 5381 mod 24
        // 5381 * 33 - 1 = 177572: the byte counts as -1, not as 255 (which gives 12).
        {"\xff", 20, "\033[38;5;46m"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.category);
        EXPECT_EQ(category_palette_index(row.category), row.index);
        EXPECT_EQ(category_colour(row.category), row.colour);
    }
}

// ---- console ------------------------------------------------------------

struct Console {
    std::string out;
    std::string err;
};

// Collects a descriptor's output until its end. On a pipe it returns once the last write end is
// closed, so the caller must close its own copy first.
std::string read_all(int fd) {
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            text.append(chunk, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return text;  // end of pipe, or EIO once the pty's other side is gone
        }
    }
}

// Runs body in a child process, on a private logger made after the child's
// standard output became a terminal (a pty) or a pipe; standard error is a
// pipe either way. Returns what reached each.
Console run_on_console(bool terminal, const std::function<void(Logger&)>& body) {
    // Text still buffered at the fork would be copied into the child and printed a second time
    // when the child flushes.
    std::fflush(stdout);
    std::fflush(stderr);
    int err_pipe[2];
    if (::pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
    int out_pipe[2] = {-1, -1};
    int out_fd = -1;
    pid_t pid;
    if (terminal) {
        termios raw{};
        ::cfmakeraw(&raw);  // no line-feed translation by the terminal
        // forkpty makes the terminal the child's standard input, output and error together, and
        // out_fd the parent's side of it. That is why the child still has to redirect standard
        // error to the pipe.
        pid = ::forkpty(&out_fd, nullptr, &raw, nullptr);
    } else {
        if (::pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
        pid = ::fork();
        out_fd = out_pipe[0];
    }
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (!terminal) ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        {
            // Made after the redirections, because the constructor asks isatty just once. The
            // inner block ends the logger's life before the child exits.
            LoggerTestAccess::Private logger = LoggerTestAccess::make_private();
            // A child with the wrong kind of output would test the wrong case. Leaving with a
            // nonzero code makes the parent's status check fail.
            if (LoggerTestAccess::console_is_terminal(*logger) != terminal) ::_exit(3);
            body(*logger);
        }
        // _exit flushes no stdio buffers, so that is done by hand. It also runs no destructors,
        // which leaves alone the parent's objects that the fork copied, such as a test's TempDir.
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(0);
    }
    ::close(err_pipe[1]);
    // While the parent holds a write end, read_all would never see the end of the pipe.
    if (!terminal) ::close(out_pipe[1]);
    Console console;
    // Standard output is read to its end before standard error is touched. A body must therefore
    // write less to standard error than a pipe can hold, or the child would block and both sides
    // would wait.
    console.out = read_all(out_fd);
    console.err = read_all(err_pipe[0]);
    ::close(out_fd);
    ::close(err_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Also fails when a signal ended the child, such as the alarm in the deadlock test, because
    // WIFEXITED is then false.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return console;
}

// Drops the "[HH:MM:SS.mmm] " in front of each line; a line without one is
// kept whole so that the comparison shows it.
std::string without_console_times(const std::string& text) {
    static const std::regex stamp(R"(^\[\d{2}:\d{2}:\d{2}\.\d{3}\] )");
    std::istringstream in(text);
    std::string line, result;
    while (std::getline(in, line)) {
        // Lines are handled one by one so that ^ matches at the start of each, not just at the
        // start of the whole text.
        result += std::regex_replace(line, stamp, "", std::regex_constants::format_first_only);
        result += '\n';
    }
    return result;
}

TEST(LoggerConsoleTest, LinesByStreamAndTerminal) {
    struct Row {
        const char* name;
        bool terminal;
        LogLevel minimum;
        int32_t level;
        std::string_view category;
        std::string_view message;
        std::string out;  // without the leading time
        std::string err;
    };
    // Each row expects text on one stream or none, and comparing both streams also catches a line
    // sent to the two at once. In the terminal rows an error is coloured although standard error
    // is a pipe, because colour depends on standard output alone.
    const Row rows[] = {
        {"piped error goes to stderr", false, LogLevel::Info, 3, "socket", "Failed to accept client connection",
         "", "[ERROR] [socket] Failed to accept client connection\n"},
        {"piped warn goes to stdout", false, LogLevel::Info, 2, "node", "slow peer", "[WARN ] [node] slow peer\n",
         ""},
        {"piped info", false, LogLevel::Info, 1, "app", "hello", "[INFO ] [app] hello\n", ""},
        {"piped empty category", false, LogLevel::Info, 1, "", "bare", "[INFO ] bare\n", ""},
        {"piped unknown level counts as error", false, LogLevel::Info, 7, "x", "seven", "", "[UNKNOWN] [x] seven\n"},
        {"debug dropped at info", false, LogLevel::Info, 0, "node", "hidden", "", ""},
        {"debug written at debug", false, LogLevel::Debug, 0, "node", "shown", "[DEBUG] [node] shown\n", ""},
        {"info dropped at warn", false, LogLevel::Warn, 1, "node", "hidden", "", ""},
        {"terminal error", true, LogLevel::Info, 3, "socket", "Failed to accept client connection", "",
         "\033[31m[ERROR]\033[0m \033[91m[socket]\033[0m Failed to accept client connection\n"},
        {"terminal info", true, LogLevel::Info, 1, "node", "up", "\033[32m[INFO ]\033[0m \033[38;5;226m[node]\033[0m up\n",
         ""},
        {"terminal debug", true, LogLevel::Debug, 0, "reactor", "tick",
         "\033[36m[DEBUG]\033[0m \033[38;5;196m[reactor]\033[0m tick\n", ""},
        {"terminal empty category", true, LogLevel::Info, 2, "", "bare", "\033[33m[WARN ]\033[0m bare\n", ""},
        {"terminal unknown level has only the reset", true, LogLevel::Info, 7, "qt", "seven", "",
         "[UNKNOWN]\033[0m \033[94m[qt]\033[0m seven\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh child for each row means no level or buffered text carries over from the row
        // before.
        const Console console = run_on_console(row.terminal, [&](Logger& logger) {
            logger.set_level(row.minimum);
            logger.write(static_cast<LogLevel>(row.level), row.category, row.message);
        });
        EXPECT_EQ(without_console_times(console.out), row.out);
        EXPECT_EQ(without_console_times(console.err), row.err);
    }
}

TEST(LoggerConsoleTest, LinesStartWithTheLocalTime) {
    const Console console = run_on_console(false, [](Logger& logger) { logger.write(LogLevel::Info, "app", "x"); });
    // The table test strips the time, so its form is checked here. regex_match must cover the
    // whole output, which also rules out a second line.
    EXPECT_TRUE(std::regex_match(console.out, std::regex(R"(\[\d{2}:\d{2}:\d{2}\.\d{3}\] \[INFO \] \[app\] x\n)")))
        << console.out;
}

// The process logger at Info, writing only to a capture file: a DEBUG site
// must neither build its text nor call write.
struct Counted {
    int* streamed;
};
// Counts insertions apart from make_counted's calls, so the test can tell an argument that was
// evaluated from one that was also streamed.
std::ostream& operator<<(std::ostream& out, const Counted& counted) {
    ++*counted.streamed;
    return out << "counted";
}
Counted make_counted(int* built, int* streamed) {
    ++*built;
    return Counted{streamed};
}

TEST(LoggerMacroTest, SuppressedSiteBuildsNoText) {
    LogCapture capture(LogLevel::Info);
    int built = 0;
    int streamed = 0;
    // The macro places the expression inside its level test, so make_counted is not even called
    // while the level is Info.
    KVEL_DEBUG("test", "value " << make_counted(&built, &streamed));
    EXPECT_EQ(built, 0);
    EXPECT_EQ(streamed, 0);
    EXPECT_EQ(capture.text(), "");

    // The same expression after lowering the minimum level shows that the zeros above came from
    // the level and not from a site that never logs.
    Logger::instance().set_level(LogLevel::Debug);
    KVEL_DEBUG("test", "value " << make_counted(&built, &streamed));
    EXPECT_EQ(built, 1);
    EXPECT_EQ(streamed, 1);
    EXPECT_NE(capture.text().find("[DEBUG] [test] value counted\n"), std::string::npos) << capture.text();
}

// ---- file ---------------------------------------------------------------

// A private logger that writes only to a file in a scratch folder.
class LoggerFileTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so dir_ exists before path_ asks it for a name. They
    // are destroyed in reverse, so the logger closes its file before dir_ goes.
    LoggerFileTest() : logger_(LoggerTestAccess::make_private()), path_(dir_.file("test.log")) {
        LoggerTestAccess::set_console_output(*logger_, false);
        logger_->set_level(LogLevel::Debug);
    }

    // Output is off when this is first called, so the path is just recorded and the file opens at
    // the last step, with the limits already in place.
    void open(uint64_t max_bytes, int32_t max_files) {
        logger_->set_max_file_bytes(max_bytes);
        logger_->set_max_files(max_files);
        logger_->set_file_path(path_);
        logger_->set_file_output(true);
    }
    void write(const std::string& message) { logger_->write(LogLevel::Info, "rot", message); }
    // The messages of a file, in order.
    std::vector<std::string> messages(const std::string& path) const {
        // Keeps what follows the last "] " on each line, which drops time, level and category
        // together. Messages used with this helper must not contain "] " themselves.
        std::vector<std::string> found;
        std::istringstream in(read_text(path));
        std::string line;
        while (std::getline(in, line)) found.push_back(line.substr(line.rfind("] ") + 2));
        return found;
    }

    TempDir dir_;
    LoggerTestAccess::Private logger_;
    std::string path_;
};

TEST_F(LoggerFileTest, LineFormats) {
    struct Row {
        const char* name;
        int32_t level;
        std::string_view category;
        std::string_view message;
        std::string line;  // after the time
    };
    // Unlike on the console, the unknown level and the errors land in the same place as the rest,
    // and no row has colour codes.
    const Row rows[] = {
        {"error with category", 3, "socket", "Failed to accept client connection",
         "[ERROR] [socket] Failed to accept client connection\n"},
        {"info", 1, "app", "hello", "[INFO ] [app] hello\n"},
        {"warn", 2, "node", "w", "[WARN ] [node] w\n"},
        {"debug", 0, "dht.rpc", "d", "[DEBUG] [dht.rpc] d\n"},
        {"empty category", 1, "", "bare", "[INFO ] bare\n"},
        {"unknown level", 7, "x", "seven", "[UNKNOWN] [x] seven\n"},
    };
    const std::regex stamp(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] )");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The previous row closed the file, so it can be removed here and each row reads back just
        // its own line.
        std::remove(path_.c_str());
        open(0, 5);
        logger_->write(static_cast<LogLevel>(row.level), row.category, row.message);
        logger_->set_file_output(false);
        const std::string text = read_text(path_);
        std::smatch m;
        // match_continuous ties the match to the start of the text; without it a stamp further in
        // would be accepted.
        ASSERT_TRUE(std::regex_search(text, m, stamp, std::regex_constants::match_continuous)) << text;
        EXPECT_EQ(text.substr(static_cast<size_t>(m.length())), row.line);
    }
}

TEST_F(LoggerFileTest, RotatesBySizeIntoNumberedCopiesDroppingTheOldest) {
    // Opened without a limit so that one line can be measured before the limit is derived from it.
    open(0, 3);
    write("line 1");
    const uint64_t line_size = static_cast<uint64_t>(get_file_size(path_.c_str()));
    // The size is tested before each line, so two lines fit although the
    // second crosses the limit; the third starts a new file.
    logger_->set_max_file_bytes(line_size + 1);
    for (int i = 2; i <= 9; ++i) write("line " + std::to_string(i));
    logger_->set_file_output(false);

    using Lines = std::vector<std::string>;
    EXPECT_EQ(messages(path_), (Lines{"line 9"}));
    EXPECT_EQ(messages(path_ + ".1"), (Lines{"line 7", "line 8"}));
    EXPECT_EQ(messages(path_ + ".2"), (Lines{"line 5", "line 6"}));
    EXPECT_EQ(messages(path_ + ".3"), (Lines{"line 3", "line 4"}));
    EXPECT_FALSE(file_exists((path_ + ".4").c_str()));
    EXPECT_EQ(get_file_size((path_ + ".1").c_str()), static_cast<int64_t>(2 * line_size));
}

TEST_F(LoggerFileTest, SizeCountIncludesWhatTheFileHeldAtOpen) {
    // 100 letters and a newline make 101 bytes, exactly the limit below, so this also pins down
    // that reaching the limit is enough to rotate.
    ASSERT_TRUE(create_file(path_.c_str(), std::string(100, 'x').append("\n").c_str()));
    open(101, 2);
    write("first");  // the file already holds 101 bytes: rotate before this line
    logger_->set_file_output(false);
    EXPECT_EQ(messages(path_), (std::vector<std::string>{"first"}));
    EXPECT_EQ(get_file_size((path_ + ".1").c_str()), 101);
}

TEST_F(LoggerFileTest, NoSizeRotationWhenMaximumIsZeroOrNoCopiesKept) {
    struct Row {
        const char* name;
        uint64_t max_bytes;
        int32_t max_files;
    };
    // The limit of 10 bytes is passed by the first line, so in the last two rows the copy count
    // alone holds rotation back. Having no copies means the file keeps growing, not that old lines
    // are thrown away.
    const Row rows[] = {{"maximum 0", 0, 4}, {"no copies", 10, 0}, {"negative copies", 10, -1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::remove(path_.c_str());
        open(row.max_bytes, row.max_files);
        for (int i = 0; i < 5; ++i) write("grow");
        logger_->set_file_output(false);
        EXPECT_EQ(messages(path_).size(), 5u);
        EXPECT_FALSE(file_exists((path_ + ".1").c_str()));
    }
}

TEST_F(LoggerFileTest, PathChangeAndOutputOffSwitchFiles) {
    open(0, 5);
    write("one");
    const std::string other = dir_.file("other.log");
    // The output is on, so this closes the first file and opens the second in one step under the
    // lock.
    logger_->set_file_path(other);
    write("two");
    logger_->set_file_output(false);
    // With the file off and the console muted this line goes nowhere; neither file may contain it.
    write("three");
    EXPECT_EQ(messages(path_), (std::vector<std::string>{"one"}));
    EXPECT_EQ(messages(other), (std::vector<std::string>{"two"}));
}

// The log folder is usually the data folder, which holds keys: the logger
// may be the first to make it, and makes it (and its parents) owner-only.
TEST_F(LoggerFileTest, CreatesMissingFoldersOwnerOnly) {
    // Three missing levels show that the parents are created too, and the loop below checks each
    // one.
    path_ = dir_.file("a/b/c/test.log");
    open(0, 5);
    write("deep");
    logger_->set_file_output(false);
    EXPECT_EQ(messages(path_), (std::vector<std::string>{"deep"}));
    for (const char* folder : {"a", "a/b", "a/b/c"}) {
        SCOPED_TRACE(folder);
        // Compares the whole mode with owner_all (0700), so a single extra group or other bit
        // fails the test.
        EXPECT_EQ(std::filesystem::status(dir_.file(folder)).permissions(), std::filesystem::perms::owner_all);
    }
}

// A file helper that fails while the logger opens or rotates its file logs
// from under the logger's own lock. Its line comes out once the lock is let
// go, and the logger goes on; it must not wait on itself for ever. Runs in a
// child process on the process logger, which is what the helpers log to.
TEST(LoggerHelperFailureTest, FolderFailureAtOpenOrRotationIsLoggedWithoutDeadlock) {
    struct Row {
        const char* name;
        bool at_rotation;
    };
    // The two rows reach open_file by its two routes: from set_file_output, and from
    // write_file_line after a rotation.
    for (const Row& row : {Row{"open", false}, Row{"rotation", true}}) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string folder = dir.file("logs");
        const Console console = run_on_console(false, [&](Logger&) {
            ::alarm(10);  // a deadlocked child is killed, and the check of its exit fails
            // The private logger handed to the body is left unused. Only on the process logger
            // does a helper's line come back to the logger whose lock is held.
            Logger& logger = Logger::instance();
            LoggerTestAccess::set_console_output(logger, true);
            logger.set_level(LogLevel::Info);
            // Keeps the first-open rotation out of the way, so that the size limit alone causes
            // the one in the second row.
            logger.set_rotate_on_open(false);
            // With a limit of 1 the first line goes into an empty file, 0 being below 1, and the
            // second line must rotate.
            logger.set_max_file_bytes(row.at_rotation ? 1 : 0);
            logger.set_max_files(2);
            // A plain file under the folder's name makes creating the folder fail at the first
            // open.
            if (!row.at_rotation) (void)create_file(folder.c_str(), "a file where the folder goes");
            logger.set_file_path(folder + "/test.log");
            logger.set_file_output(true);
            if (row.at_rotation) {
                logger.write(LogLevel::Info, "test", "fills the file");
                // The logger still has its file open here. The next write closes it, the renames
                // fail, and reopening finds a plain file where the parent folder was.
                std::filesystem::remove_all(folder);
                (void)create_file(folder.c_str(), "a file where the folder was");
                logger.write(LogLevel::Info, "test", "rotates");
            }
            // The file stayed closed after the failure, so this line reaches the console alone. It
            // would never appear if the lock were still held.
            logger.write(LogLevel::Info, "test", "still logging");
        });
        // The helper's line is an ERROR and so arrives on standard error, replayed after the lock
        // was released.
        EXPECT_NE(console.err.find("[ERROR] [FS] Failed to create private folder: " + folder + "\n"), std::string::npos)
            << console.err;
        EXPECT_NE(console.out.find("[INFO ] [test] still logging\n"), std::string::npos) << console.out;
    }
}

TEST_F(LoggerFileTest, UnopenableFileLeavesConsoleAndLaterFilesWorking) {
    path_ = dir_.path();  // a folder cannot be opened as the log file
    open(0, 5);
    write("lost");
    path_ = dir_.file("after.log");
    // File output stayed on after the failed open, so a new path is enough to try again, and the
    // line after it is kept.
    logger_->set_file_path(path_);
    write("kept");
    logger_->set_file_output(false);
    EXPECT_EQ(messages(path_), (std::vector<std::string>{"kept"}));
}

TEST_F(LoggerFileTest, ConcurrentWritersNeverInterleaveLines) {
    // No size limit, so the lines stay in one file and can be counted there.
    open(0, 5);
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kLines; ++i) write("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    }
    // The writers must be done before the output is switched off, or their remaining lines would
    // be dropped and the count would fall short.
    for (std::thread& thread : threads) thread.join();
    logger_->set_file_output(false);
    const std::regex whole(R"(\[[-0-9]{10} [:0-9]{8}\.\d{3}\] \[INFO \] \[rot\] thread \d line \d+)");
    std::istringstream in(read_text(path_));
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        // The whole line has to match, so two lines mixed together fail here, while the count of
        // 2000 catches lines that were lost.
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

// ---- the client's log file: LogFileScope on the process logger ------------

class LogFileScopeTest : public ::testing::Test {
protected:
    LogFileScopeTest() : path_(dir_.file("tolvenbridge.log")) {
        LoggerTestAccess::set_console_output(Logger::instance(), false);
        // The first-open rotation happens once for a logger, and these tests share the process
        // logger, so each has to start as though nothing had been opened yet.
        LoggerTestAccess::forget_first_open(Logger::instance());
    }
    // The limit of 5 MiB is far above what these tests write, so a file that moves was moved by
    // the first open and not by its size.
    LogFileConfig client_config() const { return {path_, 0x500000, 4}; }
    std::string numbered(int i) const { return path_ + "." + std::to_string(i); }

    // Declared first, so it is built before the constructor body changes the process logger and
    // destroyed after the other members.
    LoggerTestAccess::Restore restore_;
    TempDir dir_;
    std::string path_;
};

TEST_F(LogFileScopeTest, FirstOpenRotatesOnlyANonEmptyFile) {
    struct Row {
        const char* name;
        // nullopt means no file at all, while an empty string means a file of zero bytes;
        // open_file treats the two differently.
        std::optional<std::string> existing;
        bool rotated;
    };
    const Row rows[] = {
        {"non-empty file rotates", "old run\n", true},
        {"empty file is appended to", "", false},
        {"no file", std::nullopt, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        path_ = dir.file("tolvenbridge.log");
        const char* copies[] = {"one\n", "two\n", "three\n", "four\n"};
        // All four allowed copies exist beforehand, so a rotation has to drop the oldest and a
        // wrong one shows in the numbering.
        for (int i = 1; i <= 4; ++i) ASSERT_TRUE(create_file(numbered(i).c_str(), copies[i - 1]));
        if (row.existing) {
            ASSERT_TRUE(create_file(path_.c_str(), row.existing->c_str()));
        }
        LoggerTestAccess::forget_first_open(Logger::instance());
        {
            LogFileScope scope(client_config());
            // Opening for append creates the file before any line is written. The size is 0 in
            // each row: rotation left a new file, or there was nothing in it to begin with.
            EXPECT_EQ(get_file_size(path_.c_str()), row.rotated ? 0 : static_cast<int64_t>(row.existing.value_or("").size()));
            Logger::instance().write(LogLevel::Info, "app", "new run");
        }
        // The scope's destructor has closed the file, and the console is muted, so this line must
        // leave no trace.
        Logger::instance().write(LogLevel::Info, "app", "after the scope");
        const std::string text = read_text(path_);
        EXPECT_NE(text.find("[INFO ] [app] new run\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("after the scope"), std::string::npos) << text;
        if (row.rotated) {
            // The old run takes .1 and the others move up by one, so "four" is gone and no .5
            // appears.
            EXPECT_EQ(read_text(numbered(1)), "old run\n");
            EXPECT_EQ(read_text(numbered(2)), "one\n");
            EXPECT_EQ(read_text(numbered(3)), "two\n");
            EXPECT_EQ(read_text(numbered(4)), "three\n");
            EXPECT_FALSE(file_exists(numbered(5).c_str()));
        } else {
            EXPECT_EQ(read_text(numbered(1)), "one\n");
            EXPECT_EQ(read_text(numbered(4)), "four\n");
        }
    }
}

TEST_F(LogFileScopeTest, FirstOpenRotationHappensOncePerProcess) {
    ASSERT_TRUE(create_file(path_.c_str(), "old run\n"));
    { LogFileScope scope(client_config()); }
    EXPECT_EQ(read_text(numbered(1)), "old run\n");
    // The first scope left an empty file here. Giving it content makes it something the second
    // scope would rotate if the flag did not stop it.
    ASSERT_TRUE(create_file(path_.c_str(), "same run\n"));
    {
        LogFileScope scope(client_config());
        Logger::instance().write(LogLevel::Info, "app", "again");
    }
    EXPECT_EQ(read_text(numbered(1)), "old run\n");
    const std::string text = read_text(path_);
    // rfind with position 0 can match only at the start, so this asks whether the text begins with
    // the old content, proving that the file was appended to.
    EXPECT_EQ(text.rfind("same run\n", 0), 0u) << text;
    EXPECT_NE(text.find("again"), std::string::npos) << text;
}

TEST_F(LogFileScopeTest, FirstOpenRotationHappensEvenWithoutSizeLimit) {
    ASSERT_TRUE(create_file(path_.c_str(), "old run\n"));
    { LogFileScope scope({path_, 0, 4}); }
    // A maximum of 0 turns off the size test in write_file_line, while open_file decides by its
    // own flag and the copy count.
    EXPECT_EQ(read_text(numbered(1)), "old run\n");
}

}  // namespace
}  // namespace libkvel
