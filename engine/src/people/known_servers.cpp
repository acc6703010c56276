#include "engine/src/people/known_servers.h"

#include <algorithm>
#include <fstream>
#include <limits>

#include "engine/src/people/person_key.h"

#ifndef TB_DEFAULT_SERVERS
#error "TB_DEFAULT_SERVERS names the built-in servers; the build sets it"
#endif

namespace tolvenbridge {

std::optional<std::pair<ServerAddress, int64_t>> parse_server_line(std::string_view line) {
    const size_t space = line.find(' ');
    if (space == std::string_view::npos || space == 0) return std::nullopt;
    std::optional<ServerAddress> address = parse_host_port(line.substr(0, space));
    if (!address) return std::nullopt;
    std::string_view digits = line.substr(space + 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    // Accumulated as a negative number, whose range holds the magnitude of
    // both ends; the seconds must also fit once counted in ticks.
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    int64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == kMin) return std::nullopt;
        value = -value;
    }
    if (value > std::numeric_limits<int64_t>::max() / kTicksPerSecond ||
        value < std::numeric_limits<int64_t>::min() / kTicksPerSecond) {
        return std::nullopt;
    }
    return std::pair{std::move(*address), value};
}

std::vector<ServerAddress> default_servers() {
    std::vector<ServerAddress> servers;
    std::string_view text = TB_DEFAULT_SERVERS;
    while (true) {
        const size_t comma = text.find(',');
        if (std::optional<ServerAddress> address = parse_server_address(text.substr(0, comma))) {
            servers.push_back(std::move(*address));
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return servers;
}

KnownServers load_known_servers(std::string path, std::vector<ServerAddress> defaults, int64_t now_ticks) {
    return KnownServers(std::move(path), std::move(defaults), now_ticks);
}

KnownServers::KnownServers(std::string path, std::vector<ServerAddress> defaults, int64_t now_ticks)
    : path_(std::move(path)), defaults_(std::move(defaults)) {
    if (path_.empty()) return;
    std::ifstream in(path_);
    std::string line;
    std::lock_guard lock(mutex_);
    while (in && std::getline(in, line)) {
        if (auto entry = parse_server_line(line)) {
            entries_.push_back({std::move(entry->first), entry->second * kTicksPerSecond});
        }
    }
    prune_known_servers(now_ticks);
}

std::vector<ServerAddress> KnownServers::known_servers() const {
    std::vector<ServerAddress> servers = defaults_;
    std::lock_guard lock(mutex_);
    for (const KnownServerEntry& entry : entries_) {
        if (std::find(servers.begin(), servers.end(), entry.address) == servers.end()) {
            servers.push_back(entry.address);
        }
    }
    return servers;
}

std::vector<KnownServerEntry> KnownServers::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

void KnownServers::learn_servers(const std::vector<ServerAddress>& addresses, int64_t now_ticks) {
    std::lock_guard lock(mutex_);
    // A server may report any number of addresses. New ones all take the
    // same time and keep their order through the stable sort, so past the
    // first 64 new ones none could survive the pruning: they are not
    // appended, which keeps every search below over at most 128 entries.
    size_t appended = 0;
    for (const ServerAddress& address : addresses) {
        auto stored = std::find_if(entries_.begin(), entries_.end(),
                                   [&](const KnownServerEntry& entry) { return entry.address == address; });
        if (stored != entries_.end()) {
            stored->last_seen = std::max(stored->last_seen, now_ticks);
        } else if (appended < kKnownServerLimit) {
            entries_.push_back({address, now_ticks});
            ++appended;
        }
    }
    prune_known_servers(now_ticks);
    save_known_servers();
}

void KnownServers::prune_known_servers(int64_t now_ticks) {
    // Compared as a difference so that neither a far-past now nor a
    // far-future entry overflows.
    std::erase_if(entries_, [&](const KnownServerEntry& entry) {
        return entry.last_seen < now_ticks && static_cast<uint64_t>(now_ticks) - static_cast<uint64_t>(entry.last_seen) >
                                                  static_cast<uint64_t>(kKnownServerMaxAge);
    });
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const KnownServerEntry& a, const KnownServerEntry& b) { return a.last_seen > b.last_seen; });
    std::vector<KnownServerEntry> kept;
    for (KnownServerEntry& entry : entries_) {
        if (kept.size() == kKnownServerLimit) break;
        const bool seen = std::any_of(kept.begin(), kept.end(),
                                      [&](const KnownServerEntry& k) { return k.address == entry.address; });
        if (!seen) kept.push_back(std::move(entry));
    }
    entries_ = std::move(kept);
}

void KnownServers::save_known_servers() const {
    if (path_.empty()) return;
    std::string text;
    for (const KnownServerEntry& entry : entries_) {
        // Floor division, so a time before the epoch reads back no later.
        int64_t seconds = entry.last_seen / kTicksPerSecond;
        if (entry.last_seen % kTicksPerSecond < 0) --seconds;
        text += format_hint(entry.address) + " " + std::to_string(seconds) + "\n";
    }
    // Failure leaves the old file; the store still serves what it holds.
    (void)write_file_atomically(path_, libkvel::as_bytes(text));
}

}  // namespace tolvenbridge
