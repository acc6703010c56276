// Own frames out to their subscribers, received packets in to the player,
// and the node's delivery reports back to the encoders.
#include "engine/src/media/media_session.h"

#include "libkvel/core/logger.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace tolvenbridge {
namespace {

// Turns the position of the alternative that `format` holds into a MediaKind: alternative 0
// becomes value 1, alternative 1 becomes value 2. The alternatives must therefore stay in the same
// order as the enum's values.
MediaKind kind_of(const StreamDescription& d) { return static_cast<MediaKind>(d.format.index() + 1); }

// Mask for the low 48 bits of a message id. The 16 bits above it carry the stream's serial.
constexpr uint64_t kFrameBits = (uint64_t{1} << 48) - 1;
// Room a forwarder needs to wrap the packet, and the SFrame header and tag.
constexpr uint64_t kWrapRoom = kRelayedFrameOverhead;
constexpr uint64_t kSealRoom = 33;
// The first key frame to a receiver whose round trip is not known yet.
constexpr uint64_t kUnknownRoundTripAllowance = 400'000;
// Half the round trip from a sender whose round trip is not known yet.
constexpr int64_t kUnknownSenderHalfTrip = 50'000;

// Packs a stream serial and a frame number into one id, which `on_delivery` takes apart again.
// Serial 3 with frame 9 gives 3 in the top 16 bits and 10 in the low 48, because the number is
// stored plus one. Code that reads the low part back has to allow for that one.
uint64_t message_id_of(uint16_t serial, int64_t frame_number) {
    return uint64_t{serial} << 48 | ((static_cast<uint64_t>(frame_number) + 1) & kFrameBits);
}

// Audio gets 0, a video key frame 1, and other video frames share 2 with data.
uint8_t priority_of(MediaKind kind, bool key_frame) {
    switch (kind) {
        case MediaKind::Audio: return 0;
        case MediaKind::Video: return key_frame ? 1 : 2;
        case MediaKind::Data: break;
    }
    return 2;
}

}  // namespace

// Checks the frame, then counts it and fans it out under the stream's mutex. The packet goes out
// before this returns, and the key frame handler is called last, once the mutex is free.
Result<void> MediaSession::send_frame(uint32_t id, EncodedFrame frame, Buffer payload) {
    auto stream = own_stream(id);
    if (!stream) return ErrorCode::InvalidArgument;
    frame.stream_id = id;
    // From here on `frame` serves as the header alone; the payload travels beside it and is moved
    // into the packet only when one is built.
    frame.payload = Buffer();
    if (!MediaPacket::header_valid(frame)) return ErrorCode::InvalidArgument;
    const uint64_t room = kWrapRoom + (config_.sframe ? kSealRoom : 0) + MediaPacket::header_size(frame);
    const uint64_t most = network_.max_message_size();
    // The first test keeps the unsigned subtraction in the second from wrapping. With a limit of
    // 1000 and a room of 100, payloads of up to 900 bytes pass.
    if (room > most || payload.size() > most - room) return ErrorCode::InvalidArgument;

    const int64_t at = media_now();
    bool request = false;
    {
        std::lock_guard lock(stream->mutex);
        // Frame numbers must rise strictly, though gaps are allowed: after 7, both 6 and 7 are
        // refused and 9 is taken. The delivery reports rely on this, since they identify a frame
        // by its number.
        if (stream->last_frame_number &&
            static_cast<uint64_t>(frame.frame_number) <= static_cast<uint64_t>(*stream->last_frame_number))
            return ErrorCode::InvalidArgument;
        // The frame is counted and its number used up before the fan-out, so a frame without
        // subscribers, or one whose packet cannot be built, still counts and cannot be sent again
        // under the same number.
        ++stream->stats.frames_sent;
        stream->last_frame_number = frame.frame_number;
        if (frame.key_frame) {
            ++stream->stats.key_frames_sent;
            stream->last_key_frame_time = at;
            stream->request_deferred = false;
        }
        const MediaKind kind = kind_of(stream->description);
        // Id 0 carries serial 0, which `on_delivery` ignores, so lost audio and data never lead to
        // a key frame request.
        const uint64_t message_id = kind == MediaKind::Video ? message_id_of(stream->serial, frame.frame_number) : 0;
        auto waits = forward_to_subscribers(stream->subscribers, kind, static_cast<uint64_t>(stream->description.latency),
                                            message_id, at, frame, std::move(payload));
        if (!waits.ok()) return waits.error();
        // The limiter is consulted only when a subscriber is really waiting, and while the
        // stream's mutex is still held.
        request = waits.value() && allow_key_frame_request(*stream, at);
    }
    if (request) call_handler(handlers_.key_frame_request, id);
    return {};
}

