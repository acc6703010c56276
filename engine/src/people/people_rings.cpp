// Rings: one going out at most, any number coming in within the bounds, and
// the worker's pass that ends those whose time is up.
#include <algorithm>

#include "engine/src/people/people_logic.h"
#include "libkvel/core/logger.h"

namespace tolvenbridge {
namespace {

// The view points into the argument's own storage, so it must not be kept longer than that.
libkvel::ByteView view(const auto& bytes) {
    return libkvel::ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// One day: 24 * 3600 * 1000 ms. A longer wait is cut to this, so the caller has to measure again
// once it wakes.
constexpr std::chrono::milliseconds kLongestWait{86'400'000};

}  // namespace

// Rounds up, since a wait cut short would wake just before the deadline and find nothing to end:
// 1.2 ms left gives 2 ms. A deadline reached or passed gives 0.
std::chrono::milliseconds ring_wait(ClockTime now, ClockTime deadline) {
    if (deadline <= now) return std::chrono::milliseconds(0);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    return std::min(left, kLongestWait);
}

void PeopleLogic::set_wake(std::function<void()> wake) {
    Lock lock(mutex_);
    wake_ = std::move(wake);
}

// Needs mutex_ held. state_.ringing is cleared first and set again only for a friend whose
// presence is not all zero, so no pair from a former ring stays behind. The refresh comes last,
// when both fields agree.
void PeopleLogic::set_outgoing_locked(std::optional<OutgoingRing> ring) {
    outgoing_ = std::move(ring);
    state_.ringing.reset();
    if (outgoing_) {
        const auto entry = state_.store.friends.find(outgoing_->ring.person);
        if (entry != state_.store.friends.end() && !is_zero(view(entry->second.presence)))
            state_.ringing = std::make_pair(outgoing_->ring.person, entry->second.presence);
    }
    refresh_locked();
}

// The name is empty when the link is no group link or its group is not in the store.
std::string PeopleLogic::group_name_of_link_locked(std::string_view link) const {
    const std::optional<GroupLink> parts = parse_group_link(link);
    if (!parts) return {};
    const auto group = state_.store.groups.find(parts->id);
    if (group == state_.store.groups.end()) return {};
    return clean_text(group_name(group->second.log));
}

// All checks come before the old ring is ended, so a refused call leaves that one ringing.
Result<Ring> PeopleLogic::ring(const PersonId& person, std::string_view link) {
    Lock lock(mutex_);
    if (!is_friend_locked_(person) || link.empty() || link.size() > kRingLinkMax) return ErrorCode::InvalidArgument;
    const FriendRecord& entry = state_.store.friends[person];
    // One way to the person is enough: a presence that is not all zero, or a device to send to.
    if (is_zero(view(entry.presence)) && devices_of_locked(person).empty()) return ErrorCode::InvalidArgument;
    end_ring_locked(kRingEndHungUp, std::nullopt);
    OutgoingRing outgoing;
    random_bytes(libkvel::MutableByteView(outgoing.ring.id.data(), outgoing.ring.id.size()));
    outgoing.ring.person = person;
    outgoing.ring.name = entry.name;
    outgoing.ring.link = std::string(link);
    outgoing.ring.group = group_name_of_link_locked(link);
    outgoing.deadline = config_.clock->now() + std::chrono::milliseconds(config_.ring_timeout_ms);
    // Copied because outgoing is moved away on the next line, while the message and the caller
    // still need the ring.
    const Ring ring = outgoing.ring;
    set_outgoing_locked(std::move(outgoing));
    if (auto message = ring_message(ring))
        for (const libkvel::PeerId& device : devices_of_locked(person)) node_.send(device, view(*message));
    KVEL_INFO("people", "ringing " << person_tag(person));
    finish(lock, PeopleEvents{}, true);
    return ring;
}

// Needs mutex_ held and does nothing without an outgoing ring. It raises no event, so a caller
// that wants one must copy the ring first. With nullopt as except, the comparison holds for every
// device and all are told.
void PeopleLogic::end_ring_locked(uint8_t reason, const std::optional<libkvel::PeerId>& except) {
    if (!outgoing_) return;
    const libkvel::Bytes message = write_ring_end(outgoing_->ring.id, reason);
    for (const libkvel::PeerId& device : devices_of_locked(outgoing_->ring.person))
        if (device != except) node_.send(device, view(message));
    set_outgoing_locked(std::nullopt);
}

void PeopleLogic::hang_up() {
    Lock lock(mutex_);
    end_ring_locked(kRingEndHungUp, std::nullopt);
}

// An id no longer in incoming_, such as a ring that has just run out, is ignored. The ring is
// erased without an event, as the caller already knows its own answer.
void PeopleLogic::answer_ring(const Secret16& id, bool accept) {
    Lock lock(mutex_);
    const auto found = incoming_.find(id);
    if (found == incoming_.end()) return;
    const libkvel::Bytes message = write_ring_answer(id, accept);
    node_.send(found->second.from, view(message));
    for (const libkvel::PeerId& device : devices_of_locked(state_.key.person_id())) node_.send(device, view(message));
    incoming_.erase(found);
}

std::vector<Ring> PeopleLogic::rings() {
    Lock lock(mutex_);
    std::vector<Ring> out;
    out.reserve(incoming_.size());
    for (const auto& [id, entry] : incoming_) out.push_back(entry.ring);
    return out;
}

std::optional<Ring> PeopleLogic::ringing() {
    Lock lock(mutex_);
    if (!outgoing_) return std::nullopt;
    return outgoing_->ring;
}

// With the outgoing ring due in 45 s and incoming ones in 30 s and 50 s, this gives the 30 s one;
// with no rings, nullopt.
std::optional<ClockTime> PeopleLogic::next_deadline_locked() const {
    std::optional<ClockTime> earliest;
    if (outgoing_) earliest = outgoing_->deadline;
    for (const auto& [id, entry] : incoming_)
        if (!earliest || entry.deadline < *earliest) earliest = entry.deadline;
    return earliest;
}

std::optional<ClockTime> PeopleLogic::expire_rings() {
    PeopleEvents events;
    Lock lock(mutex_);
    const ClockTime now = config_.clock->now();
    if (outgoing_ && outgoing_->deadline <= now) {
        // Copied into the events before end_ring_locked clears outgoing_.
        events.ended_rings.emplace_back(outgoing_->ring, RingEnd::not_answered);
        KVEL_INFO("people", person_tag(outgoing_->ring.person) << " did not answer");
        end_ring_locked(kRingEndTimedOut, std::nullopt);
    }
    // Erasing yields the next entry, so only a kept one is stepped over. Nothing is sent for an
    // incoming ring that runs out.
    for (auto entry = incoming_.begin(); entry != incoming_.end();) {
        if (entry->second.deadline > now) {
            ++entry;
            continue;
        }
        events.ended_rings.emplace_back(entry->second.ring, RingEnd::not_answered);
        entry = incoming_.erase(entry);
    }
    // Taken after the removals, so it lies later than now, and before the lock is handed to
    // finish.
    const std::optional<ClockTime> next = next_deadline_locked();
    finish(lock, events, false);
    return next;
}

}  // namespace tolvenbridge
