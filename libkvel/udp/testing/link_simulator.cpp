#include "libkvel/udp/testing/link_simulator.h"

#include <algorithm>
#include <limits>

#include "libkvel/udp/frame.h"

namespace libkvel::udp::testing {

namespace {

constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();
constexpr size_t kAckRanges = 32;
constexpr size_t kReceivedRangesKept = 128;
constexpr int64_t kAckDelay = 20 * kMs;
constexpr uint64_t kLostBytesSentAnyway = 65536;

}  // namespace

// --- Simulator ---

Simulator::Simulator(const LinkConfig& link) : link_(link), now_(kSecond), rng_(link.seed == 0 ? 1 : link.seed) {}

Simulator::~Simulator() = default;

Flow& Simulator::add_flow(const FlowConfig& config) {
    FlowConfig c = config;
    c.start = std::max(c.start, now_);
    flows_.push_back(std::unique_ptr<Flow>(new Flow(*this, c, flows_.size())));
    Flow* flow = flows_.back().get();
    schedule(c.start, [flow, this] { flow->start(now_); });
    return *flow;
}

void Simulator::schedule(int64_t t, std::function<void()> fn) { events_.push(Event{t, seq_++, std::move(fn)}); }

void Simulator::at(int64_t t, std::function<void()> fn) { schedule(t, std::move(fn)); }

void Simulator::run_until(int64_t end) {
    while (!events_.empty() && events_.top().time <= end) {
        Event event = events_.top();
        events_.pop();
        now_ = std::max(now_, event.time);
        event.fn();
    }
    now_ = std::max(now_, end);
}

int64_t Simulator::base_rtt() const {
    return link_.delay + return_delay() + static_cast<int64_t>(cc::mul_div(Flow::kPacketSize, kSecond, link_.rate));
}

uint32_t Simulator::random_ppm() {
    rng_ ^= rng_ >> 12;
    rng_ ^= rng_ << 25;
    rng_ ^= rng_ >> 27;
    return static_cast<uint32_t>(((rng_ * 0x2545F4914F6CDD1Dull) >> 11) % 1000000);
}

bool Simulator::forward(uint32_t size, int64_t& arrival) {
    const uint64_t limit =
        link_.queue_bytes != 0 ? link_.queue_bytes : cc::bytes_over(link_.rate, link_.delay + return_delay());
    const uint64_t backlog = busy_until_ > now_ ? cc::bytes_over(link_.rate, busy_until_ - now_) : 0;
    if (backlog + size > limit) {
        return false;
    }
    const int64_t start = std::max(now_, busy_until_);
    busy_until_ = start + static_cast<int64_t>(cc::mul_div(size, kSecond, link_.rate));
    link_bytes_ += size;
    // Loss on the wire after the bottleneck: a lost packet still used its
    // share of the link.
    if (link_.burst_enter_ppm != 0) {
        if (!bad_state_) {
            bad_state_ = random_ppm() < link_.burst_enter_ppm;
        } else if (random_ppm() < link_.burst_leave_ppm) {
            bad_state_ = false;
        }
        if (bad_state_) {
            return false;
        }
    }
    if (link_.loss_ppm != 0 && random_ppm() < link_.loss_ppm) {
        return false;
    }
    arrival = busy_until_ + link_.delay;
    if (link_.reorder_ppm != 0 && random_ppm() < link_.reorder_ppm) {
        arrival += link_.reorder_delay;
    }
    return true;
}

// --- Flow: sender ---

Flow::Flow(Simulator& sim, const FlowConfig& config, size_t index)
    : sim_(sim),
      config_(config),
      index_(index),
      recovery_(std::make_unique<LossRecovery>(config.controller, config.start, config.id)) {
    recovery_->set_max_rate(config.max_rate);
}

void Flow::start(int64_t now) {
    if (config_.app_rate != 0) {
        app_write(now);
        return;
    }
    offered_ = config_.bytes != 0 ? config_.bytes : kUnlimited;
    pump(now);
}

void Flow::app_write(int64_t now) {
    if (stopped_) {
        return;
    }
    offered_ += cc::bytes_over(config_.app_rate, config_.app_interval);
    if (config_.bytes != 0) {
        offered_ = std::min(offered_, config_.bytes);
    }
    pump(now);
    if (config_.bytes == 0 || offered_ < config_.bytes) {
        sim_.schedule(now + config_.app_interval, [this] { app_write(sim_.now_); });
    }
}

bool Flow::has_data() const { return retransmit_bytes_ > 0 || next_offset_ < offered_; }

// Only lost bytes waiting to go again keep a recovery open.
bool Flow::has_pending() const { return retransmit_bytes_ > 0; }

void Flow::on_frames_acked(const FrameRing& frames, size_t first, size_t count) {
    for (size_t i = first; i < first + count; ++i) {
        const FrameRecord& f = frames[i];
        if (f.kind == FrameRecord::StreamData) {
            acked_.add(f.value, f.value + f.length);
        }
    }
}

void Flow::on_frames_lost(const FrameRing& frames, size_t first, size_t count) {
    for (size_t i = first; i < first + count; ++i) {
        const FrameRecord& f = frames[i];
        if (f.kind != FrameRecord::StreamData) {
            continue;
        }
        // The simulator keeps the packet number in the record's spare field.
        if (f.aux >= loss_marks_.size()) {
            loss_marks_.resize(f.aux + 1024, 0);
        }
        if (loss_marks_[f.aux]++ != 0) {
            ++stats_.repeated_losses;
        }
        if (f.aux >= dropped_.size() || dropped_[f.aux] == 0) {
            ++stats_.lost_but_arrived;
        }
        ++stats_.declared_lost;
        if (!acked_.contains(f.value, f.value + f.length)) {
            retransmit_.push_back(Piece{f.value, f.length});
            retransmit_bytes_ += f.length;
        }
    }
}

void Flow::transmit(int64_t now, uint64_t offset, uint32_t length, bool data, bool retransmission) {
    const uint64_t pn = recovery_->next_packet_number();
    if (data) {
        FrameRecord f;
        f.kind = FrameRecord::StreamData;
        f.length = static_cast<uint16_t>(length);
        f.aux = static_cast<uint32_t>(pn);
        f.value = offset;
        recovery_->add_frame(f);
    }
    recovery_->on_packet_sent(now, kPacketSize, true, true, retransmission);
    ++stats_.packets_sent;
    stats_.bytes_sent += kPacketSize;
    if (retransmission) {
        stats_.retransmitted_bytes += kPacketSize;
    }
    int64_t arrival = 0;
    if (!sim_.forward(kPacketSize, arrival)) {
        ++stats_.link_drops;
        if (pn >= dropped_.size()) {
            dropped_.resize(pn + 1024, 0);
        }
        dropped_[pn] = 1;
        return;
    }
    sim_.schedule(arrival, [this, pn, offset, length, data] { receive(sim_.now_, pn, offset, length, data); });
}

void Flow::send_data(int64_t now) {
    while (retransmit_head_ < retransmit_.size()) {
        const Piece piece = retransmit_[retransmit_head_++];
        retransmit_bytes_ -= piece.length;
        if (retransmit_head_ == retransmit_.size()) {
            retransmit_.clear();
            retransmit_head_ = 0;
        }
        if (!acked_.contains(piece.offset, piece.offset + piece.length)) {
            transmit(now, piece.offset, piece.length, true, true);
            return;
        }
    }
    if (next_offset_ >= offered_) {
        return;
    }
    const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(config_.payload, offered_ - next_offset_));
    const uint64_t offset = next_offset_;
    next_offset_ += length;
    transmit(now, offset, length, true, false);
}

