#pragma once

#include "libkvel/crypto/peer_id.h"
#include "libkvel/net/address.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace libkvel {

// What is known of one address at which a peer was reached. Times are Unix
// seconds, 0 meaning never.
struct PeerRecord {
    Address address;
    PeerId peer;  // all zero when no id was recorded
    uint64_t first_seen = 0;
    uint64_t last_seen = 0;
    uint64_t last_connected = 0;
    uint32_t connect_count = 0;
    uint32_t fail_streak = 0;  // give-ups since the last connection

    friend bool operator==(const PeerRecord&, const PeerRecord&) = default;
};

// The records of a record file's text, in file order (a later record of the
// same address is not merged here). Nothing for text that is no JSON array:
// such a file is not ours to trust. Elements that are no object, have no
// usable address or port, or carry a member of the wrong type are skipped.
std::optional<std::vector<PeerRecord>> parse_peer_records(std::string_view text);
// The file text of `records`: a JSON array indented by 2, "[]" when empty.
std::string write_peer_records(const std::vector<PeerRecord>& records);

// The reconnection service's memory of where peers were reached, kept across
// runs in one JSON file. Every operation holds the one mutex for its work on
// the table, so any thread may call any of them.
class PeerRecords {
public:
    explicit PeerRecords(std::string path);

    // Replaces records of the same address with those of the file. A missing
    // file loads nothing. A file that is no JSON array is renamed to
    // "<path>.bad" with a WARN, so it is neither trusted nor overwritten
    // before someone can look at it, and nothing is loaded.
    void load();
    // Writes the whole table through write_private_file, so a crash while
    // saving leaves the old file or the new one, never a part.
    bool save() const;

    void note_connected(const Address& address, const PeerId& peer, uint64_t now);
    void note_failure(const Address& address);
    // Drops records last seen more than max_age_s before now (0: no age
    // limit; never seen is never too old), then all but the best max_count
    // (0: no count limit). Returns how many went.
    size_t prune(uint64_t now, uint64_t max_age_s, size_t max_count);
    // The addresses of the best `limit` records that prune's age rule keeps.
    std::vector<Address> select(size_t limit, uint64_t now, uint64_t max_age_s) const;

    std::optional<PeerRecord> find(const Address& address) const;
    size_t size() const;

private:
    const std::string path_;
    mutable std::mutex mutex_;
    std::unordered_map<Address, PeerRecord> records_;
};

}  // namespace libkvel
