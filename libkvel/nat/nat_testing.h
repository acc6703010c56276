#pragma once

// Test support for the port-mapping folder: a scripted HTTP server that
// answers each request with what the test says, piece by piece; a scripted
// Internet Gateway Device (SSDP responder, description and SOAP control)
// built on it; and a clock that a test moves by hand. For tests only. The
// SSDP responder joins the multicast group, so it belongs inside a network
// namespace the test made. For the hole-punching tests: real nodes with the
// punch service and the relay stand-in, and plain nodes that record the punch
// frames they get and send any they are told to (an introducer or a forger).

#include "libkvel/core/bytes.h"
#include "libkvel/nat/hole_punch.h"
#include "libkvel/nat/natpmp_client.h"
#include "libkvel/nat/punch_message.h"
#include "libkvel/nat/upnp_client.h"
#include "libkvel/nat/upnp_description.h"
#include "libkvel/net/netns_testing.h"
#include "libkvel/net/socket.h"
#include "libkvel/net/udp_socket.h"
#include "libkvel/net/wake_signal.h"
#include "libkvel/node/node.h"
#include "libkvel/node/node_testing.h"
#include "libkvel/node/service_test_doubles.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace libkvel {

// The one way into a client's worker from a test.
struct MappingClientTestAccess {
    // Runs the worker's mapping pass once more, as a registration would, and
    // waits (up to 10 s) until the pass is done; false when it was not.
    template <typename Client>
    static bool cycle(Client& client) {
        MappingWorker& worker = client.worker_;
        const uint64_t before = worker.idle_waits();
        worker.wake();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (worker.idle_waits() == before) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // True once the worker finished its first pass.
    template <typename Client>
    static bool settled(const Client& client) {
        return client.worker_.idle_waits() > 0;
    }
};

}  // namespace libkvel

namespace libkvel::testing {

// An HTTP server stand-in on one address: every request that arrives (its
// head and a Content-Length body) is kept and handed to the script on the
// server's thread, which says what goes back. Connections are served one at
// a time.
class ScriptedHttpServer {
public:
    struct Request {
        std::string method;
        std::string path;
        std::string head;  // everything before the blank line
        std::string body;
        // The value of a header, by its exact name; empty when absent.
        std::string header(const std::string& name) const {
            const size_t at = head.find("\r\n" + name + ": ");
            if (at == std::string::npos) return {};
            const size_t start = at + name.size() + 4;
            return head.substr(start, head.find("\r\n", start) - start);
        }
    };
    struct Reply {
        std::vector<std::string> pieces;  // sent one after another
        std::chrono::milliseconds pause{0};  // between pieces
        bool hold = false;  // keep the connection open, sending nothing more, until the server goes
    };
    using Script = std::function<Reply(const Request&)>;

    explicit ScriptedHttpServer(Script script, const std::string& bind_address = "127.0.0.1")
        : script_(std::move(script)),
          listener_(create_tcp_server_socket(0, 16, bind_address, SocketFamily::IPv4)),
          thread_([this] { run(); }) {}
    ~ScriptedHttpServer() {
        wake_.wake();
        thread_.join();
        for (SOCKET s : held_) close_socket(s);
        close_socket(listener_);
    }
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    bool ok() const { return is_valid_socket(listener_); }
    uint16_t port() const { return get_local_port(listener_); }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    size_t request_count() const {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }

