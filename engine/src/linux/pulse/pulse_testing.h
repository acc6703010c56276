#pragma once

// Test support for the PulseAudio layer: a sound server of the test's own,
// with its own runtime folder, home and socket, that this process (and the
// pactl it runs) talks to through PULSE_SERVER. It is ended by its pid.

#include "libkvel/core/logger_testing.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tolvenbridge::testing {

// The server's script: the socket, two null sinks ("desk" the default, and
// "plain") and a source remapped from desk's monitor.
class PrivateSoundServer {
public:
    PrivateSoundServer() {
        const std::string binary = "/usr/bin/pulseaudio";
        if (::access(binary.c_str(), X_OK) != 0) {
            reason_ = "pulseaudio is not installed";
            return;
        }
        for (const char* sub : {"run", "home", "state"}) ::mkdir(dir_.file(sub).c_str(), 0700);
        socket_ = dir_.file("native");
        {
            std::ofstream script(dir_.file("server.pa"));
            script << "load-module module-native-protocol-unix socket=" << socket_ << " auth-anonymous=1\n"
                   << "load-module module-null-sink sink_name=desk sink_properties=device.description=Desk\n"
                   << "load-module module-null-sink sink_name=plain\n"
                   << "load-module module-remap-source source_name=remapped master=desk.monitor"
                   << " source_properties=device.description=Remapped\n"
                   << "set-default-sink desk\n"
                   << "set-default-source remapped\n";
        }
        std::vector<std::string> args = {binary,
                                         "-n",
                                         "-F",
                                         dir_.file("server.pa"),
                                         "--daemonize=no",
                                         "--exit-idle-time=-1",
                                         "--use-pid-file=no",
                                         "--system=no",
                                         "--realtime=no",
                                         "--high-priority=no",
                                         "--log-target=file:" + dir_.file("server.log")};
        std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir_.file("run"), "HOME=" + dir_.file("home"),
                                        "PULSE_STATE_PATH=" + dir_.file("state"),
                                        "PULSE_RUNTIME_PATH=" + dir_.file("run"), "PATH=/usr/bin:/bin"};
        std::vector<char*> argv, envp;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
            reason_ = "pulseaudio could not be started";
            return;
        }
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!answers()) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                reason_ = "pulseaudio ended at start: " + libkvel::read_text(dir_.file("server.log"));
                return;
            }
            if (std::chrono::steady_clock::now() > give_up) {
                reason_ = "pulseaudio did not open its socket within 10 s";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
        // The client library reads its own settings from home; keep it out
        // of the user's.
        ::setenv("PULSE_CLIENTCONFIG", dir_.file("client.conf").c_str(), 1);
        ::setenv("PULSE_COOKIE", dir_.file("cookie").c_str(), 1);
        ok_ = true;
    }
    ~PrivateSoundServer() {
        if (ok_) ::unsetenv("PULSE_SERVER");
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

    bool ok() const { return ok_; }
    const std::string& reason() const { return reason_; }

    // pactl against this server; its standard output.
    std::string pactl(const std::string& args) const {
        const std::string command = "PULSE_SERVER=unix:" + socket_ + " pactl " + args + " 2>&1";
        std::string out;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) return out;
        std::array<char, 256> chunk{};
        size_t n = 0;
        while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
        ::pclose(pipe);
        return out;
    }

private:
    bool answers() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return up;
    }

    libkvel::TempDir dir_;
    std::string socket_;
    pid_t pid_ = -1;
    bool ok_ = false;
    std::string reason_;
};

}  // namespace tolvenbridge::testing
