#pragma once

// One connection of the UDP transport: its identity and roles, the handshake
// carried in long-header packets, establishment, every way of closing, the
// stateless reset and the anti-amplification budget. Owned by its host (the
// multiplexer) and used only on the host's reactor thread; no locks.
//
// What an established connection carries (streams, live messages,
// acknowledgements, paths, keep-alive) is in udp_connection_send.cpp,
// udp_connection_receive.cpp and udp_connection_paths.cpp.

#include "libkvel/core/bytes.h"
#include "libkvel/crypto/peer_id.h"
#include "libkvel/net/address.h"
#include "libkvel/net/close_reason.h"
#include "libkvel/net/path_stats.h"
#include "libkvel/net/transport.h"
#include "libkvel/security/security.h"
#include "libkvel/udp/ack_tracker.h"
#include "libkvel/udp/flow_control.h"
#include "libkvel/udp/keep_alive.h"
#include "libkvel/udp/live_receive_store.h"
#include "libkvel/udp/live_send_store.h"
#include "libkvel/udp/loss_recovery.h"
#include "libkvel/udp/offered_rate_meter.h"
#include "libkvel/udp/packet.h"
#include "libkvel/udp/packet_assembler.h"
#include "libkvel/udp/path_validation.h"
#include "libkvel/udp/receive_budget.h"
#include "libkvel/udp/repair_budget.h"
#include "libkvel/udp/stream_set.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace libkvel {

class UdpConnection;

namespace udp {

// What a connection reports to its host for the reactor, as socket readiness.
enum ConnectionEvent : uint32_t {
    Readable = 1,
    Writable = 2,
    Closed = 4,
};

// The codes of the Close frame and the long-header Close.
enum class CloseCode : uint64_t {
    Graceful = 0,
    Local = 1,
    ProtocolViolation = 2,
    Refused = 3,
};

}  // namespace udp

// What the host builds for each connection it creates.
struct UdpConnectionSettings {
    uint8_t congestion_control = 0;  // 1 Reno, else BBR
    int32_t initial_attempts = 3;
    int32_t first_interval_ms = 500;
    uint8_t backoff = 1;
    uint64_t receive_window = 16 * 1024 * 1024;
    udp::SharedReceiveLimit* receive_budget = nullptr;  // the host's, outlives the connection
    uint64_t unfinished_limit = 33554432;
    uint8_t repair = 1;
    uint64_t idle_timeout_ms = 45000;
};

// The owner of a connection, as the connection calls it (on the owner's thread).
class UdpConnectionHost {
public:
    virtual ~UdpConnectionHost() = default;
    // kDatagramSize writable bytes in the send batch; valid until submit_datagram.
    virtual uint8_t* acquire_datagram() = 0;
    // Queues the datagram built in the acquired room.
    virtual void submit_datagram(const Address& destination, size_t length) = 0;
    // Queues a datagram whose sealing waits (prepare_short_packet filled
    // `packet`): the host seals it before it leaves and at the latest in
    // seal_unsealed. This default seals it at once.
    virtual void submit_unsealed(const Address& destination, const udp::UnsealedPacket& packet, size_t length) {
        udp::seal_short_packets(&packet, 1);
        submit_datagram(destination, length);
    }
    // Seals every datagram submit_unsealed queued; the connection calls it
    // before anything can end its session or free what its packets read.
    virtual void seal_unsealed() {}
    // As seal_unsealed, for a host that may leave packets sealing on other
    // threads meanwhile (it seals them before any received datagram is
    // handled, before any connection ends, and before they leave).
    virtual void hand_off_unsealed() { seal_unsealed(); }
    // ORs event bits into the report for the connection's handle.
    virtual void notify(UdpConnection& connection, uint32_t events) = 0;
    virtual void reset_token(uint64_t connection_id, uint8_t out[udp::kResetTokenSize]) = 0;
    virtual void on_path_changed(UdpConnection& connection) = 0;
    // The host's sending rounds (one pass of its loop each): in one round a
    // connection builds at most `bytes` of data packets (0: no bound), then
    // asks to be called again at once and lets the host serve its other
    // connections and its tasks first. `number` changes when a round begins.
    struct SendRound {
        uint64_t number = 0;
        uint64_t bytes = 0;
    };
    virtual SendRound send_round() const { return {}; }
};

class UdpConnection final : public udp::FrameSink {
public:
    enum class State { Handshaking, Established, Closed };
    enum class Role { Dialer, Acceptor };

