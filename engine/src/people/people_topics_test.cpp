#include "engine/src/people/people_topics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "engine/src/people/people_testing.h"

namespace tolvenbridge {
namespace {

using testing::filled;
using testing::fixed_person_key;
using testing::made_group;
using testing::person_of;
using testing::RecordingNode;

bool well_formed(const std::string& topic) {
    for (std::string_view prefix :
         {kMeetPrefix, kOnlinePrefix, kInRoomPrefix, kRingPrefix, kGroupPrefix, kGroupResetPrefix, kDevicesPrefix,
          std::string_view("tolvenbridge/0/room/")}) {
        if (topic.size() != prefix.size() + 64 || topic.compare(0, prefix.size(), prefix) != 0) continue;
        return std::all_of(topic.begin() + prefix.size(), topic.end(),
                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    }
    return false;
}

bool holds(const std::vector<std::string>& list, const std::string& topic) {
    return std::find(list.begin(), list.end(), topic) != list.end();
}

PeopleState fresh_state(uint8_t fill) {
    PeopleState state;
    state.key = fixed_person_key(fill);
    state.store = new_store("me");
    return state;
}

TEST(PeopleTopics, FreshPersonHasFiveTopicsThreeOfThemForTheDht) {
    RecordingNode node;
    PeopleState state = fresh_state(1);
    refresh_topics(state, node, std::chrono::steady_clock::now());
    const PersonId own = state.key.person_id();
    const Secret16 token = presence_token(state.key.seed);
    const std::vector<std::string> expected_dht = {meet_topic(own, state.store.link),
                                                   meet_topic(own, state.store.room), devices_topic(state.key.seed)};
    EXPECT_EQ(node.dht_list(), expected_dht);
    std::vector<std::string> expected_keys = expected_dht;
    expected_keys.push_back(online_topic(own, token));
    expected_keys.push_back(ring_topic(own, token));
    EXPECT_EQ(node.keys(), expected_keys);
    EXPECT_TRUE(node.watched().empty());
    for (const std::string& topic : node.keys()) EXPECT_TRUE(well_formed(topic)) << topic;
}

// Each row changes a fresh state and names what must appear where, and how
// many topics each list gains.
TEST(PeopleTopics, ListsTable) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    struct Row {
        const char* name;
        std::function<void(PeopleState&, RecordingNode&)> change;
        std::function<std::string(const PeopleState&)> topic;  // must be in the first list it adds to
        int dht, registered, watched;
        bool window_open_after = false;
    };
    const PersonId other = person_of(0x61);
    const Row rows[] = {
        {"pairing open", [&](PeopleState& s, RecordingNode&) {
             s.pairing = PairingWindow{true, filled<16>(0x31), now + std::chrono::minutes(10), {}, {}};
         }, [](const PeopleState& s) { return meet_topic(s.key.person_id(), s.pairing.secret); }, 1, 1, 0, true},
        {"pairing past its deadline while a device asks", [&](PeopleState& s, RecordingNode&) {
             s.pairing = PairingWindow{true, filled<16>(0x31), now - std::chrono::seconds(1), testing::peer_of(3), {}};
         }, nullptr, 0, 0, 0, true},
        {"pairing past its deadline, nobody asking", [&](PeopleState& s, RecordingNode&) {
             s.pairing = PairingWindow{true, filled<16>(0x31), now - std::chrono::seconds(1), {}, {}};
         }, nullptr, 0, 0, 0, false},
        {"joining", [&](PeopleState& s, RecordingNode&) { s.joining = JoiningState{true, other, filled<16>(0x32)}; },
         [&](const PeopleState&) { return meet_topic(other, filled<16>(0x32)); }, 1, 1, 0},
        {"outgoing request", [&](PeopleState& s, RecordingNode&) {
             s.store.requests[other] = RequestRecord{"o", false, false, 0, filled<16>(0x33), 1, 1, false, false};
         }, [&](const PeopleState&) { return meet_topic(other, filled<16>(0x33)); }, 1, 1, 0},
        {"declined, gone and incoming requests", [&](PeopleState& s, RecordingNode&) {
             s.store.requests[person_of(0x62)] = RequestRecord{"d", false, true, 0, filled<16>(0x34), 1, 1, false, false};
             s.store.requests[person_of(0x63)] = RequestRecord{"g", false, false, 0, filled<16>(0x35), 1, 1, true, false};
             s.store.requests[person_of(0x64)] = RequestRecord{"i", true, false, 0, {}, 1, 1, false, false};
         }, nullptr, 0, 0, 0},
        {"joined group without a log is active", [&](PeopleState& s, RecordingNode&) {
             GroupRecord g;
             g.id = filled<32>(0x70);
             g.secret = filled<16>(0x71);
             s.store.groups[g.id] = g;
         }, [](const PeopleState& s) { return group_topic(filled<32>(0x70), s.store.groups.begin()->second.secret); },
         1, 1, 2},
        {"group with a log, nobody in its room, is quiet", [&](PeopleState& s, RecordingNode&) {
             GroupRecord g = made_group(0x45, filled<16>(0x85), {person_of(0x41)});
             s.store.groups[g.id] = g;
         }, nullptr, 0, 0, 2},
        {"group with a log and a member in its room", [&](PeopleState& s, RecordingNode& node) {
             GroupRecord g = made_group(0x45, filled<16>(0x85), {person_of(0x41)});
             node.holders[group_room_topic(g)] = 1;
             s.store.groups[g.id] = g;
         }, [](const PeopleState& s) {
             const GroupRecord& g = s.store.groups.begin()->second;
             return group_topic(g.id, g.secret);
         }, 1, 1, 2},
        {"group with a previous secret", [&](PeopleState& s, RecordingNode&) {
             GroupRecord g = made_group(0x45, filled<16>(0x85), {person_of(0x41)});
             g.previous = filled<16>(0x95);
             s.store.groups[g.id] = g;
         }, [](const PeopleState& s) {
             const GroupRecord& g = s.store.groups.begin()->second;
             return group_topic(g.id, *g.previous);
         }, 1, 2, 2},
        {"left group", [&](PeopleState& s, RecordingNode&) {
             GroupRecord g;
             g.id = filled<32>(0x72);
             g.previous = filled<16>(0x73);
             g.left = true;
             s.store.groups[g.id] = g;
         }, nullptr, 0, 0, 0},
        {"friend with a token", [&](PeopleState& s, RecordingNode&) {
             s.store.friends[other] = FriendRecord{"f", filled<32>(1), filled<16>(0x36), 1, 1, false};
         }, nullptr, 0, 0, 2},
        {"friend without a token, removed friend", [&](PeopleState& s, RecordingNode&) {
             s.store.friends[other] = FriendRecord{"f", filled<32>(1), {}, 1, 1, false};
             s.store.friends[person_of(0x65)] = FriendRecord{"r", filled<32>(1), filled<16>(0x37), 1, 1, true};
         }, nullptr, 0, 0, 0},
        {"here", [&](PeopleState& s, RecordingNode&) { s.here.here = true; },
         [](const PeopleState& s) { return in_room_topic(s.key.person_id(), presence_token(s.key.seed)); }, 0, 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingNode node;
        PeopleState state = fresh_state(1);
        row.change(state, node);
        refresh_topics(state, node, now);
        EXPECT_EQ(node.dht_list().size(), 3u + row.dht);
        EXPECT_EQ(node.keys().size(), 5u + row.registered);
        EXPECT_EQ(node.watched().size(), static_cast<size_t>(row.watched));
        EXPECT_EQ(state.pairing.open, row.window_open_after);
        if (row.topic) {
            const std::string topic = row.topic(state);
            EXPECT_TRUE(holds(row.dht ? node.dht_list() : node.keys(), topic)) << topic;
        }
        // The DHT list leads the registration list.
        const std::vector<std::string> keys = node.keys(), dht = node.dht_list();
        EXPECT_TRUE(std::equal(dht.begin(), dht.end(), keys.begin()));
        for (const std::string& t : keys) EXPECT_TRUE(well_formed(t)) << t;
        for (const std::string& t : node.watched()) EXPECT_TRUE(well_formed(t)) << t;
    }
}

TEST(PeopleTopics, DevicesOfOnePersonShareTheirTopicsAndAnotherPersonsDiffer) {
    RecordingNode node;
    PeopleState first = fresh_state(1), second = fresh_state(1), stranger = fresh_state(2);
    auto person_topics = [](const PeopleState& s) {
        const Secret16 token = presence_token(s.key.seed);
        const PersonId id = s.key.person_id();
        return std::vector<std::string>{devices_topic(s.key.seed), online_topic(id, token), in_room_topic(id, token),
                                        ring_topic(id, token)};
    };
    EXPECT_EQ(person_topics(first), person_topics(second));
    const std::vector<std::string> theirs = person_topics(stranger);
    for (const std::string& t : person_topics(first)) EXPECT_FALSE(holds(theirs, t)) << t;
    // The prefix alone tells the three presence topics apart.
    const std::vector<std::string> mine = person_topics(first);
    EXPECT_EQ(mine[1].substr(kOnlinePrefix.size()), mine[2].substr(kInRoomPrefix.size()));
    EXPECT_EQ(mine[1].substr(kOnlinePrefix.size()), mine[3].substr(kRingPrefix.size()));
}

}  // namespace
}  // namespace tolvenbridge
