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
        sent_.clear();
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
    std::vector<std::string> keys_, watched_, dht_;
    size_t refreshes_ = 0;
};

}  // namespace tolvenbridge::testing
