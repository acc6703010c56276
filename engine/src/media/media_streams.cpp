// Own streams and the streams of peers: offers, subscriptions, key-frame
// requests and the SFrame keys that own media is sealed under.
#include "engine/src/media/media_session.h"

#include "libkvel/core/logger.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace tolvenbridge {
namespace {

bool is_video(const StreamDescription& d) { return std::holds_alternative<VideoInfo>(d.format); }

}  // namespace

// Linear scan by peer id. The pointer leads into entries, so it holds good just until an entry is
// added or erased; the callers here keep the stream's mutex for as long as they use it.
MediaSession::Subscriber* MediaSession::SubscriberList::find(const libkvel::PeerId& peer) {
    for (Subscriber& s : entries)
        if (s.peer->id == peer) return &s;
    return nullptr;
}

// Finds the peer's state or creates it. The lookup runs again under the exclusive lock because
// another thread may have added the peer after find_peer missed; a freshly inserted map slot holds
// null, which is what tells a new peer from a known one.
std::shared_ptr<MediaSession::PeerState> MediaSession::peer_for(const libkvel::PeerId& peer) {
    if (auto state = find_peer(peer)) return state;
    std::unique_lock lock(tables_lock_);
    auto& state = peers_[peer];
    if (!state) state = std::make_shared<PeerState>(peer);
    return state;
}

// The shared pointer keeps the stream alive after tables_lock_ is released, even if unpublish
// erases it from the table meanwhile. Null means an unknown id.
std::shared_ptr<MediaSession::OutgoingStream> MediaSession::own_stream(uint32_t id) {
    std::shared_lock lock(tables_lock_);
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
}

// A copy of the table, so a caller can go through the streams and lock them one by one without
// holding tables_lock_.
std::vector<std::pair<uint32_t, std::shared_ptr<MediaSession::OutgoingStream>>> MediaSession::own_streams() {
    std::shared_lock lock(tables_lock_);
    return {streams_.begin(), streams_.end()};
}

std::shared_ptr<MediaSession::IncomingStream> MediaSession::incoming_stream(const libkvel::PeerId& publisher,
                                                                            uint32_t id) {
    std::shared_lock lock(tables_lock_);
    auto it = incoming_.find({publisher, id});
    return it == incoming_.end() ? nullptr : it->second;
}

// Latency comes from the publisher's description, the rest from this node's configuration. The
// same settings build a new receive buffer and retune an existing one when a stream is offered
// again.
ReceiveSettings MediaSession::receive_settings(const StreamDescription& d) const {
    return {d.latency, config_.key_request_interval, config_.receive_capacity, is_video(d)};
}

// Uses up the next key id, so rotate_stream_key calls it with keys_->mutex held. The time is the
// moment the key is to take over, not the moment it was made.
MediaSession::OwnKey MediaSession::make_own_key(int64_t time) {
    OwnKey key;
    key.base = SFrame::new_base_key();
    key.frame = SFrame::derive(keys_->next_key_id++, key.base);
    key.time = time;
    return key;
}

// ---- Own streams ----

Result<void> MediaSession::publish(const StreamDescription& description, std::optional<RateRange> rates) {
    // Checked before anything is touched, so a refused call leaves no trace. Without rates the
    // stream gets no bitrate controller.
    if (!description.valid() || (rates && !rates->valid())) return ErrorCode::InvalidArgument;
    std::vector<libkvel::PeerId> to;
    {
        // The stream is added and the list of peers copied under one lock; the offers go out after
        // it is released, so no network call runs with the tables locked.
        std::unique_lock lock(tables_lock_);
        if (streams_.count(description.id) != 0) return ErrorCode::InvalidArgument;
        auto stream = std::make_shared<OutgoingStream>();
        stream->serial = next_serial_;
        // Serials run from 1 to 65,535 and then start at 1 again. Zero is left out because a
        // message id whose top 16 bits are 0 stands for a frame that asks for no delivery report.
        next_serial_ = next_serial_ == 65'535 ? 1 : static_cast<uint16_t>(next_serial_ + 1);
        stream->description = description;
        if (rates)
            stream->controller.emplace(rates->minimum, rates->start, rates->maximum,
                                       static_cast<uint64_t>(description.latency));
        streams_.emplace(description.id, std::move(stream));
        plan_changed();
        to.reserve(peers_.size());
        for (const auto& [id, state] : peers_) to.push_back(id);
    }
    const Buffer offer = encode_control(description);
    for (const auto& peer : to) network_.send_control(peer, offer);
    return {};
}

