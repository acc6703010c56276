#pragma once

// Test support for the PulseAudio layer: a sound server of the test's own,
// with its own runtime folder, home and socket, that this process (and the
// pactl it runs) talks to through PULSE_SERVER. It is ended by its pid.

#include "libkvel/core/logger_testing.h"

#include <fcntl.h>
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

enum class SoundServerKind { PulseAudio, PipeWire };

inline const char* server_name(SoundServerKind kind) {
    return kind == SoundServerKind::PulseAudio ? "PulseAudio" : "PipeWire";
}

// Two null sinks ("desk" the default, and "plain") and a source remapped
// from desk's monitor (the default source), on a PulseAudio server run
// from a script of its own, or on pipewire with wireplumber and
// pipewire-pulse (and a session bus for wireplumber), set up through pactl.
class PrivateSoundServer {
public:
    explicit PrivateSoundServer(SoundServerKind kind = SoundServerKind::PulseAudio) {
        for (const char* sub : {"run", "home", "state"}) ::mkdir(dir_.file(sub).c_str(), 0700);
        env_ = {"XDG_RUNTIME_DIR=" + dir_.file("run"), "HOME=" + dir_.file("home"),
                "PULSE_STATE_PATH=" + dir_.file("state"), "PATH=/usr/bin:/bin"};
        if (kind == SoundServerKind::PulseAudio) {
            start_pulseaudio();
        } else {
            start_pipewire();
        }
        if (!reason_.empty()) return;
        ::setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
        // The client library reads its own settings from home; keep it out
        // of the user's.
        ::setenv("PULSE_CLIENTCONFIG", dir_.file("client.conf").c_str(), 1);
        ::setenv("PULSE_COOKIE", dir_.file("cookie").c_str(), 1);
        ok_ = true;
        if (kind == SoundServerKind::PipeWire) {
            for (const char* line : {"load-module module-null-sink sink_name=desk sink_properties=device.description=Desk",
                                     "load-module module-null-sink sink_name=plain",
                                     "load-module module-remap-source source_name=remapped master=desk.monitor"
                                     " source_properties=device.description=Remapped",
                                     "set-default-sink desk", "set-default-source remapped"}) {
                pactl(line);
            }
        }
    }
    ~PrivateSoundServer() {
        if (ok_) ::unsetenv("PULSE_SERVER");
        for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
            ::kill(*it, SIGTERM);
            int status = 0;
            ::waitpid(*it, &status, 0);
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
    // Starts binary with args in the private folders; false (and the
    // reason) when it is not installed or does not start.
    bool spawn(const std::string& binary, std::vector<std::string> args) {
        if (::access(binary.c_str(), X_OK) != 0) {
            reason_ = binary + " is not installed";
            return false;
        }
        args.insert(args.begin(), binary);
        std::vector<std::string> env = env_;
        std::vector<char*> argv, envp;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // Its output goes to a log of its own beside it.
        const std::string log = dir_.file(binary.substr(binary.rfind('/') + 1) + ".out");
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, binary.c_str(), &files, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&files);
        if (spawned != 0) {
            reason_ = binary + " could not be started";
            return false;
        }
        pids_.push_back(pid);
        return true;
    }

    // Until the socket takes a connection, or 10 s; a server that ended
    // gives its log as the reason.
    void await_socket(const std::string& socket, const std::string& log) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!answers(socket)) {
            for (auto it = pids_.begin(); it != pids_.end(); ++it) {
                int status = 0;
                if (::waitpid(*it, &status, WNOHANG) == *it) {
                    pids_.erase(it);
                    reason_ = "the sound server ended at start: " + libkvel::read_text(log);
                    return;
                }
            }
            if (std::chrono::steady_clock::now() > give_up) {
                reason_ = "the sound server did not open its socket within 10 s";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    void start_pulseaudio() {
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
        env_.push_back("PULSE_RUNTIME_PATH=" + dir_.file("run"));
        if (!spawn("/usr/bin/pulseaudio", {"-n", "-F", dir_.file("server.pa"), "--daemonize=no",
                                           "--exit-idle-time=-1", "--use-pid-file=no", "--system=no",
                                           "--realtime=no", "--high-priority=no",
                                           "--log-target=file:" + dir_.file("server.log")})) {
            return;
        }
        await_socket(socket_, dir_.file("server.log"));
    }

    void start_pipewire() {
        socket_ = dir_.file("run") + "/pulse/native";
        // wireplumber will not run without a session bus.
        const std::string bus = dir_.file("bus");
        env_.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus);
        if (!spawn("/usr/bin/dbus-daemon", {"--session", "--nofork", "--address=unix:path=" + bus})) return;
        await_socket(bus, dir_.file("dbus-daemon.out"));
        if (!reason_.empty()) return;
        if (!spawn("/usr/bin/pipewire", {})) return;
        if (!spawn("/usr/bin/wireplumber", {})) return;
        if (!spawn("/usr/bin/pipewire-pulse", {})) return;
        await_socket(socket_, dir_.file("pipewire-pulse.out"));
    }

    static bool answers(const std::string& socket) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return up;
    }

    libkvel::TempDir dir_;
    std::vector<std::string> env_;
    std::string socket_;
    std::vector<pid_t> pids_;
    bool ok_ = false;
    std::string reason_;
};

}  // namespace tolvenbridge::testing
