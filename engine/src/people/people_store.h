#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/src/core/result.h"
#include "engine/src/people/group_log.h"
#include "engine/src/people/links.h"
#include "libkvel/core/bytes.h"
#include "libkvel/core/json.h"

// What a person's devices know of people: the own name, link secret and
// room value, the friends, the friend requests and the groups, with the
// people.json text they are kept and sent in. No locking: the people
// service holds its mutex around every read, change, merge and save.
// Times are whole Unix seconds, 0 meaning never; a merge lets the strictly
// newer time win.
namespace tolvenbridge {

inline constexpr size_t kNameMaxBytes = 128;

struct FriendRecord {
    std::string name;
    std::array<uint8_t, 32> shared{};
    Secret16 presence{};  // all zero until the friend's token is learned
    uint64_t since = 0;
    uint64_t at = 0;
    bool removed = false;
    bool operator==(const FriendRecord&) const = default;
};

struct RequestRecord {
    std::string name;
    bool incoming = false;
    bool declined = false;
    uint8_t via = 0;    // 0: the secret came from a person link, 1: from a certificate's room value
    Secret16 secret{};  // outgoing only; zero for an incoming request
    uint64_t made = 0;
    uint64_t at = 0;
    bool gone = false;
    bool delivered = false;
    bool operator==(const RequestRecord&) const = default;
};

struct PeopleStore {
    std::string name;
    uint64_t name_at = 0;
    Secret16 link{};
    uint64_t link_at = 0;
    Secret16 room{};
    uint64_t room_at = 0;
    std::map<PersonId, FriendRecord> friends;
    std::map<PersonId, RequestRecord> requests;
    std::map<Id32, GroupRecord> groups;  // each record's id equals its key

    PeopleStore() = default;
    PeopleStore(const PeopleStore&) = default;
    PeopleStore(PeopleStore&&) = default;
    PeopleStore& operator=(const PeopleStore&) = default;
    PeopleStore& operator=(PeopleStore&&) = default;
    // The secrets it holds are wiped when it goes.
    ~PeopleStore();
};

uint64_t now_seconds();
// Bytes below 0x20 and bytes that form no valid UTF-8 sequence are dropped;
// the rest is cut to at most 128 bytes, ending on a whole character.
std::string clean_text(std::string_view text);
// clean_text, then spaces trimmed at both ends; for group names.
std::string clean_name(std::string_view text);
// The longest prefix of at most `limit` bytes that splits no UTF-8 character.
std::string_view cut_at_character(std::string_view text, size_t limit);
bool is_zero(libkvel::ByteView bytes);

// Fresh link and room values, drawn now.
PeopleStore new_store(std::string_view name);
libkvel::Json write_people(const PeopleStore& store);
// Pretty (indent 2) for the file and backups, compact for messages.
std::string people_json_text(const PeopleStore& store, bool pretty);
// Unavailable when the file cannot be written; the old file is then intact.
Result<void> save_people(const std::string& path, const PeopleStore& store);

// No value for text that is not a JSON object or lacks a readable "link" or
// "room"; damaged entries are dropped one by one. The group logs of `held`
// (a store this device already holds) count as checked, so a log entry
// already held costs no signature check.
std::optional<PeopleStore> read_people(std::string_view text, const PeopleStore* held = nullptr);

enum class PeopleFile : uint8_t {
    Loaded,
    Missing,      // no file: the service starts a new store
    Unavailable,  // the file exists but cannot be opened or read: never write over it
    Broken,       // the file reads but is no store: set it aside before saving a new one
};
struct LoadedPeople {
    PeopleFile outcome = PeopleFile::Missing;
    std::optional<PeopleStore> store;  // only when Loaded
};
LoadedPeople load_people(const std::string& path, const PeopleStore* held = nullptr);
// Renames a file that does not read to "<path>.broken-<now>" (or, when that
// exists, "<path>.broken-<now>-2" and on), never over an earlier copy, and
// logs WARN. The new name, or no value when nothing could be renamed.
std::optional<std::string> set_aside_broken_people(const std::string& path, uint64_t now);

// Merges a store received from another own device; true when anything
// changed. Nothing is ever deleted. Logs of `received` read for the same
// groups (read_people) are not checked again.
bool merge_people(PeopleStore& local, const PeopleStore& received);

}  // namespace tolvenbridge
