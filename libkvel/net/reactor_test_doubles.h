#pragma once

// Test doubles of the reactor's neighbours: a delegate that records what it
// hears, a transport over one end of a socketpair that a test drives by
// writing command bytes into the other end, a poller that watches the loop's
// waits, and a UDP multiplexer that counts the loop's calls. For tests only.

#include "libkvel/net/connection.h"
#include "libkvel/net/connection_delegate.h"
#include "libkvel/net/io_poller.h"
#include "libkvel/net/reactor.h"
#include "libkvel/net/udp_mux.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace libkvel::testing {

inline constexpr auto kPatience = std::chrono::seconds(10);

// Runs `fn` on the reactor's loop thread and waits for it.
template <typename Fn>
auto on_loop(Reactor& reactor, Fn fn) -> decltype(fn()) {
    using Result = decltype(fn());
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    reactor.post([promise, fn]() mutable {
        if constexpr (std::is_void_v<Result>) {
            fn();
            promise->set_value();
        } else {
            promise->set_value(fn());
        }
    });
    if (future.wait_for(kPatience) != std::future_status::ready) {
        ADD_FAILURE() << "the loop did not run the task";
        std::abort();
    }
    return future.get();
}

// Keeps the loop inside one task from construction until release (or
// destruction), so that what other threads post meanwhile waits in the queue.
class LoopHold {
public:
    explicit LoopHold(Reactor& reactor) {
        std::promise<void> entered;
        auto entered_future = entered.get_future();
        reactor.post([entered = std::move(entered), held = release_.get_future().share()]() mutable {
            entered.set_value();
            held.wait();
        });
        if (entered_future.wait_for(kPatience) != std::future_status::ready) {
            ADD_FAILURE() << "the loop did not take the holding task";
            std::abort();
        }
    }
    ~LoopHold() { release(); }
    LoopHold(const LoopHold&) = delete;
    LoopHold& operator=(const LoopHold&) = delete;
    void release() {
        if (!released_) release_.set_value();
        released_ = true;
    }

private:
    std::promise<void> release_;
    bool released_ = false;
};

// Polls `pred` until it holds or `patience` runs out; false when it ran out.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds patience = kPatience) {
    const auto end = std::chrono::steady_clock::now() + patience;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline PeerId peer_with_first_byte(uint8_t first) {
    PeerId id;
    id.bytes[0] = first;
    return id;
}

// What a delegate heard, in order.
struct DelegateEvent {
    enum Kind { Connected, FrameIn, Closed, Writable, Stats, PathChanged, Report, ConnectFailed } kind;
    uint64_t id = 0;
    CloseReason reason = CloseReason::LocalClose;
    bool writable = false;
    uint8_t frame_type = 0;
    uint64_t deadline = 0;
    double loss_ratio = 0.0;
};

class RecordingDelegate : public ConnectionDelegate {
public:
    std::atomic<bool> admit{true};
    // Runs inside on_frame, after the frame was recorded.
    std::function<void(Connection&, const Frame&)> frame_hook;
    // Runs inside on_writable, after the event was recorded.
    std::function<void(Connection&, bool)> writable_hook;

    bool admits_inbound() override { return admit.load(); }
    void on_connected(Connection& c) override { record({DelegateEvent::Connected, c.id()}); }
    void on_frame(Connection& c, const Frame& frame) override {
        DelegateEvent e{DelegateEvent::FrameIn, c.id()};
        e.frame_type = frame.type;
        e.deadline = frame.deadline;
        record(e);
        if (frame_hook) frame_hook(c, frame);
    }
    void on_closed(Connection& c, CloseReason reason) override {
        DelegateEvent e{DelegateEvent::Closed, c.id()};
        e.reason = reason;
        record(e);
    }
    void on_writable(Connection& c, bool writable) override {
        DelegateEvent e{DelegateEvent::Writable, c.id()};
        e.writable = writable;
        record(e);
        if (writable_hook) writable_hook(c, writable);
    }
    void on_path_stats(Connection& c, const PathStats& stats) override {
        DelegateEvent e{DelegateEvent::Stats, c.id()};
        e.loss_ratio = stats.loss_ratio;
        record(e);
    }
    void on_path_changed(Connection& c) override { record({DelegateEvent::PathChanged, c.id()}); }
    void on_send_report(Connection& c, const SendReport&) override { record({DelegateEvent::Report, c.id()}); }
    void on_connect_failed(uint8_t, uint64_t id, const std::string&, uint16_t) override {
        record({DelegateEvent::ConnectFailed, id});
    }

