/*
 * These tests drive the people logic of fake devices through hellos, friend requests, rings,
 * groups and pairing, and check what it stores, sends and reports. A message reaches a device
 * either by a direct on_message call with hand-built bytes, or over a FakeNet that carries what
 * the devices' nodes recorded. State is read and edited through with_state, sends are read back
 * from the node, and callbacks are counted in members such as changes, news and ended. Since a
 * peer's messages count after a hello that holds, most tests send or exchange hellos first. The
 * last group plays peers that flood or lie, and measures what that costs the device.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "engine/src/people/people_logic.h"
#include "engine/src/people/people_testing.h"
#include "libkvel/core/logger_testing.h"

namespace tolvenbridge {
namespace {

using testing::FakeDevice;
using testing::FakeNet;
using testing::filled;
using testing::fixed_person_key;
using testing::peer_of;
using testing::person_of;
using testing::RecordingNode;

libkvel::ByteView view(const auto& bytes) {
    return libkvel::ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// One step of the fake clock by this much is enough for a peer that has used up its replies to be
// answered again.
constexpr auto kSecond = std::chrono::seconds(1);

// Friends on both sides with one shared value and the other's token.
void make_friends(FakeDevice& a, FakeDevice& b) {
    // The keys are copied out first because each record is filed under the other side's person id
    // and holds a token made from the other side's seed.
    const PersonKey ka = a.with_state([](PeopleState& s) { return s.key; });
    const PersonKey kb = b.with_state([](PeopleState& s) { return s.key; });
    a.with_state([&](PeopleState& s) {
        // Both sides get the same 32 bytes as the shared value, and the closing false means the
        // friend is not removed. Calling this again for another device of the same person
        // overwrites the record with equal values.
        s.store.friends[kb.person_id()] = FriendRecord{"b", filled<32>(9), presence_token(kb.seed), 1, 1, false};
    });
    b.with_state([&](PeopleState& s) {
        s.store.friends[ka.person_id()] = FriendRecord{"a", filled<32>(9), presence_token(ka.seed), 1, 1, false};
    });
}

// The reference points into the device's state, so use it inside the with_state callback that
// supplied s and return copies from there. The lookup uses at(), so a wrong id fails instead of
// quietly creating an empty record.
GroupRecord& group_of(PeopleState& s, const Id32& id) { return s.store.groups.at(id); }

std::vector<PeopleKind> kinds_between(const FakeDevice& from, const FakeDevice& to) {
    return from.node.kinds_to(to.id());
}

size_t count_kind(const FakeDevice& from, const FakeDevice& to, PeopleKind kind) {
    const auto kinds = kinds_between(from, to);
    return static_cast<size_t>(std::count(kinds.begin(), kinds.end(), kind));
}

// The messages of one kind a device sent to a peer.
std::vector<libkvel::Bytes> sent_of(const FakeDevice& from, const libkvel::PeerId& to, PeopleKind kind) {
    // The messages are copied in the order the node lists them, so back() is the latest, and the
    // result stays usable after the node's record is cleared.
    std::vector<libkvel::Bytes> out;
    for (const auto& s : from.node.sent())
        if (s.peer == to && people_message_kind(s.message) == kind) out.push_back(s.message);
    return out;
}

// Bob's hello is properly made with his key but names node 0xC3 while it arrives from node 0xB2,
// so it must not bind him to that peer. Each row is then sent from the same peer and has to leave
// no reply and no change. The ring sent once more after a true hello shows that the peer was
// refused, not the message.
TEST(PeopleReception, HelloForAnotherNodeLeavesThePeerOutAndItsLaterMessagesAreDropped) {
    FakeDevice me(1, 0xA1);
    FakeDevice bob(2, 0xB2);
    make_friends(me, bob);
    // The group and both secrets are real ones held by this device, so the request, group and
    // reset rows carry tags that would match if the sender were known.
    const Id32 group = me.logic.make_group("g").value().id;
    const Secret16 secret = me.with_state([&](PeopleState& s) { return group_of(s, group).secret; });
    const Secret16 link = me.with_state([](PeopleState& s) { return s.store.link; });
    const PersonKey bob_key = fixed_person_key(2);
    const libkvel::PeerId from = bob.id();
    const libkvel::PeerId to = me.id();
    struct Row {
        const char* name;
        libkvel::Bytes message;
    };
    // Keep the ring at index 7: the end of the test sends rows[7] again.
    const Row rows[] = {
        {"request", write_friend_request(0, people_channel_tag(link, kTagRequest, from, to))},
        {"answer", write_request_answer(filled<32>(3))},
        {"pairing ask", write_pairing_ask(people_channel_tag(filled<16>(1), kTagPair, from, to), "x")},
        {"handover", *write_handover(bob_key.seed, people_json_text(new_store("b"), false))},
        {"refused", write_pairing_refused()},
        {"sync", *write_store_sync(people_json_text(new_store("b"), false))},
        {"presence", write_presence(filled<16>(4))},
        {"ring", *write_ring(filled<16>(5), "tolvenbridge://r/AAAAAAAAAAAAAAAAAAAAAA", "")},
        {"ring answer", write_ring_answer(filled<16>(5), true)},
        {"ring end", write_ring_end(filled<16>(5), 0)},
        {"group", *write_group(people_channel_tag(secret, kTagGroup, from, to), {}, {person_of(7)})},
        {"here", write_here(group, 1)},
        {"group reset", *write_group_reset(people_channel_tag(secret, kTagRekey, from, to), filled<16>(6), {})},
    };
    // Setup may have sent messages and raised the counter, so both are noted here. The count is
    // taken before the bad hello, which means the hello itself must not cause a change either.
    me.node.clear();
    const int changes = me.changes;
    me.logic.on_message(from, hello_message(bob_key, peer_of(0xC3), new_store("b")));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        me.logic.on_message(from, row.message);
        EXPECT_TRUE(me.node.sent().empty());
        EXPECT_EQ(me.changes, changes);
    }
    EXPECT_TRUE(me.logic.devices_of(bob_key.person_id()).empty());
    EXPECT_TRUE(me.logic.rings().empty());
    EXPECT_TRUE(me.logic.requests().empty());
    // The same ring is taken once the peer said a hello that holds.
    me.logic.on_message(from, bob.hello());
    me.logic.on_message(from, rows[7].message);
    EXPECT_EQ(me.logic.rings().size(), 1u);
}

// Each row first brings the device into some state, then delivers one hello and compares the kinds
// sent back, including their order. The person number decides the relation: Bob built with person
// 1 shares this device's key and so counts as an own device.
TEST(PeopleReception, HelloRepliesTable) {
    struct Row {
        const char* name;
        // The callback returns void because the ASSERT macros used inside some of the rows need a
        // function without a result.
        std::function<void(FakeDevice& me, FakeDevice& bob)> before;
        uint8_t bob_person;
        std::vector<PeopleKind> replies;
    };
    const Row rows[] = {
        {"a stranger", [](FakeDevice&, FakeDevice&) {}, 2, {}},
        {"an own device", [](FakeDevice&, FakeDevice&) {}, 1, {PeopleKind::StoreSync}},
        {"a friend", [](FakeDevice& me, FakeDevice& bob) { make_friends(me, bob); }, 2,
         {PeopleKind::RequestAnswer, PeopleKind::Presence}},
        {"a friend being rung",
         [](FakeDevice& me, FakeDevice& bob) {
             make_friends(me, bob);
             ASSERT_TRUE(me.logic.ring(bob.logic.person(), "link"));
         },
         2, {PeopleKind::RequestAnswer, PeopleKind::Presence, PeopleKind::Ring}},
        {"asked to be a friend",
         [](FakeDevice& me, FakeDevice& bob) { ASSERT_TRUE(me.logic.add_friend(bob.logic.link())); }, 2,
         {PeopleKind::FriendRequest}},
        {"the person being joined",
         [](FakeDevice& me, FakeDevice& bob) { ASSERT_TRUE(me.logic.join_as_device(bob.logic.make_device_link())); },
         2, {PeopleKind::PairingAsk}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeDevice me(1, 0xA1);
        FakeDevice bob(row.bob_person, 0xB2, new_store("Bob"));
        row.before(me, bob);
        // The setup step may already have sent something to Bob, so it is cleared and the list
        // holds just the answers to the hello.
        me.node.clear();
        const int changes = me.changes;
        me.logic.on_message(bob.id(), bob.hello());
        EXPECT_EQ(me.node.kinds_to(bob.id()), row.replies);
        // Being a friend is read off the number of replies: the friend rows have two or three, the
        // others none or one. A new row for someone who is not a friend but gets two replies would
        // need another test here.
        const bool known = row.replies.size() > 1;
        if (known) {
            EXPECT_EQ(me.logic.friends()[0].name, "Bob");  // the hello's name is kept
            EXPECT_GT(me.changes, changes);
        }
    }
    // A request is marked delivered once, by the first hello.
    FakeDevice me(1, 0xA1);
    // The request is made before Bob is heard of and so starts undelivered. His first hello marks
    // it, and the second must not raise the change count.
    FakeDevice bob(2, 0xB2);
    ASSERT_TRUE(me.logic.add_friend(bob.logic.link()));
    EXPECT_FALSE(me.logic.requests()[0].delivered);
    me.logic.on_message(bob.id(), bob.hello());
    EXPECT_TRUE(me.logic.requests()[0].delivered);
    const int changes = me.changes;
    me.logic.on_message(bob.id(), bob.hello());
    EXPECT_EQ(me.changes, changes);
}

// A message too short to hold its two header bytes, one of another version and one of an unknown
// kind must all be dropped without recording a ring. The untouched ring at the end is accepted, so
// the altered byte was the reason for each refusal of the copies.
TEST(PeopleReception, FrameChecksDropTheMessage) {
    FakeDevice me(1, 0xA1);
    FakeDevice bob(2, 0xB2);
    make_friends(me, bob);
    me.logic.on_message(bob.id(), bob.hello());
    me.node.clear();
    const libkvel::Bytes ring = *write_ring(filled<16>(5), "x", "");
    libkvel::Bytes wrong_version = ring;
    // Byte 0 is the version and byte 1 the kind; each copy has one of them changed and is
    // otherwise the valid ring.
    wrong_version[0] = 2;
    libkvel::Bytes unknown_kind = ring;
    unknown_kind[1] = 15;
    for (const libkvel::Bytes& message : {libkvel::Bytes{}, libkvel::Bytes{1}, wrong_version, unknown_kind})
        me.logic.on_message(bob.id(), message);
    EXPECT_TRUE(me.logic.rings().empty());
    me.logic.on_message(bob.id(), ring);
    EXPECT_EQ(me.logic.rings().size(), 1u);
}

// The via byte says which secret the tag was made with: 0 goes with the link secret, 1 with the
// room value. A tag made with the right secret but announced under the other via must open no
// request and give no news.
TEST(PeopleReception, FriendRequestTagMustMatchItsVia) {
    struct Row {
        const char* name;
        bool room;
        uint8_t via;
        bool asks;
    };
    const Row rows[] = {
        {"link, via 0", false, 0, true},
        {"room value, via 1", true, 1, true},
        {"room value, via 0", true, 0, false},
        {"link, via 1", false, 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeDevice me(1, 0xA1);
        FakeDevice bob(2, 0xB2);
        me.logic.on_message(bob.id(), bob.hello());
        const Secret16 key = me.with_state([&](PeopleState& s) { return row.room ? s.store.room : s.store.link; });
        // The tag binds the secret to the direction, sender first and receiver second, so swapping
        // the two ids would make even the good rows fail.
        me.logic.on_message(bob.id(), write_friend_request(row.via, people_channel_tag(key, kTagRequest, bob.id(), me.id())));
        EXPECT_EQ(me.logic.requests().size(), row.asks ? 1u : 0u);
        EXPECT_EQ(me.news.size(), row.asks ? 1u : 0u);
    }
}

// Both people ask each other before they meet, so each side gets a request while its own is open.
// They must settle on one shared value, and neither request may stay open afterwards.
TEST(PeopleReception, CrossedRequestsEndOnTheSmallerPersonsValueOnBothSides) {
    FakeDevice a(1, 0xA1);
    FakeDevice b(2, 0xB2);
    ASSERT_TRUE(a.logic.add_friend(b.logic.link()));
    ASSERT_TRUE(b.logic.add_friend(a.logic.link()));
    FakeNet net;
    net.meet(a, b);
    const PersonId pa = a.logic.person(), pb = b.logic.person();
    ASSERT_TRUE(a.logic.is_friend(pb));
    ASSERT_TRUE(b.logic.is_friend(pa));
    const auto shared_of = [](FakeDevice& d, const PersonId& p) {
        return d.with_state([&](PeopleState& s) { return s.store.friends.at(p).shared; });
    };
    EXPECT_EQ(shared_of(a, pb), shared_of(b, pa));
    EXPECT_TRUE(a.logic.requests().empty());
    EXPECT_TRUE(b.logic.requests().empty());
    // The value both hold is the one the smaller id's side answered with.
    FakeDevice& smaller = pa < pb ? a : b;
    FakeDevice& larger = pa < pb ? b : a;
    // A friend's hello is answered with a RequestAnswer too, so there can be several. The last one
    // is compared with the value the larger side ended up storing.
    const auto answers = sent_of(smaller, larger.id(), PeopleKind::RequestAnswer);
    ASSERT_FALSE(answers.empty());
    const auto answer = read_request_answer(answers.back());
    ASSERT_TRUE(answer && answer->accepted);
    EXPECT_EQ(shared_of(larger, smaller.logic.person()), answer->shared);
}

// The first decline travels over the net and closes the request. The second is written by hand, an
// answer without a value being a decline, and has to find nothing left to report.
TEST(PeopleReception, ASecondDeclineGivesNoSecondNews) {
    FakeDevice a(1, 0xA1);
    FakeDevice b(2, 0xB2);
    ASSERT_TRUE(a.logic.add_friend(b.logic.link()));
    FakeNet net;
    net.meet(a, b);
    ASSERT_EQ(b.news.size(), 1u);
    EXPECT_EQ(b.news[0].second, FriendNews::asks);
    b.logic.decline(a.logic.person());
    net.run();
    a.logic.on_message(b.id(), write_request_answer(std::nullopt));
    ASSERT_EQ(a.news.size(), 1u);
    EXPECT_EQ(a.news[0].second, FriendNews::declined);
}

// The saved file serves as the detector: it is deleted, a message is delivered, and if the file is
// back a save took place. A message of zeros must cause neither a change nor a save, the first
// real token causes one change, and the same token again causes nothing.
TEST(PeopleReception, PresenceZeroIsIgnoredAndARepeatSavesOnce) {
    libkvel::TempDir dir;
    FakeDevice me(1, 0xA1, new_store("me"), dir.path());
    FakeDevice bob(2, 0xB2);
    make_friends(me, bob);
    me.with_state([&](PeopleState& s) { s.store.friends.at(bob.logic.person()).presence = Secret16{}; });
    me.logic.on_message(bob.id(), bob.hello());
    // Wait before deleting, since a save still under way from the hello could otherwise put the
    // file back and look like one caused by the next message.
    me.logic.wait_for_saves();
    std::filesystem::remove(dir.file("people.json"));
    const int changes = me.changes;
    me.logic.on_message(bob.id(), write_presence(Secret16{}));
    EXPECT_EQ(me.changes, changes);
    me.logic.wait_for_saves();
    EXPECT_FALSE(std::filesystem::exists(dir.file("people.json")));
    me.logic.on_message(bob.id(), write_presence(filled<16>(8)));
    EXPECT_EQ(me.changes, changes + 1);
    // This again drains the save of the new token, so the check after the repeat sees nothing but
    // the repeat.
    me.logic.wait_for_saves();
    std::filesystem::remove(dir.file("people.json"));
    me.logic.on_message(bob.id(), write_presence(filled<16>(8)));
    EXPECT_EQ(me.changes, changes + 1);
    me.logic.wait_for_saves();
    EXPECT_FALSE(std::filesystem::exists(dir.file("people.json")));
}

// The same sync bytes come from three peers: a known other person, a node that never said hello,
// and a second device of the same person. The first two must leave the name alone, the third
// renames the device with one change, and sending it again adds none.
TEST(PeopleReception, StoreSyncIsMergedOnlyFromAnOwnDevice) {
    FakeDevice me(1, 0xA1);
    FakeDevice own(1, 0xA2);
    FakeDevice bob(2, 0xB2);
    for (FakeDevice* d : {&own, &bob}) me.logic.on_message(d->id(), d->hello());
    PeopleStore newer = me.with_state([](PeopleState& s) { return s.store; });
    newer.name = "renamed";
    // The new name carries a later time than the held one, which gives it precedence when the
    // stores are merged.
    newer.name_at += 10;
    const libkvel::Bytes sync = *write_store_sync(people_json_text(newer, false));
    me.logic.on_message(bob.id(), sync);
    me.logic.on_message(peer_of(0xC9), sync);  // never said hello
    EXPECT_EQ(me.logic.name(), "me");
    const int changes = me.changes;
    me.logic.on_message(own.id(), sync);
    EXPECT_EQ(me.logic.name(), "renamed");
    EXPECT_EQ(me.changes, changes + 1);
    me.logic.on_message(own.id(), sync);
    EXPECT_EQ(me.changes, changes + 1);
}

// Friends a and b, linked both ways, sends carried by the net.
struct Linked {
    // The records are written before the devices meet, so the hellos exchanged by meet already
    // find a friend on both sides.
    Linked() {
        make_friends(a, b);
        net.meet(a, b);
    }
    // Members are built in this order and destroyed in reverse, so both devices exist before the
    // net and outlive it.
    FakeDevice a{1, 0xA1};
    FakeDevice b{2, 0xB2};
    FakeNet net;
};

// A ring with an id already held is not recorded or announced twice, and a ring from a person who
// has been removed is not recorded at all. The ring taken before the removal stays, so the count
// remains 1.
TEST(PeopleReception, RingsThatRecordNothing) {
    Linked l;
    const libkvel::Bytes ring = *write_ring(filled<16>(5), "link", "");
    l.a.logic.on_message(l.b.id(), ring);
    l.a.logic.on_message(l.b.id(), ring);
    EXPECT_EQ(l.a.logic.rings().size(), 1u);
    EXPECT_EQ(l.a.incoming.size(), 1u);
    l.a.logic.remove(l.b.logic.person());
    l.a.logic.on_message(l.b.id(), *write_ring(filled<16>(6), "link", ""));
    EXPECT_EQ(l.a.logic.rings().size(), 1u);
}

// What ends an incoming ring depends on who speaks. An answer counts when it comes from an own
// device and gives answered_elsewhere whether it accepted or declined; an end counts when it comes
// from the caller and names the held id. The unknown reason 7 is read like reason 0. The last
// three rows have the wrong id or the wrong sender, so the ring stays.
TEST(PeopleReception, IncomingRingEndsTable) {
    struct Row {
        const char* name;
        bool from_own;
        libkvel::Bytes message;
        std::optional<RingEnd> end;
    };
    const Secret16 id = filled<16>(5);
    const Row rows[] = {
        {"own device declined", true, write_ring_answer(id, false), RingEnd::answered_elsewhere},
        {"own device accepted", true, write_ring_answer(id, true), RingEnd::answered_elsewhere},
        {"caller: reason 0", false, write_ring_end(id, 0), RingEnd::caller_ended},
        {"caller: reason 1", false, write_ring_end(id, 1), RingEnd::not_answered},
        {"caller: reason 2", false, write_ring_end(id, 2), RingEnd::answered_elsewhere},
        {"caller: reason 7", false, write_ring_end(id, 7), RingEnd::caller_ended},
        {"caller: another id", false, write_ring_end(filled<16>(6), 0), std::nullopt},
        {"own device: end", true, write_ring_end(id, 0), std::nullopt},
        {"caller: an answer", false, write_ring_answer(id, true), std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Linked l;
        // This has the same person number as the ringed device but another node, and its hello
        // must come first or its answer would be dropped.
        FakeDevice own(1, 0xA2);
        l.a.logic.on_message(own.id(), own.hello());
        l.a.logic.on_message(l.b.id(), *write_ring(id, "link", ""));
        l.a.logic.on_message(row.from_own ? own.id() : l.b.id(), row.message);
        if (row.end) {
            ASSERT_EQ(l.a.ended.size(), 1u);
            EXPECT_EQ(l.a.ended[0].second, *row.end);
            EXPECT_TRUE(l.a.logic.rings().empty());
        } else {
            EXPECT_TRUE(l.a.ended.empty());
            EXPECT_EQ(l.a.logic.rings().size(), 1u);
        }
    }
}

// A refused ring gives InvalidArgument. A link may have 1 to 4096 bytes, and the friend must be
// reachable in some way: either the presence token is known or one of the person's devices is.
// That is why the friend without a token is refused in the table and accepted after a device of
// that person has said hello.
TEST(PeopleRings, RingRefusals) {
    FakeDevice me(1, 0xA1);
    FakeDevice bob(2, 0xB2);
    make_friends(me, bob);
    const PersonId bob_id = bob.logic.person();
    const PersonId unknown_token = person_of(3);
    const PersonId removed = person_of(4);
    me.with_state([&](PeopleState& s) {
        // This friend has no presence token, while the next has one but carries true as the
        // removed mark, so each is refused for its own reason.
        s.store.friends[unknown_token] = FriendRecord{"c", filled<32>(1), {}, 1, 1, false};
        s.store.friends[removed] = FriendRecord{"d", filled<32>(1), filled<16>(1), 1, 1, true};
    });
    struct Row {
        const char* name;
        PersonId person;
        std::string link;
        bool ok;
    };
    const Row rows[] = {
        {"not a friend", person_of(5), "link", false},
        {"removed friend", removed, "link", false},
        {"empty link", bob_id, "", false},
        {"4097 bytes", bob_id, std::string(4097, 'l'), false},
        {"4096 bytes", bob_id, std::string(4096, 'l'), true},
        {"token known, no device", bob_id, "link", true},
        {"no token, no device", unknown_token, "link", false},
    };
    // All rows share one device, so the 4096-byte ring is still open when the next row rings. That
    // is no ground for refusal, because a new ring replaces the open one.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Result<Ring> ring = me.logic.ring(row.person, row.link);
        EXPECT_EQ(static_cast<bool>(ring), row.ok);
        if (!row.ok) {
            EXPECT_EQ(ring.error(), ErrorCode::InvalidArgument);
        }
    }
    // Person 3 is the friend without a token. The temporary device is needed just to make its
    // hello.
    me.logic.on_message(peer_of(0xC3), FakeDevice(3, 0xC3).hello());
    EXPECT_TRUE(me.logic.ring(unknown_token, "link"));
}

// A device has one outgoing ring at a time. Ringing Carol while Bob is being rung sends Bob an end
// with the hung-up reason at once, before the net runs, and Bob's side reports caller_ended.
// Hanging up with nothing open, or answering an id that is not held, sends nothing.
TEST(PeopleRings, ASecondRingEndsTheFirstAndAbsentIdsDoNothing) {
    Linked l;
    FakeDevice carol(3, 0xC3);
    make_friends(l.a, carol);
    l.net.add(carol);
    l.net.link(l.a, carol);
    l.net.run();
    l.a.node.clear();
    l.a.logic.hang_up();
    l.a.logic.answer_ring(filled<16>(1), true);
    EXPECT_TRUE(l.a.node.sent().empty());
    const Ring first = l.a.logic.ring(l.b.logic.person(), "one").value();
    const Ring second = l.a.logic.ring(carol.logic.person(), "two").value();
    const auto ends = sent_of(l.a, l.b.id(), PeopleKind::RingEnd);
    ASSERT_EQ(ends.size(), 1u);
    const auto end = read_ring_end(ends[0]);
    EXPECT_EQ(end->id, first.id);
    EXPECT_EQ(end->reason, kRingEndHungUp);
    EXPECT_EQ(l.a.logic.ringing(), second);
    l.net.run();
    ASSERT_EQ(l.b.ended.size(), 1u);
    EXPECT_EQ(l.b.ended[0].second, RingEnd::caller_ended);
}

// When the rung link is that of a held group, the ring also carries the group's name, and with any
// other link the name stays empty. The name is cut to kNameMaxBytes, so the 4000 bytes placed in
// the log below do not go out whole.
TEST(PeopleRings, AGroupLinkRingCarriesTheGroupsNameWithinTheWireBound) {
    Linked l;
    const Group group = l.a.logic.make_group("Team").value();
    // A name entry longer than any this program writes: what goes out is
    // still a cleaned name.
    l.a.with_state([&](PeopleState& s) {
        GroupRecord& record = group_of(s, group.id);
        // The entry is signed with the group's own key and put straight into the log, which
        // bypasses the cleaning that a rename through the logic would apply.
        PersonKey key = key_from_seed(*record.key);
        sign_group_change(record.log, key, kGroupChangeName, libkvel::Bytes(4000, 'n'));
    });
    l.a.node.clear();
    const Ring ring = l.a.logic.ring(l.b.logic.person(), group.link).value();
    EXPECT_EQ(ring.group, std::string(kNameMaxBytes, 'n'));
    const auto sent = sent_of(l.a, l.b.id(), PeopleKind::Ring);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(read_ring(sent[0])->group, ring.group);
    EXPECT_EQ(l.a.logic.ring(l.b.logic.person(), "plain").value().group, "");
}

// The wait is rounded up to whole milliseconds and held between 0 and one day. With 1500
// microseconds left it is 2 ms; rounding down would turn 1 microsecond into a wait of 0 and wake
// the waiter before the deadline. A deadline already passed gives 0, not a negative wait.
TEST(PeopleRings, WaitStepTable) {
    const ClockTime now{std::chrono::seconds(50)};
    struct Row {
        const char* name;
        std::chrono::microseconds ahead;
        std::chrono::milliseconds wait;
    };
    const Row rows[] = {
        {"passed", std::chrono::microseconds(-5), std::chrono::milliseconds(0)},
        {"now", std::chrono::microseconds(0), std::chrono::milliseconds(0)},
        {"a microsecond", std::chrono::microseconds(1), std::chrono::milliseconds(1)},
        {"a millisecond and a half", std::chrono::microseconds(1500), std::chrono::milliseconds(2)},
        {"a day", std::chrono::hours(24), std::chrono::milliseconds(86'400'000)},
        {"two days", std::chrono::hours(48), std::chrono::milliseconds(86'400'000)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ring_wait(now, now + row.ahead), row.wait);
    }
}

// The caller gives up after 45 seconds and the callee after 50, each by its own fake clock, and a
// ring is still alive one millisecond before its limit. expire_rings ends what is due and returns
// the next deadline, or nothing when no ring is left.
TEST(PeopleRings, DeadlinesOfCallerAndCallee) {
    Linked l;
    const Ring ring = l.a.logic.ring(l.b.logic.person(), "link").value();
    l.net.run();
    ASSERT_EQ(l.b.logic.rings().size(), 1u);
    // Both clocks are the test's: a day-long ring would wait no longer.
    EXPECT_EQ(l.a.logic.expire_rings(), l.a.clock.now() + std::chrono::milliseconds(45000));
    l.a.clock.advance(std::chrono::milliseconds(44999));
    l.a.logic.expire_rings();
    EXPECT_TRUE(l.a.logic.ringing());
    l.a.clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(l.a.logic.expire_rings(), std::nullopt);
    ASSERT_EQ(l.a.ended.size(), 1u);
    EXPECT_EQ(l.a.ended[0], std::make_pair(ring, RingEnd::not_answered));
    // The callee that hears nothing more gives up five seconds later.
    l.net.skip();
    l.b.clock.advance(std::chrono::milliseconds(49999));
    l.b.logic.expire_rings();
    EXPECT_EQ(l.b.logic.rings().size(), 1u);
    l.b.clock.advance(std::chrono::milliseconds(1));
    l.b.logic.expire_rings();
    ASSERT_EQ(l.b.ended.size(), 1u);
    EXPECT_EQ(l.b.ended[0].second, RingEnd::not_answered);
}

// One caller rings a person who has two devices, one of which acts. The table gives what each of
// the three reports, with nothing for a side that ended the ring by its own action, except when
// time runs out. In each case the device that did not act receives exactly one end message.
TEST(PeopleRings, RingEndsAsEachSideSeesThem) {
    enum class Act { accept, decline, hang_up, time_out };
    struct Row {
        const char* name;
        Act act;
        std::optional<RingEnd> caller;
        std::optional<RingEnd> answering;  // the callee device that acts
        std::optional<RingEnd> other;      // the callee's other device
        uint8_t reason;                    // what kind 11 tells the other device
    };
    const Row rows[] = {
        {"accept", Act::accept, RingEnd::answered, std::nullopt, RingEnd::answered_elsewhere, 2},
        {"decline", Act::decline, RingEnd::declined, std::nullopt, RingEnd::answered_elsewhere, 2},
        {"hang up", Act::hang_up, std::nullopt, RingEnd::caller_ended, RingEnd::caller_ended, 0},
        {"nobody answers", Act::time_out, RingEnd::not_answered, RingEnd::not_answered, RingEnd::not_answered, 1},
    };
    // This uses EXPECT, not ASSERT, because the lambda returns a value and ASSERT needs a function
    // returning void. Besides fetching the end it checks that there is no second one.
    auto only = [](const FakeDevice& d) -> std::optional<RingEnd> {
        if (d.ended.empty()) return std::nullopt;
        EXPECT_EQ(d.ended.size(), 1u);
        return d.ended[0].second;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeDevice caller(1, 0xA1), b1(2, 0xB1), b2(2, 0xB2);
        make_friends(caller, b1);
        // Both callee devices have person number 2, so the caller's record is the same for both.
        // The second call is needed for b2's own store, which does not yet hold the caller.
        make_friends(caller, b2);
        FakeNet net;
        for (FakeDevice* d : {&caller, &b1, &b2}) net.add(*d);
        net.link(caller, b1);
        net.link(caller, b2);
        net.link(b1, b2);
        net.run();
        const Ring ring = caller.logic.ring(b1.logic.person(), "link").value();
        net.run();
        ASSERT_EQ(b1.logic.rings().size(), 1u);
        ASSERT_EQ(b2.logic.rings().size(), 1u);
        if (row.act == Act::accept || row.act == Act::decline) b1.logic.answer_ring(ring.id, row.act == Act::accept);
        if (row.act == Act::hang_up) caller.logic.hang_up();
        if (row.act == Act::time_out) {
            // Just the caller's clock moves. The callees therefore learn of the timeout from the
            // caller's message with reason 1, not from their own later deadline.
            caller.clock.advance(std::chrono::milliseconds(45000));
            caller.logic.expire_rings();
        }
        net.run();
        EXPECT_EQ(only(caller), row.caller);
        EXPECT_EQ(only(b1), row.answering);
        EXPECT_EQ(only(b2), row.other);
        EXPECT_TRUE(b1.logic.rings().empty());
        EXPECT_TRUE(b2.logic.rings().empty());
        EXPECT_FALSE(caller.logic.ringing());
        const auto ends = sent_of(caller, b2.id(), PeopleKind::RingEnd);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(read_ring_end(ends[0])->reason, row.reason);
    }
}

// A group made by a, joined by b, both linked and proven to each other.
struct InGroup : Linked {
    // The base constructor has already made a and b friends and let them meet. EXPECT is used
    // because ASSERT cannot be used in a constructor.
    InGroup() {
        made = a.logic.make_group("Team").value();
        EXPECT_TRUE(b.logic.join_group(made.link));
        // Running the net carries the offers and answers through which the two prove the secret to
        // each other. Tests that start from this struct depend on that being finished.
        net.run();
    }
    // This is a copy from the time of making, so after a reset its link is the old one, while the
    // id stays valid.
    Group made;
};

// Bob knows nothing but the link when he joins. After the exchange he has the name from the maker,
// and both sides hold the same two members.
TEST(PeopleGroups, JoiningWhileLinkedLearnsNameAndMembers) {
    InGroup g;
    const std::optional<Group> seen = g.b.logic.group(g.made.id);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->name, "Team");
    for (FakeDevice* d : {&g.a, &g.b}) {
        const auto members = d->with_state([&](PeopleState& s) { return group_of(s, g.made.id).members; });
        EXPECT_EQ(members, (std::set<PersonId>{g.a.logic.person(), g.b.logic.person()}));
    }
    // One full answer each way.
    EXPECT_EQ(count_kind(g.a, g.b, PeopleKind::Here), 1u);
    EXPECT_EQ(count_kind(g.b, g.a, PeopleKind::Here), 1u);
}

// The setup has already proven b to a and used up the full answer. Two more valid group messages
// from b must therefore leave the number of group messages from a unchanged, or two devices could
// go on answering each other.
TEST(PeopleGroups, ASecondValidGroupMessageGetsNoSecondFullAnswer) {
    InGroup g;
    const Secret16 secret = g.a.with_state([&](PeopleState& s) { return group_of(s, g.made.id).secret; });
    const libkvel::Bytes message = *write_group(people_channel_tag(secret, kTagGroup, g.b.id(), g.a.id()), {}, {});
    const size_t before = count_kind(g.a, g.b, PeopleKind::Group);
    g.a.logic.on_message(g.b.id(), message);
    g.a.logic.on_message(g.b.id(), message);
    EXPECT_EQ(count_kind(g.a, g.b, PeopleKind::Group), before);
}

// Carol presents the old secret just as Bob does, so knowing it is not enough. Bob belongs to the
// membership that the reset signed and is sent the new secret; Carol does not and gets no reply.
TEST(PeopleGroups, AnOldSecretGetsAResetOnlyForAPersonOfTheNewestMembership) {
    InGroup g;
    FakeDevice carol(3, 0xC3);
    g.a.logic.on_message(carol.id(), carol.hello());
    // The secret has to be read before the reset replaces it.
    const Secret16 old = g.a.with_state([&](PeopleState& s) { return group_of(s, g.made.id).secret; });
    ASSERT_TRUE(g.a.logic.reset_group_link(g.made.id));
    // The reset itself may already have sent something to Bob. Clearing here leaves just the
    // answers to the two old offers.
    g.a.node.clear();
    for (FakeDevice* d : {&g.b, &carol})
        g.a.logic.on_message(d->id(), *write_group(people_channel_tag(old, kTagGroup, d->id(), g.a.id()), {}, {}));
    EXPECT_EQ(g.a.node.kinds_to(g.b.id()), std::vector<PeopleKind>{PeopleKind::GroupReset});
    EXPECT_TRUE(g.a.node.kinds_to(carol.id()).empty());
}

// A report counts as a change when it differs from the state held for that device, and moving to
// state 2 also gives a shared note. The unknown state 7 is a change from 2 and the 0 after it is a
// change again, so 7 is held as neither of them, and it gives no shared note.
TEST(PeopleGroups, HereReportsTable) {
    InGroup g;
    struct Step {
        uint8_t state;
        int changes;  // changed notes the step adds
        size_t shared;
    };
    // The second number is counted per step, while the third is the running total: after the one
    // step with state 2 it stays at 1 to the end.
    const Step steps[] = {{0, 0, 0}, {1, 1, 0}, {1, 0, 0}, {2, 1, 1}, {7, 1, 1}, {0, 1, 1}, {0, 0, 1}};
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        const int before = g.a.changes;
        g.a.logic.on_message(g.b.id(), write_here(g.made.id, steps[i].state));
        EXPECT_EQ(g.a.changes - before, steps[i].changes);
        EXPECT_EQ(g.a.shared.size(), steps[i].shared);
    }
    // An unproven device is not heard.
    FakeDevice carol(3, 0xC3);
    // Carol's hello holds but she never showed a tag made with the group's secret. Bob's last
    // report was 0, so the list is empty unless her report was wrongly taken.
    g.a.logic.on_message(carol.id(), carol.hello());
    g.a.logic.on_message(carol.id(), write_here(g.made.id, 2));
    EXPECT_TRUE(g.a.logic.group(g.made.id)->here.empty());
}

// A reset is taken when the secret in its body matches the proof in the newest signed membership.
// The log here proves 0x31, so a body with 0x32 leaves the secret alone and the same log with 0x31
// is adopted.
TEST(PeopleGroups, AResetProvingAnotherSecretChangesNothing) {
    InGroup g;
    const Secret16 current = g.b.with_state([&](PeopleState& s) { return group_of(s, g.made.id).secret; });
    // A membership entry signed for one secret, a body carrying another.
    libkvel::Bytes log = g.a.with_state([&](PeopleState& s) {
        // The entry is signed into a copy, so the maker's own group keeps its log and secret.
        GroupRecord copy = group_of(s, g.made.id);
        PersonKey key = key_from_seed(*copy.key);
        sign_group_change(copy.log, key, kGroupChangeMembership,
                          write_membership(group_secret_proof(copy.id, filled<16>(0x31)), {g.b.logic.person()}));
        return write_group_log(copy.log);
    });
    const auto reset_with = [&](const Secret16& body) {
        // The tag is made with the secret Bob holds. It stays right for the second message because
        // the first one must not change that secret.
        return *write_group_reset(people_channel_tag(current, kTagRekey, g.a.id(), g.b.id()), body, log);
    };
    g.b.logic.on_message(g.a.id(), reset_with(filled<16>(0x32)));
    EXPECT_EQ(g.b.with_state([&](PeopleState& s) { return group_of(s, g.made.id).secret; }), current);
    g.b.logic.on_message(g.a.id(), reset_with(filled<16>(0x31)));
    EXPECT_EQ(g.b.with_state([&](PeopleState& s) { return group_of(s, g.made.id).secret; }), filled<16>(0x31));
}

// Bob is linked during the reset and gets the new secret directly. Carol is away, so she keeps the
// old one until she returns and shows it, after which both her secret and her link are those of
// the reset.
TEST(PeopleGroups, ResetReachesKeptMembersAndOthersCatchUpWithTheOldSecret) {
    InGroup g;
    FakeDevice carol(3, 0xC3);
    make_friends(g.a, carol);
    ASSERT_TRUE(carol.logic.join_group(g.made.link));
    g.net.add(carol);
    g.net.link(g.a, carol);
    g.net.run();
    // Carol is away while the link is reset.
    g.net.skip();
    // This tells the maker that Carol is gone, so the reset is not sent to her.
    g.a.logic.on_peer_closed(carol.id());
    const Group reset = g.a.logic.reset_group_link(g.made.id).value();
    g.net.run();
    const auto secret_of = [&](FakeDevice& d) {
        return d.with_state([&](PeopleState& s) { return group_of(s, g.made.id).secret; });
    };
    EXPECT_EQ(secret_of(g.b), secret_of(g.a));
    EXPECT_NE(secret_of(carol), secret_of(g.a));
    // Back again: the old secret's reset topic has a holder (the maker), so
    // she offers with her old tag and is given the new secret.
    const Secret16 old = carol.with_state([&](PeopleState& s) { return group_of(s, g.made.id).secret; });
    // Both the old secret and the holder count must be in place before the link, because linking
    // starts the exchange in which she decides how to offer. The topic is made from the group id
    // and the old secret, so it must be worked out while she still holds it.
    carol.node.holders[group_reset_topic(g.made.id, old)] = 1;
    g.net.link(g.a, carol);
    g.net.run();
    EXPECT_EQ(secret_of(carol), secret_of(g.a));
    EXPECT_EQ(carol.logic.group(g.made.id)->link, reset.link);
}

// Carol is linked to the maker before she has the group link, so no later hello will prompt the
// exchange. Joining must itself send the offer to linked devices. She is nobody's friend here, so
// holding the link is enough to become a member.
TEST(PeopleGroups, JoiningSendsTheOfferToDevicesAlreadyLinked) {
    InGroup g;
    FakeDevice carol(3, 0xC3);
    g.net.add(carol);
    g.net.link(g.a, carol);
    g.net.run();
    EXPECT_EQ(carol.logic.group(g.made.id), std::nullopt);
    ASSERT_TRUE(carol.logic.join_group(g.made.link));
    g.net.run();
    const std::optional<Group> seen = carol.logic.group(g.made.id);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->name, "Team");
    EXPECT_TRUE(g.a.with_state([&](PeopleState& s) { return group_of(s, g.made.id).members.count(carol.logic.person()) == 1; }));
}

// Names are trimmed, and a name of spaces alone is refused. Renaming to the current name succeeds
// without adding a log entry. Renaming and resetting are for the maker, and an unknown group, a
// left group or a link of another type gives InvalidArgument.
TEST(PeopleGroups, OperationsTable) {
    FakeDevice me(1, 0xA1);
    const Group made = me.logic.make_group("  Team  ").value();
    EXPECT_EQ(made.name, "Team");
    EXPECT_TRUE(made.made);
    EXPECT_EQ(me.logic.make_group("   ").error(), ErrorCode::InvalidArgument);
    // The length of the log is noted so that the rename to the same name can be seen to sign
    // nothing new.
    const size_t entries = me.with_state([&](PeopleState& s) { return group_of(s, made.id).log.size(); });
    EXPECT_TRUE(me.logic.rename_group(made.id, "Team"));
    EXPECT_EQ(me.with_state([&](PeopleState& s) { return group_of(s, made.id).log.size(); }), entries);
    EXPECT_EQ(me.logic.rename_group(made.id, "   ").error(), ErrorCode::InvalidArgument);
    EXPECT_EQ(me.logic.rename_group(filled<32>(1), "x").error(), ErrorCode::InvalidArgument);
    EXPECT_TRUE(me.logic.rename_group(made.id, "Crew"));
    EXPECT_EQ(me.logic.group(made.id)->name, "Crew");
    // Joined here, not made: no renaming, no reset.
    FakeDevice other(2, 0xB2);
    const Group theirs = other.logic.make_group("Theirs").value();
    ASSERT_TRUE(me.logic.join_group(theirs.link));
    EXPECT_EQ(me.logic.rename_group(theirs.id, "Mine").error(), ErrorCode::InvalidArgument);
    EXPECT_EQ(me.logic.reset_group_link(theirs.id).error(), ErrorCode::InvalidArgument);
    EXPECT_EQ(me.logic.join_group("tolvenbridge://u/nothing").error(), ErrorCode::InvalidArgument);
    me.logic.leave_group(made.id);
    EXPECT_EQ(me.logic.group(made.id), std::nullopt);
    EXPECT_EQ(me.logic.rename_group(made.id, "x").error(), ErrorCode::InvalidArgument);
}

// The group has 199 made-up members and the own person, 200 in all, and a reset keeps 126. The own
// person is kept and put first in the signed list, and the other 125 places go to the lowest ids.
TEST(PeopleGroups, ResetOfTwoHundredMembersKeepsTheOwnPersonAndTheLowest) {
    FakeDevice me(1, 0xA1);
    const Group made = me.logic.make_group("Big").value();
    const PersonId own = me.logic.person();
    std::set<PersonId> others;
    me.with_state([&](PeopleState& s) {
        for (int i = 0; i < 199; ++i) {
            PersonId id;
            id.bytes.fill(static_cast<uint8_t>(i));
            // The byte i makes the 199 ids differ from each other, and the fixed last byte gives
            // them a common shape. The set then yields them in id order for the expected result.
            id.bytes[31] = 0x55;
            others.insert(id);
            group_of(s, made.id).members.insert(id);
        }
    });
    // The capture must exist before the reset, or the line about dropped members would not be
    // counted.
    libkvel::LogCapture log;
    ASSERT_TRUE(me.logic.reset_group_link(made.id));
    EXPECT_EQ(log.count("reset keeps 126 of 200 members"), 1u);
    const auto members = me.with_state([&](PeopleState& s) { return group_of(s, made.id).members; });
    std::set<PersonId> expected{own};
    // The set starts with the own person at size 1, so the loop adds the first 125 of the others
    // and stops at 126.
    for (auto it = others.begin(); expected.size() < 126; ++it) expected.insert(*it);
    EXPECT_EQ(members, expected);
    const auto membership = me.with_state([&](PeopleState& s) { return latest_membership(group_of(s, made.id).log); });
    ASSERT_TRUE(membership);
    EXPECT_EQ(membership->members.size(), 126u);
    EXPECT_EQ(membership->members.front(), own);
}

// Joining again with the link already held returns the same group and causes no save and no
// change. Joining with an older link must not bring the old secret back: the answer still carries
// the newer link, and the old secret is kept as the previous one.
TEST(PeopleGroups, JoiningWithTheHeldLinkSavesNothingAndAnOlderLinkKeepsTheNewerSecret) {
    libkvel::TempDir dir;
    FakeDevice maker(2, 0xB2);
    const Group made = maker.logic.make_group("Team").value();
    FakeDevice me(1, 0xA1, new_store("me"), dir.path());
    ASSERT_TRUE(me.logic.join_group(made.link));
    me.logic.wait_for_saves();
    // With the file gone after all saves are done, finding it again would prove that the repeated
    // join wrote to disk.
    std::filesystem::remove(dir.file("people.json"));
    const int changes = me.changes;
    EXPECT_EQ(me.logic.join_group(made.link).value().link, made.link);
    me.logic.wait_for_saves();
    EXPECT_FALSE(std::filesystem::exists(dir.file("people.json")));
    EXPECT_EQ(me.changes, changes);
    // The maker resets; this device learns the new link and its log, then
    // someone hands it the old link again.
    const Group reset = maker.logic.reset_group_link(made.id).value();
    ASSERT_TRUE(me.logic.join_group(reset.link));
    me.with_state([&](PeopleState& s) {
        // No net runs in this test, so the maker's log is handed over directly. The inner callback
        // returns a copy, so nothing of the maker's state is shared between the two devices.
        group_of(s, made.id).log = maker.with_state([&](PeopleState& m) { return group_of(m, made.id).log; });
    });
    EXPECT_EQ(me.logic.join_group(made.link).value().link, reset.link);
    const auto previous = me.with_state([&](PeopleState& s) { return group_of(s, made.id).previous; });
    ASSERT_TRUE(previous);
    // Turning the previous secret back into a link and comparing it with the first one checks both
    // the id and the secret.
    EXPECT_EQ(format_group_link(GroupLink{made.id, *previous}), made.link);
}

// Saying the same thing twice sends one message. Being here is state 1, sharing is 2 and leaving
// is 0, so six calls make three messages apart from the one that repeats nothing new on leaving.
// Leaving while still sharing goes straight to 0 without a step back to 1.
TEST(PeopleGroups, SetHereAndSharingTellProvenDevicesOnce) {
    InGroup g;
    g.a.node.clear();
    g.a.logic.set_here(true, g.made.id);
    g.a.logic.set_here(true, g.made.id);
    EXPECT_EQ(g.a.node.kinds_to(g.b.id()), std::vector<PeopleKind>{PeopleKind::Here});
    g.a.logic.set_sharing(true);
    g.a.logic.set_sharing(true);
    g.a.logic.set_here(false, g.made.id);
    const auto heres = sent_of(g.a, g.b.id(), PeopleKind::Here);
    ASSERT_EQ(heres.size(), 3u);
    EXPECT_EQ(read_here(heres[0])->state, 1);
    EXPECT_EQ(read_here(heres[1])->state, 2);
    EXPECT_EQ(read_here(heres[2])->state, 0);
    EXPECT_FALSE(g.a.with_state([](PeopleState& s) { return s.here.group.has_value(); }));
    // Nothing has been delivered until now. Bob then gets all three reports in order and gives one
    // shared note, for the state 2 in the middle.
    g.net.run();
    ASSERT_EQ(g.b.shared.size(), 1u);
    EXPECT_EQ(g.b.shared[0].second.person, g.a.logic.person());
}

// Groups are listed by name, and those with equal names by id, so the order stays the same from
// one call to the next.
TEST(PeopleGroups, EqualNamesListInIdOrder) {
    FakeDevice me(1, 0xA1);
    std::vector<Id32> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(me.logic.make_group(i == 2 ? "Alpha" : "Same").value().id);
    const std::vector<Group> listed = me.logic.groups();
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0].name, "Alpha");
    // Index 0 is Alpha, so the comparison starts with the pair 1 and 2 and covers just the three
    // groups with the same name.
    for (size_t i = 2; i < listed.size(); ++i) EXPECT_LT(listed[i - 1].id, listed[i].id);
}

// An ask is put to the user when it proves the newest link's secret before the deadline, and the
// first asker holds the place. The second asker knows the same secret, yet the count stays at 1
// and the first remains the one asking.
TEST(PeoplePairing, AsksTable) {
    enum class Who { asker, old_link, late, second };
    struct Row {
        const char* name;
        Who who;
        size_t asks;
    };
    const Row rows[] = {
        {"the link's secret", Who::asker, 1},
        {"an old link", Who::old_link, 0},
        {"after the deadline", Who::late, 0},
        {"a second asker", Who::second, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The last argument is the lifetime of a device link; with 0 the link has run out by the
        // time the ask arrives.
        FakeDevice me(1, 0xA1, new_store("me"), {}, row.who == Who::late ? 0 : 600);
        FakeDevice asker(9, 0xD1), second(9, 0xD2);
        me.logic.on_message(asker.id(), asker.hello());
        me.logic.on_message(second.id(), second.hello());
        const auto link_secret = [&] {
            return parse_person_link(me.logic.make_device_link())->secret;
        };
        Secret16 secret = link_secret();
        // Making another link replaces the secret on the device, while the variable keeps the
        // first one, so the ask below is made with an outdated secret.
        if (row.who == Who::old_link) link_secret();
        auto ask = [&](FakeDevice& d) {
            me.logic.on_message(d.id(), write_pairing_ask(people_channel_tag(secret, kTagPair, d.id(), me.id()), "new"));
        };
        ask(asker);
        if (row.who == Who::second) ask(second);
        EXPECT_EQ(me.asks.size(), row.asks);
        const bool asking = me.with_state([&](PeopleState& s) { return s.pairing.asking == asker.id(); });
        EXPECT_EQ(asking, row.asks == 1);
    }
}

// A handover can get lost, so the device that was allowed may ask again and is sent it again: once
// from allow_device and once for the repeated ask makes 2. Another node with the same secret gets
// nothing, and the user is not asked a second time.
TEST(PeoplePairing, ARepeatedAskAfterAllowingGetsTheHandoverAgain) {
    FakeDevice me(1, 0xA1);
    FakeDevice asker(9, 0xD1), other(9, 0xD2);
    for (FakeDevice* d : {&asker, &other}) me.logic.on_message(d->id(), d->hello());
    const Secret16 secret = parse_person_link(me.logic.make_device_link())->secret;
    auto ask = [&](FakeDevice& d) {
        me.logic.on_message(d.id(), write_pairing_ask(people_channel_tag(secret, kTagPair, d.id(), me.id()), ""));
    };
    ask(asker);
    me.logic.allow_device(true);
    ask(asker);
    ask(other);
    EXPECT_EQ(count_kind(me, asker, PeopleKind::Handover), 2u);
    EXPECT_TRUE(sent_of(me, other.id(), PeopleKind::Handover).empty());
    EXPECT_EQ(me.asks.size(), 1u);
}

// The link was made by person 1, so a handover has to carry that person's seed. One with the seed
// of person 7 is ignored although it comes from the right node, and the device stays in the
// joining state, able to take the true one afterwards.
TEST(PeoplePairing, AHandoverWithAForeignSeedKeepsJoining) {
    FakeDevice old_device(1, 0xA1);
    FakeDevice fresh(5, 0xF1);
    const std::string link = old_device.logic.make_device_link();
    ASSERT_TRUE(fresh.logic.join_as_device(link));
    // The hello must come first; without it both handovers would be dropped and the first half of
    // the test would pass for the wrong reason.
    fresh.logic.on_message(old_device.id(), old_device.hello());
    const PersonId before = fresh.logic.person();
    const std::string store = people_json_text(new_store("x"), false);
    fresh.logic.on_message(old_device.id(), *write_handover(fixed_person_key(7).seed, store));
    EXPECT_EQ(fresh.logic.person(), before);
    EXPECT_TRUE(fresh.with_state([](PeopleState& s) { return s.joining.joining; }));
    EXPECT_TRUE(fresh.joined.empty());
    // The true seed makes it the person.
    fresh.logic.on_message(old_device.id(), *write_handover(fixed_person_key(1).seed, store));
    EXPECT_EQ(fresh.logic.person(), old_device.logic.person());
    EXPECT_EQ(fresh.joined, std::vector<bool>{true});
}

// A peer that speaks the channel by hand, as anyone on the network can.
// Each row measures what it made this device spend or keep.
libkvel::PeerId hostile_node(int i) {
    // The number goes into the first two bytes, so values from 0 to 65535 give different ids. The
    // fixed rest makes them recognisable as made by this helper.
    libkvel::PeerId id;
    id.bytes.fill(0x77);
    id.bytes[0] = static_cast<uint8_t>(i >> 8);
    id.bytes[1] = static_cast<uint8_t>(i);
    return id;
}

libkvel::Bytes hand_hello(const PersonKey& key, const libkvel::PeerId& node) {
    // The hello is valid for that node, so a flood or a false claim sent after it gets past the
    // first gate and tests the limits behind it.
    return hello_message(key, node, new_store("h"));
}

TEST(PeopleHostile, OfferCarriesNoMemberIds) {
    FakeDevice me(1, 0xA1);
    FakeDevice maker(2, 0xB2);
    const Group made = maker.logic.make_group("Team").value();
    ASSERT_TRUE(me.logic.join_group(made.link));  // no log yet: offered to everybody
    const libkvel::PeerId stranger = hostile_node(1);
    // The key is new, so this is a person the device has never stored. The hello alone makes the
    // device send its offer, which must not tell who is in the group.
    me.logic.on_message(stranger, hand_hello(new_person_key(), stranger));
    const auto offers = sent_of(me, stranger, PeopleKind::Group);
    ASSERT_EQ(offers.size(), 1u);
    const size_t ids = read_group(offers[0])->members.size();
    std::cout << "[ figure ] member ids offered to a stranger: " << ids << "\n";
    EXPECT_EQ(ids, 0u);
}

// The fake clock stands still during the loop, so all 1000 hellos fall into the same second. The
// identical hello is checked once and answered four times; each round to a friend contains one
// RequestAnswer, which is what is counted.
TEST(PeopleHostile, AThousandHellosInASecondCostOneCheckAndFourRounds) {
    FakeDevice me(1, 0xA1);
    const PersonKey key = fixed_person_key(2);
    const libkvel::PeerId peer = hostile_node(2);
    me.with_state([&](PeopleState& s) { s.store.friends[key.person_id()] = FriendRecord{"h", filled<32>(1), {}, 1, 1, false}; });
    const libkvel::Bytes hello = hand_hello(key, peer);
    for (int i = 0; i < 1000; ++i) me.logic.on_message(peer, hello);
    const uint64_t checks = me.logic.certificate_checks();
    const size_t rounds = sent_of(me, peer, PeopleKind::RequestAnswer).size();
    std::cout << "[ figure ] 1000 hellos: " << checks << " check(s), " << rounds << " round(s) of replies\n";
    EXPECT_EQ(checks, 1u);
    EXPECT_EQ(rounds, 4u);
    // The next second is handled again.
    me.clock.advance(kSecond);
    // The fifth round costs no check, as the final total shows: one for the first hello, none
    // here, and one for the differing hello makes 2.
    me.logic.on_message(peer, hello);
    EXPECT_EQ(sent_of(me, peer, PeopleKind::RequestAnswer).size(), 5u);
    // A hello that differs is checked.
    me.logic.on_message(peer, hand_hello(fixed_person_key(3), peer));
    EXPECT_EQ(me.logic.certificate_checks(), 2u);
}

// A member's log is full. Neither a replay of it nor 4096 further valid
// entries from the key holder can change it: repeats cost no signature
// check and leave the log as it is.
TEST(PeopleHostile, LogsThatCannotChangeAFullLogCostNoChecks) {
    InGroup g;
    std::vector<GroupChange> further;
    g.a.with_state([&](PeopleState& s) {
        GroupRecord& record = group_of(s, g.made.id);
        PersonKey key = key_from_seed(*record.key);
        // Signing appends to the log it is given, so this loop ends when the maker's log has
        // reached its limit.
        while (record.log.size() < kGroupLogMaxEntries)
            sign_group_change(record.log, key, kGroupChangeName, libkvel::as_bytes("n"));
        // Signing goes on against a copy, so the record itself stays the plain full log that is
        // read out below. The number i in each entry makes the entries differ.
        GroupLog scratch = record.log;
        for (size_t i = 0; i < kGroupLogMaxEntries; ++i)
            further.push_back(sign_group_change(scratch, key, kGroupChangeName, libkvel::as_bytes(std::to_string(i))));
    });
    const GroupLog full = g.a.with_state([&](PeopleState& s) { return group_of(s, g.made.id).log; });
    // b holds the full log.
    g.b.with_state([&](PeopleState& s) { group_of(s, g.made.id).log = full; });
    // All of one sequence past the held log's last, so they fill a log of
    // their own.
    GroupLog beyond;
    // Starting from an empty log lets all of the entries fit, and the assert confirms that each
    // one is valid for this group. Their being turned away later is then due to the full log
    // alone.
    for (const GroupChange& change : further) ASSERT_TRUE(insert_group_change(beyond, g.made.id, change));
    const Secret16 secret = g.b.with_state([&](PeopleState& s) { return group_of(s, g.made.id).secret; });
    const ChannelTag tag = people_channel_tag(secret, kTagGroup, g.a.id(), g.b.id());
    struct Row {
        const char* name;
        libkvel::Bytes log;
    };
    const Row rows[] = {{"the held log replayed", write_group_log(full)}, {"4096 further entries", write_group_log(beyond)}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const libkvel::Bytes message = *write_group(tag, row.log, {});
        for (int repeat = 0; repeat < 3; ++repeat) {
            // The counter is not tied to one device and has already counted the setup, so the
            // difference around a single message is taken. Even the first delivery must cost 0,
            // not just the repeats.
            const uint64_t before = group_signature_checks();
            g.b.logic.on_message(g.a.id(), message);
            const uint64_t checks = group_signature_checks() - before;
            std::cout << "[ figure ] " << row.name << ", repeat " << repeat << ": " << checks
                      << " signature check(s)\n";
            EXPECT_EQ(checks, 0u);
        }
        EXPECT_EQ(g.b.with_state([&](PeopleState& s) { return group_of(s, g.made.id).log.entries(); }),
                  full.entries());
    }
}

// Bob is a proven member and sends 2000 invented ids in two messages. The set stops at
// kGroupMembersMax, and the two real members must still be in it.
TEST(PeopleHostile, FakeMemberIdsStopAtTheBound) {
    InGroup g;
    const Secret16 secret = g.a.with_state([&](PeopleState& s) { return group_of(s, g.made.id).secret; });
    for (int batch = 0; batch < 2; ++batch) {
        std::set<PersonId> ids;
        for (int i = 0; i < 1000; ++i) {
            PersonId id;
            id.bytes.fill(0x99);
            // Byte 0 holds the batch and bytes 1 and 2 hold the number, so no id of the second
            // batch repeats one of the first.
            id.bytes[0] = static_cast<uint8_t>(batch);
            id.bytes[1] = static_cast<uint8_t>(i >> 8);
            id.bytes[2] = static_cast<uint8_t>(i);
            ids.insert(id);
        }
        g.a.logic.on_message(g.b.id(), *write_group(people_channel_tag(secret, kTagGroup, g.b.id(), g.a.id()), {}, ids));
    }
    const auto members = g.a.with_state([&](PeopleState& s) { return group_of(s, g.made.id).members; });
    std::cout << "[ figure ] 2000 fake member ids: " << members.size() << " kept\n";
    EXPECT_EQ(members.size(), kGroupMembersMax);
    EXPECT_EQ(members.count(g.a.logic.person()), 1u);
    EXPECT_EQ(members.count(g.b.logic.person()), 1u);
}

// Each request comes from a new person at a new node and has a correct tag for the device's link,
// so nothing but the bound can stop it. The news is bounded as well, so the user is not told of
// requests that were not kept.
TEST(PeopleHostile, RequestsFromThreeHundredNewPersonsStopAtTheBound) {
    FakeDevice me(1, 0xA1);
    const Secret16 link = me.with_state([](PeopleState& s) { return s.store.link; });
    for (int i = 0; i < 300; ++i) {
        const libkvel::PeerId peer = hostile_node(100 + i);
        me.logic.on_message(peer, hand_hello(new_person_key(), peer));
        me.logic.on_message(peer, write_friend_request(0, people_channel_tag(link, kTagRequest, peer, me.id())));
    }
    const size_t open = me.logic.requests().size();
    std::cout << "[ figure ] 300 requests: " << open << " open, " << me.news.size() << " news\n";
    EXPECT_EQ(open, kOpenIncomingRequestsMax);
    EXPECT_EQ(me.news.size(), kOpenIncomingRequestsMax);
}

// There are two bounds, one per person and one for the device. With one caller the first applies;
// with 20 callers each sends 5 of the 100 rings and the total is held by the second. Rings that
// are not kept are not announced either.
TEST(PeopleHostile, RingsStopAtTheBounds) {
    struct Row {
        const char* name;
        int callers;
        size_t kept;
    };
    const Row rows[] = {{"100 rings from one friend", 1, kIncomingRingsPerPersonMax},
                        {"100 rings from 20 friends", 20, kIncomingRingsMax}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeDevice me(1, 0xA1);
        std::vector<libkvel::PeerId> peers;
        for (int c = 0; c < row.callers; ++c) {
            const PersonKey key = fixed_person_key(static_cast<uint8_t>(10 + c));
            me.with_state([&](PeopleState& s) { s.store.friends[key.person_id()] = FriendRecord{"f", {}, {}, 1, 1, false}; });
            peers.push_back(hostile_node(c));
            me.logic.on_message(peers.back(), hand_hello(key, peers.back()));
        }
        for (int i = 0; i < 100; ++i) {
            Secret16 id = filled<16>(0x44);
            // The first byte runs from 0 to 99, so no ring is dropped as a repeat of an earlier
            // id.
            id[0] = static_cast<uint8_t>(i);
            me.logic.on_message(peers[static_cast<size_t>(i) % peers.size()], *write_ring(id, "link", ""));
        }
        std::cout << "[ figure ] " << row.name << ": " << me.logic.rings().size() << " kept\n";
        EXPECT_EQ(me.logic.rings().size(), row.kept);
        EXPECT_EQ(me.incoming.size(), row.kept);
        // One pass of the worker ends them all.
        me.clock.advance(std::chrono::minutes(1));
        EXPECT_EQ(me.logic.expire_rings(), std::nullopt);
        EXPECT_EQ(me.ended.size(), row.kept);
        EXPECT_TRUE(me.logic.rings().empty());
    }
}

}  // namespace
}  // namespace tolvenbridge