    // A whole response with the given status, headers and body, with a
    // Content-Length that matches the body.
    static std::string response(int status, const std::string& body, const std::string& headers = "") {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

private:
    bool wait_readable(SOCKET s) const {
        pollfd fds[2] = {{socket_fd(s), POLLIN, 0}, {socket_fd(wake_.handle()), POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0) {
        }
        return (fds[1].revents & POLLIN) == 0;
    }

    bool read_request(SOCKET s, Request& out) const {
        std::string buffer;
        size_t end = std::string::npos;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            ReceiveStatus status = ReceiveStatus::Ok;
            const Bytes got = receive_tcp_data(s, 4096, 5000, wake_.handle(), &status);
            if (status != ReceiveStatus::Ok) return false;
            buffer.append(got.begin(), got.end());
        }
        out.head = buffer.substr(0, end);
        out.method = out.head.substr(0, out.head.find(' '));
        const size_t path_start = out.method.size() + 1;
        out.path = out.head.substr(path_start, out.head.find(' ', path_start) - path_start);
        const std::string length = out.header("Content-Length");
        const size_t wanted = length.empty() ? 0 : std::stoul(length);
        out.body = buffer.substr(end + 4);
        while (out.body.size() < wanted) {
            ReceiveStatus status = ReceiveStatus::Ok;
            const Bytes got = receive_tcp_data(s, 4096, 5000, wake_.handle(), &status);
            if (status != ReceiveStatus::Ok) return false;
            out.body.append(got.begin(), got.end());
        }
        return true;
    }

    void run() {
        while (wait_readable(listener_)) {
            const SOCKET s = accept_client(listener_);
            if (!is_valid_socket(s)) continue;
            Request request;
            if (!read_request(s, request)) {
                close_socket(s);
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            const Reply reply = script_(request);
            for (size_t i = 0; i < reply.pieces.size(); ++i) {
                if (i > 0 && reply.pause.count() > 0) std::this_thread::sleep_for(reply.pause);
                send_tcp_string(s, reply.pieces[i]);
            }
            if (reply.hold) {
                held_.push_back(s);
            } else {
                close_socket(s);
            }
        }
    }

    Script script_;
    SOCKET listener_;
    WakeSignal wake_;
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::vector<SOCKET> held_;  // server thread only, until it ends
    std::thread thread_;        // last: starts once everything above is made
};

// Keeps every result a client reports, from whichever thread reports it.
class ResultRecorder {
public:
    std::function<void(const PortMapResult&)> callback() {
        return [this](const PortMapResult& r) {
            std::lock_guard lock(mutex_);
            results_.push_back(r);
        };
    }
    std::vector<PortMapResult> results() const {
        std::lock_guard lock(mutex_);
        return results_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        results_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<PortMapResult> results_;
};

// Steady-clock nanoseconds that move only when the test says.
class ManualClock {
public:
    int64_t now() const { return now_.load(); }
    void advance(std::chrono::nanoseconds by) { now_ += by.count(); }
    std::function<int64_t()> function() {
        return [this] { return now(); };
    }

private:
    std::atomic<int64_t> now_{1'000'000'000'000};
};

// The text of the first <name>...</name> in a request body the test reads.
inline std::string argument_of(const std::string& body, const std::string& name) {
    const size_t open = body.find("<" + name + ">");
    if (open == std::string::npos) return {};
    const size_t start = open + name.size() + 2;
    const size_t close = body.find("</" + name + ">", start);
    return close == std::string::npos ? std::string() : body.substr(start, close - start);
}

inline std::string soap_envelope(const std::string& inner) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
           inner + "</s:Body></s:Envelope>";
}

// A SOAP fault carrying a UPnP error code, with the status routers use for it.
inline ScriptedHttpServer::Reply upnp_fault(int code, int status = 500) {
    const std::string body = soap_envelope(
        "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError "
        "xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
        std::to_string(code) + "</errorCode><errorDescription>x</errorDescription></UPnPError></detail></s:Fault>");
    return {{ScriptedHttpServer::response(status, body)}};
}

inline std::string igd_description(const std::string& service_type, const std::string& control_url) {
    return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
           "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1"
           "</deviceType><serviceList><service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1"
           "</serviceType><controlURL>/ctl/L3F</controlURL></service></serviceList><deviceList><device><deviceType>"
           "urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device><deviceType>"
           "urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service><serviceType>" +
           service_type + "</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>" +
           control_url + "</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL>"
           "</service></serviceList></device></deviceList></device></deviceList></device></root>";
}

// The description and control side of a gateway: GET /rootDesc.xml gives a
// WANIPConnection:1 description, POST /ctl/IPConn runs the SOAP action.
// Actions are answered by the script when it gives a reply, else as a
// willing gateway would: the external address, and success for the rest.
class ScriptedIgd {
public:
    static constexpr const char* kServiceType = "urn:schemas-upnp-org:service:WANIPConnection:1";
    struct Call {
        std::string action;  // from the SOAPAction header
        std::string body;
    };
    using Script = std::function<std::optional<ScriptedHttpServer::Reply>(const Call&)>;

    explicit ScriptedIgd(const std::string& address = "127.0.0.1", std::string external_ip = "198.51.100.7")
        : address_(address),
          external_ip_(std::move(external_ip)),
          server_([this](const ScriptedHttpServer::Request& r) { return answer(r); }, address) {}

    bool ok() const { return server_.ok(); }
    uint16_t port() const { return server_.port(); }
    std::string location() const { return "http://" + address_ + ":" + std::to_string(port()) + "/rootDesc.xml"; }
    // What discovery would find, for driving the SOAP steps directly.
    UpnpDevice device(const std::string& local_ip = "192.0.2.50") const {
        UpnpDevice d;
        d.control_url = "http://" + address_ + ":" + std::to_string(port()) + "/ctl/IPConn";
        d.service_type = kServiceType;
        d.control_host = address_;
        d.control_port = port();
        d.control_path = "/ctl/IPConn";
        d.local_ip = local_ip;
        return d;
    }

    void set_script(Script script) {
        std::lock_guard lock(mutex_);
        script_ = std::move(script);
    }
    void set_description(std::string description) {
        std::lock_guard lock(mutex_);
        description_ = std::move(description);
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<Call> calls_of(const std::string& action) const {
        std::vector<Call> out;
        for (const Call& c : calls()) {
            if (c.action == action) out.push_back(c);
        }
        return out;
    }
    size_t description_fetches() const {
        std::lock_guard lock(mutex_);
        return description_fetches_;
    }

private:
    ScriptedHttpServer::Reply answer(const ScriptedHttpServer::Request& request) {
        std::unique_lock lock(mutex_);
        if (request.method == "GET" && request.path.substr(0, request.path.find('?')) == "/rootDesc.xml") {
            ++description_fetches_;
            const std::string text = description_.empty() ? igd_description(kServiceType, "/ctl/IPConn") : description_;
            return {{ScriptedHttpServer::response(200, text)}};
        }
        if (request.method != "POST" || request.path != "/ctl/IPConn") return {{ScriptedHttpServer::response(404, "")}};
        const std::string soap_action = request.header("SOAPAction");
        const size_t hash = soap_action.find('#');
        Call call{hash == std::string::npos ? std::string() : soap_action.substr(hash + 1), request.body};
        if (!call.action.empty() && call.action.back() == '"') call.action.pop_back();
        calls_.push_back(call);
        const Script script = script_;
        lock.unlock();
        if (script) {
            if (std::optional<ScriptedHttpServer::Reply> reply = script(call)) return *reply;
        }
        std::string inner;
        if (call.action == "GetExternalIPAddress") inner = "<NewExternalIPAddress>" + external_ip_ + "</NewExternalIPAddress>";
        return {{ScriptedHttpServer::response(
            200, soap_envelope("<u:" + call.action + "Response xmlns:u=\"" + kServiceType + "\">" + inner + "</u:" +
                               call.action + "Response>"))}};
    }

    std::string address_;
    std::string external_ip_;
    mutable std::mutex mutex_;
    Script script_;
    std::string description_;
    std::vector<Call> calls_;
    size_t description_fetches_ = 0;
    ScriptedHttpServer server_;  // last: serves once everything above is made
};

// Answers M-SEARCH datagrams that reach 239.255.255.250:1900 on the
// interface with address `interface_address`: each search gets the
// datagrams the script gives, sent from port 1900.
class ScriptedSsdpResponder {
public:
    using Script = std::function<std::vector<std::string>(const std::string& search)>;

    ScriptedSsdpResponder(const std::string& interface_address, Script script)
        : script_(std::move(script)), socket_(open(interface_address)), thread_([this] { run(); }) {}
    ~ScriptedSsdpResponder() {
        wake_.wake();
        thread_.join();
        close_socket(socket_);
    }
    ScriptedSsdpResponder(const ScriptedSsdpResponder&) = delete;
    ScriptedSsdpResponder& operator=(const ScriptedSsdpResponder&) = delete;

    bool ok() const { return is_valid_socket(socket_); }
    size_t searches() const { return searches_.load(); }

    static std::string reply(const std::string& location) {
        return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:device:"
               "InternetGatewayDevice:1\r\nUSN: uuid:1::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
               "EXT:\r\nSERVER: test/1 UPnP/1.1 fake/1\r\nLOCATION: " +
               location + "\r\n\r\n";
    }

private:
    static SOCKET open(const std::string& interface_address) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) return INVALID_SOCKET;
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(1900);
        ip_mreq group{};
        inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
        inet_pton(AF_INET, interface_address.c_str(), &group.imr_interface);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
            ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
            ::close(fd);
            return INVALID_SOCKET;
        }
        return socket_from_fd(fd);
    }

