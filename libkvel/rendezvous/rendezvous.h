#pragma once

// The rendezvous service: nodes meet by key through servers. In the server
// role it keeps which peers hold and watch which key hashes and tells them of
// each other; in the client role it dials its servers, registers and watches
// keys, dials the peers it is told of and hands those that do not come up to
// the relay (or hole punching). One class serves both roles; the
// configuration picks.
//
// Where it lives: rendezvous.cpp (life, dispatch, the thread, the shared
// handlers), rendezvous_server.cpp (the server role), rendezvous_client.cpp
// (the client role).
//
// Trust: only a peer that counts as a server (see counts_as_server) can make
// this node register with it, send it the watch list, or dial what it names.

#include "libkvel/crypto/peer_id.h"
#include "libkvel/net/address.h"
#include "libkvel/net/close_reason.h"
#include "libkvel/net/path_stats.h"
#include "libkvel/node/peer.h"
#include "libkvel/node/subsystem.h"
#include "libkvel/rendezvous/rendezvous_config.h"
#include "libkvel/rendezvous/rendezvous_frames.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace libkvel {

class DialService;
class HolePunchService;
class Node;
class PeerNetwork;
class RelayService;
class ServiceRegistry;

namespace rendezvous {

// Key hashes are digests: their first bytes hash well enough.
struct KeyHashHash {
    size_t operator()(const KeyHash& key) const noexcept {
        uint64_t value = 0;
        for (int i = 7; i >= 0; --i) value = (value << 8) | key[static_cast<size_t>(i)];
        return static_cast<size_t>(value);
    }
};

}  // namespace rendezvous

class Rendezvous final : public Subsystem {
public:
    using ServerUpHandler = std::function<void(const PeerId& server)>;
    using ServersHandler = std::function<void(const PeerId& server, const std::vector<Address>& others)>;
    using WatchHandler = std::function<void(const std::string& key, uint64_t holders)>;
    using KeysDroppedHandler = std::function<void(const PeerId& peer)>;
    using ToldOfHandler = std::function<void(const PeerId& server, const PeerId& peer)>;

    // Waiting told-of peers kept at once; a server naming more is not heard
    // for the rest until some come due.
    static constexpr size_t kMaxWaiting = 1024;
    // Server addresses remembered from the server lists of trusted servers.
    static constexpr size_t kMaxListedServers = 256;
    // Hellos from connected peers not (yet) trusted as servers, remembered so
    // that marking one a server later hears its hello without waiting for the
    // next; beyond this many they are forgotten.
    static constexpr size_t kMaxUnheardHellos = 1024;
    // The name of the service's thread (at most 15 characters).
    static constexpr char kThreadName[] = "rendezvous";

    // Hashes the keys and watch texts and makes one slot per configured
    // server; nothing is sent and no thread starts.
    explicit Rendezvous(RendezvousConfig config);
    ~Rendezvous() override;
    Rendezvous(const Rendezvous&) = delete;
    Rendezvous& operator=(const Rendezvous&) = delete;

    // Subsystem: the node's owner thread.
    void attach(NodeContext& context) override;
    void start() override;
    void stop() override;

    // Any thread. Replaces the registered keys (duplicates stay listed):
    // takes back the dropped and registers the new with every server that
    // said hello.
    void set_keys(const std::vector<std::string>& texts);
    // Any thread. Replaces the watch list (at most 512 distinct keys) and
    // sends it to every server that said hello.
    void watch_keys(const std::vector<std::string>& texts);
    // The largest holder count any server reports for a watched key; 0 when
    // the key is not watched.
    uint64_t key_holder(const std::string& text) const;
    // Whether the peer is one of this node's rendezvous servers: it said
    // hello (as a server this node trusts), is at a server slot's address, or
    // was marked. Being told of by a server does not make a peer one.
    bool is_server(const PeerId& peer) const;
    // Any thread: the builder (or server discovery) vouches for the peer as a
    // server, so its hello and lists are heard wherever it connects from. A
    // hello it sent on its current link before it was marked is heard now.
    void mark_server(const PeerId& peer);
    // Server role: whether both peers hold at least one key registered here.
    bool shares_key(const PeerId& a, const PeerId& b) const;

