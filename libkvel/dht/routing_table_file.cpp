#include "libkvel/dht/routing_table_file.h"

#include <exception>
#include <optional>

#include "libkvel/core/file_util.h"
#include "libkvel/core/json.h"
#include "libkvel/core/logger.h"
#include "libkvel/core/steady_clock.h"

namespace libkvel::dht {
namespace {

constexpr const char* kCategory = "dht";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One entry of "nodes"; nothing when it lacks a key or its "ip" is no IP
// literal. Values of the wrong type throw, which rejects the whole file.
std::optional<Contact> read_contact(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const Json::Object& fields = entry.as_object();
    const Json* id = fields.find("id");
    const Json* ip = fields.find("ip");
    const Json* port = fields.find("port");
    if (id == nullptr || ip == nullptr || port == nullptr) return std::nullopt;
    const std::optional<IpAddress> address = IpAddress::parse(ip->as_string());
    if (!address) return std::nullopt;
    Contact contact;
    contact.address = Address{*address, static_cast<uint16_t>(port->as_int64())};
    contact.id = parse_node_id_hex(id->as_string());
    const Json* rtt = fields.find("rtt");
    contact.touch(rtt != nullptr ? static_cast<uint16_t>(rtt->as_int64()) : Contact::kUnknownRtt, steady_now_ns());
    return contact;
}

}  // namespace

std::string routing_table_path(const std::string& folder, bool ipv6) {
    const std::string name = ipv6 ? "dht_routing_v6.json" : "dht_routing.json";
    if (folder.empty() || folder == ".") return name;
    return folder + "/" + name;
}

NodeId parse_node_id_hex(std::string_view text) {
    NodeId id;
    if (text.size() != 2 * NodeId::kSize) return id;
    for (size_t i = 0; i < NodeId::kSize; ++i) {
        const int high = hex_value(text[2 * i]);
        const int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0) return NodeId{};
        id.bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return id;
}

bool save_routing_table(const std::string& path, const NodeId& own_id, const std::vector<Contact>& contacts) {
    Json root = Json::object();
    root["version"] = 1;
    root["node_id"] = own_id.to_hex();
    Json nodes = Json::array();
    for (const Contact& contact : contacts) {
        if (!contact.confirmed()) continue;
        Json node = Json::object();
        node["id"] = contact.id.to_hex();
        node["ip"] = contact.address.ip.to_string();
        node["port"] = static_cast<int64_t>(contact.address.port);
        if (contact.rtt != Contact::kUnknownRtt) node["rtt"] = static_cast<int64_t>(contact.rtt);
        nodes.push_back(std::move(node));
    }
    root["nodes"] = std::move(nodes);
    const std::string text = root.dump(2);
    // The id in here is the node's standing on the DHT: a save cut short
    // must leave the last good file, never half of a new one.
    if (!write_private_file(path.c_str(), text.data(), text.size())) {
        KVEL_WARN(kCategory, "failed writing routing table to " << path);
        return false;
    }
    return true;
}

bool load_routing_table(const std::string& path, NodeId& own_id, std::vector<Contact>& contacts) {
    if (!file_exists(path.c_str())) return false;
    uint64_t size = 0;
    char* data = read_file(path.c_str(), &size);
    if (data == nullptr) return false;
    const std::string text(data, size);
    free_file_data(data);
    try {
        const Json root = Json::parse(text);
        if (!root.is_object() || root.as_object().find("version") == nullptr ||
            root.as_object().find("nodes") == nullptr) {
            KVEL_WARN(kCategory, "routing table at " << path << " missing required fields, ignoring");
            return false;
        }
        NodeId id = own_id;
        if (const Json* node_id = root.as_object().find("node_id")) id = parse_node_id_hex(node_id->as_string());
        const Json& nodes = *root.as_object().find("nodes");
        std::vector<Contact> read;
        size_t malformed = 0;
        for (size_t i = 0; i < nodes.size(); ++i) {
            std::optional<Contact> contact = read_contact(nodes.at(i));
            if (contact)
                read.push_back(*contact);
            else
                ++malformed;
        }
        if (malformed != 0)
            KVEL_DEBUG(kCategory, "loaded routing table from " << path << ": " << read.size() << " contact(s), "
                                                               << malformed << " malformed entr(ies) skipped");
        own_id = id;
        contacts = std::move(read);
        return true;
    } catch (const std::exception& error) {
        KVEL_WARN(kCategory, "malformed routing table at " << path << " (" << error.what() << "), ignoring");
        return false;
    }
}

}  // namespace libkvel::dht