    void run() {
        if (!ok()) return;
        while (true) {
            Address from;
            const Bytes got = receive_udp_data(socket_, 2048, from, -1, wake_.handle());
            if (wake_.woken()) return;
            const std::string search(got.begin(), got.end());
            if (search.rfind("M-SEARCH", 0) != 0) continue;
            ++searches_;
            for (const std::string& datagram : script_(search)) {
                send_udp_data(socket_, Bytes(datagram.begin(), datagram.end()), from, SocketFamily::IPv4);
            }
        }
    }

    Script script_;
    SOCKET socket_;
    WakeSignal wake_;
    std::atomic<size_t> searches_{0};
    std::thread thread_;  // last
};

// A NAT-PMP gateway stand-in on `address`:5351. Every request is kept and
// handed to the script, which gives the answers (and the port each comes
// from: 5351 unless it says otherwise); without a script, or when it gives
// nothing, the gateway answers as a willing one would: its external address,
// and every mapping granted as asked, with the lifetime asked for.
class ScriptedNatPmpGateway {
public:
    struct Request {
        Bytes bytes;
        Address from;
        uint8_t opcode() const { return bytes.size() > 1 ? bytes[1] : 0xFF; }
        uint16_t u16(size_t at) const { return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]); }
        uint16_t internal_port() const { return u16(4); }
        uint16_t external_port() const { return u16(6); }
        uint32_t lifetime() const { return uint32_t{u16(8)} << 16 | u16(10); }
        bool is_map() const { return bytes.size() >= 12 && (opcode() == 1 || opcode() == 2); }
        bool is_delete() const { return is_map() && external_port() == 0 && lifetime() == 0; }
    };
    struct Answer {
        Bytes bytes;
        uint16_t from_port = 5351;
    };
    using Script = std::function<std::optional<std::vector<Answer>>(const Request&)>;

    ScriptedNatPmpGateway(const std::string& address, std::string external_ip)
        : external_ip_(*IpAddress::parse(external_ip)),
          socket_(create_udp_socket(5351, address, SocketFamily::IPv4)),
          other_(create_udp_socket(5352, address, SocketFamily::IPv4)),
          thread_([this] { run(); }) {}
    ~ScriptedNatPmpGateway() {
        wake_.wake();
        thread_.join();
        close_socket(socket_);
        close_socket(other_);
    }
    ScriptedNatPmpGateway(const ScriptedNatPmpGateway&) = delete;
    ScriptedNatPmpGateway& operator=(const ScriptedNatPmpGateway&) = delete;

    bool ok() const { return is_valid_socket(socket_) && is_valid_socket(other_); }
    void set_script(Script script) {
        std::lock_guard lock(mutex_);
        script_ = std::move(script);
    }
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<Request> maps() const {
        std::vector<Request> out;
        for (const Request& r : requests()) {
            if (r.is_map() && !r.is_delete()) out.push_back(r);
        }
        return out;
    }
    std::vector<Request> deletes() const {
        std::vector<Request> out;
        for (const Request& r : requests()) {
            if (r.is_delete()) out.push_back(r);
        }
        return out;
    }

    // Answers as RFC 6886 lays them out.
    static Bytes external_address_answer(uint16_t result, const IpAddress& ip) {
        return Bytes{0,          128,        static_cast<uint8_t>(result >> 8), static_cast<uint8_t>(result), 0, 0, 0, 9,
                     ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]};
    }
    static Bytes map_answer(uint8_t opcode, uint16_t result, uint16_t internal, uint16_t external, uint32_t lifetime) {
        return Bytes{0, static_cast<uint8_t>(128 + opcode), static_cast<uint8_t>(result >> 8),
                     static_cast<uint8_t>(result), 0, 0, 0, 9, static_cast<uint8_t>(internal >> 8),
                     static_cast<uint8_t>(internal), static_cast<uint8_t>(external >> 8),
                     static_cast<uint8_t>(external), static_cast<uint8_t>(lifetime >> 24),
                     static_cast<uint8_t>(lifetime >> 16), static_cast<uint8_t>(lifetime >> 8),
                     static_cast<uint8_t>(lifetime)};
    }
    // What a willing gateway answers to `r`.
    Bytes willing_answer(const Request& r) const {
        if (r.is_map()) {
            return map_answer(r.opcode(), 0, r.internal_port(), r.is_delete() ? 0 : r.external_port(), r.lifetime());
        }
        return external_address_answer(0, external_ip_);
    }

