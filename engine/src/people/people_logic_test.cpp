#include "engine/src/people/people_logic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "engine/src/people/file_text.h"
#include "engine/src/people/people_testing.h"
#include "libkvel/core/logger_testing.h"

namespace tolvenbridge {
namespace {

using testing::filled;
using testing::fixed_person_key;
using testing::peer_of;
using testing::person_of;
using testing::RecordingNode;

libkvel::ByteView view(const auto& bytes) { return libkvel::ByteView(bytes.data(), bytes.size()); }

// One device of a person with a recording home node; `changes` counts the
// changed handler.
struct Device {
    explicit Device(uint8_t fill, std::string folder = {}, PeopleStore store = new_store("me"))
        : logic({std::move(folder), "laptop", 600}, handlers(), fixed_person_key(fill), std::move(store), node) {}
    PeopleHandlers handlers() {
        PeopleHandlers h;
        h.changed = [this] { ++changes; };
        return h;
    }
    RecordingNode node;
    int changes = 0;
    PeopleLogic logic;
};

// The link another person would show.
std::string person_link(uint8_t fill, const Secret16& secret) {
    return format_link("u", fixed_person_key(fill).person_id().bytes, secret);
}

TEST(PeopleFriends, AddFriendRefusals) {
    Device me(1);
    const PersonId own = me.logic.person();
    struct Row {
        const char* name;
        std::string link;
    };
    const Row rows[] = {
        {"not a link", "hello"},
        {"own link", me.logic.link()},
        {"device link", format_link("d", person_of(2).bytes, filled<16>(5))},
        {"zero secret", person_link(2, Secret16{})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Result<void> result = me.logic.add_friend(row.link);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), ErrorCode::InvalidArgument);
    }
    EXPECT_TRUE(me.logic.requests().empty());
    EXPECT_EQ(me.changes, 0);
    EXPECT_EQ(me.logic.person(), own);
}

TEST(PeopleFriends, RequestGoesToEveryKnownDeviceWithATagKeyedByTheLinkSecret) {
    Device me(1);
    const Secret16 secret = filled<16>(0x21);
    const PersonId bob = person_of(2);
    me.logic.enter_device(peer_of(0x10), bob, "bob phone");
    me.logic.enter_device(peer_of(0x11), bob, "bob laptop");
    me.logic.enter_device(peer_of(0x12), person_of(3), "someone else");
    ASSERT_TRUE(me.logic.add_friend(person_link(2, secret)));
    EXPECT_EQ(me.changes, 1);
    for (uint8_t fill : {0x10, 0x11}) {
        SCOPED_TRACE(fill);
        std::vector<RecordingNode::Sent> to_peer;
        for (const auto& s : me.node.sent())
            if (s.peer == peer_of(fill)) to_peer.push_back(s);
        ASSERT_EQ(to_peer.size(), 1u);
        const auto request = read_friend_request(to_peer[0].message);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->via, 0);
        // As bob's device checks it: own id first, the sender second.
        EXPECT_TRUE(tag_holds(request->tag, secret, kTagRequest, peer_of(fill), me.node.own));
        EXPECT_FALSE(tag_holds(request->tag, filled<16>(0x22), kTagRequest, peer_of(fill), me.node.own));
    }
    EXPECT_TRUE(me.node.kinds_to(peer_of(0x12)).empty());
    const std::vector<RequestEntry> shown = me.logic.requests();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_FALSE(shown[0].incoming);
    EXPECT_TRUE(shown[0].delivered);
    // Its meet topic is announced.
    const auto dht = me.node.dht_list();
    EXPECT_NE(std::find(dht.begin(), dht.end(), meet_topic(bob, secret)), dht.end());
}

