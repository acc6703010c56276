// call-demo's command line: what it refuses before it starts anything.

#include <gtest/gtest.h>

#include "engine/src/call/e2e/e2e_testing.h"

#include <chrono>
#include <string>
#include <vector>

namespace tolvenbridge {
namespace {

using namespace std::chrono_literals;
using testing::GroupProcess;

// Runs the call-demo program as a child process with a given command line and judges it from
// outside, by its exit code and the lines it prints. Code 2 stands for a command line that is
// refused, code 1 for a share that fails after the command line was accepted. Both tests write the
// child's output to a file in a temporary folder, wait for the exit with a time limit, and only
// then search the output by line prefix.
const std::string kDemo = TB_CALL_DEMO;

// The command line is refused with code 2 and a reason before anything starts.
TEST(CallDemo, RefusesABadCommandLineWithCode2) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
    };
    // Rows about a later option also pass a server, so that the missing server of the first row is
    // not what gets them refused. For example, 70000 is above 65535, the highest port, while the
    // rest of that row is well formed.
    const std::vector<Row> rows = {
        {"a new room without a server", {}},
        {"no such option", {"--server", "127.0.0.1:7700", "--frobnicate"}},
        {"an option without its value", {"--server"}},
        {"a server without a port", {"--server", "127.0.0.1:0"}},
        {"not a link", {"http://example.invalid/elsewhere"}},
        {"two links", {"tolvenbridge://127.0.0.1:9", "tolvenbridge://127.0.0.1:10"}},
        {"a member's id, which needs the DHT", {"tolvenbridge://" + std::string(64, 'a')}},
        {"sound without a share", {"--server", "127.0.0.1:7700", "--share-sound", "1"}},
        {"a share latency the settings do not offer", {"--server", "127.0.0.1:7700", "--share", "monitor:x", "--share-latency", "100"}},
        {"a share latency without a share", {"--server", "127.0.0.1:7700", "--share-latency", "250"}},
        {"a port out of range", {"--server", "127.0.0.1:7700", "--port", "70000"}},
        {"no seconds", {"--server", "127.0.0.1:7700", "--seconds", "0"}},
        {"seconds that are no number", {"--server", "127.0.0.1:7700", "--seconds", "5s"}},
        {"an empty share name", {"--server", "127.0.0.1:7700", "--share", ""}},
        {"a window's title as the share name", {"--server", "127.0.0.1:7700", "--share", "Untitled - Editor"}},
    };
    libkvel::TempDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> argv = {kDemo};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        GroupProcess demo(argv, {}, dir.file("demo.out"));
        // A failed start ends the whole test, while the EXPECT checks below let the remaining rows
        // run.
        ASSERT_TRUE(demo.started());
        EXPECT_EQ(demo.wait_exit(10s), 2);
        EXPECT_TRUE(demo.lines("call ").empty()) << "a call started";
        EXPECT_FALSE(demo.lines("call-demo: ").empty()) << "no reason given";
    }
}

// A share that cannot start (here: no display at all) ends the demo with
// code 1, and what it says names the forms a share's name takes.
TEST(CallDemo, AShareThatCannotStartNamesTheFormsOfItsName) {
    libkvel::TempDir dir;
    GroupProcess demo({kDemo, "--server", "127.0.0.1:9", "--share", "monitor:nothing-such", "--seconds", "20"}, {},
                      dir.file("demo.out"));
    ASSERT_TRUE(demo.started());
    EXPECT_EQ(demo.wait_exit(20s), 1);
    // The prefix stops before the outcome, so this shows only that the share was tried.
    EXPECT_FALSE(demo.lines("stream own 1 share ").empty());
    const std::vector<std::string> told = demo.lines("call-demo: cannot share monitor:nothing-such");
    // Must stay an ASSERT, since told[0] is read below and an empty vector has no first element.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("monitor:<monitor>"), std::string::npos) << told[0];
    EXPECT_NE(told[0].find("window:<program path>|<window class>"), std::string::npos) << told[0];
}

}  // namespace
}  // namespace tolvenbridge
