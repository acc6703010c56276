#pragma once

#include "libkvel/net/close_reason.h"
#include "libkvel/net/connection.h"
#include "libkvel/net/io_poller.h"
#include "libkvel/net/posted_frames.h"
#include "libkvel/net/socket.h"
#include "libkvel/net/transport.h"
#include "libkvel/net/udp_dial_options.h"
#include "libkvel/net/udp_mux.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace libkvel {

class ConnectionDelegate;
class ResolverThread;
class SecurityProvider;
class StreamTransport;

// A task for the loop: any callable taking and returning nothing, kept by
// move, so that a task may own what it hands over (a link, a transport).
class LoopTask {
public:
    LoopTask() = default;
    // Implicit, so that a lambda converts where a task is expected.
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, LoopTask>>>
    LoopTask(F&& fn) : impl_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(fn))) {}

    void operator()() { impl_->call(); }
    explicit operator bool() const { return impl_ != nullptr; }

private:
    struct Concept {
        virtual ~Concept() = default;
        virtual void call() = 0;
    };
    template <typename F>
    struct Model final : Concept {
        template <typename G>
        explicit Model(G&& g) : fn(std::forward<G>(g)) {}
        void call() override { fn(); }
        F fn;
    };
    std::unique_ptr<Concept> impl_;
};

// One-shot timers on a heap with lazy cancellation. Times are steady-clock
// nanoseconds passed in by the caller, so the queue itself never reads a clock.
// Not thread-safe: the reactor uses it on its loop thread only.
class TimerQueue {
public:
    using Task = LoopTask;

    // Ids are 1, 2, 3, ... and never reused.
    uint64_t add(int64_t now_ns, int64_t delay_ns, Task task);
    // A timer that already ran, or an id never given, is left alone.
    void cancel(uint64_t id);
    // Runs every timer due at `now_ns`, earliest first; timers that the tasks
    // add run in this call only when they are due at `now_ns` too.
    void run_due(int64_t now_ns);
    // Milliseconds until the earliest timer, any fraction counting as a whole
    // millisecond, at most `cap_ms`; 0 when one is due, `cap_ms` when none is queued.
    int64_t wait_ms(int64_t now_ns, int64_t cap_ms) const;
    // Drops every timer; their tasks never run.
    void clear();
    size_t size() const { return heap_.size(); }

private:
    struct Entry {
        int64_t due;
        uint64_t id;
        Task task;
    };
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const { return a.due > b.due; }
    };

    std::vector<Entry> heap_;
    std::unordered_set<uint64_t> pending_;    // queued and not run
    std::unordered_set<uint64_t> cancelled_;  // a subset of the queued
    uint64_t last_id_ = 0;
};

// One network event loop on a thread of its own. It owns the poller, the
// wake-up pair, the posted tasks, the timers, the connections with their
// transports and, on the node's first reactor, the UDP multiplexer. Everything
// a connection does happens on the loop thread; other threads reach the
// reactor through post/dispatch and the calls built on them, take_id, start
// and stop. Every delegate call comes on the loop thread.
class Reactor final : public UdpMuxDelegate {
public:
    using Task = LoopTask;

    static constexpr int64_t kMaxWaitMs = 50;
    static constexpr int32_t kEventsPerWait = 256;
    static constexpr uint64_t kHandshakeTimeoutMs = 15000;
    static constexpr uint64_t kSweepIntervalMs = 10000;

    // Neither the delegate nor the provider is owned; both outlive the reactor.
    Reactor(uint8_t index, ConnectionDelegate* delegate, SecurityProvider* security);
    // The same with a poller of the caller's (tests watch the loop's waits through one).
    Reactor(uint8_t index, ConnectionDelegate* delegate, SecurityProvider* security,
            std::unique_ptr<IOPoller> poller);
    // Stops the loop first; must not run on the loop thread.
    ~Reactor() override;
    Reactor(const Reactor&) = delete;
    Reactor& operator=(const Reactor&) = delete;

    // Starts the loop thread once; a second start while running does nothing.
    // Throws std::system_error when the thread cannot be made.
    void start();
    // Ends the loop after its current pass: connections still open are
    // reported with ReactorShutdown, timers dropped, the multiplexer closed
    // and destroyed. The reactor may be started again. Called from the loop
    // thread it throws std::system_error (resource deadlock).
    void stop();

