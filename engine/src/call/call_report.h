#pragma once

// The texts made from a call's statistics: terse lower-case lines for the log
// and standard output, and the rows of the statistics pane. Every line or
// value is cut at 511 characters.

#include "engine/src/call/call_stats.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tolvenbridge {

struct StatsRow {
    std::string title;
    Grade grade = Grade::good;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> entries;  // name, value; in display order
};

// One line per item, the call's own line last; no line ends.
std::vector<std::string> call_report(const CallStats& stats);
// The lines of call_report, each ending in a line feed: the first after
// "[seconds s] ", every later one indented by eight blanks.
std::string timed_report(const CallStats& stats, uint32_t seconds);
// The pane's rows, the call first.
std::vector<StatsRow> stats_table(const CallStats& stats);

// "good", or the grade's name, ": " and the reason.
std::string quality_text(const Quality& quality);
// Mbit/s with two decimals from 1,000,000 on, else kbit/s with one.
std::string format_bitrate(double bits_per_second);
std::string format_ms(int64_t us);

}  // namespace tolvenbridge
