#include "libkvel/dht/krpc.h"

#include <cstring>
#include <exception>
#include <utility>

#include "libkvel/core/bencode.h"
#include "libkvel/core/log_escape.h"
#include "libkvel/core/log_limit.h"
#include "libkvel/core/logger.h"

namespace libkvel::dht::krpc {
namespace {

constexpr const char* kCategory = "dht.krpc";
constexpr size_t kNodeSizeV4 = 20 + 4 + 2;
constexpr size_t kNodeSizeV6 = 20 + 16 + 2;
constexpr size_t kPeerSizeV4 = 4 + 2;
constexpr size_t kPeerSizeV6 = 16 + 2;

using Kind = BencodeValue::Kind;

// Whoever sends a datagram chooses these faults, so they are no news to the
// operator: DEBUG, where a flood of them costs nothing unless asked for.
#define KRPC_DROP(text)                 \
    do {                                \
        KVEL_DEBUG(kCategory, text);    \
        return nullptr;                 \
    } while (0)

Address read_address(const uint8_t* p, size_t address_size) {
    Address address;
    address.ip.family = address_size == 16 ? IpFamily::IPv6 : IpFamily::IPv4;
    std::memcpy(address.ip.bytes.data(), p, address_size);
    address.port = static_cast<uint16_t>(p[address_size] << 8 | p[address_size + 1]);
    return address;
}

const uint8_t* data_of(std::string_view bytes) { return reinterpret_cast<const uint8_t*>(bytes.data()); }

BencodeValue id_value(const NodeId& id) { return BencodeValue(id.to_string()); }

std::unique_ptr<Message> read_query(const BencodeValue& root, const std::string& transaction_id) {
    const BencodeValue* q = root.find("q");
    const BencodeValue* a = root.find("a");
    if (q == nullptr || a == nullptr) KRPC_DROP("Missing required query fields 'q' or 'a'");
    auto message = std::make_unique<Message>();
    message->type = MessageType::query;
    message->transaction_id = transaction_id;
    const std::string& name = q->as_string();
    if (name == "find_node")
        message->method = Method::find_node;
    else if (name == "get_peers")
        message->method = Method::get_peers;
    else if (name == "announce_peer")
        message->method = Method::announce_peer;
    else
        message->method = Method::ping;
    const BencodeValue* id = a->find("id");
    if (a->kind() != Kind::Dictionary || id == nullptr) KRPC_DROP("Invalid arguments in query");
    message->id = NodeId::from_string(id->as_string());
    if (const BencodeValue* want = a->find("want"); want != nullptr && want->kind() == Kind::List) {
        const size_t count = want->size();
        for (size_t i = 0; i < count; ++i) message->want.push_back((*want)[i].as_string());
    }
    switch (message->method) {
        case Method::find_node:
            if (const BencodeValue* target = a->find("target")) message->target = NodeId::from_string(target->as_string());
            break;
        case Method::get_peers:
            if (const BencodeValue* hash = a->find("info_hash"))
                message->info_hash = NodeId::from_string(hash->as_string());
            break;
        case Method::announce_peer:
            if (const BencodeValue* hash = a->find("info_hash"))
                message->info_hash = NodeId::from_string(hash->as_string());
            if (const BencodeValue* port = a->find("port")) message->port = static_cast<uint16_t>(port->as_integer());
            if (const BencodeValue* token = a->find("token")) message->token = token->as_string();
            if (const BencodeValue* implied = a->find("implied_port"))
                message->implied_port = implied->as_integer() != 0;
            break;
        case Method::ping:
            break;
    }
    return message;
}

std::unique_ptr<Message> read_response(const BencodeValue& root, const std::string& transaction_id) {
    const BencodeValue* r = root.find("r");
    if (r == nullptr) KRPC_DROP("Missing required response field 'r'");
    auto message = std::make_unique<Message>();
    message->type = MessageType::response;
    message->transaction_id = transaction_id;
    const BencodeValue* id = r->find("id");
    if (r->kind() != Kind::Dictionary || id == nullptr) KRPC_DROP("Invalid response data");
    message->responder_id = NodeId::from_string(id->as_string());
    if (const BencodeValue* nodes = r->find("nodes")) message->nodes = decode_compact_nodes(nodes->as_string(), false);
    if (const BencodeValue* nodes6 = r->find("nodes6")) {
        std::vector<NodeInfo> more = decode_compact_nodes(nodes6->as_string(), true);
        message->nodes.insert(message->nodes.end(), more.begin(), more.end());
    }
    if (const BencodeValue* values = r->find("values"); values != nullptr && values->kind() == Kind::List) {
        const size_t count = values->size();
        for (size_t i = 0; i < count; ++i) {
            std::vector<Address> peers = decode_compact_peers((*values)[i].as_string());
            message->values.insert(message->values.end(), peers.begin(), peers.end());
        }
    }
    if (const BencodeValue* token = r->find("token")) message->token = token->as_string();
    if (const BencodeValue* ip = root.find("ip")) {
        std::vector<Address> seen = decode_compact_peers(ip->as_string());
        if (!seen.empty()) message->external_address = seen.front();
    }
    return message;
}

std::unique_ptr<Message> read_error(const BencodeValue& root, const std::string& transaction_id) {
    const BencodeValue* e = root.find("e");
    if (e == nullptr) KRPC_DROP("Missing required error field 'e'");
    if (e->kind() != Kind::List || e->size() < 2) KRPC_DROP("Invalid error data");
    auto message = std::make_unique<Message>();
    message->type = MessageType::error;
    message->transaction_id = transaction_id;
    message->error_code = static_cast<int32_t>(static_cast<uint32_t>((*e)[0].as_integer()));
    message->error_message = (*e)[1].as_string();
    return message;
}

}  // namespace

std::string_view method_name(Method method) {
    switch (method) {
        case Method::find_node:
            return "find_node";
        case Method::get_peers:
            return "get_peers";
        case Method::announce_peer:
            return "announce_peer";
        default:
            return "ping";
    }
}

std::unique_ptr<Message> decode(ByteView datagram) {
    try {
        const BencodeValue root = BencodeValue::decode(datagram);
        if (root.kind() != Kind::Dictionary) KRPC_DROP("Root is not a dictionary");
        const BencodeValue* t = root.find("t");
        const BencodeValue* y = root.find("y");
        if (t == nullptr || y == nullptr) KRPC_DROP("Missing required fields 't' or 'y'");
        const std::string& transaction_id = t->as_string();
        const std::string& type = y->as_string();
        if (type == "q") return read_query(root, transaction_id);
        if (type == "r") return read_response(root, transaction_id);
        if (type == "e") return read_error(root, transaction_id);
        KRPC_DROP("Unknown message type: " << escaped(type));
    } catch (const std::exception& error) {
        KRPC_DROP("Failed to decode KRPC message: " << error.what());
    }
}

std::vector<NodeInfo> decode_compact_nodes(std::string_view bytes, bool ipv6) {
    const size_t entry = ipv6 ? kNodeSizeV6 : kNodeSizeV4;
    std::vector<NodeInfo> nodes;
    if (bytes.size() % entry != 0) {
        KVEL_WARN_LIMITED(kCategory, "Invalid compact node info size: " << bytes.size() << " (expected multiple of "
                                                                        << entry << ")");
        return nodes;
    }
    nodes.reserve(bytes.size() / entry);
    for (size_t at = 0; at < bytes.size(); at += entry) {
        NodeInfo node;
        std::memcpy(node.id.bytes.data(), bytes.data() + at, NodeId::kSize);
        node.address = read_address(data_of(bytes) + at + NodeId::kSize, ipv6 ? 16 : 4);
        nodes.push_back(node);
    }
    return nodes;
}

std::vector<Address> decode_compact_peers(std::string_view bytes) {
    std::vector<Address> peers;
    if (bytes.size() == kPeerSizeV6) {
        peers.push_back(read_address(data_of(bytes), 16));
        return peers;
    }
    if (bytes.size() % kPeerSizeV4 != 0) {
        KVEL_WARN_LIMITED(kCategory, "Invalid compact peer info size: " << bytes.size());
        return peers;
    }
    peers.reserve(bytes.size() / kPeerSizeV4);
    for (size_t at = 0; at < bytes.size(); at += kPeerSizeV4) peers.push_back(read_address(data_of(bytes) + at, 4));
    return peers;
}

void append_compact_address(std::string& out, const Address& address) {
    const size_t size = address.ip.is_v6() ? 16 : 4;
    // An unset address has all-zero bytes, so its first four are the zeros it writes.
    out.append(reinterpret_cast<const char*>(address.ip.bytes.data()), size);
    out.push_back(static_cast<char>(address.port >> 8));
    out.push_back(static_cast<char>(address.port & 0xff));
}

void append_compact_node(std::string& out, const NodeInfo& node) {
    out.append(reinterpret_cast<const char*>(node.id.bytes.data()), NodeId::kSize);
    append_compact_address(out, node.address);
}

Bytes encode(const Message& message) {
    BencodeValue root(BencodeValue::Dictionary{});
    switch (message.type) {
        case MessageType::query: {
            BencodeValue& a = root["a"] = BencodeValue(BencodeValue::Dictionary{});
            a["id"] = id_value(message.id);
            switch (message.method) {
                case Method::find_node:
                    a["target"] = id_value(message.target);
                    break;
                case Method::get_peers:
                    a["info_hash"] = id_value(message.info_hash);
                    break;
                case Method::announce_peer:
                    a["info_hash"] = id_value(message.info_hash);
                    a["port"] = BencodeValue(message.port);
                    a["token"] = BencodeValue(std::string(message.token));
                    if (message.implied_port) a["implied_port"] = BencodeValue(1);
                    break;
                default:
                    break;
            }
            if (!message.want.empty()) {
                BencodeValue::List want;
                for (const std::string& item : message.want) want.emplace_back(std::string(item));
                a["want"] = BencodeValue(std::move(want));
            }
            root["q"] = BencodeValue(std::string(method_name(message.method)));
            root["y"] = "q";
            break;
        }
        case MessageType::response: {
            if (message.external_address) {
                std::string ip;
                append_compact_address(ip, *message.external_address);
                root["ip"] = BencodeValue(std::move(ip));
            }
            BencodeValue& r = root["r"] = BencodeValue(BencodeValue::Dictionary{});
            r["id"] = id_value(message.responder_id);
            std::string nodes;
            std::string nodes6;
            for (const NodeInfo& node : message.nodes) append_compact_node(node.address.ip.is_v6() ? nodes6 : nodes, node);
            if (!nodes.empty()) r["nodes"] = BencodeValue(std::move(nodes));
            if (!nodes6.empty()) r["nodes6"] = BencodeValue(std::move(nodes6));
            if (!message.values.empty()) {
                BencodeValue::List values;
                for (const Address& peer : message.values) {
                    std::string compact;
                    append_compact_address(compact, peer);
                    values.emplace_back(std::move(compact));
                }
                r["values"] = BencodeValue(std::move(values));
            }
            if (!message.token.empty()) r["token"] = BencodeValue(std::string(message.token));
            root["y"] = "r";
            break;
        }
        case MessageType::error: {
            BencodeValue::List e;
            e.emplace_back(message.error_code);
            e.emplace_back(std::string(message.error_message));
            root["e"] = BencodeValue(std::move(e));
            root["y"] = "e";
            break;
        }
        default:
            KVEL_ERROR(kCategory, "Unknown message type: " << static_cast<int32_t>(message.type));
            return {};
    }
    root["t"] = BencodeValue(std::string(message.transaction_id));
    return root.encode();
}

Message make_ping_query(std::string transaction_id, const NodeId& id) {
    Message message;
    message.transaction_id = std::move(transaction_id);
    message.id = id;
    return message;
}

Message make_get_peers_query(std::string transaction_id, const NodeId& id, const NodeId& info_hash) {
    Message message = make_ping_query(std::move(transaction_id), id);
    message.method = Method::get_peers;
    message.info_hash = info_hash;
    return message;
}

Message make_announce_peer_query(std::string transaction_id, const NodeId& id, const NodeId& info_hash,
                                 uint16_t port, std::string token, bool implied_port) {
    Message message = make_ping_query(std::move(transaction_id), id);
    message.method = Method::announce_peer;
    message.info_hash = info_hash;
    message.port = port;
    message.token = std::move(token);
    message.implied_port = implied_port;
    return message;
}

Message make_response(std::string transaction_id, const NodeId& responder_id) {
    Message message;
    message.type = MessageType::response;
    message.transaction_id = std::move(transaction_id);
    message.responder_id = responder_id;
    return message;
}

Message make_find_node_response(std::string transaction_id, const NodeId& responder_id,
                                std::vector<NodeInfo> nodes) {
    Message message = make_response(std::move(transaction_id), responder_id);
    message.nodes = std::move(nodes);
    return message;
}

Message make_get_peers_values_response(std::string transaction_id, const NodeId& responder_id,
                                       std::vector<Address> values, std::string token) {
    Message message = make_response(std::move(transaction_id), responder_id);
    message.values = std::move(values);
    message.token = std::move(token);
    return message;
}

Message make_get_peers_nodes_response(std::string transaction_id, const NodeId& responder_id,
                                      std::vector<NodeInfo> nodes, std::string token) {
    Message message = make_find_node_response(std::move(transaction_id), responder_id, std::move(nodes));
    message.token = std::move(token);
    return message;
}

Message make_error(std::string transaction_id, int32_t code, std::string message_text) {
    Message message;
    message.type = MessageType::error;
    message.transaction_id = std::move(transaction_id);
    message.error_code = code;
    message.error_message = std::move(message_text);
    return message;
}

}  // namespace libkvel::dht::krpc
