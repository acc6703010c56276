// A group's room as the people service sees it: the calls in the room are
// whom its `present` counts, and a member met in a call is befriended by the
// certificate that call took from the member's presence. Real calls and
// people services on loopback, meeting through the project's server alone.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <utility>

#include "engine/src/call/call.h"
#include "engine/src/call/call_testing.h"
#include "engine/src/people/people_service.h"
#include "engine/src/people/people_testing.h"

namespace tolvenbridge {
namespace {

using testing::CallRig;
using testing::eventually;
using testing::Heard;

constexpr auto kLong = std::chrono::seconds(60);

struct Person {
    libkvel::TempDir folder;
    Heard heard;
    std::unique_ptr<People> people;
    PeopleLogic& logic() { return people->logic(); }
    PersonId person() { return logic().person(); }
};

TEST(CallPeople, CallsInAGroupsRoomArePresentAndAMemberMetThereIsBefriended) {
    CallRig rig(0);
    ASSERT_TRUE(rig.started());
    Person a, b;
    for (auto [person, name] : {std::pair{&a, "A"}, std::pair{&b, "B"}}) {
        auto started =
            People::start(testing::loopback_people(person->folder.path(), name, rig.server_address()), person->heard.handlers());
        ASSERT_TRUE(started) << name;
        person->people = std::move(started.value());
    }
    const PersonId pa = a.person(), pb = b.person();
    const Group made = a.logic().make_group("Team").value();
    const auto present = [&](Person& p) { return p.logic().group(made.id)->present; };
    EXPECT_EQ(present(a), 0u) << "the service itself is not in the room";

    // A call of the person's own, in the group's room, certified by the person.
    const auto in_room = [&](Person& p) {
        return [&p, room = RoomId{made.channel}](CallConfig& c) {
            c.target = room;
            c.identity_card = [&p](const libkvel::PeerId& node) { return p.logic().certify_device(node); };
        };
    };
    ASSERT_TRUE(rig.add(in_room(a)));
    EXPECT_TRUE(eventually([&] { return present(a) == 1; }, kLong));
    // Someone in the room makes the group one that is announced, so B, who
    // knows nobody of it, meets A by the link alone.
    ASSERT_TRUE(b.logic().join_group(made.link));
    ASSERT_TRUE(eventually([&] { return b.logic().group(made.id)->name == "Team"; }, kLong));
    EXPECT_TRUE(eventually([&] { return present(b) == 1; }, kLong));
    ASSERT_TRUE(rig.add(in_room(b)));
    ASSERT_TRUE(rig.met());
    EXPECT_TRUE(eventually([&] { return present(a) == 2 && present(b) == 2; }, kLong));

    // A befriends the member it met: B's card, as A's call holds it.
    const libkvel::PeerId b_call = rig.id(1);
    ASSERT_TRUE(eventually([&] { return rig.call(0).identity_of(b_call).has_value(); }, kLong));
    const DeviceCertificate card = *rig.call(0).identity_of(b_call);
    EXPECT_EQ(card.person, pb);
    EXPECT_EQ(card.device, b_call);
    EXPECT_FALSE(a.logic().is_friend(pb));
    ASSERT_TRUE(a.logic().befriend_member(card, "Bea"));
    ASSERT_TRUE(eventually([&] { return b.heard.asked_by(pa); }, kLong));
    b.logic().accept(pa);
    EXPECT_TRUE(eventually([&] { return a.logic().is_friend(pb) && b.logic().is_friend(pa); }, kLong));

    // B's call ends: A's alone is left in the room.
    rig.drop(1);
    EXPECT_TRUE(eventually([&] { return present(a) == 1 && present(b) == 1; }, kLong));
}

}  // namespace
}  // namespace tolvenbridge
