// The program as a user runs it: its command line, start-up line,
// statistics, identity across runs and its stop. Every run listens on
// loopback, except those in a network namespace of their own.

#include "libkvel/core/logger_testing.h"
#include "libkvel/net/netns_testing.h"
#include "libkvel/net/socket.h"
#include "libkvel/node/node_testing.h"
#include "server/server_options.h"
#include "server/server_testing.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace tolvenbridge {
namespace {

using namespace std::chrono_literals;
using testing::read_start_line;
using testing::ServerProcess;
using testing::StartLine;

const std::string kProgram = TB_SERVER_PROGRAM;
// The closing space matters: the error lines begin with "tolvenbridge-server:", so they do not
// match this prefix.
const std::string kStartPrefix = "tolvenbridge-server ";

// Puts its options in front, so a --bind or --port in args would replace them, the later one
// counting. With port 0 the system picks a free port, which keeps runs from colliding on 7700; a
// test that needs the number reads it from the start-up line.
std::vector<std::string> on_loopback(std::vector<std::string> args) {
    args.insert(args.begin(), {"--bind", "127.0.0.1", "--port", "0"});
    return args;
}

// A client node on loopback that speaks the server's default protocol.
libkvel::NodeConfig client_config() {
    libkvel::NodeConfig config = libkvel::testing::loopback_node_config();
    // The statistics test starts its server without --protocol, so both sides name the same one.
    config.protocol = "tolvenbridge/0";
    return config;
}

// The count after "peers " on a statistics line.
std::optional<uint64_t> peers_on(const std::string& line) {
    // regex_match must cover the whole line, so the digits are followed by nothing or by a space
    // or comma: "peers 2, x" gives 2, while "peers 2x" gives no count at all. An empty result thus
    // means an unexpected line and stays distinct from a count of 0.
    static const std::regex pattern("peers ([0-9]+)([ ,].*)?");
    std::smatch m;
    if (!std::regex_match(line, m, pattern)) return std::nullopt;
    return std::stoull(m[1].str());
}

// Starts the program and reads its start-up line; fails the test when
// either does not happen.
std::optional<StartLine> start_server(ServerProcess& server, const std::vector<std::string>& args) {
    if (!server.start(kProgram, args)) {
        // ADD_FAILURE and a return stand in for ASSERT, whose plain return does not compile in a
        // function that returns a value. The caller gets an empty optional and decides whether to
        // go on.
        ADD_FAILURE() << "cannot run " << kProgram;
        return std::nullopt;
    }
    const std::optional<std::string> line = server.line_starting(kStartPrefix);
    if (!line) {
        ADD_FAILURE() << "no start-up line; output: " << server.out() << "\nerrors: " << server.err();
        return std::nullopt;
    }
    std::optional<StartLine> start = read_start_line(*line);
    if (!start) ADD_FAILURE() << "not a start-up line: " << *line;
    return start;
}

TEST(ServerProgram, CommandLineFaultsExitTwoWithTheirMessage) {
    // Runs the parser's table through the executable, which adds what the parser's test cannot
    // see: the real exit status and the stream each text goes to.
    for (const testing::CommandLineFault& c : testing::kCommandLineFaults) {
        SCOPED_TRACE(c.name);
        ServerProcess server;
        ASSERT_TRUE(server.start(kProgram, c.args));
        EXPECT_EQ(server.wait_exit(), 2);
        // Compared after the exit, when the process can write nothing more, so an extra line on
        // either stream would fail the case.
        EXPECT_EQ(server.err(), c.message);
        EXPECT_EQ(server.out(), "");
    }
}

TEST(ServerProgram, HelpPrintsTheUsageAndExitsZero) {
    // The last case has a faulty --port x behind --help; exit status 0 and an empty error stream
    // show that it was not read.
    const std::vector<std::string> cases[] = {{"--help"}, {"-h"}, {"--port", "1", "--help", "--port", "x"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        ServerProcess server;
        ASSERT_TRUE(server.start(kProgram, args));
        EXPECT_EQ(server.wait_exit(), 0);
        EXPECT_EQ(server.out(), kServerUsage);
        EXPECT_EQ(server.err(), "");
    }
}

// Values at their bounds start the server; either stop signal ends it with 0.
// --announce is not run here: DHT discovery would ask the public DHT.
TEST(ServerProgram, AcceptedValuesStartAndEitherSignalStops) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* rest;  // of the start-up line
        int stop;
    };
    // The default protocol leaves the rest of the line empty even when it is named, and another
    // one shows as ", protocol NAME". "tolvenbridge/00" begins with the whole default, so a
    // comparison of the beginning alone would wrongly treat it as the default.
    const Case cases[] = {
        {"relay rate at its bottom", {"--relay-mbps", "1"}, "", SIGTERM},
        {"relay rate at its top", {"--relay-mbps", "10000"}, "", SIGINT},
        {"no relaying", {"--max-relayed", "0"}, "", SIGTERM},
        {"relayed at its top", {"--max-relayed", "100000"}, "", SIGINT},
        {"statistics once a day", {"--stats-every", "86400"}, "", SIGTERM},
        {"the default protocol named", {"--protocol", "tolvenbridge/0"}, "", SIGTERM},
        {"another protocol", {"--protocol", "pylomo/1"}, ", protocol pylomo/1", SIGTERM},
        {"a protocol longer than the default", {"--protocol", "tolvenbridge/00"}, ", protocol tolvenbridge/00",
         SIGINT},
        {"verbose", {"--verbose"}, "", SIGINT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerProcess server;
        const std::optional<StartLine> start = start_server(server, on_loopback(c.args));
        ASSERT_TRUE(start.has_value());
        EXPECT_EQ(start->rest, c.rest);
        // The start-up line has been read by now, and run_server requires whatever sets its stop
        // flag to be installed before the call. The signal therefore meets its handler and not the
        // default action, which would end the process without exit status 0.
        server.signal(c.stop);
        EXPECT_EQ(server.wait_exit(), 0);
        EXPECT_EQ(server.err(), "");
    }
}

TEST(ServerProgram, StatisticsCountConnectedPeersAndTermStopsPromptly) {
    ServerProcess server;
    const std::optional<StartLine> start = start_server(server, on_loopback({"--stats-every", "1"}));
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(start->rest, "");

    // With a period of 1 s and a wake-up each 200 ms, the first line falls well within the 5 s. No
    // client exists yet, so it has to show 0.
    std::optional<std::string> line = server.line_starting("peers ", 5s);
    ASSERT_TRUE(line.has_value()) << server.out();
    EXPECT_EQ(peers_on(*line), 0u) << *line;

    libkvel::Node a(client_config());
    libkvel::Node b(client_config());
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    const libkvel::Address address = libkvel::Address::from_host_port("127.0.0.1", start->port);
    // One client dials over UDP and the other over TCP, to the same port number, so a count of 2
    // needs both transports to work.
    ASSERT_TRUE(a.dial(address, libkvel::TransportKind::udp, libkvel::UdpDialOptions{}));
    ASSERT_TRUE(b.dial(address, libkvel::TransportKind::tcp, libkvel::UdpDialOptions{}));
    const auto server_id = libkvel::PeerId::from_hex(start->id);
    ASSERT_TRUE(server_id.has_value());
    ASSERT_TRUE(libkvel::testing::wait_until([&] { return a.find_peer(*server_id) && b.find_peer(*server_id); }));

    // A line a period later counts them both.
    std::optional<uint64_t> peers;
    // The empty optional differs from 2, so at least one line is read. Lines printed before both
    // clients were counted may still show 0 or 1 and are passed over; a line that does not come
    // within 5 s or does not parse ends the test.
    while (peers != 2u) {
        line = server.line_starting("peers ", 5s);
        ASSERT_TRUE(line.has_value()) << server.out();
        peers = peers_on(*line);
        ASSERT_TRUE(peers.has_value()) << *line;
    }

    const auto signalled = std::chrono::steady_clock::now();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);
    const auto took = std::chrono::steady_clock::now() - signalled;
    // The loop notices the stop after at most one sleep of about 200 ms, which leaves some 100 ms
    // for closing the server, with both clients still connected, and for the exit.
    EXPECT_LE(took, 300ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(server.err(), "");
}

TEST(ServerProgram, NoStatisticsLineWithStatsEveryZero) {
    ServerProcess server;
    ASSERT_TRUE(start_server(server, on_loopback({"--stats-every", "0"})).has_value());
    // The first line would come at the first wake-up, 200 ms in.
    EXPECT_FALSE(server.line_starting("peers ", 700ms).has_value()) << server.out();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);
}

