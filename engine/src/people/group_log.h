#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/src/people/eddsa.h"
#include "engine/src/people/links.h"
#include "engine/src/people/person_key.h"
#include "libkvel/core/bytes.h"

// A group's change log: entries signed by the group key (whose public key is
// the group id) that carry the group's name and membership. No locking: the
// people service calls these with its own mutex held.
namespace tolvenbridge {

inline constexpr size_t kGroupLogMaxEntries = 4096;
inline constexpr size_t kGroupPayloadMax = 4096;
inline constexpr size_t kMembershipMaxCount = 126;
inline constexpr uint16_t kGroupChangeName = 1;
inline constexpr uint16_t kGroupChangeMembership = 2;

struct GroupChange {
    uint64_t sequence = 0;
    uint16_t kind = 0;
    uint16_t aux = 1;  // written as 1, read by nobody
    libkvel::Bytes payload;
    EddsaSignature signature{};
    bool operator==(const GroupChange&) const = default;
};

// Entries in log order (sequence, then signature bytes), each one checked
// against the group id when it came in. The log remembers that id, so that
// merging a log read for the same group checks nothing a second time.
class GroupLog {
public:
    const std::vector<GroupChange>& entries() const { return entries_; }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

private:
    // The log functions' own access: entries go in only once checked.
    friend struct GroupLogEdit;
    std::vector<GroupChange> entries_;
    std::optional<Id32> checked_for_;
    bool mixed_ = false;  // entries were checked against more than one id
};

struct Membership {
    std::array<uint8_t, 32> proof{};
    std::vector<PersonId> members;
};

struct GroupRecord {
    Id32 id{};
    Secret16 secret{};
    std::optional<Secret16> previous;
    std::optional<EddsaSeed> key;  // only in the store of the group's maker
    GroupLog log;
    std::set<PersonId> members;
    uint64_t since = 0;
    uint64_t at = 0;
    bool left = false;
};

libkvel::Bytes group_change_message(const Id32& group_id, const GroupChange& change);
// Takes the next sequence, cuts the payload to 4096 bytes, signs with the
// group key and inserts; the entry is returned.
GroupChange sign_group_change(GroupLog& log, const PersonKey& group_key, uint16_t kind, libkvel::ByteView payload,
                              uint16_t aux = 1);
// False for a payload over 4096 bytes, a full log, a duplicate (same
// sequence and signature) or a signature that does not hold.
bool insert_group_change(GroupLog& log, const Id32& group_id, GroupChange change);
// True when at least one entry of other went in. Entries other holds at a
// place (sequence and signature) the log already fills are left out; when
// the rest would take the log past 4096 entries nothing goes in. The rest
// is merged in one pass.
bool merge_group_log(GroupLog& log, const Id32& group_id, const GroupLog& other);

enum class LogMerge : uint8_t {
    unreadable,  // malformed bytes, or a new entry whose signature fails
    unchanged,   // nothing the log lacks, or more than would fit beside it
    merged,
};
// A log received from a peer, merged into the held one. It is sorted once
// and compared with the held entries before anything is checked: a log that
// cannot change the held one costs no signature check, and each new entry
// is checked once however often it is repeated. The log is untouched unless
// merged.
LogMerge merge_group_log_bytes(GroupLog& log, const Id32& group_id, libkvel::ByteView bytes);
// No value for malformed bytes or any entry whose signature fails. An entry
// identical in every field to one of held (the log already kept for this
// group) or to one checked earlier in this read is not checked again: a
// member replaying its log costs no signature checks.
std::optional<GroupLog> read_group_log(const Id32& group_id, libkvel::ByteView bytes, const GroupLog* held = nullptr);
libkvel::Bytes write_group_log(const GroupLog& log);

std::string group_name(const GroupLog& log);
std::optional<Membership> latest_membership(const GroupLog& log);
std::optional<Membership> read_membership(libkvel::ByteView payload);
// At most the first 126 ids are written.
libkvel::Bytes write_membership(const std::array<uint8_t, 32>& proof, const std::vector<PersonId>& ids);
// True when the latest valid membership names this secret, or there is none.
bool group_secret_ok(const GroupLog& log, const Id32& group_id, const Secret16& secret);
// Swaps current and previous when the log names the previous one; true then.
bool settle_group_secret(GroupRecord& record);
std::array<uint8_t, 16> channel_key(const Id32& group_id, const Secret16& secret, std::string_view channel);

// Signature checks this thread has made for group changes, for tests and
// benchmarks that count what a read or merge costs.
uint64_t group_signature_checks();

}  // namespace tolvenbridge
