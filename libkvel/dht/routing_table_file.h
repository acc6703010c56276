#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libkvel/dht/node_id.h"
#include "libkvel/dht/routing_table.h"

// The file that keeps a DHT client's node id (its BEP 42 identity) and its
// confirmed contacts across runs, one per address family: JSON with
// "version", "node_id" and "nodes". Called from the client's loop thread or
// after it stopped; nothing here keeps state.
namespace libkvel::dht {

// "dht_routing.json", or "dht_routing_v6.json" for the IPv6 client, in `folder`
// (the name alone for an empty folder or ".").
std::string routing_table_path(const std::string& folder, bool ipv6);

// Writes the confirmed contacts (fails 0) of `contacts`, in order. The file
// is replaced as a whole, so a crash while saving leaves the previous one;
// it is readable by its owner only. False, with a WARN line, on failure.
bool save_routing_table(const std::string& path, const NodeId& own_id, const std::vector<Contact>& contacts);
// True when the file was read: `own_id` then holds the file's "node_id" (or
// stays as it was without one) and `contacts` the entries read, confirmed and
// seen now; bad entries are skipped. False, with both left as they were, for
// a missing file (silently) or a malformed one (WARN).
bool load_routing_table(const std::string& path, NodeId& own_id, std::vector<Contact>& contacts);
// Exactly 40 hex digits of either case; anything else is the all-zero id.
NodeId parse_node_id_hex(std::string_view text);

}  // namespace libkvel::dht