// Builds the one packet that all direct receivers of a frame share. When sealing, the header is
// written first, with its sealed mark set, because the seal covers it too. `open_payload` hands in
// the received header bytes in the same place, so the header written at the end has to match this
// one byte for byte.
Result<Buffer> MediaSession::build_packet(const EncodedFrame& frame, Buffer payload, int64_t at) {
    if (!config_.sframe) return MediaPacket::write(frame, std::move(payload), false);
    uint8_t header[kMaxMediaHeaderSize];
    const uint64_t header_size = MediaPacket::header_size(frame);
    MediaPacket::write_header(frame, true, header);
    SFrame key;
    uint64_t counter = 0;
    {
        std::lock_guard lock(keys_->mutex);
        // A pending key takes over with the first frame sent at or after its time; no timer is
        // involved. The counter may start again at 0 only because the key changes with it.
        if (keys_->pending && at >= keys_->pending->time) {
            keys_->current = std::move(keys_->pending);
            keys_->pending.reset();
            keys_->counter = 0;
        }
        if (!keys_->current) return ErrorCode::Internal;
        // The counter is shared by every stream that seals with this key and is taken under the
        // lock, because SFrame derives the nonce from it and a value must not repeat under one
        // key. A value whose seal fails is simply skipped.
        counter = keys_->counter++;
        key = keys_->current->frame;
    }
    Buffer sealed = key.seal(counter, {header, static_cast<size_t>(header_size)}, {payload.data(), static_cast<size_t>(payload.size())});
    // A sealed payload holds at least its SFrame header and tag, even when the frame is empty, so
    // a size of zero can only mean failure.
    if (sealed.size() == 0) return ErrorCode::InvalidArgument;
    return MediaPacket::write(frame, std::move(sealed), true);
}

// Joins the fan-out to `build_packet` for the node's own frames. Moving `payload` inside the
// lambda works because `fan_out` calls it at most once: a success is kept for the remaining
// receivers and a failure ends the loop.
Result<bool> MediaSession::forward_to_subscribers(SubscriberList& list, MediaKind kind, uint64_t base,
                                                  uint64_t message_id, int64_t at, const EncodedFrame& frame,
                                                  Buffer payload) {
    return fan_out(list, kind, base, message_id, at, frame,
                   [&]() { return build_packet(frame, std::move(payload), at); });
}