private:
    void run() {
        if (!ok()) return;
        while (true) {
            Request request;
            request.bytes = receive_udp_data(socket_, 64, request.from, -1, wake_.handle());
            if (wake_.woken()) return;
            if (request.bytes.size() < 2) continue;
            Script script;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
                script = script_;
            }
            std::optional<std::vector<Answer>> answers = script ? script(request) : std::nullopt;
            if (!answers) answers = std::vector<Answer>{{willing_answer(request)}};
            for (const Answer& a : *answers) {
                send_udp_data(a.from_port == 5351 ? socket_ : other_, a.bytes, request.from, SocketFamily::IPv4);
            }
        }
    }

    IpAddress external_ip_;
    SOCKET socket_;
    SOCKET other_;
    WakeSignal wake_;
    mutable std::mutex mutex_;
    Script script_;
    std::vector<Request> requests_;
    std::thread thread_;  // last
};

// A LAN host and its router in namespaces of the test's own, the router
// playing a scripted gateway at 192.168.90.1: the SSDP responder answers each
// search with the IGD's location, the IGD serves its description and SOAP
// control there, and a NAT-PMP gateway listens on its port 5351. Everything
// that would reach a gateway runs in "lan", whose default route is the router.
class FakeGatewayRig {
public:
    static constexpr const char* kRouter = "192.168.90.1";
    static constexpr const char* kLanHost = "192.168.90.2";

