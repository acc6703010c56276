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

#include "engine/src/core/clock.h"
#include "engine/src/core/result.h"
#include "engine/src/people/certificate.h"
#include "engine/src/people/people_node.h"
#include "engine/src/people/people_saver.h"
#include "engine/src/people/people_topics.h"
#include "engine/src/people/people_wire.h"

// The people service's state and operations, apart from the home node they
// run on: friends and requests, the person's other devices, pairing and
// backups, rings and groups. One mutex guards everything; handlers run after it is released,
// on the thread that did the work. The sources are split by concern:
// people_logic.cpp friends, requests and devices; people_reception.cpp what
// arrives on the channel; people_rings.cpp rings and their expiry;
// people_groups.cpp group operations and the own here state.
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
    int64_t ring_timeout_ms = 45000;
    // Ring deadlines and the hello rate are read from it; tests hand their own.
    const Clock* clock = &SteadyClock::instance();
    // How people.json is written; tests hold a write at a gate. Empty:
    // save_people.
    PeopleSaver::Write write_store = {};
};

// What one peer may make this device hold or do; past each bound the
// message that would grow it is dropped.
inline constexpr size_t kGroupMembersMax = 1024;
inline constexpr size_t kOpenIncomingRequestsMax = 256;
inline constexpr size_t kIncomingRingsPerPersonMax = 8;
inline constexpr size_t kIncomingRingsMax = 64;
inline constexpr int kHellosPerSecondMax = 4;

