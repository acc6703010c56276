/*
 * Turns addresses found by lookups into connections, and learns the node's own outside address so
 * that it does not dial itself. A new address is dialled once from on_peers_found and kept in
 * discovered_; the discovery thread then calls retry_discovered and upkeep to try it again and to
 * expire it. An entry leaves early when its address belongs to a connected peer, and
 * report_topic_peer then tells the configured hook. Lookup callbacks, network handlers and the
 * discovery thread share this state, so table_mutex_, topics_mutex_ and address_mutex_ are held
 * briefly, one at a time, and released before any dial or hook call.
 */
#include <algorithm>
#include <utility>

#include "libkvel/core/logger.h"
#include "libkvel/core/steady_clock.h"
#include "libkvel/dht/dht_discovery.h"
#include "libkvel/net/local_addresses.h"
#include "libkvel/net/name_resolution.h"
#include "libkvel/node/dial_service.h"
#include "libkvel/node/peer_network.h"
#include "libkvel/stun/reflexive_probe.h"
#include "libkvel/stun/stun_client.h"

namespace libkvel {
namespace {

constexpr const char* kCategory = "dht-discovery";
// Converts the configured milliseconds to the nanoseconds of steady_now_ns.
constexpr int64_t kMs = 1'000'000;

// Used when the configuration names none.
std::vector<dht::Seed> builtin_stun_servers() {
    return {{"stun.l.google.com", 19302}, {"stun1.l.google.com", 19302}};
}

// The punch dial's handshake: eight sends 200 ms apart without back-off,
// so both sides' first packets overlap while their NATs open.
constexpr UdpDialOptions kPunchOptions{8, 200, false};

// The result points into `connected`, so it is valid only while that vector lives unchanged.
const PeerId* owner_of(const std::vector<std::pair<Address, PeerId>>& connected, const Address& address) {
    for (const auto& [known, peer] : connected) {
        if (known == address) return &peer;
    }
    return nullptr;
}

}  // namespace

// Says whether a found address must not be dialled. The checks on the address alone come first;
// is_self comes last, as it may take address_mutex_.
bool DhtDiscovery::skip_address(const Address& address) const {
    if (!(address.ip.is_v4() || address.ip.is_v6()) || address.port == 0) return true;
    // An IPv6 answer may carry an IPv4-mapped address: judged as the IPv4
    // address it names, so ::ffff:192.168.1.1 is as private as 192.168.1.1.
    const IpAddress ip = address.ip.unmapped();
    if (ip.is_unspecified() || ip.is_multicast() || ip.is_broadcast()) return true;
    if (!config_.allow_private_addresses && !ip.is_public()) return true;
    return is_self(address);
}

void DhtDiscovery::on_peers_found(const std::vector<Address>& addresses, const dht::NodeId& info_hash) {
    on_peers_found(addresses, info_hash, steady_now_ns());
}

void DhtDiscovery::on_peers_found(const std::vector<Address>& addresses, const dht::NodeId& info_hash,
                                  int64_t now) {
    {
        std::lock_guard lock(topics_mutex_);
        auto topic = std::find_if(topics_.begin(), topics_.end(),
                                  [&](const Topic& t) { return t.hash == info_hash; });
        // A lookup can answer after its topic was removed or lost kSearch, and announcements
        // report results too; those addresses are dropped here.
        if (topic == topics_.end() || (topic->mode & kSearch) == 0) return;
    }
    // One snapshot serves the whole batch. A peer that connects after it was taken is picked up by
    // on_peer_up or by a later retry.
    const std::vector<std::pair<Address, PeerId>> connected = connected_peers();
    for (const Address& address : addresses) {
        if (skip_address(address)) continue;
        if (const PeerId* peer = owner_of(connected, address)) {
            {
                std::lock_guard lock(table_mutex_);
                discovered_.erase(address);
            }
            report_topic_peer(*peer, info_hash);
            continue;
        }
        enum class Action { none, dial, punch } action = Action::none;
        {
            std::lock_guard lock(table_mutex_);
            auto it = discovered_.find(address);
            if (it == discovered_.end()) {
                // Full: whoever answered the lookup gets no more dials out of
                // us until entries connect or are forgotten.
                if (discovered_.size() >= kMaxDiscovered) continue;
                // last_attempt starts at `now` because the dial below is the first attempt, which
                // puts the first retry one retry_interval later.
                discovered_.emplace(address, Discovered{now, now, now, info_hash});
                action = Action::dial;
            } else {
                Discovered& entry = it->second;
                entry.last_seen = now;
                entry.topic = info_hash;
                // With the defaults an address is tried at most every 5 s during its first 120 s
                // and every 25 s after that. First seen at 0 s and last tried at 115 s, it is left
                // alone when sighted at 130 s, as only 15 s have passed, and punched when sighted
                // at 141 s.
                const int64_t period =
                    (now - entry.first_seen > config_.retry_window * kMs ? config_.late_retry_interval
                                                                          : config_.retry_interval) *
                    kMs;
                if (now - entry.last_attempt >= period) {
                    // Stamped under the lock, so that retry_discovered on the other thread does
                    // not try the same address at the same moment.
                    entry.last_attempt = now;
                    action = Action::punch;
                }
            }
        }
        if (action == Action::dial) {
            KVEL_INFO(kCategory, "Dialing discovered peer " << address.to_string());
            // The discovery thread may be asleep until its next search, up to 30 s away by
            // default; the kick makes it compute a new deadline that includes this entry's retry
            // after 5 s.
            kick_ = true;
            wake();
            if (network_ != nullptr) network_->dial(address);
        } else if (action == Action::punch) {
            punch_dial(address);
        }
    }
}

void DhtDiscovery::punch_dial(const Address& address) {
    KVEL_DEBUG(kCategory, "Punching discovered peer " << address.to_string());
    // The plain dial is the fallback when there is no dial service or it returns false.
    if (dial_ != nullptr && dial_->dial(address, TransportKind::udp, kPunchOptions)) return;
    if (network_ != nullptr) network_->dial(address);
}

// Due entries are stamped and copied out under the lock, then handled without it:
// report_topic_peer locks table_mutex_ again, and a std::mutex must not be locked twice by one
// thread.
void DhtDiscovery::retry_discovered(int64_t now) {
    std::vector<std::pair<Address, dht::NodeId>> due;
    {
        std::lock_guard lock(table_mutex_);
        for (auto& [address, entry] : discovered_) {
            if (now - entry.first_seen <= config_.retry_window * kMs &&
                now - entry.last_attempt >= config_.retry_interval * kMs) {
                entry.last_attempt = now;
                due.emplace_back(address, entry.topic);
            }
        }
    }
    if (due.empty()) return;
    const std::vector<std::pair<Address, PeerId>> connected = connected_peers();
    for (const auto& [address, hash] : due) {
        // The address may have connected since it was stored, in which case it is reported instead
        // of dialled.
        if (const PeerId* peer = owner_of(connected, address)) {
            {
                std::lock_guard lock(table_mutex_);
                discovered_.erase(address);
            }
            report_topic_peer(*peer, hash);
        } else {
            punch_dial(address);
        }
    }
}

// Runs after retry_discovered in a pass, so entries just tried already have their new last_attempt
// and give a moment in the future.
std::optional<int64_t> DhtDiscovery::upkeep(int64_t now) {
    std::optional<int64_t> next;
    std::lock_guard lock(table_mutex_);
    // Age counts from the last sighting, not the first, so an address that lookups keep returning
    // stays in the table.
    std::erase_if(discovered_, [&](const auto& item) { return item.second.last_seen < now - kForgetNs; });
    for (const auto& [address, entry] : discovered_) {
        // An entry past its window is re-dialled only on a new sighting; its
        // last retry moment lies in the past and would make the thread spin.
        if (now - entry.first_seen > config_.retry_window * kMs) continue;
        const int64_t at = entry.last_attempt + config_.retry_interval * kMs;
        // First seen at 0 s and last tried at 118 s, an entry would be due at 123 s, past its 120
        // s window, when retry_discovered would skip it; waking for it would be useless.
        if (at - entry.first_seen > config_.retry_window * kMs) continue;
        if (!next || at < *next) next = at;
    }
    return next;
}

size_t DhtDiscovery::discovered_count() const {
    std::lock_guard lock(table_mutex_);
    return discovered_.size();
}

std::optional<DhtDiscovery::Discovered> DhtDiscovery::discovered(const Address& address) const {
    std::lock_guard lock(table_mutex_);
    auto it = discovered_.find(address);
    if (it == discovered_.end()) return std::nullopt;
    return it->second;
}

// Runs both when a peer connects and when it is identified, as the second may bring addresses the
// first did not have. A peer can match several entries, found under different topics, so the
// hashes are collected first and reported once the lock is gone.
void DhtDiscovery::on_peer_up(const PeerId& peer) {
    if (network_ == nullptr) return;
    std::vector<dht::NodeId> hashes;
    {
        const std::vector<std::pair<Address, PeerId>> connected = connected_peers();
        std::lock_guard lock(table_mutex_);
        for (const auto& [address, owner] : connected) {
            if (owner != peer) continue;
            auto it = discovered_.find(address);
            if (it == discovered_.end()) continue;
            hashes.push_back(it->second.topic);
            discovered_.erase(it);
        }
    }
    for (const dht::NodeId& hash : hashes) report_topic_peer(peer, hash);
}

void DhtDiscovery::report_topic_peer(const PeerId& peer, const dht::NodeId& hash) {
    if (!config_.on_topic_peer) return;
    std::string text;
    {
        std::lock_guard lock(topics_mutex_);
        auto topic = std::find_if(topics_.begin(), topics_.end(), [&](const Topic& t) { return t.hash == hash; });
        // A topic removed since the address was found has no text to report, so the hook is not
        // called.
        if (topic == topics_.end()) return;
        text = topic->text;
    }
    {
        std::lock_guard lock(table_mutex_);
        std::vector<dht::NodeId>& told = reported_[peer];
        // Checked and recorded under one lock, so two threads reporting the same peer and topic
        // lead to one call of the hook.
        if (std::find(told.begin(), told.end(), hash) != told.end()) return;
        told.push_back(hash);
    }
    // No lock is held here, so the hook may call back into this class, for example to change the
    // topics.
    config_.on_topic_peer(peer, text);
}

// A peer gives one pair for each address it lists and one more for its link's address, if set, so
// an address can appear twice. Without a network the list is empty.
std::vector<std::pair<Address, PeerId>> DhtDiscovery::connected_peers() const {
    std::vector<std::pair<Address, PeerId>> out;
    if (network_ == nullptr) return out;
    for (const PeerInfo& info : network_->peers()) {
        for (const Address& address : info.addresses) out.emplace_back(address, info.id);
        if (info.address) out.emplace_back(*info.address, info.id);
    }
    return out;
}

std::vector<Address> DhtDiscovery::connected_addresses() const {
    std::vector<Address> out;
    for (const auto& [address, peer] : connected_peers()) out.push_back(address);
    return out;
}

// Compares port as well as IP, because another node behind the same NAT shares the outside IP and
// must still be dialled.
bool DhtDiscovery::is_self(const Address& address) const {
    if (network_ == nullptr || address.port == 0) return false;
    const uint16_t listen = network_->listen_port();
    const uint16_t mapped = mapped_port_.load();
    const uint16_t stun = stun_port_.load();
    // With listen port 4001, mapped port 50000 and no STUN port, a local address is ours at 4001
    // and the mapped IP is ours at 50000; a local address at 50000 is not.
    const bool outside = address.port == announce_port(address.ip.is_v6()) || (mapped != 0 && address.port == mapped) ||
                         (stun != 0 && address.port == stun);
    if (!outside && address.port != listen) return false;
    std::lock_guard lock(address_mutex_);
    if (address.port == listen && std::find(local_addresses_.begin(), local_addresses_.end(), address.ip) !=
                                      local_addresses_.end()) {
        return true;
    }
    if (outside && ((stun_ip_ && address.ip == *stun_ip_) || (mapped_ip_ && address.ip == *mapped_ip_))) return true;
    return false;
}

void DhtDiscovery::refresh_local_addresses() {
    std::vector<IpAddress> list;
    // Loopback is added by hand, so the node recognises itself there whatever the interface list
    // holds.
    std::vector<std::string> texts = {"127.0.0.1", "::1"};
    for (std::string& text : get_local_addresses()) texts.push_back(std::move(text));
    for (const std::string& text : texts) {
        if (const std::optional<IpAddress> ip = IpAddress::parse(text)) list.push_back(*ip);
    }
    // The list is built first and moved in under the lock, so is_self on another thread sees the
    // old list or the new one, not a partial one.
    std::lock_guard lock(address_mutex_);
    local_addresses_ = std::move(list);
}

// Asks the servers in turn and normally stops at the first answer. The first time an answer comes
// through the node's own transport it goes on to one more answer, to compare the ports the NAT
// assigned. Servers that give no answer are passed over.
bool DhtDiscovery::probe_external() {
    const std::vector<dht::Seed> servers = config_.stun_servers.empty() ? builtin_stun_servers() : config_.stun_servers;
    const bool via_node = reflexive_service_ != nullptr && network_ != nullptr && (network_->transports() & 2) != 0;
    bool checking = false;  // the next answer is the second one of the mapping check
    bool taken = false;
    for (const dht::Seed& server : servers) {
        // stop lowers the flag before it wakes the exchange, so the loop ends here instead of
        // trying the next server.
        if (!running_) return false;
        std::optional<Address> answer;
        if (via_node) {
            const std::optional<IpAddress> ip = IpAddress::parse(resolve_hostname(server.host));
            // IPv4 only, because the port learnt here goes to stun_port_, which announce_port uses
            // for IPv4.
            if (ip && ip->is_v4()) answer = reflexive_service_->probe(Address{*ip, server.port}, config_.stun_timeout);
        } else {
            const StunResult result =
                StunClient().binding_request(server.host, server.port, static_cast<int32_t>(config_.stun_timeout),
                                             &stun_wake_);
            if (result.success && result.mapped) {
                // The port is stored as 0 because this exchange does not go through the node's
                // transport; the IP is kept and stun_port_ stays as it was.
                if (const std::optional<IpAddress> ip = IpAddress::parse(result.mapped->ip)) answer = Address{*ip, 0};
            }
        }
        if (!answer) continue;
        if (checking) {
            // If the first server saw port 40000 and this one sees 40001, the mapping depends on
            // the destination, so the announced port will not reach us from other peers. The
            // second answer is compared but not stored.
            if (answer->port != reflexive_->port) {
                KVEL_WARN(kCategory, "The NAT maps our socket to another port for each destination ("
                                         << reflexive_->port << ", " << answer->port << "): peers cannot dial it");
            }
            return true;
        }
        // Logged when the address differs from the last one, so regular probes with the same
        // result stay quiet.
        if (answer != reflexive_) {
            KVEL_INFO(kCategory, "STUN reflexive address "
                                     << (via_node ? answer->to_string() : answer->ip.to_string()) << " (via "
                                     << server.host << ":" << server.port << ")");
        }
        reflexive_ = answer;
        {
            // is_self reads stun_ip_ on other threads, so it needs the lock; reflexive_ is used
            // within this method alone.
            std::lock_guard lock(address_mutex_);
            stun_ip_ = answer->ip;
        }
        if (running_) {
            const std::string text = answer->ip.to_string();
            if (v4_) v4_->set_external_ip(text);
            if (v6_) v6_->set_external_ip(text);
        }
        taken = true;
        if (!via_node) return true;
        stun_port_ = answer->port;
        if (nat_check_done_) return true;
        // Set before the second answer arrives, so the comparison is tried once in the object's
        // lifetime even if no other server replies.
        nat_check_done_ = true;
        checking = true;
    }
    // Reached with `taken` set when the port comparison got no second answer; the first one still
    // counts as learnt.
    if (taken) return true;
    KVEL_DEBUG(kCategory, "STUN external-IP discovery failed; relying on DHT ip voting");
    return false;
}

}  // namespace libkvel
