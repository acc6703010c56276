#pragma once
// The media protocol's state on one node: its peers and what they announced,
// the streams on both sides, the chat history, and the playout-delay sync.
// No thread of its own: the media service feeds it the node's events from
// reactor threads, and the call engine calls its operations from its own
// threads. It answers through SessionHandlers and sends through MediaNetwork.
#include "engine/src/core/buffer.h"
#include "engine/src/core/clock.h"
#include "engine/src/core/result.h"
#include "engine/src/media/control_message.h"
#include "engine/src/media/lock_order.h"
#include "engine/src/media/media_packet.h"
#include "engine/src/media/rate_adaptation.h"
#include "engine/src/media/receive_buffer.h"
#include "engine/src/media/session_records.h"
#include "engine/src/media/sframe.h"
#include "libkvel/core/bytes.h"
#include "libkvel/crypto/peer_id.h"
#include "libkvel/net/path_stats.h"
#include "libkvel/node/peer.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tolvenbridge {

struct MediaServiceConfig {
    uint64_t key_request_interval = 250'000;  // µs between two key-frame requests of a receive buffer
    uint64_t key_frame_interval = 200'000;    // µs between two requests reaching an own encoder
    uint64_t receive_capacity = 128;          // frames one receive buffer holds
    Clock* clock = nullptr;                   // the media path's clock; null: the session's
    bool forwarding = false;
    bool server = false;
    bool sframe = true;
    // Whether a peer counts as a room member; empty accepts every peer.
    std::function<bool(const libkvel::PeerId&)> is_member;
    uint64_t chat_history = 100;  // messages kept for later arrivals; 0 counts as 1
    // The wall clock that chat times are checked against, in µs since 1970;
    // empty: the system's. The media clocks cannot stand in: their offsets
    // compare steady clocks, not wall times.
    std::function<int64_t()> wall_clock;
};

// Empty members are not called. Each runs on the thread that caused it.
// Every member but frame runs with no session lock held and may call any
// public operation. frame runs under its stream's delivery lock, so that a
// stream's frames reach it one at a time and in order; from it, and so from
// every handler, these may be called: report_playout_delay,
// common_playout_delay, request_key_frame, subscribe, unsubscribe,
// send_frame, stream_viewers, incoming_streams, incoming_stream_stats,
// outgoing_stream_stats, peer_presence, is_member, clock_samples and
// upload_limit. Not from frame: expire_receive_buffers and tick, which take
// every stream's delivery lock, nor the chat, presence and file operations.
struct SessionHandlers {
    std::function<void(const libkvel::PeerId&, const StreamDescription&)> stream_offered;
    std::function<void(const libkvel::PeerId&, uint32_t)> stream_gone;
    std::function<void(const libkvel::PeerId&, EncodedFrame)> frame;
    std::function<void(uint32_t)> key_frame_request;
    std::function<void(uint32_t, uint32_t)> bitrate;
    std::function<void(const libkvel::PeerId&, const Presence&)> presence;
    // A message not seen before, or a correction: its author's own copy of a
    // message first seen passed on with another text.
    std::function<void(const ChatMessage&)> chat;
    std::function<void(const libkvel::PeerId&, const FileId&)> file_asked;
    std::function<void(const libkvel::PeerId&, const FileId&)> file_not_held;
};

// How the session reaches its node. Sends only queue: they never call back
// into the session, so the session may send while it holds its locks.
class MediaNetwork {
public:
    virtual ~MediaNetwork() = default;
    // Reliable and in order, no deadline; lost when the peer is not connected.
    virtual void send_control(const libkvel::PeerId& peer, Buffer message) = 0;
    // A live message; false when the peer's queue is too long.
    virtual bool send_media(const libkvel::PeerId& peer, Buffer packet, int64_t deadline_us, uint64_t message_id,
                            uint8_t priority) = 0;
    virtual bool can_send(const libkvel::PeerId& peer) = 0;
    virtual uint64_t max_message_size() const = 0;
    // All zero while not attached to a node.
    virtual libkvel::PeerId local_id() const = 0;
    virtual void set_peer_rate(const libkvel::PeerId& peer, uint64_t bits_per_second) = 0;
    virtual bool is_relayed(const libkvel::PeerId& peer) = 0;
};

