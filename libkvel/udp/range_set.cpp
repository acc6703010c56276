#include "libkvel/udp/range_set.h"

#include <algorithm>

namespace libkvel::udp {

namespace {

template <typename It>
It step_back_if_reaching(It begin, It it, uint64_t from) {
    if (it != begin && std::prev(it)->to >= from) {
        return std::prev(it);
    }
    return it;
}

template <typename Vector>
auto first_above(Vector& ranges, uint64_t from) {
    return std::upper_bound(ranges.begin(), ranges.end(), from,
                            [](uint64_t value, const RangeSet::Range& r) { return value < r.from; });
}

}  // namespace

std::vector<RangeSet::Range>::iterator RangeSet::first_reaching(uint64_t from) {
    return step_back_if_reaching(ranges_.begin(), first_above(ranges_, from), from);
}

std::vector<RangeSet::Range>::const_iterator RangeSet::first_reaching(uint64_t from) const {
    return step_back_if_reaching(ranges_.begin(), first_above(ranges_, from), from);
}

void RangeSet::add(uint64_t from, uint64_t to) {
    if (from >= to) {
        return;
    }
    auto first = first_reaching(from);
    auto last = first;
    while (last != ranges_.end() && last->from <= to) {
        from = std::min(from, last->from);
        to = std::max(to, last->to);
        ++last;
    }
    if (first == last) {
        ranges_.insert(first, Range{from, to});
        return;
    }
    *first = Range{from, to};
    ranges_.erase(first + 1, last);
}

void RangeSet::remove(uint64_t from, uint64_t to) {
    if (from >= to || ranges_.empty()) {
        return;
    }
    // Touching is not overlapping here: a range ending at from keeps all of itself.
    auto it = first_above(ranges_, from);
    if (it != ranges_.begin() && std::prev(it)->to > from) {
        --it;
    }
    while (it != ranges_.end() && it->from < to) {
        if (it->from < from) {
            const uint64_t old_to = it->to;
            it->to = from;
            if (to < old_to) {
                ranges_.insert(it + 1, Range{to, old_to});
                return;
            }
            ++it;
        } else if (to < it->to) {
            it->from = to;
            return;
        } else {
            it = ranges_.erase(it);
        }
    }
}

bool RangeSet::contains(uint64_t from, uint64_t to) const {
    if (from >= to) {
        return true;
    }
    auto it = first_above(ranges_, from);
    if (it == ranges_.begin()) {
        return false;
    }
    --it;
    return it->from <= from && to <= it->to;
}

uint64_t RangeSet::covered(uint64_t from, uint64_t to) const {
    if (from >= to) {
        return 0;
    }
    uint64_t total = 0;
    for (auto it = first_reaching(from); it != ranges_.end() && it->from < to; ++it) {
        const uint64_t a = std::max(from, it->from);
        const uint64_t b = std::min(to, it->to);
        if (a < b) {
            total += b - a;
        }
    }
    return total;
}

}  // namespace libkvel::udp