    std::vector<DelegateEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<DelegateEvent> events_of(uint64_t id) const {
        std::vector<DelegateEvent> out;
        for (const DelegateEvent& e : events()) {
            if (e.id == id) out.push_back(e);
        }
        return out;
    }
    // The id of the first connection that reached on_connected, 0 for none yet.
    uint64_t first_connected() const {
        for (const DelegateEvent& e : events()) {
            if (e.kind == DelegateEvent::Connected) return e.id;
        }
        return 0;
    }
    size_t count(DelegateEvent::Kind kind, uint64_t id) const {
        size_t n = 0;
        for (const DelegateEvent& e : events()) n += (e.kind == kind && e.id == id) ? 1 : 0;
        return n;
    }
    // The reason of the first on_closed for `id`, waiting for it.
    std::optional<CloseReason> wait_closed(uint64_t id) {
        std::unique_lock lock(mutex_);
        std::optional<CloseReason> reason;
        changed_.wait_for(lock, kPatience, [&] {
            for (const DelegateEvent& e : events_) {
                if (e.kind == DelegateEvent::Closed && e.id == id) {
                    reason = e.reason;
                    return true;
                }
            }
            return false;
        });
        return reason;
    }
    bool wait_for_count(DelegateEvent::Kind kind, uint64_t id, size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] {
            size_t seen = 0;
            for (const DelegateEvent& e : events_) seen += (e.kind == kind && e.id == id) ? 1 : 0;
            return seen >= n;
        });
    }

private:
    void record(const DelegateEvent& e) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<DelegateEvent> events_;
};

// What a FakeTransport did and will do; shared so that a test can look after
// the reactor destroyed the transport. Atomics, because the loop thread uses
// it while the test thread looks.
struct TransportProbe {
    std::atomic<bool> start_ok{true};
    std::atomic<bool> start_begins_handshake{true};
    std::atomic<bool> read_ok{true};
    std::atomic<bool> write_ok{true};
    std::atomic<bool> flush_ok{true};
    std::atomic<bool> send_ok{true};
    std::atomic<CloseReason> fail_reason{CloseReason::PeerReset};
    std::atomic<uint64_t> max_payload{67108860};
    std::atomic<uint64_t> buffered{0};
    std::atomic<bool> encrypted{true};
    std::atomic<bool> queue_sends{true};  // a send adds its size to `buffered`
    std::atomic<uint64_t> peer_rate{0};   // the last set_peer_rate, bits per second
    // What the last send was handed besides the bytes.
    std::atomic<uint64_t> last_deadline{0}, last_message_id{0};
    std::atomic<uint8_t> last_priority{0};

    std::atomic<int> starts{0}, reads{0}, writes{0}, errors{0}, flushes{0}, sends{0}, sweeps{0}, closes{0};
    std::atomic<uint64_t> sent_bytes{0};
    std::atomic<CloseReason> closed_with{CloseReason::LocalClose};
    std::atomic<bool> destroyed{false};

    std::mutex stats_mutex;
    PathStats stats;  // under stats_mutex
    // Set before the transport is made: sees each frame handed to send.
    std::function<void(FrameWord, ByteView)> on_send;
    // Set before the transport is made: where the link comes from (none, as a relayed link).
    std::optional<Address> remote_address;
};

