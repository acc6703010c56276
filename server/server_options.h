#pragma once

// The server's command line: the record it fills and the one reading of it.
// Everything the server does comes from here; it reads no file and no
// environment variable.

#include "libkvel/rendezvous/rendezvous_config.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tolvenbridge {

// What make_server builds from; the defaults are those of a server started
// without options.
struct ServerOptions {
    uint16_t port = 7700;  // UDP and TCP; 0 lets the system choose
    std::string bind;      // empty: every interface
    std::string data_dir;  // empty: a new identity each run, nothing written
    std::string protocol = "tolvenbridge/0";
    uint64_t relay_rate = 20'000'000;  // bits per second each way per carried connection
    uint64_t max_relayed = 64;         // connections carried at once
    uint64_t max_relayed_per_peer = 8;
    uint64_t max_peers = 1024;
    bool announce = false;                     // DHT discovery under the servers' topic
    std::vector<libkvel::ServerSpec> dht_seeds;  // empty: the DHT client's own seeds
    bool dht_stun = true;
    uint64_t dht_pass_interval = 30000;  // ms between two discovery passes
    // Tests only, and no flag sets it: lets discovery dial the loopback and
    // private addresses a lookup returns, which a server on the public DHT
    // must not take from strangers.
    bool dht_private_addresses = false;
};

// The options and the two values the entry function keeps for itself.
struct CommandLine {
    ServerOptions options;
    uint64_t stats_every_s = 10;  // 0: no statistics lines
    bool verbose = false;         // the logger at DEBUG instead of WARN
};

struct ParsedCommandLine {
    enum class Action { Run, Help, Fault };
    Action action = Action::Run;
    CommandLine line;      // complete only for Run
    std::string message;  // Help: the usage text; Fault: the line for standard error
    // 0 for Help, 2 for a fault; Run has none of its own (0).
    int exit_code() const { return action == Action::Fault ? 2 : 0; }
};

// Printed unchanged for --help; ends with a line feed.
extern const char* const kServerUsage;
extern const char* const kDefaultProtocol;

// Reads the arguments after the program's name, first to last. Stops at the
// first --help (Help) or fault (Fault): what comes after is never looked at.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args);

}  // namespace tolvenbridge
