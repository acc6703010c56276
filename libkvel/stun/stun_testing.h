#pragma once

// Test support for the STUN folder and the services that ask STUN servers:
// RFC 5769's sample messages from testdata/, writers of the answers a server
// would send, a scripted STUN server on 127.0.0.1, and coturn's turnserver
// started on loopback or inside a test's namespace. For tests only.

#include "libkvel/core/logger_testing.h"
#include "libkvel/net/address.h"
#include "libkvel/net/netns_testing.h"
#include "libkvel/net/udp_socket.h"
#include "libkvel/net/wake_signal.h"
#include "libkvel/security/test_support.h"
#include "libkvel/stun/stun_message.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace libkvel::testing {

// One of the samples of testdata/rfc5769_samples.txt by its name there
// ("sample_request", "sample_ipv4_response", ...).
inline Bytes rfc5769_sample(const std::string& name) {
    std::ifstream in(std::string(TB_SOURCE_DIR) + "/libkvel/stun/testdata/rfc5769_samples.txt");
    if (!in) throw std::runtime_error("cannot open the RFC 5769 samples");
    std::string line;
    std::string hex;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            inside = false;
            continue;
        }
        if (line.find(' ') == std::string::npos) {
            inside = line == name;
            continue;
        }
        if (!inside) continue;
        for (char c : line) {
            if (c != ' ') hex += c;
        }
    }
    if (hex.empty()) throw std::runtime_error("no RFC 5769 sample " + name);
    return test_support::from_hex(hex);
}

inline StunTransactionId fixed_transaction_id(uint8_t first) {
    StunTransactionId id;
    for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(first + i);
    return id;
}

// MAPPED-ADDRESS (family 1 or 2) and XOR-MAPPED-ADDRESS values, written the
// way RFC 5389 describes, independently of the readers under test.
inline StunAttribute mapped_attribute(const Address& a) {
    const size_t length = a.ip.is_v4() ? 4 : 16;
    StunAttribute out{kStunMappedAddress, Bytes(4 + length)};
    out.value[1] = a.ip.is_v4() ? 1 : 2;
    out.value[2] = static_cast<uint8_t>(a.port >> 8);
    out.value[3] = static_cast<uint8_t>(a.port);
    std::copy_n(a.ip.bytes.begin(), length, out.value.begin() + 4);
    return out;
}

inline StunAttribute xor_mapped_attribute(const Address& a, const StunTransactionId& id) {
    StunAttribute out = mapped_attribute(a);
    out.type = kStunXorMappedAddress;
    const uint8_t key[16] = {0x21, 0x12, 0xA4, 0x42, id[0], id[1], id[2], id[3],
                             id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11]};
    out.value[2] ^= key[0];  // the port with the cookie's top half
    out.value[3] ^= key[1];
    for (size_t i = 4; i < out.value.size(); ++i) out.value[i] ^= key[i - 4];
    return out;
}

inline Bytes response(uint16_t type, const StunTransactionId& id, std::vector<StunAttribute> attributes) {
    StunMessage message{type, id, std::move(attributes)};
    return message.encode();
}

inline StunAttribute error_code_attribute(uint16_t code, const std::string& reason) {
    StunAttribute out{kStunErrorCode, Bytes(4 + reason.size())};
    out.value[2] = static_cast<uint8_t>(code / 100);
    out.value[3] = static_cast<uint8_t>(code % 100);
    std::copy(reason.begin(), reason.end(), out.value.begin() + 4);
    return out;
}

// A STUN server stand-in on 127.0.0.1: every request that arrives is kept and
// handed to the script on the server's thread, which answers from the
// server's port or from a second socket (another port) as it likes.
class ScriptedServer {
public:
    // How strictly requests are read before the script sees them.
    enum class Lengths {
        any,
        // As classic RFC 3489 servers still do: a request holding an attribute
        // whose length is not a multiple of 4 is dropped unseen.
        multiple_of_four,
    };
    struct Request {
        StunMessage message;
        Bytes bytes;
        Address from;
        std::chrono::steady_clock::time_point at;
    };
    using Script = std::function<void(ScriptedServer&, const Request&)>;

