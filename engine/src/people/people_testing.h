#pragma once

// What the people folder's tests, benchmarks and fuzz targets share: the
// known-answer files in testdata/ and fixed keys. For tests only.

#include <cstdio>
#include <fstream>
#include <optional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "engine/src/people/person_key.h"
#include "libkvel/security/test_support.h"

namespace tolvenbridge::testing {

using libkvel::test_support::from_hex;
using libkvel::test_support::to_hex;

// Tests know the source tree; benchmarks, which do not, use the rest.
#ifdef TB_SOURCE_DIR
inline std::string testdata_path(const std::string& name) {
    return std::string(TB_SOURCE_DIR) + "/engine/src/people/testdata/" + name;
}

// "name value" lines; '#' starts a comment line.
inline std::map<std::string, std::string> read_answers(const std::string& name) {
    std::ifstream in(testdata_path(name));
    if (!in) throw std::runtime_error("cannot open " + name);
    std::map<std::string, std::string> answers;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string key, value;
        fields >> key >> value;
        answers[key] = value;
    }
    return answers;
}
#endif

template <size_t N>
std::array<uint8_t, N> array_of_hex(std::string_view text) {
    const libkvel::Bytes bytes = from_hex(text);
    if (bytes.size() != N) throw std::invalid_argument("wrong hex length");
    std::array<uint8_t, N> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// What a shell command printed, or no value when it could not run or failed
// (the program is missing): the caller skips its comparison then.
inline std::optional<std::string> command_output(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char chunk[256];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
    if (::pclose(pipe) != 0) return std::nullopt;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// A key from a seed of one repeated byte, so tests can tell keys apart.
inline PersonKey fixed_person_key(uint8_t fill) {
    EddsaSeed seed;
    seed.fill(fill);
    return key_from_seed(seed);
}

}  // namespace tolvenbridge::testing

#include "engine/src/people/people_store.h"

namespace tolvenbridge::testing {

inline PersonId person_of(uint8_t fill) { return fixed_person_key(fill).person_id(); }

template <size_t N>
std::array<uint8_t, N> filled(uint8_t fill) {
    std::array<uint8_t, N> out{};
    out.fill(fill);
    return out;
}

// Entries written as a log's bytes exactly as given: any order, repeats
// kept, none checked; what a peer may send.
inline libkvel::Bytes group_log_bytes(const std::vector<GroupChange>& entries) {
    libkvel::Bytes out = {1};
    const auto u32 = [&out](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
    };
    const auto u16 = [&out](uint16_t v) {
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
    };
    u32(static_cast<uint32_t>(entries.size()));
    for (const GroupChange& change : entries) {
        append_u64_be(out, change.sequence);
        u16(change.kind);
        u16(change.aux);
        u32(static_cast<uint32_t>(change.payload.size()));
        out.insert(out.end(), change.payload.begin(), change.payload.end());
        out.insert(out.end(), change.signature.begin(), change.signature.end());
    }
    return out;
}

// A group made by the holder of the key of seed `fill`, named and with one
// membership entry naming `members` and the proof of `secret`.
inline GroupRecord made_group(uint8_t fill, const Secret16& secret, const std::vector<PersonId>& members) {
    const PersonKey key = fixed_person_key(fill);
    GroupRecord group;
    group.id = key.public_key;
    group.secret = secret;
    group.key = key.seed;
    sign_group_change(group.log, key, kGroupChangeName, libkvel::as_bytes("Gruppe \xc3\xa4\xe2\x82\xac"));
    sign_group_change(group.log, key, kGroupChangeMembership,
                      write_membership(group_secret_proof(group.id, secret), members));
    group.members.insert(members.begin(), members.end());
    group.since = 1'700'000'100;
    group.at = 1'700'000'200;
    return group;
}

// A store with something of every kind: friends with and without a
// presence token, incoming and outgoing requests, a group made here (key,
// previous secret) and one joined (no key), names with multi-byte
// characters.
inline PeopleStore sample_store() {
    PeopleStore store;
    store.name = "J\xc3\xb6rg \xf0\x9f\x98\x80";
    store.name_at = 1'700'000'000;
    store.link = filled<16>(0x11);
    store.link_at = 1'700'000'001;
    store.room = filled<16>(0x22);
    store.room_at = 1'700'000'002;
    store.friends[person_of(0x41)] = FriendRecord{"Ana", filled<32>(0x51), {}, 10, 20, false};
    store.friends[person_of(0x42)] = FriendRecord{"\xe6\x9d\x8e\xe9\x9b\xb7", filled<32>(0x52), filled<16>(0x62), 11,
                                                  21, true};
    store.requests[person_of(0x43)] = RequestRecord{"Bo", true, false, 0, {}, 30, 31, false, false};
    store.requests[person_of(0x44)] = RequestRecord{"Cy", false, true, 1, filled<16>(0x74), 32, 33, true, true};
    GroupRecord made = made_group(0x45, filled<16>(0x85), {person_of(0x41), person_of(0x42)});
    made.previous = filled<16>(0x95);
    store.groups[made.id] = std::move(made);
    GroupRecord joined = made_group(0x46, filled<16>(0x86), {person_of(0x43)});
    joined.key.reset();
    joined.left = true;
    store.groups[joined.id] = std::move(joined);
    return store;
}

// Every field, group logs compared entry by entry.
inline bool same_group(const GroupRecord& a, const GroupRecord& b) {
    return a.id == b.id && a.secret == b.secret && a.previous == b.previous && a.key == b.key &&
           a.log.entries() == b.log.entries() && a.members == b.members && a.since == b.since && a.at == b.at &&
           a.left == b.left;
}

inline bool same_store(const PeopleStore& a, const PeopleStore& b) {
    if (a.name != b.name || a.name_at != b.name_at || a.link != b.link || a.link_at != b.link_at ||
        a.room != b.room || a.room_at != b.room_at || a.friends != b.friends || a.requests != b.requests ||
        a.groups.size() != b.groups.size()) {
        return false;
    }
    for (auto x = a.groups.begin(), y = b.groups.begin(); x != a.groups.end(); ++x, ++y) {
        if (x->first != y->first || !same_group(x->second, y->second)) return false;
    }
    return true;
}

}  // namespace tolvenbridge::testing

#include <mutex>
#include <vector>

#include "engine/src/people/people_node.h"
#include "engine/src/people/people_wire.h"

namespace tolvenbridge::testing {

inline libkvel::PeerId peer_of(uint8_t fill) {
    libkvel::PeerId id;
    id.bytes.fill(fill);
    return id;
}

// A home node that records what the people logic hands it; counts are set
// by the test.
class RecordingNode : public PeopleNode {
public:
    struct Sent {
        libkvel::PeerId peer;
        libkvel::Bytes message;
    };
    libkvel::PeerId own = peer_of(0xEE);
    bool rendezvous = true;
    bool dht = true;
    std::map<std::string, uint64_t> holders;
    std::vector<libkvel::PeerId> servers;

    libkvel::PeerId own_id() const override { return own; }
    void send(const libkvel::PeerId& peer, libkvel::ByteView message) override {
        std::lock_guard lock(mutex_);
        sent_.push_back({peer, libkvel::Bytes(message.begin(), message.end())});
    }
    bool has_rendezvous() const override { return rendezvous; }
    uint64_t key_holder(const std::string& topic) const override {
        auto found = holders.find(topic);
        return found == holders.end() ? 0 : found->second;
    }
    void set_keys(const std::vector<std::string>& topics) override {
        std::lock_guard lock(mutex_);
        keys_ = topics;
        ++refreshes_;
    }
    void watch_keys(const std::vector<std::string>& topics) override {
        std::lock_guard lock(mutex_);
        watched_ = topics;
    }
    bool has_dht() const override { return dht; }
    void set_topics(const std::vector<std::string>& topics) override {
        std::lock_guard lock(mutex_);
        dht_ = topics;
    }
    bool is_server(const libkvel::PeerId& peer) const override {
        return std::find(servers.begin(), servers.end(), peer) != servers.end();
    }

    std::vector<Sent> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    // The kinds sent to one peer, in order.
    std::vector<PeopleKind> kinds_to(const libkvel::PeerId& peer) const {
        std::vector<PeopleKind> out;
        for (const Sent& s : sent())
            if (s.peer == peer)
                if (auto kind = people_message_kind(s.message)) out.push_back(*kind);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        cleared_ += sent_.size();
        sent_.clear();
    }
    // What was sent from the `from`-th message on, counting the cleared ones.
    std::vector<Sent> sent_from(size_t from, size_t& total) const {
        std::lock_guard lock(mutex_);
        total = cleared_ + sent_.size();
        const size_t start = from > cleared_ ? from - cleared_ : 0;
        return start >= sent_.size() ? std::vector<Sent>{}
                                     : std::vector<Sent>(sent_.begin() + static_cast<std::ptrdiff_t>(start), sent_.end());
    }
    std::vector<std::string> keys() const {
        std::lock_guard lock(mutex_);
        return keys_;
    }
    std::vector<std::string> watched() const {
        std::lock_guard lock(mutex_);
        return watched_;
    }
    std::vector<std::string> dht_list() const {
        std::lock_guard lock(mutex_);
        return dht_;
    }
    size_t refreshes() const {
        std::lock_guard lock(mutex_);
        return refreshes_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
    size_t cleared_ = 0;
    std::vector<std::string> keys_, watched_, dht_;
    size_t refreshes_ = 0;
};

}  // namespace tolvenbridge::testing

#include <deque>
#include <memory>

#include "engine/src/core/clock.h"
#include "engine/src/people/people_logic.h"

namespace tolvenbridge::testing {

// A clock that moves only when the test says so.
class ManualClock : public Clock {
public:
    ClockTime now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void advance(std::chrono::microseconds by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }

private:
    mutable std::mutex mutex_;
    ClockTime now_{std::chrono::seconds(1'000'000)};
};

// One device of a person on a recording node, with every handler call
// recorded in order.
struct FakeDevice {
    FakeDevice(uint8_t person, uint8_t node_fill, PeopleStore store = new_store("me"), std::string folder = {},
               int64_t pairing_seconds = 600)
        : logic(config(std::move(folder), pairing_seconds), handlers(), fixed_person_key(person), std::move(store),
                node) {
        node.own = peer_of(node_fill);
    }
    PeopleLogicConfig config(std::string folder, int64_t pairing_seconds) {
        PeopleLogicConfig c{std::move(folder), "device", pairing_seconds};
        c.clock = &clock;
        return c;
    }
    PeopleHandlers handlers() {
        PeopleHandlers h;
        h.changed = [this] { ++changes; };
        h.device_asks = [this](const std::string& name) { asks.push_back(name); };
        h.device_joined = [this](bool joined) { this->joined.push_back(joined); };
        h.incoming_ring = [this](const Ring& ring) { incoming.push_back(ring); };
        h.ring_ended = [this](const Ring& ring, RingEnd end) { ended.emplace_back(ring, end); };
        h.group_shared = [this](const Group& group, const Group::Here& here) { shared.emplace_back(group, here); };
        h.friend_news = [this](const PersonId& person, const std::string&, FriendNews what) {
            news.emplace_back(person, what);
        };
        return h;
    }
    libkvel::PeerId id() const { return node.own; }
    libkvel::Bytes hello() {
        std::lock_guard lock(logic.mutex());
        return hello_message(logic.state_locked().key, node.own, logic.state_locked().store);
    }
    // Runs f on the state with the lock held.
    template <typename F>
    auto with_state(F&& f) {
        std::lock_guard lock(logic.mutex());
        return f(logic.state_locked());
    }

    ManualClock clock;
    RecordingNode node;
    int changes = 0;
    std::vector<std::string> asks;
    std::vector<bool> joined;
    std::vector<Ring> incoming;
    std::vector<std::pair<Ring, RingEnd>> ended;
    std::vector<std::pair<Group, Group::Here>> shared;
    std::vector<std::pair<PersonId, FriendNews>> news;
    PeopleLogic logic;
};

// Carries what fake devices send to each other, in the order sent, until
// nothing is left; messages to a node nobody plays are dropped.
class FakeNet {
public:
    void add(FakeDevice& device) { devices_.push_back({&device, 0}); }
    // Both say hello, as a link that comes up does.
    void link(FakeDevice& a, FakeDevice& b) {
        a.logic.on_message(b.id(), b.hello());
        b.logic.on_message(a.id(), a.hello());
    }
    // Both on the net, linked, and everything carried.
    void meet(FakeDevice& a, FakeDevice& b) {
        add(a);
        add(b);
        link(a, b);
        run();
    }
    // Delivers until quiet; the count of messages carried.
    size_t run(size_t limit = 10'000) {
        size_t carried = 0;
        for (bool moved = true; moved && carried < limit;) {
            moved = false;
            for (auto& [device, seen] : devices_) {
                size_t total = 0;
                const std::vector<RecordingNode::Sent> sent = device->node.sent_from(seen, total);
                for (const RecordingNode::Sent& message : sent) {
                    if (carried == limit) break;
                    moved = true;
                    ++carried;
                    ++seen;
                    for (auto& other : devices_)
                        if (other.first->id() == message.peer) other.first->logic.on_message(device->id(), message.message);
                }
                if (carried < limit) seen = total;
            }
        }
        return carried;
    }
    // Forgets what was sent so far, as if carried.
    void skip() {
        for (auto& [device, seen] : devices_) device->node.sent_from(0, seen);
    }

private:
    std::vector<std::pair<FakeDevice*, size_t>> devices_;
};

}  // namespace tolvenbridge::testing

// Whole services for scenario tests.
#include <algorithm>

#include "engine/src/people/people_service.h"

namespace tolvenbridge::testing {

// What one service's handlers were called with, from whichever thread.
struct Heard {
    std::mutex mutex;
    std::vector<std::pair<PersonId, FriendNews>> news;
    std::vector<std::string> asks;
    std::vector<bool> joined;
    std::vector<Ring> incoming;
    std::vector<std::pair<Ring, RingEnd>> ended;
    std::vector<std::pair<Group, Group::Here>> shared;

    template <typename F>
    auto read(F&& f) {
        std::lock_guard lock(mutex);
        return f(*this);
    }
    PeopleHandlers handlers() {
        PeopleHandlers h;
        h.friend_news = [this](const PersonId& p, const std::string&, FriendNews n) {
            std::lock_guard lock(mutex);
            news.emplace_back(p, n);
        };
        h.device_asks = [this](const std::string& name) {
            std::lock_guard lock(mutex);
            asks.push_back(name);
        };
        h.device_joined = [this](bool j) {
            std::lock_guard lock(mutex);
            joined.push_back(j);
        };
        h.incoming_ring = [this](const Ring& r) {
            std::lock_guard lock(mutex);
            incoming.push_back(r);
        };
        h.ring_ended = [this](const Ring& r, RingEnd e) {
            std::lock_guard lock(mutex);
            ended.emplace_back(r, e);
        };
        h.group_shared = [this](const Group& g, const Group::Here& here) {
            std::lock_guard lock(mutex);
            shared.emplace_back(g, here);
        };
        return h;
    }
    // The service heard that this person asks to be its friend.
    bool asked_by(const PersonId& person) {
        return read([&](Heard& h) {
            return std::find(h.news.begin(), h.news.end(), std::make_pair(person, FriendNews::asks)) != h.news.end();
        });
    }
    std::optional<RingEnd> last_end() {
        return read([](Heard& h) -> std::optional<RingEnd> {
            if (h.ended.empty()) return std::nullopt;
            return h.ended.back().second;
        });
    }
};

// A service on its own folder that stays on this machine: bound to
// loopback, no network watch, no DHT, no built-in servers, meeting through
// `server` alone.
inline PeopleConfig loopback_people(std::string folder, const std::string& name, const ServerAddress& server) {
    PeopleConfig config;
    config.folder = std::move(folder);
    config.bind = "127.0.0.1";
    config.watch_network = false;
    config.use_dht = false;
    config.name = name;
    config.device_name = name + " device";
    config.servers = {server};
    return config;
}

}  // namespace tolvenbridge::testing