// Sends one frame to each direct subscriber that can use it, for own and relayed streams alike;
// they differ in `make_packet` and in the base deadline. The caller holds the mutex that guards
// `list`. The result is true when a reachable receiver waits for a key frame, and an error comes
// only from building the packet.
template <typename MakePacket>
Result<bool> MediaSession::fan_out(SubscriberList& list, MediaKind kind, uint64_t base, uint64_t message_id,
                                   int64_t at, const EncodedFrame& frame, MakePacket&& make_packet) {
    // The highest number is kept, because relayed key frames can arrive out of order.
    // `needs_repair` uses it to tell which losses no longer matter.
    if (frame.key_frame)
        list.last_key_frame = std::max(list.last_key_frame.value_or(0), static_cast<uint64_t>(frame.frame_number));
    bool waits = false;
    Buffer packet;
    bool built = false;
    for (Subscriber& s : list.entries) {
        // This subscriber gets the stream through another node, so nothing is sent to it from
        // here.
        if (s.forwarder) continue;
        const bool usable = frame.key_frame || !s.needs_key_frame;
        // The flag belongs to the peer, so one refused send holds back all streams to it. A usable
        // frame skipped here breaks the receiver's chain, and it must restart from a key frame.
        // `waits` stays false, since a new key frame could not reach a blocked peer either.
        if (s.peer->send_blocked.load()) {
            if (usable) {
                s.needs_key_frame = true;
                s.send_failed = true;
                ++list.reset;
            } else {
                ++list.waiting;
            }
            continue;
        }
        if (!usable) {
            ++list.waiting;
            waits = true;
            continue;
        }
        // The packet is built when the first receiver needs it, so a frame nobody can take costs
        // no sealing and no counter value.
        if (!built) {
            Result<Buffer> made = make_packet();
            if (!made.ok()) return made.error();
            packet = std::move(made).value();
            built = true;
        }
        uint64_t deadline = base;
        if (kind == MediaKind::Video) {
            // Until one key frame is confirmed, each key frame sent to a receiver in need of one
            // gets extra time and is remembered for its delivery report. With a base of 200,000
            // and a round trip of 50,000 microseconds, it may take 400,000. A stored round trip of
            // 0 means unknown.
            if (!s.key_frame_confirmed && frame.key_frame && s.needs_key_frame) {
                s.awaited_key_frame = static_cast<uint64_t>(frame.frame_number);
                const uint32_t round_trip = s.peer->round_trip.load();
                deadline = base + (round_trip != 0 ? 4 * uint64_t{round_trip} : kUnknownRoundTripAllowance);
            } else {
                // Later frames wind that extra time down by half of the time passed since the last
                // send, but not below the base. A deadline of 600,000 becomes 580,000 for a frame
                // sent 40,000 later. Since the allowance shrinks more slowly than time passes, no
                // frame expires before the one sent ahead of it.
                const uint64_t elapsed = at > s.last_send ? static_cast<uint64_t>(at - s.last_send) : 0;
                const uint64_t shrunk = s.deadline > elapsed / 2 ? s.deadline - elapsed / 2 : 0;
                deadline = std::max(base, shrunk);
            }
            s.deadline = deadline;
            s.last_send = at;
        }
        s.needs_key_frame = false;
        ++list.packets;
        list.bytes += packet.size();
        // Clamping before the cast keeps a huge deadline from turning negative. A refused send
        // marks the peer as blocked for its other streams as well, and `send_failed` makes the
        // next path sample lower the bitrate.
        if (!network_.send_media(s.peer->id, packet, static_cast<int64_t>(std::min<uint64_t>(deadline, INT64_MAX)),
                                 message_id, priority_of(kind, frame.key_frame))) {
            s.peer->send_blocked.store(true);
            s.send_failed = true;
        }
    }
    return waits;
}

// ---- Receiving ----

