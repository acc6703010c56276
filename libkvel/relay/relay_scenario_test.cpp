// Three real nodes on loopback: a requester R and a target T that never dial
// each other, and a relay X that both reach. R reaches T through X over tcp
// links (a stream circuit) and over udp links (forwarded datagrams).

#include "libkvel/relay/relay.h"

#include "libkvel/relay/relay_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace libkvel {
namespace {

using testing::carrier_config;
using testing::client_config;
using testing::Inbox;
using testing::message;
using testing::RelayNode;

constexpr const char* kChannel = "test/relayed";

struct Endpoint {
    explicit Endpoint(RelayConfig config) : node(config) {
        node.node.frame_dispatcher().add_channel(kChannel, [this](const Peer&, ByteView payload) { inbox.add(payload); });
    }
    Inbox inbox;
    RelayNode node;
};

bool peer_is_relayed(Node& node, const PeerId& peer) {
    const std::optional<PeerInfo> info = node.find_peer(peer);
    return info && info->transport == static_cast<uint32_t>(TransportKind::relay);
}

// Sends `count` messages of `size` bytes each way and waits for them.
void exchange(Endpoint& r, Endpoint& t, size_t count, size_t size) {
    const size_t r_before = r.inbox.intact();
    const size_t t_before = t.inbox.intact();
    for (size_t i = 0; i < count; ++i) {
        const Bytes m = message(static_cast<uint8_t>(i), size);
        r.node.node.send_on_channel(t.node.id(), kChannel, m, {});
        t.node.node.send_on_channel(r.node.id(), kChannel, m, {});
    }
    EXPECT_TRUE(testing::wait_until([&] { return r.inbox.intact() == r_before + count && t.inbox.intact() == t_before + count; },
                                    std::chrono::seconds(20)))
        << "r " << r.inbox.intact() << " t " << t.inbox.intact();
    EXPECT_EQ(r.inbox.broken() + t.inbox.broken(), 0u);
}

class RelayScenarioTest : public ::testing::TestWithParam<TransportKind> {};

TEST_P(RelayScenarioTest, ReachBringsUpARelayedPeerThatLosesItsCircuitWithTheRelay) {
    const TransportKind kind = GetParam();
    RelayNode x(carrier_config());
    RelayNode x2(carrier_config());
    Endpoint r(client_config());
    Endpoint t(client_config());
    for (Node* node : {&x.node, &x2.node, &r.node.node, &t.node.node}) ASSERT_TRUE(node->start());
    ASSERT_TRUE(testing::connect_nodes(r.node.node, x.node, kind));
    ASSERT_TRUE(testing::connect_nodes(t.node.node, x.node, kind));
    ASSERT_TRUE(testing::wait_until([&] { return r.node.relay->is_relay(x.id()); }));

    ASSERT_TRUE(r.node.relay->reach(t.node.id()));
    ASSERT_TRUE(testing::wait_until([&] { return peer_is_relayed(r.node.node, t.node.id()); }, std::chrono::seconds(10)))
        << "T comes up at R over the circuit";
    ASSERT_TRUE(testing::wait_until([&] { return peer_is_relayed(t.node.node, r.node.id()); }));
    EXPECT_FALSE(r.node.node.find_peer(t.node.id())->address) << "a relayed peer has no address on its link";
    EXPECT_EQ(x.relay->circuits_relayed(), 1u);

    // More than a receive window each way, so credit has to come back.
    exchange(r, t, 24, 60000);
    EXPECT_GE(x.relay->bytes_relayed(), 2u * 24 * 60000) << "every byte went through X";

    EXPECT_TRUE(r.node.punch->punched.wait_for_count(1, std::chrono::seconds(5))) << "R asks for a direct path";
    EXPECT_EQ(r.node.punch->punched.calls().front(), t.node.id());
    EXPECT_TRUE(t.node.punch->punched.wait_for_count(1, std::chrono::seconds(5)));

    // X goes: both ends lose the circuit, and a new search finds the other relay.
    ASSERT_TRUE(testing::connect_nodes(r.node.node, x2.node, kind));
    ASSERT_TRUE(testing::connect_nodes(t.node.node, x2.node, kind));
    x.node.stop();
    EXPECT_TRUE(testing::wait_until([&] { return !r.node.node.find_peer(t.node.id()); }, std::chrono::seconds(10)))
        << "R's connection over the circuit is reset";
    EXPECT_TRUE(testing::wait_until([&] { return !t.node.node.find_peer(r.node.id()); }, std::chrono::seconds(10)));
    ASSERT_TRUE(testing::wait_until([&] { return r.node.relay->reach(t.node.id()); }));
    ASSERT_TRUE(testing::wait_until([&] { return peer_is_relayed(r.node.node, t.node.id()); }, std::chrono::seconds(10)));
    ASSERT_TRUE(testing::wait_until([&] { return peer_is_relayed(t.node.node, r.node.id()); }));
    EXPECT_EQ(x2.relay->circuits_relayed(), 1u);
    exchange(r, t, 48, 1000);
}

INSTANTIATE_TEST_SUITE_P(Links, RelayScenarioTest, ::testing::Values(TransportKind::tcp, TransportKind::udp),
                         [](const ::testing::TestParamInfo<TransportKind>& param_info) {
                             return std::string(transport_kind_name(param_info.param));
                         });

}  // namespace
}  // namespace libkvel