    // A dialer that has sent its Initial, or one already Closed with
    // HandshakeFailed when its handshaker could not begin. Never null.
    static std::unique_ptr<UdpConnection> create_dialer(UdpConnectionHost& host, const SecurityProvider& provider,
                                                        const Address& path, uint64_t local_id, int64_t now,
                                                        const UdpConnectionSettings& settings);
    // An acceptor for a parsed Initial, or null when the Initial breaks the id
    // rule or its handshake message cannot be answered. Sends nothing until
    // start_accepted.
    static std::unique_ptr<UdpConnection> create_acceptor(UdpConnectionHost& host, const SecurityProvider& provider,
                                                          const Address& path, const udp::LongHeader& initial,
                                                          uint64_t bytes_received, bool token_valid, int64_t now,
                                                          const UdpConnectionSettings& settings);
    ~UdpConnection();
    UdpConnection(const UdpConnection&) = delete;
    UdpConnection& operator=(const UdpConnection&) = delete;

    void start_accepted(int64_t now);
    // One received datagram; the bytes may be changed in place (opening).
    // Datagrams above the transport's size are ignored, neither held nor
    // counted toward the anti-amplification allowance.
    void on_datagram(uint8_t* bytes, size_t length, const Address& from, int64_t now);
    // Opening a read batch ahead, on other threads, before any of it is
    // handled: the session short packets open with now (null while there is
    // none or once closed: such datagrams go to on_datagram), and the number
    // their packet numbers expand against. Expanding a whole batch against
    // the number from before it is sound: the sender encodes each number
    // against the largest it has seen acknowledged, which is no later.
    const Session* session_for_opening() const { return state_ == State::Closed ? nullptr : session_.get(); }
    uint64_t expected_packet_number() const { return acks_.expected(); }
    // on_datagram for a short-header datagram that open_short_packet_ahead
    // already read and opened with session_for_opening().
    void on_opened_datagram(uint8_t* bytes, size_t length, const Address& from, int64_t now,
                            const udp::OpenedShortPacket& opened);
    void on_timer(int64_t now);
    // When on_timer wants to run next; none when nothing is scheduled.
    std::optional<int64_t> next_deadline() const;
    // The read batch ended: send what the datagrams asked for and allowed
    // (one pump for the batch). Every datagram handed over is followed by it.
    void end_of_batch(int64_t now);
    // A datagram of this connection's circuit came from another address.
    void probe_address(const Address& from, int64_t now);

    // The node's close: graceful (LocalClose, PeerClosed), immediate
    // (ReactorShutdown: code 0; anything else, or still handshaking: code 1).
    void close(CloseReason reason, int64_t now);
    // The host's close: sends `code` and enters Closed with `reason`.
    void close_with(int64_t now, CloseReason reason, udp::CloseCode code);
    // Nothing of this side's data waits for an acknowledgement.
    bool is_drained() const;
    // The transport is gone: received data has nowhere to go.
    void stop_receiving();

    State state() const { return state_; }
    Role role() const { return role_; }
    CloseReason close_reason() const { return close_reason_; }
    uint64_t local_id() const { return local_id_; }
    uint64_t remote_id() const { return remote_id_; }
    const Address& path() const { return path_; }
    const PeerId& peer_id() const { return peer_id_; }
    const Session* session() const { return session_.get(); }
    bool heard_from_peer() const { return heard_; }
    bool accepted() const { return accepted_; }
    bool has_peer_reset_token() const { return has_peer_token_; }
    bool confirmed() const { return confirmed_; }
    bool validated() const { return validated_; }
    bool receiving() const { return receiving_; }
    uint64_t handle() const { return handle_; }
    void set_handle(uint64_t handle) { handle_ = handle; }
    // Events collected since the last take (the transport's view).
    uint32_t take_events() {
        uint32_t e = delivered_events_;
        delivered_events_ = 0;
        return e;
    }
    const udp::LossRecovery& loss_recovery() const { return recovery_; }
    // Bytes sent to and received from the path while it was not validated
    // (anti-amplification).
    uint64_t unvalidated_bytes_sent() const { return bytes_sent_; }
    uint64_t unvalidated_bytes_received() const { return bytes_received_; }
    // Bytes of the datagrams held until the session exists.
    size_t early_packet_bytes() const;
    uint32_t handshake_packets_sent() const { return handshakes_sent_; }
    int32_t attempts() const { return attempts_; }

    // ---- Established traffic: sending (udp_connection_send.cpp).

