/*
 * Turns the people state into the topic strings under which devices find each other. A topic is a
 * prefix plus a keyed hash with the secret as its key, so two sides arrive at the same string only
 * when they hold the same secret. refresh_topics drives the rest: it gives the rendezvous one list
 * to register and one to watch, and the DHT a shorter list that the registration list contains
 * whole. Holders found for watched topics feed back through group_active into what gets announced.
 */
#include "engine/src/people/people_topics.h"

namespace tolvenbridge {
namespace {

std::string topic(std::string_view prefix, libkvel::ByteView key, libkvel::ByteView message) {
    const std::array<uint8_t, 32> hash = keyed_hash(key, message);
    return std::string(prefix) + hex_encode(libkvel::ByteView(hash.data(), hash.size()));
}

libkvel::ByteView view(const auto& bytes) { return libkvel::ByteView(bytes.data(), bytes.size()); }

// These texts go into the hashes, so a device with a changed label would compute other topics and
// no longer meet the rest.
constexpr std::string_view kResetLabel = "tolvenbridge group reset";
constexpr std::string_view kDevicesLabel = "tolvenbridge devices";

libkvel::ByteView text_view(std::string_view text) {
    return libkvel::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Strictly before the deadline: at now == deadline the topic is dropped, even if refresh_topics
// still keeps the window open.
bool pairing_announced(const PairingWindow& pairing, SteadyTime now) {
    return pairing.open && now < pairing.deadline;
}

}  // namespace

std::string meet_topic(const PersonId& person, const Secret16& secret) {
    return topic(kMeetPrefix, view(secret), view(person.bytes));
}
std::string online_topic(const PersonId& person, const Secret16& token) {
    return topic(kOnlinePrefix, view(token), view(person.bytes));
}
std::string in_room_topic(const PersonId& person, const Secret16& token) {
    return topic(kInRoomPrefix, view(token), view(person.bytes));
}
std::string ring_topic(const PersonId& person, const Secret16& token) {
    return topic(kRingPrefix, view(token), view(person.bytes));
}
std::string group_topic(const Id32& group, const Secret16& secret) {
    return topic(kGroupPrefix, view(secret), view(group));
}
std::string group_reset_topic(const Id32& group, const Secret16& secret) {
    // The label in front of the id keeps this hash different from the one in group_topic, which
    // uses the same key and id.
    libkvel::Bytes message(kResetLabel.begin(), kResetLabel.end());
    message.insert(message.end(), group.begin(), group.end());
    return topic(kGroupResetPrefix, view(secret), view(message));
}
std::string devices_topic(const EddsaSeed& seed) { return topic(kDevicesPrefix, view(seed), text_view(kDevicesLabel)); }
std::string group_room_topic(const GroupRecord& group) {
    return room_topic(RoomId{channel_key(group.id, group.secret, "main")});
}

bool group_active(const PeopleState& state, const GroupRecord& group, const PeopleNode& node) {
    if (group.left) return false;
    if (state.here.group == group.id) return true;
    // A group with no log entries counts as active whoever holds its topics, and even without a
    // rendezvous to ask.
    if (group.log.empty()) return true;
    if (!node.has_rendezvous()) return false;
    return node.key_holder(group_room_topic(group)) != 0 ||
           node.key_holder(group_reset_topic(group.id, group.secret)) != 0;
}

std::vector<std::string> dht_topics(const PeopleState& state, const PeopleNode& node, SteadyTime now) {
    const PersonId own = state.key.person_id();
    std::vector<std::string> out;
    out.push_back(meet_topic(own, state.store.link));
    out.push_back(meet_topic(own, state.store.room));
    out.push_back(devices_topic(state.key.seed));
    if (pairing_announced(state.pairing, now)) out.push_back(meet_topic(own, state.pairing.secret));
    // The same string that the device with the open pairing window announces for itself above, so
    // the two meet.
    if (state.joining.joining) out.push_back(meet_topic(state.joining.target, state.joining.secret));
    for (const auto& [person, request] : state.store.requests)
        if (!request.incoming && !request.declined && !request.gone) out.push_back(meet_topic(person, request.secret));
    for (const auto& [id, group] : state.store.groups) {
        if (group.left) continue;
        if (group_active(state, group, node)) out.push_back(group_topic(id, group.secret));
        // Announced even when the group is not active, so members still on the old secret can be
        // met.
        if (group.previous) out.push_back(group_topic(id, *group.previous));
    }
    return out;
}

std::vector<std::string> registration_topics(const PeopleState& state, const PeopleNode& node, SteadyTime now) {
    std::vector<std::string> out = dht_topics(state, node, now);
    // Example: after a change from secret A to B, we register the reset topic of A. A member still
    // on A watches that topic, sees a holder, finds the group active and announces the group topic
    // of A, which dht_topics announces here too.
    for (const auto& [id, group] : state.store.groups)
        if (!group.left && group.previous) out.push_back(group_reset_topic(id, *group.previous));
    const PersonId own = state.key.person_id();
    const Secret16 token = presence_token(state.key.seed);
    out.push_back(online_topic(own, token));
    out.push_back(ring_topic(own, token));
    if (state.here.here) out.push_back(in_room_topic(own, token));
    // The ringed person's own ring topic, built from their token, so both sides register one
    // string.
    if (state.ringing) out.push_back(ring_topic(state.ringing->first, state.ringing->second));
    return out;
}

std::vector<std::string> watch_topics(const PeopleState& state) {
    std::vector<std::string> out;
    for (const auto& [person, friend_record] : state.store.friends) {
        if (friend_record.removed || is_zero(view(friend_record.presence))) continue;
        // The cache is written although the state is const, so callers need the same exclusion as
        // for a write. A changed token rebuilds both topics.
        auto& cached = state.friend_topics[person];
        if (cached.second[0].empty() || cached.first != friend_record.presence)
            cached = {friend_record.presence,
                      {online_topic(person, friend_record.presence), in_room_topic(person, friend_record.presence)}};
        out.push_back(cached.second[0]);
        out.push_back(cached.second[1]);
    }
    for (const auto& [id, group] : state.store.groups) {
        if (group.left) continue;
        out.push_back(group_room_topic(group));
        out.push_back(group_reset_topic(id, group.secret));
    }
    return out;
}

void refresh_topics(PeopleState& state, PeopleNode& node, SteadyTime now) {
    // While a question is pending the window outlives its deadline; a later refresh closes it once
    // asking is cleared.
    if (state.pairing.open && now >= state.pairing.deadline && !state.pairing.asking) state.pairing.open = false;
    if (node.has_rendezvous()) {
        node.set_keys(registration_topics(state, node, now));
        node.watch_keys(watch_topics(state));
    }
    if (node.has_dht()) node.set_topics(dht_topics(state, node, now));
}

}  // namespace tolvenbridge
