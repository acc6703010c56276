// Every datagram on the DHT socket reaches DhtNode::dispatch, from anyone:
// queries are answered from the node's state, replies feed its lookups. Each
// input goes in as it is, then, when it reads as a reply, once more under the
// transaction id of a query the node is waiting on, so that what it carries
// reaches a running lookup. Nothing may crash, and a lookup's candidates and
// peers stay within their bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "libkvel/core/logger.h"
#include "libkvel/dht/dht_node.h"
#include "libkvel/dht/dht_testing.h"
#include "libkvel/dht/krpc.h"

namespace {

using namespace libkvel;
using namespace libkvel::dht;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kStart = 1'000 * kSecond;

void check_bounds(const DhtNode& node) {
    for (const auto& lookup : node.lookups()) {
        if (lookup->candidates().size() > Traversal::kMaxCandidates) std::abort();
        if (lookup->in_flight() < 0 || lookup->branch() < Traversal::kMinBranch) std::abort();
        if (const auto* find = dynamic_cast<const FindPeers*>(lookup.get()))
            if (find->peers().size() > FindPeers::kMaxPeers) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Logger::instance().set_level(LogLevel::Error);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const NodeId own = id_sharing(NodeId{}, 0, 1);
    FakeTransport transport;
    DhtNode node(transport, own, false);
    for (uint32_t i = 0; i < 4; ++i)
        node.table().node_seen(id_sharing(own, static_cast<int>(i), i), public_address(i), 30, false);
    const NodeId info_hash = NodeId::from_string("mnopqrstuvwxyz123456");
    node.start_announce(info_hash, 6881, true, nullptr, nullptr, kStart);
    // A node the lookup asked: what comes from it may answer that query.
    const Address asked = transport.sent.at(0).to;

    const ByteView datagram(data, size);
    node.dispatch(datagram, asked, kStart + 1);
    check_bounds(node);
    if (const std::unique_ptr<krpc::Message> message = krpc::decode(datagram);
        message != nullptr && message->type != krpc::MessageType::query) {
        if (const auto query = transport.last_to(asked)) {
            krpc::Message reply = *message;
            reply.transaction_id = query->transaction_id;
            node.dispatch(krpc::encode(reply), asked, kStart + 2);
            check_bounds(node);
        }
    }
    node.tick(kStart + 3 * kSecond);
    node.tick(kStart + 20 * kSecond);
    check_bounds(node);
    return 0;
}