struct IncomingStreamStats {
    bool subscribed = false;
    uint64_t bytes_received = 0;
    uint64_t received = 0;
    uint64_t delivered = 0;
    uint64_t dropped = 0;
    uint64_t skipped = 0;
    uint64_t discarded = 0;
    uint64_t lost = 0;
    uint64_t key_requests = 0;
    uint64_t forward_count = 0;
    uint64_t forward_packets = 0;
    uint64_t forward_bytes = 0;
    uint64_t forward_resets = 0;
    uint64_t frames_sealed = 0;
    uint64_t frames_unopened = 0;
    // Relayed frames from a peer that may not relay the stream, and frames
    // numbered beyond the receive window that could not re-anchor it.
    uint64_t frames_refused = 0;
};

struct OutgoingStreamStats {
    uint64_t viewers = 0;
    uint64_t frames_sent = 0;
    uint64_t key_frames_sent = 0;
    uint64_t packets = 0;
    uint64_t bytes = 0;
    uint64_t waiting = 0;
    uint64_t resets = 0;
    uint64_t requests_received = 0;
    uint64_t requests_passed = 0;
    uint32_t bitrate = 0;
    uint64_t rate_decreases = 0;
    uint64_t rate_increases = 0;
    uint64_t forwarded = 0;
    uint64_t forwarding_reports = 0;  // taken from the forwarders of its viewers
};

// The bitrates an own stream may move between, in bits per second.
struct RateRange {
    uint32_t minimum = 0;
    uint32_t start = 0;
    uint32_t maximum = 0;
    // Minimum non-zero and minimum <= start <= maximum.
    bool valid() const { return minimum != 0 && minimum <= start && start <= maximum; }
};

struct IncomingStreamInfo {
    libkvel::PeerId publisher;
    StreamDescription description;
};

class MediaSession {
public:
    // The network and the clock must outlive the session.
    MediaSession(MediaNetwork& network, Clock& clock, SessionHandlers handlers, MediaServiceConfig config);
    // Sends nothing and calls no handler.
    ~MediaSession();
    MediaSession(const MediaSession&) = delete;
    MediaSession& operator=(const MediaSession&) = delete;

    // From the media service, on reactor threads. A message is one whole node
    // frame of the media channel; what cannot be read is only counted.
    void on_message(const libkvel::Peer& from, libkvel::ByteView message, std::optional<int64_t> deadline_us);
    void on_control(const libkvel::PeerId& from, ControlMessage message);
    void on_peer_connected(const libkvel::Peer& peer);
    // The node identified the peer; again after a new link replaced the old.
    void on_peer_ready(const libkvel::Peer& peer);
    void on_peer_closed(const libkvel::PeerId& peer);
    void on_writable(const libkvel::Peer& peer);

    // From the call engine, any thread. "invalid argument" for an invalid presence.
    Result<void> set_presence(Presence presence);
    // The message as sent and stored, its time at least one µs after the last
    // own one. "unsupported" for a server, "unavailable" while not attached,
    // "invalid argument" for a message that fails its checks.
    Result<ChatMessage> say(std::string text, int64_t time, std::vector<ChatAttachment> attachments);
    Result<void> ask_file(const libkvel::PeerId& peer, const FileId& file);
    void say_no_file(const libkvel::PeerId& peer, const FileId& file);

    // This node's playout delay for a publisher's streams, a local time minus
    // the publisher's capture time (so it may be negative); none stops
    // reporting.
    void report_playout_delay(const libkvel::PeerId& publisher, std::optional<int64_t> delay);
    // {common delay, common delay + clock offset}: the publisher's common delay
    // in its own and in this node's terms.
    std::optional<std::pair<int64_t, int64_t>> common_playout_delay(const libkvel::PeerId& publisher);