TEST(PeopleFriends, BefriendEdgeCases) {
    const PersonId bob = person_of(2);
    const libkvel::PeerId bob_device = peer_of(0x10);
    struct Row {
        const char* name;
        std::function<void(PeopleStore&)> before;
        std::vector<PeopleKind> sent;
        bool friend_after;
    };
    const Row rows[] = {
        {"already a friend: nothing sent",
         [&](PeopleStore& s) { s.friends[bob] = FriendRecord{"Bob", filled<32>(1), {}, 5, 5, false}; }, {}, true},
        {"open incoming request: accepted at once",
         [&](PeopleStore& s) { s.requests[bob] = RequestRecord{"Bob", true, false, 0, {}, 5, 5, false, false}; },
         {PeopleKind::RequestAnswer, PeopleKind::Presence}, true},
        {"declined incoming request: asked anew",
         [&](PeopleStore& s) { s.requests[bob] = RequestRecord{"Bob", true, true, 0, {}, 5, 5, false, false}; },
         {PeopleKind::FriendRequest}, false},
        {"removed friend: asked anew",
         [&](PeopleStore& s) { s.friends[bob] = FriendRecord{"Bob", filled<32>(1), {}, 5, 5, true}; },
         {PeopleKind::FriendRequest}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PeopleStore store = new_store("me");
        row.before(store);
        Device me(1, {}, store);
        me.logic.enter_device(bob_device, bob, "bob");
        ASSERT_TRUE(me.logic.add_friend(person_link(2, filled<16>(0x21))));
        EXPECT_EQ(me.node.kinds_to(bob_device), row.sent);
        EXPECT_EQ(me.logic.is_friend(bob), row.friend_after);
    }
}

TEST(PeopleFriends, AcceptingAnOpenRequestSendsANewSharedValueAndThePresenceToken) {
    PeopleStore store = new_store("me");
    const PersonId bob = person_of(2);
    store.requests[bob] = RequestRecord{"Bob", true, false, 0, {}, 5, 5, false, false};
    Device me(1, {}, store);
    me.logic.enter_device(peer_of(0x10), bob, "bob");
    me.logic.accept(bob);
    const auto sent = me.node.sent();
    ASSERT_EQ(sent.size(), 2u);
    const auto answer = read_request_answer(sent[0].message);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->accepted);
    const auto presence = read_presence(sent[1].message);
    ASSERT_TRUE(presence);
    EXPECT_EQ(presence->token, presence_token(fixed_person_key(1).seed));
    const auto friends = me.logic.friends();
    ASSERT_EQ(friends.size(), 1u);
    EXPECT_EQ(friends[0].shared, answer->shared);
    EXPECT_EQ(friends[0].name, "Bob");
    EXPECT_TRUE(friends[0].online);  // a device of Bob is connected
    EXPECT_TRUE(me.logic.requests().empty());
    EXPECT_EQ(me.changes, 1);
}

TEST(PeopleFriends, DeclineAndAcceptTable) {
    const PersonId bob = person_of(2);
    const libkvel::PeerId bob_device = peer_of(0x10);
    struct Row {
        const char* name;
        RequestRecord request;
        std::function<void(PeopleLogic&)> act;
        std::vector<PeopleKind> sent;
        size_t shown;  // what requests() shows afterwards
        bool friend_after;
    };
    const RequestRecord incoming{"Bob", true, false, 0, {}, 5, 5, false, false};
    const RequestRecord outgoing{"Bob", false, false, 0, filled<16>(0x21), 5, 5, false, true};
    RequestRecord declined_incoming = incoming;
    declined_incoming.declined = true;
    RequestRecord declined_outgoing = outgoing;
    declined_outgoing.declined = true;
    const Row rows[] = {
        {"withdraw own request", outgoing, [&](PeopleLogic& l) { l.decline(bob); }, {}, 0, false},
        {"decline incoming", incoming, [&](PeopleLogic& l) { l.decline(bob); }, {PeopleKind::RequestAnswer}, 0, false},
        {"declined incoming still accepted", declined_incoming, [&](PeopleLogic& l) { l.accept(bob); },
         {PeopleKind::RequestAnswer, PeopleKind::Presence}, 0, true},
        {"outgoing cannot be accepted", outgoing, [&](PeopleLogic& l) { l.accept(bob); }, {}, 1, false},
        {"declined outgoing stays shown", declined_outgoing, [](PeopleLogic&) {}, {}, 1, false},
        {"declined incoming is hidden", declined_incoming, [](PeopleLogic&) {}, {}, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PeopleStore store = new_store("me");
        store.requests[bob] = row.request;
        Device me(1, {}, store);
        me.logic.enter_device(bob_device, bob, "bob");
        row.act(me.logic);
        EXPECT_EQ(me.node.kinds_to(bob_device), row.sent);
        EXPECT_EQ(me.logic.requests().size(), row.shown);
        EXPECT_EQ(me.logic.is_friend(bob), row.friend_after);
    }
}

TEST(PeopleFriends, DecliningIncomingSendsNoToEveryDevice) {
    PeopleStore store = new_store("me");
    const PersonId bob = person_of(2);
    store.requests[bob] = RequestRecord{"Bob", true, false, 0, {}, 5, 5, false, false};
    Device me(1, {}, store);
    me.logic.enter_device(peer_of(0x10), bob, "a");
    me.logic.enter_device(peer_of(0x11), bob, "b");
    me.logic.decline(bob);
    for (const auto& s : me.node.sent()) {
        const auto answer = read_request_answer(s.message);
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->accepted);
    }
    EXPECT_EQ(me.node.sent().size(), 2u);
}

