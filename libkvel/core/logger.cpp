/*
 * Builds each log line and sends it to the console and an optional file under one mutex. Public
 * members take the lock through Locked, while the private file functions expect it to be held
 * already. A write goes from level check to console to write_file_line, which may close, rotate
 * and reopen the file first. open_file sets bytes_written_ from the file's real size, and that
 * count decides the next rotation. Lines logged by file helpers meanwhile are queued and replayed
 * on unlock.
 */
#include "libkvel/core/logger.h"

#include "libkvel/core/file_util.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <new>

namespace libkvel {

namespace {

constexpr std::string_view kReset = "\033[0m";

constexpr std::string_view kPalette[24] = {
    "\033[35m",       "\033[36m",       "\033[94m",       "\033[95m",       "\033[96m",
    "\033[93m",       "\033[91m",       "\033[92m",       "\033[90m",       "\033[37m",
    "\033[34m",       "\033[33m",       "\033[31m",       "\033[32m",       "\033[97m",
    "\033[38;5;208m", "\033[38;5;165m", "\033[38;5;141m", "\033[38;5;51m",  "\033[38;5;226m",
    "\033[38;5;46m",  "\033[38;5;196m", "\033[38;5;21m",  "\033[38;5;129m",
};

struct WallTime {
    std::tm local{};
    int millis = 0;
};

WallTime wall_now() {
    const auto now = std::chrono::system_clock::now();
    const auto since_epoch = now.time_since_epoch();
    WallTime t;
    t.millis = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000);
    // The remainder is negative for times before the epoch: -250 becomes 750.
    if (t.millis < 0) t.millis += 1000;
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    localtime_r(&secs, &t.local);
    return t;
}

void append_time(std::string& out, const WallTime& t, const char* format) {
    char buf[64];
    const size_t n = std::strftime(buf, sizeof buf, format, &t.local);
    out.append(buf, n);
    char ms[8];
    std::snprintf(ms, sizeof ms, ".%03d", t.millis);
    out.append(ms);
}

// The logger whose lock this thread holds, if any.
thread_local const Logger* t_locked_logger = nullptr;

}  // namespace

// The logger's lock. The file helpers it calls while holding it may log; their
// lines wait in held_lines_ and are written after the lock is let go, so that
// nothing logs under the lock (std::mutex would deadlock on itself).
class Logger::Locked {
public:
    // The previous mark is kept because a private logger's helper may log to the process logger,
    // nesting one lock inside another on the same thread.
    explicit Locked(Logger& logger) : logger_(logger), lock_(logger.mutex_), outer_(t_locked_logger) {
        t_locked_logger = &logger;
    }
    ~Locked() {
        // The mark is restored and the queue emptied while the mutex is still held, since another
        // thread may fill held_lines_ right after the unlock. Each replayed write then takes the
        // lock afresh.
        t_locked_logger = outer_;
        std::vector<HeldLine> held;
        held.swap(logger_.held_lines_);
        lock_.unlock();
        try {
            for (const HeldLine& line : held) logger_.write(line.level, line.category, line.message);
        } catch (const std::bad_alloc&) {
            // A destructor must not throw; the held lines are lost with the memory.
        }
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    Logger& logger_;
    std::unique_lock<std::mutex> lock_;
    const Logger* outer_;
};

std::string_view log_level_label(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Info: return "INFO ";
        case LogLevel::Warn: return "WARN ";
        case LogLevel::Error: return "ERROR";
    }
    return "UNKNOWN";
}

std::string_view log_level_colour(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return "\033[36m";
        case LogLevel::Info: return "\033[32m";
        case LogLevel::Warn: return "\033[33m";
        case LogLevel::Error: return "\033[31m";
    }
    return "";
}

int category_palette_index(std::string_view category) {
    uint32_t h = 5381;
    for (char c : category) {
        // Going through signed char gives the same index where plain char is unsigned. The sum is
        // unsigned, so it wraps modulo 2^32 without undefined behaviour.
        h = h * 33u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    }
    return static_cast<int>(h % 24u);
}

std::string_view category_colour(std::string_view category) {
    return kPalette[category_palette_index(category)];
}

Logger& Logger::instance() {
    static Logger logger;  // thread-safe first construction, destroyed at exit
    return logger;
}

// Asked once, about standard output; lines sent to standard error follow the same answer.
Logger::Logger() : console_is_terminal_(::isatty(STDOUT_FILENO) == 1) {}

Logger::~Logger() {
    std::lock_guard lock(mutex_);  // closing calls no helper that logs
    close_file();
}

void Logger::set_level(LogLevel level) {
    Locked lock(*this);
    min_level_.store(static_cast<int32_t>(level), std::memory_order_relaxed);
}

void Logger::set_max_file_bytes(uint64_t bytes) {
    Locked lock(*this);
    max_file_bytes_ = bytes;
}

void Logger::set_max_files(int32_t count) {
    Locked lock(*this);
    // Lowering the count leaves higher-numbered copies on disk, because rotate_files touches
    // numbers up to the count and no further.
    rotated_files_ = count;
}

void Logger::set_rotate_on_open(bool on) {
    Locked lock(*this);
    rotate_on_open_ = on;
}

void Logger::set_file_path(const std::string& path) {
    Locked lock(*this);
    file_path_ = path;
    if (file_output_) {
        // open_file returns early on an empty path, before its own close, so the old file has to
        // be closed here.
        close_file();
        open_file();
    }
}

void Logger::set_file_output(bool on) {
    Locked lock(*this);
    if (on) {
        file_output_ = true;
        // Without a path the setting is just remembered, and set_file_path opens the file later.
        if (!file_path_.empty()) open_file();
    } else {
        file_output_ = false;
        close_file();
    }
}

