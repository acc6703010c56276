// What arrives on the people channel. Only a hello is taken from a peer the
// devices table does not hold; every other kind is judged by the person the
// table holds for its sender. Everything a peer sends is bounded here: it
// never buys more than the limits in people_logic.h.
#include <algorithm>

#include "engine/src/people/people_logic.h"
#include "libkvel/core/logger.h"

namespace tolvenbridge {
namespace {

libkvel::ByteView view(const auto& bytes) {
    return libkvel::ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

uint64_t next_time(uint64_t old) { return std::max(now_seconds(), old + 1); }

bool lists(const std::optional<Membership>& membership, const PersonId& person) {
    return membership &&
           std::find(membership->members.begin(), membership->members.end(), person) != membership->members.end();
}

}  // namespace

uint64_t PeopleLogic::certificate_checks() {
    Lock lock(mutex_);
    return certificate_checks_;
}

void PeopleLogic::finish(Lock& lock, const PeopleEvents& events, bool wake) {
    lock.unlock();
    if (wake && wake_) wake_();
    deliver(handlers_, events);
}

void PeopleLogic::on_message(const libkvel::PeerId& peer, libkvel::ByteView message) {
    // A whole store takes longer to read than the lock may be held: these
    // two are read between two short holds.
    const std::optional<PeopleKind> kind = people_message_kind(message);
    if (kind == PeopleKind::StoreSync) {
        on_store_sync(peer, message);
        return;
    }
    if (kind == PeopleKind::Handover) {
        on_handover(peer, message);
        return;
    }
    PeopleEvents events;
    Lock lock(mutex_);
    on_message_locked(peer, message, events);
    finish(lock, events, !events.incoming_rings.empty());
}

bool PeopleLogic::hello_allowed(const libkvel::PeerId& peer) {
    const ClockTime now = config_.clock->now();
    HelloBudget& budget = hello_budgets_[peer];
    if (budget.count == 0 || now - budget.window >= std::chrono::seconds(1)) {
        budget.window = now;
        budget.count = 0;
    }
    return ++budget.count <= kHellosPerSecondMax;
}

void PeopleLogic::on_message_locked(const libkvel::PeerId& peer, libkvel::ByteView message, PeopleEvents& events) {
    const std::optional<PeopleKind> kind = people_message_kind(message);
    if (!kind) return;
    if (*kind == PeopleKind::Hello) {
        if (!hello_allowed(peer)) return;
        if (auto hello = read_hello(message)) handle_hello(peer, *hello, events);
        return;
    }
    const auto device = state_.devices.find(peer);
    if (device == state_.devices.end()) return;
    const PersonId from = device->second.person;
    switch (*kind) {
        case PeopleKind::Hello: break;
        case PeopleKind::FriendRequest:
            if (auto m = read_friend_request(message)) handle_request(peer, from, *m, events);
            break;
        case PeopleKind::RequestAnswer:
            if (auto m = read_request_answer(message)) handle_answer(peer, from, *m, events);
            break;
        case PeopleKind::PairingAsk:
            if (auto m = read_pairing_ask(message)) handle_pairing_ask(peer, *m, events);
            break;
        case PeopleKind::Handover: break;  // read outside the lock: on_handover
        case PeopleKind::PairingRefused:
            if (read_pairing_refused(message) && state_.joining.joining && from == state_.joining.target) {
                state_.joining = JoiningState{};
                refresh_locked();
                events.device_joined = false;
            }
            break;
        case PeopleKind::StoreSync: break;  // read outside the lock: on_store_sync
        case PeopleKind::Presence:
            if (auto m = read_presence(message)) handle_presence(from, *m, events);
            break;
        case PeopleKind::Ring:
            if (auto m = read_ring(message)) handle_ring(peer, from, *m, events);
            break;
        case PeopleKind::RingAnswer:
            if (auto m = read_ring_answer(message)) handle_ring_answer(peer, from, *m, events);
            break;
        case PeopleKind::RingEnd:
            if (auto m = read_ring_end(message)) handle_ring_end(from, *m, events);
            break;
        case PeopleKind::Group:
            if (auto m = read_group(message)) handle_group(peer, from, *m, events);
            break;
        case PeopleKind::Here:
            if (auto m = read_here(message)) handle_here(peer, from, *m, events);
            break;
        case PeopleKind::GroupReset:
            if (auto m = read_group_reset(message)) handle_rekey(peer, from, *m, events);
            break;
    }
}

void PeopleLogic::handle_hello(const libkvel::PeerId& peer, const HelloMessage& hello, PeopleEvents& events) {
    // Bytes past the certificate are ignored by its reader, so they are not
    // kept either: a peer's record stays one certificate long.
    const libkvel::Bytes certificate(hello.certificate.begin(),
                                     hello.certificate.begin() +
                                         static_cast<std::ptrdiff_t>(std::min(hello.certificate.size(), kCertificateSize)));
    PersonId person;
    const auto checked = checked_certificates_.find(peer);
    const auto known = state_.devices.find(peer);
    if (checked != checked_certificates_.end() && known != state_.devices.end() && checked->second == certificate) {
        // Byte for byte the one already checked for this very peer.
        person = known->second.person;
    } else {
        ++certificate_checks_;
        const std::optional<DeviceCertificate> read = check_certificate(view(certificate), peer);
        if (!read) return;
        person = read->person;
        checked_certificates_[peer] = certificate;
    }
    const PersonId own = state_.key.person_id();
    const libkvel::PeerId own_node = node_.own_id();
    const bool knew = !devices_of_locked(person).empty();
    state_.devices[peer] = DeviceEntry{person, hello.name};
    device_groups_.erase(peer);

    if (person == own) {
        if (state_.pairing.open && state_.pairing.given == peer) {
            state_.pairing.open = false;
            refresh_locked();
        }
        if (auto sync = sync_message(state_.store)) node_.send(peer, view(*sync));
        return;
    }

    for (const auto& [id, group] : state_.store.groups)
        if (!group.left && group_active(state_, group, node_)) offer_group_locked(peer, group);

    if (is_friend_locked_(person)) {
        for (const libkvel::Bytes& message : answer_messages(state_.store, state_.key, person))
            node_.send(peer, view(message));
        if (!knew) events.changed = true;
        if (outgoing_ && outgoing_->ring.person == person)
            if (auto ring = ring_message(outgoing_->ring)) node_.send(peer, view(*ring));
    }

    bool renamed = false;
    if (!hello.name.empty()) {
        if (auto entry = state_.store.friends.find(person);
            entry != state_.store.friends.end() && entry->second.name != hello.name) {
            entry->second.name = hello.name;
            renamed = true;
        }
        if (auto entry = state_.store.requests.find(person);
            entry != state_.store.requests.end() && entry->second.name != hello.name) {
            entry->second.name = hello.name;
            renamed = true;
        }
    }
    if (renamed) {
        save_locked();
        events.changed = true;
    }

    if (auto entry = state_.store.requests.find(person); entry != state_.store.requests.end()) {
        RequestRecord& request = entry->second;
        if (!request.incoming && !request.declined && !request.gone) {
            if (auto message = request_message(state_.store, person, own_node, peer)) node_.send(peer, view(*message));
            if (!request.delivered) {
                request.delivered = true;
                request.at = next_time(request.at);
                save_locked();
                sync_devices_locked();
                events.changed = true;
            }
        }
    }

    if (state_.joining.joining && state_.joining.target == person) {
        const ChannelTag tag = people_channel_tag(state_.joining.secret, kTagPair, own_node, peer);
        node_.send(peer, view(write_pairing_ask(tag, config_.device_name)));
    }
}

void PeopleLogic::offer_group_locked(const libkvel::PeerId& peer, const GroupRecord& group) {
    node_.send(peer, view(group_offer_message(group, node_.own_id(), peer)));
}

void PeopleLogic::handle_request(const libkvel::PeerId& peer, const PersonId& from,
                                 const FriendRequestMessage& request, PeopleEvents& events) {
    if (from == state_.key.person_id()) return;
    const Secret16& key = request.via == 1 ? state_.store.room : state_.store.link;
    if (!tag_holds(request.tag, key, kTagRequest, node_.own_id(), peer)) return;
    auto send_answer = [&] {
        for (const libkvel::Bytes& message : answer_messages(state_.store, state_.key, from))
            node_.send(peer, view(message));
    };
    if (is_friend_locked_(from)) {
        send_answer();
        return;
    }
    const std::string device_name = state_.devices[peer].name;
    auto entry = state_.store.requests.find(from);
    if (entry != state_.store.requests.end() && !entry->second.gone) {
        RequestRecord& held = entry->second;
        if (held.incoming) {
            if (held.declined) send_answer();
            return;
        }
        if (!held.declined) {
            // Both asked each other: friends at once.
            std::array<uint8_t, 32> shared{};
            random_bytes(libkvel::MutableByteView(shared.data(), shared.size()));
            make_friend_locked(from, device_name, shared);
            save_locked();
            refresh_locked();
            send_answer();
            sync_devices_locked();
            events.changed = true;
            events.news.emplace_back(FriendNews::accepted, device_name, from);
            return;
        }
    }
    // Every new entry is an open request waiting for the user: a flood of
    // persons may not grow that list without end.
    const size_t open = static_cast<size_t>(
        std::count_if(state_.store.requests.begin(), state_.store.requests.end(), [](const auto& item) {
            return item.second.incoming && !item.second.declined && !item.second.gone;
        }));
    if (open >= kOpenIncomingRequestsMax) return;
    RequestRecord& fresh = state_.store.requests[from];
    const uint64_t old_at = fresh.at;
    fresh = RequestRecord{};
    fresh.name = device_name;
    fresh.incoming = true;
    fresh.made = now_seconds();
    fresh.at = next_time(old_at);
    KVEL_INFO("people", person_tag(from) << " asks to be a friend");
    save_locked();
    sync_devices_locked();
    events.changed = true;
    events.news.emplace_back(FriendNews::asks, device_name, from);
}

void PeopleLogic::handle_answer(const libkvel::PeerId& peer, const PersonId& from, const RequestAnswerMessage& answer,
                                PeopleEvents& events) {
    if (from == state_.key.person_id()) return;
    if (!is_friend_locked_(from)) {
        auto entry = state_.store.requests.find(from);
        if (entry == state_.store.requests.end() || entry->second.incoming || entry->second.gone) return;
        RequestRecord& request = entry->second;
        std::string name = state_.devices[peer].name;
        if (name.empty()) name = request.name;
        if (answer.accepted) {
            const uint64_t now = now_seconds();
            FriendRecord& made = state_.store.friends[from];
            if (!name.empty()) made.name = name;
            made.shared = answer.shared;
            made.since = now;
            made.removed = false;
            made.at = next_time(made.at);
            request.gone = true;
            request.at = next_time(request.at);
            node_.send(peer, view(presence_message(state_.key)));
            KVEL_INFO("people", person_tag(from) << " accepted");
            events.news.emplace_back(FriendNews::accepted, name, from);
        } else {
            if (!request.declined) events.news.emplace_back(FriendNews::declined, name, from);
            request.declined = true;
            request.at = next_time(request.at);
            KVEL_INFO("people", person_tag(from) << " declined");
        }
        save_locked();
        refresh_locked();
        sync_devices_locked();
        events.changed = true;
        return;
    }
    if (!answer.accepted) return;
    node_.send(peer, view(presence_message(state_.key)));
    FriendRecord& held = state_.store.friends[from];
    // Both sides made a value at once: the smaller person id's wins on both.
    if (from < state_.key.person_id() && held.shared != answer.shared) {
        held.shared = answer.shared;
        held.at = next_time(held.at);
        save_locked();
        sync_devices_locked();
    }
}

void PeopleLogic::handle_pairing_ask(const libkvel::PeerId& peer, const PairingAskMessage& ask, PeopleEvents& events) {
    PairingWindow& pairing = state_.pairing;
    if (!pairing.open || pairing.asking || std::chrono::steady_clock::now() >= pairing.deadline) return;
    if (!tag_holds(ask.tag, pairing.secret, kTagPair, node_.own_id(), peer)) return;
    if (!pairing.given) {
        pairing.asking = peer;
        KVEL_INFO("people", "device " << peer.short_hex() << " asks to be this person");
        events.device_asks = ask.name.empty() ? state_.devices[peer].name : ask.name;
    } else if (*pairing.given == peer) {
        if (auto handover = handover_message(state_.key, state_.store)) node_.send(peer, view(*handover));
    }
}

void PeopleLogic::on_handover(const libkvel::PeerId& peer, libkvel::ByteView message) {
    auto from_joined = [&] {
        const auto device = state_.devices.find(peer);
        return state_.joining.joining && device != state_.devices.end() &&
               device->second.person == state_.joining.target;
    };
    PersonId target;
    {
        Lock lock(mutex_);
        if (!from_joined()) return;
        target = state_.joining.target;
    }
    const std::optional<HandoverMessage> handover = read_handover(message);
    if (!handover) return;
    PersonKey key = key_from_seed(handover->seed);
    if (key.person_id() != target) return;
    std::optional<PeopleStore> store = read_people(handover->store_text);
    if (!store) return;
    PeopleEvents events;
    Lock lock(mutex_);
    if (!from_joined() || state_.joining.target != target) return;
    state_.key = key;
    state_.store = std::move(*store);
    state_.joining = JoiningState{};
    save_key_locked();
    save_locked();
    refresh_locked();
    KVEL_INFO("people", "this device is " << person_tag(state_.key.person_id()) << " now");
    hello_all_locked();
    events.changed = true;
    events.device_joined = true;
    finish(lock, events, false);
}

void PeopleLogic::on_store_sync(const libkvel::PeerId& peer, libkvel::ByteView message) {
    // Read against a copy of the held groups, whose log entries then cost
    // no signature check.
    auto own_device = [&] {
        const auto device = state_.devices.find(peer);
        return device != state_.devices.end() && device->second.person == state_.key.person_id();
    };
    PeopleStore held;
    {
        Lock lock(mutex_);
        if (!own_device()) return;
        held.groups = state_.store.groups;
    }
    const std::optional<StoreSyncMessage> sync = read_store_sync(message);
    if (!sync) return;
    const std::optional<PeopleStore> received = read_people(sync->store_text, &held);
    if (!received) return;
    PeopleEvents events;
    Lock lock(mutex_);
    if (!own_device() || !merge_people(state_.store, *received)) return;
    save_locked();
    refresh_locked();
    events.changed = true;
    finish(lock, events, false);
}

void PeopleLogic::handle_presence(const PersonId& from, const PresenceMessage& presence, PeopleEvents& events) {
    if (from == state_.key.person_id() || is_zero(view(presence.token)) || !is_friend_locked_(from)) return;
    FriendRecord& held = state_.store.friends[from];
    if (held.presence == presence.token) return;
    held.presence = presence.token;
    held.at = next_time(held.at);
    save_locked();
    refresh_locked();
    sync_devices_locked();
    events.changed = true;
}

void PeopleLogic::handle_ring(const libkvel::PeerId& peer, const PersonId& from, const RingMessage& ring,
                              PeopleEvents& events) {
    if (from == state_.key.person_id() || !is_friend_locked_(from) || incoming_.count(ring.id) != 0) return;
    // A friend may ring, but not without end.
    if (incoming_.size() >= kIncomingRingsMax) return;
    const size_t from_person = static_cast<size_t>(std::count_if(
        incoming_.begin(), incoming_.end(), [&](const auto& item) { return item.second.ring.person == from; }));
    if (from_person >= kIncomingRingsPerPersonMax) return;
    IncomingRing entry;
    entry.ring = Ring{ring.id, from, state_.store.friends[from].name, ring.link, ring.group, true};
    entry.from = peer;
    entry.deadline = config_.clock->now() + std::chrono::milliseconds(config_.ring_timeout_ms + 5000);
    incoming_[ring.id] = entry;
    KVEL_INFO("people", person_tag(from) << " rings");
    events.incoming_rings.push_back(entry.ring);
}

void PeopleLogic::handle_ring_answer(const libkvel::PeerId& peer, const PersonId& from,
                                     const RingAnswerMessage& answer, PeopleEvents& events) {
    if (from != state_.key.person_id()) {
        if (!outgoing_ || outgoing_->ring.id != answer.id || outgoing_->ring.person != from) return;
        events.ended_rings.emplace_back(outgoing_->ring, answer.accepted ? RingEnd::answered : RingEnd::declined);
        KVEL_INFO("people", person_tag(from) << (answer.accepted ? " answered" : " declined"));
        end_ring_locked(kRingEndAnsweredElsewhere, peer);
        return;
    }
    const auto found = incoming_.find(answer.id);
    if (found == incoming_.end()) return;
    events.ended_rings.emplace_back(found->second.ring, RingEnd::answered_elsewhere);
    incoming_.erase(found);
}

void PeopleLogic::handle_ring_end(const PersonId& from, const RingEndMessage& end, PeopleEvents& events) {
    const auto found = incoming_.find(end.id);
    if (found == incoming_.end() || found->second.ring.person != from) return;
    RingEnd reason = RingEnd::caller_ended;
    if (end.reason == kRingEndTimedOut) reason = RingEnd::not_answered;
    if (end.reason == kRingEndAnsweredElsewhere) reason = RingEnd::answered_elsewhere;
    events.ended_rings.emplace_back(found->second.ring, reason);
    incoming_.erase(found);
}

void PeopleLogic::add_members_locked(GroupRecord& group, const std::vector<PersonId>& ids) {
    // The persons the signed membership names, and this one, always have a
    // place; what peers add fills the rest up to the bound.
    const std::optional<Membership> membership = latest_membership(group.log);
    const PersonId own = state_.key.person_id();
    auto kept = [&](const PersonId& id) { return id == own || lists(membership, id); };
    size_t reserved = group.members.count(own) == 0 ? 1 : 0;
    if (membership)
        for (const PersonId& id : membership->members)
            if (id != own && group.members.count(id) == 0) ++reserved;
    for (const PersonId& id : ids) {
        if (group.members.count(id) != 0) continue;
        if (kept(id)) {
            group.members.insert(id);
            if (reserved > 0) --reserved;
        } else if (group.members.size() + reserved < kGroupMembersMax) {
            group.members.insert(id);
        }
    }
}

void PeopleLogic::handle_group(const libkvel::PeerId& peer, const PersonId& from, const GroupMessage& message,
                               PeopleEvents& events) {
    if (from == state_.key.person_id()) return;
    const libkvel::PeerId own_node = node_.own_id();
    for (auto& [id, group] : state_.store.groups) {
        if (group.left) continue;
        if (group.previous && tag_holds(message.tag, *group.previous, kTagGroup, own_node, peer)) {
            if (lists(latest_membership(group.log), from)) {
                KVEL_INFO("people", "group " << tag_text(id) << "'s new link given to " << person_tag(from));
                if (auto rekey = rekey_message(state_.store, id, own_node, peer)) node_.send(peer, view(*rekey));
            }
            return;
        }
        if (!tag_holds(message.tag, group.secret, kTagGroup, own_node, peer)) continue;
        bool changed = false;
        if (!message.log.empty() && merge_group_log_bytes(group.log, id, view(message.log)) == LogMerge::merged) {
            KVEL_INFO("people", "group " << tag_text(id) << " caught up by " << person_tag(from));
            changed = true;
        }
        const size_t before = group.members.size();
        std::vector<PersonId> ids;
        ids.reserve(message.members.size() + 1);
        ids.push_back(from);
        ids.insert(ids.end(), message.members.begin(), message.members.end());
        add_members_locked(group, ids);
        changed = changed || group.members.size() != before;
        if (changed) {
            save_locked();
            refresh_locked();
            sync_devices_locked();
            events.changed = true;
        }
        bool& answered = device_groups_[peer][id];
        if (!answered) {
            answered = true;
            if (auto full = group_message(state_.store, id, true, own_node, peer)) node_.send(peer, view(*full));
            node_.send(peer, view(here_message(id, state_.here)));
        }
        return;
    }
}

void PeopleLogic::handle_here(const libkvel::PeerId& peer, const PersonId& from, const HereMessage& here,
                              PeopleEvents& events) {
    const auto proven = device_groups_.find(peer);
    if (proven == device_groups_.end() || proven->second.count(here.group) == 0) return;
    auto person_sharing = [&] {
        for (const Group::Here& entry : here_list_locked(here.group))
            if (entry.person == from) return entry.sharing;
        return false;
    };
    const bool was_sharing = person_sharing();
    if (here.present()) {
        auto& devices = here_table_[here.group];
        const auto found = devices.find(peer);
        if (found != devices.end() && found->second == here.sharing()) return;
        devices[peer] = here.sharing();
    } else {
        const auto group = here_table_.find(here.group);
        if (group == here_table_.end()) return;
        if (group->second.erase(peer) == 0) {
            if (group->second.empty()) here_table_.erase(group);
            return;
        }
        if (group->second.empty()) here_table_.erase(group);
    }
    events.changed = true;
    const bool in_that_room = state_.here.here && state_.here.group == here.group;
    if (was_sharing || !person_sharing() || in_that_room) return;
    const GroupRecord* record = nullptr;
    if (auto found = state_.store.groups.find(here.group); found != state_.store.groups.end()) record = &found->second;
    if (record == nullptr) return;
    const Group value = group_entry_locked(*record);
    for (const Group::Here& entry : value.here)
        if (entry.person == from) events.shared.emplace_back(value, entry);
    KVEL_INFO("people", person_tag(from) << " shares in group " << tag_text(here.group));
}

void PeopleLogic::handle_rekey(const libkvel::PeerId& peer, const PersonId& from, const GroupResetMessage& reset,
                               PeopleEvents& events) {
    if (from == state_.key.person_id()) return;
    const libkvel::PeerId own_node = node_.own_id();
    for (auto& [id, group] : state_.store.groups) {
        if (group.left || !tag_holds(reset.tag, group.secret, kTagRekey, own_node, peer)) continue;
        if (reset.secret == group.secret) return;
        GroupLog merged = group.log;
        if (merge_group_log_bytes(merged, id, view(reset.log)) == LogMerge::unreadable) return;
        const std::optional<Membership> membership = latest_membership(merged);
        if (!membership || !equal_bytes(view(membership->proof), view(group_secret_proof(id, reset.secret)))) return;
        group.log = std::move(merged);
        group.previous = group.secret;
        group.secret = reset.secret;
        group.members = std::set<PersonId>(membership->members.begin(), membership->members.end());
        group.at = next_time(group.at);
        forget_group_peers_locked(id);
        KVEL_INFO("people", "group " << tag_text(id) << "'s link was reset; given the new one by " << person_tag(from));
        save_locked();
        refresh_locked();
        sync_devices_locked();
        events.changed = true;
        if (auto message = group_message(state_.store, id, false, own_node, peer)) node_.send(peer, view(*message));
        return;
    }
}

void PeopleLogic::forget_group_peers_locked(const Id32& id) {
    for (auto& [peer, groups] : device_groups_) groups.erase(id);
    here_table_.erase(id);
}

}  // namespace tolvenbridge
