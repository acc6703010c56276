/*
 * Keeps a set of topics announced and searched on the DHT from one background thread, with one
 * client for each address family. attach has to run before start, since the thread reads the
 * pointers it sets without a lock. Other threads change topics or ports, raise an atomic flag and
 * call wake; run takes the flags at the top of a pass, gathers jobs under topics_mutex_, issues
 * them after unlocking, then sleeps until the nearest deadline. Addresses the clients return go to
 * on_peers_found. stop joins the thread before it destroys the clients that thread uses.
 */
#include "libkvel/dht/dht_discovery.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "libkvel/core/file_util.h"
#include "libkvel/core/logger.h"
#include "libkvel/core/steady_clock.h"
#include "libkvel/crypto/sha1.h"
#include "libkvel/dht/routing_table_file.h"
#include "libkvel/node/dial_service.h"
#include "libkvel/node/event_bus.h"
#include "libkvel/node/peer_network.h"
#include "libkvel/node/service_registry.h"
#include "libkvel/stun/reflexive_probe.h"

namespace libkvel {
namespace {

constexpr const char* kCategory = "dht-discovery";
// Nanoseconds in a millisecond: the configuration counts in milliseconds and steady_now_ns in
// nanoseconds, so a search_interval of 30'000 becomes 30'000'000'000.
constexpr int64_t kMs = 1'000'000;

int family_index(bool is_v6) { return is_v6 ? 1 : 0; }

}  // namespace

DhtDiscovery::DhtDiscovery(DhtDiscoveryConfig config) : config_(std::move(config)) {
    std::vector<TopicEntry> entries;
    for (const std::string& text : config_.topics) entries.push_back({text, kBoth});
    if (entries.empty() && !config_.topic.empty()) entries.push_back({config_.topic, kBoth});
    if (!entries.empty()) {
        update_topics(entries);
        // update_topics raised the flag for the new entries, but no thread is running yet and the
        // first pass handles every topic anyway.
        topics_changed_ = false;
    }
}

DhtDiscovery::~DhtDiscovery() { stop(); }

dht::NodeId DhtDiscovery::topic_hash(std::string_view text) { return dht::parse_node_id_hex(sha1_hex(text)); }

void DhtDiscovery::attach(NodeContext& context) {
    network_ = &context.network;
    {
        std::lock_guard lock(topics_mutex_);
        // A list set earlier, even an empty one, wins over this fallback, which hashes the
        // network's protocol string.
        if (!topics_set_) {
            const std::string label = network_->protocol();
            topics_.assign(1, Topic{topic_hash(label), kBoth, label});
        }
    }
    context.services.add<DhtService>(this);
    context.events.subscribe<NetworkChanged>([this](const NetworkChanged& event) { on_network_changed(event); });
    context.events.subscribe<PortMapped>([this](const PortMapped& event) { on_port_mapped(event); });
    dial_ = context.services.find<DialService>();
    reflexive_service_ = context.services.find<ReflexiveAddressService>();
    network_->add_connected_handler([this](const Peer& peer) { on_peer_up(peer.id); });
    network_->add_identified_handler([this](const Peer& peer) { on_peer_up(peer.id); });
    // Forgetting what was reported lets a peer that connects again be reported again.
    network_->add_closed_handler([this](const PeerId& peer, CloseReason) {
        std::lock_guard lock(table_mutex_);
        reported_.erase(peer);
    });
}

std::string DhtDiscovery::bind_for_family(bool is_v6) const {
    if (config_.bind.empty()) return {};
    const bool holds_colon = config_.bind.find(':') != std::string::npos;
    return holds_colon == is_v6 ? config_.bind : std::string();
}

std::unique_ptr<dht::DhtClient> DhtDiscovery::start_client(bool is_v6) {
    const char* word = is_v6 ? "IPv6" : "IPv4";
    auto client = std::make_unique<dht::DhtClient>(config_.port, bind_for_family(is_v6), config_.data_folder, is_v6);
    client->set_seed_dir(config_.seed_folder);
    if (!client->start()) {
        KVEL_WARN(kCategory, word << " DHT client failed to start (skipping this family)");
        return nullptr;
    }
    client->bootstrap(config_.seeds.empty() ? dht::DhtClient::default_seeds() : config_.seeds);
    const int f = family_index(is_v6);
    // The first retry falls 2 s after this bootstrap. These arrays have no lock: start fills them
    // before it creates the thread, and from then on run uses them.
    bootstrap_wait_ms_[f] = kBootstrapRetryMs;
    next_bootstrap_[f] = steady_now_ns() + bootstrap_wait_ms_[f] * kMs;
    KVEL_INFO(kCategory, word << " DHT on UDP port " << client->local_port());
    return client;
}

void DhtDiscovery::start() {
    // The flag goes up first because run loops on it, and a second start while running ends here.
    // If no family starts it is lowered again, so a later start can try afresh.
    if (running_.exchange(true)) return;
    if (!config_.data_folder.empty()) create_directories(config_.data_folder.c_str());
    stun_wake_.clear();
    if (config_.ipv4) v4_ = start_client(false);
    if (config_.ipv6) v6_ = start_client(true);
    if (v4_ == nullptr && v6_ == nullptr) {
        KVEL_ERROR(kCategory, "Failed to start DHT client on any address family");
        running_ = false;
        return;
    }
    // Done before the thread exists, so that is_self knows the local addresses when the first
    // lookup answers.
    refresh_local_addresses();
    thread_ = std::thread([this] { run(); });
    size_t count = 0;
    {
        std::lock_guard lock(topics_mutex_);
        count = topics_.size();
    }
    KVEL_INFO(kCategory, "Started (" << (v4_ ? "IPv4" : "") << (v4_ && v6_ ? "+" : "") << (v6_ ? "IPv6" : "")
                                     << "), " << count << " key(s)");
}

void DhtDiscovery::stop() {
    if (!running_.exchange(false)) return;
    // Both wake-ups are needed: the thread may be inside a STUN exchange or asleep on wait_cv_,
    // and join would otherwise wait for either to run out.
    stun_wake_.wake();
    wake();
    if (thread_.joinable()) thread_.join();
    if (v4_) v4_->stop();
    v4_.reset();
    if (v6_) v6_->stop();
    v6_.reset();
}

dht::DhtClient* DhtDiscovery::client() { return v4_ ? v4_.get() : v6_.get(); }

void DhtDiscovery::set_topics(const std::vector<std::string>& texts) {
    std::vector<TopicEntry> entries;
    entries.reserve(texts.size());
    for (const std::string& text : texts) entries.push_back({text, kBoth});
    update_topics(entries);
}

// Builds the new list without the lock, then swaps it in. Entries with equal hashes are merged
// first, so a hash appears once in topics_ and the lookups by hash elsewhere can stop at the first
// match.
void DhtDiscovery::update_topics(const std::vector<TopicEntry>& entries) {
    std::vector<Topic> fresh;
    for (const TopicEntry& entry : entries) {
        const dht::NodeId hash = topic_hash(entry.text);
        auto same = std::find_if(fresh.begin(), fresh.end(), [&](const Topic& t) { return t.hash == hash; });
        if (same != fresh.end()) {
            // One entry with kAnnounce and another with kSearch give 1 | 2 = 3, which is kBoth.
            same->mode |= entry.mode;
        } else {
            fresh.push_back(Topic{hash, entry.mode, entry.text});
        }
    }
    bool changed = false;
    {
        std::lock_guard lock(topics_mutex_);
        for (Topic& topic : fresh) {
            auto old = std::find_if(topics_.begin(), topics_.end(),
                                    [&](const Topic& t) { return t.hash == topic.hash && t.mode == topic.mode; });
            if (old != topics_.end()) {
                // Copying the old entry keeps its announce times and searched flag, so setting the
                // same list again causes no traffic. A topic whose mode changed does not match and
                // starts over as new.
                topic = *old;
            } else {
                changed = true;
            }
        }
        topics_ = std::move(fresh);
        topics_set_ = true;
    }
    // Removing topics leaves this false: there is nothing new to send, and the next pass no longer
    // sees them. The flag is raised after the list is in place, so the pass it triggers reads the
    // new one.
    if (changed) {
        topics_changed_ = true;
        wake();
    }
}

std::vector<DhtDiscovery::Topic> DhtDiscovery::topics() const {
    std::lock_guard lock(topics_mutex_);
    return topics_;
}

// Callers raise their flag before calling. Taking the mutex for a moment means the thread is
// either before its check of the flags or already waiting; without it, a notify could fall between
// the check and the wait and be lost.
void DhtDiscovery::wake() {
    { std::lock_guard lock(wait_mutex_); }
    wait_cv_.notify_all();
}

uint16_t DhtDiscovery::announce_port(bool is_v6) const {
    const uint16_t listen = network_ != nullptr ? network_->listen_port() : 0;
    if (is_v6) return listen;
    // Zero means the port is not known and passes the choice on to the next source.
    if (const uint16_t mapped = mapped_port_.load()) return mapped;
    if (const uint16_t stun = stun_port_.load()) return stun;
    return listen;
}

void DhtDiscovery::on_network_changed(const NetworkChanged&) {
    // Ports learnt on the old network are dropped before the flag goes up, so the pass it triggers
    // announces the listen port unless STUN or a new mapping supplies another.
    mapped_port_ = 0;
    stun_port_ = 0;
    network_changed_ = true;
    wake();
}

void DhtDiscovery::on_port_mapped(const PortMapped& event) {
    const bool datagram_listener = network_ != nullptr && (network_->transports() & 2) != 0;
    // Protocol 1 counts only when the network has transport bit 2 set, and any other protocol only
    // when that bit is clear; a mapping for the other kind of listener must not change the
    // announced port.
    if ((event.protocol == 1) != datagram_listener) return;
    const uint16_t old = announce_port();
    mapped_port_ = event.external_port;
    if (const std::optional<IpAddress> ip = IpAddress::parse(event.external_address)) {
        std::lock_guard lock(address_mutex_);
        mapped_ip_ = *ip;
    }
    // Comparing the outcome, not the event, keeps a repeated mapping of the same port from
    // announcing everything again.
    if (announce_port() != old) {
        reannounce_ = true;
        wake();
    }
}

int64_t DhtDiscovery::probe_deadline(int64_t now) {
    const bool learnt = probe_external();
    // With the default of 20'000 ms the next probe comes 20 s after `now` on success and 200 s
    // after it on failure. `now` was read before the blocking probe, so the time spent probing
    // counts towards the wait.
    return now + (learnt ? config_.stun_interval : 10 * config_.stun_interval) * kMs;
}

void DhtDiscovery::retry_bootstraps(int64_t now, const bool ready[2]) {
    for (bool is_v6 : {false, true}) {
        dht::DhtClient* c = client(is_v6);
        const int f = family_index(is_v6);
        if (c == nullptr) continue;
        if (ready[f]) {
            bootstrap_wait_ms_[f] = kBootstrapRetryMs;
            // Zero means no retry is scheduled. If the table empties later, the check below starts
            // a new 2 s wait instead of bootstrapping at once.
            next_bootstrap_[f] = 0;
            continue;
        }
        if (next_bootstrap_[f] == 0) next_bootstrap_[f] = now + bootstrap_wait_ms_[f] * kMs;
        if (now < next_bootstrap_[f]) continue;
        KVEL_INFO(kCategory, (is_v6 ? "IPv6" : "IPv4") << " DHT has no contacts; bootstrapping again");
        c->bootstrap(config_.seeds.empty() ? dht::DhtClient::default_seeds() : config_.seeds);
        // While the table stays empty the waits run 2 s, 4 s, 8 s and so on to 256 s, then stay at
        // 300 s.
        bootstrap_wait_ms_[f] = std::min(2 * bootstrap_wait_ms_[f], kBootstrapRetryMaxMs);
        next_bootstrap_[f] = now + bootstrap_wait_ms_[f] * kMs;
    }
}

void DhtDiscovery::run() {
    int64_t backoff_ms = 500;
    bool first_pass = true;
    int64_t last_pass = 0;
    int64_t probe_at = 0;
    // Probing before the first pass lets the first IPv4 announcement carry the STUN port when one
    // is learnt.
    if (config_.stun) probe_at = probe_deadline(steady_now_ns());
    while (running_) {
        int64_t now = steady_now_ns();
        // Each flag is cleared before its work is done, so an event that arrives meanwhile raises
        // it again and gets a pass of its own.
        if (network_changed_.exchange(false)) {
            KVEL_INFO(kCategory, "Network changed \u2014 re-probing STUN and re-announcing");
            refresh_local_addresses();
            if (config_.stun) probe_at = probe_deadline(now);
            std::lock_guard lock(topics_mutex_);
            for (Topic& topic : topics_) topic.announced[0] = topic.announced[1] = false;
            backoff_ms = 500;
            // A new network may reach seeds the old one could not.
            for (int f : {0, 1}) {
                bootstrap_wait_ms_[f] = kBootstrapRetryMs;
                // A pending retry is pulled forward to this pass; a family with no retry scheduled
                // is left alone.
                if (next_bootstrap_[f] != 0) next_bootstrap_[f] = now;
            }
        }
        bool port_changed = false;
        if (config_.stun && now >= probe_at) {
            const uint16_t old = announce_port();
            probe_at = probe_deadline(now);
            port_changed = announce_port() != old;
        }
        if (reannounce_.exchange(false) || port_changed) {
            KVEL_INFO(kCategory, "Announcing port " << announce_port());
            std::lock_guard lock(topics_mutex_);
            for (Topic& topic : topics_) topic.announced[0] = topic.announced[1] = false;
        }
        if (topics_changed_.exchange(false)) backoff_ms = 500;

        now = steady_now_ns();
        // first_pass is needed because the steady clock may start near zero, where `now -
        // last_pass` could be less than the interval.
        const bool due = first_pass || now - last_pass >= config_.search_interval * kMs;
        if (due) {
            last_pass = now;
            first_pass = false;
        }
        const bool ready[2] = {v4_ && v4_->node_count() > 0, v6_ && v6_->node_count() > 0};
        retry_bootstraps(now, ready);

        struct Job {
            dht::DhtClient* client;
            dht::NodeId hash;
            bool is_v6;
            bool announce;
        };
        std::vector<Job> jobs;
        bool retry_soon = false;
        {
            std::lock_guard lock(topics_mutex_);
            for (Topic& topic : topics_) {
                const bool search = (topic.mode & kSearch) != 0 && (due || !topic.searched);
                if (search) {
                    if (!ready[0] && !ready[1]) {
                        retry_soon = true;
                    } else {
                        // One ready family is enough to count as searched; the other is next
                        // searched when a pass is due, or gets its results through its own first
                        // announcement.
                        topic.searched = true;
                    }
                }
                for (bool is_v6 : {false, true}) {
                    dht::DhtClient* c = client(is_v6);
                    if (c == nullptr) continue;
                    const int f = family_index(is_v6);
                    const bool announce_due =
                        (topic.mode & kAnnounce) != 0 &&
                        (!topic.announced[f] || now - topic.last_announce[f] >= config_.reannounce_interval * kMs);
                    if (announce_due) {
                        if (!ready[f]) {
                            retry_soon = true;
                        } else {
                            jobs.push_back({c, topic.hash, is_v6, true});
                            topic.announced[f] = true;
                            topic.last_announce[f] = now;
                        }
                    } else if (search && ready[f]) {
                        // An announcement is given the same results callback, so a topic due for
                        // both gets one job per family, not two.
                        jobs.push_back({c, topic.hash, is_v6, false});
                    }
                }
            }
        }
        auto results = [this](const std::vector<Address>& peers, const dht::NodeId& hash) {
            on_peers_found(peers, hash);
        };
        // Issued after topics_mutex_ is released, because the results callback takes that mutex
        // itself.
        for (const Job& job : jobs) {
            if (job.announce) {
                job.client->announce(job.hash, announce_port(job.is_v6), results);
            } else {
                job.client->find_peers(job.hash, results);
            }
        }

        // Cleared before upkeep reads the table. on_peers_found inserts its entry before it sets
        // kick_, so a new entry is either seen by upkeep or ends the wait below.
        kick_ = false;
        retry_discovered(now);
        const std::optional<int64_t> next_retry = upkeep(now);

        // STUN probes and repeat announcements have no deadline here; they are checked on
        // whichever pass comes next, so either can run up to a search interval late.
        int64_t deadline = last_pass + config_.search_interval * kMs;
        if (retry_soon) {
            deadline = std::min(deadline, now + backoff_ms * kMs);
            // While a topic waits for contacts the passes come after 500 ms, 1 s, 2 s and so on,
            // up to the search interval.
            backoff_ms = std::min(2 * backoff_ms, config_.search_interval);
        } else {
            backoff_ms = 500;
        }
        if (next_retry) deadline = std::min(deadline, *next_retry);
        for (int f : {0, 1}) {
            if (next_bootstrap_[f] != 0) deadline = std::min(deadline, next_bootstrap_[f]);
        }

        std::unique_lock lock(wait_mutex_);
        // The flags and the remaining time are checked again after each wake-up, so a spurious one
        // does not start a pass.
        while (running_ && !network_changed_ && !reannounce_ && !topics_changed_ && !kick_) {
            const int64_t left = deadline - steady_now_ns();
            if (left <= 0) break;
            wait_cv_.wait_for(lock, std::chrono::nanoseconds(left));
        }
    }
}

}  // namespace libkvel