// Replaces the description alone: subscribers, serial and controller stay as they are. Peers get
// the same message as for a new offer and tell the two apart by whether they hold the id already.
Result<void> MediaSession::update_stream(const StreamDescription& description) {
    if (!description.valid()) return ErrorCode::InvalidArgument;
    auto stream = own_stream(description.id);
    if (!stream) return ErrorCode::InvalidArgument;
    {
        std::lock_guard lock(stream->mutex);
        stream->description = description;
    }
    const Buffer offer = encode_control(description);
    for (const auto& peer : peer_ids()) network_.send_control(peer, offer);
    return {};
}

void MediaSession::unpublish(uint32_t id) {
    std::vector<libkvel::PeerId> to;
    {
        // An id not published sends nothing. The subscriber list goes with the stream, so a stream
        // published later under the same id starts without viewers.
        std::unique_lock lock(tables_lock_);
        if (streams_.erase(id) == 0) return;
        plan_changed();
        for (const auto& [peer, state] : peers_) to.push_back(peer);
    }
    const Buffer gone = encode_control(StreamGone{id});
    for (const auto& peer : to) network_.send_control(peer, gone);
}

// Viewers in the order they subscribed, leaving out peers marked as servers. An unknown id gives
// an empty list.
std::vector<libkvel::PeerId> MediaSession::stream_viewers(uint32_t id) {
    std::vector<libkvel::PeerId> out;
    auto stream = own_stream(id);
    if (!stream) return out;
    std::lock_guard lock(stream->mutex);
    for (const Subscriber& s : stream->subscribers.entries)
        if (!s.peer->server.load()) out.push_back(s.peer->id);
    return out;
}

// Paces requests to the encoder; the caller holds the stream's mutex. The interval counts from the
// later of the last key frame and the last request passed on. With 200 ms and a request passed at
// 0, one at 100 ms is refused and marked deferred, and one at 200 ms passes. Both outcomes change
// the stream's state, so callers must test their other conditions first.
bool MediaSession::allow_key_frame_request(OutgoingStream& stream, int64_t at) {
    std::optional<int64_t> last = stream.last_key_frame_time;
    // Either time may be missing: with no key frame yet, value_or makes the last request count
    // alone. With neither, the request passes at once.
    if (stream.last_request_time) last = std::max(last.value_or(*stream.last_request_time), *stream.last_request_time);
    if (last && at - *last < static_cast<int64_t>(config_.key_frame_interval)) {
        stream.request_deferred = true;
        return false;
    }
    stream.request_deferred = false;
    stream.last_request_time = at;
    ++stream.stats.requests_passed;
    return true;
}

void MediaSession::on_subscribe(const libkvel::PeerId& from, uint32_t id) {
    auto stream = own_stream(id);
    if (!stream) return;
    auto state = peer_for(from);
    // Keys go out before the peer is listed as a subscriber, and so ahead of any frame sent to it
    // as one.
    send_keys_to(from, false);
    const int64_t at = media_now();
    bool request = false;
    bool has_controller = false;
    {
        std::lock_guard lock(stream->mutex);
        // A subscription may arrive again, for instance when a link is identified anew. The entry
        // already there keeps its state, and no key frame is asked for.
        if (stream->subscribers.find(from) != nullptr) return;
        has_controller = stream->controller.has_value();
        Subscriber s;
        s.peer = state;
        stream->subscribers.entries.push_back(std::move(s));
        plan_changed();
        request = is_video(stream->description) && allow_key_frame_request(*stream, at);
    }
    // From here on the mutex is released, so a handler that calls back into the session for this
    // stream does not find it locked by its own thread.
    plan_forwarding(*stream);
    if (has_controller) {
        if (auto limit = upload_limit()) {
            const auto current = upload_plan();
            const PlannedUpload& plan = current->upload;
            // Aims the planned total at 85% of the upload limit: a limit of 2,000,000 against a
            // plan of 3,400,000 gives a factor of 0.5. The check on total also keeps the division
            // from zero.
            if (plan.total > 0 && plan.peers.size() >= 2) scale_bitrates(static_cast<double>(*limit) * 0.85 / plan.total);
        }
    }
    if (request) call_handler(handlers_.key_frame_request, id);
}

