// tolvenbridge-server: reads its command line, then runs until SIGINT or
// SIGTERM.

#include "libkvel/core/logger.h"
#include "server/server_options.h"
#include "server/server_program.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// A signal handler may touch nothing but a lock-free atomic.
std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_stop_signal(int) { stop_requested.exchange(true); }

void install_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const tolvenbridge::ParsedCommandLine parsed = tolvenbridge::parse_command_line(args);
    switch (parsed.action) {
    case tolvenbridge::ParsedCommandLine::Action::Help:
        std::fputs(parsed.message.c_str(), stdout);
        return parsed.exit_code();
    case tolvenbridge::ParsedCommandLine::Action::Fault:
        std::fputs(parsed.message.c_str(), stderr);
        return parsed.exit_code();
    case tolvenbridge::ParsedCommandLine::Action::Run:
        break;
    }
    libkvel::Logger::instance().set_level(parsed.line.verbose ? libkvel::LogLevel::Debug : libkvel::LogLevel::Warn);
    install_stop_signals();
    return tolvenbridge::run_server(parsed.line, stop_requested, stdout, stderr);
}
