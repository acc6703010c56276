/*
 * Moves a relay circuit's bytes both ways under two counts: credit_ limits what write() may hand
 * to the carrier, and buffered_ limits what deliver() may take in before read() frees room. A
 * writer is held back by missing credit or by a backlogged carrier, and add_credit() and
 * take_writable() are the matching ways out. Closing stops new traffic in both directions but
 * leaves buffered bytes readable, so the end is reported only once they are drained.
 */
#include "libkvel/relay/relay_circuit.h"

#include "libkvel/core/log_limit.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace libkvel {
namespace {

constexpr const char* kCategory = "relay";
// The unread tail moves to the front only once this much has been read past.
constexpr size_t kCompactAfter = 65535;

uint32_t window_or_default(uint32_t window) { return window != 0 ? window : Circuit::kDefaultWindow; }

}  // namespace

Circuit::Circuit(uint32_t id, std::shared_ptr<CircuitCarrier> carrier, State state, uint32_t credit, uint32_t window)
    : id_(id), carrier_(std::move(carrier)), state_(state), window_(window_or_default(window)), credit_(credit) {}

std::shared_ptr<Circuit> Circuit::make_opening(uint32_t id, std::shared_ptr<CircuitCarrier> carrier,
                                               uint32_t window) {
    return std::shared_ptr<Circuit>(new Circuit(id, std::move(carrier), State::opening, 0, window));
}

std::shared_ptr<Circuit> Circuit::make_open(uint32_t id, std::shared_ptr<CircuitCarrier> carrier, uint32_t credit,
                                            uint32_t window) {
    return std::shared_ptr<Circuit>(new Circuit(id, std::move(carrier), State::open, credit, window));
}

uint32_t Circuit::accept(uint32_t credit) {
    if (state_ != State::opening) return 0;
    state_ = State::open;
    credit_ = credit;
    return kCircuitWritable;
}

uint32_t Circuit::add_credit(uint32_t amount) {
    if (state_ == State::closed || amount == 0) return 0;
    const uint32_t room = std::numeric_limits<uint32_t>::max() - credit_;
    // Capping at the room left keeps the sum from wrapping to a small credit: with credit_ 10
    // below the top, a grant of 11 adds only 10.
    credit_ += std::min(amount, room);
    if (!blocked_) return 0;
    blocked_ = false;
    return state_ == State::open && want_write_ && !backlogged_ ? kCircuitWritable : 0;
}

uint32_t Circuit::deliver(ByteView bytes) {
    if (state_ == State::closed || bytes.empty()) return 0;
    // Cannot wrap: buffered_ never exceeds window_, because a larger frame is refused just below.
    const uint32_t free_window = window_ - buffered_;
    if (bytes.size() > free_window) {
        KVEL_WARN_LIMITED(kCategory, "Circuit " << id_ << " overran its receive window (" << bytes.size() << " B with "
                                        << free_window << " B granted); failing it");
        return fail(CloseReason::ProtocolError, false);
    }
    // read() only advances read_offset_, so this is the one place where bytes already read leave
    // the buffer.
    compact();
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    buffered_ += static_cast<uint32_t>(bytes.size());
    return kCircuitReadable;
}

void Circuit::compact() {
    if (read_offset_ == buffer_.size()) {
        buffer_.clear();
        read_offset_ = 0;
    } else if (read_offset_ > kCompactAfter) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(read_offset_));
        read_offset_ = 0;
    }
}

LinkResult Circuit::read(MutableByteView into) {
    const size_t unread = buffer_.size() - read_offset_;
    if (unread == 0) {
        if (state_ != State::closed) return {0, LinkStatus::WouldBlock};
        return {0, graceful_ ? LinkStatus::Closed : LinkStatus::Failed};
    }
    const size_t n = std::min(into.size(), unread);
    if (n == 0) return {0, LinkStatus::WouldBlock};
    std::memcpy(into.data(), buffer_.data() + read_offset_, n);
    read_offset_ += n;
    buffered_ -= static_cast<uint32_t>(n);
    consumed_ += static_cast<uint32_t>(n);
    // Updates are batched: with a window of 1000, two reads of 300 send nothing at 300 and one
    // update of 600 after the second. A closed circuit takes no more data, so it grants none.
    if (state_ != State::closed && consumed_ >= (window_ >> 1)) {
        const uint32_t amount = consumed_;
        consumed_ = 0;
        carrier_->window_update(id_, amount);
    }
    return {n, LinkStatus::Ok};
}

LinkResult Circuit::write(const ByteView* pieces, size_t count) {
    if (state_ == State::closed) return {0, LinkStatus::Failed};
    if (state_ != State::open || blocked_ || backlogged_) return {0, LinkStatus::WouldBlock};
    const size_t limit = std::min<size_t>(credit_, kMaxWrite);
    if (limit == 0) {
        // Set when a write finds no credit, not when one spends the last of it; add_credit()
        // signals on this flag.
        blocked_ = true;
        return {0, LinkStatus::WouldBlock};
    }
    ByteView taken[kMaxPieces];
    size_t used = 0;
    size_t total = 0;
    for (size_t i = 0; i < count && used < kMaxPieces && total < limit; ++i) {
        if (pieces[i].empty()) continue;
        const size_t n = std::min(pieces[i].size(), limit - total);
        taken[used++] = pieces[i].first(n);
        total += n;
    }
    if (total == 0) return {0, LinkStatus::WouldBlock};
    credit_ -= static_cast<uint32_t>(total);
    // A false return still means the bytes were taken: they stay charged and the caller sees Ok,
    // and only later writes wait for take_writable().
    if (!carrier_->write(id_, taken, used)) backlogged_ = true;
    return {total, LinkStatus::Ok};
}

uint32_t Circuit::take_writable() {
    if (!backlogged_) return 0;
    backlogged_ = false;
    return state_ == State::open && !blocked_ && want_write_ ? kCircuitWritable : 0;
}

// Overwrites the reason without a check, so callers test for closed first to let the first close
// stand.
uint32_t Circuit::fail(CloseReason reason, bool graceful) {
    state_ = State::closed;
    close_reason_ = reason;
    graceful_ = graceful;
    return graceful ? kCircuitReadable : kCircuitError;
}

uint32_t Circuit::close(CloseReason reason, bool graceful) {
    if (state_ == State::closed) return 0;
    return fail(reason, graceful);
}

void Circuit::close_local(CloseReason reason) {
    // Tracked apart from state_, so a circuit that already failed in deliver() still sends its
    // close while keeping its ProtocolError reason.
    if (!close_sent_) {
        close_sent_ = true;
        carrier_->close(id_, reason);
    }
    if (state_ != State::closed) fail(reason, false);
}

void Circuit::release() {
    if (released_) return;
    released_ = true;
    state_ = State::closed;
    carrier_->forget(id_);
}

RelayLink::~RelayLink() {
    if (circuit_) circuit_->release();
}

}  // namespace libkvel
