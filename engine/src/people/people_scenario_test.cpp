// Whole people services on loopback, meeting through the project's server
// with no DHT: friends, a second device, rings and groups end to end.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "engine/src/people/people_service.h"
#include "engine/src/people/people_testing.h"
#include "libkvel/core/logger_testing.h"
#include "libkvel/node/node.h"
#include "libkvel/node/node_testing.h"
#include "libkvel/rendezvous/rendezvous.h"
#include "server/server.h"
#include "server/server_testing.h"

namespace tolvenbridge {
namespace {

using libkvel::testing::wait_until;
// The limit handed to wait_until. It is above both ring timeouts used here, 10 s and 45 s, so a
// ring can run out within one wait.
constexpr auto kLong = std::chrono::seconds(60);

using testing::Heard;

class Scenario : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_); }
    // The services go first, so that they shut down while their server is still there.
    void TearDown() override {
        people_.clear();
        server_.close();
    }
    // Members are destroyed in reverse order: people goes first, while the handlers' target and
    // the folder it writes to still exist. logic() and person() may be used only while people is
    // set.
    struct Instance {
        std::unique_ptr<libkvel::TempDir> folder;
        Heard heard;
        std::unique_ptr<People> people;
        PeopleLogic& logic() { return people->logic(); }
        PersonId person() { return logic().person(); }
    };
    // A service on its own folder; the same folder again starts the same
    // device anew.
    Instance& start(const std::string& name, int64_t ring_timeout_ms = 45000, Instance* again = nullptr) {
        // An instance started again keeps its folder and also what it has heard so far, so older
        // events are still in heard.
        Instance* instance = again;
        if (instance == nullptr) {
            people_.push_back(std::make_unique<Instance>());
            instance = people_.back().get();
            instance->folder = std::make_unique<libkvel::TempDir>();
        }
        PeopleConfig config =
            testing::loopback_people(instance->folder->path(), name, {"127.0.0.1", server_.port()});
        config.ring_timeout_ms = ring_timeout_ms;
        auto started = People::start(config, instance->heard.handlers());
        // An ASSERT cannot be used here, since it needs a function that returns void.
        EXPECT_TRUE(started);
        if (started) instance->people = std::move(started.value());
        return *instance;
    }
    // The folder stays, which is what lets start() bring the same device back.
    void stop(Instance& instance) { instance.people.reset(); }
    // a asks b by link, b accepts.
    void befriend(Instance& a, Instance& b) {
        const PersonId pa = a.person(), pb = b.person();
        ASSERT_TRUE(a.logic().add_friend(b.logic().link()));
        ASSERT_TRUE(wait_until([&] { return b.heard.asked_by(pa); }, kLong));
        b.logic().accept(pa);
        // Both sides are checked, since the acceptance still has to travel back to a after b has
        // made it.
        ASSERT_TRUE(wait_until([&] { return a.logic().is_friend(pb) && b.logic().is_friend(pa); }, kLong));
    }
    // False for an offline friend and also for someone who is not a friend at all.
    static bool online(Instance& at, const PersonId& person) {
        for (const FriendEntry& f : at.logic().friends())
            if (f.person == person) return f.online;
        return false;
    }
    // All zeros for someone who is not a friend, so comparing two sides means something only once
    // they are friends.
    static std::array<uint8_t, 32> shared_with(Instance& at, const PersonId& person) {
        for (const FriendEntry& f : at.logic().friends())
            if (f.person == person) return f.shared;
        return {};
    }

    testing::LoopbackServer server_;
    // Held by pointer, so the references start() returned stay valid when the vector grows.
    std::vector<std::unique_ptr<Instance>> people_;
};

// One long story whose stages build on each other: friendship, second device, an answered ring, an
// unanswered one, then a backup. B's timeout is 10 s rather than 45 s to keep the unanswered ring
// short.
TEST_F(Scenario, FriendsSecondDeviceRingsAndBackup) {
    Instance& a1 = start("A");
    Instance& b = start("B", 10000);
    const PersonId pa = a1.person(), pb = b.person();
    befriend(a1, b);
    EXPECT_TRUE(wait_until([&] { return shared_with(a1, pb) == shared_with(b, pa); }, kLong));
    EXPECT_TRUE(wait_until([&] { return online(a1, pb) && online(b, pa); }, kLong));

    // A second device joins by A1's device link and is given the person.
    Instance& a2 = start("A2");
    const std::string device_link = a1.logic().make_device_link();
    ASSERT_TRUE(a2.logic().join_as_device(device_link));
    ASSERT_TRUE(wait_until([&] { return a1.heard.read([](Heard& h) { return !h.asks.empty(); }); }, kLong));
    a1.logic().allow_device(true);
    ASSERT_TRUE(wait_until([&] { return a2.heard.read([](Heard& h) { return !h.joined.empty(); }); }, kLong));
    EXPECT_EQ(a2.heard.read([](Heard& h) { return h.joined; }), std::vector<bool>{true});
    EXPECT_EQ(a2.person(), pa);
    EXPECT_TRUE(a2.logic().is_friend(pb));
    a1.logic().set_name("Anna");
    EXPECT_TRUE(wait_until([&] { return a2.logic().name() == "Anna"; }, kLong));

    // B rings A: both of A's devices ring, A2 takes it.
    const Ring ring = b.logic().ring(pa, "tolvenbridge://r/AAAAAAAAAAAAAAAAAAAAAA").value();
    // Both devices must hold the ring before A2 answers; otherwise A1 might have nothing to end
    // when the answer comes.
    ASSERT_TRUE(wait_until([&] { return a1.logic().rings().size() == 1 && a2.logic().rings().size() == 1; }, kLong));
    EXPECT_EQ(a2.logic().rings()[0].id, ring.id);
    a2.logic().answer_ring(ring.id, true);
    EXPECT_TRUE(wait_until([&] { return b.heard.last_end() == RingEnd::answered; }, kLong));
    EXPECT_TRUE(wait_until([&] { return a1.heard.last_end() == RingEnd::answered_elsewhere; }, kLong));
    // A2 gave the answer itself, and answer_ring removes the ring without an event.
    EXPECT_FALSE(a2.heard.last_end());

    // Nobody answers B's next ring.
    b.logic().ring(pa, "tolvenbridge://r/AAAAAAAAAAAAAAAAAAAAAA").value();
    ASSERT_TRUE(wait_until([&] { return a1.logic().rings().size() == 1; }, kLong));
    // The last end B heard was answered, and A1's was answered_elsewhere, so neither wait can be
    // met by the ring before.
    EXPECT_TRUE(wait_until([&] { return b.heard.last_end() == RingEnd::not_answered; }, kLong));
    EXPECT_TRUE(wait_until([&] { return a1.heard.last_end() == RingEnd::not_answered; }, kLong));
    EXPECT_TRUE(a1.logic().rings().empty());

    // A2's backup makes a fresh instance A again.
    const std::string backup = a2.logic().backup();
    Instance& fresh = start("fresh");
    ASSERT_TRUE(fresh.logic().restore(backup));
    EXPECT_EQ(fresh.person(), pa);
    EXPECT_TRUE(fresh.logic().is_friend(pb));
}

