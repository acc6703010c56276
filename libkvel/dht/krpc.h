#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libkvel/core/bytes.h"
#include "libkvel/dht/node_id.h"
#include "libkvel/net/address.h"

// KRPC, the message layer of the mainline DHT: one bencoded dictionary per
// UDP datagram (BEP 5, with BEP 32's "nodes6" and "want" and BEP 42's "ip").
// Nothing here keeps state; every function may run on any thread.
namespace libkvel::dht::krpc {

enum class MessageType : int32_t {
    query = 0,
    response = 1,
    error = 2,
};

enum class Method : int32_t {
    ping = 0,
    find_node = 1,
    get_peers = 2,
    announce_peer = 3,
};

// "ping", "find_node", "get_peers", "announce_peer"; any other value reads as "ping".
std::string_view method_name(Method method);

struct NodeInfo {
    NodeId id;
    Address address;  // always has its family set when read from a compact form

    friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

// One message of any type; which fields count depends on type and method.
struct Message {
    MessageType type = MessageType::query;
    std::string transaction_id;  // "t"
    Method method = Method::ping;
    NodeId id;         // "a"."id": the querier
    NodeId target;     // find_node
    NodeId info_hash;  // get_peers, announce_peer
    uint16_t port = 0;
    bool implied_port = false;
    std::string token;              // announce_peer's argument, get_peers' answer
    std::vector<std::string> want;  // "n4", "n6"
    NodeId responder_id;            // "r"."id"
    std::vector<NodeInfo> nodes;    // "nodes" then "nodes6", in one list
    std::vector<Address> values;    // peers of an info-hash
    std::optional<Address> external_address;  // the root "ip" of a response
    int32_t error_code = 201;
    std::string error_message;
};

// One whole received datagram. Nothing means it was dropped; why is logged
// at DEBUG under "dht.krpc" (anyone on the internet can send these, so they
// never reach the operator's console), except mis-sized compact lists, which
// drop only that list and warn under a rate limit. Never throws.
std::unique_ptr<Message> decode(ByteView datagram);

// The datagram bytes; empty only for a type outside query/response/error.
Bytes encode(const Message& message);

// 26-byte (IPv4) or 38-byte (IPv6) entries; a length that is not a multiple
// of the entry size yields nothing.
std::vector<NodeInfo> decode_compact_nodes(std::string_view bytes, bool ipv6);
// Exactly 18 bytes is one IPv6 peer; any other multiple of 6 is IPv4 peers.
std::vector<Address> decode_compact_peers(std::string_view bytes);
// An unset address writes as 4 zero bytes, as IPv4.
void append_compact_node(std::string& out, const NodeInfo& node);
void append_compact_address(std::string& out, const Address& address);

// Builders for what the DHT sends. Senders through the remote-call manager
// pass an empty transaction id, which it replaces.
Message make_ping_query(std::string transaction_id, const NodeId& id);
Message make_get_peers_query(std::string transaction_id, const NodeId& id, const NodeId& info_hash);
Message make_announce_peer_query(std::string transaction_id, const NodeId& id, const NodeId& info_hash,
                                 uint16_t port, std::string token, bool implied_port);
// The answer to ping and announce_peer.
Message make_response(std::string transaction_id, const NodeId& responder_id);
Message make_find_node_response(std::string transaction_id, const NodeId& responder_id,
                                std::vector<NodeInfo> nodes);
Message make_get_peers_values_response(std::string transaction_id, const NodeId& responder_id,
                                       std::vector<Address> values, std::string token);
Message make_get_peers_nodes_response(std::string transaction_id, const NodeId& responder_id,
                                      std::vector<NodeInfo> nodes, std::string token);
Message make_error(std::string transaction_id, int32_t code, std::string message);

}  // namespace libkvel::dht::krpc