void Logger::write(LogLevel level, std::string_view category, std::string_view message) {
    if (t_locked_logger == this) {
        // From a helper this logger called under its own lock, which this
        // thread holds: the line waits until the lock is let go.
        held_lines_.push_back({level, std::string(category), std::string(message)});
        return;
    }
    Locked lock(*this);
    // Repeats the macros' unlocked test, as the level may have changed since and write() can be
    // called directly.
    if (static_cast<int32_t>(level) < min_level_.load(std::memory_order_relaxed)) return;

    const bool colours = colour_ && console_is_terminal_;
    std::string line;
    line.reserve(message.size() + category.size() + 48);
    if (console_timestamps_) {
        line += '[';
        append_time(line, wall_now(), "%H:%M:%S");
        line += "] ";
    }
    if (colours) line += log_level_colour(level);
    line += '[';
    line += log_level_label(level);
    line += ']';
    if (colours) line += kReset;
    if (!category.empty()) {
        line += ' ';
        if (colours) line += category_colour(category);
        line += '[';
        line += category;
        line += ']';
        if (colours) line += kReset;
    }
    line += ' ';
    line += message;
    line += '\n';

    if (console_output_) {
        std::FILE* out = static_cast<int32_t>(level) >= static_cast<int32_t>(LogLevel::Error) ? stderr : stdout;
        // The line goes out in one call and is flushed under the lock, so lines from different
        // threads keep their order.
        std::fwrite(line.data(), 1, line.size(), out);
        std::fflush(out);
    }
    if (file_output_ && file_.is_open()) write_file_line(level, category, message);
}

void Logger::write_file_line(LogLevel level, std::string_view category, std::string_view message) {
    if (!file_.is_open()) return;
    if (max_file_bytes_ != 0 && bytes_written_ >= max_file_bytes_ && !file_path_.empty() &&
        rotated_files_ > 0) {
        // The file is closed before it is renamed. If the rename fails, open_file appends to the
        // same full file and counts its size again, so the next line retries the rotation.
        file_.close();
        rotate_files();
        open_file();
        if (!file_.is_open()) return;
    }
    std::string line;
    line.reserve(message.size() + category.size() + 48);
    line += '[';
    append_time(line, wall_now(), "%Y-%m-%d %H:%M:%S");
    line += "] [";
    line += log_level_label(level);
    line += ']';
    if (!category.empty()) {
        line += " [";
        line += category;
        line += ']';
    }
    line += ' ';
    line += message;
    line += '\n';
    file_.write(line.data(), static_cast<std::streamsize>(line.size()));
    file_.flush();
    bytes_written_ += line.size();
}

void Logger::rotate_files() {
    const std::string& p = file_path_;
    const int32_t n = rotated_files_;
    if (p.empty() || n < 1) return;
    // Runs from the highest number down so that no copy is overwritten before it has moved. With n
    // = 3: .2 to .3, .1 to .2, then the live file to .1. Renames of missing copies fail
    // harmlessly.
    for (int32_t i = n - 1; i >= 1; --i) {
        const std::string from = p + "." + std::to_string(i);
        const std::string to = p + "." + std::to_string(i + 1);
        std::remove(to.c_str());
        std::rename(from.c_str(), to.c_str());
    }
    const std::string first = p + ".1";
    std::remove(first.c_str());
    std::rename(p.c_str(), first.c_str());
}

void Logger::open_file() {
    if (file_path_.empty()) return;
    // Opening an ofstream that is already open fails, so a repeated open must close first.
    close_file();
    const size_t sep = file_path_.find_last_of("/\\");
    if (sep != std::string::npos) {
        const std::string parent = file_path_.substr(0, sep);
        // The log folder is usually the data folder, which holds keys: when
        // the logger is first to make it, it is made private all the same.
        if (!parent.empty() && !directory_exists(parent.c_str())) {
            (void)create_private_directories(parent.c_str());
        }
    }
    if (rotate_on_open_ && !first_open_done_) {
        if (file_exists(file_path_.c_str())) {
            std::ifstream existing(file_path_, std::ios::binary | std::ios::ate);
            if (existing.is_open() && existing.tellg() > 0) {
                existing.close();
                rotate_files();
            }
        }
        // Set even when there was nothing to rotate, so a file this process fills itself is not
        // moved away at a later reopen.
        first_open_done_ = true;
    }
    // Error bits left by an earlier failed open or write are dropped before the stream is reused.
    file_.clear();
    file_.open(file_path_, std::ios::out | std::ios::app);
    if (file_.is_open()) {
        // In append mode the position may not be at the end until the first write; seeking makes
        // tellp give the existing size. A failed tellp gives -1, counted as 0.
        file_.seekp(0, std::ios::end);
        const auto size = file_.tellp();
        bytes_written_ = size > 0 ? static_cast<uint64_t>(size) : 0;
    }
}

void Logger::close_file() {
    if (file_.is_open()) file_.close();
    bytes_written_ = 0;
}

LogFileScope::LogFileScope(const LogFileConfig& config) {
    Logger& logger = Logger::instance();
    // Limits and the rotate flag come before the path and the switch, because either of those last
    // two can open the file and rotate it.
    logger.set_max_file_bytes(config.max_bytes);
    logger.set_max_files(config.max_files);
    logger.set_rotate_on_open(true);
    logger.set_file_path(config.path);
    logger.set_file_output(true);
}

LogFileScope::~LogFileScope() { Logger::instance().set_file_output(false); }

}  // namespace libkvel
