#pragma once

// Test support for the X11 folder: a private headless display (Xvfb on a
// display number it picks itself, with openbox on it), screens added with
// RandR, and test windows run as processes of their own. Every process is
// ended by its own pid; nothing here reads or changes the session's DISPLAY.

#include "libkvel/core/logger_testing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tolvenbridge::testing {

// This process's environment with `env` added, DISPLAY taken out unless
// `env` gives one.
inline std::vector<std::string> child_environment(const std::vector<std::string>& env) {
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("DISPLAY=", 0) != 0) vars.emplace_back(*e);
    }
    vars.insert(vars.end(), env.begin(), env.end());
    return vars;
}

// The texts as posix_spawn takes them, ending in a null; valid while they live.
inline std::vector<char*> c_strings(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
    out.push_back(nullptr);
    return out;
}

// A child process with its standard input and output on pipes.
class Child {
public:
    Child() = default;
    // Starts argv[0] (a path) with `env` added to this process's environment
    // but DISPLAY taken out unless `env` gives one.
    bool spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               std::optional<int> keep_fd = std::nullopt) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return false;
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // Xvfb tells of every display number it finds taken.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (keep_fd) posix_spawn_file_actions_adddup2(&actions, *keep_fd, *keep_fd);
        const std::vector<std::string> vars = child_environment(env);
        std::vector<char*> args = c_strings(argv), envp = c_strings(vars);
        const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }
    ~Child() { end(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // One line of its output, or none within the limit.
    std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto eol = buffer_.find('\n'); eol != std::string::npos) {
                std::string l = buffer_.substr(0, eol);
                buffer_.erase(0, eol + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd fd{out_, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[256];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    bool say(const std::string& command) {
        const std::string l = command + "\n";
        return write(in_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
    }
    // Ends it by its pid and reaps it.
    void end() {
        if (in_ >= 0) close(in_), in_ = -1;
        if (out_ >= 0) close(out_), out_ = -1;
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    // Ends it at once with SIGKILL, as a crash would, and reaps it.
    void kill_now() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }
    // For a caller that reaped the child itself.
    void forget() { pid_ = -1; }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// Xvfb at 1920 x 1080 x 24 with the extensions capture needs and a black
// root window, and openbox
// on it with a private home (so it reads no user's settings).
class TestDisplay {
public:
    // Empty name when it could not start; why() says why.
    TestDisplay() {
        int fds[2];
        if (pipe(fds) != 0) {
            why_ = "no pipe";
            return;
        }
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        const std::vector<std::string> argv = {"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                               "1920x1080x24", "-nolisten", "tcp", "+extension", "Composite",
                                               "+extension", "DAMAGE", "+extension", "RANDR", "+extension",
                                               "MIT-SHM", "+extension", "XFIXES", "-noreset", "-br"};
        if (access(argv[0].c_str(), X_OK) != 0 || !xvfb_.spawn(argv, {}, fds[1])) {
            why_ = "Xvfb is not installed";
            close(fds[0]), close(fds[1]);
            return;
        }
        close(fds[1]);
        std::string number;
        pollfd fd{fds[0], POLLIN, 0};
        while (poll(&fd, 1, 10'000) > 0) {
            char c;
            if (read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        close(fds[0]);
        if (number.empty()) {
            why_ = "Xvfb did not start";
            return;
        }
        name_ = ":" + number;
        const std::vector<std::string> wm = {"/usr/bin/openbox"};
        if (access(wm[0].c_str(), X_OK) != 0 ||
            !openbox_.spawn(wm, {"DISPLAY=" + name_, "HOME=" + home_.path(), "XDG_CONFIG_HOME=" + home_.path()})) {
            why_ = "openbox is not installed";
            name_.clear();
            return;
        }
        // The window manager is there when it owns the screen's selection.
        Display* d = XOpenDisplay(name_.c_str());
        if (d == nullptr) {
            why_ = "the test display does not answer";
            name_.clear();
            return;
        }
        const Atom owner = XInternAtom(d, "WM_S0", False);
        for (int i = 0; i < 500 && XGetSelectionOwner(d, owner) == None; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const bool managed = XGetSelectionOwner(d, owner) != None;
        XCloseDisplay(d);
        if (!managed) {
            why_ = "openbox did not start";
            name_.clear();
        }
    }
    ~TestDisplay() {
        openbox_.end();
        xvfb_.end();
    }

    const std::string& name() const { return name_; }
    const std::string& why() const { return why_; }
    // Ends the server (and its window manager) now, as a crash would.
    void end_server() {
        openbox_.end();
        xvfb_.end();
    }
    // Kills the server outright (no goodbye to its clients), then its
    // window manager.
    void kill_server() {
        xvfb_.kill_now();
        openbox_.end();
    }

    // Adds (or replaces) a RandR monitor of that name and rectangle.
    bool set_monitor(const std::string& monitor, int x, int y, int width, int height) {
        Display* d = XOpenDisplay(name_.c_str());
        if (d == nullptr) return false;
        XRRMonitorInfo* info = XRRAllocateMonitor(d, 0);
        info->name = XInternAtom(d, monitor.c_str(), False);
        info->x = x, info->y = y, info->width = width, info->height = height;
        info->mwidth = width / 4, info->mheight = height / 4;
        XRRSetMonitor(d, DefaultRootWindow(d), info);
        XSync(d, False);
        XFree(info);
        XCloseDisplay(d);
        return true;
    }
    bool move_pointer(int x, int y) {
        Display* d = XOpenDisplay(name_.c_str());
        if (d == nullptr) return false;
        XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
        XSync(d, False);
        XCloseDisplay(d);
        return true;
    }
    bool remove_monitor(const std::string& monitor) {
        Display* d = XOpenDisplay(name_.c_str());
        if (d == nullptr) return false;
        XRRDeleteMonitor(d, DefaultRootWindow(d), XInternAtom(d, monitor.c_str(), False));
        XSync(d, False);
        XCloseDisplay(d);
        return true;
    }

private:
    libkvel::TempDir home_;
    Child xvfb_;
    Child openbox_;
    std::string name_;
    std::string why_;
};

// A test window: a process of the tree's own small X client.
class TestWindow {
public:
    TestWindow(const TestDisplay& display, std::vector<std::string> options) {
        std::vector<std::string> argv = {TB_X11_TEST_WINDOW, "--display", display.name()};
        argv.insert(argv.end(), options.begin(), options.end());
        if (!child_.spawn(argv, {})) return;
        if (auto l = child_.line(); l && l->rfind("ready ", 0) == 0) id_ = std::strtoull(l->c_str() + 6, nullptr, 10);
    }
    uint64_t id() const { return id_; }
    uint32_t pid() const { return static_cast<uint32_t>(child_.pid()); }
    // Runs a command and waits for the window to take it.
    bool command(const std::string& c) { return child_.say(c) && child_.line() == std::optional<std::string>("done"); }
    void close() { child_.end(); }
    static std::string program() { return TB_X11_TEST_WINDOW; }

private:
    Child child_;
    uint64_t id_ = 0;
};

}  // namespace tolvenbridge::testing
