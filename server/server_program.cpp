/*
 * Holds the server from make_server to close_server on the caller's thread, which prints the
 * start-up line and then alternates between sleeping and looking at the stop flag and the
 * statistics schedule.
 */
#include "server/server_program.h"

#include "libkvel/core/steady_clock.h"
#include "server/server.h"

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

namespace tolvenbridge {

namespace {

// The statistics timing rests on this wake-up; a stop is seen within it.
constexpr std::chrono::milliseconds kWake{200};

void print(std::FILE* out, const std::string& text) {
    std::fputs(text.c_str(), out);
    // Flushed each time, because stdio usually buffers a pipe or file in blocks and a reader
    // waiting for the line would not see it yet.
    std::fflush(out);
}

}  // namespace

int run_server(const CommandLine& line, const std::atomic<bool>& stop, std::FILE* out, std::FILE* err) {
    const ServerOptions& options = line.options;
    Result<std::unique_ptr<Server>> made = make_server(options);
    if (!made) {
        std::fprintf(err, "tolvenbridge-server: cannot listen on port %u (%s)\n", unsigned{options.port},
                     error_name(made.error()));
        return 1;
    }
    std::unique_ptr<Server> server = std::move(made).value();
    // Takes the port from the server, not from the options, where 0 means that the system chooses.
    print(out, start_line(server_node_id(*server), server_port(*server), options.announce, options.protocol));

    StatsSchedule schedule(line.stats_every_s, libkvel::steady_now_ns());
    while (!stop.load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(kWake);
        if (schedule.due(libkvel::steady_now_ns())) print(out, stats_line(server_stats(*server)));
    }
    close_server(*server);
    return 0;
}

}  // namespace tolvenbridge
