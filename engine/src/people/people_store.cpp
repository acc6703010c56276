#include "engine/src/people/people_store.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "engine/src/people/file_text.h"
#include "engine/src/people/person_key.h"
#include "libkvel/core/file_util.h"
#include "libkvel/core/logger.h"
#include "libkvel/crypto/secure_memory.h"

namespace tolvenbridge {
namespace {

using libkvel::Json;

constexpr const char* kCategory = "people";
// Enough for every copy a user could set aside in one second; the loop must
// end even on a folder that refuses every name.
constexpr int kBrokenNameTries = 1000;

// The byte length of the valid UTF-8 sequence that starts text[at], or 0
// when none starts there (a stray continuation, an overlong form, a
// surrogate, a value past U+10FFFF, a cut sequence).
size_t utf8_sequence(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(at);
    size_t length;
    uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
    }
    return length;
}

void put_bytes(Json& object, const char* key, libkvel::ByteView bytes) { object[key] = base64url_encode(bytes); }

// The field readers: a missing member or one of another kind is absent.
const Json* member(const Json::Object& object, std::string_view key) { return object.find(key); }

std::string read_text(const Json::Object& object, std::string_view key) {
    const Json* value = member(object, key);
    return value != nullptr && value->is_string() ? clean_text(value->as_string()) : std::string{};
}

uint64_t read_time(const Json::Object& object, std::string_view key) {
    const Json* value = member(object, key);
    return value != nullptr && value->is_integer() ? value->as_uint64() : 0;
}

bool read_flag(const Json::Object& object, std::string_view key) {
    const Json* value = member(object, key);
    return value != nullptr && value->is_bool() && value->as_bool();
}

template <size_t N>
bool read_bytes(const Json::Object& object, std::string_view key, std::array<uint8_t, N>& out) {
    const Json* value = member(object, key);
    if (value == nullptr || !value->is_string()) return false;
    std::optional<libkvel::Bytes> bytes = base64url_decode(value->as_string(), N);
    if (!bytes) return false;
    std::memcpy(out.data(), bytes->data(), N);
    libkvel::secure_zero(bytes->data(), bytes->size());
    return true;
}

std::optional<Id32> read_id(const Json::Object& object, std::string_view key) {
    const Json* value = member(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return id_from_hex(value->as_string());
}

const Json::Array* read_array(const Json::Object& object, std::string_view key) {
    const Json* value = member(object, key);
    return value != nullptr && value->is_array() ? &value->as_array() : nullptr;
}

void read_friends(const Json::Array& array, PeopleStore& store) {
    for (const Json& element : array) {
        if (!element.is_object()) continue;
        const Json::Object& object = element.as_object();
        const std::optional<Id32> person = read_id(object, "person");
        FriendRecord record;
        if (!person || !read_bytes(object, "shared", record.shared)) continue;
        record.name = read_text(object, "name");
        read_bytes(object, "presence", record.presence);
        record.since = read_time(object, "since");
        record.at = read_time(object, "at");
        record.removed = read_flag(object, "removed");
        store.friends.insert_or_assign(PersonId{*person}, std::move(record));
    }
}

void read_requests(const Json::Array& array, PeopleStore& store) {
    for (const Json& element : array) {
        if (!element.is_object()) continue;
        const Json::Object& object = element.as_object();
        const std::optional<Id32> person = read_id(object, "person");
        if (!person) continue;
        RequestRecord record;
        record.name = read_text(object, "name");
        record.incoming = read_flag(object, "incoming");
        record.declined = read_flag(object, "declined");
        const Json* via = member(object, "via");
        record.via = via != nullptr && via->is_integer() && via->as_uint64() == 1 ? 1 : 0;
        read_bytes(object, "secret", record.secret);
        record.made = read_time(object, "made");
        record.at = read_time(object, "at");
        record.gone = read_flag(object, "gone");
        record.delivered = read_flag(object, "delivered");
        store.requests.insert_or_assign(PersonId{*person}, std::move(record));
    }
}

std::optional<GroupLog> read_log_text(const Id32& id, const std::string& text, const GroupLog* held) {
    // Unpadded base64url of any length but one more than a multiple of 4,
    // which no byte count makes.
    if (text.size() % 4 == 1) return std::nullopt;
    const std::optional<libkvel::Bytes> bytes = base64url_decode(text, text.size() * 3 / 4);
    if (!bytes) return std::nullopt;
    return read_group_log(id, *bytes, held);
}

void read_groups(const Json::Array& array, PeopleStore& store, const PeopleStore* held) {
    for (const Json& element : array) {
        if (!element.is_object()) continue;
        const Json::Object& object = element.as_object();
        const std::optional<Id32> id = read_id(object, "group");
        GroupRecord record;
        if (!id || !read_bytes(object, "secret", record.secret)) continue;
        record.id = *id;
        Secret16 previous{};
        if (read_bytes(object, "previous", previous)) record.previous = previous;
        EddsaSeed seed{};
        if (read_bytes(object, "key", seed)) {
            // A key that does not make this group's id signs for nobody here.
            if (key_from_seed(seed).public_key == *id) record.key = seed;
            libkvel::secure_zero(seed.data(), seed.size());
        }
        if (const Json* log = member(object, "log"); log != nullptr && log->is_string()) {
            const GroupLog* held_log = nullptr;
            if (held != nullptr) {
                if (auto it = held->groups.find(*id); it != held->groups.end()) held_log = &it->second.log;
            }
            if (std::optional<GroupLog> read = read_log_text(*id, log->as_string(), held_log)) {
                record.log = std::move(*read);
            }
        }
        if (const Json::Array* members = read_array(object, "members")) {
            for (const Json& m : *members) {
                if (!m.is_string()) continue;
                if (const std::optional<Id32> person = id_from_hex(m.as_string())) record.members.insert(PersonId{*person});
            }
        }
        record.since = read_time(object, "since");
        record.at = read_time(object, "at");
        record.left = read_flag(object, "left");
        store.groups.insert_or_assign(*id, std::move(record));
    }
}

// Step 6 of a group's merge: a candidate secret becomes current when the
// merged log confirms it and not the current one.
bool take_confirmed_secret(GroupRecord& group, const Secret16& candidate) {
    if (candidate == group.secret) return false;
    if (group_secret_ok(group.log, group.id, group.secret)) return false;
    if (!group_secret_ok(group.log, group.id, candidate)) return false;
    group.previous = group.secret;
    group.secret = candidate;
    return true;
}

bool merge_group(GroupRecord& local, const GroupRecord& received) {
    bool changed = false;
    const Secret16 remembered = local.secret;
    if (received.at > local.at) {
        local.secret = received.secret;
        local.previous = received.previous;
        local.since = received.since;
        local.at = received.at;
        local.left = received.left;
        changed = true;
    }
    if (!local.key && received.key) {
        local.key = received.key;
        changed = true;
    }
    changed |= merge_group_log(local.log, local.id, received.log);
    for (const PersonId& person : received.members) changed |= local.members.insert(person).second;
    changed |= take_confirmed_secret(local, remembered);
    changed |= take_confirmed_secret(local, received.secret);
    changed |= settle_group_secret(local);
    return changed;
}

template <typename Record>
bool merge_newer(std::map<PersonId, Record>& local, const std::map<PersonId, Record>& received) {
    bool changed = false;
    for (const auto& [person, record] : received) {
        auto [it, inserted] = local.try_emplace(person, record);
        if (inserted) {
            changed = true;
        } else if (record.at > it->second.at) {
            it->second = record;
            changed = true;
        }
    }
    return changed;
}

template <size_t N>
void wipe(std::array<uint8_t, N>& bytes) {
    libkvel::secure_zero(bytes.data(), N);
}

}  // namespace

PeopleStore::~PeopleStore() {
    wipe(link);
    wipe(room);
    for (auto& [person, record] : friends) {
        wipe(record.shared);
        wipe(record.presence);
    }
    for (auto& [person, record] : requests) wipe(record.secret);
    for (auto& [id, group] : groups) {
        wipe(group.secret);
        if (group.previous) wipe(*group.previous);
        if (group.key) wipe(*group.key);
    }
}

uint64_t now_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

std::string clean_text(std::string_view text) {
    // Bytes that are no character are dropped as control bytes are: names
    // go into people.json, whose other readers refuse text that is not
    // UTF-8, and onto the screen, which shows a split character as garbage.
    std::string out;
    out.reserve(std::min(text.size(), kNameMaxBytes));
    size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<uint8_t>(text[at]);
        if (lead < 0x20) {
            ++at;
            continue;
        }
        const size_t length = utf8_sequence(text, at);
        if (length == 0) {
            ++at;
            continue;
        }
        if (out.size() + length > kNameMaxBytes) break;
        out.append(text.substr(at, length));
        at += length;
    }
    return out;
}