    // Any thread. The task runs on the loop thread in the pass after the one
    // in which it was queued began waiting; a task posted before start runs
    // when the loop begins, one posted during shutdown may never run.
    void post(Task task);
    // Runs the task at once when called on the loop thread, else posts it.
    void dispatch(Task task);
    // How many tasks were ever posted from other threads (a batch of frames
    // counts once); for tests and benchmarks that count the hops a caller costs.
    uint64_t posted_total() const;

    // Any thread (dispatched): one frame for connection `id`, handed to its
    // Connection::send on the loop thread; a connection that is gone by then
    // drops it. The payload is copied before the call returns. Frames sent
    // from other threads between two passes join one task, in the order they
    // came, behind the tasks posted before them and ahead of those posted
    // after, so a thread's frames and tasks keep their order. `pending`, when
    // given, is the count the caller added the payload's length to: the
    // length comes off it when the frame reaches the connection (or is
    // dropped), and counts as queued for the connection until then.
    void send_frame(uint64_t id, FrameWord word, ByteView payload, uint64_t deadline, uint64_t message_id,
                    uint8_t priority, const PostedFrames::PendingCount& pending);

    // Loop thread only. A task runs once, at the first pass at or after the delay.
    uint64_t add_timer(uint64_t delay_ms, Task task);
    // Loop thread only; 0 and ids that already ran are ignored.
    void cancel_timer(uint64_t id);

    // Any thread (dispatched). The close takes effect at the end of the
    // current pass; of several requests in one pass the first reason wins. An
    // id that take_id handed out whose connection is not added yet is closed
    // early: that connection is destroyed the moment it is added, unreported.
    // Ids never handed out and connections already gone are ignored.
    void close_connection(uint64_t id, CloseReason reason);
    // The same, except that an established connection stays open.
    void close_unless_established(uint64_t id, CloseReason reason);

    // Loop thread only. Adds a connection under an id from take_id and arms
    // its handshake time-out; a socket of the transport is made non-blocking
    // and registered (for writing when outbound: the connect's completion).
    // Returns none, destroying the transport unreported, when the id was
    // closed early or names a connection that is still there; the caller
    // closes the socket then. Starting the transport is the caller's decision.
    Connection* add_connection(std::unique_ptr<Transport> transport, bool outbound, uint64_t id);
    // Loop thread only; none when there is no such connection.
    Connection* lookup_connection(uint64_t id) const;

    // Any thread: a fresh connection id (never 0), remembered as handed out
    // until add_connection (or the dial's failure) claims it.
    uint64_t take_id();

    uint8_t index() const { return index_; }
    SecurityProvider* security() const { return security_; }
    bool running() const { return running_.load(std::memory_order_acquire); }
    bool on_loop_thread() const;

    // Before start: the path-statistics tick in ms, 0 (the default) for none.
    void set_tick_interval(int64_t ms) { tick_interval_ms_ = ms; }
    int64_t tick_interval() const { return tick_interval_ms_; }
    // Before start: how long a connection may take to connect and finish its
    // handshake (15 s by default).
    void set_handshake_timeout(uint64_t ms) { handshake_timeout_ms_ = ms; }
    // Before start: how long a record in progress on an established stream
    // may go without gaining StreamTransport::kProgressStep bytes (30 s by
    // default); checked every quarter of it.
    void set_record_stall_timeout(uint64_t ms) { record_stall_timeout_ms_ = ms; }
    // Before start: takes the multiplexer, replacing (and destroying) an
    // earlier one. Refused (false, the given one destroyed) while the loop
    // runs or connections exist: their transports still use the earlier one.
    bool set_udp_mux(std::unique_ptr<UdpMux> mux);
    bool has_udp_mux() const { return udp_mux_ != nullptr; }

    // Loop thread: a connection that took a message asks for the flush pass.
    void add_to_write_list(uint64_t id) { write_list_.push_back(id); }
    // Loop thread: a connection finished its handshake, so an accepted one no
    // longer counts against the limits of connections still in it.
    void note_established(uint64_t id);

    // ---- How connections enter, and the node's other calls (reactor_accept.cpp,
    // reactor_dial.cpp, reactor_circuits.cpp).