TEST(PeopleFriends, RemoveTwiceChangesOnce) {
    PeopleStore store = new_store("me");
    store.friends[person_of(2)] = FriendRecord{"Bob", filled<32>(1), filled<16>(3), 5, 5, false};
    Device me(1, {}, store);
    me.logic.remove(person_of(2));
    me.logic.remove(person_of(2));
    EXPECT_EQ(me.changes, 1);
    EXPECT_FALSE(me.logic.is_friend(person_of(2)));
    EXPECT_TRUE(me.logic.friends().empty());
    EXPECT_TRUE(me.node.sent().empty());
    EXPECT_TRUE(me.node.watched().empty());  // no longer watched
}

TEST(PeopleFriends, OnlineAndInRoomFromCountsOrConnectedDevices) {
    const PersonId bob = person_of(2);
    const Secret16 token = filled<16>(3);
    struct Row {
        const char* name;
        bool rendezvous;
        Secret16 token;
        uint64_t online_count, in_room_count;
        bool device;
        bool online, in_room;
    };
    const Row rows[] = {
        {"nothing known", true, token, 0, 0, false, false, false},
        {"online count", true, token, 1, 0, false, true, false},
        {"in-room count makes online too", true, token, 0, 2, false, true, true},
        {"counts without a token do not count", true, Secret16{}, 1, 1, false, false, false},
        {"no rendezvous: a connected device", false, token, 1, 1, true, true, false},
        {"no rendezvous, no device", false, token, 1, 1, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PeopleStore store = new_store("me");
        store.friends[bob] = FriendRecord{"Bob", filled<32>(1), row.token, 5, 5, false};
        Device me(1, {}, store);
        me.node.rendezvous = row.rendezvous;
        me.node.holders[online_topic(bob, row.token)] = row.online_count;
        me.node.holders[in_room_topic(bob, row.token)] = row.in_room_count;
        if (row.device) me.logic.enter_device(peer_of(0x10), bob, "bob");
        const auto friends = me.logic.friends();
        ASSERT_EQ(friends.size(), 1u);
        EXPECT_EQ(friends[0].online, row.online);
        EXPECT_EQ(friends[0].in_room, row.in_room);
    }
}

TEST(PeopleFriends, FriendsAreOrderedByName) {
    PeopleStore store = new_store("me");
    store.friends[person_of(2)] = FriendRecord{"Cy", filled<32>(1), {}, 5, 5, false};
    store.friends[person_of(3)] = FriendRecord{"Al", filled<32>(1), {}, 5, 5, false};
    store.friends[person_of(4)] = FriendRecord{"Bo", filled<32>(1), {}, 5, 5, true};
    Device me(1, {}, store);
    const auto friends = me.logic.friends();
    ASSERT_EQ(friends.size(), 2u);
    EXPECT_EQ(friends[0].name, "Al");
    EXPECT_EQ(friends[1].name, "Cy");
}

TEST(PeopleFriends, SetNameSendsHellosOnlyForARealChange) {
    libkvel::TempDir dir;
    Device me(1, dir.path());
    me.logic.enter_device(peer_of(0x10), person_of(2), "bob");
    me.logic.set_name("me");  // the stored name
    me.logic.set_name("m\te");  // cleans to "me"
    EXPECT_TRUE(me.node.sent().empty());
    me.logic.wait_for_saves();
    EXPECT_FALSE(std::filesystem::exists(dir.file("people.json")));
    me.logic.set_name("new\tname");
    EXPECT_EQ(me.logic.name(), "newname");
    EXPECT_EQ(me.node.kinds_to(peer_of(0x10)), std::vector<PeopleKind>{PeopleKind::Hello});
    me.logic.wait_for_saves();
    EXPECT_TRUE(std::filesystem::exists(dir.file("people.json")));
    EXPECT_EQ(me.changes, 0);
}

TEST(PeopleFriends, BefriendMemberByAnotherPersonsCertificate) {
    Device bob(2);
    Device me(1);
    DeviceCertificate certificate = bob.logic.certify_device(peer_of(0x10));
    me.logic.enter_device(peer_of(0x10), certificate.person, "bob");
    ASSERT_TRUE(me.logic.befriend_member(certificate, "Bob\n"));
    const auto sent = me.node.sent();
    ASSERT_EQ(sent.size(), 1u);
    const auto request = read_friend_request(sent[0].message);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->via, 1);
    // Keyed by Bob's room value, which his certificate carries.
    EXPECT_TRUE(tag_holds(request->tag, certificate.room, kTagRequest, peer_of(0x10), me.node.own));
    const auto shown = me.logic.requests();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].name, "Bob");
    // A certificate whose signature fails is refused.
    certificate.signature[0] ^= 1;
    EXPECT_EQ(me.logic.befriend_member(certificate, "Bob").error(), ErrorCode::InvalidArgument);
}