    // Own streams. "invalid argument" for an invalid description or range,
    // an id taken (publish) or unknown (update).
    Result<void> publish(const StreamDescription& description, std::optional<RateRange> rates = std::nullopt);
    Result<void> update_stream(const StreamDescription& description);
    void unpublish(uint32_t id);
    // A new bitrate window for an own stream published with one, as when the
    // call's bitrate setting changes; adaptation then moves within it. The
    // current rate is kept within the window, the encoder told through the
    // bitrate handler when that moves it. "invalid argument" for an unknown
    // stream, one published without a window, or an invalid window.
    Result<void> set_rate_range(uint32_t id, const RateRange& rates);
    // The subscribers of an own stream other than servers, in the order they came.
    std::vector<libkvel::PeerId> stream_viewers(uint32_t id);
    // Seals the payload once and hands the one packet to every subscriber;
    // frame.payload is not read. "invalid argument" for an unknown stream, a
    // bad header, a payload too large or a number that does not increase.
    Result<void> send_frame(uint32_t id, EncodedFrame frame, Buffer payload);

    // Streams of peers. "invalid argument" when the stream is not offered.
    Result<void> subscribe(const libkvel::PeerId& publisher, uint32_t id);
    void unsubscribe(const libkvel::PeerId& publisher, uint32_t id);
    void request_key_frame(const libkvel::PeerId& publisher, uint32_t id);

    // From the media service: the node's report on one media packet sent
    // with a message id, and a new sample of a peer's path.
    void on_delivery(const libkvel::PeerId& peer, uint64_t message_id, bool delivered);
    void on_path_stats(const libkvel::Peer& peer, const libkvel::PathStats& stats);
    // The receive buffers' share of the periodic work: gaps older than their
    // stream's latency are given up and what that releases is delivered.
    // Never from a frame handler (it takes every stream's delivery lock).
    void expire_receive_buffers();
    // The periodic work, every 10 ms from the media service's tick thread:
    // pings due, the common playout delay, lifted send blocks, deferred
    // key-frame requests and the receive buffers' given-up gaps.
    void tick();

    // Which targets a publisher may have this node forward its streams to;
    // a refused target is answered as an unknown one. Unset allows every
    // connected peer. Set it before the node starts.
    void set_forward_check(std::function<bool(const libkvel::PeerId& publisher, const libkvel::PeerId& target)> check) {
        forward_check_ = std::move(check);
    }
    // What the check answers changed for this peer (it let go of a key, or
    // of its link): the check is asked again for every stream this node
    // forwards from or to the peer, and each target it now refuses is
    // dropped and answered to the publisher as a refused one. Any thread,
    // with no lock of the session held.
    void recheck_forwards(const libkvel::PeerId& peer);
    // What this member may upload for others, in bits a second, besides the
    // limit it announces (the lower of the two holds); 0 forwards for
    // nobody. Unset, only the announced limit bounds it. Any thread.
    void set_forward_upload(std::optional<uint64_t> bits_per_second);

    std::optional<uint64_t> upload_limit();

    std::vector<IncomingStreamInfo> incoming_streams();
    std::optional<IncomingStreamStats> incoming_stream_stats(const libkvel::PeerId& publisher, uint32_t stream_id);
    std::optional<OutgoingStreamStats> outgoing_stream_stats(uint32_t stream_id);
    std::optional<Presence> peer_presence(const libkvel::PeerId& peer);
    // Oldest first.
    std::vector<ChatMessage> chat_history();
    uint64_t undecodable() const { return undecodable_.load(std::memory_order_relaxed); }
    // Chat messages dropped for a time further ahead of the wall clock than
    // kChatAhead.
    uint64_t chat_from_future() const { return chat_from_future_.load(std::memory_order_relaxed); }
    bool is_member(const libkvel::PeerId& peer);
    // For a connected peer that has just become a member: what was held back
    // from it while it was none, the keys of the streams it watches and the
    // chat history. Nothing for a peer that is still no member.
    void admit(const libkvel::PeerId& peer);
    // Linked peers that are no members whose last offers or presence are
    // held for their admission.
    size_t outsiders_held();
    // How many clock samples the session holds for a peer.
    size_t clock_samples(const libkvel::PeerId& peer);