std::string clean_name(std::string_view text) {
    std::string cleaned = clean_text(text);
    const size_t first = cleaned.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    const size_t last = cleaned.find_last_not_of(' ');
    return cleaned.substr(first, last - first + 1);
}

std::string_view cut_at_character(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text;
    size_t cut = limit;
    // At most three continuation bytes end a character; further back the
    // text is no UTF-8 and the receiver's cleaning drops what is left.
    for (int step = 0; step < 3 && cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80; ++step) --cut;
    return text.substr(0, cut);
}

bool is_zero(libkvel::ByteView bytes) {
    uint8_t any = 0;
    for (const uint8_t b : bytes) any |= b;
    return any == 0;
}

PeopleStore new_store(std::string_view name) {
    PeopleStore store;
    store.name = clean_text(name);
    random_bytes(store.link);
    random_bytes(store.room);
    store.link_at = store.room_at = now_seconds();
    return store;
}

Json write_people(const PeopleStore& store) {
    Json out = Json::object();
    out["version"] = int64_t{1};
    out["name"] = store.name;
    out["name_at"] = store.name_at;
    put_bytes(out, "link", store.link);
    out["link_at"] = store.link_at;
    put_bytes(out, "room", store.room);
    out["room_at"] = store.room_at;
    Json friends = Json::array();
    for (const auto& [person, record] : store.friends) {
        Json f = Json::object();
        f["person"] = hex_of_id(person.bytes);
        f["name"] = record.name;
        put_bytes(f, "shared", record.shared);
        if (!is_zero(record.presence)) put_bytes(f, "presence", record.presence);
        f["since"] = record.since;
        f["at"] = record.at;
        f["removed"] = record.removed;
        friends.push_back(std::move(f));
    }
    out["friends"] = std::move(friends);
    Json requests = Json::array();
    for (const auto& [person, record] : store.requests) {
        Json r = Json::object();
        r["person"] = hex_of_id(person.bytes);
        r["name"] = record.name;
        r["incoming"] = record.incoming;
        r["declined"] = record.declined;
        r["via"] = int64_t{record.via};
        put_bytes(r, "secret", record.secret);
        r["made"] = record.made;
        r["at"] = record.at;
        r["gone"] = record.gone;
        r["delivered"] = record.delivered;
        requests.push_back(std::move(r));
    }
    out["requests"] = std::move(requests);
    Json groups = Json::array();
    for (const auto& [id, record] : store.groups) {
        Json g = Json::object();
        g["group"] = hex_of_id(id);
        put_bytes(g, "secret", record.secret);
        if (record.previous) put_bytes(g, "previous", *record.previous);
        if (record.key) put_bytes(g, "key", *record.key);
        put_bytes(g, "log", write_group_log(record.log));
        Json members = Json::array();
        for (const PersonId& person : record.members) members.push_back(hex_of_id(person.bytes));
        g["members"] = std::move(members);
        g["since"] = record.since;
        g["at"] = record.at;
        g["left"] = record.left;
        groups.push_back(std::move(g));
    }
    out["groups"] = std::move(groups);
    return out;
}