// Removes the viewer and repairs the forwarding around it: viewers it passed the stream on to lose
// their forwarder, and the peer that forwarded to it gets a new list of targets. Messages and
// handler calls are gathered under the mutex and made after it.
void MediaSession::on_unsubscribe(const libkvel::PeerId& from, OutgoingStream& stream, uint32_t id) {
    const int64_t at = media_now();
    bool request = false;
    std::optional<uint32_t> reset_rate;
    ForwardSends out;
    {
        std::lock_guard lock(stream.mutex);
        auto& entries = stream.subscribers.entries;
        auto it = std::find_if(entries.begin(), entries.end(), [&](const Subscriber& s) { return s.peer->id == from; });
        if (it == entries.end()) return;
        // Copied before the erase, which destroys the entry that holds it.
        const std::shared_ptr<PeerState> its_forwarder = it->forwarder;
        entries.erase(it);
        plan_changed();
        bool taken_back = false;
        for (Subscriber& s : entries) {
            if (!s.forwarder || s.forwarder->id != from) continue;
            s.forwarder.reset();
            s.restart();
            taken_back = true;
        }
        // Viewers taken back were restarted and need a key frame to go on from. If none was taken
        // back, the pacing state must stay untouched, hence the order of the tests.
        request = taken_back && is_video(stream.description) && allow_key_frame_request(stream, at);
        // Built after the erase, so the new list no longer names the peer that left.
        if (its_forwarder) out.emplace_back(its_forwarder->id, forward_request_for(stream, its_forwarder->id));
        drop_idle_servers(stream);
        // With the last entry gone the controller starts over, and the encoder is told the rate it
        // returns. The test follows drop_idle_servers so that entries removed there count as gone
        // too.
        if (stream.controller && entries.empty()) reset_rate = stream.controller->reset();
    }
    send_forward_requests(out);
    plan_forwarding(stream);
    if (request) call_handler(handlers_.key_frame_request, id);
    if (reset_rate) call_handler(handlers_.bitrate, id, *reset_rate);
}

void MediaSession::on_key_frame_request(const libkvel::PeerId& from, uint32_t id) {
    auto stream = own_stream(id);
    if (!stream) return;
    const int64_t at = media_now();
    {
        std::lock_guard lock(stream->mutex);
        Subscriber* s = stream->subscribers.find(from);
        if (s == nullptr) return;
        // Counted ahead of the filters, so requests for sound show up in the statistics although
        // they go no further.
        ++stream->stats.requests_received;
        if (!is_video(stream->description) || s->awaited_key_frame) return;
        // A recent key frame answers the request, so it is dropped without being deferred. A key
        // frame 300 ms old with a request passed 100 ms ago gets beyond this test, and
        // allow_key_frame_request then marks it deferred.
        if (stream->last_key_frame_time &&
            at - *stream->last_key_frame_time < static_cast<int64_t>(config_.key_frame_interval))
            return;
        if (!allow_key_frame_request(*stream, at)) return;
    }
    call_handler(handlers_.key_frame_request, id);
}

// ---- Streams of peers ----