    // A peer's clock samples are bounded: a hostile peer's pongs cannot make
    // the session hold more than this many.
    static constexpr size_t kMaxClockSamples = 64;
    // The streams one peer may offer at a time; further offers are dropped.
    static constexpr size_t kMaxOfferedStreams = 32;
    // Payload bytes one received stream holds while frames wait for a
    // predecessor; what would go beyond is dropped on arrival.
    static constexpr uint64_t kMaxHeldBytes = 64ull << 20;
    // A chat message dated further ahead of the wall clock than this is
    // dropped: the history keeps the newest messages, so future dates would
    // take every place and silence everyone after them.
    static constexpr int64_t kChatAhead = 300'000'000;
    // The peers a member passes one stream on to at most; a publisher that
    // names more is refused the rest as for unknown targets.
    static constexpr size_t kMaxMemberForwardTargets = 4;
    // The same across all streams of one publisher, and of all publishers:
    // a member's many streams with gaps, or many members, buy no more.
    static constexpr uint64_t kMaxHeldBytesPerPublisher = 64ull << 20;
    static constexpr uint64_t kMaxHeldBytesPerSession = 256ull << 20;
    // Received keys kept per publisher, besides the one it seals with.
    static constexpr size_t kKeyRing = 4;
    // Linked peers that are no members whose offers and presence are held
    // for their admission; a further one's are dropped, and asked for again
    // once it is admitted.
    static constexpr size_t kMaxOutsiders = 256;

private:
    struct ClockSample {
        int64_t arrival = 0;
        int64_t round_trip = 0;
        int64_t offset = 0;  // this node's clock minus the peer's
    };

    struct PeerState {
        explicit PeerState(const libkvel::PeerId& peer) : id(peer) {}
        const libkvel::PeerId id;
        std::atomic<bool> send_blocked{false};
        std::atomic<uint32_t> round_trip{0};
        std::atomic<uint32_t> path_delay{0};
        std::atomic<bool> limited{false};
        std::atomic<bool> server{false};
        // A member hello not answered yet: it came past the second's answers.
        std::atomic<bool> hello_pending{false};

        RankedLock path_mutex{LockRank::Path};
        PathHistory path;

        RankedLock sync_mutex{LockRank::Sync};
        int64_t local_delay = 0;
        uint64_t reported = 0;
        bool reported_valid = false;
        std::optional<uint64_t> common;
        std::deque<ClockSample> samples;
        int64_t next_ping = 0;
        uint32_t pings_sent = 0;
        bool reporting = false;
        // Member hellos answered in the second that began at hello_window.
        int64_t hello_window = 0;
        uint32_t hello_answers = 0;
    };

    // One receiver of a stream.
    struct Subscriber {
        std::shared_ptr<PeerState> peer;
        bool needs_key_frame = true;
        bool send_failed = false;  // since the last path sample
        std::optional<uint64_t> capacity;  // this receiver's share of its path
        std::optional<uint64_t> goodput;
        bool key_frame_confirmed = false;
        std::optional<uint64_t> awaited_key_frame;
        uint64_t deadline = 0;  // of the last video packet, relative
        int64_t last_send = 0;
        // Served through this peer instead of directly.
        std::shared_ptr<PeerState> forwarder;
        std::vector<libkvel::PeerId> refused;
        std::optional<uint64_t> hop_delay;
        // Back to the state of a new receiver, as when its forwarder changes.
        void restart();
    };

    struct SubscriberList {
        std::vector<Subscriber> entries;
        std::optional<uint64_t> last_key_frame;
        uint64_t packets = 0;
        uint64_t bytes = 0;
        uint64_t waiting = 0;
        uint64_t reset = 0;
        Subscriber* find(const libkvel::PeerId& peer);
    };

    struct OutgoingStream {
        uint16_t serial = 0;
        RankedLock mutex{LockRank::Stream};
        StreamDescription description;
        SubscriberList subscribers;
        std::optional<int64_t> last_frame_number;
        std::optional<int64_t> last_key_frame_time;
        std::optional<int64_t> last_request_time;
        bool request_deferred = false;
        std::optional<BitrateController> controller;
        OutgoingStreamStats stats;  // the counters; the rest is filled when asked
    };

    // Payload bytes waiting in receive buffers, shared by the streams it counts.
    struct HeldTally {
        std::atomic<uint64_t> bytes{0};
    };