std::string people_json_text(const PeopleStore& store, bool pretty) { return write_people(store).dump(pretty ? 2 : -1); }

Result<void> save_people(const std::string& path, const PeopleStore& store) {
    std::string text = people_json_text(store, true);
    Result<void> written = write_file_atomically(path, libkvel::as_bytes(text));
    libkvel::secure_zero(text.data(), text.size());
    return written;
}

std::optional<PeopleStore> read_people(std::string_view text, const PeopleStore* held) {
    const Json json = Json::parse(text, false);
    if (!json.is_object()) return std::nullopt;
    const Json::Object& object = json.as_object();
    PeopleStore store;
    if (!read_bytes(object, "link", store.link) || !read_bytes(object, "room", store.room)) return std::nullopt;
    store.name = read_text(object, "name");
    store.name_at = read_time(object, "name_at");
    store.link_at = read_time(object, "link_at");
    store.room_at = read_time(object, "room_at");
    if (const Json::Array* friends = read_array(object, "friends")) read_friends(*friends, store);
    if (const Json::Array* requests = read_array(object, "requests")) read_requests(*requests, store);
    if (const Json::Array* groups = read_array(object, "groups")) read_groups(*groups, store, held);
    return store;
}

LoadedPeople load_people(const std::string& path, const PeopleStore* held) {
    FileText file = read_file_text(path);
    if (!file.text) return {file.error == ENOENT ? PeopleFile::Missing : PeopleFile::Unavailable, std::nullopt};
    std::optional<PeopleStore> store = read_people(*file.text, held);
    libkvel::secure_zero(file.text->data(), file.text->size());
    if (!store) return {PeopleFile::Broken, std::nullopt};
    return {PeopleFile::Loaded, std::move(store)};
}

std::optional<std::string> set_aside_broken_people(const std::string& path, uint64_t now) {
    const std::string base = path + ".broken-" + std::to_string(now);
    for (int n = 1; n <= kBrokenNameTries; ++n) {
        const std::string target = n == 1 ? base : base + "-" + std::to_string(n);
        if (libkvel::rename_file(path.c_str(), target.c_str())) {
            KVEL_WARN(kCategory, "the people store " << path << " does not read; set aside as " << target);
            return target;
        }
        if (errno != EEXIST) break;
    }
    KVEL_WARN(kCategory, "the people store " << path << " does not read and could not be set aside");
    return std::nullopt;
}

bool merge_people(PeopleStore& local, const PeopleStore& received) {
    bool changed = false;
    if (received.name_at > local.name_at) {
        local.name = received.name;
        local.name_at = received.name_at;
        changed = true;
    }
    if (received.link_at > local.link_at) {
        local.link = received.link;
        local.link_at = received.link_at;
        changed = true;
    }
    if (received.room_at > local.room_at) {
        local.room = received.room;
        local.room_at = received.room_at;
        changed = true;
    }
    changed |= merge_newer(local.friends, received.friends);
    changed |= merge_newer(local.requests, received.requests);
    for (const auto& [id, group] : received.groups) {
        auto [it, inserted] = local.groups.try_emplace(id, group);
        if (inserted) {
            changed = true;
        } else {
            changed |= merge_group(it->second, group);
        }
    }
    return changed;
}

}  // namespace tolvenbridge