// A transport over one end of a socketpair, or over none (as a UDP connection
// has). Each byte that arrives on its socket is one command: 'H' handshake
// started, 'E' established (peer id byte 0 = 0xEE), 'F' a frame of type 5,
// 'X' a protocol error; the end of the stream closes it as PeerClosed.
class FakeTransport final : public Transport {
public:
    explicit FakeTransport(std::shared_ptr<TransportProbe> probe, SOCKET socket = INVALID_SOCKET)
        : probe_(std::move(probe)), socket_(socket) {}
    ~FakeTransport() override { probe_->destroyed = true; }

    TransportSink* sink() const { return sink_; }

    TransportKind kind() const override { return TransportKind::tcp; }
    SOCKET socket() const override { return socket_; }
    std::optional<Address> remote_address() const override { return probe_->remote_address; }
    bool encrypted() const override { return probe_->encrypted; }
    void bind(uint64_t, TransportSink* sink) override { sink_ = sink; }
    bool start() override {
        ++probe_->starts;
        if (!probe_->start_ok) return fail();
        if (probe_->start_begins_handshake) sink_->on_handshake_started();
        return true;
    }
    bool on_readable() override {
        ++probe_->reads;
        if (!probe_->read_ok) return fail();
        if (socket_ == INVALID_SOCKET) return true;
        uint8_t commands[64];
        for (;;) {
            const ssize_t n = ::recv(socket_fd(socket_), commands, sizeof commands, MSG_DONTWAIT);
            if (n == 0) {
                reason_ = CloseReason::PeerClosed;
                return false;
            }
            if (n < 0) return true;
            for (ssize_t i = 0; i < n; ++i) {
                if (!run(commands[i])) return false;
            }
        }
    }
    bool on_writable() override {
        ++probe_->writes;
        return probe_->write_ok ? true : fail();
    }
    bool on_error() override {
        ++probe_->errors;
        return fail();
    }
    CloseReason close_reason() const override { return reason_; }
    uint64_t max_payload() const override { return probe_->max_payload; }
    bool send(FrameWord word, ByteView data, uint64_t deadline, uint64_t message_id, uint8_t priority) override {
        if (probe_->on_send) probe_->on_send(word, data);
        ++probe_->sends;
        probe_->last_deadline = deadline;
        probe_->last_message_id = message_id;
        probe_->last_priority = priority;
        if (!probe_->send_ok) return fail();
        probe_->sent_bytes += data.size();
        if (probe_->queue_sends) probe_->buffered += data.size();
        return true;
    }
    bool flush() override {
        ++probe_->flushes;
        return probe_->flush_ok ? true : fail();
    }
    uint64_t buffered_bytes() const override { return probe_->buffered; }
    PathStats path_stats() override {
        std::lock_guard lock(probe_->stats_mutex);
        return probe_->stats;
    }
    void set_peer_rate(uint64_t bits_per_second) override { probe_->peer_rate = bits_per_second; }
    void sweep() override { ++probe_->sweeps; }
    void close(CloseReason reason) override {
        // The reason first: a waiter that sees the count reads it next.
        probe_->closed_with = reason;
        ++probe_->closes;
    }

private:
    bool fail() {
        reason_ = probe_->fail_reason;
        return false;
    }
    bool run(uint8_t command) {
        switch (command) {
            case 'H': sink_->on_handshake_started(); return true;
            case 'E': sink_->on_established(peer_with_first_byte(0xEE)); return true;
            case 'F': {
                Frame frame;
                frame.type = 5;
                return sink_->on_frame(frame);
            }
            case 'X': reason_ = CloseReason::ProtocolError; return false;
            default: return true;
        }
    }

    std::shared_ptr<TransportProbe> probe_;
    SOCKET socket_;
    TransportSink* sink_ = nullptr;
    CloseReason reason_ = CloseReason::PeerClosed;
};

