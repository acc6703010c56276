#include "engine/src/people/own_link.h"

#include <gtest/gtest.h>

#include "engine/src/people/people_testing.h"

namespace tolvenbridge {
namespace {

using testing::peer_of;

TEST(OwnCallLink, ChoosesTheLinkByTargetRoomAndFindable) {
    const std::vector<ServerAddress> servers = {{"203.0.113.7", 7700}, {"2001:db8::1", 7701}};
    const libkvel::PeerId self = peer_of(0x11);
    RoomId room_id;
    room_id.bytes.fill(0x22);
    auto link_of = [&](CallTarget t) { return format_room_link_with_hints({std::move(t), servers}); };
    struct Case {
        const char* name;
        std::optional<CallTarget> target;
        bool room;
        bool findable;
        std::optional<std::string> link;
        bool listens;
    } cases[] = {
        {"a room target", CallTarget(room_id), false, false, link_of(room_id), true},
        {"a room target wins over findable", CallTarget(room_id), true, true, link_of(room_id), true},
        {"a peer target in a room", CallTarget(peer_of(0x33)), true, true, link_of(peer_of(0x33)), true},
        {"a peer target not a room, findable", CallTarget(peer_of(0x33)), false, true, std::nullopt, true},
        {"findable without a target", std::nullopt, false, true, link_of(self), false},
        {"findable through a server", CallTarget(ServerAddress{"198.51.100.2", 7700}), false, true, link_of(self),
         false},
        {"a room without a target", std::nullopt, true, false, std::nullopt, true},
        {"nothing", std::nullopt, false, false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(own_call_link(c.target, c.room, c.findable, self, servers), c.link);
        EXPECT_EQ(listens_for_links(false, c.target, c.room), c.listens);
        EXPECT_TRUE(listens_for_links(true, c.target, c.room));
    }
    // The hints are the servers, in order.
    auto text = own_call_link(std::nullopt, false, true, self, servers);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("?via=203.0.113.7:7700&via=[2001:db8::1]:7701"), std::string::npos) << *text;
}

}  // namespace
}  // namespace tolvenbridge
