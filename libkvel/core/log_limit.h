#pragma once

#include <cstdint>
#include <mutex>

#include "libkvel/core/logger.h"
#include "libkvel/core/steady_clock.h"

namespace libkvel {

// A line that a remote peer can cause at will (a failed handshake, a malformed
// packet) goes through one of these, so that an attacker can neither flood the
// console nor rotate the log file's real history away. Each call site owns one
// (the KVEL_*_LIMITED macros make it a function-local static). Thread-safe.
class LogRateLimit {
public:
    static constexpr int32_t kDefaultBurst = 5;
    static constexpr int64_t kDefaultWindowNs = 10'000'000'000;

    explicit LogRateLimit(int32_t burst = kDefaultBurst, int64_t window_ns = kDefaultWindowNs)
        : burst_(burst), window_ns_(window_ns) {}

    // True when a line may be written at `now_ns`: at most `burst` lines start a
    // window of `window_ns`. On true, `suppressed` is how many lines were refused
    // since the last one allowed, so the written line can say so.
    bool allow(int64_t now_ns, uint64_t& suppressed);

private:
    std::mutex mutex_;
    const int32_t burst_;
    const int64_t window_ns_;
    bool started_ = false;
    int64_t window_start_ns_ = 0;
    int32_t used_ = 0;
    uint64_t suppressed_ = 0;
};

}  // namespace libkvel

// KVEL_LOG with a per-call-site rate limit: the level is compared first, and a
// line refused by the limit builds no text. The next line allowed names how
// many were left out.
#define KVEL_LOG_LIMITED(lvl, category, expr)                                                   \
    do {                                                                                        \
        ::libkvel::Logger& kvel_logger_ = ::libkvel::Logger::instance();                        \
        if (static_cast<int32_t>(kvel_logger_.level()) <= static_cast<int32_t>(lvl)) {         \
            static ::libkvel::LogRateLimit kvel_limit_;                                         \
            uint64_t kvel_suppressed_ = 0;                                                      \
            if (kvel_limit_.allow(::libkvel::steady_now_ns(), kvel_suppressed_)) {              \
                std::ostringstream kvel_text_;                                                  \
                kvel_text_ << expr;                                                             \
                if (kvel_suppressed_ != 0)                                                      \
                    kvel_text_ << " (" << kvel_suppressed_ << " similar lines suppressed)";     \
                kvel_logger_.write((lvl), (category), kvel_text_.str());                        \
            }                                                                                   \
        }                                                                                       \
    } while (0)

#define KVEL_INFO_LIMITED(category, expr) KVEL_LOG_LIMITED(::libkvel::LogLevel::Info, category, expr)
#define KVEL_WARN_LIMITED(category, expr) KVEL_LOG_LIMITED(::libkvel::LogLevel::Warn, category, expr)