TEST(ServerProgram, TakenPortExitsOne) {
    // The system picks a free port and this socket keeps it occupied, so the server is given a
    // number that is certainly in use.
    const libkvel::SOCKET taken = libkvel::create_tcp_server_socket(0, 1, "127.0.0.1", libkvel::SocketFamily::IPv4);
    ASSERT_TRUE(libkvel::is_valid_socket(taken));
    const uint16_t port = libkvel::get_local_port(taken);

    ServerProcess server;
    ASSERT_TRUE(server.start(kProgram, {"--bind", "127.0.0.1", "--port", std::to_string(port)}));
    EXPECT_EQ(server.wait_exit(), 1);
    // Closed only after the server has exited; closed earlier, it could free the port in time for
    // the bind to succeed.
    libkvel::close_socket(taken);
    // The socket layer logs the failed bind as an ERROR line of its own before.
    const std::string message = "tolvenbridge-server: cannot listen on port " + std::to_string(port) + " (unavailable)\n";
    // Guards the subtractions below: the sizes are unsigned, so a shorter error text would wrap
    // round to a huge position and make substr throw.
    ASSERT_GE(server.err().size(), message.size()) << server.err();
    EXPECT_EQ(server.err().substr(server.err().size() - message.size()), message);
    // The message has to be a line of its own: either it is the whole text or a line feed stands
    // right before it. The size test comes first so that the index is not computed when nothing
    // precedes the message.
    EXPECT_TRUE(server.err().size() == message.size() || server.err()[server.err().size() - message.size() - 1] == '\n')
        << server.err();
    EXPECT_EQ(server.out().find(kStartPrefix), std::string::npos) << server.out();
}

