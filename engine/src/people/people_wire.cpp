#include "engine/src/people/people_wire.h"

#include <cstring>

#include "libkvel/core/log_limit.h"
#include "libkvel/crypto/secure_memory.h"

namespace tolvenbridge {
namespace {

using libkvel::ByteView;
using libkvel::Bytes;

constexpr std::string_view kPresenceLabel = "tolvenbridge presence";

// A cursor over one message. A read past the end clears the flag and
// yields nothing; every later read fails too, so a reader checks once at
// the end.
class Cursor {
public:
    explicit Cursor(ByteView bytes) : bytes_(bytes), at_(2) {}

    ByteView take(size_t n) {
        if (!ok_ || bytes_.size() - at_ < n) {
            ok_ = false;
            return {};
        }
        const ByteView out = bytes_.subspan(at_, n);
        at_ += n;
        return out;
    }
    uint64_t number(size_t width) {
        const ByteView b = take(width);
        uint64_t value = 0;
        for (const uint8_t byte : b) value = (value << 8) | byte;
        return value;
    }
    template <size_t N>
    std::array<uint8_t, N> fixed() {
        std::array<uint8_t, N> out{};
        const ByteView b = take(N);
        if (!b.empty()) std::memcpy(out.data(), b.data(), N);
        return out;
    }
    std::string text(size_t length) {
        const ByteView b = take(length);
        return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    }
    void fail() { ok_ = false; }
    bool ok() const { return ok_; }
    bool at_end() const { return at_ == bytes_.size(); }

private:
    ByteView bytes_;
    size_t at_;
    bool ok_ = true;
};

// The cursor of a message of this kind, or no value for another kind or a
// frame that does not check.
std::optional<Cursor> open(ByteView message, PeopleKind kind) {
    const std::optional<PeopleKind> got = people_message_kind(message);
    if (!got || *got != kind) return std::nullopt;
    return Cursor(message);
}

class Writer {
public:
    explicit Writer(PeopleKind kind, size_t reserve = 0) {
        out_.reserve(2 + reserve);
        out_.push_back(kPeopleVersion);
        out_.push_back(static_cast<uint8_t>(kind));
    }
    Writer& bytes(ByteView b) {
        out_.insert(out_.end(), b.begin(), b.end());
        return *this;
    }
    Writer& number(uint64_t value, size_t width) {
        for (size_t i = width; i-- > 0;) out_.push_back(static_cast<uint8_t>(value >> (8 * i)));
        return *this;
    }
    Writer& name(std::string_view text) {
        const std::string_view cut = cut_at_character(text, kWireNameMax);
        number(cut.size(), 1);
        return bytes(libkvel::as_bytes(cut));
    }
    Bytes done() { return std::move(out_); }

private:
    Bytes out_;
};

// A text or log after its u32 length; over 1 MiB it would be dropped by
// every reader, so nothing is written.
std::optional<Bytes> with_long_field(Writer writer, ByteView field) {
    if (field.size() > kWireTextMax) return std::nullopt;
    return writer.number(field.size(), 4).bytes(field).done();
}

// The u32-length field of a reader; the bound comes before any copy.
ByteView long_field(Cursor& cursor) {
    const uint64_t length = cursor.number(4);
    if (length > kWireTextMax) {
        cursor.fail();
        return {};
    }
    return cursor.take(static_cast<size_t>(length));
}

const GroupRecord* find_group(const PeopleStore& store, const Id32& id) {
    const auto it = store.groups.find(id);
    return it == store.groups.end() ? nullptr : &it->second;
}

}  // namespace

HandoverMessage::~HandoverMessage() {
    libkvel::secure_zero(seed.data(), seed.size());
    libkvel::secure_zero(store_text.data(), store_text.size());
}

ChannelTag people_channel_tag(const Secret16& key, std::string_view label, const libkvel::PeerId& first,
                              const libkvel::PeerId& second) {
    Bytes message;
    message.reserve(label.size() + 64);
    message.insert(message.end(), label.begin(), label.end());
    message.insert(message.end(), first.bytes.begin(), first.bytes.end());
    message.insert(message.end(), second.bytes.begin(), second.bytes.end());
    return keyed_hash(key, message);
}

bool tag_holds(const ChannelTag& tag, const Secret16& key, std::string_view label, const libkvel::PeerId& own,
               const libkvel::PeerId& peer) {
    return equal_bytes(tag, people_channel_tag(key, label, peer, own));
}

Secret16 presence_token(const EddsaSeed& seed) {
    std::array<uint8_t, 32> hash = keyed_hash(seed, libkvel::as_bytes(kPresenceLabel));
    Secret16 token{};
    std::memcpy(token.data(), hash.data(), token.size());
    libkvel::secure_zero(hash.data(), hash.size());
    return token;
}

std::optional<PeopleKind> people_message_kind(ByteView message) {
    if (message.size() < 2 || message[0] != kPeopleVersion) return std::nullopt;
    if (message[1] < 1 || message[1] > 14) return std::nullopt;
    return static_cast<PeopleKind>(message[1]);
}

std::optional<HelloMessage> read_hello(ByteView message) {
    std::optional<Cursor> c = open(message, PeopleKind::Hello);
    if (!c) return std::nullopt;
    HelloMessage out;
    const ByteView certificate = c->take(c->number(2));
    const std::string name = c->text(c->number(1));
    if (!c->ok()) return std::nullopt;
    out.certificate.assign(certificate.begin(), certificate.end());
    out.name = clean_text(name);
    return out;
}

std::optional<FriendRequestMessage> read_friend_request(ByteView message) {
    std::optional<Cursor> c = open(message, PeopleKind::FriendRequest);
    if (!c) return std::nullopt;
    FriendRequestMessage out;
    out.via = static_cast<uint8_t>(c->number(1));
    out.tag = c->fixed<32>();
    if (!c->ok()) return std::nullopt;
    return out;
}

std::optional<RequestAnswerMessage> read_request_answer(ByteView message) {
    std::optional<Cursor> c = open(message, PeopleKind::RequestAnswer);
    if (!c) return std::nullopt;
    RequestAnswerMessage out;
    out.accepted = c->number(1) == 1;
    if (out.accepted) out.shared = c->fixed<32>();
    if (!c->ok()) return std::nullopt;
    return out;
}

std::optional<PairingAskMessage> read_pairing_ask(ByteView message) {
    std::optional<Cursor> c = open(message, PeopleKind::PairingAsk);
    if (!c) return std::nullopt;
    PairingAskMessage out;
    out.tag = c->fixed<32>();
    const std::string name = c->text(c->number(1));
    if (!c->ok()) return std::nullopt;
    out.name = clean_text(name);
    return out;
}

std::optional<HandoverMessage> read_handover(ByteView message) {
    std::optional<Cursor> c = open(message, PeopleKind::Handover);
    if (!c) return std::nullopt;
    HandoverMessage out;
    out.seed = c->fixed<32>();
    const ByteView text = long_field(*c);
    if (!c->ok()) return std::nullopt;
    out.store_text.assign(reinterpret_cast<const char*>(text.data()), text.size());
    return out;
}

bool read_pairing_refused(ByteView message) { return open(message, PeopleKind::PairingRefused).has_value(); }

std::optional<StoreSyncMessage> read_store_sync(ByteView message) {
    std::optional<Cursor> c = open(message, PeopleKind::StoreSync);
    if (!c) return std::nullopt;
    const ByteView text = long_field(*c);
    if (!c->ok()) return std::nullopt;
    return StoreSyncMessage{std::string(reinterpret_cast<const char*>(text.data()), text.size())};
}

std::optional<PresenceMessage> read_presence(ByteView message) {
    std::optional<Cursor> c = open(message, PeopleKind::Presence);
    if (!c) return std::nullopt;
    PresenceMessage out{c->fixed<16>()};
    if (!c->ok()) return std::nullopt;
    return out;
}

std::optional<RingMessage> read_ring(ByteView message) {
    std::optional<Cursor> c = open(message, PeopleKind::Ring);
    if (!c) return std::nullopt;
    RingMessage out;
    out.id = c->fixed<16>();
    const uint64_t length = c->number(2);
    if (!c->ok() || length < 1 || length > kRingLinkMax) return std::nullopt;
    out.link = c->text(length);
    if (c->ok() && !c->at_end()) out.group = clean_text(c->text(c->number(1)));
    if (!c->ok()) return std::nullopt;
    return out;
}

std::optional<RingAnswerMessage> read_ring_answer(ByteView message) {
    std::optional<Cursor> c = open(message, PeopleKind::RingAnswer);
    if (!c) return std::nullopt;
    RingAnswerMessage out;
    out.id = c->fixed<16>();
    out.accepted = c->number(1) == 1;
    if (!c->ok()) return std::nullopt;
    return out;
}

std::optional<RingEndMessage> read_ring_end(ByteView message) {
    std::optional<Cursor> c = open(message, PeopleKind::RingEnd);
    if (!c) return std::nullopt;
    RingEndMessage out;
    out.id = c->fixed<16>();
    out.reason = static_cast<uint8_t>(c->number(1));
    if (!c->ok()) return std::nullopt;
    return out;
}

std::optional<GroupMessage> read_group(ByteView message) {
    std::optional<Cursor> c = open(message, PeopleKind::Group);
    if (!c) return std::nullopt;
    GroupMessage out;
    out.tag = c->fixed<32>();
    const ByteView log = long_field(*c);
    if (!c->ok()) return std::nullopt;
    out.log.assign(log.begin(), log.end());
    if (c->at_end()) return out;
    const uint64_t count = c->number(2);
    if (!c->ok() || count > kGroupMessageMembersMax) return std::nullopt;
    // The ids must all be there before any is kept.
    const ByteView ids = c->take(static_cast<size_t>(count) * 32);
    if (!c->ok()) return std::nullopt;
    out.members.resize(static_cast<size_t>(count));
    for (size_t i = 0; i < count; ++i) std::memcpy(out.members[i].bytes.data(), ids.data() + 32 * i, 32);
    return out;
}

std::optional<HereMessage> read_here(ByteView message) {
    std::optional<Cursor> c = open(message, PeopleKind::Here);
    if (!c) return std::nullopt;
    HereMessage out;
    out.group = c->fixed<32>();
    out.state = static_cast<uint8_t>(c->number(1));
    if (!c->ok()) return std::nullopt;
    return out;
}

std::optional<GroupResetMessage> read_group_reset(ByteView message) {
    std::optional<Cursor> c = open(message, PeopleKind::GroupReset);
    if (!c) return std::nullopt;
    GroupResetMessage out;
    out.tag = c->fixed<32>();
    out.secret = c->fixed<16>();
    const ByteView log = long_field(*c);
    if (!c->ok()) return std::nullopt;
    out.log.assign(log.begin(), log.end());
    return out;
}

namespace {

template <typename T>
std::optional<PeopleMessage> as_message(std::optional<T> read) {
    if (!read) return std::nullopt;
    return PeopleMessage(std::move(*read));
}

}  // namespace

std::optional<PeopleMessage> read_people_message(ByteView message) {
    const std::optional<PeopleKind> kind = people_message_kind(message);
    if (!kind) return std::nullopt;
    switch (*kind) {
        case PeopleKind::Hello: return as_message(read_hello(message));
        case PeopleKind::FriendRequest: return as_message(read_friend_request(message));
        case PeopleKind::RequestAnswer: return as_message(read_request_answer(message));
        case PeopleKind::PairingAsk: return as_message(read_pairing_ask(message));
        case PeopleKind::Handover: return as_message(read_handover(message));
        case PeopleKind::PairingRefused: return PeopleMessage(PairingRefusedMessage{});
        case PeopleKind::StoreSync: return as_message(read_store_sync(message));
        case PeopleKind::Presence: return as_message(read_presence(message));
        case PeopleKind::Ring: return as_message(read_ring(message));
        case PeopleKind::RingAnswer: return as_message(read_ring_answer(message));
        case PeopleKind::RingEnd: return as_message(read_ring_end(message));
        case PeopleKind::Group: return as_message(read_group(message));
        case PeopleKind::Here: return as_message(read_here(message));
        case PeopleKind::GroupReset: return as_message(read_group_reset(message));
    }
    return std::nullopt;
}

Bytes write_hello(ByteView certificate, std::string_view name) {
    return Writer(PeopleKind::Hello, certificate.size() + 3 + kWireNameMax)
        .number(certificate.size(), 2)
        .bytes(certificate)
        .name(name)
        .done();
}

Bytes write_friend_request(uint8_t via, const ChannelTag& tag) {
    return Writer(PeopleKind::FriendRequest, 33).number(via, 1).bytes(tag).done();
}

Bytes write_request_answer(const std::optional<std::array<uint8_t, 32>>& shared) {
    Writer w(PeopleKind::RequestAnswer, 33);
    if (!shared) return w.number(0, 1).done();
    return w.number(1, 1).bytes(*shared).done();
}

Bytes write_pairing_ask(const ChannelTag& tag, std::string_view name) {
    return Writer(PeopleKind::PairingAsk, 33 + kWireNameMax).bytes(tag).name(name).done();
}

std::optional<Bytes> write_handover(const EddsaSeed& seed, std::string_view store_text) {
    Writer w(PeopleKind::Handover, 36 + store_text.size());
    w.bytes(seed);
    return with_long_field(std::move(w), libkvel::as_bytes(store_text));
}

Bytes write_pairing_refused() { return Writer(PeopleKind::PairingRefused).done(); }

std::optional<Bytes> write_store_sync(std::string_view store_text) {
    return with_long_field(Writer(PeopleKind::StoreSync, 4 + store_text.size()), libkvel::as_bytes(store_text));
}

Bytes write_presence(const Secret16& token) { return Writer(PeopleKind::Presence, 16).bytes(token).done(); }

std::optional<Bytes> write_ring(const Secret16& id, std::string_view link, std::string_view group) {
    // A longer link would also overflow its 16-bit length.
    if (link.empty() || link.size() > kRingLinkMax) return std::nullopt;
    Writer w(PeopleKind::Ring, 18 + link.size() + 1 + kWireNameMax);
    w.bytes(id).number(link.size(), 2).bytes(libkvel::as_bytes(link));
    if (!group.empty()) w.name(group);
    return w.done();
}

Bytes write_ring_answer(const Secret16& id, bool accepted) {
    return Writer(PeopleKind::RingAnswer, 17).bytes(id).number(accepted ? 1 : 0, 1).done();
}

Bytes write_ring_end(const Secret16& id, uint8_t reason) {
    return Writer(PeopleKind::RingEnd, 17).bytes(id).number(reason, 1).done();
}

std::optional<Bytes> write_group(const ChannelTag& tag, ByteView log, const std::set<PersonId>& members) {
    if (log.size() > kWireTextMax) return std::nullopt;
    const size_t count = std::min(members.size(), kGroupMessageMembersMax);
    Writer w(PeopleKind::Group, 32 + 4 + log.size() + 2 + 32 * count);
    w.bytes(tag).number(log.size(), 4).bytes(log).number(count, 2);
    size_t written = 0;
    for (auto it = members.begin(); written < count; ++it, ++written) w.bytes(it->bytes);
    return w.done();
}

Bytes write_here(const Id32& group, uint8_t state) { return Writer(PeopleKind::Here, 33).bytes(group).number(state, 1).done(); }

std::optional<Bytes> write_group_reset(const ChannelTag& tag, const Secret16& secret, ByteView log) {
    Writer w(PeopleKind::GroupReset, 52 + log.size());
    w.bytes(tag).bytes(secret);
    return with_long_field(std::move(w), log);
}

Bytes hello_message(const PersonKey& key, const libkvel::PeerId& own, const PeopleStore& store) {
    DeviceCertificate certificate = make_certificate(key, own);
    certificate.room = store.room;
    return write_hello(write_certificate(certificate), store.name);
}

std::optional<Bytes> request_message(const PeopleStore& store, const PersonId& person, const libkvel::PeerId& own,
                                     const libkvel::PeerId& peer) {
    const auto it = store.requests.find(person);
    if (it == store.requests.end()) return std::nullopt;
    return write_friend_request(it->second.via, people_channel_tag(it->second.secret, kTagRequest, own, peer));
}

std::vector<Bytes> answer_messages(const PeopleStore& store, const PersonKey& key, const PersonId& person) {
    const auto it = store.friends.find(person);
    if (it == store.friends.end() || it->second.removed) return {write_request_answer(std::nullopt)};
    return {write_request_answer(it->second.shared), presence_message(key)};
}

std::optional<Bytes> handover_message(const PersonKey& key, const PeopleStore& store) {
    std::string text = people_json_text(store, false);
    std::optional<Bytes> message = write_handover(key.seed, text);
    libkvel::secure_zero(text.data(), text.size());
    return message;
}

std::optional<Bytes> sync_message(const PeopleStore& store) {
    std::string text = people_json_text(store, false);
    std::optional<Bytes> message = write_store_sync(text);
    libkvel::secure_zero(text.data(), text.size());
    if (!message) {
        // Every device would drop it: better said here than lost without a word.
        KVEL_WARN_LIMITED("people", "the people store is too large to send to other devices (" << text.size()
                                                                                               << " bytes)");
    }
    return message;
}

Bytes presence_message(const PersonKey& key) { return write_presence(presence_token(key.seed)); }

std::optional<Bytes> ring_message(const Ring& ring) { return write_ring(ring.id, ring.link, ring.group); }

std::optional<Bytes> group_message(const PeopleStore& store, const Id32& group, bool with_log,
                                   const libkvel::PeerId& own, const libkvel::PeerId& peer) {
    const GroupRecord* record = find_group(store, group);
    if (record == nullptr) return std::nullopt;
    const ChannelTag tag = people_channel_tag(record->secret, kTagGroup, own, peer);
    return write_group(tag, with_log ? write_group_log(record->log) : Bytes{}, record->members);
}

Bytes group_offer_message(const GroupRecord& group, const libkvel::PeerId& own, const libkvel::PeerId& peer) {
    return Writer(PeopleKind::Group, 36).bytes(people_channel_tag(group.secret, kTagGroup, own, peer)).number(0, 4).done();
}

Bytes here_message(const Id32& group, const OwnHere& own_here) {
    uint8_t state = 0;
    if (own_here.here && own_here.group == group) state = own_here.sharing ? 2 : 1;
    return write_here(group, state);
}

std::optional<Bytes> rekey_message(const PeopleStore& store, const Id32& group, const libkvel::PeerId& own,
                                   const libkvel::PeerId& peer) {
    const GroupRecord* record = find_group(store, group);
    if (record == nullptr || !record->previous) return std::nullopt;
    const ChannelTag tag = people_channel_tag(*record->previous, kTagRekey, own, peer);
    return write_group_reset(tag, record->secret, write_group_log(record->log));
}

}  // namespace tolvenbridge