    // A reliable message on the stream of its frame type. False, queuing
    // nothing, unless established and not closing.
    bool send_message(FrameWord word, ByteView payload);
    // A live message with an absolute deadline (steady-clock ns); tag 0 asks
    // for no completion notice; priority classes above 3 count as 3.
    bool send_live(FrameWord word, ByteView payload, uint64_t deadline, uint64_t tag, uint8_t priority);
    // Sends what the limits allow, then reports events to the host.
    void flush(int64_t now);
    // An acknowledgement-only packet when anything was received.
    void send_ack_now(int64_t now);
    // One short-header packet; its size, 0 when nothing was sent.
    size_t build_packet(int64_t now, bool with_streams, bool probe, bool force_ack, bool keep_alive);
    // Live and stream bytes not yet sent or declared lost.
    uint64_t queued_bytes() const;
    // How tagged live messages ended; the transport takes them.
    std::vector<udp::LiveCompletion>& completions() { return live_send_.completions(); }
    void set_has_queued(bool queued) { has_queued_ = queued; }
    // Bytes per second, 0 for none; bandwidth probes stop while a cap is set.
    void set_rate_cap(uint64_t bytes_per_second);
    // The idle shrink: settled send records and their rings, the live send
    // store, and the receive buffers.
    void trim(int64_t now);

    // ---- receiving (udp_connection_receive.cpp).

    // One short-header datagram (opened in place).
    void on_packet(uint8_t* bytes, size_t length, const Address& from, int64_t now);
    // The rest of on_packet once the header is read and the packet opened.
    void on_opened_packet(uint8_t* bytes, size_t length, const Address& from, int64_t now,
                          const udp::OpenedShortPacket& opened);
    // The frames of one opened packet; false for a protocol violation.
    bool process_frames(const uint8_t* plain, size_t length, int64_t now, bool& ack_eliciting, bool& dropped);
    // Hands complete messages to the sink, streams in send order with the
    // live messages after classes 0 and 1. False when the sink answered
    // false or the connection closed for a violation; it may stop early
    // (with Readable pending) when the sink changed the streams under it.
    bool deliver_messages(int64_t now, TransportSink& sink);
    const udp::ReceiveWindow& receive_window() const { return window_; }

    // ---- paths, timer and statistics (udp_connection_paths.cpp).

    // After a local network change: the peer should hear from us at once.
    void send_ping_and_flush(int64_t now);
    PathStats path_stats() const;
    // A path change or a peer probing a new path, once.
    bool take_path_event() {
        const bool event = path_event_;
        path_event_ = false;
        return event;
    }
    void on_peer_moved(const Address& from, size_t datagram_length, int64_t now);
    void on_path_response(int64_t now);

    // udp::FrameSink, from the loss recovery.
    void on_frames_acked(const udp::FrameRing& frames, size_t first, size_t count) override;
    void on_frames_lost(const udp::FrameRing& frames, size_t first, size_t count) override;
    bool has_pending() const override;

private:
    UdpConnection(UdpConnectionHost& host, const Address& path, Role role, uint64_t local_id, uint64_t remote_id,
                  int64_t now, const UdpConnectionSettings& settings);

    void send_initial(int64_t now);
    void send_handshake(int64_t now);
    void send_close(int64_t now, udp::CloseCode code);
    // Room the anti-amplification budget leaves for one more datagram.
    size_t send_budget() const;
    void count_sent(size_t bytes);
    // A short header for the next packet number; its length.
    size_t write_next_short_header(uint8_t* buffer) const;
    // Seals the packet built in `buffer` and queues it, when the budget
    // leaves room for it; false (nothing sent) otherwise.
    bool seal_and_submit(uint8_t* buffer, size_t header, size_t frames, bool ack_eliciting, int64_t now);

    void on_long_header(const uint8_t* bytes, size_t length, int64_t now);
    void on_handshake_message(const udp::LongHeader& packet, int64_t now);
    void establish(std::unique_ptr<Session> session, const PeerId& peer, int64_t now);
    // An unusable short datagram: a stateless reset, or dropped.
    void check_reset(const uint8_t* bytes, size_t length, bool violation, int64_t now);
    void dial_timer(int64_t now);
    void enter_closed(CloseReason reason, bool quiet);
    // Sends as much as window, pacing and credit allow; finishes a graceful
    // close once everything sent is acknowledged.
    void pump(int64_t now);
    void report_events();

