#pragma once

// All UDP connections of one reactor over one bound socket: routing by
// destination connection id, accepts with the ceiling, Retry and refusal,
// dials (direct and over a relay circuit), stateless resets, the reset and
// address-validation tokens, the connections' timers, splices of relayed
// connections when this node is the relay, and the handler of datagrams that
// are not the transport's. Reactor loop thread only; nothing here locks
// (the splices' byte meters are the one shared, atomic, piece).

#include "libkvel/net/circuit.h"
#include "libkvel/net/udp_mux.h"
#include "libkvel/security/security.h"
#include "libkvel/udp/datagram_batch.h"
#include "libkvel/udp/receive_budget.h"
#include "libkvel/core/work_pool.h"
#include "libkvel/udp/udp_connection.h"
#include "libkvel/udp/udp_transport_config.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

namespace libkvel {

class UdpTransport;

// A token bucket: bytes for a splice leg, key agreements for new
// connections. Rate 0 takes everything.
struct TokenBucket {
    double rate = 0;   // per second
    double burst = 0;
    double tokens = 0;
    int64_t last_refill = 0;

    bool take(size_t size, int64_t now);
    // When the bucket will cover `size` (now when it already does).
    int64_t ready_at(size_t size, int64_t now) const;
};

// One direction of a relayed connection forwarded by this node.
struct SpliceLeg {
    Address source;       // where this direction's datagrams are expected from
    Address destination;  // where they go
    uint64_t source_connection = 0;  // this node's connection to the source (reactor id)
    uint64_t destination_connection = 0;
    std::shared_ptr<ByteMeter> meter;
    int64_t next_move_report = 0;
    TokenBucket bucket;
    std::deque<Bytes> queue;
    size_t queued_bytes = 0;
    size_t queue_limit = 0;
};

class UdpMultiplexer final : public UdpMux, public UdpConnectionHost {
public:
    // Steady-clock nanoseconds; tests pass a virtual clock.
    using Clock = std::function<int64_t()>;

    // Accepting a first handshake message costs a key agreement. New
    // connections may take this many at once and this many more each second:
    // a flood costs at most that much work a second, while a crowd of honest
    // dialers arriving together (clients coming back to a restarted server)
    // gets in at once, and whoever is turned away gets in on a later try of
    // its dial schedule. Counted in time, since how many Initials one read
    // finds says nothing about the load.
    static constexpr size_t kHandshakeBurst = 512;
    static constexpr size_t kHandshakesPerSecond = 512;
    // So that no pass stalls the other connections for long, one read pass
    // (or one service pass) makes at most this many; the Initials beyond it
    // that the budget admits wait, copied, for the next passes, which come at
    // once. At most a burst's worth waits.
    static constexpr size_t kHandshakesPerRead = 8;

    // Takes the bound socket over (made non-blocking, closed with the
    // multiplexer). The delegate and the provider outlive it.
    // congestion_control: 1 Reno, else BBR.
    UdpMultiplexer(SOCKET socket, SocketFamily family, UdpMuxDelegate& delegate, const SecurityProvider& provider,
                   const UdpTransportConfig& config, uint8_t congestion_control, Clock clock = {});
    ~UdpMultiplexer() override;
    UdpMultiplexer(const UdpMultiplexer&) = delete;
    UdpMultiplexer& operator=(const UdpMultiplexer&) = delete;

    // UdpMux, from the reactor.
    SOCKET socket() const override { return socket_; }
    int64_t next_timeout(int64_t cap_ms) override;
    bool on_readable() override;
    void service() override;
    void flush_batch() override;
    void close_all() override;
    // Frees the loop thread's chunk pool, where the connections' stream
    // chunks went when they were destroyed.
    LoopEndHook loop_end_hook() const override;
    SocketFamily family() const override { return family_; }
    std::unique_ptr<Transport> dial(const Address& remote, const UdpDialOptions& options) override;
    std::unique_ptr<Transport> dial_over_circuit(const Address& relay, uint64_t circuit_id,
                                                 ForwardedCircuit circuit) override;
    bool accept_over_circuit(uint64_t circuit_id, const Address& relay, uint64_t connection_id,
                             ForwardedCircuit circuit) override;
    std::optional<CircuitLeg> find_circuit_connection(uint64_t connection_id) override;
    bool splice(uint64_t circuit_id, const CircuitLeg& first, const CircuitLeg& second,
                std::shared_ptr<ByteMeter> meter, uint64_t rate, uint64_t burst) override;
    void forget_circuit(uint64_t circuit_id) override;
    void send_raw(const Address& to, Bytes bytes) override;
    void set_datagram_handler(DatagramHandler handler) override { handler_ = std::move(handler); }
    void on_network_change() override;

