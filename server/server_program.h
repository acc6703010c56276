#pragma once

// The server's life after its command line: start, the start-up line, the
// 200 ms wake-up loop with its statistics lines, and the teardown.

#include "server/server_options.h"

#include <atomic>
#include <cstdio>

namespace tolvenbridge {

// Runs the server until `stop` is set; the caller has set the logger and
// installed whatever sets `stop`. A flag already set when the server has
// started ends it right after the start-up line. Returns the exit code: 0
// after a stop, 1 when the server could not start.
int run_server(const CommandLine& line, const std::atomic<bool>& stop, std::FILE* out, std::FILE* err);

}  // namespace tolvenbridge