// A socketpair whose first end goes to a FakeTransport (the reactor closes
// it); the test writes commands into the second.
struct CommandPair {
    SOCKET transport_end = INVALID_SOCKET;
    SOCKET test_end = INVALID_SOCKET;
    CommandPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            transport_end = socket_from_fd(fds[0]);
            test_end = socket_from_fd(fds[1]);
        }
    }
    ~CommandPair() { close_test_end(); }
    CommandPair(const CommandPair&) = delete;
    CommandPair& operator=(const CommandPair&) = delete;
    void command(char c) const { ASSERT_EQ(::send(socket_fd(test_end), &c, 1, MSG_NOSIGNAL), 1); }
    void close_test_end() {
        if (test_end != INVALID_SOCKET) ::close(socket_fd(test_end));
        test_end = INVALID_SOCKET;
    }
};

// The platform poller, with every wait watched: its time limit, and whether
// the loop is inside a wait. With `unlimited` set every wait is passed on
// without a limit, so that only an event (the wake-up byte) can end it.
class RecordingPoller final : public IOPoller {
public:
    std::atomic<bool> unlimited{false};
    std::atomic<uint64_t> waits_begun{0};
    std::atomic<uint64_t> waits_ended{0};
    std::atomic<int32_t> last_count{0};

    bool add(SOCKET s, uint32_t interest) override { return inner_->add(s, interest); }
    bool modify(SOCKET s, uint32_t interest) override { return inner_->modify(s, interest); }
    bool remove(SOCKET s) override { return inner_->remove(s); }
    std::string_view backend_name() const override { return inner_->backend_name(); }
    int32_t wait(PollEvent* events, int32_t capacity, int32_t timeout_ms) override {
        {
            std::lock_guard lock(mutex_);
            limits_.push_back(timeout_ms);
            ++waits_begun;
        }
        begun_.notify_all();
        const int32_t n = inner_->wait(events, capacity, unlimited ? -1 : timeout_ms);
        last_count = n;
        ++waits_ended;
        return n;
    }

    std::vector<int32_t> limits() const {
        std::lock_guard lock(mutex_);
        return limits_;
    }
    // Waits until the loop is inside its n-th wait (1-based) or later.
    bool wait_until_waiting(uint64_t n) {
        std::unique_lock lock(mutex_);
        return begun_.wait_for(lock, kPatience, [&] { return waits_begun >= n && waits_ended < waits_begun; });
    }

private:
    std::unique_ptr<IOPoller> inner_ = make_poller();
    mutable std::mutex mutex_;
    std::condition_variable_any begun_;
    std::vector<int32_t> limits_;
};

struct MuxProbe {
    std::atomic<int64_t> timeout_cap_ms{1000};
    std::atomic<bool> more_to_read{false};
    std::atomic<int> timeouts{0}, reads{0}, services{0}, flushes{0}, close_alls{0};
    std::atomic<bool> destroyed{false};
    // Set before the loop starts; run on the loop thread.
    std::function<void()> on_service, on_flush;
};

// A multiplexer over one end of a datagram socketpair; the test sends into the other.
class FakeUdpMux final : public UdpMux {
public:
    FakeUdpMux(std::shared_ptr<MuxProbe> probe, SOCKET socket, LoopEndHook hook = {})
        : probe_(std::move(probe)), socket_(socket), hook_(std::move(hook)) {}
    ~FakeUdpMux() override { probe_->destroyed = true; }

    SOCKET socket() const override { return socket_; }
    int64_t next_timeout(int64_t cap_ms) override {
        ++probe_->timeouts;
        return std::min(cap_ms, probe_->timeout_cap_ms.load());
    }
    bool on_readable() override {
        ++probe_->reads;
        uint8_t datagram[64];
        while (::recv(socket_fd(socket_), datagram, sizeof datagram, MSG_DONTWAIT) > 0) {
        }
        return probe_->more_to_read.exchange(false);
    }
    void service() override {
        ++probe_->services;
        if (probe_->on_service) probe_->on_service();
    }
    void flush_batch() override {
        ++probe_->flushes;
        if (probe_->on_flush) probe_->on_flush();
    }
    void close_all() override { ++probe_->close_alls; }
    LoopEndHook loop_end_hook() const override { return hook_; }

private:
    std::shared_ptr<MuxProbe> probe_;
    SOCKET socket_;
    LoopEndHook hook_;
};

}  // namespace libkvel::testing
