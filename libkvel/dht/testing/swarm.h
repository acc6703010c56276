#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libkvel/dht/dht_node.h"
#include "libkvel/dht/node_id.h"
#include "libkvel/dht/testing/sim_network.h"
#include "libkvel/dht/transport.h"
#include "libkvel/net/address.h"

// Many DHT nodes on one simulated network, each ticked once a second as its
// client would tick it, and lookups measured from the outside: by the
// datagrams they send and receive, without looking into the traversal.
namespace libkvel::dht::testing {

// One DHT node and its transport on the simulated network.
class SimNode : public Transport {
public:
    // A BEP 42 id for the address, drawn from `id_seed`: a node with a public
    // address and a random id would replace its id at its first five votes.
    SimNode(Network& network, const Address& address, uint32_t id_seed);
    ~SimNode() override;

    bool send(const Address& destination, ByteView bytes) override;

    const Address& address() const { return address_; }
    DhtNode& dht() { return *node_; }
    const DhtNode& dht() const { return *node_; }

private:
    Network& network_;
    Address address_;
    std::unique_ptr<DhtNode> node_;
};

// What one lookup did, as seen on the wire from the node that ran it.
struct LookupRecord {
    bool finished = false;
    int64_t elapsed = 0;             // start to on_done, virtual ns
    int64_t first_peers = -1;        // start to the first on_peers batch; -1 when none came
    int32_t hops = -1;               // hops to the first reply that carried peers; -1 when none did
    size_t queries = 0;              // get_peers queries sent for it
    size_t batches = 0;              // on_peers calls
    std::vector<Address> batched;    // every on_peers batch, in order
    std::vector<Address> peers;      // what on_done got
    size_t done_calls = 0;
};

class Swarm {
public:
    // The first `count` hosts of `address_of` go up one by one; nothing runs
    // until the network does.
    Swarm(Network& network, size_t count, uint32_t seed);
    ~Swarm();

    static constexpr int kBootstrapTries = 5;
    static constexpr int64_t kBootstrapRetry = 5 * kSecond;

    // Node 0 is the only seed: every other node, `spacing` apart, bootstraps
    // from it and keeps it as its fallback seed. As a client would, a node
    // whose table is still empty kBootstrapRetry later bootstraps again, up
    // to kBootstrapTries times in all.
    void bootstrap_from_first(int64_t spacing);

    // Runs a find_peers (announce when `port` is set) from node `from` until
    // it finished or `timeout` passed; the network keeps running meanwhile.
    LookupRecord find_peers(size_t from, const NodeId& info_hash, int64_t timeout);
    LookupRecord announce(size_t from, const NodeId& info_hash, uint16_t port, int64_t timeout);

    SimNode& node(size_t i) { return *nodes_[i]; }
    size_t size() const { return nodes_.size(); }
    Network& network() { return network_; }

    // Host i's address: a public IPv4 address in a /24 of its own.
    static Address address_of(size_t i);

private:
    struct Probe;

    void bootstrap(DhtNode& dht, const std::vector<Address>& seeds, int tries);
    LookupRecord run(size_t from, const NodeId& info_hash, std::optional<uint16_t> port, int64_t timeout);
    void on_datagram(Network::Event event, const Address& from, const Address& to, ByteView bytes);

    Network& network_;
    std::vector<std::unique_ptr<SimNode>> nodes_;
    std::shared_ptr<Probe> probe_;
};

// The median and the 95th percentile of a sample; zeros for an empty one.
struct Spread {
    double median = 0;
    double p95 = 0;
};
Spread spread(std::vector<double> values);

// Lookups on a settled swarm, each a find_peers for a hash that another node
// announced just before.
struct LookupFigure {
    size_t lookups = 0;
    size_t finished = 0;
    size_t found = 0;  // the announcer was among the peers
    Spread hops;
    Spread first_peers_ms;
    Spread done_ms;
    Spread queries;
};
// `count` rounds of: a random node announces a random hash, another random
// node looks it up. Drawn from `seed`.
LookupFigure measure_lookups(Swarm& swarm, size_t count, uint32_t seed);
// One line per figure, for a test or benchmark to print.
std::string describe(const LookupFigure& figure);

}  // namespace libkvel::dht::testing