    // UdpConnectionHost, from the connections.
    uint8_t* acquire_datagram() override;
    void submit_datagram(const Address& destination, size_t length) override;
    // The packets wait in unsealed_ and are sealed before the batch leaves,
    // their header masks sharing passes of the cipher. With crypto workers
    // each run of a few packets goes to them as soon as it is built, while
    // this thread builds the next, and seal_unsealed seals the rest here and
    // waits for theirs; without workers (crypto_workers 0) it seals them all.
    void submit_unsealed(const Address& destination, const udp::UnsealedPacket& packet, size_t length) override;
    void seal_unsealed() override;
    // Seals here what no run holds and leaves the runs on the workers.
    void hand_off_unsealed() override;
    void notify(UdpConnection& connection, uint32_t events) override;
    void reset_token(uint64_t connection_id, uint8_t out[udp::kResetTokenSize]) override;
    void on_path_changed(UdpConnection& connection) override;
    // A round begins with each service pass.
    SendRound send_round() const override { return {send_round_, config_.round_send_bytes}; }

    // From the transports.
    void reschedule(UdpConnection& connection);
    // The transport is gone: the connection closes and drains, or goes.
    void detach(UdpConnection& connection);
    // The live connection with that id, if it is still this one's.
    UdpConnection* find(uint64_t id, const UdpConnection* expected = nullptr);
    int64_t now() const { return clock_(); }

    // Routes one datagram (the bytes may be changed in place).
    void handle_datagram(uint8_t* bytes, size_t length, const Address& sender, int64_t now);
    // Routes one datagram that open_ahead may have opened already.
    void handle_datagram(uint8_t* bytes, size_t length, const Address& sender, int64_t now,
                         const UdpConnection* opened_for, const udp::OpenedShortPacket& opened);

    // The address-validation token for (sender, destination id) under `secret`.
    static void address_token(const std::array<uint8_t, 32>& secret, const Address& sender, uint64_t destination_id,
                              uint8_t out[32]);
    const std::array<uint8_t, 32>& current_secret() const { return secret_; }

    size_t connection_count() const { return records_.size(); }
    bool is_lingering(uint64_t id) const;
    // Waits for the batch in flight, if any, to be counted.
    udp::BatchCounters send_counters();
    const udp::BatchCounters& receive_counters() const { return receive_batch_.counters(); }
    const udp::UdpOffload& offload() const { return offload_; }
    size_t splice_queue_bytes(uint64_t leg_id) const;

private:
    struct Record {
        std::unique_ptr<UdpConnection> connection;
        int64_t linger_deadline = 0;
        int64_t armed_deadline = 0;
        bool armed = false;
        bool touched = false;
        ForwardedCircuit circuit;
    };
    struct PendingAccept {
        Address relay;
        uint64_t connection_id = 0;
        int64_t expiry = 0;
        ForwardedCircuit circuit;
    };

    // Every connection draws on this multiplexer's shared receive budget.
    UdpConnectionSettings settings(int32_t attempts, int32_t interval_ms, bool backoff);
    std::optional<uint64_t> allocate_id();
    bool id_in_use(uint64_t id) const;
    void accept(uint8_t* bytes, size_t length, const Address& sender, int64_t now);
    void accept_relayed(const udp::LongHeader& initial, const Address& sender, int64_t now);
    void forward_spliced(SpliceLeg& leg, uint64_t leg_id, const uint8_t* bytes, size_t length, const Address& sender,
                         int64_t now);
    void drain_splices(int64_t now);
    bool allow_stateless_reply(int64_t now);
    void send_long_close(const udp::LongHeader& initial, const Address& to);
    // A Retry carrying the address-validation token for (to, the Initial's id).
    void send_retry(const udp::LongHeader& initial, const Address& to);
    void rotate_secret(int64_t now);
    // Reads and opens the short packets of the established connections in
    // ahead_ before any is handled: on the pool with crypto workers, else
    // here, the header masks batched either way.
    void open_ahead();
    // Reads the socket into every free slot of the read batch; true when the
    // slots ran out (or errors went on) with datagrams possibly left.
    bool read_ahead();
    // Handles held slots until the bytes or datagrams left are used (at
    // least one slot), the senders holding the fewest bytes first and each
    // sender's slots in the order they came; takes what it used off both.
    // True when it handled a sender other than the one holding most.
    bool handle_held(int64_t now, uint64_t& bytes_left, size_t& datagrams_left);
    // Ends the read batch of every connection that took datagrams since the last.
    void end_batches(int64_t now);
    // Whether a held datagram is for a connection with less than a round
    // queued to send.
    bool holds_light_datagram() const;
    void arm_timer(uint64_t id, Record& record);
    void compact_timers();
    void flush_events();
    void remove_connection(uint64_t id);
    std::unique_ptr<UdpTransport> make_transport(UdpConnection& connection, bool relayed);

    SOCKET socket_;
    SocketFamily family_;
    UdpMuxDelegate& delegate_;
    const SecurityProvider& provider_;
    UdpTransportConfig config_;
    uint8_t congestion_control_;
    Clock clock_;
    udp::SharedReceiveLimit receive_budget_;

