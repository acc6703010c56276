#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace libkvel {

enum class LogLevel : int32_t {
    Debug = 0,
    Info = 1,
    Warn = 2,
    Error = 3,
};

// Five characters wide ("INFO " ends in a space); "UNKNOWN" for any other value.
std::string_view log_level_label(LogLevel level);
// The console colour of a level; empty for an unknown value.
std::string_view log_level_colour(LogLevel level);
// Index 0..23 into the category palette: djb2 over the bytes read as signed chars.
int category_palette_index(std::string_view category);
std::string_view category_colour(std::string_view category);

// What the client's LogFileScope turns on: "tolvenbridge.log" in its data
// folder, 5 MiB, 4 copies.
struct LogFileConfig {
    std::string path;
    uint64_t max_bytes = 0;
    int32_t max_files = 0;
};

// The one logger of the process. Every member is safe to call from any thread;
// lines never interleave. Nothing here reports a failure to its caller.
class Logger {
public:
    static Logger& instance();

    // Unlocked read: call sites compare before they build any text.
    LogLevel level() const { return static_cast<LogLevel>(min_level_.load(std::memory_order_relaxed)); }
    void set_level(LogLevel level);
    // The file is rotated before the first line written once it holds this
    // many bytes; 0 means never.
    void set_max_file_bytes(uint64_t bytes);
    // Copies kept as <path>.1 (newest) to <path>.N; 0 or less turns rotation off.
    void set_max_files(int32_t count);
    // Rotate an existing non-empty file at the first open of the process.
    void set_rotate_on_open(bool on);
    // Reopens at the new path when file output is on.
    void set_file_path(const std::string& path);
    // On opens the file (creating its folder); a file that fails to open stays
    // closed until the path or this setting changes again. Off closes it.
    void set_file_output(bool on);

    // One whole line to the console (ERROR and above to standard error) and,
    // when on, to the file; dropped below the minimum level. Call through the
    // KVEL_* macros, which skip building the text of a dropped line.
    void write(LogLevel level, std::string_view category, std::string_view message);

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

private:
    friend struct LoggerTestAccess;  // libkvel/core/logger_testing.h

    Logger();
    ~Logger();

    class Locked;

    void write_file_line(LogLevel level, std::string_view category, std::string_view message);
    void open_file();
    void close_file();
    void rotate_files();

    std::mutex mutex_;
    std::atomic<int32_t> min_level_{static_cast<int32_t>(LogLevel::Info)};
    bool colour_ = true;
    bool console_timestamps_ = true;
    bool console_is_terminal_ = false;
    bool console_output_ = true;
    bool file_output_ = false;
    std::string file_path_;
    std::ofstream file_;
    uint64_t max_file_bytes_ = 0xA00000;
    int32_t rotated_files_ = 5;
    uint64_t bytes_written_ = 0;
    bool rotate_on_open_ = false;
    bool first_open_done_ = false;
    // Lines that the file helpers log while this logger holds its lock (as it
    // opens or rotates its file); written once the lock is let go.
    struct HeldLine {
        LogLevel level;
        std::string category;
        std::string message;
    };
    std::vector<HeldLine> held_lines_;
};

// Turns file logging on for its lifetime.
class LogFileScope {
public:
    explicit LogFileScope(const LogFileConfig& config);
    ~LogFileScope();
    LogFileScope(const LogFileScope&) = delete;
    LogFileScope& operator=(const LogFileScope&) = delete;
};

}  // namespace libkvel

// The one way to log: the level is compared first, and only a line that will be
// written has its text built (`expr` is a chain for operator<<).
#define KVEL_LOG(lvl, category, expr)                                                        \
    do {                                                                                     \
        ::libkvel::Logger& kvel_logger_ = ::libkvel::Logger::instance();                     \
        if (static_cast<int32_t>(kvel_logger_.level()) <= static_cast<int32_t>(lvl)) {      \
            std::ostringstream kvel_text_;                                                   \
            kvel_text_ << expr;                                                              \
            kvel_logger_.write((lvl), (category), kvel_text_.str());                         \
        }                                                                                    \
    } while (0)

#define KVEL_DEBUG(category, expr) KVEL_LOG(::libkvel::LogLevel::Debug, category, expr)
#define KVEL_INFO(category, expr) KVEL_LOG(::libkvel::LogLevel::Info, category, expr)
#define KVEL_WARN(category, expr) KVEL_LOG(::libkvel::LogLevel::Warn, category, expr)
#define KVEL_ERROR(category, expr) KVEL_LOG(::libkvel::LogLevel::Error, category, expr)
