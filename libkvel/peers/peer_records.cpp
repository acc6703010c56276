/*
 * Keeps a table of records keyed by address and moves it to and from JSON text. load() reads the
 * file, has record_of judge each array element, and merges the results into the table; save()
 * copies the table and goes the other way through write_peer_records. The note_ methods update the
 * times and counters by which better ranks records, and prune and select share that ranking and
 * the age test too_old. The constructor only stores the path, so the table stays empty until
 * load() or note_connected fills it. The mutex guards the table, not the file work.
 */
#include "libkvel/peers/peer_records.h"

#include "libkvel/core/file_util.h"
#include "libkvel/core/json.h"
#include "libkvel/core/logger.h"

#include <algorithm>
#include <utility>

namespace libkvel {
namespace {

constexpr const char* kCategory = "peers";

// An unsigned member, 0 when absent; nothing when present but no integer.
std::optional<uint64_t> unsigned_member(const Json::Object& object, std::string_view key) {
    const Json* value = object.find(key);
    if (value == nullptr) return 0;
    if (!value->is_integer()) return std::nullopt;
    return value->as_uint64();
}

// Absent members take their defaults, but a member of the wrong type rejects the whole element.
// The address is checked first because a record without one has no key in the table.
std::optional<PeerRecord> record_of(const Json& element) {
    if (!element.is_object()) return std::nullopt;
    const Json::Object& object = element.as_object();
    std::string ip_text;
    if (const Json* ip = object.find("ip")) {
        if (!ip->is_string()) return std::nullopt;
        ip_text = ip->as_string();
    }
    const std::optional<uint64_t> port = unsigned_member(object, "port");
    if (!port) return std::nullopt;
    const std::optional<IpAddress> ip = IpAddress::parse(ip_text);
    const auto port16 = static_cast<uint16_t>(*port);
    // unsigned_member gives 0 for an absent port, so this one test drops both a missing port and a
    // written 0.
    if (!ip || port16 == 0) return std::nullopt;

    PeerRecord record;
    record.address = Address{*ip, port16};
    if (const Json* id = object.find("id")) {
        if (!id->is_string()) return std::nullopt;
        // An id string that from_hex does not accept leaves the peer unset but keeps the record,
        // whose address is still of use.
        if (std::optional<PeerId> peer = PeerId::from_hex(id->as_string())) record.peer = *peer;
    }
    const std::optional<uint64_t> first_seen = unsigned_member(object, "first_seen");
    const std::optional<uint64_t> last_seen = unsigned_member(object, "last_seen");
    const std::optional<uint64_t> last_connected = unsigned_member(object, "last_connected");
    const std::optional<uint64_t> connect_count = unsigned_member(object, "connect_count");
    const std::optional<uint64_t> fail_streak = unsigned_member(object, "fail_streak");
    if (!first_seen || !last_seen || !last_connected || !connect_count || !fail_streak) return std::nullopt;
    record.first_seen = *first_seen;
    record.last_seen = *last_seen;
    record.last_connected = *last_connected;
    // The counters keep the low 32 bits of the number in the file: 4294967297 becomes 1.
    record.connect_count = static_cast<uint32_t>(*connect_count);
    record.fail_streak = static_cast<uint32_t>(*fail_streak);
    return record;
}

// Having ever connected comes first, then the latest connection, more connections, the shorter
// fail streak and the latest sighting. Records equal in all of these are neither better, as
// std::sort requires, and their order is then unspecified.
bool better(const PeerRecord& a, const PeerRecord& b) {
    const bool a_connected = a.last_connected != 0;
    const bool b_connected = b.last_connected != 0;
    if (a_connected != b_connected) return a_connected;
    if (a.last_connected != b.last_connected) return a.last_connected > b.last_connected;
    if (a.connect_count != b.connect_count) return a.connect_count > b.connect_count;
    if (a.fail_streak != b.fail_streak) return a.fail_streak < b.fail_streak;
    return a.last_seen > b.last_seen;
}

// The test r.last_seen < now must come before the subtraction, which is unsigned: a last_seen of
// 5000 at now 1000 would wrap to a huge age. The limit itself is still allowed: with max_age_s 100
// at now 1000, 900 stays and 899 goes.
bool too_old(const PeerRecord& r, uint64_t now, uint64_t max_age_s) {
    return max_age_s != 0 && r.last_seen != 0 && r.last_seen < now && now - r.last_seen > max_age_s;
}

}  // namespace

std::optional<std::vector<PeerRecord>> parse_peer_records(std::string_view text) {
    const Json top = Json::parse(text, false);
    if (!top.is_array()) return std::nullopt;
    std::vector<PeerRecord> records;
    for (const Json& element : top.as_array()) {
        // A rejected element is skipped alone, so one damaged entry does not cost the rest of the
        // list.
        if (std::optional<PeerRecord> record = record_of(element)) records.push_back(*record);
    }
    return records;
}

std::string write_peer_records(const std::vector<PeerRecord>& records) {
    Json array = Json::array();
    for (const PeerRecord& r : records) {
        Json object = Json::object();
        object["ip"] = r.address.ip.to_string();
        object["port"] = r.address.port;
        // Leaving the member out reads back as the same unset peer, so a record without an id
        // survives a save and load unchanged.
        if (!r.peer.is_zero()) object["id"] = r.peer.to_hex();
        object["first_seen"] = r.first_seen;
        object["last_seen"] = r.last_seen;
        object["last_connected"] = r.last_connected;
        object["connect_count"] = r.connect_count;
        object["fail_streak"] = r.fail_streak;
        array.push_back(std::move(object));
    }
    return array.dump(2);
}

PeerRecords::PeerRecords(std::string path) : path_(std::move(path)) {}

void PeerRecords::load() {
    // A missing file is the first run, not a fault worth read_file's ERROR.
    if (!file_exists(path_.c_str())) return;
    uint64_t count = 0;
    char* data = read_file(path_.c_str(), &count);
    if (data == nullptr) return;
    // Built with the length, so zero bytes in the file do not cut the text short. The copy lets
    // the buffer be freed at once, ahead of the returns below.
    const std::string text(data, count);
    free_file_data(data);
    // An empty file counts as no records. Without this return it would fail as a non-array and be
    // set aside.
    if (text.empty()) return;
    std::optional<std::vector<PeerRecord>> records = parse_peer_records(text);
    if (!records) {
        const std::string aside = path_ + ".bad";
        KVEL_WARN(kCategory, "Peer-record file " << path_ << " is not a record list; set aside as " << aside);
        rename_file(path_.c_str(), aside.c_str());
        return;
    }
    std::lock_guard lock(mutex_);
    // Assigned in file order, so the last element of an address replaces earlier ones whole, with
    // no merging of fields. Addresses the file does not name keep their records.
    for (PeerRecord& r : *records) records_[r.address] = std::move(r);
}

bool PeerRecords::save() const {
    std::vector<PeerRecord> copy;
    {
        // Only the copy is made under the lock, so other threads need not wait for the disk.
        // Changes made after it are not in this save.
        std::lock_guard lock(mutex_);
        copy.reserve(records_.size());
        for (const auto& [address, record] : records_) copy.push_back(record);
    }
    const std::string text = write_peer_records(copy);
    return write_private_file(path_.c_str(), text.data(), text.size());
}

void PeerRecords::note_connected(const Address& address, const PeerId& peer, uint64_t now) {
    std::lock_guard lock(mutex_);
    PeerRecord& r = records_[address];
    // Zero marks both a record just created by operator[] and a loaded one without the member; any
    // other value is kept.
    if (r.first_seen == 0) r.first_seen = now;
    r.address = address;
    if (!peer.is_zero()) r.peer = peer;
    ++r.connect_count;
    r.last_seen = now;
    r.last_connected = now;
    r.fail_streak = 0;
}

void PeerRecords::note_failure(const Address& address) {
    std::lock_guard lock(mutex_);
    auto it = records_.find(address);
    // find rather than operator[], so that a failure never adds an address that has no record.
    if (it != records_.end()) ++it->second.fail_streak;
}

size_t PeerRecords::prune(uint64_t now, uint64_t max_age_s, size_t max_count) {
    std::lock_guard lock(mutex_);
    const size_t before = records_.size();
    // Age goes first, so old records take no places under max_count: with 5 records, 2 of them too
    // old, and a max_count of 4, the 3 left need no ranking.
    std::erase_if(records_, [&](const auto& entry) { return too_old(entry.second, now, max_age_s); });
    if (max_count != 0 && records_.size() > max_count) {
        std::vector<PeerRecord> sorted;
        sorted.reserve(records_.size());
        for (const auto& [address, record] : records_) sorted.push_back(record);
        std::sort(sorted.begin(), sorted.end(), better);
        // The addresses come from the sorted copies, so erasing from the table does not disturb
        // the loop.
        for (size_t i = max_count; i < sorted.size(); ++i) records_.erase(sorted[i].address);
    }
    return before - records_.size();
}

std::vector<Address> PeerRecords::select(size_t limit, uint64_t now, uint64_t max_age_s) const {
    std::vector<PeerRecord> kept;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [address, record] : records_) {
            if (!too_old(record, now, max_age_s)) kept.push_back(record);
        }
    }
    // Sorting works on copies after the lock is released; the table is neither reordered nor
    // changed.
    std::sort(kept.begin(), kept.end(), better);
    std::vector<Address> out;
    for (size_t i = 0; i < kept.size() && i < limit; ++i) out.push_back(kept[i].address);
    return out;
}

std::optional<PeerRecord> PeerRecords::find(const Address& address) const {
    std::lock_guard lock(mutex_);
    auto it = records_.find(address);
    if (it == records_.end()) return std::nullopt;
    // Returned as a copy, since a reference into the table could be changed or erased by another
    // thread once the lock is gone.
    return it->second;
}

size_t PeerRecords::size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

}  // namespace libkvel
