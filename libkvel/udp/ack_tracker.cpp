#include "libkvel/udp/ack_tracker.h"

#include <algorithm>

#include "libkvel/udp/frame.h"

namespace libkvel::udp {

namespace {

// Units of 8 microseconds, as the Ack frame carries the delay.
uint64_t ack_delay_field(int64_t now, int64_t largest_time) {
    return now > largest_time ? static_cast<uint64_t>(now - largest_time) / 8000 : 0;
}

}  // namespace

bool AckTracker::is_refused(uint64_t number) const {
    if (number < lowest_) {
        return true;
    }
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), number,
                               [](uint64_t n, const Range& r) { return n < r.first; });
    return it != ranges_.begin() && std::prev(it)->last >= number;
}

void AckTracker::record(uint64_t number, int64_t now, int64_t drop_delay) {
    if (!any_ || number > largest_) {
        largest_ = number;
        largest_time_ = now;
        any_ = true;
    }
    if (!ranges_.empty() && ranges_.back().last + 1 == number) {
        ranges_.back().last = number;
        ranges_.back().owed = kReReports;
    } else {
        auto it = std::upper_bound(ranges_.begin(), ranges_.end(), number,
                                   [](uint64_t n, const Range& r) { return n < r.first; });
        const bool has_next = it != ranges_.end();
        if (it != ranges_.begin() && std::prev(it)->last + 1 == number) {
            auto prev = std::prev(it);
            prev->last = number;
            prev->owed = kReReports;
            if (has_next && it->first == number + 1) {
                prev->last = it->last;
                ranges_.erase(it);
            }
        } else if (has_next && it->first == number + 1) {
            it->first = number;
            it->owed = kReReports;
        } else if (it != ranges_.begin() && std::prev(it)->last >= number) {
            return;  // already held; callers refuse repeats before they get here
        } else {
            const int64_t created = has_next ? it->created : now;
            ranges_.insert(it, Range{number, number, created, kReReports});
        }
    }
    drop_old(now, drop_delay);
}

void AckTracker::drop_old(int64_t now, int64_t drop_delay) {
    if (ranges_.size() < 2) {
        return;
    }
    size_t drop = 0;
    if (ranges_.size() > kMaxRanges) {
        drop = ranges_.size() - kMaxRanges;
    }
    while (ranges_.size() - drop > 1) {
        const Range& oldest = ranges_[drop];
        if (oldest.last >= floor_ || now - oldest.created <= drop_delay) {
            break;
        }
        ++drop;
    }
    if (drop == 0) {
        return;
    }
    lowest_ = std::max(lowest_, ranges_[drop - 1].last + 1);
    ranges_.erase(ranges_.begin(), ranges_.begin() + static_cast<std::ptrdiff_t>(drop));
}

void AckTracker::on_ack_eliciting(bool out_of_order, int64_t now) {
    ++count_;
    pending_ = true;
    if (out_of_order || count_ >= 2) {
        immediate_ = true;
    } else if (deadline_ == 0) {
        deadline_ = now + kAckDelay;
    }
}

void AckTracker::on_ack_delivered(uint64_t largest) {
    floor_ = std::max(floor_, largest + 1);
}

bool AckTracker::defer_to_batch_end() {
    if (!pending_ || !immediate_) {
        return false;
    }
    if (in_batch_ && count_ < kBatchDeferLimit) {
        deferred_ = true;
        return true;
    }
    return false;
}

AckTracker::Selection AckTracker::select(int64_t now) const {
    Selection sel;
    for (size_t k = 0; k < ranges_.size() && sel.count < kMaxReported; ++k) {
        const Range& r = ranges_[ranges_.size() - 1 - k];
        ++sel.looked_at;
        if (k == 0 || (k < kRecentRanges && r.last >= floor_) || r.owed > 0) {
            sel.lows[sel.count] = r.first;
            sel.highs[sel.count] = r.last;
            ++sel.count;
        }
    }
    sel.delay = ack_delay_field(now, largest_time_);
    return sel;
}

size_t AckTracker::frame_size(int64_t now) const {
    if (ranges_.empty()) {
        return 0;
    }
    const Selection sel = select(now);
    return ack_frame_size(sel.lows, sel.highs, sel.count, sel.delay);
}

size_t AckTracker::write(uint8_t* out, size_t room, int64_t now, uint64_t& largest_out) {
    if (ranges_.empty()) {
        return 0;
    }
    const Selection sel = select(now);
    const size_t size = ack_frame_size(sel.lows, sel.highs, sel.count, sel.delay);
    if (size > room) {
        return 0;
    }
    write_ack_frame(out, sel.lows, sel.highs, sel.count, sel.delay);
    for (size_t k = 0; k < sel.looked_at; ++k) {
        Range& r = ranges_[ranges_.size() - 1 - k];
        if (r.owed > 0) {
            --r.owed;
        }
    }
    largest_out = sel.highs[0];
    return size;
}

void AckTracker::clear_schedule() {
    pending_ = false;
    immediate_ = false;
    deferred_ = false;
    count_ = 0;
    deadline_ = 0;
}

bool AckTracker::old_ranges_unconfirmed() const {
    return ranges_.size() > 1 && ranges_[ranges_.size() - 2].last >= floor_;
}

}  // namespace libkvel::udp
