#pragma once

// Test support for the QML documents: a private display of the test's own
// (Xvfb found through -displayfd, openbox on it with a private HOME, and a
// tray host on request), each program ended by its pid when the display
// goes. The user's DISPLAY is never read or changed in this process: the
// display is named on Qt's command line and in the children's environment.

#include "app/video/video_testing.h"
#include "libkvel/core/logger_testing.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tolvenbridge::app::testing {

// A child process with its output in a log file, ended by its pid.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { stop(); }

    // env holds "NAME=value" entries that replace or add to this process's
    // environment for the child. False when it could not be started.
    bool start(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& log) {
        std::vector<std::string> entries = env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string key = entry.substr(0, entry.find('=') + 1);
            bool replaced = false;
            for (const std::string& own : env) replaced = replaced || own.rfind(key, 0) == 0;
            if (!replaced) entries.push_back(entry);
        }
        std::vector<char*> argv, envp;
        std::vector<std::string> a = args;
        for (std::string& s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (std::string& s : entries) envp.push_back(s.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }

    pid_t pid() const { return pid_; }

    // Waits for the child's end, at most timeout; its exit status, or -1
    // when it was signalled or is still running (then it is ended).
    int wait(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop();
        return -1;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 300; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Runs a program to its end (at most timeout); its exit status, or -1.
inline int run_program(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       const std::string& log, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    ChildProcess child;
    if (!child.start(args, env, log)) return -1;
    return child.wait(timeout);
}

// Xvfb, openbox and, on request, trayer, torn down in the reverse order.
class PrivateDisplay {
public:
    // Empty text once everything runs, else why the display tests must skip.
    std::string start(bool tray) {
        if (std::string why = server_.start(); !why.empty()) return why;
        if (::access("/usr/bin/openbox", X_OK) != 0) return "openbox is not installed";
        if (::access("/usr/bin/xprop", X_OK) != 0) return "xprop (x11-utils) is not installed";
        const std::string home = folder_.file("home");
        ::mkdir(home.c_str(), 0700);
        env_ = {"DISPLAY=" + server_.display(), "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                "XDG_RUNTIME_DIR=" + server_.folder()};
        if (!wm_.start({"/usr/bin/openbox", "--sm-disable"}, env_, folder_.file("openbox.log")))
            return "openbox did not start";
        if (!wait_for({"/bin/sh", "-c", "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'"}))
            return "openbox did not take the display: " + libkvel::read_text(folder_.file("openbox.log"));
        if (tray) {
            if (::access("/usr/bin/trayer", X_OK) != 0) return "trayer is not installed";
            if (!tray_.start({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                              "--width", "64", "--height", "24"},
                             env_, folder_.file("trayer.log")))
                return "trayer did not start";
            if (!wait_for({"/bin/sh", "-c", "xprop -root _NET_CLIENT_LIST | grep -q 'window id'"}))
                return "trayer showed no window: " + libkvel::read_text(folder_.file("trayer.log"));
        }
        return {};
    }

    ~PrivateDisplay() {
        tray_.stop();
        wm_.stop();
        // server_ ends Xvfb by its pid as it goes.
    }

    const std::string& display() const { return server_.display(); }
    // The environment a child needs to reach this display and no other.
    const std::vector<std::string>& environment() const { return env_; }
    const std::string& runtime_folder() const { return server_.folder(); }

private:
    bool wait_for(const std::vector<std::string>& check) {
        for (int i = 0; i < 100; ++i) {
            if (run_program(check, env_, folder_.file("check.log")) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    libkvel::TempDir folder_;
    PrivateXServer server_;
    std::vector<std::string> env_;
    ChildProcess wm_;
    ChildProcess tray_;
};

}  // namespace tolvenbridge::app::testing
