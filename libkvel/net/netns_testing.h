#pragma once

// Test support: run a test body inside network (and mount) namespaces of its
// own, so that tests can add interfaces, addresses, routes and a hosts file
// without touching the host. For tests only; needs root.

#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>

namespace libkvel {

struct CommandResult {
    int status = -1;  // the exit status, -1 when the command could not run
    std::string output;
};

// Runs a shell command from the calling thread, so it sees that thread's
// namespaces; standard error is folded into the output.
inline CommandResult run_command(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
    const int raw = ::pclose(pipe);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

// Runs `body` on a thread of its own that has left the process's network
// namespace for a new, empty one (only a loopback interface that is down).
// Threads and commands that the body starts inherit it. With
// `private_mounts` the thread also gets a mount namespace whose mounts do not
// propagate back, for bind-mounting files such as /etc/hosts. Returns an
// empty text when the body ran, else why it could not (to skip the test).
inline std::string run_in_network_namespace(const std::function<void()>& body, bool private_mounts = false) {
    if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0 && ::access("/bin/ip", X_OK) != 0) {
        return "the ip command (iproute2) is not installed";
    }
    std::string failure;
    std::thread worker([&] {
        const int flags = CLONE_NEWNET | (private_mounts ? CLONE_NEWNS : 0);
        if (::unshare(flags) != 0) {
            failure = std::string("cannot make a network namespace (needs root): ") + std::strerror(errno);
            return;
        }
        if (private_mounts && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            failure = std::string("cannot make the mounts private: ") + std::strerror(errno);
            return;
        }
        body();
    });
    worker.join();
    return failure;
}

// Runs each `ip` command in turn; the first failure is reported with its output.
inline std::string run_ip_commands(std::initializer_list<std::string> commands) {
    for (const std::string& c : commands) {
        const CommandResult r = run_command("ip " + c);
        if (r.status != 0) return "ip " + c + ": " + r.output;
    }
    return {};
}

// Loopback up, and a veth pair `a`/`b` up with no automatic IPv6 link-local
// addresses, so that only what a test adds shows up. Empty text on success.
inline std::string bring_up_veth_pair(const std::string& a, const std::string& b) {
    return run_ip_commands({"link set lo up", "link add " + a + " type veth peer name " + b,
                            "link set " + a + " addrgenmode none", "link set " + b + " addrgenmode none",
                            "link set " + a + " up", "link set " + b + " up"});
}

// Binds `file` over `target` in the calling thread's private mount namespace.
inline bool bind_mount(const std::string& file, const std::string& target) {
    return ::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace libkvel