    ~FakeGatewayRig() {
        natpmp_.reset();
        ssdp_.reset();
        igd_.reset();
    }

    // Empty when everything is up; else why not (to skip).
    std::string set_up(const std::string& external_ip = "198.51.100.7") {
        std::string failure = set_up_router(namespaces_, RouterTopology{});
        if (!failure.empty()) return failure;
        const bool entered = namespaces_.run_inside("router", [&] {
            igd_ = std::make_unique<ScriptedIgd>(kRouter, external_ip);
            ssdp_ = std::make_unique<ScriptedSsdpResponder>(kRouter, [this](const std::string& search) {
                std::lock_guard lock(mutex_);
                return replies_ ? replies_(search) : std::vector<std::string>{ScriptedSsdpResponder::reply(igd_->location())};
            });
            natpmp_ = std::make_unique<ScriptedNatPmpGateway>(kRouter, external_ip);
        });
        if (!entered) return "cannot enter the router namespace";
        if (!igd_->ok() || !ssdp_->ok() || !natpmp_->ok()) return "the scripted gateway could not bind its sockets";
        return {};
    }

    NamespaceSet& namespaces() { return namespaces_; }
    ScriptedIgd& igd() { return *igd_; }
    ScriptedSsdpResponder& ssdp() { return *ssdp_; }
    ScriptedNatPmpGateway& natpmp() { return *natpmp_; }
    // Replaces the one reply per search.
    void set_ssdp_replies(ScriptedSsdpResponder::Script replies) {
        std::lock_guard lock(mutex_);
        replies_ = std::move(replies);
    }
    // Runs `body` on a thread inside the LAN host; threads it starts stay there.
    bool in_lan(const std::function<void()>& body) { return namespaces_.run_inside("lan", body); }
    bool in_router(const std::function<void()>& body) { return namespaces_.run_inside("router", body); }

private:
    NamespaceSet namespaces_;
    std::mutex mutex_;
    ScriptedSsdpResponder::Script replies_;
    std::unique_ptr<ScriptedIgd> igd_;
    std::unique_ptr<ScriptedSsdpResponder> ssdp_;
    std::unique_ptr<ScriptedNatPmpGateway> natpmp_;
};


