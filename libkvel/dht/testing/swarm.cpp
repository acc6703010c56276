#include "libkvel/dht/testing/swarm.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>

#include "libkvel/dht/bep42.h"
#include "libkvel/dht/krpc.h"

namespace libkvel::dht::testing {

// --- SimNode ---

SimNode::SimNode(Network& network, const Address& address, uint32_t id_seed) : network_(network), address_(address) {
    std::mt19937 generator(id_seed);
    const NodeId id = make_bep42_node_id(address.ip, generator).value_or(NodeId{});
    node_ = std::make_unique<DhtNode>(*this, id, address.ip.is_v6());
    network_.attach(address_, [this](ByteView bytes, const Address& from, int64_t now) {
        node_->dispatch(bytes, from, now);
    });
}

SimNode::~SimNode() {
    network_.detach(address_);
    node_.reset();
}

bool SimNode::send(const Address& destination, ByteView bytes) {
    network_.send(address_, destination, bytes);
    return true;
}

// --- Swarm ---

// Follows one lookup on the wire: which of its queries went where, and how
// many replies deep each address it asked was learnt.
struct Swarm::Probe {
    Address self;
    NodeId info_hash;
    int64_t start = 0;
    LookupRecord record;
    std::unordered_map<Address, int32_t> hops;     // 1: from the table or the seeds
    std::unordered_map<Address, std::set<std::string>> asked;  // transaction ids by address
};

Address Swarm::address_of(size_t i) {
    Address address;
    address.ip.family = IpFamily::IPv4;
    address.ip.bytes[0] = static_cast<uint8_t>(20 + i / 65536 % 80);
    address.ip.bytes[1] = static_cast<uint8_t>(i >> 8);
    address.ip.bytes[2] = static_cast<uint8_t>(i);
    address.ip.bytes[3] = 7;
    address.port = 6881;
    return address;
}

Swarm::Swarm(Network& network, size_t count, uint32_t seed) : network_(network) {
    std::mt19937 ids(seed);
    nodes_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        nodes_.push_back(std::make_unique<SimNode>(network_, address_of(i), ids()));
        DhtNode* dht = &nodes_.back()->dht();
        // Clients tick once a second, each at its own phase.
        network_.every(network_.now() + static_cast<int64_t>(i * 7919 % 1000) * kMs, kSecond,
                       [dht](int64_t now) { dht->tick(now); });
    }
    network_.set_tap([this](Network::Event event, const Address& from, const Address& to, ByteView bytes) {
        on_datagram(event, from, to, bytes);
    });
}

Swarm::~Swarm() { network_.set_tap(nullptr); }

void Swarm::bootstrap_from_first(int64_t spacing) {
    const std::vector<Address> seeds{nodes_[0]->address()};
    for (size_t i = 1; i < nodes_.size(); ++i) {
        DhtNode* dht = &nodes_[i]->dht();
        network_.at(network_.now() + static_cast<int64_t>(i) * spacing, [this, dht, seeds] {
            dht->set_seeds(seeds);
            bootstrap(*dht, seeds, kBootstrapTries);
        });
    }
}

void Swarm::bootstrap(DhtNode& dht, const std::vector<Address>& seeds, int tries) {
    dht.start_bootstrap(seeds, network_.now());
    // One lost datagram each way is enough to leave a node that knows only
    // its seed with an empty table, and nothing in the node starts from one.
    if (tries > 1)
        network_.at(network_.now() + kBootstrapRetry, [this, &dht, seeds, tries] {
            if (dht.table().size() == 0) bootstrap(dht, seeds, tries - 1);
        });
}

void Swarm::on_datagram(Network::Event event, const Address& from, const Address& to, ByteView bytes) {
    if (!probe_) return;
    Probe& probe = *probe_;
    const bool outgoing = event == Network::Event::sent && from == probe.self;
    const bool incoming = event == Network::Event::delivered && to == probe.self;
    if (!outgoing && !incoming) return;
    const std::unique_ptr<krpc::Message> message = krpc::decode(bytes);
    if (message == nullptr) return;
    if (outgoing) {
        if (message->type != krpc::MessageType::query || message->method != krpc::Method::get_peers ||
            message->info_hash != probe.info_hash)
            return;
        ++probe.record.queries;
        probe.hops.emplace(to, 1);
        probe.asked[to].insert(message->transaction_id);
        return;
    }
    if (message->type != krpc::MessageType::response) return;
    auto asked = probe.asked.find(from);
    if (asked == probe.asked.end() || !asked->second.contains(message->transaction_id)) return;
    const int32_t depth = probe.hops[from];
    for (const krpc::NodeInfo& node : message->nodes) probe.hops.emplace(node.address, depth + 1);
    if (!message->values.empty() && probe.record.hops < 0) probe.record.hops = depth;
}