    struct IncomingStream {
        IncomingStream(const ReceiveSettings& settings, std::shared_ptr<HeldTally> publisher,
                       std::shared_ptr<HeldTally> session)
            : buffer(settings), publisher_held(std::move(publisher)), session_held(std::move(session)) {}
        ~IncomingStream() {
            publisher_held->bytes.fetch_sub(held);
            session_held->bytes.fetch_sub(held);
        }
        IncomingStream(const IncomingStream&) = delete;
        IncomingStream& operator=(const IncomingStream&) = delete;
        // With the inner mutex held, after the buffer changed: brings the
        // tallies up to what it holds now.
        void account() {
            const uint64_t now_held = buffer.held_bytes();
            // Most frames are delivered as they come: leave the shared
            // counters untouched then.
            if (now_held == held) return;
            publisher_held->bytes.fetch_add(now_held - held);  // wraps down as well as up
            session_held->bytes.fetch_add(now_held - held);
            held = now_held;
        }
        RankedLock outer_mutex{LockRank::StreamOuter};
        // Given under the exclusive tables lock when the stream is first
        // forwarded; read without one on the receive path.
        std::atomic<uint16_t> serial{0};
        RankedLock mutex{LockRank::Stream};
        StreamDescription description;
        bool subscribed = false;
        ReceiveBuffer buffer;
        uint64_t bytes_received = 0;
        uint64_t frames_sealed = 0;
        uint64_t frames_unopened = 0;
        uint64_t frames_refused = 0;
        int64_t last_taken = 0;  // when a frame last went into the buffer
        // The member whose relayed frames of the stream are taken while its
        // publisher is limited, and when it last sent one: no message names
        // the forwarder a publisher chose, so the first member to relay
        // stands for it until it falls silent.
        std::optional<libkvel::PeerId> member_forwarder;
        int64_t member_forwarder_seen = 0;
        // The peers this node passes the stream on to.
        SubscriberList forward_to;
        uint32_t forward_rate = 0;
        std::optional<int64_t> last_upstream_request;
        // What this stream's buffer holds, as counted in the publisher's
        // tally (shared by its streams) and the session's.
        const std::shared_ptr<HeldTally> publisher_held;
        const std::shared_ptr<HeldTally> session_held;
        uint64_t held = 0;
    };

    struct OwnKey {
        SFrameBaseKey base{};
        SFrame frame;
        int64_t time = 0;  // made, or for a rotated key when it takes over
    };
    struct ReceivedKey {
        SFrameBaseKey base{};
        SFrame frame;
    };
    // A publisher's keys, oldest first, and the newest key id a frame was
    // opened with: the one it seals with, which no newer key pushes out.
    struct KeyRing {
        std::deque<ReceivedKey> keys;
        std::optional<uint64_t> in_use;
    };
    struct KeyStore {
        RankedLock mutex{LockRank::Keys};
        std::optional<OwnKey> current;
        std::optional<OwnKey> pending;
        uint64_t next_key_id = 0;
        uint64_t counter = 0;
        std::unordered_set<libkvel::PeerId> recipients;
        std::unordered_map<libkvel::PeerId, KeyRing> received;
    };

    struct StreamKeyOf {
        libkvel::PeerId publisher;
        uint32_t stream_id = 0;
        bool operator==(const StreamKeyOf&) const = default;
    };
    struct StreamKeyHash {
        size_t operator()(const StreamKeyOf& k) const noexcept {
            return std::hash<libkvel::PeerId>{}(k.publisher) ^ (static_cast<size_t>(k.stream_id) * 0x9E3779B97F4A7C15ull);
        }
    };

    // One history entry: the message and, for one that was passed on, the
    // member that passed it.
    struct HeldChat {
        ChatMessage message;
        std::optional<libkvel::PeerId> via;
    };

    struct CommonDelayState {
        std::unordered_map<libkvel::PeerId, uint64_t> reports;
        uint64_t value = 0;
        bool valid = false;
        int64_t decrease_since = 0;
        bool decrease_pending = false;
    };

    int64_t now() const;
    int64_t media_now() const;
    int64_t wall_now() const;
    void send(const libkvel::PeerId& peer, const ControlMessage& message);