// A real node for punch tests. With a HolePunchConfig it runs the punch
// service and the relay stand-in; without one it is a plain peer whose
// received punch frames are kept in `frames`.
struct PunchNode {
    struct Received {
        PeerId from;
        Bytes body;
    };

    std::unique_ptr<Node> node;
    HolePunch* punch = nullptr;
    FakeRelayService* relay = nullptr;

    PeerId id() const { return node->local_id(); }
    std::vector<Received> frames() const {
        std::lock_guard lock(*mutex_);
        return *received_;
    }
    // The punch frames received so far whose message is of `kind`.
    size_t count_of(PunchMessageKind kind) const {
        size_t n = 0;
        for (const Received& r : frames()) {
            const std::optional<PunchFrame> frame = decode_punch_frame(r.body);
            if (frame && frame->message[0] == static_cast<uint8_t>(kind)) ++n;
        }
        return n;
    }
    // Sends `to` a punch frame passed on from `origin`, as an introducer does.
    bool pass(const PeerId& to, const PeerId& origin, const Bytes& message) const {
        const Bytes body = encode_punch_frame(PunchFrameKind::FromIntroducer, origin, message);
        return node->send(to, frame_type_byte(NodeFrameType::HolePunch), ByteView(body), {});
    }
    // Asks the introducer `via` to pass a message on to `target`.
    bool ask(const PeerId& via, const PeerId& target, const Bytes& message) const {
        const Bytes body = encode_punch_frame(PunchFrameKind::ToIntroducer, target, message);
        return node->send(via, frame_type_byte(NodeFrameType::HolePunch), ByteView(body), {});
    }

    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<Received>> received_ = std::make_shared<std::vector<Received>>();
};

// Builds and starts the node on the calling thread (so its sockets live in
// that thread's namespace); an empty node when it would not start.
inline PunchNode start_punch_node(NodeConfig config, std::optional<HolePunchConfig> punch) {
    PunchNode made;
    made.node = std::make_unique<Node>(std::move(config));
    if (punch) {
        auto relay = std::make_unique<FakeRelayService>();
        auto service = std::make_unique<HolePunch>(*punch);
        made.relay = relay.get();
        made.punch = service.get();
        made.node->add_subsystem(std::move(relay));
        made.node->add_subsystem(std::move(service));
    } else {
        made.node->add_frame_handler(frame_type_byte(NodeFrameType::HolePunch),
                                     [mutex = made.mutex_, received = made.received_](const Peer& from, ByteView body) {
                                         std::lock_guard lock(*mutex);
                                         received->push_back({from.id, Bytes(body.begin(), body.end())});
                                     });
    }
    if (!made.node->start()) made.node.reset();
    return made;
}

