#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <tuple>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/core/result.h"
#include "engine/src/people/certificate.h"
#include "engine/src/people/people_node.h"
#include "engine/src/people/people_topics.h"
#include "engine/src/people/people_wire.h"

// The people service's state and operations, apart from the home node they
// run on: friends and requests, the person's other devices, pairing and
// backups. One mutex guards everything; handlers run after it is released,
// on the thread that did the work.
namespace tolvenbridge {

enum class FriendNews : uint8_t { asks = 0, accepted = 1, declined = 2 };

// A group as the controllers see it, and a member device in its room.
struct Group {
    struct Here {
        PersonId person;
        std::string name;  // what the person's device gave in its hello
        bool sharing = false;
    };
    Id32 id{};
    std::string name;
    std::string link;
    std::array<uint8_t, 16> channel{};
    bool made = false;
    uint64_t since = 0;
    uint64_t present = 0;
    std::vector<Here> here;
};

struct PeopleHandlers {
    std::function<void()> changed;
    std::function<void(const std::string&)> device_asks;
    std::function<void(bool)> device_joined;
    std::function<void(const Ring&)> incoming_ring;
    std::function<void(const Ring&, RingEnd)> ring_ended;
    std::function<void(const Group&, const Group::Here&)> group_shared;
    std::function<void(const PersonId&, const std::string&, FriendNews)> friend_news;
};

// Handler calls collected under the lock and made after it.
struct PeopleEvents {
    bool changed = false;
    std::optional<std::string> device_asks;
    std::optional<bool> device_joined;
    std::vector<Ring> incoming_rings;
    std::vector<std::pair<Ring, RingEnd>> ended_rings;
    std::vector<std::pair<Group, Group::Here>> shared;
    std::vector<std::tuple<FriendNews, std::string, PersonId>> news;
};
void deliver(const PeopleHandlers& handlers, const PeopleEvents& events);

struct FriendEntry {
    PersonId person;
    std::string name;
    std::array<uint8_t, 32> shared{};
    uint64_t since = 0;
    bool online = false;
    bool in_room = false;
};

struct RequestEntry {
    PersonId person;
    std::string name;
    bool incoming = false;
    bool declined = false;
    bool delivered = false;
    uint64_t made = 0;
};

struct PeopleLogicConfig {
    std::string folder;  // empty keeps nothing on disk
    std::string device_name;
    int64_t pairing_seconds = 600;
};

// Reads a person or device link: kind 0 for a person link, 1 for a device
// link.
struct ParsedPersonLink {
    int kind = 0;
    PersonId person;
    Secret16 secret{};
};
std::optional<ParsedPersonLink> parse_person_link(std::string_view text);

class PeopleLogic {
public:
    // `saving` false keeps this run from writing people.json: the file on
    // disk could not be read and must not be written over.
    PeopleLogic(PeopleLogicConfig config, PeopleHandlers handlers, PersonKey key, PeopleStore store,
                PeopleNode& node, bool saving = true);

    Result<void> add_friend(std::string_view link);
    Result<void> befriend_member(const DeviceCertificate& certificate, std::string_view name);
    void accept(const PersonId& person);
    void decline(const PersonId& person);
    void remove(const PersonId& person);
    std::vector<FriendEntry> friends();
    std::vector<RequestEntry> requests();
    bool is_friend(const PersonId& person);
    std::string link();
    void reset_link();
    void set_name(std::string_view name);
    std::string name();
    PersonId person();
    void save();
    void save_key();

    std::string make_device_link();
    void cancel_device_link();
    void allow_device(bool allowed);
    Result<void> join_as_device(std::string_view link);
    DeviceCertificate certify_device(const libkvel::PeerId& node);
    std::string backup();
    Result<void> restore(std::string_view text);
    std::string home_path() const;

    // The devices table's own steps, which hello handling and closed links
    // use.
    void enter_device(const libkvel::PeerId& peer, const PersonId& person, std::string_view name);
    void on_peer_closed(const libkvel::PeerId& peer);
    std::vector<libkvel::PeerId> devices_of(const PersonId& person);

    // A watch answer: the topics are refreshed and `changed` called once.
    void refresh();

    // For the service around it: state and lock, taken together.
    std::mutex& mutex() { return mutex_; }
    PeopleState& state_locked() { return state_; }
    size_t friend_entries();

private:
    using Lock = std::unique_lock<std::mutex>;
    Result<void> befriend_locked(const PersonId& person, uint8_t via, const Secret16& secret, std::string_view name);
    std::optional<RequestRecord> make_friend_locked(const PersonId& person, const std::string& name,
                                                    const std::array<uint8_t, 32>& shared);
    void send_answer_locked(const PersonId& person);
    void save_locked();
    void save_key_locked();
    void refresh_locked();
    void sync_devices_locked();
    void hello_all_locked();
    std::vector<libkvel::PeerId> devices_of_locked(const PersonId& person) const;
    void changed_after(Lock& lock);
    // Saves, refreshes the topics, tells the own devices, then `changed`.
    void store_changed(Lock& lock);
    bool is_friend_locked_(const PersonId& person) const;

    PeopleLogicConfig config_;
    PeopleHandlers handlers_;
    PeopleNode& node_;
    bool saving_;
    std::mutex mutex_;
    PeopleState state_;
    // The devices that proved a group, and who is in each group's room.
    std::map<libkvel::PeerId, std::map<Id32, bool>, PeerIdLess> device_groups_;
    std::map<Id32, std::map<libkvel::PeerId, bool, PeerIdLess>> here_table_;
};

}  // namespace tolvenbridge
