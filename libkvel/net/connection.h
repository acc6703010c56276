#pragma once

#include "libkvel/crypto/peer_id.h"
#include "libkvel/net/address.h"
#include "libkvel/net/close_reason.h"
#include "libkvel/net/path_stats.h"
#include "libkvel/net/transport.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace libkvel {

class ConnectionDelegate;
class Reactor;

enum class ConnectionState : int32_t {
    Connecting = 0,   // the transport has not begun its handshake (a dialed socket may still connect)
    Handshaking = 1,  // the transport began its handshake
    Established = 2,  // handshake done; the remote peer id is known
    Closing = 3,      // failed or closed itself; its close is pending on the reactor
};

// Any value from Closing up counts as closing.
constexpr bool is_closing(ConnectionState state) {
    return static_cast<int32_t>(state) >= static_cast<int32_t>(ConnectionState::Closing);
}

// One link to a peer as its reactor sees it. Created only by
// Reactor::add_connection, used only on that reactor's loop thread, destroyed
// by the reactor once its close is finished. It owns the transport and guards
// the send path: live messages above 4 MiB are refused, more than the pause
// mark queued (2 MiB by default) pauses the connection (resumed at the mark or
// less), and a message offered while more than the send-queue limit (8 MiB by
// default) is queued closes it as a slow consumer.
class Connection final : public TransportSink {
public:
    static constexpr uint64_t kLiveMessageLimit = 4194304;
    static constexpr uint64_t kSlowConsumerLimit = 8388608;
    static constexpr uint64_t kResumeMark = 2097152;

    // Binds itself to the transport as its sink.
    Connection(uint64_t id, std::unique_ptr<Transport> transport, bool outbound, Reactor* reactor,
               ConnectionDelegate* delegate);
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Starts the transport's handshake; only while Connecting.
    void start();
    // Queues one frame on an established connection; `deadline` in steady-clock
    // ns, 0 for none. True when queued and still writable; false when refused,
    // when the connection closed, or when queued but now paused (the delegate
    // then hears on_writable(false) once).
    bool send(FrameWord word, ByteView payload, uint64_t deadline, uint64_t message_id, uint8_t priority);
    // The reactor's flush pass; false when the transport closed.
    bool flush();
    // The reactor's I/O handlers; false when the transport closed.
    bool on_readable();
    bool on_writable();
    bool on_error_event();
    // The reactor's periodic stall check; false when the transport closed.
    // Calls nothing of the delegate, so the reactor may run it over its table.
    bool check_progress(int64_t now_ns);

    // The node's not-yet-handed-over bytes for this peer plus the transport's.
    uint64_t queued_bytes() const;
    // The transport's sample with the node's pending bytes and the loss ratio
    // since the previous sample added (an invalid sample comes back as it is).
    PathStats path_stats();
    uint8_t reactor_index() const;
    std::optional<Address> remote_address() const;
    void cancel_handshake_timer();
    void set_dial_target(std::string host, uint16_t port);
    // The node's configured limit in place of the default 8 MiB; the pause
    // mark becomes a quarter of it. Loop thread, before the next send.
    void set_send_queue_limit(uint64_t limit);
    uint64_t send_queue_limit() const { return send_queue_limit_; }
    uint64_t pause_mark() const { return pause_mark_; }

    uint64_t id() const { return id_; }
    bool outbound() const { return outbound_; }
    ConnectionState state() const { return state_; }
    // The reason the connection gave when it closed itself.
    CloseReason close_reason() const { return close_reason_; }
    // All zero until established.
    const PeerId& remote_id() const { return remote_id_; }
    const std::string& dial_host() const { return dial_host_; }
    uint16_t dial_port() const { return dial_port_; }
    Transport& transport() { return *transport_; }
    const Transport& transport() const { return *transport_; }
    // The peer's shared count of bytes the node posted for sending but has not
    // yet handed to send(); the connection only reads it.
    void set_pending_bytes(std::shared_ptr<std::atomic<uint64_t>> pending) { pending_bytes_ = std::move(pending); }
    // Loop thread: bytes of posted frames that the reactor took off the
    // pending count at once and hands over one frame at a time; they count
    // as queued until their frame is released, just before its send.
    void hold_posted_bytes(uint64_t bytes) { posted_in_hand_ += bytes; }
    void release_posted_bytes(uint64_t bytes) { posted_in_hand_ -= bytes; }

    void on_handshake_started() override;
    void on_established(const PeerId& remote) override;
    // False once the connection is closing (for example after the delegate's
    // handler sent past the slow-consumer limit).
    bool on_frame(const Frame& frame) override;
    void on_path_event() override;
    void on_send_report(const SendReport& report) override;

private:
    friend class Reactor;  // keeps the handshake timer and the write-list mark

    bool after_step(bool ok);
    void fail(CloseReason reason);
    void resume_check();

    uint64_t id_;
    std::unique_ptr<Transport> transport_;
    bool outbound_;
    ConnectionState state_ = ConnectionState::Connecting;
    CloseReason close_reason_ = CloseReason::PeerClosed;
    Reactor* reactor_;
    ConnectionDelegate* delegate_;
    PeerId remote_id_;
    bool in_write_list_ = false;
    bool paused_ = false;
    bool notifying_ = false;
    std::shared_ptr<std::atomic<uint64_t>> pending_bytes_;
    uint64_t posted_in_hand_ = 0;
    uint64_t send_queue_limit_ = kSlowConsumerLimit;
    uint64_t pause_mark_ = kResumeMark;
    uint64_t handshake_timer_ = 0;
    std::string dial_host_;
    uint16_t dial_port_ = 0;
    uint64_t previous_delivered_ = 0;
    uint64_t previous_lost_ = 0;
};

}  // namespace libkvel
