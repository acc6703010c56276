// Groups as this device makes, joins, renames, leaves and resets them, and
// its own here state that it tells the members it has met.
#include <algorithm>

#include "engine/src/people/people_logic.h"
#include "libkvel/core/logger.h"

namespace tolvenbridge {
namespace {

libkvel::ByteView view(const auto& bytes) {
    return libkvel::ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

uint64_t next_time(uint64_t old) { return std::max(now_seconds(), old + 1); }

}  // namespace

std::vector<Group::Here> PeopleLogic::here_list_locked(const Id32& id) const {
    std::vector<Group::Here> out;
    const auto group = here_table_.find(id);
    if (group == here_table_.end()) return out;
    for (const auto& [peer, sharing] : group->second) {
        const auto device = state_.devices.find(peer);
        if (device == state_.devices.end()) continue;
        const auto same = std::find_if(out.begin(), out.end(),
                                       [&](const Group::Here& entry) { return entry.person == device->second.person; });
        if (same != out.end()) {
            same->sharing = same->sharing || sharing;
        } else {
            out.push_back({device->second.person, device->second.name, sharing});
        }
    }
    std::sort(out.begin(), out.end(), [](const Group::Here& a, const Group::Here& b) {
        return a.name != b.name ? a.name < b.name : a.person < b.person;
    });
    return out;
}

Group PeopleLogic::group_entry_locked(const GroupRecord& group) const {
    Group value;
    value.id = group.id;
    value.name = clean_text(group_name(group.log));
    value.link = format_group_link(GroupLink{group.id, group.secret});
    value.channel = channel_key(group.id, group.secret, "main");
    value.made = group.key.has_value();
    value.since = group.since;
    value.present = node_.has_rendezvous() ? node_.key_holder(group_room_topic(group)) : 0;
    value.here = here_list_locked(group.id);
    return value;
}

void PeopleLogic::tell_here_locked(const Id32& id) {
    const libkvel::Bytes message = here_message(id, state_.here);
    for (const auto& [peer, groups] : device_groups_)
        if (groups.count(id) != 0) node_.send(peer, view(message));
}

Result<Group> PeopleLogic::make_group(std::string_view name) {
    const std::string cleaned = clean_name(name);
    if (cleaned.empty()) return ErrorCode::InvalidArgument;
    Lock lock(mutex_);
    PersonKey key = new_person_key();
    GroupRecord& group = state_.store.groups[key.public_key];
    group.id = key.public_key;
    random_bytes(libkvel::MutableByteView(group.secret.data(), group.secret.size()));
    group.key = key.seed;
    const uint64_t now = now_seconds();
    group.since = now;
    group.at = now;
    sign_group_change(group.log, key, kGroupChangeName, libkvel::as_bytes(cleaned));
    group.members.insert(state_.key.person_id());
    save_locked();
    refresh_locked();
    sync_devices_locked();
    Group value = group_entry_locked(group);
    KVEL_INFO("people", "made group " << tag_text(group.id));
    wipe_key(key);
    changed_after(lock);
    return value;
}

Result<void> PeopleLogic::rename_group(const Id32& id, std::string_view name) {
    const std::string cleaned = clean_name(name);
    Lock lock(mutex_);
    const auto found = state_.store.groups.find(id);
    if (cleaned.empty() || found == state_.store.groups.end() || found->second.left || !found->second.key)
        return ErrorCode::InvalidArgument;
    GroupRecord& group = found->second;
    if (group_name(group.log) == cleaned) return {};
    PersonKey key = key_from_seed(*group.key);
    sign_group_change(group.log, key, kGroupChangeName, libkvel::as_bytes(cleaned));
    wipe_key(key);
    save_locked();
    sync_devices_locked();
    const libkvel::PeerId own = node_.own_id();
    for (const auto& [peer, groups] : device_groups_)
        if (groups.count(id) != 0)
            if (auto message = group_message(state_.store, id, true, own, peer)) node_.send(peer, view(*message));
    changed_after(lock);
    return {};
}

Result<Group> PeopleLogic::join_group(std::string_view link) {
    const std::optional<GroupLink> parts = parse_group_link(link);
    if (!parts) return ErrorCode::InvalidArgument;
    Lock lock(mutex_);
    GroupRecord& group = state_.store.groups[parts->id];
    const bool existed = group.at != 0;
    if (existed && !group.left && group.secret == parts->secret) return group_entry_locked(group);
    group.id = parts->id;
    const uint64_t now = now_seconds();
    if (!existed || group.left) group.since = now;
    if (existed && group.secret != parts->secret) group.previous = group.secret;
    group.left = false;
    group.secret = parts->secret;
    settle_group_secret(group);
    group.members.insert(state_.key.person_id());
    group.at = std::max(now, group.at + 1);
    save_locked();
    refresh_locked();
    sync_devices_locked();
    // Offers go out on hello only: the members this device is already
    // linked to would not hear of it until a reconnect.
    for (const auto& [peer, device] : state_.devices)
        if (device.person != state_.key.person_id()) offer_group_locked(peer, group);
    Group value = group_entry_locked(group);
    KVEL_INFO("people", "joined group " << tag_text(group.id));
    changed_after(lock);
    return value;
}

void PeopleLogic::leave_group(const Id32& id) {
    Lock lock(mutex_);
    const auto found = state_.store.groups.find(id);
    if (found == state_.store.groups.end() || found->second.left) return;
    found->second.left = true;
    found->second.at = next_time(found->second.at);
    forget_group_peers_locked(id);
    save_locked();
    refresh_locked();
    sync_devices_locked();
    KVEL_INFO("people", "left group " << tag_text(id));
    changed_after(lock);
}

Result<Group> PeopleLogic::reset_group_link(const Id32& id) {
    Lock lock(mutex_);
    const auto found = state_.store.groups.find(id);
    if (found == state_.store.groups.end() || found->second.left || !found->second.key)
        return ErrorCode::InvalidArgument;
    GroupRecord& group = found->second;
    const PersonId own = state_.key.person_id();
    std::vector<PersonId> kept{own};
    for (const PersonId& member : group.members) {
        if (kept.size() >= kMembershipMaxCount) break;
        if (member != own) kept.push_back(member);
    }
    if (kept.size() < group.members.size())
        KVEL_WARN("people", "group " << tag_text(id) << " reset keeps " << kept.size() << " of " << group.members.size()
                                     << " members");
    Secret16 secret{};
    random_bytes(libkvel::MutableByteView(secret.data(), secret.size()));
    PersonKey key = key_from_seed(*group.key);
    sign_group_change(group.log, key, kGroupChangeMembership, write_membership(group_secret_proof(id, secret), kept));
    wipe_key(key);
    std::vector<libkvel::PeerId> recipients;
    for (const auto& [peer, groups] : device_groups_) {
        if (groups.count(id) == 0) continue;
        const auto device = state_.devices.find(peer);
        if (device != state_.devices.end() &&
            std::find(kept.begin(), kept.end(), device->second.person) != kept.end())
            recipients.push_back(peer);
    }
    group.previous = group.secret;
    group.secret = secret;
    group.members = std::set<PersonId>(kept.begin(), kept.end());
    group.at = next_time(group.at);
    forget_group_peers_locked(id);
    const libkvel::PeerId own_node = node_.own_id();
    for (const libkvel::PeerId& peer : recipients)
        if (auto message = rekey_message(state_.store, id, own_node, peer)) node_.send(peer, view(*message));
    save_locked();
    refresh_locked();
    sync_devices_locked();
    Group value = group_entry_locked(group);
    KVEL_INFO("people", "group " << tag_text(id) << "'s link reset, " << kept.size() << " member(s) kept");
    changed_after(lock);
    return value;
}

void PeopleLogic::set_here(bool here, std::optional<Id32> group) {
    if (!here) group.reset();
    Lock lock(mutex_);
    if (state_.here.here == here && state_.here.group == group) return;
    const std::optional<Id32> old = state_.here.group;
    state_.here.here = here;
    state_.here.group = group;
    if (old && old != group) tell_here_locked(*old);
    if (group && group != old) tell_here_locked(*group);
    refresh_locked();
}

void PeopleLogic::set_sharing(bool sharing) {
    Lock lock(mutex_);
    if (state_.here.sharing == sharing) return;
    state_.here.sharing = sharing;
    if (state_.here.group) tell_here_locked(*state_.here.group);
}

std::optional<Group> PeopleLogic::group(const Id32& id) {
    Lock lock(mutex_);
    const auto found = state_.store.groups.find(id);
    if (found == state_.store.groups.end() || found->second.left) return std::nullopt;
    return group_entry_locked(found->second);
}

std::vector<Group> PeopleLogic::groups() {
    Lock lock(mutex_);
    std::vector<Group> out;
    for (const auto& [id, group] : state_.store.groups)
        if (!group.left) out.push_back(group_entry_locked(group));
    std::stable_sort(out.begin(), out.end(), [](const Group& a, const Group& b) { return a.name < b.name; });
    return out;
}

}  // namespace tolvenbridge