    // Sending helpers.
    bool stream_may_send_new() const;
    bool streams_hold_new_data() const;
    uint64_t lost_bytes_waiting() const;
    uint32_t estimate_packet(int64_t now) const;
    void live_tick(int64_t now);
    uint64_t half_srtt() const;
    void send_keep_alive(int64_t now);
    // A pending acknowledgement the budget toward an unproven path cannot carry yet.
    bool ack_held_by_budget() const;
    void send_bandwidth_probes(int64_t now);
    void note_sent(int64_t now, size_t length, bool ack_eliciting);
    // Receiving helpers.
    bool may_migrate() const;
    bool on_stream_frame(const udp::StreamFields& frame, int64_t now, bool& dropped);
    bool on_live_frame(const udp::ParsedFrame& frame, int64_t now, bool& dropped);
    bool deliver_live(int64_t now, TransportSink& sink, bool& stop);
    void protocol_violation(int64_t now);
    // Paths and timers.
    void start_challenge(const Address& to, int64_t now);
    void send_challenge(int64_t now);
    void on_path_challenge(uint64_t data, uint8_t flags, int64_t now);
    void restart_for_new_path(int64_t now);
    void challenge_timer(int64_t now);
    void established_timer(int64_t now);

    UdpConnectionHost& host_;
    Address path_;
    Role role_;
    uint64_t local_id_;
    uint64_t remote_id_;
    uint64_t handle_ = 0;
    UdpConnectionSettings settings_;

    State state_ = State::Handshaking;
    CloseReason close_reason_ = CloseReason::LocalClose;
    uint32_t pending_events_ = 0;
    uint32_t delivered_events_ = 0;
    bool heard_ = false;
    bool closing_ = false;
    bool receiving_ = true;
    bool close_sent_ = false;

    std::unique_ptr<Handshaker> handshaker_;
    std::unique_ptr<Session> session_;
    PeerId peer_id_;
    Bytes pending_message_;
    uint8_t outbound_index_ = 0;
    uint8_t expected_index_ = 1;
    bool accepted_ = false;
    bool confirmed_ = false;
    bool retry_used_ = false;
    Bytes token_;
    int32_t attempts_ = 0;
    int32_t max_attempts_ = 1;
    bool backoff_ = true;
    int64_t interval_ = 0;
    int64_t dial_deadline_ = 0;
    int64_t last_send_ = 0;
    int64_t last_handshake_send_ = 0;
    int64_t last_receive_ = 0;
    uint32_t handshakes_sent_ = 0;
    uint32_t initials_sent_ = 0;

    bool validated_ = false;
    uint64_t bytes_received_ = 0;
    uint64_t bytes_sent_ = 0;

    std::vector<Bytes> early_packets_;
    std::array<uint8_t, udp::kResetTokenSize> peer_token_{};
    bool has_peer_token_ = false;
    bool token_delivered_ = false;

    udp::LossRecovery recovery_;

    // ---- Established traffic.
    udp::StreamSet streams_;
    udp::LiveSendStore live_send_;
    udp::LiveReceiveStore live_receive_;
    udp::OfferedRateMeter offered_rate_;
    udp::LossRateEstimator loss_rate_;
    // Where the estimate last started over (a new path).
    udp::LossTotals loss_base_;
    udp::ReceiveBudget budget_{settings_.receive_budget};
    udp::AckTracker acks_;
    udp::ReceiveWindow window_{settings_.receive_window};
    udp::SendCredit credit_;
    udp::OwedControl owed_;
    udp::PathValidation paths_;
    udp::KeepAliveSchedule keep_alive_{settings_.idle_timeout_ms};
    bool has_queued_ = false;
    bool last_packet_had_data_ = false;
    // A packet of the current read batch was processed: end_of_batch pumps.
    bool pump_at_batch_end_ = false;
    // Inside pump's loop: packets go to the host unsealed, to be sealed as a
    // batch (host_.seal_unsealed) before the loop's end.
    bool defer_seals_ = false;
    // What pump built in the host's current send round, and when the round's
    // share ran out with data still sendable (0: it did not).
    uint64_t round_number_ = 0;
    uint64_t round_sent_ = 0;
    int64_t round_yield_ = 0;
    uint64_t rate_cap_ = 0;
    int64_t last_ack_eliciting_send_ = 0;
    int64_t first_unanswered_ = 0;
    int64_t last_data_ = 0;
    // An acknowledgement that did not fit the anti-amplification budget waits
    // until the budget reaches this; 0 when none waits. Until then the timer
    // is not due for it: it rides on the next packet the budget allows.
    size_t ack_needs_budget_ = 0;
    // The live send store's next deadline as of the last pump; 0 for none.
    int64_t live_deadline_ = 0;
    // Of the packet being processed.
    bool out_of_order_data_ = false;
    bool response_matched_ = false;
    // The peer's challenges.
    bool answered_challenge_ = false;
    uint64_t last_challenge_answered_ = 0;
    bool path_event_ = false;
};

}  // namespace libkvel
