/*
 * Turns the server's arguments into a ParsedCommandLine in one pass. parse_command_line deals with
 * the flags that stand alone and hands other arguments, each with the one after it, to take_value,
 * which writes the matching field; numbers go through decimal_in first. A line that cannot be used
 * ends the pass in fault, which builds a new result, so fields stored before the fault are not
 * returned. Nothing here prints or exits: the caller acts on the result.
 */
#include "server/server_options.h"

#include <optional>
#include <string_view>

namespace tolvenbridge {

const char* const kServerUsage =
    "usage: tolvenbridge-server [options]\n"
    "  --port N          the port calls dial, UDP and TCP (7700)\n"
    "  --bind ADDRESS    the interface to listen on (every one)\n"
    "  --data-dir DIR    where the server keeps its identity across runs\n"
    "  --relay-mbps N    what one carried connection may move each way (20)\n"
    "  --max-relayed N   connections carried at once (64)\n"
    "  --announce        be found by the other servers in the DHT and find them:\n"
    "                    calls they help are told of this one, and meet and are\n"
    "                    carried here though nobody named it\n"
    "  --protocol NAME   the protocol its nodes speak (tolvenbridge/0): another\n"
    "                    application's on libkvel, as pylomo/1, beside tolvenbridge's\n"
    "  --stats-every S   print what it does every S seconds, 0: never (10)\n"
    "  --verbose         libkvel' logs, all of them\n"
    "Calls reach it as kvel://HOST:PORT (CallConfig::servers, the app's settings,\n"
    "the tools' --server).\n";

const char* const kDefaultProtocol = "tolvenbridge/0";

namespace {

constexpr std::string_view kProgram = "tolvenbridge-server: ";

// One run of decimal digits whose value fits in 32 unsigned bits and lies in
// [low, high]; nothing else (no sign, no blank) is a number here.
std::optional<uint64_t> decimal_in(std::string_view text, uint64_t low, uint64_t high) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Tested after each digit, so value is at most 4294967295 before the next multiplication
        // and the sum stays far inside 64 bits. A long run of digits ends here instead of wrapping
        // round to a small number that would pass the range test. Leading zeros do no harm:
        // 0007701 reads as 7701.
        if (value > 0xFFFF'FFFFu) return std::nullopt;
    }
    if (value < low || value > high) return std::nullopt;
    return value;
}

// Stores the value of a recognised option; false for an unknown option or a
// value that fails the option's test.
bool take_value(CommandLine& line, std::string_view option, const std::string& value) {
    ServerOptions& o = line.options;
    if (option == "--bind") {
        o.bind = value;
    } else if (option == "--data-dir") {
        o.data_dir = value;
    } else if (option == "--protocol") {
        if (value.empty()) return false;
        o.protocol = value;
    } else if (option == "--port") {
        const auto n = decimal_in(value, 0, 65535);
        if (!n) return false;
        // The cast loses nothing, since decimal_in has let through at most 65535.
        o.port = static_cast<uint16_t>(*n);
    } else if (option == "--relay-mbps") {
        const auto n = decimal_in(value, 1, 10000);
        if (!n) return false;
        // Megabits become bits per second in 64 bits: the top value, 10000, gives 10'000'000'000,
        // more than 32 bits hold.
        o.relay_rate = *n * 1'000'000;
    } else if (option == "--max-relayed") {
        const auto n = decimal_in(value, 0, 100000);
        if (!n) return false;
        o.max_relayed = *n;
    } else if (option == "--stats-every") {
        const auto n = decimal_in(value, 0, 86400);
        if (!n) return false;
        line.stats_every_s = *n;
    } else {
        return false;
    }
    return true;
}

// For the arguments --port x the text is "--port x" and the message "tolvenbridge-server: --port
// x: what? (--help)" with a line feed. The record inside keeps its defaults.
ParsedCommandLine fault(std::string text) {
    ParsedCommandLine parsed;
    parsed.action = ParsedCommandLine::Action::Fault;
    parsed.message = std::string(kProgram) + text + ": what? (--help)\n";
    return parsed;
}

}  // namespace

ParsedCommandLine parse_command_line(const std::vector<std::string>& args) {
    ParsedCommandLine parsed;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Reached only where an option's name is expected. In --protocol --help the second
        // argument has already been consumed as a value, so no help is given.
        if (arg == "--help" || arg == "-h") {
            parsed.action = ParsedCommandLine::Action::Help;
            parsed.message = kServerUsage;
            return parsed;
        }
        if (arg == "--verbose") {
            parsed.line.verbose = true;
            continue;
        }
        if (arg == "--announce") {
            parsed.line.options.announce = true;
            continue;
        }
        // Before the name is looked at, so an unknown last argument is told
        // the same way as a known option missing its value.
        if (i + 1 == args.size()) return fault(arg);
        // Moves i onto the value, so the loop's own step lands on the next name. The value may
        // look like an option: --bind --port stores "--port". An option given again overwrites its
        // field, so the last one counts.
        const std::string& value = args[++i];
        if (!take_value(parsed.line, arg, value)) return fault(arg + " " + value);
    }
    return parsed;
}

}  // namespace tolvenbridge
