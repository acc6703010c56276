#pragma once

// Test support: a host between two UDP endpoints on loopback that drops,
// delays and reorders datagrams, and can move the client's side to a new
// port as a NAT rebinding does. The client sends to front_port(); the
// server sees the client at the address of the current back socket. For
// tests only; every socket is bound to 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace libkvel::udp {

class LossyPath {
public:
    struct Settings {
        double loss = 0;              // each datagram, each direction
        int64_t delay_us = 0;         // one way
        int64_t jitter_us = 0;        // added uniformly in [0, jitter]: reorders
        uint32_t seed = 1;
    };

    LossyPath(uint16_t server_port, Settings settings) : settings_(settings), rng_(settings.seed) {
        server_ = loopback(server_port);
        front_ = open_socket();
        backs_.push_back(open_socket());
        thread_ = std::thread([this] { run(); });
    }
    ~LossyPath() {
        stop_ = true;
        thread_.join();
        ::close(front_);
        for (int s : backs_) ::close(s);
    }
    LossyPath(const LossyPath&) = delete;
    LossyPath& operator=(const LossyPath&) = delete;

    uint16_t front_port() const { return port_of(front_); }
    uint16_t back_port() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return port_of(backs_.back());
    }

    // The client's traffic leaves from a new port from now on; answers to
    // the old ports are still carried back unless drop_old_answers.
    void rebind() {
        const int s = open_socket();
        std::lock_guard<std::mutex> lock(mutex_);
        backs_.push_back(s);
    }
    // While set, whatever the server sends to the newest back port is lost:
    // the new path never answers.
    void set_newest_unanswered(bool on) { newest_unanswered_ = on; }
    void set_loss(double loss) {
        std::lock_guard<std::mutex> lock(mutex_);
        settings_.loss = loss;
    }

    // Sees a copy of every datagram the client sends, on the path's thread,
    // as it arrives (before it is dropped or held). Must not call back in.
    void set_tap(std::function<void(const uint8_t*, size_t)> tap) {
        std::lock_guard<std::mutex> lock(tap_mutex_);
        tap_ = std::move(tap);
    }

    uint64_t forwarded() const { return forwarded_; }
    uint64_t dropped() const { return dropped_; }

private:
    struct Held {
        int64_t due_us;
        int socket;
        sockaddr_in to;
        std::vector<uint8_t> bytes;
    };

    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    static int open_socket() {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        const sockaddr_in a = loopback(0);
        ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        int size = 8 << 20;
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        ::setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
        return s;
    }
    static uint16_t port_of(int s) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    static int64_t now_us() {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    void hold(int socket, const sockaddr_in& to, const uint8_t* bytes, size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::bernoulli_distribution(settings_.loss)(rng_)) {
            ++dropped_;
            return;
        }
        int64_t due = now_us() + settings_.delay_us;
        if (settings_.jitter_us > 0) {
            due += std::uniform_int_distribution<int64_t>(0, settings_.jitter_us)(rng_);
        }
        Held h{due, socket, to, std::vector<uint8_t>(bytes, bytes + n)};
        auto at = held_.end();
        while (at != held_.begin() && std::prev(at)->due_us > due) --at;
        held_.insert(at, std::move(h));
    }

    void release_due() {
        const int64_t now = now_us();
        std::lock_guard<std::mutex> lock(mutex_);
        while (!held_.empty() && held_.front().due_us <= now) {
            Held& h = held_.front();
            ::sendto(h.socket, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&h.to),
                     sizeof h.to);
            ++forwarded_;
            held_.pop_front();
        }
    }

    void run() {
        std::vector<uint8_t> buf(65536);
        while (!stop_) {
            std::vector<pollfd> fds;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                fds.push_back({front_, POLLIN, 0});
                for (int s : backs_) fds.push_back({s, POLLIN, 0});
            }
            ::poll(fds.data(), fds.size(), 1);
            for (size_t i = 0; i < fds.size(); ++i) {
                if ((fds[i].revents & POLLIN) == 0) continue;
                while (true) {
                    sockaddr_in from{};
                    socklen_t len = sizeof from;
                    const ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0,
                                                 reinterpret_cast<sockaddr*>(&from), &len);
                    if (n < 0) break;
                    if (i == 0) {
                        client_ = from;
                        has_client_ = true;
                        {
                            std::lock_guard<std::mutex> lock(tap_mutex_);
                            if (tap_) tap_(buf.data(), static_cast<size_t>(n));
                        }
                        int back;
                        {
                            std::lock_guard<std::mutex> lock(mutex_);
                            back = backs_.back();
                        }
                        hold(back, server_, buf.data(), static_cast<size_t>(n));
                    } else if (has_client_) {
                        bool newest;
                        {
                            std::lock_guard<std::mutex> lock(mutex_);
                            newest = fds[i].fd == backs_.back() && backs_.size() > 1;
                        }
                        if (newest && newest_unanswered_) {
                            ++dropped_;
                            continue;
                        }
                        hold(front_, client_, buf.data(), static_cast<size_t>(n));
                    }
                }
            }
            release_due();
        }
    }

    Settings settings_;
    std::mt19937 rng_;
    sockaddr_in server_{};
    sockaddr_in client_{};
    bool has_client_ = false;
    int front_ = -1;
    std::vector<int> backs_;
    std::deque<Held> held_;
    mutable std::mutex mutex_;
    std::mutex tap_mutex_;
    std::function<void(const uint8_t*, size_t)> tap_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> newest_unanswered_{false};
    std::atomic<uint64_t> forwarded_{0};
    std::atomic<uint64_t> dropped_{0};
    std::thread thread_;
};

}  // namespace libkvel::udp
