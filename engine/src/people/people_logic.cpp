/*
 * Holds a person's friends, requests, connected devices and pairing window, and passes changes on
 * to peers, topics and disk. A typical change takes mutex_, edits state_, marks the store for
 * saving, refreshes the topics and messages connected devices; the changed handler comes last,
 * once the lock is released. The private helpers with locked in their names expect the caller to
 * hold mutex_, which is not recursive, so they must not call the public methods. Friends and
 * requests are flagged as removed or gone here rather than erased, and their time stamps are made
 * to rise with each such edit.
 */
#include "engine/src/people/people_logic.h"

#include <algorithm>

#include "engine/src/people/file_text.h"
#include "libkvel/core/logger.h"
#include "libkvel/crypto/secure_memory.h"

namespace tolvenbridge {
namespace {

// Borrows the bytes without copying them, so the container must outlive the view; a temporary
// lasts only to the end of the full expression. The length is the element count, which is right
// only for containers of one-byte elements.
libkvel::ByteView view(const auto& bytes) {
    return libkvel::ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// A stamp strictly later than the old one even if the clock stood still or went back: with old
// 1000, a clock at 990 gives 1001 and a clock at 1200 gives 1200.
uint64_t next_time(uint64_t old) { return std::max(now_seconds(), old + 1); }

std::string in_folder(const std::string& folder, const char* name) { return folder + "/" + name; }

// What a file that is about to be replaced held, kept private beside it.
void keep_text(const std::string& path, const std::string& text, uint64_t now) {
    // The stamp goes after the full name, so person.key at time 1700 becomes
    // person.key.before-restore-1700 in the same folder.
    const std::string copy = path + ".before-restore-" + std::to_string(now);
    // A failed write is only logged; the restore goes on without the copy.
    if (!write_file_atomically(copy, view(text)))
        KVEL_WARN("people", "could not keep a copy of " << path << " before the restore");
}

// When no text can be read from the path, there is nothing to keep and no copy is made.
void keep_copy(const std::string& path, uint64_t now) {
    const FileText old = read_file_text(path);
    if (old.text) keep_text(path, *old.text, now);
}

}  // namespace

// Must be called with the People mutex released, since a handler may call back into the service.
// An empty handler is skipped and its events are dropped.
void deliver(const PeopleHandlers& handlers, const PeopleEvents& events) {
    if (events.changed && handlers.changed) handlers.changed();
    if (events.device_asks && handlers.device_asks) handlers.device_asks(*events.device_asks);
    // Tests whether there is an event, not its value, so a false outcome is delivered too.
    if (events.device_joined && handlers.device_joined) handlers.device_joined(*events.device_joined);
    if (handlers.incoming_ring)
        for (const Ring& ring : events.incoming_rings) handlers.incoming_ring(ring);
    if (handlers.ring_ended)
        for (const auto& [ring, end] : events.ended_rings) handlers.ring_ended(ring, end);
    if (handlers.group_shared)
        for (const auto& [group, here] : events.shared) handlers.group_shared(group, here);
    if (handlers.friend_news)
        for (const auto& [news, name, person] : events.news) handlers.friend_news(person, name, news);
}

// The link's type letter decides the kind: "u" gives 0, a person link for add_friend, and "d"
// gives 1, a device link for join_as_device. Text that parses as neither gives nullopt.
std::optional<ParsedPersonLink> parse_person_link(std::string_view text) {
    if (auto parts = parse_link(text, "u")) return ParsedPersonLink{0, PersonId{parts->id}, parts->secret};
    if (auto parts = parse_link(text, "d")) return ParsedPersonLink{1, PersonId{parts->id}, parts->secret};
    return std::nullopt;
}

// The saver gets an empty path when there is no folder or saving is off. Its snapshot function
// locks mutex_ and copies the store, so it must never run on a thread that already holds the lock.
// It also uses mutex_ and state_, which is why both are declared before saver_ and exist by the
// time it is built.
PeopleLogic::PeopleLogic(PeopleLogicConfig config, PeopleHandlers handlers, PersonKey key, PeopleStore store,
                         PeopleNode& node, bool saving)
    : config_(std::move(config)),
      handlers_(std::move(handlers)),
      node_(node),
      saving_(saving),
      saver_(config_.folder.empty() || !saving ? std::string() : in_folder(config_.folder, "people.json"),
             [this] {
                 Lock lock(mutex_);
                 return state_.store;
             },
             config_.write_store) {
    state_.key = std::move(key);
    state_.store = std::move(store);
}

// Has to be the caller's last step on the state, because the lock is no longer held when it
// returns.
void PeopleLogic::store_changed(Lock& lock) {
    save_locked();
    refresh_locked();
    sync_devices_locked();
    changed_after(lock);
}

// Unlocks before the call so that the handler can use the public methods without deadlock.
// References and iterators into state_ must not be used afterwards.
void PeopleLogic::changed_after(Lock& lock) {
    lock.unlock();
    if (handlers_.changed) handlers_.changed();
}

Result<void> PeopleLogic::add_friend(std::string_view link) {
    const auto parsed = parse_person_link(link);
    // A device link parses as well, but carries a pairing secret, so only kind 0 is taken here.
    if (!parsed || parsed->kind != 0) return ErrorCode::InvalidArgument;
    Lock lock(mutex_);
    Result<void> result = befriend_locked(parsed->person, 0, parsed->secret, {});
    if (result) changed_after(lock);
    return result;
}

// The certificate is verified before the lock is taken, and its room value then serves as the
// request's secret. The via value 1 tells such a request from one made with a link, which has 0.
Result<void> PeopleLogic::befriend_member(const DeviceCertificate& certificate, std::string_view name) {
    if (!verify_certificate(certificate)) return ErrorCode::InvalidArgument;
    Lock lock(mutex_);
    Result<void> result = befriend_locked(certificate.person, 1, certificate.room, name);
    if (result) changed_after(lock);
    return result;
}

// Ends in one of three ways: nothing to do for someone who is already a friend, a new outgoing
// request, or immediate friendship when that person's own request is still open. The own person
// and an all-zero secret are refused before any record is made.
Result<void> PeopleLogic::befriend_locked(const PersonId& person, uint8_t via, const Secret16& secret,
                                          std::string_view name) {
    if (person == state_.key.person_id() || is_zero(view(secret))) return ErrorCode::InvalidArgument;
    if (is_friend_locked_(person)) return {};
    // Creates the record if there is none, and otherwise reuses the old one, whose name stays when
    // no new name is given.
    RequestRecord& request = state_.store.requests[person];
    // An incoming request that was declined or is gone does not count as open, so asking that
    // person turns the record into an outgoing request.
    const bool open_incoming = request.incoming && !request.gone && !request.declined;
    if (!open_incoming) {
        const std::vector<libkvel::PeerId> devices = devices_of_locked(person);
        if (!name.empty()) request.name = clean_text(name);
        const uint64_t now = now_seconds();
        request.incoming = false;
        request.declined = false;
        request.via = via;
        request.secret = secret;
        request.made = now;
        // Moves forward even against a slow clock: at 500 with now 480 gives 501.
        request.at = std::max(now, request.at + 1);
        request.gone = false;
        // Means that a device of the person was connected when the request was made, not that the
        // person has confirmed it.
        request.delivered = !devices.empty();
        const libkvel::PeerId own = node_.own_id();
        // The message is built for each device, since it depends on both the own id and the
        // receiving one.
        for (const libkvel::PeerId& device : devices)
            if (auto message = request_message(state_.store, person, own, device)) node_.send(device, view(*message));
    } else {
        // Both sides want the friendship, so this works like accept: a fresh random shared value
        // is made, stored and sent in the answer.
        std::array<uint8_t, 32> shared{};
        random_bytes(libkvel::MutableByteView(shared.data(), shared.size()));
        make_friend_locked(person, request.name, shared);
        send_answer_locked(person);
    }
    save_locked();
    refresh_locked();
    sync_devices_locked();
    return {};
}

// Adds or revives the friend and closes a request between the two, returning the closed request or
// nullopt if there was none. It neither saves nor sends; the caller does both.
std::optional<RequestRecord> PeopleLogic::make_friend_locked(const PersonId& person, const std::string& name,
                                                             const std::array<uint8_t, 32>& shared) {
    const uint64_t now = now_seconds();
    FriendRecord& entry = state_.store.friends[person];
    if (!name.empty()) entry.name = name;
    entry.shared = shared;
    // Someone already a friend keeps the original date; a new or previously removed friend starts
    // from now.
    if (entry.removed || entry.since == 0) entry.since = now;
    entry.removed = false;
    entry.at = std::max(now, entry.at + 1);
    auto request = state_.store.requests.find(person);
    if (request == state_.store.requests.end()) return std::nullopt;
    request->second.gone = true;
    request->second.at = std::max(now, request->second.at + 1);
    return request->second;
}

// Builds the messages from the store as it stands, so the caller must record the new friend or the
// refusal first. Only devices connected now are sent anything here.
void PeopleLogic::send_answer_locked(const PersonId& person) {
    const std::vector<libkvel::Bytes> messages = answer_messages(state_.store, state_.key, person);
    for (const libkvel::PeerId& device : devices_of_locked(person))
        for (const libkvel::Bytes& message : messages) node_.send(device, view(message));
}

void PeopleLogic::accept(const PersonId& person) {
    Lock lock(mutex_);
    auto found = state_.store.requests.find(person);
    // Only an incoming request that is not gone can be accepted; otherwise nothing changes and no
    // handler runs.
    if (found == state_.store.requests.end() || !found->second.incoming || found->second.gone) return;
    std::array<uint8_t, 32> shared{};
    random_bytes(libkvel::MutableByteView(shared.data(), shared.size()));
    const std::string name = found->second.name;
    make_friend_locked(person, name, shared);
    send_answer_locked(person);
    store_changed(lock);
}

// Refuses an incoming request and tells the sender's connected devices, or withdraws an outgoing
// one, for which no message goes to the other person here.
void PeopleLogic::decline(const PersonId& person) {
    Lock lock(mutex_);
    auto found = state_.store.requests.find(person);
    if (found == state_.store.requests.end() || found->second.gone) return;
    RequestRecord& request = found->second;
    if (request.incoming) {
        // Set before the answer is sent, because the answer is made from the stored record.
        request.declined = true;
        send_answer_locked(person);
    } else {
        request.gone = true;
    }
    request.at = next_time(request.at);
    store_changed(lock);
}

void PeopleLogic::remove(const PersonId& person) {
    Lock lock(mutex_);
    auto found = state_.store.friends.find(person);
    if (found == state_.store.friends.end() || found->second.removed) return;
    // The entry stays in the map as removed, so is_friend and friends pass over it while
    // friend_entries still counts it.
    found->second.removed = true;
    found->second.at = next_time(found->second.at);
    store_changed(lock);
}

std::vector<FriendEntry> PeopleLogic::friends() {
    Lock lock(mutex_);
    std::vector<FriendEntry> out;
    const bool rendezvous = node_.has_rendezvous();
    for (const auto& [friend_person, entry] : state_.store.friends) {
        if (entry.removed) continue;
        const PersonId& person = friend_person;  // a binding, which lambdas cannot capture everywhere
        // Without a presence token no topic can be formed for the friend, so only a directly
        // connected device can show them online.
        const bool token = !is_zero(view(entry.presence));
        FriendEntry value{person, entry.name, entry.shared, entry.since, false, false};
        value.in_room = rendezvous && token && node_.key_holder(in_room_topic(person, entry.presence)) != 0;
        // Being in a room implies being online. The tests run from left to right, so the online
        // topic is looked up only when neither the room nor the devices table has settled it.
        value.online = value.in_room ||
                       std::any_of(state_.devices.begin(), state_.devices.end(),
                                   [&](const auto& device) { return device.second.person == person; }) ||
                       (rendezvous && token && node_.key_holder(online_topic(person, entry.presence)) != 0);
        out.push_back(std::move(value));
    }
    std::sort(out.begin(), out.end(), [](const FriendEntry& a, const FriendEntry& b) { return a.name < b.name; });
    return out;
}

// Oldest first, with equal times left in the store's order.
std::vector<RequestEntry> PeopleLogic::requests() {
    Lock lock(mutex_);
    std::vector<RequestEntry> out;
    for (const auto& [person, request] : state_.store.requests) {
        // A declined incoming request is hidden, while an outgoing one that was declined stays
        // listed with its flag so that the caller can show the refusal.
        if (request.gone || (request.incoming && request.declined)) continue;
        out.push_back({person, request.name, request.incoming, request.declined, request.delivered, request.made});
    }
    std::stable_sort(out.begin(), out.end(), [](const RequestEntry& a, const RequestEntry& b) { return a.made < b.made; });
    return out;
}

bool PeopleLogic::is_friend_locked_(const PersonId& person) const {
    auto found = state_.store.friends.find(person);
    return found != state_.store.friends.end() && !found->second.removed;
}

bool PeopleLogic::is_friend(const PersonId& person) {
    Lock lock(mutex_);
    return is_friend_locked_(person);
}

std::string PeopleLogic::link() {
    Lock lock(mutex_);
    return format_link("u", state_.key.person_id().bytes, state_.store.link);
}

// Replaces the secret in the person link, so link gives a different text from now on.
void PeopleLogic::reset_link() {
    Lock lock(mutex_);
    random_bytes(libkvel::MutableByteView(state_.store.link.data(), state_.store.link.size()));
    state_.store.link_at = next_time(state_.store.link_at);
    store_changed(lock);
}

void PeopleLogic::set_name(std::string_view name) {
    Lock lock(mutex_);
    std::string cleaned = clean_text(name);
    // Compares the cleaned form, so a name that differs only in what cleaning takes out causes no
    // save and no messages.
    if (cleaned == state_.store.name) return;
    state_.store.name = std::move(cleaned);
    state_.store.name_at = next_time(state_.store.name_at);
    save_locked();
    // Connected peers learn the name from the hello, so a fresh one goes to each of them.
    hello_all_locked();
    sync_devices_locked();
}

std::string PeopleLogic::name() {
    Lock lock(mutex_);
    return state_.store.name;
}

PersonId PeopleLogic::person() {
    Lock lock(mutex_);
    return state_.key.person_id();
}

size_t PeopleLogic::friend_entries() {
    Lock lock(mutex_);
    return state_.store.friends.size();
}

void PeopleLogic::save() {
    Lock lock(mutex_);
    const uint64_t number = save_locked();
    // The saver's snapshot needs this mutex, so waiting with it held would block the very write
    // being waited for.
    lock.unlock();
    saver_.wait_for(number);
}

void PeopleLogic::save_key() {
    Lock lock(mutex_);
    save_key_locked();
}

uint64_t PeopleLogic::save_locked() {
    // Only marked: the saver's thread takes the snapshot and waits for the
    // disk.
    if (config_.folder.empty() || !saving_) return 0;
    return saver_.save();
}

void PeopleLogic::save_key_locked() {
    // Does not look at saving_: that flag protects people.json only, and the key is still written.
    if (config_.folder.empty()) return;
    if (!write_person_key_file(state_.key, in_folder(config_.folder, "person.key")))
        KVEL_WARN("people", "the person's key not kept");
}

void PeopleLogic::refresh_locked() { refresh_topics(state_, node_, std::chrono::steady_clock::now()); }

void PeopleLogic::refresh() {
    Lock lock(mutex_);
    refresh_locked();
    changed_after(lock);
}

// The table is keyed by device, so this scans all of it; one person may have several devices
// connected, or none.
std::vector<libkvel::PeerId> PeopleLogic::devices_of_locked(const PersonId& person) const {
    std::vector<libkvel::PeerId> out;
    for (const auto& [peer, device] : state_.devices)
        if (device.person == person) out.push_back(peer);
    return out;
}

std::vector<libkvel::PeerId> PeopleLogic::devices_of(const PersonId& person) {
    Lock lock(mutex_);
    return devices_of_locked(person);
}

void PeopleLogic::hello_all_locked() {
    if (state_.devices.empty()) return;
    // Built once, since the same bytes go to each peer.
    const libkvel::Bytes hello = hello_message(state_.key, node_.own_id(), state_.store);
    for (const auto& entry : state_.devices) node_.send(entry.first, view(hello));
}

// Sends the store to the person's own other devices that are connected. Nothing goes out if there
// are none or if no message could be made from the store.
void PeopleLogic::sync_devices_locked() {
    const std::vector<libkvel::PeerId> own = devices_of_locked(state_.key.person_id());
    if (own.empty()) return;
    const auto message = sync_message(state_.store);
    if (!message) return;
    for (const libkvel::PeerId& device : own) node_.send(device, view(*message));
}

void PeopleLogic::enter_device(const libkvel::PeerId& peer, const PersonId& person, std::string_view name) {
    Lock lock(mutex_);
    // Replaces what was held for this peer, including the person it stood for.
    state_.devices[peer] = DeviceEntry{person, clean_text(name)};
}

// Clears what is kept per peer and calls changed only if something visible moved: a friend's last
// device went away, or the peer was present in a group's room.
void PeopleLogic::on_peer_closed(const libkvel::PeerId& peer) {
    Lock lock(mutex_);
    bool changed = false;
    auto device = state_.devices.find(peer);
    if (device != state_.devices.end()) {
        // Copied before the erase, which destroys the entry it comes from.
        const PersonId person = device->second.person;
        state_.devices.erase(device);
        if (is_friend_locked_(person) && devices_of_locked(person).empty()) changed = true;
    }
    // Only the waiting device is forgotten; the window stays open, so another may still ask.
    if (state_.pairing.open && state_.pairing.asking == peer) state_.pairing.asking.reset();
    device_groups_.erase(peer);
    checked_certificates_.erase(peer);
    hello_budgets_.erase(peer);
    for (auto group = here_table_.begin(); group != here_table_.end();) {
        if (group->second.erase(peer) != 0) changed = true;
        // Groups with nobody left are dropped; erase returns the next iterator, as the erased one
        // can no longer be advanced.
        group = group->second.empty() ? here_table_.erase(group) : std::next(group);
    }
    if (changed) changed_after(lock);
}

// Opens a new pairing window with a fresh secret, forgetting any earlier asking or given device.
// With the default of 600 seconds the deadline is ten minutes from now.
std::string PeopleLogic::make_device_link() {
    Lock lock(mutex_);
    random_bytes(libkvel::MutableByteView(state_.pairing.secret.data(), state_.pairing.secret.size()));
    state_.pairing.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(config_.pairing_seconds);
    state_.pairing.asking.reset();
    state_.pairing.given.reset();
    state_.pairing.open = true;
    // After the window is set, because the topics are worked out from the state.
    refresh_locked();
    return format_link("d", state_.key.person_id().bytes, state_.pairing.secret);
}

void PeopleLogic::cancel_device_link() {
    Lock lock(mutex_);
    // A device still waiting for a decision is told no; with none waiting, the window just closes.
    if (state_.pairing.open && state_.pairing.asking) node_.send(*state_.pairing.asking, view(write_pairing_refused()));
    state_.pairing.open = false;
    state_.pairing.asking.reset();
    refresh_locked();
}

// Answers the device now asking and does nothing if the window is closed or nobody asks. A yes
// hands over the key and store; a no, or a store too large to send, ends in a refusal and a closed
// window.
void PeopleLogic::allow_device(bool allowed) {
    Lock lock(mutex_);
    PairingWindow& pairing = state_.pairing;
    if (!pairing.open || !pairing.asking) return;
    // A copy, because resetting pairing.asking below would destroy the value it holds.
    const libkvel::PeerId asking = *pairing.asking;
    if (allowed) {
        if (auto handover = handover_message(state_.key, state_.store)) {
            node_.send(asking, view(*handover));
            KVEL_INFO("people", "device " << asking.short_hex() << " given the person");
            // The device moves from asking to given and the window is left open, unlike after a
            // refusal.
            pairing.given = asking;
            pairing.asking.reset();
            return;
        }
        // The store no longer fits one message, so the device cannot be given
        // the person: it is told no rather than left waiting.
        KVEL_WARN("people", "device " << asking.short_hex()
                                      << " refused: the people store is too large to hand over");
    }
    node_.send(asking, view(write_pairing_refused()));
    pairing.open = false;
    pairing.asking.reset();
    refresh_locked();
}

// Success means that the wish to join is recorded and any connected device of that person has been
// asked, not that this device has joined.
Result<void> PeopleLogic::join_as_device(std::string_view link) {
    const auto parsed = parse_person_link(link);
    if (!parsed || parsed->kind != 1) return ErrorCode::InvalidArgument;
    Lock lock(mutex_);
    if (parsed->person == state_.key.person_id()) return ErrorCode::InvalidArgument;
    state_.joining = JoiningState{true, parsed->person, parsed->secret};
    refresh_locked();
    const libkvel::PeerId own = node_.own_id();
    for (const libkvel::PeerId& device : devices_of_locked(parsed->person)) {
        // The tag is derived from the secret and both device ids, so each receiver gets its own;
        // the ask carries the tag rather than the secret.
        const ChannelTag tag = people_channel_tag(parsed->secret, kTagPair, own, device);
        node_.send(device, view(write_pairing_ask(tag, config_.device_name)));
    }
    return {};
}

DeviceCertificate PeopleLogic::certify_device(const libkvel::PeerId& node) {
    Lock lock(mutex_);
    DeviceCertificate certificate = make_certificate(state_.key, node);
    // Taken from the store after the certificate is made; befriend_member uses this value as the
    // request's secret.
    certificate.room = state_.store.room;
    return certificate;
}

std::string PeopleLogic::backup() {
    Lock lock(mutex_);
    // Key text first, then the store, in the order restore expects. Both are read under one lock,
    // so they belong to the same person.
    return person_key_text(state_.key) + people_json_text(state_.store, true) + "\n";
}

// Takes the text that backup makes. Without a readable key nothing changes; without a readable
// store the key alone is restored, and the store is kept for the same person or started fresh for
// another.
Result<void> PeopleLogic::restore(std::string_view text) {
    auto key = read_person_key(text);
    if (!key) return ErrorCode::InvalidArgument;
    std::optional<PeopleStore> read;
    const size_t first = text.find('\n');
    // The store begins after the second line break: in "ab\ncd\n{}" the breaks are at 2 and 5, so
    // it starts at 6. With fewer than two breaks there is no store part.
    const size_t second = first == std::string_view::npos ? first : text.find('\n', first + 1);
    // Needed from here on, since reading the store also uses the one now held.
    Lock lock(mutex_);
    if (second != std::string_view::npos) read = read_people(text.substr(second + 1), &state_.store);
    if (key->person_id() == state_.key.person_id()) {
        if (read) {
            // The held store is merged into the one read, and the result then takes its place.
            merge_people(*read, state_.store);
            state_.store = std::move(*read);
        }
    } else {
        // Another person: nothing of this one may carry over, and what it
        // held on disk is kept aside rather than lost.
        if (!config_.folder.empty()) {
            // One time for both copies, so the old key and old store carry the same suffix and can
            // be matched.
            const uint64_t now = now_seconds();
            keep_copy(in_folder(config_.folder, "person.key"), now);
            // The file may lag behind the store by a write still due: the
            // store itself is kept, unless the file is one this run never
            // writes over.
            const std::string people = in_folder(config_.folder, "people.json");
            if (saving_) {
                std::string kept = people_json_text(state_.store, true);
                keep_text(people, kept, now);
                // The text holds the whole store, so it is wiped before its memory is freed.
                libkvel::secure_zero(kept.data(), kept.size());
            } else {
                keep_copy(people, now);
            }
        }
        state_.store = read ? std::move(*read) : new_store(state_.store.name);
    }
    // Comes after the copies are made: keep_copy has to read the old person.key before
    // save_key_locked writes over it.
    state_.key = *key;
    save_key_locked();
    save_locked();
    refresh_locked();
    // Peers still know this device by the earlier hello, so they are sent one made with the
    // restored key and store.
    hello_all_locked();
    changed_after(lock);
    return {};
}

std::string PeopleLogic::home_path() const { return config_.folder.empty() ? std::string() : config_.folder + "/home"; }

}  // namespace tolvenbridge
