// The DHT node's lookups: how each kind is made, equipped, started and
// reported; the traversals themselves are in traversal.cpp.
#include <algorithm>
#include <sstream>
#include <utility>

#include "libkvel/core/logger.h"
#include "libkvel/dht/dht_node.h"

namespace libkvel::dht {
namespace {

constexpr const char* kCategory = "dht.find";
constexpr size_t kLoggedAddresses = 6;

}  // namespace

std::string format_addresses(const std::vector<Address>& addresses, size_t n) {
    std::ostringstream out;
    const size_t shown = std::min(n, addresses.size());
    for (size_t i = 0; i < shown; ++i) out << (i == 0 ? "" : ", ") << addresses[i].to_string();
    if (addresses.size() > n) out << " (+" << addresses.size() - n << " more)";
    return out.str();
}

std::vector<std::string> DhtNode::want_list() const { return {is_v6_ ? "n6" : "n4"}; }

std::vector<Seed> DhtNode::default_routers() {
    return {
        {"router.bittorrent.com", 6881},
        {"router.utorrent.com", 6881},
        {"dht.transmissionbt.com", 6881},
        {"dht.libtorrent.org", 25401},
        {"dht.aelitis.com", 6881},
    };
}

bool DhtNode::has_active_lookup(const NodeId& target, bool is_announce) const {
    return std::any_of(lookups_.begin(), lookups_.end(), [&](const std::unique_ptr<Traversal>& lookup) {
        return !lookup->finished() && lookup->is_announce() == is_announce && lookup->target() == target;
    });
}

void DhtNode::add_lookup(std::unique_ptr<Traversal> lookup, int64_t now) {
    now_ = now;
    if (auto* find = dynamic_cast<FindPeers*>(lookup.get())) find->set_want(want_list());
    if (table_.size() < kSeedBelow)
        for (const Address& seed : seeds_) lookup->add_seed(seed);
    Traversal& started = *lookups_.emplace_back(std::move(lookup));
    started.start(now);
}

void DhtNode::start_bootstrap(const std::vector<Address>& seeds, int64_t now) {
    now_ = now;
    auto lookup = std::make_unique<FindPeers>(table_, rpc_, own_id_, own_id_, nullptr, [this](const auto&) {
        KVEL_INFO(kCategory, "bootstrap complete \u2014 routing table: " << table_.size() << " node(s), "
                                                                          << table_.buckets().size() << " bucket(s)");
    });
    KVEL_DEBUG(kCategory, "bootstrap lookup L" << lookup->sequence() << ": " << seeds.size()
                                               << " seed(s), table=" << table_.size());
    lookup->set_want(want_list());
    for (const Address& seed : seeds) lookup->add_seed(seed);
    Traversal& started = *lookups_.emplace_back(std::move(lookup));
    started.start(now);
}

int64_t DhtNode::elapsed_ms(int64_t start) const { return std::max<int64_t>(0, (now_ - start) / 1'000'000); }

PeersCallback DhtNode::progress(std::string_view kind, const NodeId& info_hash, PeersCallback on_peers) {
    return [kind, prefix = info_hash.short_hex(), on_peers = std::move(on_peers)](const std::vector<Address>& batch) {
        KVEL_DEBUG(kCategory, kind << " " << prefix << ": +" << batch.size()
                                   << " peer(s): " << format_addresses(batch, kLoggedAddresses));
        if (on_peers) on_peers(batch);
    };
}

void DhtNode::start_find_peers(const NodeId& info_hash, PeersCallback on_peers, PeersCallback on_done,
                               int64_t now) {
    const int64_t start = now;
    auto done = [this, start, prefix = info_hash.short_hex(),
                 on_done = std::move(on_done)](const std::vector<Address>& all) {
        KVEL_DEBUG(kCategory, "find_peers " << prefix << " \u2192 " << all.size() << " peer(s) in "
                                            << elapsed_ms(start) << "ms"
                                            << (all.empty() ? "" : ": ")
                                            << format_addresses(all, kLoggedAddresses));
        if (on_done) on_done(all);
    };
    auto lookup = std::make_unique<FindPeers>(table_, rpc_, own_id_, info_hash,
                                              progress("find_peers", info_hash, std::move(on_peers)),
                                              std::move(done));
    KVEL_DEBUG(kCategory, "find_peers " << info_hash.short_hex() << " L" << lookup->sequence()
                                        << " started (table=" << table_.size() << ")");
    add_lookup(std::move(lookup), now);
}

void DhtNode::start_announce(const NodeId& info_hash, uint16_t port, bool implied_port, PeersCallback on_peers,
                             PeersCallback on_done, int64_t now) {
    const int64_t start = now;
    auto done = [this, start, prefix = info_hash.short_hex(),
                 on_done = std::move(on_done)](const std::vector<Address>& all) {
        KVEL_DEBUG(kCategory, "announce " << prefix << " complete in " << elapsed_ms(start) << "ms (" << all.size()
                                          << " peer(s) seen)");
        if (on_done) on_done(all);
    };
    auto lookup = std::make_unique<Announce>(table_, rpc_, own_id_, info_hash, port, implied_port,
                                             progress("announce", info_hash, std::move(on_peers)),
                                             std::move(done));
    KVEL_DEBUG(kCategory, "announce " << info_hash.short_hex() << " L" << lookup->sequence() << " on port " << port
                                      << (implied_port ? " (implied)" : "") << " started (table=" << table_.size()
                                      << ")");
    add_lookup(std::move(lookup), now);
}

}  // namespace libkvel::dht