TEST(PeopleDevices, ClosingAFriendsLastDeviceChangesOnce) {
    PeopleStore store = new_store("me");
    const PersonId bob = person_of(2);
    store.friends[bob] = FriendRecord{"Bob", filled<32>(1), {}, 5, 5, false};
    Device me(1, {}, store);
    me.logic.enter_device(peer_of(0x10), bob, "a");
    me.logic.enter_device(peer_of(0x11), bob, "b");
    me.logic.enter_device(peer_of(0x12), person_of(3), "stranger");
    me.logic.on_peer_closed(peer_of(0x10));
    EXPECT_EQ(me.changes, 0);
    me.logic.on_peer_closed(peer_of(0x12));
    EXPECT_EQ(me.changes, 0);
    me.logic.on_peer_closed(peer_of(0x11));
    EXPECT_EQ(me.changes, 1);
    me.logic.on_peer_closed(peer_of(0x11));
    EXPECT_EQ(me.changes, 1);
    EXPECT_TRUE(me.logic.devices_of(bob).empty());
}

TEST(PeopleDevices, DevicesOfComeInNodeIdOrder) {
    Device me(1);
    me.logic.enter_device(peer_of(0x30), person_of(2), "c");
    me.logic.enter_device(peer_of(0x10), person_of(2), "a");
    me.logic.enter_device(peer_of(0x20), person_of(3), "b");
    EXPECT_EQ(me.logic.devices_of(person_of(2)), (std::vector<libkvel::PeerId>{peer_of(0x10), peer_of(0x30)}));
}

TEST(PeopleDevices, StoreChangesReachTheOwnDevicesOnly) {
    Device me(1);
    me.logic.enter_device(peer_of(0x10), me.logic.person(), "my phone");
    me.logic.enter_device(peer_of(0x11), person_of(2), "bob");
    me.logic.reset_link();
    EXPECT_EQ(me.node.kinds_to(peer_of(0x10)), std::vector<PeopleKind>{PeopleKind::StoreSync});
    EXPECT_TRUE(me.node.kinds_to(peer_of(0x11)).empty());
}

TEST(PeoplePairing, LinksWindowAndAnswers) {
    Device me(1);
    const std::string first = me.logic.make_device_link();
    const std::string second = me.logic.make_device_link();
    EXPECT_NE(first, second);
    const auto parsed = parse_person_link(second);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->kind, 1);
    auto dht = me.node.dht_list();
    EXPECT_NE(std::find(dht.begin(), dht.end(), meet_topic(me.logic.person(), parsed->secret)), dht.end());
    // Nobody asks: closing sends nothing and the topic leaves.
    me.logic.cancel_device_link();
    EXPECT_TRUE(me.node.sent().empty());
    EXPECT_EQ(me.node.dht_list().size(), 3u);
    // allow_device without an asking device does nothing.
    me.logic.allow_device(true);
    EXPECT_TRUE(me.node.sent().empty());
}