void MediaSession::on_stream_offered(const libkvel::PeerId& from, StreamDescription description) {
    const ReceiveSettings settings = receive_settings(description);
    std::shared_ptr<IncomingStream> existing;
    {
        std::unique_lock lock(tables_lock_);
        // Offers are what a peer can make this node hold before anybody
        // subscribes: only linked peers, and only so many streams each.
        if (peers_.count(from) == 0) return;
        auto it = incoming_.find({from, description.id});
        if (it != incoming_.end()) {
            existing = it->second;
        } else {
            // One tally is shared by all streams of a publisher, which bounds what they hold
            // together. It is picked up from a stream already in the table, or made new for the
            // publisher's first.
            size_t offered = 0;
            std::shared_ptr<HeldTally> publisher_held;
            for (const auto& [key, stream] : incoming_) {
                if (key.publisher != from) continue;
                ++offered;
                publisher_held = stream->publisher_held;
            }
            if (!publisher_held) publisher_held = std::make_shared<HeldTally>();
            // Applies to new ids alone: a repeated offer was found above and still updates its
            // stream at the limit. A dropped offer does not reach the handler either.
            if (offered >= kMaxOfferedStreams) {
                KVEL_DEBUG("engine", "stream " << description.id << " offered by " << from.short_hex()
                                               << " dropped: it offers " << offered << " already");
                return;
            }
            auto stream = std::make_shared<IncomingStream>(settings, std::move(publisher_held), held_total_);
            stream->description = description;
            incoming_.emplace(StreamKeyOf{from, description.id}, std::move(stream));
            plan_changed();
        }
    }
    // Updated outside tables_lock_, under the stream's own mutex. The subscription is left alone,
    // and the handler below hears of repeated offers as well as new ones.
    if (existing) {
        std::lock_guard lock(existing->mutex);
        existing->description = description;
        existing->buffer.retune(settings);
    }
    call_handler(handlers_.stream_offered, from, description);
}

void MediaSession::on_stream_gone(const libkvel::PeerId& from, uint32_t id) {
    {
        std::unique_lock lock(tables_lock_);
        if (incoming_.erase({from, id}) == 0) return;
        plan_changed();
    }
    call_handler(handlers_.stream_gone, from, id);
}

// Works on streams that were offered; a second call succeeds without sending anything.
Result<void> MediaSession::subscribe(const libkvel::PeerId& publisher, uint32_t id) {
    auto stream = incoming_stream(publisher, id);
    if (!stream) return ErrorCode::InvalidArgument;
    const int64_t at = media_now();
    {
        std::lock_guard lock(stream->mutex);
        if (stream->subscribed) return {};
        stream->subscribed = true;
        // The buffer is emptied before Subscribe goes out, so the first frames meet a fresh one.
        // Keep reset and account() together under the lock: the stream shares its tallies with the
        // publisher's other streams and the whole session.
        stream->buffer.reset(at);
        stream->account();
    }
    send(publisher, Subscribe{id});
    return {};
}

void MediaSession::unsubscribe(const libkvel::PeerId& publisher, uint32_t id) {
    auto stream = incoming_stream(publisher, id);
    if (!stream) return;
    const int64_t at = media_now();
    {
        std::lock_guard lock(stream->mutex);
        if (!stream->subscribed) return;
        stream->subscribed = false;
        stream->buffer.reset(at);
        stream->account();
        // A node that stops watching also stops passing the stream on. The stream itself stays in
        // the table as an offer and can be subscribed to again.
        stream->forward_to.entries.clear();
        plan_changed();
    }
    send(publisher, Unsubscribe{id});
}

void MediaSession::request_key_frame(const libkvel::PeerId& publisher, uint32_t id) {
    auto stream = incoming_stream(publisher, id);
    if (!stream) return;
    const int64_t at = media_now();
    {
        std::lock_guard lock(stream->mutex);
        if (!stream->subscribed) return;
        // Tells the buffer of a request it did not make itself, before the message is sent.
        // Whether it reaches the encoder is decided by the publisher's pacing.
        stream->buffer.note_key_request(at);
    }
    send(publisher, KeyFrameRequest{id});
}

// ---- Keys ----

void MediaSession::send_keys_to(const libkvel::PeerId& peer, bool again) {
    // Two uses: a first handing-out, to members, which enters the peer in recipients, and a
    // repeat, to peers already entered there. The insert is both test and entry, so two threads
    // subscribing the same peer send the keys once.
    if (!config_.sframe) return;
    if (!again && !is_member(peer)) return;
    std::vector<StreamKey> out;
    {
        std::lock_guard lock(keys_->mutex);
        if (again) {
            if (keys_->recipients.count(peer) == 0) return;
        } else if (!keys_->recipients.insert(peer).second) {
            return;
        }
        // A viewer that joins between a rotation and its takeover needs both keys: the current one
        // for frames sealed now, the pending one for those after the switch.
        for (const auto* key : {&keys_->current, &keys_->pending})
            if (*key) out.push_back({(*key)->frame.key_id, (*key)->base});
    }
    for (const StreamKey& key : out) send(peer, key);
}

