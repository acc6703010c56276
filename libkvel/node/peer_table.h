#pragma once

// The node's record of its connected peers: one entry per peer id with what
// callers are told about it, the one link it is reached over now, the send
// state senders consult, and the last path statistics of that link.

#include "libkvel/core/rw_lock.h"
#include "libkvel/crypto/peer_id.h"
#include "libkvel/net/address.h"
#include "libkvel/net/path_stats.h"
#include "libkvel/node/peer.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace libkvel {

// The tie bit of a link between two nodes: 1 when `local` is bytewise
// smaller than `remote` at their first differing byte, else 0 (also for
// equal ids). Both ends compute opposite bits, so they agree on one link.
uint8_t tie_bit(const PeerId& local, const PeerId& remote);

// Whether `candidate` should carry the peer instead of `current`, judged by
// their transport and direction: a non-relay link beats a relay link; links
// of opposite directions go by the tie bit (the link the smaller id dialed
// wins on both ends); the same transport favours the newcomer; otherwise udp
// outranks tcp, which outranks anything else.
bool prefer_link(const PeerInfo& candidate, const PeerInfo& current, uint8_t tie);

enum class InsertKind : uint8_t {
    New = 0,       // no entry existed; one was made
    SameLink = 1,  // the entry's link is the given one; its info was replaced
    Replaced = 2,  // the given link took the peer over; `other` is the link it replaced
    Kept = 3,      // the entry's link is preferred; `other` is the given link, left to the caller
};

struct InsertOutcome {
    InsertKind kind = InsertKind::New;
    std::optional<LinkHandle> other;
};

// What a sender needs of a peer: where to post, whether the link takes more,
// and the counter of bytes posted but not yet taken by the link.
struct PeerSendState {
    LinkHandle link;
    bool writable = true;
    std::shared_ptr<std::atomic<uint64_t>> queued;
};

// Any thread. Readers share a reader-writer lock, writers exclude everyone
// and go before readers that come after them, and nothing calls out while
// the lock is held. Every change that names a
// link acts only when that link is the peer's current one, so the events of
// a link that lost the peer (a duplicate, a replaced link, a standby) leave
// the entry alone.
class PeerTable {
public:
    InsertOutcome insert(const PeerInfo& info, LinkHandle link, uint8_t tie);
    // Appends the addresses not yet listed, in order, while the list holds
    // fewer than kMaxPeerAddresses; returns those it appended.
    std::vector<Address> add_addresses(const PeerId& id, LinkHandle link, const std::vector<Address>& addresses);
    // True when the link was the peer's current one and the entry is gone.
    bool remove(const PeerId& id, LinkHandle link);
    // Moves the peer from `expected` to `link` with a fresh send state; false
    // when `expected` was no longer current.
    bool replace_link(const PeerId& id, LinkHandle expected, const PeerInfo& info, LinkHandle link);
    void set_remote_address(const PeerId& id, LinkHandle link, const std::optional<Address>& address);
    void set_link_hint(const PeerId& id, LinkHandle link, uint32_t hint);
    void set_writable(const PeerId& id, LinkHandle link, bool writable);
    // True when the sample was stored (the link is current).
    bool set_path_stats(const PeerId& id, LinkHandle link, const PathStats& stats);

    bool contains(const PeerId& id) const;
    std::optional<PeerInfo> find(const PeerId& id) const;
    std::optional<LinkHandle> connection_of(const PeerId& id) const;
    std::optional<PeerSendState> send_state(const PeerId& id) const;
    // Present only once a sample of an established path was stored.
    std::optional<PathStats> path_stats(const PeerId& id) const;
    std::vector<LinkHandle> connections() const;
    std::vector<PeerInfo> snapshot() const;
    // True for an empty table.
    bool all_writable() const;
    // Without the lock: may be one off while an insert or remove runs.
    size_t size() const { return count_.load(std::memory_order_acquire); }
    // Peers whose current link comes from `block` (an address's host_prefix); a relayed
    // link comes from no address and counts for none. Counted as entries
    // come, go and move, so asking never scans the table.
    size_t count_from(const IpAddress& block) const;

private:
    struct Entry {
        PeerInfo info;
        LinkHandle link;
        bool writable = true;
        std::shared_ptr<std::atomic<uint64_t>> queued;
        PathStats stats;
    };

    // Lock held: every change of an entry's remote address goes through these.
    void reset_link(Entry& entry, const PeerInfo& info, LinkHandle link);
    void move_address(Entry& entry, const std::optional<Address>& address);
    void count_address(const std::optional<Address>& address, bool in);
    // The entry when `link` is its current link, else none; lock held.
    Entry* current(const PeerId& id, LinkHandle link);

    mutable RwLock mutex_;
    std::unordered_map<PeerId, Entry> entries_;
    std::unordered_map<IpAddress, size_t> per_block_;
    std::atomic<size_t> count_{0};
};

}  // namespace libkvel
