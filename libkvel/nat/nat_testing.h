#pragma once

// Test support for the port-mapping folder: a scripted HTTP server that
// answers each request with what the test says, piece by piece, and a clock
// that a test moves by hand. For tests only.

#include "libkvel/core/bytes.h"
#include "libkvel/net/socket.h"
#include "libkvel/net/wake_signal.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace libkvel::testing
