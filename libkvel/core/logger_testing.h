#pragma once

// Test support: hooks into the logger, a capture of the process logger's
// lines, and a scratch folder. For tests only.

#include "libkvel/core/logger.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace libkvel {

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tb-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct LoggerTestAccess {
    struct Deleter {
        void operator()(Logger* logger) const { delete logger; }
    };
    using Private = std::unique_ptr<Logger, Deleter>;

    // A logger apart from the process one; it looks at the console afresh, so
    // a child process can make one after pointing its standard output at a
    // terminal or a pipe.
    static Private make_private() { return Private(new Logger()); }

    static bool console_is_terminal(Logger& logger) {
        std::lock_guard lock(logger.mutex_);
        return logger.console_is_terminal_;
    }
    static void set_console_output(Logger& logger, bool on) {
        std::lock_guard lock(logger.mutex_);
        logger.console_output_ = on;
    }
    // Makes the next open count as the first of the process again.
    static void forget_first_open(Logger& logger) {
        std::lock_guard lock(logger.mutex_);
        logger.first_open_done_ = false;
    }

    // The process logger is shared by every test of a binary: a test that
    // changes it holds one of these, which puts every setting back (and the
    // file as it was) when it goes.
    class Restore {
    public:
        Restore() : logger_(Logger::instance()) {
            std::lock_guard lock(logger_.mutex_);
            level_ = logger_.min_level_.load(std::memory_order_relaxed);
            colour_ = logger_.colour_;
            console_timestamps_ = logger_.console_timestamps_;
            console_is_terminal_ = logger_.console_is_terminal_;
            console_output_ = logger_.console_output_;
            file_output_ = logger_.file_output_;
            file_path_ = logger_.file_path_;
            max_file_bytes_ = logger_.max_file_bytes_;
            rotated_files_ = logger_.rotated_files_;
            rotate_on_open_ = logger_.rotate_on_open_;
            first_open_done_ = logger_.first_open_done_;
        }
        ~Restore() {
            {
                std::lock_guard lock(logger_.mutex_);
                logger_.close_file();
                logger_.min_level_.store(level_, std::memory_order_relaxed);
                logger_.colour_ = colour_;
                logger_.console_timestamps_ = console_timestamps_;
                logger_.console_is_terminal_ = console_is_terminal_;
                logger_.console_output_ = console_output_;
                logger_.file_output_ = false;
                logger_.file_path_ = file_path_;
                logger_.max_file_bytes_ = max_file_bytes_;
                logger_.rotated_files_ = rotated_files_;
                logger_.rotate_on_open_ = rotate_on_open_;
                logger_.first_open_done_ = first_open_done_;
            }
            // Reopening may log, as any open: through the logger's own call.
            if (file_output_) logger_.set_file_output(true);
        }
        Restore(const Restore&) = delete;
        Restore& operator=(const Restore&) = delete;

    private:
        Logger& logger_;
        int32_t level_;
        bool colour_, console_timestamps_, console_is_terminal_, console_output_, file_output_;
        std::string file_path_;
        uint64_t max_file_bytes_;
        int32_t rotated_files_;
        bool rotate_on_open_, first_open_done_;
    };
};

// Sends the process logger's lines, from the given level on, into a file of
// its own instead of the console, until the capture goes.
class LogCapture {
public:
    explicit LogCapture(LogLevel level = LogLevel::Debug) : path_(dir_.file("capture.log")) {
        Logger& logger = Logger::instance();
        LoggerTestAccess::set_console_output(logger, false);
        logger.set_level(level);
        logger.set_file_output(false);
        logger.set_max_file_bytes(0);
        logger.set_rotate_on_open(false);
        logger.set_file_path(path_);
        logger.set_file_output(true);
    }

    // Everything written so far, in the file's line format.
    std::string text() const { return read_text(path_); }
    // How often part occurs in what was written so far.
    size_t count(const std::string& part) const {
        const std::string all = text();
        size_t n = 0;
        for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
        return n;
    }

private:
    LoggerTestAccess::Restore restore_;  // first made, last gone
    TempDir dir_;
    std::string path_;
};

}  // namespace libkvel
