#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <vector>

#include "libkvel/udp/loss_recovery.h"
#include "libkvel/udp/range_set.h"

// A deterministic discrete-event simulator of a bottleneck path for the UDP
// transport's loss recovery, pacing and congestion controllers: a fake
// clock, a bottleneck of a given rate with a drop-tail queue, one-way
// delays, random and burst loss, reordering, and receivers that answer with
// real Ack frames. No sockets and no sleeping: a simulated minute runs in a
// fraction of a second. Single-threaded; one run per Simulator.
namespace libkvel::udp::testing {

inline constexpr int64_t kMs = 1000000;
inline constexpr int64_t kSecond = 1000 * kMs;

struct LinkConfig {
    uint64_t rate = 1250000;       // bottleneck, bytes per second
    int64_t delay = 20 * kMs;      // one-way propagation of data packets
    int64_t return_delay = -1;     // one-way delay of acknowledgements; -1: the same as delay
    uint64_t queue_bytes = 0;      // drop-tail limit; 0: one round trip's worth of bytes
    uint32_t loss_ppm = 0;         // random loss, parts per million
    // Burst loss (Gilbert-Elliott): per packet, the chance of entering a
    // bad state, in which every packet is lost, and of leaving it.
    uint32_t burst_enter_ppm = 0;
    uint32_t burst_leave_ppm = 500000;
    uint32_t reorder_ppm = 0;      // chance that a packet is held back
    int64_t reorder_delay = 0;     // by this long
    uint64_t seed = 1;
};

struct FlowConfig {
    int controller = 0;        // 1 Reno, else BBR
    uint64_t bytes = 0;        // bytes to transfer; 0: unlimited
    uint64_t app_rate = 0;     // offered load in bytes per second; 0: as fast as allowed
    int64_t app_interval = 10 * kMs;  // an app-limited flow writes app_rate * interval at a time
    int64_t start = 0;
    uint64_t id = 1;           // the controller's seed
    uint64_t max_rate = 0;     // the sender's configured maximum pacing rate, bytes per second
    uint32_t payload = 1180;   // stream bytes per 1220-byte packet
};

class Simulator;

// One sender and its receiver across the shared bottleneck. The sender
// plays the connection's part around a real LossRecovery: the send loop
// with its window, pacing and app-limited reports, probes and time-outs,
// retransmission of lost stream bytes. Each data packet carries one
// stream-data frame record whose spare aux field holds its packet number.
class Flow : private FrameSink {
public:
    static constexpr uint32_t kPacketSize = 1220;

    struct Stats {
        uint64_t packets_sent = 0;
        uint64_t bytes_sent = 0;
        uint64_t retransmitted_bytes = 0;
        uint64_t link_drops = 0;         // packets the path lost
        uint64_t declared_lost = 0;      // packets the recovery declared lost (any way)
        uint64_t repeated_losses = 0;    // a packet declared lost twice: a fault
        uint64_t lost_but_arrived = 0;   // declared lost although the path delivered it
        uint64_t probes = 0;
        uint64_t timeouts = 0;
        std::vector<int64_t> timeout_times;
        bool gave_up = false;
        int64_t gave_up_at = 0;
        int64_t finished_at = 0;         // the receiver holds every byte (finite flows)
        uint64_t acks = 0;
    };

    LossRecovery& recovery() { return *recovery_; }
    const LossRecovery& recovery() const { return *recovery_; }
    const Stats& stats() const { return stats_; }
    const FlowConfig& config() const { return config_; }
    // Stream bytes the receiver holds, each counted once.
    uint64_t received_bytes() const { return received_bytes_; }
    bool finished() const { return stats_.finished_at != 0; }
    // Called after every acknowledgement the sender processed.
    void set_ack_observer(std::function<void(Flow&, int64_t now)> observer) { observer_ = std::move(observer); }

private:
    friend class Simulator;