void Flow::send_padding(int64_t now) { transmit(now, 0, 0, false, false); }

void Flow::send_probe(int64_t now) {
    ++stats_.probes;
    const auto span = recovery_->newest_data_packet();
    if (span) {
        const FrameRecord f = recovery_->frames()[span->first];
        transmit(now, f.value, f.length, true, true);
    } else {
        send_padding(now);
    }
}

void Flow::pump(int64_t now) {
    if (stopped_) {
        return;
    }
    LossRecovery& r = *recovery_;
    if (config_.app_rate != 0) {
        r.controller().set_demand_rate(config_.app_rate);
    }
    bool data = has_data();
    r.start_send_round(now, data);
    bool window_blocked = false;
    bool capped = false;
    while (data) {
        if (!r.window_allows(kPacketSize)) {
            window_blocked = true;
            break;
        }
        if (!r.pacing_allows(kPacketSize) &&
            !(retransmit_bytes_ > 0 && retransmit_bytes_ <= kLostBytesSentAnyway)) {
            r.schedule_pacing(now, kPacketSize);
            capped = r.rate_capped();
            break;
        }
        send_data(now);
        data = has_data();
    }
    bool app_limited = false;
    if (!data) {
        if (r.controller().probe_budget() > 0 && config_.max_rate == 0) {
            while (r.window_allows(kPacketSize) && r.controller().probe_budget() >= r.bytes_in_flight() + kPacketSize) {
                if (!r.pacing_allows(kPacketSize)) {
                    r.schedule_pacing(now, kPacketSize);
                    break;
                }
                send_padding(now);
            }
        } else {
            app_limited = true;
        }
    }
    r.note_send_state(data, window_blocked, app_limited, capped);
    schedule_wake(now);
}