    // Before start only. The watch and server-up handlers run on reactor
    // threads with no lock of this service held; they may call back in.
    void add_server_up_handler(ServerUpHandler handler);
    void add_servers_handler(ServersHandler handler);
    void add_watch_handler(WatchHandler handler);

    // Server role, before start only: runs after a peer took a key back, and
    // after a peer that held keys lost them with its last link, on a reactor
    // thread with no lock of this service held; it may call back in.
    void add_keys_dropped_handler(KeysDroppedHandler handler);
    // Before start. Each peer a trusted server names in a told-of or moved
    // list (this node itself left out, connected peers included), on a
    // reactor thread with no lock of this service held: whoever shares a key
    // with this node, as that server sees it.
    void add_told_of_handler(ToldOfHandler handler);
    // Server role: how often the counts of a watcher's keys go out at most.
    static constexpr int64_t kWatchAnswerPeriodMs = 250;

    // Server statistics: the (key, peer) registrations held, and the peers
    // that said hello or are known servers by address.
    uint64_t registrations() const;
    std::vector<PeerId> servers() const;

private:
    using KeyHash = rendezvous::KeyHash;
    using WatchCount = rendezvous::WatchCount;
    template <typename V>
    using KeyMap = std::unordered_map<KeyHash, V, rendezvous::KeyHashHash>;

    struct ServerSlot {
        std::string host;
        uint16_t port = 0;
        std::optional<Address> address;
        int64_t next_try = 0;
        int64_t backoff_ms = 0;
    };
    struct WatchEntry {
        KeyHash hash{};
        std::string text;
    };
    struct Waiting {
        int64_t due = 0;
        bool moved = false;
    };
    struct RateWindow {
        int64_t start = 0;
        uint64_t count = 0;
    };
    // Everything the server role keeps about one peer, in one entry so a
    // client costs one node of the map.
    struct PeerState {
        std::vector<KeyHash> registered;  // in the order registered
        std::vector<KeyHash> watched;
        // The source its holdings count against, with per-source budgets:
        // where its link came from when it went from holding nothing to
        // holding something (unset for a relayed link).
        IpAddress source;
        RateWindow register_window;
        RateWindow watch_window;
        int64_t list_sent = 0;  // generation of the last server list sent
    };
    // What the peers of one source hold together.
    struct SourceUse {
        uint64_t keys = 0;
        uint64_t watches = 0;
    };
    // A watcher's counts waiting for the next answer: the latest per key,
    // in the order the keys first changed.
    struct HeldAnswer {
        std::vector<WatchCount> pairs;
        KeyMap<size_t> index;
    };
    using WatcherNotices = std::unordered_map<PeerId, std::vector<WatchCount>>;
    using HandlerNotices = std::vector<std::pair<std::string, uint64_t>>;

    // rendezvous.cpp
    void on_frame(const Peer& peer, ByteView frame);
    void on_peer_up(const Peer& peer);
    void on_peer_closed(const PeerId& peer);
    void run();
    bool rate_ok(RateWindow& window, uint64_t limit, int64_t now) const;
    // The peer's record as the node holds it now.
    std::optional<PeerInfo> find_peer(const PeerId& peer) const;
    rendezvous::PeerSnapshot snapshot_of(const std::vector<PeerId>& ids) const;
    void send(const PeerId& peer, const Bytes& frame) const;
    void send_watch_answers(const WatcherNotices& notices) const;
    void call_watch_handlers(const HandlerNotices& notices) const;
    // Trusted as a server: marked, or its current link comes from a server
    // slot's resolved address or from an address a trusted server listed.
    bool counts_as_server(const PeerId& peer) const;
    bool at_slot_address(const PeerInfo& info) const;  // mutex held

