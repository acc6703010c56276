#include "engine/src/call/call.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/src/call/call_testing.h"
#include "libkvel/dht/dht_testing.h"

namespace tolvenbridge {
namespace {

using testing::CallLog;
using testing::eventually;

// Rooms with no server at all meet on a private DHT of loopback nodes: each
// call admits the other once its own lookup finds it under the room's
// topic, and a node that only dials a member's port is admitted by nobody.
TEST(CallDht, TwoCallsMeetOnAPrivateDhtAndAnOutsiderIsNotAdmitted) {
    libkvel::dht::PrivateDht dht(3);
    ASSERT_TRUE(dht.started());
    const RoomId room = new_room_id();
    CallConfig c = testing::loopback_call();
    c.room = true;
    c.target = room;
    c.dht = true;
    for (const auto& seed : dht.seeds()) c.dht_seeds.push_back({seed.host, seed.port});
    c.allow_private_addresses = true;
    CallLog a_log, b_log;
    auto a = Call::create(c, a_log.handlers());
    auto b = Call::create(c, b_log.handlers());
    ASSERT_TRUE(a && b);
    const libkvel::PeerId a_id = a.value()->node().local_id();
    const libkvel::PeerId b_id = b.value()->node().local_id();
    // Two search passes at the most: each call's first lookup may come
    // before the other announced.
    ASSERT_TRUE(eventually([&] { return a_log.count(&CallLog::joined, b_id) == 1 && b_log.count(&CallLog::joined, a_id) == 1; },
                           std::chrono::seconds(40)));

    testing::Outsider outsider;
    ASSERT_TRUE(outsider.started);
    outsider.dial(a.value()->node().listen_port());
    ASSERT_TRUE(eventually([&] { return a.value()->node().find_peer(outsider.id()).has_value(); }));
    // A full search pass later it is still nobody's member.
    std::this_thread::sleep_for(std::chrono::seconds(11));
    EXPECT_EQ(a_log.count(&CallLog::joined, outsider.id()), 0u);
    EXPECT_FALSE(a.value()->is_member(outsider.id()));
    const auto peers = a.value()->peers();
    EXPECT_EQ(peers, std::vector<libkvel::PeerId>{b_id});
}

}  // namespace
}  // namespace tolvenbridge
