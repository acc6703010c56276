/*
 * Runs the control side of a media session: it greets peers, routes incoming messages by kind, and
 * keeps presence, chat history, clock offsets and a shared playout delay. A message enters through
 * on_message, is decoded, and on_control passes it to a handler after the membership check that
 * its type needs. What outsiders offer is held until admit replays it, and hellos make both sides
 * send their state again after a link or an admission. tables_lock_ guards the maps of peers and
 * streams; methods copy shared pointers out under it, release it, and then lock the single peer or
 * stream. tick must run regularly, because pings, postponed hello answers and the delayed lowering
 * of the common delay depend on it.
 */
#include "engine/src/media/media_session.h"

#include "engine/src/media/media_packet.h"
#include "libkvel/core/log_escape.h"
#include "libkvel/core/log_limit.h"
#include "libkvel/core/logger.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <tuple>

namespace tolvenbridge {
namespace {

// Clock samples that arrived longer ago than this, counted back from the newest pong, are dropped
// in on_pong.
constexpr int64_t kSampleWindow = 10'000'000;
constexpr int64_t kFastPing = 200'000;
constexpr int64_t kSlowPing = 1'000'000;
// send_ping counts a ping before comparing, so pings 1 to 4 are followed by the short gap and the
// fifth and later ones by the long gap.
constexpr uint32_t kFastPings = 5;
// A playout delay that moved by less than this since the last report is not sent again, which
// keeps jitter in the offset from causing traffic.
constexpr uint64_t kReportStep = 5'000;
// Used twice in evaluate_common_delay: as headroom above the largest report, and as the band
// within which a smaller result is ignored.
constexpr uint64_t kCommonMargin = 10'000;
constexpr int64_t kDecreaseHold = 5'000'000;
// Highest kind byte that on_message lets through; a new message kind above it is counted as
// undecodable until this is raised.
constexpr uint8_t kMaxKind = 23;

// Wide enough for any sum of two 64-bit values, signed or not.
__extension__ typedef __int128 Wide;

// Clamps to the int64_t range instead of wrapping. Sums that mix values from peers with local
// times are formed in Wide first and narrowed here, since signed overflow would be undefined
// behaviour.
int64_t saturate(Wide v) {
    if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

// Times travel unsigned, so a negative local time becomes 0 rather than a huge value.
uint64_t wire_time(int64_t t) { return t < 0 ? 0 : static_cast<uint64_t>(t); }

// The history's order: by time, then by author bytewise.
bool before(const ChatMessage& a, int64_t time, const libkvel::PeerId& author) {
    return std::tie(a.time, a.author.bytes) < std::tie(time, author.bytes);
}


}  // namespace

// Members are initialised in the order of their declaration, so config_ must be declared before
// chat_capacity_ and media_clock_, which read it; the parameter has been moved from by then. A
// history size of 0 is raised to 1, so the history can hold at least one message. Without a media
// clock of its own the session uses the general clock.
MediaSession::MediaSession(MediaNetwork& network, Clock& clock, SessionHandlers handlers, MediaServiceConfig config)
    : network_(network),
      clock_(clock),
      handlers_(std::move(handlers)),
      config_(std::move(config)),
      chat_capacity_(config_.chat_history == 0 ? 1 : static_cast<size_t>(std::min<uint64_t>(config_.chat_history, SIZE_MAX))),
      media_clock_(config_.clock != nullptr ? config_.clock : &clock_),
      keys_(std::make_unique<KeyStore>()) {
    if (config_.sframe) keys_->current = make_own_key(now());
}

MediaSession::~MediaSession() = default;

int64_t MediaSession::now() const { return clock_.now().time_since_epoch().count(); }
int64_t MediaSession::media_now() const { return media_clock_->now().time_since_epoch().count(); }
// Microseconds since the system clock's epoch unless the configuration supplies a clock. Chat
// times are compared with this one, not with now(), because they come from other machines.
int64_t MediaSession::wall_now() const {
    if (config_.wall_clock) return config_.wall_clock();
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void MediaSession::send(const libkvel::PeerId& peer, const ControlMessage& message) {
    network_.send_control(peer, encode_control(message));
}

// Returns null for an unknown peer. The shared pointer keeps the state usable even if
// on_peer_closed erases the entry meanwhile, so a caller can be working on a peer that is already
// gone.
std::shared_ptr<MediaSession::PeerState> MediaSession::find_peer(const libkvel::PeerId& peer) {
    std::shared_lock lock(tables_lock_);
    auto it = peers_.find(peer);
    return it == peers_.end() ? nullptr : it->second;
}

// A copy of the ids, so that callers can send to the peers without holding tables_lock_.
std::vector<libkvel::PeerId> MediaSession::peer_ids() {
    std::shared_lock lock(tables_lock_);
    std::vector<libkvel::PeerId> ids;
    ids.reserve(peers_.size());
    for (const auto& [id, state] : peers_) ids.push_back(id);
    return ids;
}

// A peer that announced itself as a server is not a member, whatever the configured check says.
// With no check configured, every other peer counts as one. Takes tables_lock_ through find_peer,
// so it must not be called with that lock held.
bool MediaSession::is_member(const libkvel::PeerId& peer) {
    if (auto state = find_peer(peer); state && state->server.load()) return false;
    return !config_.is_member || config_.is_member(peer);
}

// ---- Peer events ----

void MediaSession::on_peer_connected(const libkvel::Peer& link) {
    const libkvel::PeerId& peer = link.id;
    {
        std::unique_lock lock(tables_lock_);
        // A repeated connect keeps the existing state, including its server flag and clock
        // samples. The entry is made before the greeting, so a broadcast that starts meanwhile
        // reaches this peer too.
        auto& state = peers_[peer];
        if (!state) state = std::make_shared<PeerState>(peer);
    }
    greet_peer(peer);
}

// Tells a peer what this node has to offer: its streams, upload limit, role and presence. It runs
// on connect and again when the peer is ready, so receivers must accept repeats.
void MediaSession::greet_peer(const libkvel::PeerId& peer) {
    std::vector<std::shared_ptr<OutgoingStream>> own;
    {
        std::shared_lock lock(tables_lock_);
        own.reserve(streams_.size());
        for (const auto& [id, stream] : streams_) own.push_back(stream);
    }
    for (const auto& stream : own) {
        StreamDescription description;
        {
            // The description is copied under the stream's lock and sent after the lock is
            // released.
            std::lock_guard lock(stream->mutex);
            description = stream->description;
        }
        send(peer, description);
    }
    std::optional<uint64_t> limit;
    {
        std::lock_guard lock(plan_mutex_);
        limit = upload_limit_;
    }
    if (limit) send(peer, UploadLimit{limit});
    if (config_.server) send(peer, ServerHello{});
    {
        // Sending under presence_mutex_ orders this against set_presence: the peer cannot be sent
        // an older presence after a newer one.
        std::lock_guard lock(presence_mutex_);
        if (own_presence_) send(peer, *own_presence_);
    }
    // The hello asks the other side for its keys, subscriptions, delay report and chat history;
    // see on_member_hello.
    if (!config_.server) send(peer, MemberHello{});
}

void MediaSession::on_peer_ready(const libkvel::Peer& link) {
    const libkvel::PeerId& peer = link.id;
    greet_peer(peer);
    send_again(peer);
}

// Repeats what the peer may have dropped or lost: keys, subscriptions to its streams, forwarding
// requests, and both kinds of delay message. Everything is rebuilt from current state, so no
// record of unacknowledged messages is needed.
void MediaSession::send_again(const libkvel::PeerId& peer) {
    send_keys_to(peer, true);
    std::vector<std::pair<uint32_t, std::shared_ptr<IncomingStream>>> theirs;
    {
        std::shared_lock lock(tables_lock_);
        for (const auto& [key, stream] : incoming_)
            if (key.publisher == peer) theirs.emplace_back(key.stream_id, stream);
    }
    for (const auto& [id, stream] : theirs) {
        bool subscribed;
        {
            std::lock_guard lock(stream->mutex);
            subscribed = stream->subscribed;
        }
        if (subscribed) send(peer, Subscribe{id});
    }
    auto state = find_peer(peer);
    if (state) {
        // What this peer forwards for us, in case its side lost it.
        ForwardSends out;
        for (const auto& [id, stream] : own_streams()) {
            std::lock_guard lock(stream->mutex);
            // The request is built from the stream and the forwarder, not from one subscriber, so
            // the first match is enough and the loop stops there.
            for (const Subscriber& s : stream->subscribers.entries) {
                if (s.forwarder && s.forwarder->id == peer) {
                    out.emplace_back(peer, forward_request_for(*stream, peer));
                    break;
                }
            }
        }
        // Sent once the loop has released every stream lock.
        send_forward_requests(out);
    }
    if (state) {
        std::lock_guard lock(state->sync_mutex);
        if (state->reporting) {
            // Without this, send_delay_report would compare with the last value and stay silent
            // when the delay has hardly changed. If there are no clock samples yet, nothing is
            // sent.
            state->reported_valid = false;
            send_delay_report(*state);
        }
    }
    std::lock_guard lock(delay_mutex_);
    // Only peers that report a delay take part in the common one, so others are not told it.
    if (common_delay_.valid && common_delay_.reports.count(peer) != 0) send_common_delay({peer});
}

void MediaSession::on_writable(const libkvel::Peer& link) {
    const libkvel::PeerId& peer = link.id;
    // A shared lock is enough, since the table itself is not changed and the flag is atomic.
    std::shared_lock lock(tables_lock_);
    if (auto it = peers_.find(peer); it != peers_.end()) it->second->send_blocked.store(false);
}

void MediaSession::on_peer_closed(const libkvel::PeerId& peer) {
    std::vector<uint32_t> gone;
    std::vector<std::shared_ptr<IncomingStream>> forwarded;
    {
        std::unique_lock lock(tables_lock_);
        // The table entries go first, so messages still being handled find no peer and store
        // nothing new for it. outsider_for relies on this: it refuses peers that are not in
        // peers_.
        peers_.erase(peer);
        presences_.erase(peer);
        outsiders_.erase(peer);
        for (auto it = incoming_.begin(); it != incoming_.end();) {
            if (it->first.publisher == peer) {
                gone.push_back(it->first.stream_id);
                it = incoming_.erase(it);
                plan_changed();
            } else {
                // Streams of other publishers may be forwarded to the closed peer. They are
                // gathered here and cleaned below, so that no stream lock is taken while
                // tables_lock_ is held.
                if (it->second->serial != 0) forwarded.push_back(it->second);
                ++it;
            }
        }
    }
    for (const auto& stream : forwarded) {
        std::lock_guard lock(stream->mutex);
        if (std::erase_if(stream->forward_to.entries, [&](const Subscriber& s) { return s.peer->id == peer; }) != 0)
            plan_changed();
    }
    {
        std::lock_guard lock(plan_mutex_);
        upload_.forget(peer);
        peer_rates_.erase(peer);
        rates_plan_.reset();  // the rates apply again at the next sample
    }
    rotate_stream_key(peer, media_now());
    const int64_t at = now();
    {
        std::lock_guard lock(delay_mutex_);
        // Withdraws the peer's report. With two reporters, losing one leaves fewer than two, the
        // common delay becomes invalid, and the remaining peer is sent a message without a value.
        if (update_common_delay(peer, std::nullopt, at)) {
            std::vector<libkvel::PeerId> to;
            for (const auto& [id, delay] : common_delay_.reports) to.push_back(id);
            send_common_delay(to);
        }
    }
    // Called for every own stream, whether or not the peer was subscribed to it.
    for (const auto& [id, stream] : own_streams()) on_unsubscribe(peer, *stream, id);
    // The handlers run last and without a lock held, so they see tables from which the streams are
    // already gone and may call back into the session.
    for (uint32_t id : gone) call_handler(handlers_.stream_gone, peer, id);
}

// ---- Messages ----

void MediaSession::on_message(const libkvel::Peer& link, libkvel::ByteView message, std::optional<int64_t> deadline) {
    const libkvel::PeerId& from = link.id;
    // The size is tested first, because the later terms read the first byte. Kind 0 and kinds
    // above kMaxKind are counted and dropped before any decoding.
    if (message.size() == 0 || message[0] == 0 || message[0] > kMaxKind) {
        undecodable_.fetch_add(1, std::memory_order_relaxed);
        KVEL_DEBUG("engine", "media message of kind " << int{message.size() ? message[0] : 0} << " from "
                                                      << from.short_hex() << " not read");
        return;
    }
    const uint8_t kind = message[0];
    if (kind == kMediaPacketKind) {
        // For a direct packet, publisher and sender are the same peer.
        on_media_packet(from, from, message, deadline);
        return;
    }
    if (kind == kRelayedFrameKind) {
        auto relayed = read_relayed_frame(message);
        if (!relayed.ok()) {
            undecodable_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // Here the publisher is the one named inside the frame, while the sender is the peer that
        // passed it on; both are handed over because they differ.
        on_media_packet(relayed.value().publisher, from, relayed.value().packet, deadline);
        return;
    }
    auto decoded = decode_control(message);
    if (!decoded.ok()) {
        undecodable_.fetch_add(1, std::memory_order_relaxed);
        KVEL_DEBUG("engine", "control message of kind " << int{kind} << " from " << from.short_hex()
                                                        << " not read: " << error_name(decoded.error()));
        return;
    }
    on_control(from, std::move(decoded).value());
}

// Servers fail is_member, so message types that accept them need this wider test.
bool MediaSession::member_or_server(const libkvel::PeerId& peer) {
    if (auto state = find_peer(peer); state && state->server.load()) return true;
    return is_member(peer);
}

void MediaSession::on_control(const libkvel::PeerId& from, ControlMessage message) {
    // What makes this node play, send, store or wait is taken only from a
    // member (and, where the forwarding rules give servers a part, from a
    // server). A peer that only reached the node, or belongs to another
    // room, gets offers and presence; what a member needs of its own, once
    // it is admitted, is held (hold_for_admission) or asked again (admit).
    std::visit(
        [&](auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, StreamDescription>) {
                if (!is_member(from)) {
                    hold_offer(from, std::move(m));
                    return;
                }
                on_stream_offered(from, std::move(m));
            } else if constexpr (std::is_same_v<T, StreamGone>) {
                if (!is_member(from)) {
                    // Removes the held offer, so that a later admit does not announce a stream
                    // that has already ended.
                    drop_held_offer(from, m.stream_id);
                    return;
                }
                on_stream_gone(from, m.stream_id);
            } else if constexpr (std::is_same_v<T, Subscribe>) {
                if (is_member(from)) on_subscribe(from, m.stream_id);
            } else if constexpr (std::is_same_v<T, Unsubscribe>) {
                // No membership is asked here, so a peer that is no longer a member can still end
                // its subscription.
                if (auto stream = own_stream(m.stream_id)) on_unsubscribe(from, *stream, m.stream_id);
            } else if constexpr (std::is_same_v<T, KeyFrameRequest>) {
                if (member_or_server(from)) on_key_frame_request(from, m.stream_id);
            } else if constexpr (std::is_same_v<T, StreamKey>) {
                if (is_member(from)) on_stream_key(from, m.key_id, m.base_key);
            } else if constexpr (std::is_same_v<T, Presence>) {
                if (!is_member(from)) {
                    hold_presence(from, std::move(m));
                    return;
                }
                on_presence(from, std::move(m));
            } else if constexpr (std::is_same_v<T, Ping>) {
                // Answered for any peer. The sender's clock value goes back unchanged, so the
                // sender can work out the round trip without remembering its pings; the second
                // value is this node's media clock.
                send(from, Pong{m.clock, wire_time(media_now())});
            } else if constexpr (std::is_same_v<T, Pong>) {
                on_pong(from, m);
            } else if constexpr (std::is_same_v<T, DelayReport>) {
                if (is_member(from)) on_delay_report(from, m.delay);
            } else if constexpr (std::is_same_v<T, CommonDelay>) {
                if (!is_member(from)) return;
                if (auto state = find_peer(from)) {
                    std::lock_guard lock(state->sync_mutex);
                    // Kept only while this node reports its own delay to that publisher; a late
                    // message after reporting has stopped is ignored.
                    if (state->reporting) state->common = m.delay;
                }
            } else if constexpr (std::is_same_v<T, UploadLimit>) {
                if (!member_or_server(from)) return;
                auto state = find_peer(from);
                if (!state) return;
                // exchange reads the old state and sets the new one in a single step, so a limit
                // being lifted is noticed once.
                const bool was_limited = state->limited.exchange(m.bits_per_second.has_value());
                if (m.bits_per_second) {
                    on_upload_limit(from);
                } else if (was_limited) {
                    // Only a lifted limit changes the plan: repeating "no
                    // limit" buys a peer no replanning.
                    replan_all();
                }
            } else if constexpr (std::is_same_v<T, ServerHello>) {
                auto state = find_peer(from);
                // Only the first hello for a peer's state causes a replan; repeats find the flag
                // already set.
                if (state && !state->server.exchange(true)) replan_all();
            } else if constexpr (std::is_same_v<T, ForwardRequest>) {
                if (is_member(from)) on_forward_request(from, m);
            } else if constexpr (std::is_same_v<T, ForwardingReport>) {
                if (member_or_server(from)) on_forwarding_report(from, m);
            } else if constexpr (std::is_same_v<T, ForwardRefused>) {
                if (member_or_server(from)) on_forward_refused(from, m.stream_id, m.subscriber);
            } else if constexpr (std::is_same_v<T, Chat>) {
                // This form carries no author, so on_chat takes the author from the link. The
                // ChatMessage form below names its author and is treated as passed on.
                ChatMessage chat;
                chat.time = m.time;
                chat.text = std::move(m.text);
                chat.attachments = std::move(m.attachments);
                on_chat(from, std::move(chat), false);
            } else if constexpr (std::is_same_v<T, ChatMessage>) {
                on_chat(from, std::move(m), true);
            } else if constexpr (std::is_same_v<T, MemberHello>) {
                on_member_hello(from);
            } else if constexpr (std::is_same_v<T, AskFile>) {
                on_file_question(from, m.file_id, true);
            } else if constexpr (std::is_same_v<T, NoSuchFile>) {
                on_file_question(from, m.file_id, false);
            }
        },
        message);
}

void MediaSession::on_member_hello(const libkvel::PeerId& from) {
    if (config_.server || !is_member(from)) return;
    auto state = find_peer(from);
    if (!state) return;
    // A link's greetings and an admission come as a few hellos at once; a
    // member that repeats them buys kHellosPerSecond answers a second, and
    // one more from the tick once the second is over.
    if (!take_hello(*state, now())) {
        // Any number of further hellos collapse into this one flag, which tick turns into a single
        // answer when the allowance permits.
        state->hello_pending.store(true);
        return;
    }
    answer_hello(*state);
}

// Spends one answer from a fixed window and returns false when none is left. A window opens at the
// first answer, after kHelloWindow has passed, or when the clock reads earlier than the window's
// start, which would otherwise block answers for a long time.
bool MediaSession::take_hello(PeerState& state, int64_t at) {
    std::lock_guard lock(state.sync_mutex);
    if (state.hello_answers == 0 || at - state.hello_window >= kHelloWindow || at < state.hello_window) {
        state.hello_window = at;
        state.hello_answers = 0;
    }
    if (state.hello_answers >= kHellosPerSecond) return false;
    ++state.hello_answers;
    return true;
}

void MediaSession::answer_hello(PeerState& state) {
    // Cleared before the answer is sent, so a hello arriving during the sending can set it again
    // and is not lost.
    state.hello_pending.store(false);
    // The peer greets, or has just admitted this node: what it dropped while
    // this node was no member of its room goes to it again.
    send_again(state.id);
    send_chat_history(state.id);
}

// ---- Held for admission ----

MediaSession::Outsider* MediaSession::outsider_for(const libkvel::PeerId& peer) {
    // The caller must hold tables_lock_ exclusively, because an entry may be created, and may use
    // the pointer only while holding it. Returns null for a peer that is not connected or when the
    // table is full; a peer that already has an entry still gets it when the table is full.
    if (peers_.count(peer) == 0) return nullptr;
    auto it = outsiders_.find(peer);
    if (it != outsiders_.end()) return &it->second;
    if (outsiders_.size() >= kMaxOutsiders) return nullptr;
    return &outsiders_[peer];
}

void MediaSession::hold_offer(const libkvel::PeerId& from, StreamDescription description) {
    std::unique_lock lock(tables_lock_);
    Outsider* held = outsider_for(from);
    if (held == nullptr) return;
    auto it = held->offers.find(description.id);
    // A repeated id replaces the held description even at the limit; only new ids are dropped
    // there. The hello sent by admit asks for the dropped ones again.
    if (it != held->offers.end()) {
        it->second = std::move(description);
    } else if (held->offers.size() < kMaxOfferedStreams) {
        held->offers.emplace(description.id, std::move(description));
    }
}

void MediaSession::drop_held_offer(const libkvel::PeerId& from, uint32_t id) {
    std::unique_lock lock(tables_lock_);
    if (auto it = outsiders_.find(from); it != outsiders_.end()) it->second.offers.erase(id);
}

void MediaSession::hold_presence(const libkvel::PeerId& from, Presence presence) {
    std::unique_lock lock(tables_lock_);
    if (Outsider* held = outsider_for(from)) held->presence = std::move(presence);
}

size_t MediaSession::outsiders_held() {
    std::shared_lock lock(tables_lock_);
    return outsiders_.size();
}

// ---- Presence ----

void MediaSession::on_presence(const libkvel::PeerId& from, Presence presence) {
    {
        std::unique_lock lock(tables_lock_);
        // A presence handled after its peer has closed would otherwise leave an entry that no
        // later close removes.
        if (peers_.count(from) == 0) return;
        presences_[from] = presence;
    }
    call_handler(handlers_.presence, from, presence);
}

// Stores and broadcasts under one lock, so concurrent calls reach peers in the order in which they
// were stored. Non-members get it as well and may hold it until they admit this node. An invalid
// presence changes nothing.
Result<void> MediaSession::set_presence(Presence presence) {
    if (!presence.valid()) return ErrorCode::InvalidArgument;
    const Buffer message = encode_control(presence);
    std::lock_guard lock(presence_mutex_);
    own_presence_ = std::move(presence);
    for (const auto& peer : peer_ids()) network_.send_control(peer, message);
    return {};
}

std::optional<Presence> MediaSession::peer_presence(const libkvel::PeerId& peer) {
    std::shared_lock lock(tables_lock_);
    auto it = presences_.find(peer);
    if (it == presences_.end()) return std::nullopt;
    return it->second;
}

// ---- Chat ----

Result<ChatMessage> MediaSession::say(std::string text, int64_t time, std::vector<ChatAttachment> attachments) {
    if (config_.server) return ErrorCode::Unsupported;
    const libkvel::PeerId self = network_.local_id();
    // Without a local id the message would have no author, and author and time together identify a
    // message.
    if (self.is_zero()) return ErrorCode::Unavailable;
    ChatMessage message;
    message.author = self;
    {
        std::lock_guard lock(presence_mutex_);
        if (own_presence_) message.author_name = own_presence_->name;
    }
    message.text = std::move(text);
    message.attachments = std::move(attachments);
    // Held until the message has been handed to the network for each member, so messages from
    // several threads leave in the order of their times.
    std::lock_guard lock(chat_mutex_);
    // Own times strictly increase, so two messages never share time and author. With a last time
    // of 1000, a given 900 becomes 1001, while 5000 stays 5000. At the largest int64_t the time
    // stays put instead of overflowing.
    message.time = std::max(time, last_chat_time_ == std::numeric_limits<int64_t>::max() ? last_chat_time_
                                                                                           : last_chat_time_ + 1);
    // Checked after the time is settled and before last_chat_time_ moves, so a rejected message
    // uses up no time.
    if (!message.valid()) return ErrorCode::InvalidArgument;
    last_chat_time_ = message.time;
    store_chat(message, std::nullopt, false);
    const Buffer wire = encode_control(Chat{message.time, message.text, message.attachments});
    for (const auto& peer : peer_ids()) {
        if (is_member(peer)) network_.send_control(peer, wire);
    }
    return message;
}

void MediaSession::on_chat(const libkvel::PeerId& from, ChatMessage message, bool passed_on) {
    if (config_.server) return;
    auto state = find_peer(from);
    if (!state || !is_member(from)) return;
    if (!passed_on) {
        message.author = from;
        std::shared_lock lock(tables_lock_);
        auto it = presences_.find(from);
        // The name comes from the presence the peer last sent and is empty if none has arrived.
        message.author_name = it == presences_.end() ? std::string() : it->second.name;
    } else if (message.author == network_.local_id()) {
        // Only this node speaks for itself: its own messages are in the
        // history already, and a copy that differs is a forgery.
        KVEL_DEBUG("engine", "chat passed on by " << from.short_hex() << " in this node's name dropped: "
                                                  << libkvel::escaped(message.text.substr(0, 64)));
        return;
    }
    // The sum is formed in Wide and saturated, so a wall clock near the end of the range cannot
    // wrap and reject everything.
    if (message.time > saturate(Wide{wall_now()} + kChatAhead)) {
        chat_from_future_.fetch_add(1, std::memory_order_relaxed);
        KVEL_WARN_LIMITED("engine", "chat from " << from.short_hex() << " dated "
                                                 << (message.time - wall_now()) / 1'000'000
                                                 << " s ahead dropped: " << libkvel::escaped(message.text.substr(0, 64)));
        return;
    }
    // A copy its author passed on speaks for the author as much as one it
    // sent itself; only copies from third members give way to the author's.
    const bool from_author = !passed_on || from == message.author;
    bool report;
    {
        std::lock_guard lock(chat_mutex_);
        // A message straight from its author counts as live and is reported even if it is too old
        // for the history. The handler is called after chat_mutex_ is released.
        report = store_chat(message, from_author ? std::nullopt : std::optional<libkvel::PeerId>(from), !passed_on);
    }
    if (report) call_handler(handlers_.chat, message);
}

// Inserts a message in order and returns whether the controller should be told of it. The caller
// holds chat_mutex_. An empty via means the copy comes from the author; otherwise it names the
// member that passed it on.
bool MediaSession::store_chat(ChatMessage message, std::optional<libkvel::PeerId> via, bool live) {
    // Binary search works because insertion keeps the history sorted by time and author, the same
    // pair that marks a duplicate.
    auto at = std::lower_bound(chat_history_.begin(), chat_history_.end(), message,
                               [](const HeldChat& held, const ChatMessage& m) {
                                   return before(held.message, m.time, m.author);
                               });
    if (at != chat_history_.end() && at->message.time == message.time && at->message.author == message.author) {
        // The author's own copy replaces one that a member passed on; the
        // controller shows it in place of the other when the text differs.
        if (via || !at->via) return false;
        const bool differs = at->message.text != message.text;
        // Time and author are equal, so replacing in place keeps the order intact.
        at->message = std::move(message);
        at->via.reset();
        return differs;
    }
    // A message older than everything in a full history would be removed again at once. With a
    // capacity of 3 and times 10, 20, 30, a message of time 5 is not stored, while one of time 25
    // is stored and pushes out 10.
    if (chat_history_.size() >= chat_capacity_ && at == chat_history_.begin()) return live;
    chat_history_.insert(at, HeldChat{std::move(message), via});
    if (chat_history_.size() > chat_capacity_) chat_history_.pop_front();
    return true;
}

// Messages are encoded under the lock and sent after it, oldest first. They go out with their
// authors, so the receiver treats them as passed on and drops the ones it already holds.
void MediaSession::send_chat_history(const libkvel::PeerId& to) {
    if (config_.server || !is_member(to)) return;
    std::vector<Buffer> messages;
    {
        std::lock_guard lock(chat_mutex_);
        messages.reserve(chat_history_.size());
        for (const HeldChat& held : chat_history_) messages.push_back(encode_control(held.message));
    }
    for (Buffer& m : messages) network_.send_control(to, std::move(m));
}

void MediaSession::admit(const libkvel::PeerId& peer) {
    // The configured membership check must already accept the peer when this is called; otherwise
    // nothing happens and what was held stays held.
    if (config_.server || !find_peer(peer) || !is_member(peer)) return;
    Outsider held;
    {
        std::unique_lock lock(tables_lock_);
        if (auto it = outsiders_.find(peer); it != outsiders_.end()) {
            // Moved out and erased under the lock, then replayed without it, because on_presence
            // takes tables_lock_ itself.
            held = std::move(it->second);
            outsiders_.erase(it);
        }
    }
    // What it sent while it was none is taken now, as if it came just now.
    for (auto& [id, description] : held.offers) on_stream_offered(peer, std::move(description));
    if (held.presence) on_presence(peer, std::move(*held.presence));
    bool viewer = false;
    for (const auto& [id, stream] : own_streams()) {
        std::lock_guard lock(stream->mutex);
        if (stream->subscribers.find(peer) != nullptr) {
            viewer = true;
            break;
        }
    }
    // Keys go only to a peer that is still listed as a subscriber of an own stream, and are sent
    // after the stream locks are released.
    if (viewer) send_keys_to(peer, false);
    // Its hello came while it was no member and was not answered; a message
    // it already holds is dropped on its side as a repeat.
    send_chat_history(peer);
    // Its keys, subscriptions and delay reports were dropped: a hello asks
    // for them again (and for anything held beyond what this node keeps).
    send(peer, MemberHello{});
}

std::vector<ChatMessage> MediaSession::chat_history() {
    std::lock_guard lock(chat_mutex_);
    std::vector<ChatMessage> out;
    out.reserve(chat_history_.size());
    for (const HeldChat& held : chat_history_) out.push_back(held.message);
    return out;
}

// ---- Files ----

Result<void> MediaSession::ask_file(const libkvel::PeerId& peer, const FileId& file) {
    // The three failures differ: a server takes no part in file exchange, an unknown peer is
    // unavailable, and a connected non-member is an invalid argument. Success means only that the
    // question was sent; the answer comes through a handler.
    if (config_.server) return ErrorCode::Unsupported;
    if (!find_peer(peer)) return ErrorCode::Unavailable;
    if (!is_member(peer)) return ErrorCode::InvalidArgument;
    send(peer, AskFile{file});
    return {};
}

void MediaSession::say_no_file(const libkvel::PeerId& peer, const FileId& file) {
    if (config_.server || !find_peer(peer)) return;
    send(peer, NoSuchFile{file});
}

void MediaSession::on_file_question(const libkvel::PeerId& from, const FileId& file, bool question) {
    // Questions and refusals from non-members are dropped without an answer.
    if (config_.server || !find_peer(from) || !is_member(from)) return;
    if (question) {
        call_handler(handlers_.file_asked, from, file);
    } else {
        call_handler(handlers_.file_not_held, from, file);
    }
}

// ---- Clock offsets and playout delay ----

void MediaSession::send_ping(PeerState& peer, int64_t at) {
    // The caller holds the peer's sync_mutex, which guards the ping counter and schedule.
    send(peer.id, Ping{wire_time(at)});
    ++peer.pings_sent;
    peer.next_ping = at + (peer.pings_sent < kFastPings ? kFastPing : kSlowPing);
}

// Turns one echoed ping into a clock sample. Short round trips bound the error of the offset best,
// so samples are kept such that the front one has the shortest round trip in the window.
void MediaSession::on_pong(const libkvel::PeerId& from, const Pong& pong) {
    auto state = find_peer(from);
    if (!state) return;
    const int64_t arrival = now();
    std::lock_guard lock(state->sync_mutex);
    if (!state->reporting) return;
    // The range is tested before the cast to a signed value. An echo later than the arrival would
    // give a negative round trip, which would win over every real sample.
    if (pong.echo > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
        arrival < static_cast<int64_t>(pong.echo)) {
        KVEL_DEBUG("engine", "pong from " << from.short_hex() << " echoes a time to come");
        return;
    }
    const int64_t echo = static_cast<int64_t>(pong.echo);
    const int64_t round_trip = arrival - echo;
    // Samples are in order of arrival with strictly rising round trips. A new sample removes older
    // ones that are no better: from 200, 300, 500 a new 300 leaves 200, 300. When the front one
    // expires, the next best takes its place.
    auto& samples = state->samples;
    while (!samples.empty() && samples.back().round_trip >= round_trip) samples.pop_back();
    // A full window keeps its better samples: the new one is the worst.
    if (samples.size() < kMaxClockSamples) {
        // Local time minus peer time, assuming both directions take equally long. A ping sent at
        // 1000, answered with clock 5000 and back at 1400 has a round trip of 400 and an offset of
        // 200 + 1000 - 5000 = -3800, so the peer's 5000 is 1200 here.
        const int64_t offset = saturate(Wide{round_trip / 2} + echo - static_cast<Wide>(pong.clock));
        samples.push_back({arrival, round_trip, offset});
    }
    while (!samples.empty() && samples.front().arrival < arrival - kSampleWindow) samples.pop_front();
    send_delay_report(*state);
}

void MediaSession::send_delay_report(PeerState& peer) {
    if (peer.samples.empty()) return;
    // Restates the local delay against the publisher's clock, so that reports from different
    // receivers can be compared. With a local delay of 2000 and an offset of -3800 the result is
    // 5800, before clamping to 0 and kMaxPlayoutDelay.
    const int64_t d = saturate(Wide{peer.local_delay} - peer.samples.front().offset);
    const uint64_t delay = static_cast<uint64_t>(std::clamp<int64_t>(d, 0, kMaxPlayoutDelay));
    // The smaller value is subtracted from the larger, since unsigned subtraction would wrap.
    // After a report of 50000, a delay of 54999 stays unsent and 55000 is sent.
    if (peer.reported_valid && (delay > peer.reported ? delay - peer.reported : peer.reported - delay) < kReportStep)
        return;
    peer.reported = delay;
    peer.reported_valid = true;
    send(peer.id, DelayReport{delay});
}

// A value starts or updates reporting to a publisher; no value ends it. The first report waits for
// a pong, because without a clock sample the delay cannot be converted.
void MediaSession::report_playout_delay(const libkvel::PeerId& publisher, std::optional<int64_t> delay) {
    auto state = find_peer(publisher);
    if (!state) return;
    const int64_t at = now();
    std::lock_guard lock(state->sync_mutex);
    if (delay) {
        if (state->reporting) {
            state->local_delay = *delay;
            send_delay_report(*state);
            return;
        }
        // A new start drops everything from an earlier run, so that old offsets or an old common
        // delay do not leak into it, and the fast ping phase begins again.
        state->samples.clear();
        state->reported_valid = false;
        state->common.reset();
        state->next_ping = 0;
        state->pings_sent = 0;
        state->reporting = true;
        state->local_delay = *delay;
        send_ping(*state, at);
    } else if (state->reporting) {
        // The withdrawal is sent only if a delay was reported before; otherwise the publisher has
        // nothing to remove.
        if (state->reported_valid) send(publisher, DelayReport{});
        state->samples.clear();
        state->reporting = false;
    }
}

std::optional<std::pair<int64_t, int64_t>> MediaSession::common_playout_delay(const libkvel::PeerId& publisher) {
    auto state = find_peer(publisher);
    if (!state) return std::nullopt;
    std::lock_guard lock(state->sync_mutex);
    if (!state->reporting || !state->common || state->samples.empty()) return std::nullopt;
    const int64_t common = static_cast<int64_t>(*state->common);
    // Adds back the offset that send_delay_report subtracted. A local delay of 2000 reported as
    // 5800 and raised to a common 15800 with offset -3800 gives 12000 here. The pair holds the
    // delay against the publisher's clock first, then against the local one.
    return std::pair{common, saturate(Wide{common} + state->samples.front().offset)};
}

// The caller holds delay_mutex_. A result of true means that the common delay changed and must be
// sent to the reporters.
bool MediaSession::update_common_delay(const libkvel::PeerId& peer, std::optional<uint64_t> delay, int64_t at) {
    if (delay) {
        common_delay_.reports[peer] = *delay;
    } else {
        common_delay_.reports.erase(peer);
    }
    return evaluate_common_delay(at);
}

// Raises the common delay at once but lowers it only after a hold, so that a brief dip does not
// make all receivers shift twice. tick calls this as well, because a hold can end without a new
// report.
bool MediaSession::evaluate_common_delay(int64_t at) {
    CommonDelayState& c = common_delay_;
    // With fewer than two reporters there is nothing to align. Returns true only on the change
    // from valid to invalid, so the withdrawal is sent once.
    if (c.reports.size() < 2) {
        c.decrease_pending = false;
        if (!c.valid) return false;
        c.valid = false;
        return true;
    }
    uint64_t largest = 0;
    for (const auto& [id, reported] : c.reports) largest = std::max(largest, reported);
    const uint64_t next = largest + kCommonMargin;
    if (c.valid && next <= c.value) {
        // With a value of 60000, a largest report of 45000 gives 55000, which is within the margin
        // and changes nothing. A largest report of 30000 gives 40000, and the hold begins.
        if (next + kCommonMargin >= c.value) {
            c.decrease_pending = false;
            return false;
        }
        // The start is set once per dip, so further low reports do not extend the hold. When it
        // ends, the value taken is the one computed at that moment.
        if (!c.decrease_pending) {
            c.decrease_pending = true;
            c.decrease_since = at;
        }
        if (at - c.decrease_since < kDecreaseHold) return false;
    }
    c.value = next;
    c.valid = true;
    c.decrease_pending = false;
    return true;
}

void MediaSession::send_common_delay(const std::vector<libkvel::PeerId>& to) {
    // Receivers take no delay above the most a delay report may carry.
    const CommonDelay message{common_delay_.valid ? std::optional(std::min(common_delay_.value, kMaxPlayoutDelay))
                                                  : std::nullopt};
    const Buffer wire = encode_control(message);
    for (const auto& peer : to) network_.send_control(peer, wire);
}

void MediaSession::on_delay_report(const libkvel::PeerId& from, std::optional<uint64_t> delay) {
    if (!find_peer(from)) return;
    const int64_t at = now();
    std::lock_guard lock(delay_mutex_);
    // Must be read before the update, which adds the peer to the reports.
    const bool new_reporter = delay.has_value() && common_delay_.reports.count(from) == 0;
    if (update_common_delay(from, delay, at)) {
        // Built after the update, so a peer that has just withdrawn its report is no longer told.
        std::vector<libkvel::PeerId> to;
        to.reserve(common_delay_.reports.size());
        for (const auto& [id, reported] : common_delay_.reports) to.push_back(id);
        send_common_delay(to);
    } else if (new_reporter && common_delay_.valid) {
        // A newcomer whose report leaves the value unchanged has not been told it yet, so it alone
        // is sent the value.
        send_common_delay({from});
    }
}

// ---- Periodic work ----

void MediaSession::tick() {
    const int64_t at = now();
    std::vector<std::pair<uint32_t, std::shared_ptr<OutgoingStream>>> own;
    std::vector<std::shared_ptr<PeerState>> peers, blocked;
    {
        // One snapshot under the table lock serves all the steps below; a peer or stream removed
        // meanwhile stays alive through its shared pointer.
        std::shared_lock lock(tables_lock_);
        own.assign(streams_.begin(), streams_.end());
        peers.reserve(peers_.size());
        for (const auto& [id, state] : peers_) {
            peers.push_back(state);
            if (state->send_blocked.load()) blocked.push_back(state);
        }
    }
    for (const auto& state : peers) {
        std::lock_guard lock(state->sync_mutex);
        if (state->reporting && at >= state->next_ping) send_ping(*state, at);
    }
    {
        std::lock_guard lock(delay_mutex_);
        if (evaluate_common_delay(at)) {
            std::vector<libkvel::PeerId> to;
            to.reserve(common_delay_.reports.size());
            for (const auto& [id, reported] : common_delay_.reports) to.push_back(id);
            send_common_delay(to);
        }
    }
    // Also clears the flag when no writable event arrives, so that a peer does not stay blocked.
    for (const auto& state : blocked)
        if (network_.can_send(state->id)) state->send_blocked.store(false);
    if (!config_.server) {
        // take_hello comes last in the condition, because it uses up an answer and must not do so
        // for a peer without a pending hello or membership.
        for (const auto& state : peers)
            if (state->hello_pending.load() && is_member(state->id) && take_hello(*state, at)) answer_hello(*state);
    }
    const int64_t media_at = media_now();
    for (const auto& [id, stream] : own) {
        bool request = false;
        {
            std::lock_guard lock(stream->mutex);
            // A key frame request that was put off is tried again; the handler runs after the
            // stream's lock is released.
            request = stream->request_deferred && allow_key_frame_request(*stream, media_at);
        }
        if (request) call_handler(handlers_.key_frame_request, id);
    }
    expire_receive_buffers();
}

// ---- Queries ----

size_t MediaSession::clock_samples(const libkvel::PeerId& peer) {
    auto state = find_peer(peer);
    if (!state) return 0;
    std::lock_guard lock(state->sync_mutex);
    return state->samples.size();
}

std::vector<IncomingStreamInfo> MediaSession::incoming_streams() {
    std::vector<std::pair<StreamKeyOf, std::shared_ptr<IncomingStream>>> all;
    {
        std::shared_lock lock(tables_lock_);
        all.assign(incoming_.begin(), incoming_.end());
    }
    std::vector<IncomingStreamInfo> out;
    out.reserve(all.size());
    for (auto& [key, stream] : all) {
        std::lock_guard lock(stream->mutex);
        out.push_back({key.publisher, stream->description});
    }
    // Sorted by publisher and stream id, so the result does not depend on the order in which the
    // table yields its entries.
    std::sort(out.begin(), out.end(), [](const IncomingStreamInfo& a, const IncomingStreamInfo& b) {
        return std::tie(a.publisher.bytes, a.description.id) < std::tie(b.publisher.bytes, b.description.id);
    });
    return out;
}

std::optional<IncomingStreamStats> MediaSession::incoming_stream_stats(const libkvel::PeerId& publisher,
                                                                       uint32_t stream_id) {
    std::shared_ptr<IncomingStream> stream;
    {
        std::shared_lock lock(tables_lock_);
        auto it = incoming_.find({publisher, stream_id});
        if (it == incoming_.end()) return std::nullopt;
        stream = it->second;
    }
    // All counters are read under one hold of the stream's lock, so they belong to the same
    // moment. The stream may already have left the table by now.
    std::lock_guard lock(stream->mutex);
    const ReceiveCounters& c = stream->buffer.counters();
    IncomingStreamStats s;
    s.subscribed = stream->subscribed;
    s.bytes_received = stream->bytes_received;
    s.received = c.received;
    s.delivered = c.delivered;
    s.dropped = c.dropped;
    s.skipped = c.skipped;
    s.discarded = c.discarded;
    s.lost = c.lost;
    s.key_requests = c.key_requests;
    s.forward_count = stream->forward_to.entries.size();
    s.forward_packets = stream->forward_to.packets;
    s.forward_bytes = stream->forward_to.bytes;
    s.forward_resets = stream->forward_to.reset;
    s.frames_sealed = stream->frames_sealed;
    s.frames_unopened = stream->frames_unopened;
    s.frames_refused = stream->frames_refused;
    return s;
}

std::optional<OutgoingStreamStats> MediaSession::outgoing_stream_stats(uint32_t stream_id) {
    std::shared_ptr<OutgoingStream> stream;
    {
        std::shared_lock lock(tables_lock_);
        auto it = streams_.find(stream_id);
        if (it == streams_.end()) return std::nullopt;
        stream = it->second;
    }
    std::lock_guard lock(stream->mutex);
    // Starts from the totals kept with the stream; the fields below are worked out afresh from the
    // current subscriber list.
    OutgoingStreamStats s = stream->stats;
    const SubscriberList& list = stream->subscribers;
    s.viewers = 0;
    s.forwarded = 0;
    for (const Subscriber& sub : list.entries) {
        // Servers are not counted as viewers, but they do count as forwarded when another peer
        // forwards to them, so neither number is bounded by the other.
        if (!sub.peer->server.load()) ++s.viewers;
        if (sub.forwarder) ++s.forwarded;
    }
    s.packets = list.packets;
    s.bytes = list.bytes;
    s.waiting = list.waiting;
    s.resets = list.reset;
    // A stream without a controller reports a bitrate of 0.
    s.bitrate = stream->controller ? stream->controller->current() : 0;
    return s;
}

}  // namespace tolvenbridge