    // rendezvous_server.cpp
    void on_register(const Peer& peer, const KeyHash& key);
    void on_take_back(const Peer& peer, const KeyHash& key);
    void on_watch(const Peer& peer, ByteView payload);
    void on_peer_moved(const Peer& peer);
    void send_server_list(const PeerId& peer);
    // Mutex held: each watcher of the key gets its new count, held for the
    // next pass of the thread.
    void hold_watcher_notices(const KeyHash& key);
    // Each pass of the thread in the server role: the held counts go out,
    // one answer per watcher.
    void send_held_answers();
    bool per_source_budgets() const {
        return config_.max_keys_per_address != 0 || config_.max_watches_per_address != 0;
    }
    // Where the peer's link comes from, as a per-source budget counts it;
    // unset for a relayed link or a peer gone. Without the mutex.
    IpAddress source_of(const PeerId& peer) const;
    // Mutex held: what the peer's source holds, the peer's source first set
    // to `now_at` when the peer holds nothing; null without per-source budgets.
    SourceUse* source_use(PeerState& state, const IpAddress& now_at);
    // Mutex held: the peer lets go of that many keys and watches.
    void release_source(const PeerState& state, uint64_t keys, uint64_t watches);
    void call_keys_dropped_handlers(const PeerId& peer) const;
    uint64_t holders_besides(const KeyHash& key, const PeerId& watcher) const;
    // Mutex held; true when the peer held keys.
    bool forget_server_state(const PeerId& peer);

    // rendezvous_client.cpp
    void on_hello(const Peer& peer);
    void on_peer_list(const Peer& peer, ByteView payload, bool moved);
    void on_server_list(const Peer& peer, ByteView payload);
    void on_watch_answer(const Peer& peer, ByteView payload);
    void on_path_stats(const Peer& peer, const PathStats& stats);
    void register_with(const PeerId& server) const;
    void send_watch(const PeerId& server, bool force) const;
    void choose_servers();
    void dial_servers(int64_t now);
    void handle_waiting(int64_t now);
    void reregister(int64_t now);
    // Mutex held: the key's largest count over all servers' answers.
    void recompute(const KeyHash& key, HandlerNotices& notices);
    std::string watch_text(const KeyHash& key) const;  // mutex held
    // The distinct keys of the texts, in order, at most kMaxWatchKeys.
    static std::vector<WatchEntry> watch_list_of(const std::vector<std::string>& texts);

    const RendezvousConfig config_;
    PeerNetwork* network_ = nullptr;
    Node* node_ = nullptr;  // the network, when it is a node: single-peer lookups
    ServiceRegistry* registry_ = nullptr;
    DialService* dialer_ = nullptr;
    // Looked up at start, once every service has attached.
    RelayService* relay_ = nullptr;
    HolePunchService* punch_ = nullptr;
    std::atomic<bool> running_{false};

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;

    std::vector<ServerUpHandler> server_up_handlers_;
    std::vector<ServersHandler> servers_handlers_;
    std::vector<WatchHandler> watch_handlers_;
    std::vector<KeysDroppedHandler> keys_dropped_handlers_;
    std::vector<ToldOfHandler> told_of_handlers_;

    // Client tables.
    std::vector<ServerSlot> slots_;
    std::vector<Address> chosen_;
    std::vector<KeyHash> keys_;
    std::vector<WatchEntry> watch_;
    bool watch_dirty_ = false;
    std::unordered_set<PeerId> hello_servers_;
    std::unordered_set<PeerId> address_servers_;
    std::unordered_set<PeerId> marked_servers_;
    std::unordered_set<PeerId> unheard_hellos_;  // at most kMaxUnheardHellos
    std::vector<Address> listed_servers_;  // at most kMaxListedServers
    std::unordered_map<PeerId, KeyMap<uint64_t>> answers_;
    std::map<KeyHash, uint64_t> holders_seen_;
    std::unordered_map<PeerId, Waiting> waiting_;
    int64_t next_reregister_ = 0;
    int64_t last_unanswered_ = 0;

    // Server tables.
    KeyMap<std::vector<PeerId>> holders_;
    KeyMap<std::vector<PeerId>> watchers_;
    std::unordered_map<PeerId, PeerState> peer_state_;
    std::unordered_map<PeerId, HeldAnswer> held_answers_;  // one per watcher at most
    std::unordered_map<IpAddress, SourceUse> source_use_;  // with per-source budgets only
    int64_t watch_total_ = 0;
    int64_t generation_ = 0;
};

}  // namespace libkvel