TEST(ServerProgram, DataFolderKeepsTheIdentity) {
    libkvel::TempDir dir;
    // Each call is a complete run, started, stopped and waited for, so two runs never use the
    // folder at the same time. It gives an empty string when there was no start-up line.
    auto run_once = [&](const std::vector<std::string>& args) -> std::string {
        ServerProcess server;
        const std::optional<StartLine> start = start_server(server, on_loopback(args));
        server.signal(SIGTERM);
        EXPECT_EQ(server.wait_exit(), 0);
        return start ? start->id : std::string();
    };
    const std::string first = run_once({"--data-dir", dir.path()});
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(run_once({"--data-dir", dir.path()}), first);
    const std::string without = run_once({});
    EXPECT_FALSE(without.empty());
    EXPECT_NE(without, first);
    // Compares two runs without a folder. An identity fixed in the program for that case would
    // pass the check against the first one but fail here.
    EXPECT_NE(run_once({}), without);
}

// The defaults listen on every interface, so they run where nothing else
// listens and nothing can leave: a network namespace of the test's own.
TEST(ServerProgram, DefaultsListenOn7700InAFreshNetwork) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        uint16_t port;
    };
    // These cases do not go through on_loopback, since its --bind and --port would hide the
    // defaults under test.
    const Case cases[] = {
        {"no arguments", {}, 7700},
        {"port at its top", {"--port", "65535"}, 65535},
    };
    const std::string failure = libkvel::run_in_network_namespace([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            ServerProcess server;
            const std::optional<StartLine> start = start_server(server, c.args);
            // Inside the lambda this returns from the lambda only, leaving the remaining cases
            // unrun; the check after the call is still reached.
            ASSERT_TRUE(start.has_value());
            EXPECT_EQ(start->port, c.port);
            EXPECT_EQ(start->rest, "");
            server.signal(SIGTERM);
            EXPECT_EQ(server.wait_exit(), 0);
            EXPECT_EQ(server.err(), "");
        }
    });
    // A text that is not empty skips the test, with that text as the reason, instead of failing
    // it.
    if (!failure.empty()) GTEST_SKIP() << failure;
}

}  // namespace
}  // namespace tolvenbridge
