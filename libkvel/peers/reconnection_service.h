#pragma once

// Redials peers whose link broke (reset or idle), so a member whose network
// falters comes back into the room by itself: every address known for the
// peer is dialed with a doubling delay until the peer is back or its grace
// time runs out; then the owner hears once that it is given up. A peer that
// closed its link on purpose is let go. Plain addresses (from the record
// file, or of every peer that connects) can be kept dialed as well.

#include "libkvel/crypto/peer_id.h"
#include "libkvel/net/address.h"
#include "libkvel/net/close_reason.h"
#include "libkvel/node/subsystem.h"
#include "libkvel/peers/peer_records.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace libkvel {

class PeerNetwork;
struct Peer;
struct PeerInfo;

struct ReconnectionConfig {
    std::string records_path;  // the peer-record file; empty: no record store
    bool track_connected = false;  // every advertised address of a connecting peer becomes a target
    uint64_t max_targets = 1024;
    uint64_t max_attempts = 0;  // per address target; 0: no limit
    uint64_t restore_limit = 0;  // records turned into targets at start
    uint64_t max_records = 4096;
    uint64_t max_record_age_s = 2592000;
    int64_t backoff_initial_ms = 1000;
    int64_t backoff_max_ms = 8000;
    int64_t pass_interval_ms = 1000;
    int64_t dial_timeout_ms = 15000;  // an attempt without a report counts as in flight this long
    int64_t lost_grace_ms = 120000;   // 0 or less: lost peers are not tracked
    // Lost peers held at once: a peer can reset its link at will, and fresh
    // identities cost it nothing, so their grace times must not pile up.
    uint64_t max_lost_peers = 1024;
    // Peers advertise their own addresses, and a record file holds what they
    // advertised: loopback ones are dialed only where nodes meet on one host
    // (tests). Addresses that fail is_dial_target never become targets.
    bool allow_loopback = false;
};

class ReconnectionService final : public Subsystem {
public:
    using GivenUpHandler = std::function<void(const PeerId&)>;

    // With a records path the file is loaded, pruned and written back here.
    explicit ReconnectionService(ReconnectionConfig config);
    // Stops first.
    ~ReconnectionService() override;
    ReconnectionService(const ReconnectionService&) = delete;
    ReconnectionService& operator=(const ReconnectionService&) = delete;

    void attach(NodeContext& context) override;
    // Restores targets from the records and starts the thread; once.
    void start() override;
    // Joins the thread and saves the records.
    void stop() override;

    // Replaces an earlier handler. Called on the service's thread, once per
    // lost peer that did not come back within the grace time.
    void on_given_up(GivenUpHandler handler);

private:
    struct Target {
        Address address;
        bool in_flight = false;
        int32_t attempts = 0;
        int64_t next_attempt = 0;
        int64_t dial_deadline = 0;
        PeerId peer;  // the lost peer it was made for; zero for an address target
        bool lost = false;
    };

    void on_connected(const Peer& peer);
    void on_closed(const PeerId& peer, CloseReason reason);
    void on_dial_failed(const Address& address);
    void on_network_changed();
    void run();
    void pass();
    int64_t delay_after(int32_t attempts) const;
    bool dialable(const Address& address) const { return is_dial_target(address, config_.allow_loopback); }
    // Under mutex_.
    void forget_lost(const PeerId& peer);
    static std::vector<Address> addresses_of(const PeerInfo& info);

    const ReconnectionConfig config_;
    PeerNetwork* network_ = nullptr;
    std::unique_ptr<PeerRecords> records_;

    std::thread thread_;
    std::atomic<bool> running_{false};
    std::mutex wait_mutex_;
    std::condition_variable wake_;

    std::mutex mutex_;
    std::unordered_map<Address, Target> targets_;
    std::unordered_map<PeerId, std::vector<Address>> known_;
    std::unordered_map<PeerId, int64_t> lost_;  // steady ns at which the peer is given up
    GivenUpHandler given_up_;
};

}  // namespace libkvel