    std::shared_ptr<PeerState> find_peer(const libkvel::PeerId& peer);
    std::shared_ptr<PeerState> peer_for(const libkvel::PeerId& peer);
    std::shared_ptr<OutgoingStream> own_stream(uint32_t id);
    std::vector<std::pair<uint32_t, std::shared_ptr<OutgoingStream>>> own_streams();
    std::shared_ptr<IncomingStream> incoming_stream(const libkvel::PeerId& publisher, uint32_t id);
    ReceiveSettings receive_settings(const StreamDescription& description) const;
    OwnKey make_own_key(int64_t time);
    std::vector<libkvel::PeerId> peer_ids();
    void greet_peer(const libkvel::PeerId& peer);

    // Streams and keys.
    void on_stream_offered(const libkvel::PeerId& from, StreamDescription description);
    void on_stream_gone(const libkvel::PeerId& from, uint32_t id);
    void on_subscribe(const libkvel::PeerId& from, uint32_t id);
    void on_unsubscribe(const libkvel::PeerId& from, OutgoingStream& stream, uint32_t id);
    void on_key_frame_request(const libkvel::PeerId& from, uint32_t id);
    void on_stream_key(const libkvel::PeerId& from, uint64_t key_id, const SFrameBaseKey& base);
    void send_keys_to(const libkvel::PeerId& peer, bool again);
    void rotate_stream_key(const libkvel::PeerId& peer, int64_t at);
    // With the stream's mutex held: whether a request may reach the encoder now.
    bool allow_key_frame_request(OutgoingStream& stream, int64_t at);

    // The media path.
    // With the stream's mutex held; whether a receiver waits for a key frame.
    Result<bool> forward_to_subscribers(SubscriberList& list, MediaKind kind, uint64_t base, uint64_t message_id,
                                        int64_t at, const EncodedFrame& frame, Buffer payload);
    // The fan-out itself; make_packet gives the one packet, built the first
    // time a receiver is sent to.
    template <typename MakePacket>
    Result<bool> fan_out(SubscriberList& list, MediaKind kind, uint64_t base, uint64_t message_id, int64_t at,
                         const EncodedFrame& frame, MakePacket&& make_packet);
    Result<Buffer> build_packet(const EncodedFrame& frame, Buffer payload, int64_t at);
    // With the incoming stream's mutexes held: passes a received packet on,
    // wrapped once, to the peers this node forwards the stream to.
    void pass_on(const libkvel::PeerId& publisher, uint32_t id, IncomingStream& stream, const EncodedFrame& header,
                 libkvel::ByteView bytes, std::optional<int64_t> deadline, std::optional<uint32_t> sender_round_trip,
                 int64_t at);
    // With the list's mutex held: whether a delivery report calls for a new
    // key frame for this receiver.
    static bool needs_repair(SubscriberList& list, Subscriber& s, uint64_t n, bool delivered);
    // With the incoming stream's mutexes held.
    void request_upstream_key_frame(const libkvel::PeerId& publisher, uint32_t id, IncomingStream& stream, int64_t at);
    void on_media_packet(const libkvel::PeerId& publisher, const libkvel::PeerId& sender, libkvel::ByteView packet,
                         std::optional<int64_t> deadline);
    // With the incoming stream's mutex held: whether frames of the stream
    // are taken from this sender (and passed on, by a forwarder).
    static bool may_relay(IncomingStream& stream, const libkvel::PeerId& sender, bool sender_is_server,
                          bool publisher_limited, int64_t at);
    Result<Buffer> open_payload(const libkvel::PeerId& publisher, const libkvel::PeerId& sender,
                                const MediaPacket& packet, libkvel::ByteView bytes);
    // With the stream's outer mutex held.
    void deliver_ready_frames(const libkvel::PeerId& publisher, uint32_t id, IncomingStream& stream, int64_t at);

