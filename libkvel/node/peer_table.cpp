#include "libkvel/node/peer_table.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace libkvel {
namespace {

int transport_rank(uint32_t transport) {
    switch (transport) {
        case 1: return 2;  // udp
        case 0: return 1;  // tcp
        default: return 0;
    }
}

constexpr uint32_t kRelay = 2;

}  // namespace

uint8_t tie_bit(const PeerId& local, const PeerId& remote) {
    const auto [l, r] = std::mismatch(local.bytes.begin(), local.bytes.end(), remote.bytes.begin());
    if (l == local.bytes.end()) return 0;
    return *l < *r ? 1 : 0;
}

bool prefer_link(const PeerInfo& candidate, const PeerInfo& current, uint8_t tie) {
    const bool candidate_relay = candidate.transport == kRelay;
    const bool current_relay = current.transport == kRelay;
    if (candidate_relay != current_relay) return !candidate_relay;
    if (candidate.direction != current.direction) return candidate.direction == tie;
    if (candidate.transport == current.transport) return true;
    return transport_rank(candidate.transport) > transport_rank(current.transport);
}

void PeerTable::count_address(const std::optional<Address>& address, bool in) {
    if (!address) return;
    const IpAddress block = address->ip.host_prefix();
    if (in) {
        ++per_block_[block];
        return;
    }
    const auto it = per_block_.find(block);
    if (it == per_block_.end()) return;
    if (--it->second == 0) per_block_.erase(it);
}

void PeerTable::move_address(Entry& entry, const std::optional<Address>& address) {
    count_address(entry.info.address, false);
    entry.info.address = address;
    count_address(address, true);
}

void PeerTable::reset_link(Entry& entry, const PeerInfo& info, LinkHandle link) {
    count_address(entry.info.address, false);
    entry.info = info;
    count_address(entry.info.address, true);
    entry.link = link;
    entry.writable = true;
    entry.queued = std::make_shared<std::atomic<uint64_t>>(0);
    entry.stats = PathStats{};
}

PeerTable::Entry* PeerTable::current(const PeerId& id, LinkHandle link) {
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.link != link) return nullptr;
    return &it->second;
}

InsertOutcome PeerTable::insert(const PeerInfo& info, LinkHandle link, uint8_t tie) {
    std::unique_lock lock(mutex_);
    auto [it, added] = entries_.try_emplace(info.id);
    Entry& entry = it->second;
    if (added) {
        reset_link(entry, info, link);
        count_.fetch_add(1, std::memory_order_acq_rel);
        return {InsertKind::New, std::nullopt};
    }
    if (entry.link == link) {
        move_address(entry, info.address);
        entry.info = info;
        return {InsertKind::SameLink, std::nullopt};
    }
    if (prefer_link(info, entry.info, tie)) {
        const LinkHandle replaced = entry.link;
        reset_link(entry, info, link);
        return {InsertKind::Replaced, replaced};
    }
    return {InsertKind::Kept, link};
}

std::vector<Address> PeerTable::add_addresses(const PeerId& id, LinkHandle link,
                                              const std::vector<Address>& addresses) {
    std::vector<Address> appended;
    std::unique_lock lock(mutex_);
    Entry* entry = current(id, link);
    if (entry == nullptr) return appended;
    std::vector<Address>& listed = entry->info.addresses;
    for (const Address& address : addresses) {
        if (listed.size() >= kMaxPeerAddresses) break;
        if (std::find(listed.begin(), listed.end(), address) != listed.end()) continue;
        listed.push_back(address);
        appended.push_back(address);
    }
    return appended;
}

bool PeerTable::remove(const PeerId& id, LinkHandle link) {
    std::unique_lock lock(mutex_);
    Entry* entry = current(id, link);
    if (entry == nullptr) return false;
    count_address(entry->info.address, false);
    entries_.erase(id);
    count_.fetch_sub(1, std::memory_order_acq_rel);
    return true;
}

bool PeerTable::replace_link(const PeerId& id, LinkHandle expected, const PeerInfo& info, LinkHandle link) {
    std::unique_lock lock(mutex_);
    Entry* entry = current(id, expected);
    if (entry == nullptr) return false;
    reset_link(*entry, info, link);
    return true;
}

void PeerTable::set_remote_address(const PeerId& id, LinkHandle link, const std::optional<Address>& address) {
    std::unique_lock lock(mutex_);
    if (Entry* entry = current(id, link)) move_address(*entry, address);
}

void PeerTable::set_link_hint(const PeerId& id, LinkHandle link, uint32_t hint) {
    std::unique_lock lock(mutex_);
    if (Entry* entry = current(id, link)) entry->info.link_hint = hint;
}

void PeerTable::set_writable(const PeerId& id, LinkHandle link, bool writable) {
    std::unique_lock lock(mutex_);
    if (Entry* entry = current(id, link)) entry->writable = writable;
}

bool PeerTable::set_path_stats(const PeerId& id, LinkHandle link, const PathStats& stats) {
    std::unique_lock lock(mutex_);
    Entry* entry = current(id, link);
    if (entry == nullptr) return false;
    entry->stats = stats;
    return true;
}

size_t PeerTable::count_from(const IpAddress& block) const {
    std::shared_lock lock(mutex_);
    const auto it = per_block_.find(block);
    return it == per_block_.end() ? 0 : it->second;
}

bool PeerTable::contains(const PeerId& id) const {
    std::shared_lock lock(mutex_);
    return entries_.count(id) != 0;
}

std::optional<PeerInfo> PeerTable::find(const PeerId& id) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second.info;
}

std::optional<LinkHandle> PeerTable::connection_of(const PeerId& id) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second.link;
}

std::optional<PeerSendState> PeerTable::send_state(const PeerId& id) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return PeerSendState{it->second.link, it->second.writable, it->second.queued};
}

std::optional<PathStats> PeerTable::path_stats(const PeerId& id) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.stats.established) return std::nullopt;
    return it->second.stats;
}

std::vector<LinkHandle> PeerTable::connections() const {
    std::shared_lock lock(mutex_);
    std::vector<LinkHandle> out;
    out.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) out.push_back(entry.link);
    return out;
}

std::vector<PeerInfo> PeerTable::snapshot() const {
    std::shared_lock lock(mutex_);
    std::vector<PeerInfo> out;
    out.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) out.push_back(entry.info);
    return out;
}

bool PeerTable::all_writable() const {
    std::shared_lock lock(mutex_);
    return std::all_of(entries_.begin(), entries_.end(), [](const auto& item) { return item.second.writable; });
}

}  // namespace libkvel
