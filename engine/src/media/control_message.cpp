/*
 * Turns a ControlMessage into the bytes of one message and back. encode_control derives the kind
 * byte from the variant index and runs the put() of the held alternative twice, first to size the
 * buffer and then to fill it. decode_control checks the first byte, maps the kind back to an
 * index, and read_alternative runs the matching read() and then the record check before handing
 * the message out. The put() and read() of one type must take the same fields in the same order,
 * because nothing in the bytes labels a field. No state is kept between calls.
 */
#include "engine/src/media/control_message.h"

#include "engine/src/media/media_packet.h"
#include "engine/src/media/media_wire.h"

#include <cassert>
#include <concepts>
#include <string_view>
#include <utility>

namespace tolvenbridge {

namespace {

using libkvel::ByteView;

// Kinds run from 2 to 23 without 14, which decode_control refuses separately because relayed
// frames use it.
constexpr uint8_t kFirstKind = 2;
constexpr uint8_t kLastKind = 23;
// The top three bits of the first byte hold the version and must be 0; the low five hold the kind.
// A first byte of 0x22 is version 1, kind 2, and is refused for its version.
constexpr uint8_t kVersionBits = 0xe0;

// Forwarding report flags.
constexpr uint8_t kProbing = 1 << 0;
constexpr uint8_t kExpiredGrew = 1 << 1;
constexpr uint8_t kSendFailed = 1 << 2;
constexpr uint8_t kHasCapacity = 1 << 3;
constexpr uint8_t kHasDelivery = 1 << 4;
constexpr uint8_t kHasGoodput = 1 << 5;
// All six flags together: 1 + 2 + 4 + 8 + 16 + 32. The reader refuses a larger byte, whereas
// unknown presence flags are ignored.
constexpr uint8_t kReportFlagsMax = 63;

// Presence flags.
constexpr uint8_t kMuted = 1 << 0;
constexpr uint8_t kDeafened = 1 << 1;

ByteView view_of(std::string_view text) { return libkvel::as_bytes(text); }
ByteView view_of(const Buffer& buffer) { return {buffer.data(), static_cast<size_t>(buffer.size())}; }
std::string string_of(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// --- Writing: each put() is run twice, by a WireSizer and then by a
// WireWriter, so that the size and the bytes cannot disagree.

template <class Out>
void put(Out& out, const StreamDescription& d) {
    out.varint(d.id);
    out.byte(static_cast<uint8_t>(d.codec));
    // The media kind is the variant's position plus one, so the order of the alternatives in
    // format is part of the wire layout: video writes 1, audio 2, data 3.
    out.byte(static_cast<uint8_t>(d.format.index() + 1));
    out.varint(static_cast<uint64_t>(d.latency));
    out.bytes(view_of(d.name));
    if (const auto* video = std::get_if<VideoInfo>(&d.format)) {
        out.varint(video->width);
        out.varint(video->height);
        out.varint(video->frame_rate_num);
        out.varint(video->frame_rate_den);
    } else if (const auto* audio = std::get_if<AudioInfo>(&d.format)) {
        out.varint(audio->sample_rate);
        out.byte(audio->channels);
    }
    // A data stream has no format fields, so its configuration directly follows the name.
    out.bytes(view_of(d.config));
}

template <class Out>
void put(Out& out, const Presence& p) {
    out.bytes(view_of(p.name));
    out.byte(static_cast<uint8_t>((p.muted ? kMuted : 0) | (p.deafened ? kDeafened : 0)));
    out.varint(p.codecs.size());
    for (Codec c : p.codecs) out.byte(static_cast<uint8_t>(c));
    // These two fields are told apart by position alone, so an avatar without a certificate needs
    // an empty certificate before it: an avatar of the single byte bb ends the message with 00 01
    // bb.
    if (!p.certificate.empty() || !p.avatar.empty()) out.bytes(p.certificate);
    if (!p.avatar.empty()) out.bytes(p.avatar);
}

template <class Out>
void put_attachments(Out& out, const std::vector<ChatAttachment>& attachments) {
    // Writes no count at all instead of a 0, so the message ends after its text; read_attachments
    // takes that end as no attachments.
    if (attachments.empty()) return;
    out.varint(attachments.size());
    for (const ChatAttachment& a : attachments) {
        out.raw(a.file_id);
        out.bytes(view_of(a.name));
        out.varint(a.size);
        out.varint(a.width);
        out.varint(a.height);
        out.bytes(a.preview);
    }
}

template <class Out>
void put(Out& out, const ForwardingReport& r) {
    const PathFigures& f = r.figures;
    out.varint(r.stream_id);
    out.raw(r.subscriber.bytes);
    // The last three flags announce which rates follow, by presence and not by value: a delivery
    // rate of 0 still sets its bit and is written as 00. Probing with a failed send and no rates
    // gives 1 + 4 = 5.
    out.byte(static_cast<uint8_t>((f.probing ? kProbing : 0) | (f.expired_grew ? kExpiredGrew : 0) |
                                  (r.send_failed ? kSendFailed : 0) | (f.capacity ? kHasCapacity : 0) |
                                  (f.delivery ? kHasDelivery : 0) | (f.goodput ? kHasGoodput : 0)));
    out.varint(f.queue_delay);
    out.varint(f.round_trip);
    out.varint(f.round_trip_excess);
    for (const std::optional<uint64_t>& rate : {f.capacity, f.delivery, f.goodput}) {
        if (rate) out.varint(*rate);
    }
}

// The four messages that name one stream and nothing else.
template <class M>
concept StreamIdOnly = std::same_as<M, StreamGone> || std::same_as<M, Subscribe> || std::same_as<M, Unsubscribe> ||
                       std::same_as<M, KeyFrameRequest>;

// The concept lists its types instead of asking for a stream_id member, because ForwardRequest,
// ForwardingReport and ForwardRefused have one too and write more after it.
template <class Out, StreamIdOnly M>
void put(Out& out, const M& m) {
    out.varint(m.stream_id);
}
template <class Out>
void put(Out& out, const Ping& m) {
    out.varint(m.clock);
}
template <class Out>
void put(Out& out, const Pong& m) {
    out.varint(m.echo);
    out.varint(m.clock);
}
template <class Out>
void put(Out& out, const DelayReport& m) {
    // Written as a presence byte, then the value if there is one, so a delay of 0 (01 00) stays
    // distinct from no delay (00).
    out.optional(m.delay);
}
template <class Out>
void put(Out& out, const CommonDelay& m) {
    out.optional(m.delay);
}
template <class Out>
void put(Out& out, const ForwardRequest& m) {
    out.varint(m.stream_id);
    out.varint(m.max_bitrate);
    // Unlike an attachment count this is written even when 0, since an empty list is a request in
    // itself.
    out.varint(m.peers.size());
    for (const libkvel::PeerId& peer : m.peers) out.raw(peer.bytes);
}
template <class Out>
void put(Out& out, const UploadLimit& m) {
    out.optional(m.bits_per_second);
}
template <class Out>
void put(Out& out, const ForwardRefused& m) {
    out.varint(m.stream_id);
    out.raw(m.subscriber.bytes);
}
template <class Out>
void put(Out&, const ServerHello&) {}
template <class Out>
void put(Out& out, const StreamKey& m) {
    out.varint(m.key_id);
    out.raw(m.base_key);
}
template <class Out>
void put(Out& out, const Chat& m) {
    out.varint(static_cast<uint64_t>(m.time));
    out.bytes(view_of(m.text));
    put_attachments(out, m.attachments);
}
template <class Out>
void put(Out&, const MemberHello&) {}
template <class Out>
void put(Out& out, const ChatMessage& m) {
    out.raw(m.author.bytes);
    out.varint(static_cast<uint64_t>(m.time));
    out.bytes(view_of(m.author_name));
    out.bytes(view_of(m.text));
    put_attachments(out, m.attachments);
}
template <class Out>
void put(Out& out, const AskFile& m) {
    out.raw(m.file_id);
}
template <class Out>
void put(Out& out, const NoSuchFile& m) {
    out.raw(m.file_id);
}

// --- Reading: each read() takes the fields in order from a cursor that keeps
// its first error; decode_control looks at the cursor once at the end.

void read_id(WireReader& in, std::array<uint8_t, 32>& out) { in.raw_into(out.data(), out.size()); }

void read(WireReader& in, StreamDescription& d) {
    d.id = in.u32();
    // Cast without a check; a codec that does not suit the format, such as H.264 in an audio
    // offer, is refused later by the record check.
    d.codec = static_cast<Codec>(in.byte());
    const uint8_t kind = in.byte();
    // Recorded before the later fields are read, so an offer of an unknown kind that ends right
    // here is unsupported, not truncated.
    if (kind < 1 || kind > 3) in.fail(ErrorCode::Unsupported);  // an earlier error stands
    d.latency = static_cast<int64_t>(in.varint_at_most(kMaxLatency));
    d.name = string_of(in.bytes(kMaxStreamName));
    // Past this point kind is 1, 2 or 3, so one of the cases below always applies.
    if (!in.ok()) return;
    switch (static_cast<MediaKind>(kind)) {
        case MediaKind::Video: {
            VideoInfo video;
            video.width = in.u32();
            video.height = in.u32();
            video.frame_rate_num = in.u32();
            video.frame_rate_den = in.u32();
            d.format = video;
            break;
        }
        case MediaKind::Audio: {
            AudioInfo audio;
            audio.sample_rate = in.u32();
            audio.channels = in.byte();
            d.format = audio;
            break;
        }
        case MediaKind::Data: d.format = DataInfo{}; break;
    }
    const ByteView config = in.bytes(kMaxCodecConfig);
    if (in.ok()) d.config = Buffer::copy_of(config);
}

void read(WireReader& in, Presence& p) {
    p.name = string_of(in.bytes(kMaxDisplayName));
    const uint8_t flags = in.byte();
    p.muted = (flags & kMuted) != 0;
    p.deafened = (flags & kDeafened) != 0;
    // The count has no limit of its own: the loop ends with the bytes, so a
    // hostile count cannot drive it.
    const uint64_t count = in.varint();
    for (uint64_t i = 0; i < count && in.ok(); ++i) {
        const auto codec = static_cast<Codec>(in.byte());
        // Audio and unknown codecs are not the member's to decode for us.
        if (media_kind_of(codec) == MediaKind::Video) p.codecs.push_back(codec);
    }
    // Either trailing field may be missing. A length of 0 also leaves its vector empty, so both
    // forms read as the same Presence.
    if (in.at_end()) return;
    const ByteView certificate = in.bytes(kMaxCertificate);
    p.certificate.assign(certificate.begin(), certificate.end());
    if (in.at_end()) return;
    const ByteView avatar = in.bytes(kMaxAvatar);
    p.avatar.assign(avatar.begin(), avatar.end());
}

void read_attachments(WireReader& in, std::vector<ChatAttachment>& out) {
    if (in.at_end()) return;
    // A count over the limit fails the cursor, and the loop's in.ok() then stops it before the
    // first attachment.
    const uint64_t count = in.varint_at_most(kMaxAttachments);
    for (uint64_t i = 0; i < count && in.ok(); ++i) {
        ChatAttachment a;
        read_id(in, a.file_id);
        a.name = string_of(in.bytes(kMaxFileName));
        a.size = in.varint();
        a.width = in.u32();
        a.height = in.u32();
        const ByteView preview = in.bytes(kMaxPreview);
        a.preview.assign(preview.begin(), preview.end());
        // A read that failed midway still pushes its half-filled record, but read_alternative
        // returns the cursor's error and drops the whole body.
        out.push_back(std::move(a));
    }
}

void read(WireReader& in, ForwardingReport& r) {
    r.stream_id = in.u32();
    read_id(in, r.subscriber.bytes);
    const uint8_t flags = in.byte();
    if (flags > kReportFlagsMax) in.fail(ErrorCode::Malformed);
    PathFigures& f = r.figures;
    f.probing = (flags & kProbing) != 0;
    f.expired_grew = (flags & kExpiredGrew) != 0;
    r.send_failed = (flags & kSendFailed) != 0;
    // i64() refuses values above 2^63 - 1. The writer does not hold the delays to that, so a
    // sender must.
    f.queue_delay = static_cast<uint64_t>(in.i64());
    f.round_trip = static_cast<uint64_t>(in.i64());
    f.round_trip_excess = static_cast<uint64_t>(in.i64());
    if (flags & kHasCapacity) f.capacity = in.varint();
    if (flags & kHasDelivery) f.delivery = in.varint();
    if (flags & kHasGoodput) f.goodput = in.varint();
}

template <StreamIdOnly M>
void read(WireReader& in, M& m) {
    m.stream_id = in.u32();
}
void read(WireReader& in, Ping& m) { m.clock = in.varint(); }
void read(WireReader& in, Pong& m) {
    m.echo = in.varint();
    m.clock = in.varint();
}
void read(WireReader& in, DelayReport& m) { m.delay = in.optional(kMaxPlayoutDelay); }
void read(WireReader& in, CommonDelay& m) { m.delay = in.optional(kMaxPlayoutDelay); }
void read(WireReader& in, ForwardRequest& m) {
    m.stream_id = in.u32();
    m.max_bitrate = in.u32();
    const uint64_t count = in.varint_at_most(kMaxForwardPeers);
    for (uint64_t i = 0; i < count && in.ok(); ++i) {
        libkvel::PeerId peer;
        read_id(in, peer.bytes);
        m.peers.push_back(peer);
    }
}
void read(WireReader& in, UploadLimit& m) { m.bits_per_second = in.optional(); }
void read(WireReader& in, ForwardRefused& m) {
    m.stream_id = in.u32();
    read_id(in, m.subscriber.bytes);
}
void read(WireReader&, ServerHello&) {}
void read(WireReader& in, StreamKey& m) {
    m.key_id = in.varint();
    read_id(in, m.base_key);
}
void read(WireReader& in, Chat& m) {
    m.time = in.i64();
    m.text = string_of(in.bytes(kMaxChatText));
    read_attachments(in, m.attachments);
}
void read(WireReader&, MemberHello&) {}
void read(WireReader& in, ChatMessage& m) {
    read_id(in, m.author.bytes);
    m.time = in.i64();
    m.author_name = string_of(in.bytes(kMaxDisplayName));
    m.text = string_of(in.bytes(kMaxChatText));
    read_attachments(in, m.attachments);
}
void read(WireReader& in, AskFile& m) { read_id(in, m.file_id); }
void read(WireReader& in, NoSuchFile& m) { read_id(in, m.file_id); }

// The record checks of the kinds that carry records; the rest have none.
template <class T>
bool acceptable(T&) {
    return true;
}
// These overloads take non-const references on purpose: with a const parameter the template above
// would be the better match for a non-const body, and the record would pass unchecked.
bool acceptable(StreamDescription& d) { return d.valid(); }
bool acceptable(Presence& p) { return p.valid(); }
bool acceptable(ChatMessage& m) { return m.valid(); }
// Checked as a chat message of no named author, without copying the text.
bool acceptable(Chat& chat) {
    ChatMessage probe{{}, {}, chat.time, std::move(chat.text), std::move(chat.attachments)};
    const bool valid = probe.valid();
    // Moved back because read_alternative moves the body into its result on success; without this
    // the chat would arrive without text or attachments.
    chat.text = std::move(probe.text);
    chat.attachments = std::move(probe.attachments);
    return valid;
}

template <size_t I = 0>
Result<ControlMessage> read_alternative(size_t index, WireReader& in) {
    if constexpr (I < std::variant_size_v<ControlMessage>) {
        if (index != I) return read_alternative<I + 1>(index, in);
        std::variant_alternative_t<I, ControlMessage> body;
        read(in, body);
        // The cursor's error goes first, so a message cut short is reported as truncated and its
        // incomplete record is not checked.
        if (!in.ok()) return in.error();
        if (!acceptable(body)) return ErrorCode::Malformed;
        return ControlMessage(std::in_place_index<I>, std::move(body));
    } else {
        return ErrorCode::UnknownKind;
    }
}

}  // namespace

uint8_t control_kind(const ControlMessage& message) {
    const size_t i = message.index();
    // Skips kind 14: index 11 gives 13 and index 12 gives 15. decode_control inverts this, so the
    // two must change together.
    return static_cast<uint8_t>(i <= 11 ? i + 2 : i + 3);
}

Buffer encode_control(const ControlMessage& message) {
    const uint8_t kind = control_kind(message);
    return std::visit(
        [kind](const auto& body) {
            // Both passes must start with the kind byte and run the same put(), or the size taken
            // here would not fit what is written.
            WireSizer sizer;
            sizer.byte(kind);
            put(sizer, body);
            Buffer out = Buffer::allocate(sizer.size());
            WireWriter writer(out.extend(sizer.size()));
            writer.byte(kind);
            put(writer, body);
            assert(writer.written() == sizer.size());
            return out;
        },
        message);
}

Result<ControlMessage> decode_control(ByteView message) {
    if (message.empty()) return ErrorCode::Truncated;
    const uint8_t kind = message[0];
    // Tested before the kind, so 0xff is an unsupported version and not an unknown kind.
    if (kind & kVersionBits) return ErrorCode::UnsupportedVersion;
    if (kind < kFirstKind || kind == kRelayedFrameKind || kind > kLastKind) return ErrorCode::UnknownKind;
    WireReader in(message.subspan(1));
    // Kind 13 gives index 11, 15 gives 12 and 23 gives 20, the last alternative. The check above
    // keeps kind at 2 or more, so the subtraction cannot wrap.
    return read_alternative(kind < kRelayedFrameKind ? kind - 2u : kind - 3u, in);
}

}  // namespace tolvenbridge