TEST(PeoplePairing, AskingDeviceAnswersTable) {
    const libkvel::PeerId asker = peer_of(0x40);
    struct Row {
        const char* name;
        std::function<void(PeopleLogic&)> answer;
        PeopleKind sent;
        bool open_after;
        bool given;
    };
    const Row rows[] = {
        {"allowed", [](PeopleLogic& l) { l.allow_device(true); }, PeopleKind::Handover, true, true},
        {"refused", [](PeopleLogic& l) { l.allow_device(false); }, PeopleKind::PairingRefused, false, false},
        {"cancelled", [](PeopleLogic& l) { l.cancel_device_link(); }, PeopleKind::PairingRefused, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Device me(1);
        me.logic.make_device_link();
        {
            std::lock_guard lock(me.logic.mutex());
            me.logic.state_locked().pairing.asking = asker;
        }
        row.answer(me.logic);
        EXPECT_EQ(me.node.kinds_to(asker), std::vector<PeopleKind>{row.sent});
        std::lock_guard lock(me.logic.mutex());
        const PairingWindow& pairing = me.logic.state_locked().pairing;
        EXPECT_EQ(pairing.open, row.open_after);
        EXPECT_EQ(pairing.given.has_value(), row.given);
        EXPECT_FALSE(pairing.asking);
    }
}

TEST(PeoplePairing, StoreTooLargeToHandOverRefusesTheDeviceWithAWarning) {
    PeopleStore store = new_store("me");
    for (uint32_t i = 0; store.friends.size() < 6000; ++i) {
        PersonId id;
        std::memcpy(id.bytes.data(), &i, sizeof i);
        store.friends[id] = FriendRecord{std::string(120, 'x'), filled<32>(1), filled<16>(2), 1, 1, false};
    }
    ASSERT_GT(people_json_text(store, false).size(), kWireTextMax);
    Device me(1, {}, store);
    me.logic.make_device_link();
    {
        std::lock_guard lock(me.logic.mutex());
        me.logic.state_locked().pairing.asking = peer_of(0x40);
    }
    libkvel::LogCapture log;
    me.logic.allow_device(true);
    EXPECT_EQ(me.node.kinds_to(peer_of(0x40)), std::vector<PeopleKind>{PeopleKind::PairingRefused});
    EXPECT_EQ(log.count("too large to hand over"), 1u);
    EXPECT_EQ(log.count("given the person"), 0u);
    std::lock_guard lock(me.logic.mutex());
    EXPECT_FALSE(me.logic.state_locked().pairing.open);
}

TEST(PeoplePairing, JoinAsDeviceTable) {
    Device me(1);
    Device other(2);
    const std::string own_device_link = me.logic.make_device_link();
    const std::string their_link = other.logic.make_device_link();
    struct Row {
        const char* name;
        std::string link;
        bool ok;
    };
    const Row rows[] = {
        {"person link", other.logic.link(), false},
        {"own device link", own_device_link, false},
        {"not a link", "d/xyz", false},
        {"another person's device link", their_link, true},
    };
    const libkvel::PeerId their_device = peer_of(0x50);
    me.logic.enter_device(their_device, other.logic.person(), "their laptop");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        me.node.clear();
        const Result<void> result = me.logic.join_as_device(row.link);
        EXPECT_EQ(static_cast<bool>(result), row.ok);
        if (!row.ok) {
            EXPECT_EQ(result.error(), ErrorCode::InvalidArgument);
            EXPECT_TRUE(me.node.sent().empty());
            continue;
        }
        const auto sent = me.node.sent();
        ASSERT_EQ(sent.size(), 1u);
        const auto ask = read_pairing_ask(sent[0].message);
        ASSERT_TRUE(ask);
        EXPECT_EQ(ask->name, "laptop");
        const Secret16 secret = parse_person_link(their_link)->secret;
        EXPECT_TRUE(tag_holds(ask->tag, secret, kTagPair, their_device, me.node.own));
        const auto dht = me.node.dht_list();
        EXPECT_NE(std::find(dht.begin(), dht.end(), meet_topic(other.logic.person(), secret)), dht.end());
    }
}