    explicit ScriptedServer(Script script = {}, Lengths lengths = Lengths::any)
        : script_(std::move(script)),
          lengths_(lengths),
          socket_(create_udp_socket(0, "127.0.0.1", SocketFamily::IPv4)),
          other_(create_udp_socket(0, "127.0.0.1", SocketFamily::IPv4)),
          thread_([this] { run(); }) {}
    ~ScriptedServer() {
        wake_.wake();
        thread_.join();
        close_socket(socket_);
        close_socket(other_);
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    uint16_t port() const { return get_local_port(socket_); }
    Address address() const { return Address::from_host_port("127.0.0.1", port()); }
    Address other_address() const { return Address::from_host_port("127.0.0.1", get_local_port(other_)); }

    void reply(const Address& to, const Bytes& bytes) { send_udp_data(socket_, bytes, to, SocketFamily::IPv4); }
    void reply_from_other_port(const Address& to, const Bytes& bytes) {
        send_udp_data(other_, bytes, to, SocketFamily::IPv4);
    }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // False when fewer than `count` requests came within the patience.
    bool wait_for_requests(size_t count, std::chrono::milliseconds patience = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, patience, [&] { return requests_.size() >= count; });
    }

private:
    void run() {
        while (true) {
            Address from;
            const Bytes bytes = receive_udp_data(socket_, 2048, from, -1, wake_.handle());
            if (wake_.woken()) return;
            std::optional<StunMessage> message = StunMessage::decode(bytes);
            if (!message) continue;
            if (lengths_ == Lengths::multiple_of_four &&
                std::any_of(message->attributes.begin(), message->attributes.end(),
                            [](const StunAttribute& a) { return a.value.size() % 4 != 0; })) {
                continue;
            }
            // Kept before the script answers, so that a client that has its
            // answer finds its request here.
            const Request request{std::move(*message), bytes, from, std::chrono::steady_clock::now()};
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
                arrived_.notify_all();
            }
            if (script_) script_(*this, request);
        }
    }

    Script script_;
    Lengths lengths_;
    SOCKET socket_;
    SOCKET other_;
    WakeSignal wake_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<Request> requests_;
    std::thread thread_;  // last: starts once everything above is made
};

// A script for the server above that answers as a plain STUN server does:
// each request with the address and port it came from.
inline ScriptedServer::Script answer_with_sender() {
    return [](ScriptedServer& server, const ScriptedServer::Request& request) {
        const StunTransactionId& id = request.message.transaction_id;
        server.reply(request.from, response(kStunBindingSuccess, id, {xor_mapped_attribute(request.from, id)}));
    };
}

// Where a turnserver listens: its UDP addresses and port, and the namespace
// it runs in (a NamespaceSet's full name; empty: the test's own).
struct CoturnPlace {
    std::vector<std::string> addresses;
    uint16_t port = 0;
    std::string netns;
};

// One turnserver process in STUN-only mode; stopped by its pid when this goes.
class Coturn {
public:
    // On 127.0.0.1 (and ::1 where the host has it) at a port that was free a
    // moment before.
    Coturn() {
        const SOCKET probe = create_udp_socket(0, "127.0.0.1", SocketFamily::IPv4);
        CoturnPlace place{{"127.0.0.1"}, get_local_port(probe), ""};
        close_socket(probe);
        const SOCKET v6 = create_udp_socket(place.port, "::1", SocketFamily::IPv6);
        has_ipv6_ = is_valid_socket(v6);
        close_socket(v6);
        if (has_ipv6_) place.addresses.push_back("::1");
        launch(place);
    }
    explicit Coturn(const CoturnPlace& place) { launch(place); }

    Coturn(const Coturn&) = delete;
    Coturn& operator=(const Coturn&) = delete;

    // Empty when the server listens; else why it does not (to skip).
    const std::string& why_not() const { return why_not_; }
    uint16_t port() const { return port_; }
    bool has_ipv6() const { return has_ipv6_; }

private:
    void launch(const CoturnPlace& place) {
        port_ = place.port;
        std::vector<std::string> args;
        if (!place.netns.empty()) args = {"ip", "netns", "exec", place.netns};
        args.insert(args.end(), {"turnserver", "-n", "-v", "--stun-only"});
        for (const std::string& address : place.addresses) args.insert(args.end(), {"-L", address});
        args.insert(args.end(), {"-p", std::to_string(port_), "--no-tls", "--no-dtls", "--no-cli", "--no-rfc5780",
                                 "-m", "1", "--pidfile", dir_.file("turnserver.pid"), "--userdb",
                                 dir_.file("turndb"), "--log-file", "stdout", "--simple-log"});
        if (!process_.start(std::move(args), log_path())) {
            why_not_ = "coturn's turnserver could not be started (is the coturn package installed?)";
            return;
        }
        why_not_ = wait_until_listening(place.addresses);
    }

    std::string log_path() const { return dir_.file("turnserver.log"); }

    std::string wait_until_listening(const std::vector<std::string>& addresses) {
        for (int i = 0; i < 500; ++i) {
            const std::string log = read_text(log_path());
            const bool all = std::all_of(addresses.begin(), addresses.end(), [&](const std::string& address) {
                return log.find("UDP listener opened on: " + address + ":" + std::to_string(port_)) !=
                       std::string::npos;
            });
            if (all) return "";
            if (process_.exited()) {
                return "turnserver exited at start:\n" + log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "turnserver did not open its UDP listener on port " + std::to_string(port_) + " within 10 s";
    }

    TempDir dir_;
    uint16_t port_ = 0;
    bool has_ipv6_ = false;
    std::string why_not_;
    BackgroundProcess process_;  // last: stopped first
};

}  // namespace libkvel::testing
