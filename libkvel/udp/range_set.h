#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A set of u64 offsets kept as sorted, disjoint, non-touching half-open
// ranges [from, to): a range's to is always below the next range's from.
// Small by design (acknowledged and lost stream bytes, received pieces), so a
// sorted vector searched by bisection. One owner, one thread.
namespace libkvel::udp {

class RangeSet {
public:
    struct Range {
        uint64_t from;
        uint64_t to;
        bool operator==(const Range&) const = default;
    };

    // Merges with every range that [from, to) overlaps or touches. Nothing
    // when from >= to.
    void add(uint64_t from, uint64_t to);
    // Nothing when from >= to or the set is empty.
    void remove(uint64_t from, uint64_t to);
    // True when from >= to, or [from, to) lies inside one stored range.
    bool contains(uint64_t from, uint64_t to) const;
    // How many offsets of [from, to) the set holds.
    uint64_t covered(uint64_t from, uint64_t to) const;

    // Calls visit(a, b) for each maximal part [a, b) of [from, to) outside
    // the set, lowest first.
    template <typename Visit>
    void for_each_gap(uint64_t from, uint64_t to, Visit&& visit) const {
        for (auto it = first_reaching(from); from < to; ++it) {
            if (it == ranges_.end() || it->from >= to) {
                visit(from, to);
                return;
            }
            if (it->from > from) {
                visit(from, it->from);
            }
            if (it->to > from) {
                from = it->to;
            }
        }
    }

    bool empty() const { return ranges_.empty(); }
    size_t size() const { return ranges_.size(); }
    // The lowest range; the set must not be empty.
    const Range& first() const { return ranges_.front(); }
    const std::vector<Range>& ranges() const { return ranges_; }
    void clear() { ranges_.clear(); }
    // Also gives the storage back.
    void release() { std::vector<Range>().swap(ranges_); }

private:
    // The first range that may overlap or touch [from, ...).
    std::vector<Range>::iterator first_reaching(uint64_t from);
    std::vector<Range>::const_iterator first_reaching(uint64_t from) const;

    std::vector<Range> ranges_;
};

}  // namespace libkvel::udp
