/*
 * Runs both start-up decisions over tables of named rows, comparing the environment or the
 * returned interval with the row. The style test changes a real process variable, so each row sets
 * its own starting state first.
 */
#include "app/shell/startup_options.h"

#include "app/shell/shell_testing.h"

#include <gtest/gtest.h>

#include <stdlib.h>

namespace tolvenbridge::app {
namespace {

TEST(StartupOptionsTest, TheStyleIsMaterialOnlyWhenTheUserSetNone) {
    struct Row {
        const char* name;
        // No value means the variable is absent, which differs from an empty text.
        std::optional<const char*> before;
        const char* after;
    };
    const Row rows[] = {
        {"unset becomes Material", std::nullopt, "Material"},
        {"empty stays empty", "", ""},
        {"a chosen style stays", "Basic", "Basic"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testing::TempHome home;  // puts the variable back
        if (row.before) {
            home.set("QT_QUICK_CONTROLS_STYLE", *row.before);
        } else {
            home.unset("QT_QUICK_CONTROLS_STYLE");
        }
        choose_controls_style();
        const char* now = ::getenv("QT_QUICK_CONTROLS_STYLE");
        // getenv gives null for an unset variable, and after the call the variable must exist in
        // each row.
        ASSERT_NE(now, nullptr);
        EXPECT_STREQ(now, row.after);
    }
}

TEST(StartupOptionsTest, TheStatisticsIntervalRows) {
    struct Row {
        const char* name;
        bool stats;
        bool every_given;
        const char* every;
        std::optional<int> interval;
    };
    // 0 is a valid answer when neither option is given, while no value means a refused option, so
    // the two are kept apart. 99999999999 exceeds the int maximum of 2147483647, which toInt
    // reports as a failure.
    const Row rows[] = {
        {"neither", false, false, "", 0},
        {"--stats alone", true, false, "", 2},
        {"--stats-every overrides --stats", true, true, "5", 5},
        {"--stats-every alone", false, true, "1", 1},
        {"zero", false, true, "0", std::nullopt},
        {"negative", true, true, "-3", std::nullopt},
        {"not a number", false, true, "x", std::nullopt},
        {"a fraction", false, true, "1.5", std::nullopt},
        {"empty", false, true, "", std::nullopt},
        {"beyond int", false, true, "99999999999", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(stats_interval(row.stats, row.every_given, QString::fromLatin1(row.every)), row.interval);
    }
}

}  // namespace
}  // namespace tolvenbridge::app