    struct Piece {
        uint64_t offset;
        uint32_t length;
    };

    Flow(Simulator& sim, const FlowConfig& config, size_t index);

    // FrameSink.
    void on_frames_acked(const FrameRing& frames, size_t first, size_t count) override;
    void on_frames_lost(const FrameRing& frames, size_t first, size_t count) override;
    bool has_pending() const override;

    void start(int64_t now);
    void app_write(int64_t now);
    void wake(int64_t now);
    void pump(int64_t now);
    bool has_data() const;
    void send_data(int64_t now);
    void send_probe(int64_t now);
    void send_padding(int64_t now);
    void transmit(int64_t now, uint64_t offset, uint32_t length, bool data, bool retransmission);
    void schedule_wake(int64_t now);
    void on_ack_frame(int64_t now, const std::vector<uint8_t>& frame);

    // Receiver.
    void receive(int64_t now, uint64_t pn, uint64_t offset, uint32_t length, bool data);
    void send_ack(int64_t now);

    Simulator& sim_;
    FlowConfig config_;
    size_t index_;
    std::unique_ptr<LossRecovery> recovery_;
    std::function<void(Flow&, int64_t)> observer_;
    Stats stats_;

    uint64_t next_offset_ = 0;
    uint64_t offered_ = 0;  // bytes the application has written so far
    std::vector<Piece> retransmit_;  // lost pieces, oldest first
    size_t retransmit_head_ = 0;
    uint64_t retransmit_bytes_ = 0;
    RangeSet acked_;  // stream bytes known delivered
    std::vector<uint8_t> loss_marks_;  // per packet number: declared lost
    std::vector<uint8_t> dropped_;     // per packet number: the path lost it
    int64_t scheduled_wake_ = 0;
    bool stopped_ = false;

    RangeSet received_pns_;
    RangeSet received_stream_;
    uint64_t received_bytes_ = 0;
    uint64_t largest_received_ = 0;
    bool any_received_ = false;
    int64_t largest_received_at_ = 0;
    uint32_t unacked_eliciting_ = 0;
    int64_t ack_deadline_ = 0;
};

class Simulator {
public:
    explicit Simulator(const LinkConfig& link);
    ~Simulator();

    Flow& add_flow(const FlowConfig& config);
    Flow& flow(size_t i) { return *flows_[i]; }
    size_t flow_count() const { return flows_.size(); }

    int64_t now() const { return now_; }
    // Runs events until the clock reaches end or nothing is left.
    void run_until(int64_t end);
    // Runs fn at time t (for path changes during a run).
    void at(int64_t t, std::function<void()> fn);

    // May be changed during a run (from at()): a new rate, delay or loss
    // applies to packets that reach the bottleneck afterwards.
    LinkConfig& link() { return link_; }
    // Bytes the bottleneck has carried (all flows, drops excluded).
    uint64_t link_bytes() const { return link_bytes_; }
    // The round trip of an empty path, serialization of one packet included.
    int64_t base_rtt() const;

private:
    friend class Flow;

    struct Event {
        int64_t time;
        uint64_t seq;
        std::function<void()> fn;
        bool operator>(const Event& o) const { return time != o.time ? time > o.time : seq > o.seq; }
    };

    void schedule(int64_t t, std::function<void()> fn);
    // The bottleneck: false when the packet was dropped; else arrival is set.
    bool forward(uint32_t size, int64_t& arrival);
    int64_t return_delay() const { return link_.return_delay < 0 ? link_.delay : link_.return_delay; }
    uint32_t random_ppm();

    LinkConfig link_;
    int64_t now_ = 0;
    uint64_t seq_ = 0;
    std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;
    std::vector<std::unique_ptr<Flow>> flows_;
    int64_t busy_until_ = 0;
    bool bad_state_ = false;
    uint64_t rng_;
    uint64_t link_bytes_ = 0;
};

}  // namespace libkvel::udp::testing