    // Rate adaptation.
    struct PlannedUpload {
        double total = 0;
        std::unordered_map<libkvel::PeerId, double> peers;
    };
    // What one peer's path samples act on: the own streams with a bitrate
    // controller it subscribes to (directly or through a forwarder) and the
    // streams this node forwards to it, each in table order. Weak, so that
    // a plan kept around holds no stream that left.
    struct PeerRoutes {
        std::vector<std::pair<uint32_t, std::weak_ptr<OutgoingStream>>> own;
        std::vector<std::pair<StreamKeyOf, std::weak_ptr<IncomingStream>>> passed;
    };
    struct UploadPlan {
        PlannedUpload upload;
        std::unordered_map<libkvel::PeerId, PeerRoutes> routes;
    };
    // The plan as of the last change to what it is made of; rebuilt when
    // one came since. Called with no stream mutex held.
    std::shared_ptr<const UploadPlan> upload_plan();
    // A plan made now from the current inputs, kept nowhere.
    std::shared_ptr<const UploadPlan> build_upload_plan();
    // Tests set the kept plan beside one made fresh.
    friend struct UploadPlanTestAccess;
    // Every change to the plan's inputs calls this, after the change or
    // under the lock it was made under: which streams exist and are
    // forwarded, their subscribers and forward targets, a subscriber's
    // forwarder, a stream's maximum or forward rate.
    void plan_changed() { plan_version_.fetch_add(1, std::memory_order_release); }
    void scale_bitrates(double factor);
    void apply_peer_rates(const std::shared_ptr<const UploadPlan>& plan, std::optional<uint64_t> limit);
    // With the stream's mutex held: a forwarder's figures of its path to a
    // receiver run the stream's controller; the new rate when it changed.
    std::optional<uint32_t> apply_forwarded_figures(OutgoingStream& stream, Subscriber& s, PathFigures figures,
                                                    std::optional<uint64_t> cap, int64_t at);

    // Forwarding through servers and members. The stream functions run with
    // the stream's mutex held and name subscribers by id, since choosing a
    // server and reassigning may add and remove entries.
    using ForwardSends = std::vector<std::pair<libkvel::PeerId, ForwardRequest>>;
    std::vector<std::shared_ptr<PeerState>> server_peers();
    void plan_forwarding(OutgoingStream& stream);
    void replan_all();
    std::shared_ptr<PeerState> choose_forwarder(OutgoingStream& stream, const libkvel::PeerId& subscriber,
                                                const std::vector<std::shared_ptr<PeerState>>& servers,
                                                bool may_add_server, bool delay_check, bool& added);
    bool reassign(OutgoingStream& stream, const libkvel::PeerId& subscriber, std::shared_ptr<PeerState> to,
                  ForwardSends& out);
    std::optional<libkvel::PeerId> offload_candidate(OutgoingStream& stream, const PeerState* forwarder);
    uint64_t chain_delay(OutgoingStream& stream, const libkvel::PeerId& subscriber);
    ForwardRequest forward_request_for(OutgoingStream& stream, const libkvel::PeerId& forwarder);
    // Servers among the subscribers that forward to nobody any more leave.
    void drop_idle_servers(OutgoingStream& stream);
    void send_forward_requests(const ForwardSends& out);
    void on_forward_request(const libkvel::PeerId& from, const ForwardRequest& request);
    void on_forwarding_report(const libkvel::PeerId& from, const ForwardingReport& report);
    void on_upload_limit(const libkvel::PeerId& from);
    void on_forward_refused(const libkvel::PeerId& from, uint32_t stream_id, const libkvel::PeerId& subscriber);

    void on_presence(const libkvel::PeerId& from, Presence presence);
    // What a linked peer that is no member sent that it will need taken once
    // it is admitted: its last offers and presence, nothing else.
    struct Outsider {
        std::map<uint32_t, StreamDescription> offers;
        std::optional<Presence> presence;
    };
    // With the exclusive tables lock held: the peer's entry, made when there
    // is room; null for a peer not linked or past kMaxOutsiders.
    Outsider* outsider_for(const libkvel::PeerId& peer);
    void hold_offer(const libkvel::PeerId& from, StreamDescription description);
    void drop_held_offer(const libkvel::PeerId& from, uint32_t id);
    void hold_presence(const libkvel::PeerId& from, Presence presence);
    bool member_or_server(const libkvel::PeerId& peer);
    void on_member_hello(const libkvel::PeerId& from);
    // Whether one more member hello of the peer is answered now; counts it.
    bool take_hello(PeerState& state, int64_t at);
    void answer_hello(PeerState& state);
    static constexpr int64_t kHelloWindow = 1'000'000;
    static constexpr uint32_t kHellosPerSecond = 4;
    // Keys, subscriptions, forward requests and delay reports the peer may
    // have lost or dropped.
    void send_again(const libkvel::PeerId& peer);
    void on_chat(const libkvel::PeerId& from, ChatMessage message, bool passed_on);
    void send_chat_history(const libkvel::PeerId& to);
    void on_file_question(const libkvel::PeerId& from, const FileId& file, bool question);
    // With chat_mutex held. Whether the handler should see the message. A
    // live one (sent by its author just now) is news even when the full
    // history has no place for it, so that newer dates cannot silence it.
    bool store_chat(ChatMessage message, std::optional<libkvel::PeerId> via, bool live);

