#pragma once

// Test support for the server program: the command lines it refuses, and a
// runner of the program as a child process with its standard output and
// error in pipes, which reads its lines as they come, signals it and waits
// for its exit. For tests only.

#include "server/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tolvenbridge::testing {

// The project's server in this process on a loopback port, as the
// rendezvous of calls and people services under test; closed when it goes.
class LoopbackServer {
public:
    LoopbackServer() {
        ServerOptions options;
        options.port = 0;
        options.bind = "127.0.0.1";
        if (auto made = make_server(options)) server_ = std::move(made.value());
    }
    ~LoopbackServer() { close(); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    explicit operator bool() const { return server_ != nullptr; }
    Server& operator*() { return *server_; }
    Server* operator->() { return server_.get(); }
    uint16_t port() const { return server_port(*server_); }
    void close() {
        if (server_) close_server(*server_);
        server_.reset();
    }

private:
    std::unique_ptr<Server> server_;
};

// A command line the server refuses, with the line it prints to standard
// error; it then exits 2. Read in-process and by the program alike.
struct CommandLineFault {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};

inline const CommandLineFault kCommandLineFaults[] = {
    {"port past its top", {"--port", "65536"}, "tolvenbridge-server: --port 65536: what? (--help)\n"},
    {"port far past", {"--port", "70000"}, "tolvenbridge-server: --port 70000: what? (--help)\n"},
    {"port negative", {"--port", "-1"}, "tolvenbridge-server: --port -1: what? (--help)\n"},
    {"port with a letter", {"--port", "12a"}, "tolvenbridge-server: --port 12a: what? (--help)\n"},
    {"port with a sign", {"--port", "+12"}, "tolvenbridge-server: --port +12: what? (--help)\n"},
    {"port with a blank", {"--port", " 12"}, "tolvenbridge-server: --port  12: what? (--help)\n"},
    {"port empty", {"--port", ""}, "tolvenbridge-server: --port : what? (--help)\n"},
    {"port past 32 bits", {"--port", "4294967296"}, "tolvenbridge-server: --port 4294967296: what? (--help)\n"},
    {"port at the 32-bit top", {"--port", "4294967295"}, "tolvenbridge-server: --port 4294967295: what? (--help)\n"},
    {"relay rate 0", {"--relay-mbps", "0"}, "tolvenbridge-server: --relay-mbps 0: what? (--help)\n"},
    {"relay rate past its top", {"--relay-mbps", "10001"},
     "tolvenbridge-server: --relay-mbps 10001: what? (--help)\n"},
    {"relayed past its top", {"--max-relayed", "100001"},
     "tolvenbridge-server: --max-relayed 100001: what? (--help)\n"},
    {"statistics past a day", {"--stats-every", "86401"},
     "tolvenbridge-server: --stats-every 86401: what? (--help)\n"},
    {"statistics past 32 bits", {"--stats-every", "99999999999"},
     "tolvenbridge-server: --stats-every 99999999999: what? (--help)\n"},
    {"empty protocol", {"--protocol", ""}, "tolvenbridge-server: --protocol : what? (--help)\n"},
    {"port as the last argument", {"--port"}, "tolvenbridge-server: --port: what? (--help)\n"},
    {"value missing after others", {"--verbose", "--port", "1", "--bind"},
     "tolvenbridge-server: --bind: what? (--help)\n"},
    {"unknown last argument", {"--colour"}, "tolvenbridge-server: --colour: what? (--help)\n"},
    {"unknown option with a follower", {"--colour", "red"}, "tolvenbridge-server: --colour red: what? (--help)\n"},
    {"equals form alone", {"--port=1"}, "tolvenbridge-server: --port=1: what? (--help)\n"},
    {"equals form with a follower", {"--port=1", "--verbose"},
     "tolvenbridge-server: --port=1 --verbose: what? (--help)\n"},
    {"no abbreviations", {"--po", "1"}, "tolvenbridge-server: --po 1: what? (--help)\n"},
    {"no positional arguments", {"kvel://host:7700"}, "tolvenbridge-server: kvel://host:7700: what? (--help)\n"},
    {"help after a fault is never reached", {"--port", "x", "--help"},
     "tolvenbridge-server: --port x: what? (--help)\n"},
    {"the first fault is the one told", {"--relay-mbps", "0", "--port", "x"},
     "tolvenbridge-server: --relay-mbps 0: what? (--help)\n"},
};

// The start-up line: "tolvenbridge-server ID on port N" and what follows.
struct StartLine {
    std::string id;
    uint16_t port = 0;
    std::string rest;  // what follows the port
};

// None for a line of another form, or a port of 0 or past 65535.
inline std::optional<StartLine> read_start_line(const std::string& line) {
    static const std::regex pattern("tolvenbridge-server ([0-9a-f]{64}) on port ([0-9]+)(.*)");
    std::smatch m;
    if (!std::regex_match(line, m, pattern)) return std::nullopt;
    const unsigned long port = std::stoul(m[2].str());
    if (port == 0 || port > 65535) return std::nullopt;
    return StartLine{m[1].str(), static_cast<uint16_t>(port), m[3].str()};
}

class ServerProcess {
public:
    using Clock = std::chrono::steady_clock;

