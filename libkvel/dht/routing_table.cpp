#include "libkvel/dht/routing_table.h"

#include <algorithm>
#include <array>
#include <iomanip>
#include <sstream>
#include <utility>

#include "libkvel/core/logger.h"
#include "libkvel/core/steady_clock.h"

namespace libkvel::dht {
namespace {

constexpr size_t kNoIndex = static_cast<size_t>(-1);

template <class List>
auto find_id(List& list, const NodeId& id) {
    return std::find_if(list.begin(), list.end(), [&id](const Contact& c) { return c.id == id; });
}

// The first of the lowest-ranked, kNoIndex for an empty list.
size_t worst_index(const std::vector<Contact>& list) {
    size_t worst = kNoIndex;
    for (size_t i = 0; i < list.size(); ++i)
        if (worst == kNoIndex || ranks_better(list[worst], list[i])) worst = i;
    return worst;
}

size_t best_index(const std::vector<Contact>& list) {
    size_t best = kNoIndex;
    for (size_t i = 0; i < list.size(); ++i)
        if (best == kNoIndex || ranks_better(list[i], list[best])) best = i;
    return best;
}

bool id_bit(const NodeId& id, size_t position) {
    if (position >= 8 * NodeId::kSize) return false;
    return (id.bytes[position / 8] >> (7 - position % 8) & 1) != 0;
}

bool same_network(const IpAddress& a, const IpAddress& b) {
    if (a.family != b.family) return false;
    const size_t prefix = a.is_v4() ? 3 : 8;  // a /24 or a /64
    return std::equal(a.bytes.begin(), a.bytes.begin() + static_cast<ptrdiff_t>(prefix), b.bytes.begin());
}

bool usable_address(const Address& address) {
    if (address.port == 0) return false;
    size_t length = 0;
    if (address.ip.is_v4())
        length = 4;
    else if (address.ip.is_v6())
        length = 16;
    else
        return false;
    return std::any_of(address.ip.bytes.begin(), address.ip.bytes.begin() + static_cast<ptrdiff_t>(length),
                       [](uint8_t b) { return b != 0; });
}

void write_contact(std::ostream& out, const Contact& c) {
    out << c.id.short_hex() << ' ' << c.address.to_string() << ' ';
    if (c.rtt == Contact::kUnknownRtt)
        out << "-ms";
    else
        out << c.rtt << "ms";
    if (c.fails == Contact::kUnconfirmed)
        out << " ?";
    else if (c.fails != 0)
        out << " !" << static_cast<int>(c.fails);
    if (c.bep42) out << " v";
}

}  // namespace

void Contact::touch(uint16_t rtt_sample, int64_t now) {
    fails = 0;
    last_seen = now;
    if (rtt_sample == kUnknownRtt) return;
    rtt = rtt == kUnknownRtt ? rtt_sample : static_cast<uint16_t>(2 * rtt / 3 + rtt_sample / 3);
}

bool ranks_better(const Contact& a, const Contact& b) {
    if (a.fails != b.fails) return a.fails < b.fails;
    if (a.bep42 != b.bep42) return a.bep42;
    return a.rtt < b.rtt;
}

RoutingTable::RoutingTable(const NodeId& own_id, bool extended) : own_id_(own_id), extended_(extended) {
    buckets_.emplace_back();
}

size_t RoutingTable::capacity(size_t bucket) const { return extended_ && bucket < 4 ? 128u >> bucket : 8u; }

size_t RoutingTable::bucket_index(const NodeId& id) const {
    return std::min(static_cast<size_t>(common_prefix_bits(id, own_id_)), buckets_.size() - 1);
}

void RoutingTable::count_ip(const Address& address) {
    if (address.ip.is_public()) ++ip_counts_[address.ip];
}

void RoutingTable::uncount_ip(const Address& address) {
    if (!address.ip.is_public()) return;
    auto it = ip_counts_.find(address.ip);
    if (it != ip_counts_.end() && --it->second <= 0) ip_counts_.erase(it);
}

void RoutingTable::overwrite(Contact& slot, const Contact& contact) {
    uncount_ip(slot.address);
    slot = contact;
    count_ip(contact.address);
}

bool RoutingTable::insert(Contact& contact) {
    if (contact.id == own_id_ || !usable_address(contact.address)) return false;
    const size_t b = bucket_index(contact.id);
    Bucket& bucket = buckets_[b];
    if (auto live = find_id(bucket.live, contact.id); live != bucket.live.end()) {
        if (contact.bep42) live->bep42 = true;
        if (contact.fails == Contact::kUnconfirmed) return true;
        if (!(live->address.ip == contact.address.ip)) {
            uncount_ip(live->address);
            count_ip(contact.address);
        }
        live->address = contact.address;
        live->touch(contact.rtt, contact.last_seen);
        return true;
    }
    if (auto waiting = find_id(bucket.replacements, contact.id); waiting != bucket.replacements.end()) {
        if (contact.fails == Contact::kUnconfirmed) return false;
        Contact merged = *waiting;
        merged.address = contact.address;
        merged.bep42 = merged.bep42 || contact.bep42;
        merged.touch(contact.rtt, contact.last_seen);
        uncount_ip(waiting->address);
        bucket.replacements.erase(waiting);
        contact = merged;
    } else if (!allow_address(contact, b)) {
        return false;
    }

    if (bucket.live.size() < capacity(b)) {
        bucket.live.push_back(contact);
        count_ip(contact.address);
        return true;
    }
    if (contact.confirmed()) {
        const bool last = b + 1 == buckets_.size();
        if (last && buckets_.size() < kMaxBuckets && (b == 0 || buckets_[b - 1].live.size() >= 2)) {
            // Splitting only helps when the bit that tells the halves apart
            // actually differs among the contacts.
            size_t set = id_bit(contact.id, b) ? 1 : 0;
            for (const Contact& c : bucket.live) set += id_bit(c.id, b) ? 1 : 0;
            const size_t clear = bucket.live.size() + 1 - set;
            if (set != 0 && clear != 0) {
                split(b);
                const bool live_now = insert(contact);
                for (size_t i : {b, b + 1})
                    if (i < buckets_.size()) fill_from_replacements(i);
                return live_now;
            }
        }
        if (replace_in_full_bucket(b, contact)) return true;
    }
    add_replacement(b, contact);
    return false;
}

bool RoutingTable::allow_address(const Contact& contact, size_t bucket) {
    const IpAddress& ip = contact.address.ip;
    if (!ip.is_public()) return true;
    if (ip_counts_.contains(ip)) {
        // The same address under a new id that answered us: the host moved
        // to that id, so its old entry goes. Either way one IP, one contact.
        if (contact.fails == Contact::kUnconfirmed) return false;
        for (size_t i = 0; i < buckets_.size(); ++i) {
            for (std::vector<Contact>* list : {&buckets_[i].live, &buckets_[i].replacements}) {
                auto it = std::find_if(list->begin(), list->end(),
                                       [&contact](const Contact& c) { return c.address == contact.address; });
                if (it == list->end()) continue;
                uncount_ip(it->address);
                list->erase(it);
                if (list == &buckets_[i].live) {
                    fill_from_replacements(i);
                    drop_empty_trailing_buckets();
                }
                return false;
            }
        }
        return false;
    }
    const Bucket& b = buckets_[bucket];
    for (const std::vector<Contact>* list : {&b.live, &b.replacements})
        for (const Contact& c : *list)
            if (same_network(c.address.ip, ip)) return false;
    return true;
}

void RoutingTable::split(size_t bucket) {
    buckets_.emplace_back();
    Bucket old = std::move(buckets_[bucket]);
    buckets_[bucket] = Bucket{};
    const auto home = [&](const Contact& c) -> Bucket& {
        return static_cast<size_t>(common_prefix_bits(c.id, own_id_)) > bucket ? buckets_[bucket + 1]
                                                                               : buckets_[bucket];
    };
    for (Contact& c : old.live) home(c).live.push_back(std::move(c));
    for (Contact& c : old.replacements) home(c).replacements.push_back(std::move(c));
    trim(bucket);
    trim(bucket + 1);
    KVEL_DEBUG("dht.route", "bucket split \u2192 " << buckets_.size() << " bucket(s): #" << bucket << " keeps "
                                                  << buckets_[bucket].live.size() << ", #" << bucket + 1 << " gets "
                                                  << buckets_[bucket + 1].live.size() << " live");
}

void RoutingTable::trim(size_t index) {
    Bucket& bucket = buckets_[index];
    while (bucket.live.size() > capacity(index)) {
        const size_t worst = worst_index(bucket.live);
        bucket.replacements.push_back(bucket.live[worst]);
        bucket.live.erase(bucket.live.begin() + static_cast<ptrdiff_t>(worst));
    }
    while (bucket.replacements.size() > kMaxReplacements) {
        const size_t worst = worst_index(bucket.replacements);
        uncount_ip(bucket.replacements[worst].address);
        bucket.replacements.erase(bucket.replacements.begin() + static_cast<ptrdiff_t>(worst));
    }
}

void RoutingTable::fill_from_replacements(size_t index) {
    Bucket& bucket = buckets_[index];
    while (bucket.live.size() < capacity(index) && !bucket.replacements.empty()) {
        const size_t best = best_index(bucket.replacements);
        bucket.live.push_back(bucket.replacements[best]);
        bucket.replacements.erase(bucket.replacements.begin() + static_cast<ptrdiff_t>(best));
    }
}

void RoutingTable::drop_empty_trailing_buckets() {
    while (buckets_.size() >= 2 && buckets_.back().live.empty() && buckets_.back().replacements.empty())
        buckets_.pop_back();
}

bool RoutingTable::replace_in_full_bucket(size_t index, const Contact& contact) {
    std::vector<Contact>& live = buckets_[index].live;
    size_t failing = kNoIndex;
    for (size_t i = 0; i < live.size(); ++i) {
        const uint8_t fails = live[i].fails;
        if (fails >= 1 && fails <= Contact::kMaxFails && (failing == kNoIndex || fails > live[failing].fails))
            failing = i;
    }
    if (failing != kNoIndex) {
        overwrite(live[failing], contact);
        return true;
    }

    // Group the contacts by the id bits after the bucket's prefix; a bucket
    // whose ids spread over all groups answers lookups for more of its range.
    const size_t k = capacity(index);
    size_t n = 0;
    while ((size_t{1} << n) < k) ++n;
    const size_t start = index + 1 == buckets_.size() ? index : index + 1;
    // At most 7 bits from `start`, so a window of three bytes holds them;
    // bytes past the id read as 0.
    const auto group_of = [&](const NodeId& id) {
        uint32_t window = 0;
        for (size_t i = 0; i < 3; ++i) {
            const size_t at = start / 8 + i;
            window = window << 8 | (at < NodeId::kSize ? id.bytes[at] : 0u);
        }
        return static_cast<size_t>(window >> (24 - start % 8 - n) & ((1u << n) - 1));
    };
    constexpr size_t kMaxGroups = 128;
    std::array<uint16_t, kMaxGroups> members{};
    std::array<size_t, kMaxGroups> worst;
    worst.fill(kNoIndex);
    for (size_t i = 0; i < live.size(); ++i) {
        const size_t g = group_of(live[i].id);
        ++members[g];
        if (worst[g] == kNoIndex || ranks_better(live[worst[g]], live[i])) worst[g] = i;
    }
    const size_t own_group = group_of(contact.id);
    size_t victim = kNoIndex;
    if (members[own_group] == 0) {
        for (size_t g = 0; g < (size_t{1} << n); ++g)
            if (members[g] >= 2 && (victim == kNoIndex || ranks_better(live[victim], live[worst[g]])))
                victim = worst[g];
    } else if (ranks_better(contact, live[worst[own_group]])) {
        victim = worst[own_group];
    }
    if (victim == kNoIndex) return false;
    overwrite(live[victim], contact);
    return true;
}

void RoutingTable::add_replacement(size_t index, const Contact& contact) {
    std::vector<Contact>& list = buckets_[index].replacements;
    if (auto it = find_id(list, contact.id); it != list.end()) {
        overwrite(*it, contact);
        return;
    }
    if (list.size() < kMaxReplacements) {
        list.push_back(contact);
        count_ip(contact.address);
        return;
    }
    const size_t worst = worst_index(list);
    if (ranks_better(contact, list[worst])) overwrite(list[worst], contact);
}

bool RoutingTable::node_seen(const NodeId& id, const Address& address, uint16_t rtt_sample, bool bep42,
                             int64_t now) {
    Contact contact{id, address, Contact::kNever, Contact::kUnknownRtt, Contact::kUnconfirmed, bep42};
    contact.touch(rtt_sample, now);
    return insert(contact);
}

void RoutingTable::heard_about(const NodeId& id, const Address& address, bool bep42) {
    Contact contact{id, address, Contact::kNever, Contact::kUnknownRtt, Contact::kUnconfirmed, bep42};
    insert(contact);
}

void RoutingTable::add_querier(const NodeId& id, const Address& address, bool bep42) {
    if (id == own_id_ || !usable_address(address)) return;
    add_unconfirmed_replacement(
        Contact{id, address, Contact::kNever, Contact::kUnknownRtt, Contact::kUnconfirmed, bep42});
}

void RoutingTable::add_unconfirmed_replacement(const Contact& contact) {
    const size_t b = bucket_index(contact.id);
    Bucket& bucket = buckets_[b];
    if (auto live = find_id(bucket.live, contact.id); live != bucket.live.end()) {
        if (contact.bep42) live->bep42 = true;
        return;
    }
    if (find_id(bucket.replacements, contact.id) != bucket.replacements.end()) return;
    if (allow_address(contact, b)) add_replacement(b, contact);
}

std::vector<Contact> RoutingTable::unconfirmed_waiting() const {
    std::vector<Contact> waiting;
    for (size_t i = 0; i < buckets_.size(); ++i) {
        if (buckets_[i].live.size() >= capacity(i)) continue;
        for (const Contact& c : buckets_[i].replacements)
            if (c.fails == Contact::kUnconfirmed) waiting.push_back(c);
    }
    return waiting;
}

void RoutingTable::node_failed(const NodeId& id, const Address& address) {
    if (id == own_id_) return;
    const size_t b = bucket_index(id);
    Bucket& bucket = buckets_[b];
    if (auto live = find_id(bucket.live, id); live != bucket.live.end()) {
        if (!(live->address == address)) return;
        if (live->fails < Contact::kMaxFails) ++live->fails;
        const bool replaceable = !bucket.replacements.empty();
        if (!replaceable && live->fails < 5) return;
        uncount_ip(live->address);
        bucket.live.erase(live);
        if (replaceable) fill_from_replacements(b);
        drop_empty_trailing_buckets();
        return;
    }
    auto waiting = find_id(bucket.replacements, id);
    if (waiting == bucket.replacements.end() || !(waiting->address == address)) return;
    if (waiting->fails != Contact::kUnconfirmed && waiting->fails < Contact::kMaxFails) ++waiting->fails;
    if (waiting->fails >= 5) {
        uncount_ip(waiting->address);
        bucket.replacements.erase(waiting);
    }
}

std::vector<Contact> RoutingTable::closest(const NodeId& target, size_t count, bool include_failed) const {
    if (count == 0) return {};
    // Pointers while sorting: a first bucket holds up to 128 contacts, of
    // which only `count` are copied out.
    std::vector<const Contact*> held;
    const auto take = [&](size_t index) {
        for (const Contact& c : buckets_[index].live)
            if (include_failed || c.fails == 0) held.push_back(&c);
    };
    const size_t b = bucket_index(target);
    take(b);
    if (held.size() < count)
        for (size_t i = b + 1; i < buckets_.size(); ++i) take(i);
    for (size_t i = b; held.size() < count && i > 0;) take(--i);
    const size_t n = std::min(held.size(), count);
    std::partial_sort(held.begin(), held.begin() + static_cast<ptrdiff_t>(n), held.end(),
                      [&target](const Contact* a, const Contact* c) { return closer_to(target, a->id, c->id); });
    std::vector<Contact> nearest;
    nearest.reserve(n);
    for (size_t i = 0; i < n; ++i) nearest.push_back(*held[i]);
    return nearest;
}

std::vector<Contact> RoutingTable::good_contacts() const {
    std::vector<Contact> good;
    for (const Bucket& bucket : buckets_)
        for (const Contact& c : bucket.live)
            if (c.confirmed()) good.push_back(c);
    return good;
}

void RoutingTable::insert_all(const std::vector<Contact>& contacts) {
    for (Contact c : contacts) insert(c);
}

size_t RoutingTable::size() const {
    size_t total = 0;
    for (const Bucket& bucket : buckets_) total += bucket.live.size();
    return total;
}

std::optional<Contact> RoutingTable::refresh_candidate(int64_t now) {
    Contact* stalest = nullptr;
    for (Bucket& bucket : buckets_)
        for (Contact& c : bucket.live)
            if (stalest == nullptr || c.last_seen < stalest->last_seen) stalest = &c;
    if (stalest == nullptr) return std::nullopt;
    stalest->last_seen = now;
    return *stalest;
}

void RoutingTable::reset_id(const NodeId& own_id) {
    if (own_id == own_id_) return;
    std::vector<Contact> all;
    std::vector<bool> waiting;
    for (const Bucket& bucket : buckets_) {
        all.insert(all.end(), bucket.live.begin(), bucket.live.end());
        waiting.resize(all.size(), false);
        all.insert(all.end(), bucket.replacements.begin(), bucket.replacements.end());
        waiting.resize(all.size(), true);
    }
    own_id_ = own_id;
    buckets_.assign(1, Bucket{});
    ip_counts_.clear();
    // A replacement never heard from stays one: re-keying must not make a
    // querier live that has not answered us.
    for (size_t i = 0; i < all.size(); ++i) {
        if (waiting[i] && all[i].fails == Contact::kUnconfirmed)
            add_unconfirmed_replacement(all[i]);
        else
            insert(all[i]);
    }
}

std::string RoutingTable::dump() const {
    std::ostringstream out;
    out << "routing table: " << size() << " node(s) / " << buckets_.size() << " bucket(s)  self "
        << own_id_.short_hex();
    for (size_t i = 0; i < buckets_.size(); ++i) {
        const Bucket& bucket = buckets_[i];
        const size_t cap = capacity(i);
        const size_t live = bucket.live.size();
        const size_t filled = std::min<size_t>(10, (live * 10 + cap / 2) / cap);
        out << "\n  #" << std::setw(2) << i << "  " << std::left << std::setw(7)
            << (std::to_string(live) + "/" + std::to_string(cap)) << std::right << "repl " << std::setw(2)
            << bucket.replacements.size() << "  [" << std::string(filled, '#') << std::string(10 - filled, '.')
            << "]  ";
        if (live == 0) {
            out << "(empty)";
            continue;
        }
        out << "best ";
        write_contact(out, bucket.live[best_index(bucket.live)]);
        if (live >= 2) {
            out << "  worst ";
            write_contact(out, bucket.live[worst_index(bucket.live)]);
        }
    }
    return out.str();
}

}  // namespace libkvel::dht