    std::unordered_map<uint64_t, Record> records_;
    std::unordered_map<uint64_t, PendingAccept> pending_accepts_;
    std::unordered_map<uint64_t, SpliceLeg> splices_;
    std::vector<uint64_t> splice_waiting_;
    // Min-heap of (deadline, id); entries that no longer match their record are stale.
    std::vector<std::pair<int64_t, uint64_t>> timers_;
    std::vector<std::pair<uint64_t, uint32_t>> events_;
    std::vector<uint64_t> touched_;

    udp::UdpOffload offload_;
    udp::SendBatch send_batch_;
    WorkPool* crypto_pool_ = nullptr;  // null: seal on this thread as packets are built
    // The packets of one send batch that wait for sealing, and the feed
    // that hands their runs to the workers.
    static constexpr size_t kMaxRuns = 33;
    static constexpr uint16_t kSendRun = UINT16_MAX;  // a run that only sends
    struct SealRound {
        // Never grows past its first capacity: the workers read it while
        // more packets are added.
        std::vector<udp::UnsealedPacket> unsealed;
        size_t fed = 0;  // unsealed[0, fed) went to feed or was sealed here
        // Where each run of the feed starts in unsealed (runs need not
        // follow each other: a pump's last few are sealed here).
        std::array<uint16_t, kMaxRuns> starts{};
        // The runs not yet returned, plus kFilling until the batch is
        // handed off: the run that brings it to zero sends the batch.
        std::atomic<int64_t> left{kFilling};
        UdpMultiplexer* owner = nullptr;
        // After unsealed, so that it goes first: its destructor waits for
        // the pieces still out.
        std::optional<WorkPool::Feed> feed;
    };
    static constexpr int64_t kFilling = int64_t{1} << 40;
    // Ends a round whose runs have all returned.
    static void reset_round(SealRound& round);
    // With crypto workers, a batch whose runs are still on the workers when
    // it is to leave goes to in_flight_batch_ (its round in
    // rounds_[1 - filling_]), and the worker that seals its last run sends
    // it, while the loop goes on building the next into send_batch_; that
    // one leaves only once the batch in flight has. Everything waiting is
    // sealed (seal_unsealed) before anything its packets read can change:
    // before a received datagram is handled and before a connection ends.
    std::array<SealRound, 2> rounds_;
    size_t filling_ = 0;  // the round of send_batch_
    bool in_flight_ = false;
    std::optional<udp::SendBatch> in_flight_batch_;
    void seal_tail(SealRound& round);
    // Waits for the batch in flight (its leftover runs taken here) and sends it.
    void send_in_flight();
    void send(udp::SendBatch& batch);
    // Above zero while received datagrams are handled: nothing is left
    // sealing on the workers then.
    int handling_ = 0;
    // next_timeout's wait, the batch in flight aside.
    int64_t next_wait(int64_t cap_ms);
    WorkPool::Ledger opening_ledger_;  // whether the workers pay for opening received batches
    udp::ReceiveBatch receive_batch_;
    // Slots of receive_batch_ read and not yet handled, in the order they came.
    std::vector<uint8_t> held_;
    bool read_this_pass_ = false;
    // One received datagram while a read batch is opened ahead: where it
    // came from, and the connection whose session read and opened it (null
    // when none did; open_ahead fills it).
    struct AheadDatagram {
        const Address* sender = nullptr;
        const UdpConnection* connection = nullptr;
    };
    std::vector<AheadDatagram> ahead_;
    std::vector<udp::ShortPacketToOpen> opening_;  // beside ahead_, one each

    std::array<uint8_t, 32> secret_{};
    std::array<uint8_t, 32> previous_secret_{};
    int64_t last_rotation_ = 0;
    std::array<uint8_t, 32> reset_key_{};

    DatagramHandler handler_;
    std::mt19937_64 random_;
    int64_t limiter_window_ = 0;
    uint32_t limiter_count_ = 0;
    // Initials admitted by the budget beyond their pass's share, oldest first.
    struct DeferredInitial {
        Bytes bytes;
        Address sender;
    };
    std::deque<DeferredInitial> deferred_initials_;
    bool replaying_initial_ = false;
    void accept_deferred(int64_t now);
    size_t handshakes_left_ = kHandshakesPerRead;
    uint64_t send_round_ = 1;
    // The last service pass left the round as it was (see service).
    bool round_held_ = false;
    uint64_t round_bytes_ = 0;  // submitted since the round began, by every connection
    // Key agreements new connections may still make.
    TokenBucket handshake_budget_{static_cast<double>(kHandshakesPerSecond), static_cast<double>(kHandshakeBurst),
                                  static_cast<double>(kHandshakeBurst), 0};
};

}  // namespace libkvel
