#pragma once

// Test support: run a test body inside network (and mount) namespaces of its
// own, so that tests can add interfaces, addresses, routes and a hosts file
// without touching the host. For tests only; needs root.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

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

// A program run in the background for a test (a server to talk to), its
// standard output and error in a log file; stopped by its pid, SIGTERM and
// after 3 s SIGKILL, when the object goes.
class BackgroundProcess {
public:
    BackgroundProcess() = default;
    ~BackgroundProcess() { stop(); }
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    // Starts `args` (the program found on PATH); false when it could not be.
    bool start(std::vector<std::string> args, const std::string& log_path) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }
    // The running program's pid, -1 when none runs.
    pid_t pid() const { return pid_; }
    // True once the program has ended (it is reaped then).
    bool exited() {
        if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
        return pid_ <= 0;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 300; ++i) {
            if (exited()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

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

// Named network namespaces of one test, for topologies of several hosts (a
// LAN, its router, the outside): each name carries the process id and a
// count, so parallel tests never meet, and every namespace goes with the
// object. Needs root.
class NamespaceSet {
public:
    NamespaceSet() {
        static std::atomic<int> count{0};
        if (count == 0) remove_orphans();
        tag_ = std::to_string(::getpid()) + "-" + std::to_string(count++);
    }
    ~NamespaceSet() {
        for (const std::string& ns : made_) run_command("ip netns del " + ns);
    }
    NamespaceSet(const NamespaceSet&) = delete;
    NamespaceSet& operator=(const NamespaceSet&) = delete;

    // Makes namespace `name` with its loopback up. Empty text on success.
    std::string add(const std::string& name) {
        if (::geteuid() != 0) return "needs root to make network namespaces";
        if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0) {
            return "the ip command (iproute2) is not installed";
        }
        const std::string full = "tb" + name + "-" + tag_;
        const CommandResult r = run_command("ip netns add " + full);
        if (r.status != 0) return "ip netns add " + full + ": " + r.output;
        made_.push_back(full);
        return run(name, "ip link set lo up");
    }
    std::string full_name(const std::string& name) const { return "tb" + name + "-" + tag_; }

    // A command inside `name`; empty text when it exited 0, else the command and its output.
    std::string run(const std::string& name, const std::string& command) const {
        const CommandResult r = run_command("ip netns exec " + full_name(name) + " " + command);
        return r.status == 0 ? std::string() : command + " (in " + name + "): " + r.output;
    }
    // The commands in turn, stopping at the first failure.
    std::string run_all(const std::string& name, std::initializer_list<std::string> commands) const {
        for (const std::string& c : commands) {
            std::string failure = run(name, c);
            if (!failure.empty()) return failure;
        }
        return {};
    }

    // A veth pair between two namespaces, each end up with its address
    // ("192.0.2.1/24") and no automatic IPv6 link-local address.
    std::string link(const std::string& a, const std::string& a_if, const std::string& a_address,
                     const std::string& b, const std::string& b_if, const std::string& b_address) const {
        const CommandResult r = run_command("ip link add " + a_if + " netns " + full_name(a) + " type veth peer name " +
                                            b_if + " netns " + full_name(b));
        if (r.status != 0) return "veth " + a_if + "/" + b_if + ": " + r.output;
        for (const auto& [ns, itf, address] : {std::tuple{a, a_if, a_address}, std::tuple{b, b_if, b_address}}) {
            std::string failure = run_all(ns, {"ip link set " + itf + " addrgenmode none",
                                               "ip addr add " + address + " dev " + itf, "ip link set " + itf + " up"});
            if (!failure.empty()) return failure;
        }
        return {};
    }

    // Runs `body` on a thread inside `name`, so that the sockets and threads
    // it makes live there. False, without running it, when the thread could
    // not enter the namespace.
    bool run_inside(const std::string& name, const std::function<void()>& body) const {
        bool entered = false;
        std::thread worker([&] {
            const int fd = ::open(("/run/netns/" + full_name(name)).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            entered = ::setns(fd, CLONE_NEWNET) == 0;
            ::close(fd);
            if (entered) body();
        });
        worker.join();
        return entered;
    }

private:
    // A test that died (a sanitizer's abort) leaves its namespaces behind;
    // those of processes that are gone are removed by the next one.
    static void remove_orphans() {
        const CommandResult list = run_command("ip netns list");
        size_t start = 0;
        while (start < list.output.size()) {
            const size_t end = std::min(list.output.find('\n', start), list.output.size());
            const std::string line = list.output.substr(start, end - start);
            start = end + 1;
            const std::string name = line.substr(0, line.find(' '));
            const size_t last = name.rfind('-');
            const size_t before = last == std::string::npos || last == 0 ? std::string::npos : name.rfind('-', last - 1);
            if (name.rfind("tb", 0) != 0 || before == std::string::npos) continue;
            const std::string pid = name.substr(before + 1, last - before - 1);
            if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
            if (::kill(static_cast<pid_t>(std::stol(pid)), 0) != 0 && errno == ESRCH) run_command("ip netns del " + name);
        }
    }

    std::string tag_;
    std::vector<std::string> made_;
};

// The smallest home network: a host on a LAN behind a router, and with a
// WAN address given, a host outside that the router forwards to (any NAT
// rules are the test's to add). Namespaces "lan", "router" and "outside"; interfaces "lan0" (LAN
// host), "rlan0" and "rwan0" (router), "out0" (outside host).
struct RouterTopology {
    std::string lan_address = "192.168.90.2";
    std::string router_lan_address = "192.168.90.1";
    std::string router_wan_address;  // empty: no outside namespace
    std::string outside_address;
    std::string prefix = "/24";
};

// Empty text when the whole topology is up; else why not (to skip).
inline std::string set_up_router(NamespaceSet& set, const RouterTopology& t) {
    for (const char* ns : {"lan", "router"}) {
        std::string failure = set.add(ns);
        if (!failure.empty()) return failure;
    }
    std::string failure = set.link("lan", "lan0", t.lan_address + t.prefix, "router", "rlan0",
                                   t.router_lan_address + t.prefix);
    if (failure.empty()) failure = set.run("lan", "ip route add default via " + t.router_lan_address);
    if (!failure.empty() || t.router_wan_address.empty()) return failure;
    failure = set.add("outside");
    if (failure.empty()) {
        failure = set.link("router", "rwan0", t.router_wan_address + t.prefix, "outside", "out0",
                           t.outside_address + t.prefix);
    }
    if (failure.empty()) failure = set.run("router", "sysctl -qw net.ipv4.ip_forward=1");
    return failure;
}

// How a rig's router maps its LAN's UDP flows: one public port per LAN
// socket whatever the destination (nftables masquerade), or a new random
// port per destination (masquerade random, a "symmetric" NAT).
enum class RouterMapping : uint8_t {
    EndpointIndependent,
    PerDestination,
};

// A small internet for NAT tests. Namespace "wan" holds the public bridge
// br0 with two public host addresses, 10.77.0.1 and 10.77.0.2, for tests
// that need two destinations (two voting peers, two STUN hosts). Router i
// (from 0) sits on the bridge at 10.77.0.(10+i) with its LAN namespace
// behind it at 10.78.i.2, masqueraded to the bridge as its RouterMapping says.
// A node runs inside a namespace through make_inside. Needs root, ip and nft.
class NatRig {
public:
    static constexpr const char* kPublic = "wan";

    // Empty text when the whole rig is up; else why not (to skip).
    std::string set_up(std::initializer_list<RouterMapping> routers) {
        if (::geteuid() != 0) return "needs root to make network namespaces";
        for (const char* tool : {"/usr/sbin/nft", "/usr/sbin/conntrack"}) {
            if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
        }
        std::string failure = set_.add(kPublic);
        if (failure.empty()) {
            failure = set_.run_all(kPublic, {"ip link add br0 type bridge", "ip link set br0 addrgenmode none",
                                             "ip addr add " + public_address(0) + "/24 dev br0",
                                             "ip addr add " + public_address(1) + "/24 dev br0",
                                             "ip link set br0 up"});
        }
        for (RouterMapping mapping : routers) {
            if (!failure.empty()) break;
            failure = add_router(routers_++, mapping);
        }
        return failure;
    }

    std::string public_address(size_t which) const { return which == 0 ? "10.77.0.1" : "10.77.0.2"; }
    std::string router(size_t i) const { return "r" + std::to_string(i); }
    std::string router_address(size_t i) const { return "10.77.0." + std::to_string(10 + i); }
    std::string lan(size_t i) const { return "lan" + std::to_string(i); }
    std::string lan_address(size_t i) const { return "10.78." + std::to_string(i) + ".2"; }

    // Forgets router i's UDP mappings: its LAN's next datagram leaves from a new port.
    bool forget_mappings(size_t i) const { return set_.run(router(i), "conntrack -D -p udp").empty(); }
    // While on, nothing from the public side reaches router i's LAN.
    bool block_answers(size_t i, bool on) const {
        if (on) {
            return set_.run(router(i), "nft 'add table ip cut ; add chain ip cut hold { type filter hook forward "
                                       "priority 0 ; } ; add rule ip cut hold iifname w0 drop'")
                .empty();
        }
        return set_.run(router(i), "nft delete table ip cut").empty();
    }

    // Builds `make` on a thread inside namespace `name` (kPublic, lan(i),
    // router(i)), so that its sockets live there; null when the thread
    // could not enter it.
    template <typename T, typename Make>
    std::unique_ptr<T> make_inside(const std::string& name, Make make) const {
        std::unique_ptr<T> made;
        set_.run_inside(name, [&] { made = make(); });
        return made;
    }

    const NamespaceSet& namespaces() const { return set_; }

private:
    std::string add_router(size_t i, RouterMapping mapping) {
        const std::string r = router(i);
        const std::string l = lan(i);
        const std::string lan_gateway = "10.78." + std::to_string(i) + ".1";
        const std::string bridge_port = "b" + std::to_string(i);
        std::string failure = set_.add(r);
        if (failure.empty()) failure = set_.add(l);
        if (failure.empty()) {
            const CommandResult made = run_command("ip link add w0 netns " + set_.full_name(r) +
                                                   " type veth peer name " + bridge_port + " netns " +
                                                   set_.full_name(kPublic));
            if (made.status != 0) failure = "veth w0/" + bridge_port + ": " + made.output;
        }
        if (failure.empty()) {
            failure = set_.run_all(kPublic, {"ip link set " + bridge_port + " addrgenmode none",
                                             "ip link set " + bridge_port + " master br0",
                                             "ip link set " + bridge_port + " up"});
        }
        if (failure.empty()) {
            failure = set_.run_all(r, {"ip link set w0 addrgenmode none",
                                       "ip addr add " + router_address(i) + "/24 dev w0", "ip link set w0 up"});
        }
        if (failure.empty()) failure = set_.link(l, "eth0", lan_address(i) + "/24", r, "l0", lan_gateway + "/24");
        if (failure.empty()) failure = set_.run(l, "ip route add default via " + lan_gateway);
        const std::string masquerade =
            mapping == RouterMapping::PerDestination ? "masquerade random" : "masquerade";
        if (failure.empty()) {
            failure = set_.run_all(r, {"sysctl -qw net.ipv4.ip_forward=1", "nft add table ip nat",
                                       "nft 'add chain ip nat post { type nat hook postrouting priority 100 ; }'",
                                       "nft add rule ip nat post oifname w0 " + masquerade});
        }
        // As a home router's firewall does, unsolicited datagrams from the
        // public side are dropped before conntrack keeps them: kept as the
        // router's own unanswered flow, the first punch datagram from outside
        // would take the port the LAN host's own mapping needs a moment later.
        if (failure.empty()) {
            failure = set_.run_all(r, {"nft add table ip guard",
                                       "nft 'add chain ip guard in { type filter hook input priority 0 ; }'",
                                       "nft add rule ip guard in iifname w0 ct state new drop"});
        }
        return failure;
    }

    NamespaceSet set_;
    size_t routers_ = 0;
};

}  // namespace libkvel