    ServerProcess() = default;
    // A child still running is killed (SIGKILL) and reaped.
    ~ServerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        close_fd(out_fd_);
        close_fd(err_fd_);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts `program` with `args`; standard input is /dev/null. The child
    // is in the calling thread's network namespace. False when it could not
    // be started.
    bool start(const std::string& program, const std::vector<std::string>& args) {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return false;
        if (::pipe2(err, O_CLOEXEC) != 0) {
            close_fd(out[0]);
            close_fd(out[1]);
            return false;
        }
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close_fd(out[1]);
        close_fd(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }

    // The next whole line of standard output that starts with `prefix`
    // (without its line feed), skipping the others; none when the patience
    // runs out or the output ends first.
    std::optional<std::string> line_starting(const std::string& prefix,
                                             std::chrono::milliseconds patience = std::chrono::seconds(20)) {
        const auto end = Clock::now() + patience;
        for (;;) {
            const size_t feed = out_.find('\n', out_seen_);
            if (feed != std::string::npos) {
                std::string line = out_.substr(out_seen_, feed - out_seen_);
                out_seen_ = feed + 1;
                if (line.rfind(prefix, 0) == 0) return line;
                continue;
            }
            if (Clock::now() >= end || !pump(end)) return std::nullopt;
        }
    }

    void signal(int number) {
        if (pid_ > 0) ::kill(pid_, number);
    }

    // The exit status once the child has ended (-1 when a signal ended it),
    // reading its output meanwhile; none when the patience runs out.
    std::optional<int> wait_exit(std::chrono::milliseconds patience = std::chrono::seconds(20)) {
        const auto end = Clock::now() + patience;
        while (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (Clock::now() >= end) return std::nullopt;
            pump(Clock::now() + std::chrono::milliseconds(1));
        }
        // The pipes close with the child (it starts nothing that keeps them).
        while (pump(Clock::now() + std::chrono::seconds(5))) {
        }
        return status_;
    }

    // Everything read so far.
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    static void close_fd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    // Reads what either pipe holds, waiting until `until` for something;
    // false once both pipes have ended or nothing came in time.
    bool pump(Clock::time_point until) {
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        if (out_fd_ < 0 && err_fd_ < 0) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        const int ready = ::poll(fds, 2, static_cast<int>(left > 0 ? left : 0));
        if (ready <= 0) return false;
        bool got = false;
        got |= drain(fds[0], out_fd_, out_);
        got |= drain(fds[1], err_fd_, err_);
        return got || out_fd_ >= 0 || err_fd_ >= 0;
    }

    static bool drain(const pollfd& polled, int& fd, std::string& into) {
        if (fd < 0 || polled.revents == 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            close_fd(fd);
            return false;
        }
        into.append(buffer, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    size_t out_seen_ = 0;
    std::optional<int> status_;
};

}  // namespace tolvenbridge::testing
