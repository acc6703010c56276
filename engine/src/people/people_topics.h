#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/media/peer_order.h"
#include "engine/src/people/links.h"
#include "engine/src/people/people_node.h"
#include "engine/src/people/people_store.h"
#include "engine/src/people/people_wire.h"
#include "engine/src/people/person_key.h"

// The topics under which a person's devices, friends and group members
// find each other. Each is a prefix and the hex of a keyed hash, so only a
// holder of the secret can compute it and none reveals an id or a secret.
namespace tolvenbridge {

inline constexpr std::string_view kMeetPrefix = "tolvenbridge/0/meet/";
inline constexpr std::string_view kOnlinePrefix = "tolvenbridge/0/online/";
inline constexpr std::string_view kInRoomPrefix = "tolvenbridge/0/in-room/";
inline constexpr std::string_view kRingPrefix = "tolvenbridge/0/ring/";
inline constexpr std::string_view kGroupPrefix = "tolvenbridge/0/group/";
inline constexpr std::string_view kGroupResetPrefix = "tolvenbridge/0/group-reset/";
inline constexpr std::string_view kDevicesPrefix = "tolvenbridge/0/devices/";

std::string meet_topic(const PersonId& person, const Secret16& secret);
std::string online_topic(const PersonId& person, const Secret16& token);
std::string in_room_topic(const PersonId& person, const Secret16& token);
std::string ring_topic(const PersonId& person, const Secret16& token);
std::string group_topic(const Id32& group, const Secret16& secret);
std::string group_reset_topic(const Id32& group, const Secret16& secret);
std::string devices_topic(const EddsaSeed& seed);
// The room topic of a group's room, whose id is the group's channel key.
std::string group_room_topic(const GroupRecord& group);

struct DeviceEntry {
    PersonId person;
    std::string name;
};

// This device giving its person away.
struct PairingWindow {
    bool open = false;
    Secret16 secret{};
    std::chrono::steady_clock::time_point deadline{};
    std::optional<libkvel::PeerId> asking;
    std::optional<libkvel::PeerId> given;
};

// This device asking to become a person.
struct JoiningState {
    bool joining = false;
    PersonId target;
    Secret16 secret{};
};

// What the topic lists are computed from; the people logic holds it under
// its mutex.
struct PeopleState {
    PersonKey key;
    PeopleStore store;
    std::map<libkvel::PeerId, DeviceEntry, PeerIdLess> devices;
    PairingWindow pairing;
    JoiningState joining;
    OwnHere here;
    // The callee of the ring going out, when its token is known.
    std::optional<std::pair<PersonId, Secret16>> ringing;
    // Each friend's online and in-room topics with the token they were made
    // from: a refresh of thousands of friends then hashes only new tokens.
    mutable std::map<PersonId, std::pair<Secret16, std::array<std::string, 2>>> friend_topics;
};

// Whether a group is announced under its group topic and offered to a
// device that says hello.
bool group_active(const PeopleState& state, const GroupRecord& group, const PeopleNode& node);

using SteadyTime = std::chrono::steady_clock::time_point;
std::vector<std::string> dht_topics(const PeopleState& state, const PeopleNode& node, SteadyTime now);
std::vector<std::string> registration_topics(const PeopleState& state, const PeopleNode& node, SteadyTime now);
std::vector<std::string> watch_topics(const PeopleState& state);
// Closes a pairing window past its deadline that nobody asks through, then
// hands the three lists to the node's discovery services.
void refresh_topics(PeopleState& state, PeopleNode& node, SteadyTime now);

}  // namespace tolvenbridge