TEST(PeopleBackup, BackupEndsWithALineFeedAndRestoresTable) {
    libkvel::TempDir dir;
    PeopleStore mine = new_store("me");
    mine.friends[person_of(5)] = FriendRecord{"Old friend", filled<32>(1), {}, 5, 5, false};
    PeopleStore theirs = new_store("them");
    theirs.friends[person_of(6)] = FriendRecord{"Their friend", filled<32>(2), {}, 5, 5, false};
    Device other(2, {}, theirs);
    const std::string other_backup = other.logic.backup();
    const std::string other_key_only = person_key_text(fixed_person_key(2));
    ASSERT_EQ(other_backup.back(), '\n');

    struct Row {
        const char* name;
        std::function<std::string(PeopleLogic&)> text;
        bool ok;
        PersonId person_after;
        std::vector<PersonId> friends_after;
        bool copies_aside;
    };
    const PersonId me_id = fixed_person_key(1).person_id();
    const PersonId them_id = fixed_person_key(2).person_id();
    const Row rows[] = {
        {"no key", [](PeopleLogic&) { return std::string("not a key\n{}\n"); }, false, me_id, {person_of(5)}, false},
        {"own key only keeps the store", [](PeopleLogic&) { return person_key_text(fixed_person_key(1)); }, true,
         me_id, {person_of(5)}, false},
        {"own backup merges", [](PeopleLogic& l) {
             std::string text = l.backup();
             l.remove(person_of(5));  // the backup's entry is older, so it stays removed
             return text;
         }, true, me_id, {}, false},
        {"another person's backup replaces the store", [&](PeopleLogic&) { return other_backup; }, true, them_id,
         {person_of(6)}, true},
        {"another person's key alone starts a new store", [&](PeopleLogic&) { return other_key_only; }, true,
         them_id, {}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        libkvel::TempDir folder;
        ASSERT_TRUE(write_person_key_file(fixed_person_key(1), folder.file("person.key")));
        ASSERT_TRUE(save_people(folder.file("people.json"), mine));
        Device me(1, folder.path(), mine);
        const std::string text = row.text(me.logic);
        me.logic.enter_device(peer_of(0x10), person_of(9), "a connected device");
        me.node.clear();
        const Result<void> result = me.logic.restore(text);
        EXPECT_EQ(static_cast<bool>(result), row.ok);
        // Every connected device hears who this device is now.
        EXPECT_EQ(me.node.kinds_to(peer_of(0x10)),
                  row.ok ? std::vector<PeopleKind>{PeopleKind::Hello} : std::vector<PeopleKind>{});
        EXPECT_EQ(me.logic.person(), row.person_after);
        std::vector<PersonId> friends;
        for (const FriendEntry& f : me.logic.friends()) friends.push_back(f.person);
        EXPECT_EQ(friends, row.friends_after);
        size_t copies = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            if (entry.path().filename().string().find(".before-restore-") == std::string::npos) continue;
            ++copies;
            struct stat st{};
            ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        EXPECT_EQ(copies, row.copies_aside ? 2u : 0u);
        if (row.copies_aside) {
            // The copy holds the old person's key.
            bool old_key_kept = false;
            for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
                if (entry.path().filename().string().rfind("person.key.before-restore-", 0) == 0)
                    old_key_kept = read_file_text(entry.path()).text == person_key_text(fixed_person_key(1));
            EXPECT_TRUE(old_key_kept);
            EXPECT_EQ(read_file_text(folder.file("person.key")).text, person_key_text(fixed_person_key(2)));
        }
    }
}

TEST(PeopleBackup, HomePathFollowsTheFolder) {
    EXPECT_EQ(Device(1).logic.home_path(), "");
    EXPECT_EQ(Device(1, "/x/people").logic.home_path(), "/x/people/home");
}

}  // namespace
}  // namespace tolvenbridge