void Flow::schedule_wake(int64_t now) {
    const std::optional<int64_t> deadline = recovery_->next_deadline();
    if (!deadline) {
        return;
    }
    const int64_t t = std::max(*deadline, now + 1);
    if (scheduled_wake_ > now && scheduled_wake_ <= t) {
        return;
    }
    scheduled_wake_ = t;
    sim_.schedule(t, [this, t] {
        if (scheduled_wake_ == t) {
            scheduled_wake_ = 0;
        }
        wake(sim_.now_);
    });
}

void Flow::wake(int64_t now) {
    if (stopped_) {
        return;
    }
    switch (recovery_->on_timer(now, *this)) {
        case LossRecovery::TimerProbe:
            send_probe(now);
            break;
        case LossRecovery::TimerTimeout:
            ++stats_.timeouts;
            stats_.timeout_times.push_back(now);
            break;
        case LossRecovery::TimerGiveUp:
            stats_.gave_up = true;
            stats_.gave_up_at = now;
            stopped_ = true;
            return;
        default:
            break;
    }
    pump(now);
}

void Flow::on_ack_frame(int64_t now, const std::vector<uint8_t>& bytes) {
    if (stopped_) {
        return;
    }
    FrameReader reader(bytes.data(), bytes.size());
    ParsedFrame frame;
    if (!reader.next(frame) || frame.type != FrameType::Ack || !recovery_->on_ack_received(frame.ack, now, *this)) {
        stopped_ = true;  // our own receiver wrote something the sender refuses: a fault the tests see
        stats_.gave_up = true;
        stats_.gave_up_at = now;
        return;
    }
    ++stats_.acks;
    if (observer_) {
        observer_(*this, now);
    }
    pump(now);
}

// --- Flow: receiver ---

void Flow::receive(int64_t now, uint64_t pn, uint64_t offset, uint32_t length, bool data) {
    if (received_pns_.contains(pn, pn + 1)) {
        return;
    }
    const bool out_of_order = any_received_ && pn != largest_received_ + 1;
    if (!any_received_ || pn > largest_received_) {
        largest_received_ = pn;
        largest_received_at_ = now;
        any_received_ = true;
    }
    received_pns_.add(pn, pn + 1);
    if (data && length > 0) {
        received_bytes_ += length - received_stream_.covered(offset, offset + length);
        received_stream_.add(offset, offset + length);
        if (config_.bytes != 0 && received_bytes_ >= config_.bytes && stats_.finished_at == 0) {
            stats_.finished_at = now;
        }
    }
    ++unacked_eliciting_;
    if (out_of_order || unacked_eliciting_ >= 2) {
        send_ack(now);
    } else if (ack_deadline_ == 0) {
        ack_deadline_ = now + kAckDelay;
        sim_.schedule(ack_deadline_, [this] {
            if (ack_deadline_ != 0 && sim_.now_ >= ack_deadline_) {
                send_ack(sim_.now_);
            }
        });
    }
}

void Flow::send_ack(int64_t now) {
    const std::vector<RangeSet::Range>& ranges = received_pns_.ranges();
    const size_t n = std::min(ranges.size(), kAckRanges);
    uint64_t lows[kAckRanges];
    uint64_t highs[kAckRanges];
    for (size_t i = 0; i < n; ++i) {
        const RangeSet::Range& range = ranges[ranges.size() - 1 - i];
        lows[i] = range.from;
        highs[i] = range.to - 1;
    }
    const uint64_t delay = static_cast<uint64_t>(now - largest_received_at_) / 8000;
    std::vector<uint8_t> frame(ack_frame_size(lows, highs, n, delay));
    write_ack_frame(frame.data(), lows, highs, n, delay);
    unacked_eliciting_ = 0;
    ack_deadline_ = 0;
    while (received_pns_.size() > kReceivedRangesKept) {
        const RangeSet::Range oldest = received_pns_.first();
        received_pns_.remove(oldest.from, oldest.to);
    }
    sim_.schedule(now + sim_.return_delay(), [this, frame = std::move(frame)] { on_ack_frame(sim_.now_, frame); });
}

}  // namespace libkvel::udp::testing
