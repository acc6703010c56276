#pragma once

// One connection of the UDP transport: its identity and roles, the handshake
// carried in long-header packets, establishment, every way of closing, the
// stateless reset and the anti-amplification budget. Owned by its host (the
// multiplexer) and used only on the host's reactor thread; no locks.
//
// The established connection's streams, live messages, acknowledgements,
// paths and keep-alive hang off the hooks marked "established traffic":
// until they exist a connection sends only what its handshake and its close
// need (a Ping, its reset token and a Close) and reads only those frames.

#include "libkvel/core/bytes.h"
#include "libkvel/crypto/peer_id.h"
#include "libkvel/net/address.h"
#include "libkvel/net/close_reason.h"
#include "libkvel/security/security.h"
#include "libkvel/udp/loss_recovery.h"
#include "libkvel/udp/packet.h"
#include "libkvel/udp/range_set.h"
#include "libkvel/udp/receive_budget.h"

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
    // ORs event bits into the report for the connection's handle.
    virtual void notify(UdpConnection& connection, uint32_t events) = 0;
    virtual void reset_token(uint64_t connection_id, uint8_t out[udp::kResetTokenSize]) = 0;
    virtual void on_path_changed(UdpConnection& connection) = 0;
};

class UdpConnection {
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
    void on_datagram(uint8_t* bytes, size_t length, const Address& from, int64_t now);
    void on_timer(int64_t now);
    // When on_timer wants to run next; none when nothing is scheduled.
    std::optional<int64_t> next_deadline() const;
    // The read batch ended: send what the datagrams asked for.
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
    // Bytes sent to the path while it was not validated (anti-amplification).
    uint64_t unvalidated_bytes_sent() const { return bytes_sent_; }
    uint32_t handshake_packets_sent() const { return handshakes_sent_; }
    int32_t attempts() const { return attempts_; }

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
    void on_short_header(uint8_t* bytes, size_t length, int64_t now);
    // An unusable short datagram: a stateless reset, or dropped.
    void check_reset(const uint8_t* bytes, size_t length, bool violation, int64_t now);
    void dial_timer(int64_t now);
    void enter_closed(CloseReason reason, bool quiet);
    // Established traffic: sends what is owed (a Ping, the reset token) and
    // finishes a graceful close once everything sent is acknowledged.
    void pump(int64_t now);
    void report_events();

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
    bool token_owed_ = false;
    bool ping_owed_ = false;

    udp::LossRecovery recovery_;
    uint64_t next_packet_number_ = 0;
    uint64_t largest_received_ = 0;
    bool any_received_ = false;
    udp::RangeSet received_;  // packet numbers that opened
};

}  // namespace libkvel