// How long the worker waits in one go for a deadline: whole milliseconds,
// rounded up, at most one day.
std::chrono::milliseconds ring_wait(ClockTime now, ClockTime deadline);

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
    // Returns once the store as it is now is on disk; the People mutex is
    // not held while it waits. Every other change is written behind the
    // call that made it.
    void save();
    // Returns once every change made before the call is on disk.
    void wait_for_saves() { saver_.flush(); }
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

    // Everything that arrives on the people channel; handlers run after
    // the lock is released.
    void on_message(const libkvel::PeerId& peer, libkvel::ByteView message);
    // Certificate checks hello handling has made, for tests that count what
    // a peer's hellos cost.
    uint64_t certificate_checks();

    // InvalidArgument unless the person is a friend not removed, the link is
    // 1 to 4096 bytes, and the friend can be reached (a token or a device
    // known). A ring already going out is ended first.
    Result<Ring> ring(const PersonId& person, std::string_view link);
    // An id that is not ringing here does nothing.
    void answer_ring(const Secret16& id, bool accept);
    void hang_up();
    // Incoming rings in id order; the outgoing one.
    std::vector<Ring> rings();
    std::optional<Ring> ringing();
    // The worker's pass: ends every ring whose time is up and delivers what
    // that gives; then the earliest deadline still open, if any.
    std::optional<ClockTime> expire_rings();
    // Called, lock released, whenever a ring may have moved the earliest
    // deadline; the service wakes its worker with it.
    void set_wake(std::function<void()> wake);

    // InvalidArgument for a name that is empty once cleaned.
    Result<Group> make_group(std::string_view name);
    // InvalidArgument for an empty name or a group not held, left or not
    // made here.
    Result<void> rename_group(const Id32& id, std::string_view name);
    // InvalidArgument for text that is no group link.
    Result<Group> join_group(std::string_view link);
    void leave_group(const Id32& id);
    // InvalidArgument for a group not held, left or not made here; keeps at
    // most 126 members, the own person first.
    Result<Group> reset_group_link(const Id32& id);
    void set_here(bool here, std::optional<Id32> group);
    void set_sharing(bool sharing);
    std::optional<Group> group(const Id32& id);
    std::vector<Group> groups();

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
    // The snapshot's number for the saver; 0 when nothing is kept.
    uint64_t save_locked();
    void save_key_locked();
    void refresh_locked();
    void sync_devices_locked();
    void hello_all_locked();
    std::vector<libkvel::PeerId> devices_of_locked(const PersonId& person) const;
    void changed_after(Lock& lock);
    // Saves, refreshes the topics, tells the own devices, then `changed`.
    void store_changed(Lock& lock);
    bool is_friend_locked_(const PersonId& person) const;

    struct OutgoingRing {
        Ring ring;
        ClockTime deadline{};
    };
    struct IncomingRing {
        Ring ring;
        libkvel::PeerId from;
        ClockTime deadline{};
    };
    struct HelloBudget {
        ClockTime window{};
        int count = 0;
    };

    void on_message_locked(const libkvel::PeerId& peer, libkvel::ByteView message, PeopleEvents& events);
    void handle_hello(const libkvel::PeerId& peer, const HelloMessage& hello, PeopleEvents& events);
    void handle_request(const libkvel::PeerId& peer, const PersonId& from, const FriendRequestMessage& request,
                        PeopleEvents& events);
    void handle_answer(const libkvel::PeerId& peer, const PersonId& from, const RequestAnswerMessage& answer,
                       PeopleEvents& events);
    void handle_pairing_ask(const libkvel::PeerId& peer, const PairingAskMessage& ask, PeopleEvents& events);
    void on_handover(const libkvel::PeerId& peer, libkvel::ByteView message);
    void on_store_sync(const libkvel::PeerId& peer, libkvel::ByteView message);
    void handle_presence(const PersonId& from, const PresenceMessage& presence, PeopleEvents& events);
    void handle_ring(const libkvel::PeerId& peer, const PersonId& from, const RingMessage& ring, PeopleEvents& events);
    void handle_ring_answer(const libkvel::PeerId& peer, const PersonId& from, const RingAnswerMessage& answer,
                            PeopleEvents& events);
    void handle_ring_end(const PersonId& from, const RingEndMessage& end, PeopleEvents& events);
    void handle_group(const libkvel::PeerId& peer, const PersonId& from, const GroupMessage& group,
                      PeopleEvents& events);
    void handle_here(const libkvel::PeerId& peer, const PersonId& from, const HereMessage& here, PeopleEvents& events);
    void handle_rekey(const libkvel::PeerId& peer, const PersonId& from, const GroupResetMessage& reset,
                      PeopleEvents& events);
    bool hello_allowed(const libkvel::PeerId& peer);
    void add_members_locked(GroupRecord& group, const std::vector<PersonId>& ids);
    void offer_group_locked(const libkvel::PeerId& peer, const GroupRecord& group);
    void end_ring_locked(uint8_t reason, const std::optional<libkvel::PeerId>& except);
    void set_outgoing_locked(std::optional<OutgoingRing> ring);
    std::optional<ClockTime> next_deadline_locked() const;
    void forget_group_peers_locked(const Id32& id);
    void tell_here_locked(const Id32& id);
    std::vector<Group::Here> here_list_locked(const Id32& id) const;
    Group group_entry_locked(const GroupRecord& group) const;
    std::string group_name_of_link_locked(std::string_view link) const;
    void finish(Lock& lock, const PeopleEvents& events, bool wake);

    PeopleLogicConfig config_;
    PeopleHandlers handlers_;
    PeopleNode& node_;
    bool saving_;
    std::mutex mutex_;
    PeopleState state_;
    // The devices that proved a group, and who is in each group's room.
    std::map<libkvel::PeerId, std::map<Id32, bool>, PeerIdLess> device_groups_;
    std::map<Id32, std::map<libkvel::PeerId, bool, PeerIdLess>> here_table_;
    std::optional<OutgoingRing> outgoing_;
    std::map<Secret16, IncomingRing> incoming_;
    // The certificate each peer's last checked hello carried, and how many
    // hellos it sent in the current second.
    std::map<libkvel::PeerId, libkvel::Bytes, PeerIdLess> checked_certificates_;
    std::map<libkvel::PeerId, HelloBudget, PeerIdLess> hello_budgets_;
    uint64_t certificate_checks_ = 0;
    std::function<void()> wake_;
    // Last, so it goes first: what is still due is written, from the state
    // it snapshots, before that state is freed.
    PeopleSaver saver_;
};

}  // namespace tolvenbridge