    // Before start: the node's listening TCP socket (reactor 0), registered
    // when the loop begins and forgotten, not closed, when it ends. Accepted
    // sockets become inbound stream connections while the delegate admits them.
    void set_listen_socket(SOCKET socket) { listen_socket_ = socket; }
    // Any thread. Starts a dial in a later pass and returns its connection id;
    // 0, starting nothing, for UDP on a reactor without a multiplexer. The
    // delegate hears on_connected/on_closed for a connection that was added,
    // on_connect_failed for one that never was.
    uint64_t start_dial(const std::string& host, uint16_t port, TransportKind kind, const UdpDialOptions& options);
    // Any thread (dispatched): a connected link (a relay circuit in stream
    // mode) as a stream connection under an id from take_id, started when
    // `start` is set. A link never added is destroyed with its transport.
    void adopt_link(uint64_t id, std::unique_ptr<Link> link, bool outbound, bool start);
    // Any thread (dispatched): the same frame to every listed connection that
    // is established; the others are skipped.
    void send_to_many(FrameWord word, std::shared_ptr<const Bytes> bytes, std::vector<uint64_t> ids,
                      uint64_t deadline, uint64_t message_id, uint8_t priority);
    // Any thread (dispatched): a UDP connection over a relay circuit carried by
    // the UDP connection `carrier_id`, dialing (attach) or accepting. The id
    // comes from take_id; when the circuit cannot be used it is claimed and
    // the handle dropped, and the delegate hears nothing.
    void attach_forwarded_circuit(uint64_t id, uint64_t carrier_id, uint64_t circuit_id, ForwardedCircuit circuit);
    void accept_forwarded_circuit(uint64_t id, uint64_t carrier_id, uint64_t circuit_id, ForwardedCircuit circuit);
    // Any thread (dispatched), on a relaying node: forwards datagram circuit
    // `circuit_id` between the UDP connections of the requester (first) and the
    // target (second), counting into `meter`, within `rate` and `burst`.
    // Nothing happens unless both are UDP connections with an address.
    void splice_circuit(uint64_t first_id, uint64_t second_id, uint64_t circuit_id,
                        std::shared_ptr<ByteMeter> meter, uint64_t rate, uint64_t burst);
    // Any thread (dispatched). Without a multiplexer these four are ignored.
    void forget_circuit(uint64_t circuit_id);
    void send_datagram(const Address& to, Bytes bytes);
    void on_network_change();
    // Before start: the handler of datagrams that belong to no connection.
    void set_datagram_handler(UdpMux::DatagramHandler handler);
    // Any thread: readiness of a link without a socket (a relay link); 0 does nothing.
    void post_io_event(uint64_t id, uint32_t flags);

    // Loop thread only.
    void set_interest(SOCKET socket, uint32_t flags);
    std::unique_ptr<StreamTransport> make_stream_transport(std::unique_ptr<Link> link, bool outbound);
    void dial(uint64_t id, const std::string& host, uint16_t port, TransportKind kind, const UdpDialOptions& options);
    void fail_dial(uint64_t id, const std::string& host, uint16_t port);
    // Blocks for the lookups of a host name; touches nothing of the reactor,
    // so the resolver thread runs it for dials.
    std::optional<Address> resolve_udp_target(const std::string& host, uint16_t port, SocketFamily family);

    // Before start: how long the listener rests after an accept failed for
    // want of descriptors or memory (100 ms).
    void set_accept_pause(uint64_t ms) { accept_pause_ms_ = ms; }
    // Before start: how many accepted TCP connections may be in their
    // handshake at once from one source (an IPv4 address, an IPv6 /64) and in
    // all. What comes beyond either waits, accepted but unread, for a place
    // (a TCP dial is not tried again, so closing it would leave a crowd behind
    // one NAT out for good); at most as many wait as may handshake in all, and
    // the listener closes what comes beyond that at once. Counted per source
    // as they come and go, so an accept never scans the table.
    static constexpr uint32_t kDefaultHandshakesPerSource = 16;
    static constexpr uint32_t kDefaultHandshakesInAll = 256;
    void set_inbound_handshake_limits(uint32_t per_source, uint32_t in_all) {
        handshakes_per_source_ = per_source;
        handshakes_in_all_ = in_all;
    }
    // Accepts taken per readable event of the listener; the poller reports the rest.
    static constexpr int kAcceptsPerEvent = 64;
    bool listener_paused() const { return listener_paused_.load(std::memory_order_acquire); }