// C is never made anyone's friend, so whatever it learns of the group has to come by way of the
// link.
TEST_F(Scenario, GroupsOfThreePersonsAndAReset) {
    Instance& a = start("A");
    Instance& b = start("B");
    Instance& c = start("C");
    befriend(a, b);
    const Group made = a.logic().make_group("Team").value();
    ASSERT_TRUE(b.logic().join_group(made.link));
    EXPECT_TRUE(wait_until([&] { return b.logic().group(made.id)->name == "Team"; }, kLong));

    // Someone in the group's room: counted for every member, and it makes
    // the group one that is announced.
    libkvel::NodeConfig client_config = libkvel::testing::loopback_node_config();
    client_config.protocol = "tolvenbridge/0";
    libkvel::Node client(client_config);
    libkvel::RendezvousConfig rendezvous_config;
    rendezvous_config.servers = {{"127.0.0.1", server_.port()}};
    // A bare node registered under the room's topic, with no people service behind it. The count
    // expected is 1 although A and B are members: membership alone is not presence.
    rendezvous_config.keys = {room_topic(RoomId{made.channel})};
    client.add_subsystem(std::make_unique<libkvel::Rendezvous>(rendezvous_config));
    ASSERT_TRUE(client.start());
    EXPECT_TRUE(wait_until([&] { return a.logic().group(made.id)->present == 1; }, kLong));
    EXPECT_TRUE(wait_until([&] { return b.logic().group(made.id)->present == 1; }, kLong));

    ASSERT_TRUE(c.logic().join_group(made.link));
    EXPECT_TRUE(wait_until([&] { return c.logic().group(made.id)->name == "Team"; }, kLong));
    EXPECT_TRUE(wait_until([&] { return c.logic().group(made.id)->present == 1; }, kLong));
    ASSERT_TRUE(a.logic().rename_group(made.id, "Crew"));
    EXPECT_TRUE(wait_until([&] { return b.logic().group(made.id)->name == "Crew"; }, kLong));
    EXPECT_TRUE(wait_until([&] { return c.logic().group(made.id)->name == "Crew"; }, kLong));

    a.logic().set_here(true, made.id);
    a.logic().set_sharing(true);
    for (Instance* other : {&b, &c}) {
        EXPECT_TRUE(wait_until(
            [&] {
                // The first share heard must already be A's, as nobody else shares in this test.
                return other->heard.read([&](Heard& h) { return !h.shared.empty() && h.shared[0].second.person == a.person(); });
            },
            kLong));
    }

    // C is away while A resets the link.
    stop(c);
    const Group reset = a.logic().reset_group_link(made.id).value();
    // B has the new link before C returns, so C can learn it from either member.
    EXPECT_TRUE(wait_until([&] { return b.logic().group(made.id)->link == reset.link; }, kLong));
    // The timeout is just the default, spelled out to reach the third argument.
    start("C", 45000, &c);
    EXPECT_TRUE(wait_until([&] { return c.logic().group(made.id)->link == reset.link; }, kLong));

    // Someone holding only the old link is never let in.
    Instance& d = start("D");
    // Joining succeeds on D's own side even with the old link; whether the members let it in is
    // tested below.
    ASSERT_TRUE(d.logic().join_group(made.link));
    const libkvel::PeerId d_node = d.people->home_node().local_id();
    // Without this wait the checks below would prove nothing, since D might simply not have met A
    // yet.
    EXPECT_TRUE(wait_until([&] { return a.people->home_node().find_peer(d_node).has_value(); }, kLong));
    // Time for any answer it could get to arrive.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(d.logic().group(made.id)->link, made.link);
    std::set<PersonId> members;
    {
        // The store may be read only under the logic's mutex, so the members are copied out and
        // checked after it is released.
        std::lock_guard lock(a.logic().mutex());
        members = a.logic().state_locked().store.groups.at(made.id).members;
    }
    EXPECT_EQ(members.count(d.person()), 0u);
    // Stopped here, before TearDown closes the server it is registered with.
    client.stop();
}

}  // namespace
}  // namespace tolvenbridge
