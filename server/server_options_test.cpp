/*
 * Checks parse_command_line as a plain function, without starting the program. Accepted lines are
 * compared with an expected record that defaults_with builds from the defaults and the few fields
 * a case changes, so expect_same also notices an option that disturbs another compared field.
 * Faulty lines come from testing::kCommandLineFaults, the table that the program's own test runs
 * through the executable, which holds both to the same messages.
 */
#include "server/server_options.h"

#include "server/server_testing.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tolvenbridge {
namespace {

using Action = ParsedCommandLine::Action;

// The record a run without options reads, changed by `edit`.
CommandLine defaults_with(const std::function<void(CommandLine&)>& edit = {}) {
    CommandLine line;
    // Calling an empty std::function throws, so a case that changes nothing skips the call.
    if (edit) edit(line);
    return line;
}

// Uses EXPECT rather than ASSERT, so one failing case reports each compared field that differs. A
// field added to the record needs its own line here to be compared.
void expect_same(const CommandLine& got, const CommandLine& want) {
    const ServerOptions& g = got.options;
    const ServerOptions& w = want.options;
    EXPECT_EQ(g.port, w.port);
    EXPECT_EQ(g.bind, w.bind);
    EXPECT_EQ(g.data_dir, w.data_dir);
    EXPECT_EQ(g.protocol, w.protocol);
    EXPECT_EQ(g.relay_rate, w.relay_rate);
    EXPECT_EQ(g.max_relayed, w.max_relayed);
    EXPECT_EQ(g.max_relayed_per_peer, w.max_relayed_per_peer);
    EXPECT_EQ(g.max_peers, w.max_peers);
    EXPECT_EQ(g.announce, w.announce);
    EXPECT_EQ(g.dht_seeds, w.dht_seeds);
    EXPECT_EQ(g.dht_stun, w.dht_stun);
    EXPECT_EQ(g.dht_pass_interval, w.dht_pass_interval);
    EXPECT_EQ(got.stats_every_s, want.stats_every_s);
    EXPECT_EQ(got.verbose, want.verbose);
}

// Holds the defaults as literals. defaults_with takes them from the structs themselves, so the
// other cases would follow a changed default without noticing it.
TEST(ServerCommandLine, DefaultsWithoutOptions) {
    const ParsedCommandLine parsed = parse_command_line({});
    ASSERT_EQ(parsed.action, Action::Run);
    EXPECT_EQ(parsed.exit_code(), 0);
    const CommandLine& line = parsed.line;
    EXPECT_EQ(line.options.port, 7700);
    EXPECT_EQ(line.options.bind, "");
    EXPECT_EQ(line.options.data_dir, "");
    EXPECT_EQ(line.options.protocol, "tolvenbridge/0");
    EXPECT_EQ(line.options.relay_rate, 20'000'000u);
    EXPECT_EQ(line.options.max_relayed, 64u);
    EXPECT_EQ(line.options.max_relayed_per_peer, 8u);
    EXPECT_EQ(line.options.max_peers, 1024u);
    EXPECT_FALSE(line.options.announce);
    EXPECT_TRUE(line.options.dht_seeds.empty());
    EXPECT_TRUE(line.options.dht_stun);
    EXPECT_EQ(line.options.dht_pass_interval, 30000u);
    EXPECT_EQ(line.stats_every_s, 10u);
    EXPECT_FALSE(line.verbose);
}

TEST(ServerCommandLine, AcceptedValues) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        CommandLine want;
    };
    // The numbers sit at the ends of the ranges in take_value, the last ones decimal_in lets
    // through. --relay-mbps is expected after its multiplication: 1 becomes 1'000'000 and 10000
    // becomes 10'000'000'000.
    const Case cases[] = {
        {"port 0 lets the system choose", {"--port", "0"}, defaults_with([](auto& l) { l.options.port = 0; })},
        {"port at its top", {"--port", "65535"}, defaults_with([](auto& l) { l.options.port = 65535; })},
        {"leading zeros", {"--port", "0007701"}, defaults_with([](auto& l) { l.options.port = 7701; })},
        {"relay rate at its bottom", {"--relay-mbps", "1"},
         defaults_with([](auto& l) { l.options.relay_rate = 1'000'000; })},
        {"relay rate at its top", {"--relay-mbps", "10000"},
         defaults_with([](auto& l) { l.options.relay_rate = 10'000'000'000; })},
        {"no relaying", {"--max-relayed", "0"}, defaults_with([](auto& l) { l.options.max_relayed = 0; })},
        {"relayed at its top", {"--max-relayed", "100000"},
         defaults_with([](auto& l) { l.options.max_relayed = 100000; })},
        {"no statistics", {"--stats-every", "0"}, defaults_with([](auto& l) { l.stats_every_s = 0; })},
        {"statistics once a day", {"--stats-every", "86400"}, defaults_with([](auto& l) { l.stats_every_s = 86400; })},
        {"empty bind and data folder are values", {"--bind", "", "--data-dir", ""}, defaults_with()},
        {"bind and data folder take any text", {"--bind", "--port", "--data-dir", "-h"},
         defaults_with([](auto& l) {
             // Arguments are paired by position: --bind consumes "--port" and --data-dir consumes
             // "-h", so neither is read as an option.
             l.options.bind = "--port";
             l.options.data_dir = "-h";
         })},
        {"another protocol", {"--protocol", "pylomo/1"},
         defaults_with([](auto& l) { l.options.protocol = "pylomo/1"; })},
        {"flags", {"--verbose", "--announce"},
         defaults_with([](auto& l) {
             l.verbose = true;
             l.options.announce = true;
         })},
        {"a later occurrence replaces an earlier one", {"--port", "1", "--stats-every", "3", "--port", "2"},
         defaults_with([](auto& l) {
             // The port is stored as 1 and then overwritten with 2, while the 3 read between them
             // stays, since each option writes only its own field.
             l.options.port = 2;
             l.stats_every_s = 3;
         })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ParsedCommandLine parsed = parse_command_line(c.args);
        // Ends the test at the first case that is not Run, because the record is complete only for
        // Run; the message then tells which argument was refused.
        ASSERT_EQ(parsed.action, Action::Run) << parsed.message;
        EXPECT_EQ(parsed.exit_code(), 0);
        expect_same(parsed.line, c.want);
    }
}

TEST(ServerCommandLine, Faults) {
    for (const testing::CommandLineFault& c : testing::kCommandLineFaults) {
        SCOPED_TRACE(c.name);
        const ParsedCommandLine parsed = parse_command_line(c.args);
        ASSERT_EQ(parsed.action, Action::Fault);
        // Compares the whole text, closing line feed included, not just the argument it names.
        EXPECT_EQ(parsed.message, c.message);
        EXPECT_EQ(parsed.exit_code(), 2);
    }
}

TEST(ServerCommandLine, Help) {
    // In the third case a good option has already been stored when --help arrives, and the action
    // still becomes Help. In the last two, reading on would give a fault: x is no number, and a
    // closing --port has no value.
    const std::vector<std::string> cases[] = {
        {"--help"},
        {"-h"},
        {"--port", "1", "--help"},
        // What follows --help is never looked at, faulty or not.
        {"--help", "--port", "x"},
        {"-h", "--port"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        const ParsedCommandLine parsed = parse_command_line(args);
        ASSERT_EQ(parsed.action, Action::Help);
        EXPECT_EQ(parsed.message, kServerUsage);
        EXPECT_EQ(parsed.exit_code(), 0);
    }
    // As the value of an option it is that option's value.
    const ParsedCommandLine as_value = parse_command_line({"--protocol", "--help"});
    // take_value refuses only an empty protocol, so this text is stored and the pass ends as Run.
    ASSERT_EQ(as_value.action, Action::Run);
    EXPECT_EQ(as_value.line.options.protocol, "--help");
}

}  // namespace
}  // namespace tolvenbridge
