#include "libkvel/dht/dht_node.h"

#include <algorithm>
#include <utility>

#include "libkvel/core/logger.h"
#include "libkvel/dht/bep42.h"

namespace libkvel::dht {
namespace {

constexpr const char* kRpcCategory = "dht.rpc";

// Waits for a ping's answer on behalf of the routing table.
class PingObserver : public Observer {
public:
    PingObserver(RoutingTable& table, const NodeId& id, const Address& address)
        : Observer(id, address), table_(table) {}

    void on_reply(const krpc::Message& reply, uint16_t rtt_ms, int64_t now) override {
        // Whatever id answered is the one at that address now.
        table_.node_seen(reply.responder_id, address, rtt_ms, bep42_id_valid(reply.responder_id, address), now);
    }
    void on_timeout(int64_t) override { table_.node_failed(id, address); }
    void on_short_timeout(int64_t) override {}

private:
    RoutingTable& table_;
};

bool any_nonzero(const IpAddress& ip) {
    const size_t length = ip.is_v6() ? 16 : 4;
    return std::any_of(ip.bytes.begin(), ip.bytes.begin() + static_cast<ptrdiff_t>(length),
                       [](uint8_t b) { return b != 0; });
}

}  // namespace

DhtNode::DhtNode(Transport& transport, const NodeId& own_id, bool is_v6)
    : transport_(transport),
      own_id_(own_id),
      is_v6_(is_v6),
      table_(own_id, true),
      rpc_(transport),
      external_(own_id_, table_, is_v6) {}

DhtNode::~DhtNode() { lookups_.clear(); }

bool DhtNode::usable_node(const krpc::NodeInfo& node) const {
    const IpAddress& ip = node.address.ip;
    if (node.address.port == 0 || !(ip.is_v4() || ip.is_v6())) return false;
    return ip.is_v6() == is_v6_ && any_nonzero(ip);
}

void DhtNode::dispatch(ByteView datagram, const Address& sender, int64_t now) {
    now_ = now;
    if (!limiter_.allow(sender.ip, now)) return;
    std::unique_ptr<krpc::Message> message = krpc::decode(datagram);
    if (message == nullptr) return;
    std::erase_if(message->nodes, [this](const krpc::NodeInfo& node) { return !usable_node(node); });
    switch (message->type) {
        case krpc::MessageType::query:
            handle_query(*message, sender);
            break;
        case krpc::MessageType::response:
            // Only an answer to a call of ours votes: an unsolicited response
            // from a forged source would otherwise choose our address and id.
            if (rpc_.match_reply(*message, sender, now) && message->external_address)
                vote_external_ip(message->external_address->ip, sender);
            break;
        case krpc::MessageType::error:
            rpc_.match_reply(*message, sender, now);
            break;
    }
}

std::vector<krpc::NodeInfo> DhtNode::closest_nodes(const NodeId& target) const {
    std::vector<krpc::NodeInfo> nodes;
    for (const Contact& contact : table_.closest(target, kAnswerNodes, false))
        nodes.push_back({contact.id, contact.address});
    return nodes;
}

void DhtNode::handle_query(const krpc::Message& query, const Address& sender) {
    KVEL_DEBUG(kRpcCategory, "<- " << krpc::method_name(query.method) << " from " << sender.to_string() << " ("
                                   << query.id.short_hex() << ")");
    const bool bep42 = bep42_id_valid(query.id, sender);
    // A query's source address may be forged: the querier waits among the
    // replacements until it answers a ping of ours (ping_queriers).
    switch (query.method) {
        case krpc::Method::ping:
            table_.add_querier(query.id, sender, bep42);
            send_message(krpc::make_response(query.transaction_id, own_id_), sender);
            return;
        case krpc::Method::find_node:
            table_.add_querier(query.id, sender, bep42);
            send_message(krpc::make_find_node_response(query.transaction_id, own_id_, closest_nodes(query.target)),
                         sender);
            return;
        case krpc::Method::get_peers: {
            table_.add_querier(query.id, sender, bep42);
            std::string token = tokens_.make(sender.ip, query.info_hash, now_);
            std::vector<Address> values = peers_.get(query.info_hash, PeerStore::kMaxPeersPerHash);
            if (values.empty()) {
                send_message(krpc::make_get_peers_nodes_response(query.transaction_id, own_id_,
                                                                 closest_nodes(query.info_hash), std::move(token)),
                             sender);
                return;
            }
            // The nodes too, as BEP 5 allows: a node that bootstraps from us
            // learns our neighbours from whatever it asks.
            krpc::Message answer =
                krpc::make_get_peers_values_response(query.transaction_id, own_id_, std::move(values), std::move(token));
            answer.nodes = closest_nodes(query.info_hash);
            send_message(answer, sender);
            return;
        }
        case krpc::Method::announce_peer: {
            if (!tokens_.check(sender.ip, query.info_hash, query.token, now_)) {
                KVEL_DEBUG(kRpcCategory, "announce_peer from " << sender.to_string() << " rejected: invalid token");
                send_message(krpc::make_error(query.transaction_id, 203, "Invalid token"), sender);
                return;
            }
            table_.add_querier(query.id, sender, bep42);
            Address peer = sender;
            if (!query.implied_port) peer.port = query.port;
            peers_.add(query.info_hash, peer, now_);
            send_message(krpc::make_response(query.transaction_id, own_id_), sender);
            return;
        }
    }
}

void DhtNode::send_message(const krpc::Message& message, const Address& destination) {
    krpc::Message copy = message;
    if (copy.type == krpc::MessageType::response && !copy.external_address) copy.external_address = destination;
    const Bytes bytes = krpc::encode(copy);
    if (!bytes.empty()) transport_.send(destination, bytes);
}

void DhtNode::ping(const NodeId& id, const Address& address, int64_t now) {
    now_ = now;
    rpc_.send(krpc::make_ping_query("", own_id_), address, std::make_shared<PingObserver>(table_, id, address), now);
}

void DhtNode::vote_external_ip(const IpAddress& voted, const Address& voter) { external_.vote(voted, voter); }

void DhtNode::adopt_external_ip(const IpAddress& ip) { external_.adopt(ip); }

void DhtNode::ping_queriers(int64_t now) {
    while (!querier_pings_.empty() && now - querier_pings_.front().sent >= RpcManager::kFinalTimeoutNs)
        querier_pings_.pop_front();
    if (now - last_querier_pings_ < kQuerierPingRoundNs) return;
    last_querier_pings_ = now;
    size_t sent = 0;
    for (const Contact& querier : table_.unconfirmed_waiting()) {
        if (sent == kQuerierPingsPerRound) break;
        if (std::any_of(querier_pings_.begin(), querier_pings_.end(),
                        [&querier](const QuerierPing& p) { return p.id == querier.id; }))
            continue;
        ping(querier.id, querier.address, now);
        querier_pings_.push_back({querier.id, now});
        ++sent;
    }
}

void DhtNode::tick(int64_t now) {
    now_ = now;
    rpc_.expire(now);
    std::erase_if(lookups_, [](const std::unique_ptr<Traversal>& lookup) { return lookup->finished(); });
    peers_.expire(now);
    if (now - last_refresh_ping_ >= kRefreshPingNs) {
        if (std::optional<Contact> stalest = table_.refresh_candidate(now)) ping(stalest->id, stalest->address, now);
        last_refresh_ping_ = now;
    }
    ping_queriers(now);
    if (now - last_self_lookup_ >= kSelfLookupNs && lookups_.empty() && table_.size() > 0) {
        add_lookup(std::make_unique<FindPeers>(table_, rpc_, own_id_, own_id_, nullptr, nullptr), now);
        last_self_lookup_ = now;
    }
    if (now - last_activity_log_ >= kActivityLogNs) {
        KVEL_DEBUG("dht", "activity: " << lookups_.size() << " lookup(s), " << rpc_.pending_count()
                                       << " rpc in-flight, " << peers_.hash_count() << " stored hash(es)");
        KVEL_DEBUG("dht.route", table_.dump());
        last_activity_log_ = now;
    }
}

}  // namespace libkvel::dht