void MediaSession::rotate_stream_key(const libkvel::PeerId& peer, int64_t at) {
    std::vector<libkvel::PeerId> to;
    StreamKey message;
    {
        std::lock_guard lock(keys_->mutex);
        // Keys received from the departed peer go even if it was never given ours; in that case
        // there is nothing to rotate.
        keys_->received.erase(peer);
        if (keys_->recipients.erase(peer) == 0) return;
        // The viewer that left never learns the new key; the others have a
        // second to receive it before frames are sealed under it. A later
        // departure keeps the time of the key already pending: postponed at
        // each one, the old key would stay in use while the receivers'
        // rings filled up with keys never used.
        const int64_t takes_over = keys_->pending ? keys_->pending->time : at + 1'000'000;
        // For example, a departure at 0 s makes key 1, due at 1 s; another at 0.6 s replaces it
        // with key 2, still due at 1 s, and key 1 is never sealed under.
        keys_->pending = make_own_key(takes_over);
        message = {keys_->pending->frame.key_id, keys_->pending->base};
        to.assign(keys_->recipients.begin(), keys_->recipients.end());
    }
    const Buffer wire = encode_control(message);
    for (const auto& p : to) network_.send_control(p, wire);
}

void MediaSession::on_stream_key(const libkvel::PeerId& from, uint64_t key_id, const SFrameBaseKey& base) {
    if (!find_peer(from)) return;
    bool restarted = false;
    {
        std::lock_guard lock(keys_->mutex);
        KeyRing& ring = keys_->received[from];
        auto& keys = ring.keys;
        auto known = std::find_if(keys.begin(), keys.end(), [&](const ReceivedKey& k) { return k.frame.key_id == key_id; });
        if (known != keys.end() && known->base == base) return;
        // A publisher that started again under the same identity numbers its
        // keys from 0 again: the same id under another base key, a key 0 not
        // seen before, or an id below every one held means that everything
        // it sealed before is from a session that is gone. A key sent again
        // (the current and pending ones, when the link is identified anew)
        // is one already held.
        const bool below_all = !keys.empty() && std::all_of(keys.begin(), keys.end(), [&](const ReceivedKey& k) {
            return key_id < k.frame.key_id;
        });
        // With ids 2 to 5 held, id 1 is below them all and clears the ring, while id 6 is simply
        // added. in_use must go too, since it names a key of the old session.
        if (known != keys.end() || (!keys.empty() && key_id == 0) || below_all) {
            keys.clear();
            ring.in_use.reset();
            restarted = true;
        }
        keys.push_back({base, SFrame::derive(key_id, base)});
        // Keys stand in order of arrival, so the first one not in use is the oldest to spare. Ids
        // in the ring are distinct, so at most one key is passed over and the search finds
        // another. With room for four and none in use, keys 0 to 5 leave 2 to 5.
        if (keys.size() > kKeyRing) {
            auto oldest = std::find_if(keys.begin(), keys.end(),
                                       [&](const ReceivedKey& k) { return k.frame.key_id != ring.in_use; });
            keys.erase(oldest);
        }
    }
    if (!restarted) return;
    KVEL_DEBUG("engine", "publisher " << from.short_hex() << " restarted: its keys and streams start afresh");
    std::vector<std::shared_ptr<IncomingStream>> streams;
    {
        std::shared_lock lock(tables_lock_);
        for (const auto& [key, stream] : incoming_)
            if (key.publisher == from) streams.push_back(stream);
    }
    // Frame numbers start again with the publisher, so buffers that remember the old ones are
    // reset. Subscriptions stay. Both mutexes are taken for each stream, outer_mutex first, after
    // the key and table locks are released.
    const int64_t at = media_now();
    for (const auto& stream : streams) {
        std::lock_guard outer(stream->outer_mutex);
        std::lock_guard lock(stream->mutex);
        stream->buffer.reset(at);
        stream->account();
    }
}

}  // namespace tolvenbridge