void MediaSession::on_media_packet(const libkvel::PeerId& publisher, const libkvel::PeerId& sender,
                                   libkvel::ByteView bytes, std::optional<int64_t> deadline) {
    // A packet is parsed, matched to its stream and checked for who carried it, then passed on,
    // and only after that opened and buffered. A packet that cannot be parsed belongs to no known
    // stream, so it is counted for the session as a whole.
    auto read = MediaPacket::read(bytes);
    if (!read.ok()) {
        undecodable_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const MediaPacket& packet = read.value();
    const uint32_t id = packet.header.stream_id;
    auto stream = incoming_stream(publisher, id);
    if (!stream) return;
    const bool direct = sender == publisher;
    std::optional<uint32_t> sender_round_trip;
    bool sender_is_server = false;
    bool publisher_limited = false;
    // Looked up before any stream lock is taken, and only when the answer matters: for a relayed
    // frame, or for a forwarded stream whose packet came without a deadline.
    if (!direct || (stream->serial != 0 && !deadline)) {
        auto state = find_peer(sender);
        // Here 0 stands for a round trip not known yet, while an empty value means the deadline is
        // known and nothing needs to be subtracted.
        if (stream->serial != 0 && !deadline) sender_round_trip = state ? state->round_trip.load() : 0;
        sender_is_server = state && state->server.load();
    }
    if (!direct && !sender_is_server) {
        // Only a member is taken as a member forwarder.
        if (!is_member(sender)) {
            std::lock_guard lock(stream->mutex);
            ++stream->frames_refused;
            return;
        }
        auto state = find_peer(publisher);
        publisher_limited = state && state->limited.load();
    }
    const int64_t at = media_now();
    // Held until the ready frames are delivered, and taken before the stream's own mutex, in the
    // same order as in `expire_receive_buffers`.
    std::lock_guard outer(stream->outer_mutex);
    {
        std::lock_guard lock(stream->mutex);
        if (!stream->subscribed) return;
        stream->bytes_received += bytes.size();
        // Every viewer holds the publisher's key, so a sealed frame proves
        // nothing about who relayed it: frames are taken, and passed on,
        // only from those who may carry the stream.
        if (!direct && !may_relay(*stream, sender, sender_is_server, publisher_limited, at)) {
            ++stream->frames_refused;
            KVEL_DEBUG("engine", "frame of " << publisher.short_hex() << "'s stream " << id << " relayed by "
                                             << sender.short_hex() << " refused");
            return;
        }
        // Passing on comes before opening and uses the received bytes as they are, so a forwarder
        // needs no key for the frame.
        if (!stream->forward_to.entries.empty()) pass_on(publisher, id, *stream, packet.header, bytes, deadline,
                                                         sender_round_trip, at);
        // A server only relays: it opens and buffers nothing.
        if (config_.server) return;
        // A number far ahead would become the position and leave every
        // genuine frame behind it; only a key frame from the publisher
        // itself, as after a long pause, moves the position that far, or
        // one from a server once nothing came for the stream's latency (its
        // viewers get no frame straight from the publisher).
        if (stream->buffer.far_ahead(static_cast<uint64_t>(packet.header.frame_number))) {
            const bool anchors = packet.header.key_frame &&
                                 (direct || (sender_is_server && at - stream->last_taken >= stream->description.latency));
            if (!anchors) {
                ++stream->frames_refused;
                return;
            }
        }
        // The count of frames a buffer holds is bounded, but a peer picks
        // their sizes: bound the bytes too, per stream, per publisher and
        // for the session.
        if (stream->held + bytes.size() > kMaxHeldBytes ||
            stream->publisher_held->bytes.load() + bytes.size() > kMaxHeldBytesPerPublisher ||
            stream->session_held->bytes.load() + bytes.size() > kMaxHeldBytesPerSession)
            return;
        auto opened = open_payload(publisher, sender, packet, bytes);
        if (!opened.ok()) {
            // A frame that does not open leaves the buffer and `last_taken` untouched, so it can
            // neither move the position nor count as a sign that the stream is alive.
            ++stream->frames_unopened;
            return;
        }
        if (packet.sealed) ++stream->frames_sealed;
        EncodedFrame frame = packet.header;
        frame.payload = std::move(opened).value();
        stream->buffer.insert(std::move(frame), at);
        stream->account();
        stream->last_taken = at;
    }
    // The inner mutex is free again here, which is required because the delivery loop locks it for
    // each frame.
    deliver_ready_frames(publisher, id, *stream, at);
}

// Decides whether a sender other than the publisher may carry the stream; the caller holds the
// stream's mutex. One member holds the role at a time, and another takes over only after a silence
// longer than the latency. With a latency of 200,000 and a last frame at 1,000,000, another member
// is refused at 1,200,000 and accepted at 1,200,001.
bool MediaSession::may_relay(IncomingStream& stream, const libkvel::PeerId& sender, bool sender_is_server,
                             bool publisher_limited, int64_t at) {
    if (sender_is_server) return true;
    // Members forward only for a publisher that plans it, which it does
    // only while it announces an upload limit.
    if (!publisher_limited) return false;
    const bool current = stream.member_forwarder && *stream.member_forwarder == sender;
    if (!current && stream.member_forwarder && at - stream.member_forwarder_seen <= stream.description.latency)
        return false;
    // Each accepted frame renews the hold, whether the member is new or already current.
    stream.member_forwarder = sender;
    stream.member_forwarder_seen = at;
    return true;
}

void MediaSession::pass_on(const libkvel::PeerId& publisher, uint32_t id, IncomingStream& stream,
                           const EncodedFrame& header, libkvel::ByteView bytes, std::optional<int64_t> deadline,
                           std::optional<uint32_t> sender_round_trip, int64_t at) {
    // The budget is the time left to be useful. Without a deadline it is the stream's latency less
    // half the sender's round trip: 200,000 with a round trip of 60,000 leaves 170,000, and with
    // an unknown one 150,000.
    int64_t budget = deadline ? *deadline - at : stream.description.latency;
    if (sender_round_trip) budget -= *sender_round_trip != 0 ? *sender_round_trip / 2 : kUnknownSenderHalfTrip;
    const MediaKind kind = kind_of(stream.description);
    SubscriberList& list = stream.forward_to;
    bool waits = false;
    // Only a member with an announced limit or a forwarding limit of its own is metered. The cost
    // covers every direct receiver that can use the frame, and the frame goes to all of them or to
    // none. A refusal sets the budget to 0, so it is handled like a late frame.
    if (budget > 0 && !config_.server && (announced_limit_.load() != 0 || forward_upload_set_.load())) {
        uint64_t receivers = 0;
        for (const Subscriber& s : list.entries)
            if (!s.forwarder && (header.key_frame || !s.needs_key_frame)) ++receivers;
        if (!take_forward_budget(receivers * (bytes.size() + kRelayedFrameOverhead), at)) budget = 0;
    }
    if (budget > 0) {
        const uint64_t message_id = kind == MediaKind::Video ? message_id_of(stream.serial, header.frame_number) : 0;
        auto sent = fan_out(list, kind, static_cast<uint64_t>(budget), message_id, at, header,
                            [&]() -> Result<Buffer> { return write_relayed_frame(publisher, bytes); });
        waits = sent.ok() && sent.value();
    } else if (kind == MediaKind::Video) {
        // Too late to be worth sending: every receiver needs a key frame
        // to go on from.
        for (Subscriber& s : list.entries) {
            // Receivers already waiting lose nothing when another delta frame is dropped. A
            // dropped key frame counts for them too, since it was the one they could have started
            // from.
            if (s.forwarder || (s.needs_key_frame && !header.key_frame)) continue;
            s.needs_key_frame = true;
            ++list.reset;
        }
        waits = true;
    }
    if (waits) request_upstream_key_frame(publisher, id, stream, at);
}

// Bits per second this member may spend on forwarding. An announced 0 means no announced limit,
// whereas an own limit of 0 is a real limit that stops forwarding. With 5,000,000 announced and
// 2,000,000 of its own, the result is 2,000,000.
uint64_t MediaSession::member_forward_rate() const {
    const uint64_t announced = announced_limit_.load();
    if (!forward_upload_set_.load()) return announced;
    const uint64_t own = forward_upload_.load();
    return announced == 0 ? own : std::min(announced, own);
}

// The number is stored before the flag, so a reader that sees a limit newly set also sees its
// value.
void MediaSession::set_forward_upload(std::optional<uint64_t> bits_per_second) {
    forward_upload_.store(bits_per_second.value_or(0));
    forward_upload_set_.store(bits_per_second.has_value());
}

// Counts bytes in windows of one second, shared by all forwarded streams. At 8,000,000 bits per
// second a window holds 1,000,000 bytes: with 990,000 used, 20,000 more are refused but 10,000
// still fit. A refusal uses up nothing, and a clock that steps back starts a new window.
bool MediaSession::take_forward_budget(uint64_t bytes, int64_t at) {
    const uint64_t per_second = member_forward_rate() / 8;
    std::lock_guard lock(budget_mutex_);
    if (at - budget_start_ >= 1'000'000 || at < budget_start_) {
        budget_start_ = at;
        budget_used_ = 0;
    }
    if (budget_used_ + bytes > per_second) return false;
    budget_used_ += bytes;
    return true;
}

// Sends at most one request per key frame interval for the stream, however many receivers need it;
// the caller holds the stream's mutex. A suppressed request is not stored, but a later frame that
// still finds a receiver waiting leads here again.
void MediaSession::request_upstream_key_frame(const libkvel::PeerId& publisher, uint32_t id, IncomingStream& stream,
                                              int64_t at) {
    if (stream.last_upstream_request &&
        at - *stream.last_upstream_request < static_cast<int64_t>(config_.key_frame_interval))
        return;
    stream.last_upstream_request = at;
    send(publisher, KeyFrameRequest{id});
}

Result<Buffer> MediaSession::open_payload(const libkvel::PeerId& publisher, const libkvel::PeerId& sender,
                                          const MediaPacket& packet, libkvel::ByteView bytes) {
    const libkvel::ByteView payload = bytes.subspan(static_cast<size_t>(packet.payload_offset));
    if (!packet.sealed) {
        // In a session that seals, a plain frame is accepted only straight from its publisher. A
        // relayed one needs the seal to show that it was not changed on the way.
        if (config_.sframe && sender != publisher) return ErrorCode::Malformed;
        return Buffer::copy_of(payload);
    }
    auto header = SFrame::parse_header(payload);
    if (!header.ok()) return header.error();
    const uint64_t key_id = header.value().key_id;
    SFrame key;
    bool newer_in_use = false;
    {
        std::lock_guard lock(keys_->mutex);
        auto ring = keys_->received.find(publisher);
        if (ring == keys_->received.end()) return ErrorCode::Unavailable;
        auto& keys = ring->second.keys;
        auto it = std::find_if(keys.begin(), keys.end(), [&](const ReceivedKey& k) { return k.frame.key_id == key_id; });
        if (it == keys.end()) return ErrorCode::Unavailable;
        // The key is taken out of the ring so that opening can run without the lock on the keys.
        key = it->frame;
        newer_in_use = !ring->second.in_use || *ring->second.in_use < key_id;
    }
    auto opened = key.open(header.value(), bytes.first(static_cast<size_t>(packet.payload_offset)), payload);
    if (opened.ok() && newer_in_use) {
        // Only a frame that opened marks its key as the one in use, so a
        // forged key id cannot shield a key from the ring's turnover.
        std::lock_guard lock(keys_->mutex);
        // The lock was released while the frame was opened, so the ring and the key are looked up
        // again. The id in use only rises: with 4 in use, a frame under key 5 moves it to 5, and a
        // late frame under key 4 changes nothing.
        auto ring = keys_->received.find(publisher);
        if (ring != keys_->received.end() &&
            std::any_of(ring->second.keys.begin(), ring->second.keys.end(),
                        [&](const ReceivedKey& k) { return k.frame.key_id == key_id; }) &&
            (!ring->second.in_use || *ring->second.in_use < key_id))
            ring->second.in_use = key_id;
    }
    return opened;
}

void MediaSession::deliver_ready_frames(const libkvel::PeerId& publisher, uint32_t id, IncomingStream& stream,
                                        int64_t at) {
    // Takes one frame per turn and releases the stream's mutex before the handler runs. Once
    // nothing is ready, the buffer is asked whether it needs a key frame, and that request goes to
    // the publisher even if the frames came through a forwarder.
    for (;;) {
        std::optional<EncodedFrame> frame;
        bool want = false;
        {
            std::lock_guard lock(stream.mutex);
            frame = stream.buffer.next_ready();
            if (!frame) want = stream.subscribed && stream.buffer.want_key_frame(at);
        }
        if (!frame) {
            if (want) send(publisher, KeyFrameRequest{id});
            return;
        }
        // The frame handler runs under the stream's outer mutex, so that
        // frames reach it one at a time and in order.
        if (handlers_.frame) handlers_.frame(publisher, std::move(*frame));
    }
}

void MediaSession::expire_receive_buffers() {
    if (config_.server) return;
    std::vector<std::pair<StreamKeyOf, std::shared_ptr<IncomingStream>>> all;
    {
        std::shared_lock lock(tables_lock_);
        // The shared pointers keep each stream alive after the table lock is released, so handlers
        // do not run under it and a stream removed meanwhile stays valid.
        all.assign(incoming_.begin(), incoming_.end());
    }
    const int64_t at = media_now();
    for (auto& [key, stream] : all) {
        std::lock_guard outer(stream->outer_mutex);
        {
            std::lock_guard lock(stream->mutex);
            if (!stream->subscribed) continue;
            // Running delivery right after expiry lets playout go on, or a key frame be requested,
            // even when no further packet arrives.
            stream->buffer.expire(at);
            stream->account();
        }
        deliver_ready_frames(key.publisher, key.stream_id, *stream, at);
    }
}

// ---- Delivery reports ----

void MediaSession::on_delivery(const libkvel::PeerId& peer, uint64_t message_id, bool delivered) {
    // Undoes `message_id_of`: an id made from serial 3 and frame 9 yields serial 3 and `n` 10, one
    // above the frame number.
    const uint16_t serial = static_cast<uint16_t>(message_id >> 48);
    const uint64_t n = message_id & kFrameBits;
    if (serial == 0) return;
    std::shared_ptr<OutgoingStream> stream;
    std::shared_ptr<IncomingStream> forwarded;
    StreamKeyOf forwarded_key;
    uint32_t id = 0;
    {
        std::shared_lock lock(tables_lock_);
        // Own streams are searched first and received ones only if none matches, so a serial has
        // to be unique across both tables.
        for (const auto& [stream_id, s] : streams_) {
            if (s->serial == serial) {
                stream = s;
                id = stream_id;
                break;
            }
        }
        if (!stream) {
            for (const auto& [key, s] : incoming_) {
                if (s->serial == serial) {
                    forwarded = s;
                    forwarded_key = key;
                    break;
                }
            }
        }
    }
    const int64_t at = media_now();
    if (forwarded) {
        std::lock_guard lock(forwarded->mutex);
        SubscriberList& list = forwarded->forward_to;
        Subscriber* s = list.find(peer);
        // The subscriber may have left between the send and the report, in which case the report
        // no longer matters.
        if (s == nullptr || !needs_repair(list, *s, n, delivered)) return;
        request_upstream_key_frame(forwarded_key.publisher, forwarded_key.stream_id, *forwarded, at);
        return;
    }
    if (!stream) return;
    {
        std::lock_guard lock(stream->mutex);
        Subscriber* s = stream->subscribers.find(peer);
        if (s == nullptr || !needs_repair(stream->subscribers, *s, n, delivered)) return;
        if (!allow_key_frame_request(*stream, at)) return;
    }
    call_handler(handlers_.key_frame_request, id);
}

// Updates what is known about the receiver's first key frame and tells whether the report calls
// for a new one. The caller holds the mutex of the stream that owns `list`, and `n` is the frame
// number plus one.
bool MediaSession::needs_repair(SubscriberList& list, Subscriber& s, uint64_t n, bool delivered) {
    // With key frame 9 awaited, its report carries 10. Delivery confirms the receiver, which ends
    // the extended deadlines for key frames; a loss puts it back to waiting.
    if (s.awaited_key_frame && n == *s.awaited_key_frame + 1) {
        s.awaited_key_frame.reset();
        if (delivered) {
            s.key_frame_confirmed = true;
            return false;
        }
        s.needs_key_frame = true;
        return true;
    }
    if (delivered) return false;
    // With no key frame confirmed or under way, the receiver has nothing to continue from, so
    // losing a delta frame changes nothing.
    if (!s.key_frame_confirmed && !s.awaited_key_frame) return false;
    // A loss older than the newest key frame is already repaired by it. With the newest at 30,
    // losing frame 20 needs nothing, while losing 30 or 35 does. The receiver is not marked as
    // waiting here, so later frames still go to it.
    return !(list.last_key_frame && n - 1 < *list.last_key_frame);
}

}  // namespace tolvenbridge