// Dials `to` at `host` over UDP from `from` and waits until both hold the
// other and `from` has heard from `to` where it sees it (a NAT vote).
inline bool connect_for_punch(PunchNode& from, PunchNode& to, const std::string& host) {
    if (!from.node->dial(Address::from_host_port(host, to.node->listen_port()), TransportKind::udp, UdpDialOptions{})) {
        return false;
    }
    return wait_until([&] {
        return from.node->find_peer(to.id()).has_value() && to.node->find_peer(from.id()).has_value() &&
               NodeTestAccess::nat_status(*from.node).external_addresses().size() > 0;
    });
}

// Whether `a` holds `b` over a direct UDP link (and the other way round).
inline bool direct_udp(const PunchNode& a, const PunchNode& b) {
    const std::optional<PeerInfo> ab = a.node->find_peer(b.id());
    const std::optional<PeerInfo> ba = b.node->find_peer(a.id());
    return ab && ba && ab->transport == 1 && ba->transport == 1;
}

// A public node answers from the address it was reached at only when bound
// to it: the bridge carries two, and a NAT drops answers from the other.
inline NodeConfig rig_node_config(const std::string& bind_address = {}) {
    NodeConfig config;
    config.watch_network = false;
    config.bind_address = bind_address;
    return config;
}

// The rig's nodes: the introducer at the first public address, with
// `voter` a second public node at the other one, so that each client hears
// two peers' view of its mapping; client i behind router i.
struct PunchWorld {
    NatRig rig;
    PunchNode hub;
    PunchNode voter;
    PunchNode clients[2];

    // Why the rig could not be built (the test skips); empty when it was.
    // Whether the nodes then started and met is `problem`'s to say.
    std::string set_up(RouterMapping first, RouterMapping second, bool with_voter, const HolePunchConfig& config) {
        std::string why = rig.set_up({first, second});
        if (!why.empty()) return why;
        problem = start_nodes(with_voter, config);
        return {};
    }
    std::string problem;  // empty when every node started and met the public ones

    std::string start_nodes(bool with_voter, const HolePunchConfig& config) {
        hub = in(NatRig::kPublic, rig.public_address(0), config);
        if (with_voter) voter = in(NatRig::kPublic, rig.public_address(1), std::nullopt);
        for (size_t i = 0; i < 2; ++i) clients[i] = in(rig.lan(i), {}, config);
        if (!hub.node || (with_voter && !voter.node) || !clients[0].node || !clients[1].node) {
            return "a node would not start in the rig";
        }
        for (PunchNode& client : clients) {
            if (!connect_for_punch(client, hub, rig.public_address(0))) return "a client could not reach the hub";
            if (with_voter && !connect_for_punch(client, voter, rig.public_address(1))) {
                return "a client could not reach the voter";
            }
            // Both votes in: the client knows what its router does.
            if (with_voter && !wait_until([&] {
                    return NodeTestAccess::nat_status(*client.node).mapping() != NatMapping::Undetermined;
                })) {
                return "a client never heard both views of its mapping";
            }
        }
        return {};
    }
    PunchNode in(const std::string& ns, const std::string& bind_address, std::optional<HolePunchConfig> config) {
        PunchNode made;
        rig.namespaces().run_inside(ns, [&] { made = start_punch_node(rig_node_config(bind_address), config); });
        return made;
    }
    ~PunchWorld() {
        // Nodes go before the namespaces their sockets live in.
        for (PunchNode& client : clients) client.node.reset();
        voter.node.reset();
        hub.node.reset();
    }
};

}  // namespace libkvel::testing