    // UdpMuxDelegate, loop thread.
    bool admits_inbound() override;
    uint64_t accept_transport(std::unique_ptr<Transport> transport) override;
    bool adopt_transport(uint64_t connection_id, std::unique_ptr<Transport> transport) override;
    // Also the reactor's own dispatch of socket readiness to a connection.
    void on_io_event(uint64_t connection_id, uint32_t flags) override;

private:
    void run();
    void run_pass(PollEvent* events);
    void shutdown();
    void handle_socket_event(const PollEvent& event);
    void drain_wakeup();
    void wake();
    void run_posted_tasks();
    void run_posted_frames(PostedFrames& frames);
    void flush_written();
    void process_closes();
    void finish_close(uint64_t id, CloseReason reason);
    void request_close(uint64_t id, CloseReason reason, bool unless_established);
    void record_close(uint64_t id, CloseReason reason) { pending_closes_.try_emplace(id, reason); }
    bool claim_id(uint64_t id);
    void sweep_transports();
    void tick_path_stats();
    void on_handshake_timeout(uint64_t id);
    uint64_t add_timer_ns(int64_t delay_ns, Task task);
    void accept_pending();
    bool handshake_room(const IpAddress& source) const;
    void refuse_accepted(SOCKET accepted, const IpAddress& source, const IpAddress& peer);
    void start_accepted(SOCKET accepted, const IpAddress& source);
    void admit_waiting_accepts();
    void release_handshake(uint64_t id);
    void check_stalled_records();
    uint64_t stall_check_interval_ms() const;
    ResolverThread& resolver();
    void finish_udp_dial(uint64_t id, const std::string& host, uint16_t port, const UdpDialOptions& options,
                         const std::optional<Address>& target);
    void finish_tcp_dial(uint64_t id, const std::string& host, uint16_t port, SOCKET socket);
    std::optional<Address> usable_carrier(uint64_t carrier_id) const;
    void refuse_circuit(uint64_t id, ForwardedCircuit& circuit);
    void pause_listener(int error);
    void register_listener();
    void unregister_listener();

    // Ids handed out and not yet claimed, each with its early-close mark. At
    // most this many are remembered; past it the oldest are forgotten, so an
    // id that is never claimed cannot grow the table without bound.
    static constexpr size_t kMaxUnclaimedIds = 16384;

    const uint8_t index_;
    ConnectionDelegate* const delegate_;
    SecurityProvider* const security_;
    int64_t tick_interval_ms_ = 0;
    uint64_t handshake_timeout_ms_ = kHandshakeTimeoutMs;
    uint64_t record_stall_timeout_ms_ = 30000;
    std::unique_ptr<IOPoller> poller_;
    WakeupPair wakeup_;

    mutable std::mutex task_mutex_;
    std::vector<Task> posted_;
    uint64_t posted_total_ = 0;  // under task_mutex_
    // The batch of frames that is the last posted task, which later frames
    // join; none once a task was posted after it or the loop took the queue.
    PostedFrames* open_frames_ = nullptr;        // under task_mutex_
    std::unique_ptr<PostedFrames> spare_frames_;  // under task_mutex_: a run batch kept for reuse

    TimerQueue timers_;
    std::unique_ptr<UdpMux> udp_mux_;
    // The multiplexer's, run once the loop has ended and the multiplexer is gone.
    UdpMux::LoopEndHook loop_end_hook_;
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
    std::unordered_map<SOCKET, uint64_t> sockets_;
    std::unordered_map<uint64_t, CloseReason> pending_closes_;
    std::vector<uint64_t> write_list_;

    std::mutex id_mutex_;
    std::map<uint64_t, bool> unclaimed_ids_;  // id -> closed before its connection existed
    std::atomic<uint64_t> next_id_{1};

    SOCKET listen_socket_ = INVALID_SOCKET;
    bool listener_registered_ = false;
    std::atomic<bool> listener_paused_{false};
    uint64_t accept_pause_ms_ = 100;
    int64_t last_accept_warning_ns_ = 0;
    uint64_t accept_failures_unreported_ = 0;
    uint32_t handshakes_per_source_ = kDefaultHandshakesPerSource;
    uint32_t handshakes_in_all_ = kDefaultHandshakesInAll;
    std::unordered_map<uint64_t, IpAddress> handshaking_;        // accepted id -> its source
    std::unordered_map<IpAddress, uint32_t> handshakes_from_;    // source -> how many of handshaking_
    struct WaitingAccept {
        SOCKET socket;
        IpAddress source;
        IpAddress peer;
    };
    std::deque<WaitingAccept> waiting_accepts_;  // oldest first
    bool handshake_released_ = false;            // a place may have come free for them

    // Name lookups of dials, off the loop thread; made with the first one.
    std::unique_ptr<ResolverThread> resolver_;

    std::atomic<bool> running_{false};
    std::thread thread_;
    std::atomic<std::thread::id> loop_thread_{};
};

}  // namespace libkvel