    void on_pong(const libkvel::PeerId& from, const Pong& pong);
    void on_delay_report(const libkvel::PeerId& from, std::optional<uint64_t> delay);
    // With the peer's sync_mutex held.
    void send_ping(PeerState& peer, int64_t at);
    void send_delay_report(PeerState& peer);
    // With delay_mutex held; whether the common delay changed.
    bool update_common_delay(const libkvel::PeerId& peer, std::optional<uint64_t> delay, int64_t at);
    bool evaluate_common_delay(int64_t at);
    void send_common_delay(const std::vector<libkvel::PeerId>& to);

    MediaNetwork& network_;
    Clock& clock_;
    SessionHandlers handlers_;
    MediaServiceConfig config_;

    RankedSharedLock tables_lock_{LockRank::Tables};
    std::unordered_map<uint32_t, std::shared_ptr<OutgoingStream>> streams_;
    std::unordered_map<StreamKeyOf, std::shared_ptr<IncomingStream>, StreamKeyHash> incoming_;
    std::unordered_map<libkvel::PeerId, std::shared_ptr<PeerState>> peers_;
    std::unordered_map<libkvel::PeerId, Presence> presences_;
    std::unordered_map<libkvel::PeerId, Outsider> outsiders_;
    uint16_t next_serial_ = 1;

    RankedLock presence_mutex_{LockRank::Presence};
    std::optional<Presence> own_presence_;

    RankedLock chat_mutex_{LockRank::Chat};
    std::deque<HeldChat> chat_history_;
    size_t chat_capacity_ = 1;
    int64_t last_chat_time_ = 0;

    RankedLock plan_mutex_{LockRank::Plan};
    UploadEstimator upload_;
    // The last plan built and the version of the inputs it was built from.
    std::atomic<uint64_t> plan_version_{1};
    std::shared_ptr<const UploadPlan> plan_;
    uint64_t plan_built_ = 0;
    std::optional<uint64_t> upload_limit_;
    std::unordered_map<libkvel::PeerId, uint64_t> peer_rates_;
    // The plan and limit `peer_rates_` were last set from.
    std::shared_ptr<const UploadPlan> rates_plan_;
    std::optional<uint64_t> rates_limit_;

    const Clock* media_clock_;

    RankedLock delay_mutex_{LockRank::Delay};
    CommonDelayState common_delay_;

    std::unique_ptr<KeyStore> keys_;

    // A member's upload for others, held within the limit it announced:
    // the limit in bits per second (0 while none) and the bytes passed on in
    // the current second.
    std::atomic<uint64_t> announced_limit_{0};
    std::atomic<bool> forward_upload_set_{false};
    std::atomic<uint64_t> forward_upload_{0};
    // Bits a second a member may pass on now; 0 with no bound at all.
    uint64_t member_forward_rate() const;
    RankedLock budget_mutex_{LockRank::Budget};
    int64_t budget_start_ = 0;
    uint64_t budget_used_ = 0;
    // With the stream's mutex held: whether a member may pass on this many
    // bytes now, which are then counted.
    bool take_forward_budget(uint64_t bytes, int64_t at);

    const std::shared_ptr<HeldTally> held_total_ = std::make_shared<HeldTally>();
    std::atomic<uint64_t> undecodable_{0};
    std::atomic<uint64_t> chat_from_future_{0};
    std::function<bool(const libkvel::PeerId&, const libkvel::PeerId&)> forward_check_;
};

}  // namespace tolvenbridge