LookupRecord Swarm::find_peers(size_t from, const NodeId& info_hash, int64_t timeout) {
    return run(from, info_hash, std::nullopt, timeout);
}

LookupRecord Swarm::announce(size_t from, const NodeId& info_hash, uint16_t port, int64_t timeout) {
    return run(from, info_hash, port, timeout);
}

LookupRecord Swarm::run(size_t from, const NodeId& info_hash, std::optional<uint16_t> port, int64_t timeout) {
    // Shared with the callbacks: a lookup that outlives its timeout still
    // calls them later.
    auto probe = std::make_shared<Probe>();
    probe->self = nodes_[from]->address();
    probe->info_hash = info_hash;
    probe->start = network_.now();
    probe_ = probe;
    Network* network = &network_;
    auto on_peers = [network, probe](const std::vector<Address>& batch) {
        if (probe->record.first_peers < 0) probe->record.first_peers = network->now() - probe->start;
        ++probe->record.batches;
        probe->record.batched.insert(probe->record.batched.end(), batch.begin(), batch.end());
    };
    auto on_done = [network, probe](const std::vector<Address>& all) {
        ++probe->record.done_calls;
        probe->record.finished = true;
        probe->record.elapsed = network->now() - probe->start;
        probe->record.peers = all;
    };
    DhtNode& dht = nodes_[from]->dht();
    if (port)
        dht.start_announce(info_hash, *port, false, on_peers, on_done, network_.now());
    else
        dht.start_find_peers(info_hash, on_peers, on_done, network_.now());
    network_.run_until([&probe] { return probe->record.finished; }, probe->start + timeout);
    probe_.reset();
    return probe->record;
}

Spread spread(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    const auto at = [&values](double q) {
        const size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size()))) - 1;
        return values[std::min(i, values.size() - 1)];
    };
    return {at(0.5), at(0.95)};
}

LookupFigure measure_lookups(Swarm& swarm, size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<double> hops, first_peers, done, queries;
    LookupFigure figure;
    for (size_t i = 0; i < count; ++i) {
        const size_t announcer = random() % swarm.size();
        size_t finder = random() % swarm.size();
        if (finder == announcer) finder = (finder + 1) % swarm.size();
        NodeId info_hash;
        for (uint8_t& b : info_hash.bytes) b = static_cast<uint8_t>(random());
        const uint16_t port = static_cast<uint16_t>(10'000 + i);
        swarm.announce(announcer, info_hash, port, kMinute);
        const LookupRecord record = swarm.find_peers(finder, info_hash, kMinute);
        ++figure.lookups;
        if (!record.finished) continue;
        ++figure.finished;
        Address wanted = swarm.node(announcer).address();
        wanted.port = port;
        if (std::find(record.peers.begin(), record.peers.end(), wanted) != record.peers.end()) ++figure.found;
        if (record.hops >= 0) hops.push_back(record.hops);
        if (record.first_peers >= 0) first_peers.push_back(static_cast<double>(record.first_peers) / kMs);
        done.push_back(static_cast<double>(record.elapsed) / kMs);
        queries.push_back(static_cast<double>(record.queries));
    }
    figure.hops = spread(hops);
    figure.first_peers_ms = spread(first_peers);
    figure.done_ms = spread(done);
    figure.queries = spread(queries);
    return figure;
}

std::string describe(const LookupFigure& f) {
    std::ostringstream out;
    out << f.lookups << " lookups, " << f.finished << " finished, " << f.found << " found the announcer\n"
        << "  hops to the first peers   median " << f.hops.median << ", p95 " << f.hops.p95 << "\n"
        << "  time to the first peers   median " << f.first_peers_ms.median << " ms, p95 " << f.first_peers_ms.p95
        << " ms\n"
        << "  time to convergence       median " << f.done_ms.median << " ms, p95 " << f.done_ms.p95 << " ms\n"
        << "  get_peers per lookup      median " << f.queries.median << ", p95 " << f.queries.p95;
    return out.str();
}

}  // namespace libkvel::dht::testing
