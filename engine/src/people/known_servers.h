#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/src/people/links.h"

// Servers heard of from other servers, remembered in the "servers" file so a
// later start has more to try than the configured one. Times are 100-ns ticks
// of the system clock since the Unix epoch; the file holds whole seconds.
namespace tolvenbridge {

inline constexpr int64_t kTicksPerSecond = 10'000'000;
inline constexpr int64_t kKnownServerMaxAge = 30LL * 24 * 3600 * kTicksPerSecond;
inline constexpr size_t kKnownServerLimit = 64;

struct KnownServerEntry {
    ServerAddress address;
    int64_t last_seen = 0;
};

// Thread-safe: the entries sit under the store's own mutex; path and
// defaults do not change after loading.
class KnownServers {
public:
    KnownServers(const KnownServers&) = delete;
    KnownServers& operator=(const KnownServers&) = delete;

    // The defaults in their order, then each stored address not already
    // listed, newest first.
    std::vector<ServerAddress> known_servers() const;
    // Merges (a stored address keeps the later of its time and now), prunes
    // and saves. A failed save is silent and leaves the old file.
    void learn_servers(const std::vector<ServerAddress>& addresses, int64_t now_ticks);

    const std::string& path() const { return path_; }
    std::vector<KnownServerEntry> entries() const;

private:
    friend KnownServers load_known_servers(std::string, std::vector<ServerAddress>, int64_t);
    // Reads and prunes the file; only load_known_servers builds a store.
    KnownServers(std::string path, std::vector<ServerAddress> defaults, int64_t now_ticks);
    void prune_known_servers(int64_t now_ticks);  // mutex held
    void save_known_servers() const;              // mutex held

    const std::string path_;
    const std::vector<ServerAddress> defaults_;
    mutable std::mutex mutex_;
    std::vector<KnownServerEntry> entries_;
};

// Reads and prunes the file at path (none when path is empty); a file that
// cannot be read gives a store of the defaults alone. The store holds a
// mutex, so it is built in the caller's place rather than moved.
KnownServers load_known_servers(std::string path, std::vector<ServerAddress> defaults, int64_t now_ticks);
// "host:port seconds"; no value for anything else, a time whose ticks would
// not fit in 64 bits included.
std::optional<std::pair<ServerAddress, int64_t>> parse_server_line(std::string_view line);
std::vector<ServerAddress> default_servers();

}  // namespace tolvenbridge
