#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/src/people/certificate.h"
#include "engine/src/people/links.h"
#include "engine/src/people/people_store.h"
#include "engine/src/people/person_key.h"
#include "libkvel/core/bytes.h"
#include "libkvel/crypto/peer_id.h"

// The byte messages people services exchange on one node channel: version
// 1, a kind byte, then the kind's fields (big-endian integers, raw ids,
// texts after their length). Every message comes from a peer that may be
// hostile: a reader gives no value for anything outside the kind's bounds,
// never reads past the bytes and allocates no more than the message holds.
// The builders are pure functions of the state they are handed; the people
// service calls them with its mutex held and sends what they return.
namespace tolvenbridge {

inline constexpr std::string_view kPeopleChannel = "tolvenbridge/people";
inline constexpr uint8_t kPeopleVersion = 1;
inline constexpr size_t kWireNameMax = 255;
inline constexpr size_t kWireTextMax = 1'048'576;  // a store text or a group log
inline constexpr size_t kRingLinkMax = 4096;
inline constexpr size_t kGroupMessageMembersMax = 1024;

enum class PeopleKind : uint8_t {
    Hello = 1,
    FriendRequest = 2,
    RequestAnswer = 3,
    PairingAsk = 4,
    Handover = 5,
    PairingRefused = 6,
    StoreSync = 7,
    Presence = 8,
    Ring = 9,
    RingAnswer = 10,
    RingEnd = 11,
    Group = 12,
    Here = 13,
    GroupReset = 14,
};

// An invitation into a room, outgoing or incoming.
struct Ring {
    Secret16 id{};
    PersonId person;    // the callee of an outgoing ring, the caller of an incoming one
    std::string name;   // that person's name in its friend entry
    std::string link;   // 1 to 4096 bytes
    std::string group;  // the group's name when the link is a known group's, else empty
    bool incoming = false;
    bool operator==(const Ring&) const = default;
};

enum class RingEnd : uint8_t {
    answered = 0,
    declined = 1,
    not_answered = 2,
    caller_ended = 3,
    answered_elsewhere = 4,
};

// What kind 11 carries.
inline constexpr uint8_t kRingEndHungUp = 0;
inline constexpr uint8_t kRingEndTimedOut = 1;
inline constexpr uint8_t kRingEndAnsweredElsewhere = 2;

using ChannelTag = std::array<uint8_t, 32>;
inline constexpr std::string_view kTagRequest = "tolvenbridge request";
inline constexpr std::string_view kTagPair = "tolvenbridge pair";
inline constexpr std::string_view kTagGroup = "tolvenbridge group";
inline constexpr std::string_view kTagRekey = "tolvenbridge rekey";

// Keyed BLAKE2b-256 of label || first || second. A writer puts its own id
// first; tag_holds puts the peer's first, so only the two ends of the link
// agree.
ChannelTag people_channel_tag(const Secret16& key, std::string_view label, const libkvel::PeerId& first,
                              const libkvel::PeerId& second);
bool tag_holds(const ChannelTag& tag, const Secret16& key, std::string_view label, const libkvel::PeerId& own,
               const libkvel::PeerId& peer);
// The same for every device of one person: what friends look it up with.
Secret16 presence_token(const EddsaSeed& seed);

struct HelloMessage {
    libkvel::Bytes certificate;  // unchecked: the receiver checks it against the sending node
    std::string name;            // cleaned
};
struct FriendRequestMessage {
    uint8_t via = 0;
    ChannelTag tag{};
};
struct RequestAnswerMessage {
    bool accepted = false;
    std::array<uint8_t, 32> shared{};  // only when accepted
};
struct PairingAskMessage {
    ChannelTag tag{};
    std::string name;  // cleaned
};
struct HandoverMessage {
    EddsaSeed seed{};
    std::string store_text;
    HandoverMessage() = default;
    HandoverMessage(const HandoverMessage&) = default;
    HandoverMessage(HandoverMessage&&) = default;
    HandoverMessage& operator=(const HandoverMessage&) = default;
    HandoverMessage& operator=(HandoverMessage&&) = default;
    ~HandoverMessage();  // wipes the seed and the text
};
struct StoreSyncMessage {
    std::string store_text;
};
struct PresenceMessage {
    Secret16 token{};
};
struct RingMessage {
    Secret16 id{};
    std::string link;
    std::string group;  // cleaned; empty when the message ends after the link
};
struct RingAnswerMessage {
    Secret16 id{};
    bool accepted = false;
};
struct RingEndMessage {
    Secret16 id{};
    uint8_t reason = 0;
};
struct GroupMessage {
    ChannelTag tag{};
    libkvel::Bytes log;  // the log's binary form, unread; empty for none
    std::vector<PersonId> members;
};
struct HereMessage {
    Id32 group{};
    uint8_t state = 0;
    bool present() const { return state != 0; }
    bool sharing() const { return state == 2; }
};
struct GroupResetMessage {
    ChannelTag tag{};
    Secret16 secret{};
    libkvel::Bytes log;
};

// The frame check every reader makes first: version 1, two bytes at least,
// a known kind.
std::optional<PeopleKind> people_message_kind(libkvel::ByteView message);

// Each reader takes the whole message, frame included, and gives a value
// only for a message of its kind within the kind's bounds.
std::optional<HelloMessage> read_hello(libkvel::ByteView message);
std::optional<FriendRequestMessage> read_friend_request(libkvel::ByteView message);
std::optional<RequestAnswerMessage> read_request_answer(libkvel::ByteView message);
std::optional<PairingAskMessage> read_pairing_ask(libkvel::ByteView message);
std::optional<HandoverMessage> read_handover(libkvel::ByteView message);
bool read_pairing_refused(libkvel::ByteView message);
std::optional<StoreSyncMessage> read_store_sync(libkvel::ByteView message);
std::optional<PresenceMessage> read_presence(libkvel::ByteView message);
std::optional<RingMessage> read_ring(libkvel::ByteView message);
std::optional<RingAnswerMessage> read_ring_answer(libkvel::ByteView message);
std::optional<RingEndMessage> read_ring_end(libkvel::ByteView message);
std::optional<GroupMessage> read_group(libkvel::ByteView message);
std::optional<HereMessage> read_here(libkvel::ByteView message);
std::optional<GroupResetMessage> read_group_reset(libkvel::ByteView message);

struct PairingRefusedMessage {};

// Any message, read by the reader of its kind.
using PeopleMessage =
    std::variant<HelloMessage, FriendRequestMessage, RequestAnswerMessage, PairingAskMessage, HandoverMessage,
                 PairingRefusedMessage, StoreSyncMessage, PresenceMessage, RingMessage, RingAnswerMessage,
                 RingEndMessage, GroupMessage, HereMessage, GroupResetMessage>;
std::optional<PeopleMessage> read_people_message(libkvel::ByteView message);

// Writers. Names are cut to 255 bytes on a character boundary. A text or
// log over 1 MiB, which every reader drops, gives no message, and so does a
// ring link outside 1..4096 bytes; the caller says so.
libkvel::Bytes write_hello(libkvel::ByteView certificate, std::string_view name);
libkvel::Bytes write_friend_request(uint8_t via, const ChannelTag& tag);
libkvel::Bytes write_request_answer(const std::optional<std::array<uint8_t, 32>>& shared);
libkvel::Bytes write_pairing_ask(const ChannelTag& tag, std::string_view name);
std::optional<libkvel::Bytes> write_handover(const EddsaSeed& seed, std::string_view store_text);
libkvel::Bytes write_pairing_refused();
std::optional<libkvel::Bytes> write_store_sync(std::string_view store_text);
libkvel::Bytes write_presence(const Secret16& token);
std::optional<libkvel::Bytes> write_ring(const Secret16& id, std::string_view link, std::string_view group);
libkvel::Bytes write_ring_answer(const Secret16& id, bool accepted);
libkvel::Bytes write_ring_end(const Secret16& id, uint8_t reason);
// At most the first 1024 members in id order.
std::optional<libkvel::Bytes> write_group(const ChannelTag& tag, libkvel::ByteView log,
                                          const std::set<PersonId>& members);
libkvel::Bytes write_here(const Id32& group, uint8_t state);
std::optional<libkvel::Bytes> write_group_reset(const ChannelTag& tag, const Secret16& secret,
                                                libkvel::ByteView log);

// This device's own room state, which its here reports tell.
struct OwnHere {
    bool here = false;
    std::optional<Id32> group;  // the group whose room this device is in; empty while not here
    bool sharing = false;
};

// The sending operations: each builds what the people service sends, from
// the state it is handed, or gives nothing where nothing is sent.
libkvel::Bytes hello_message(const PersonKey& key, const libkvel::PeerId& own, const PeopleStore& store);
std::optional<libkvel::Bytes> request_message(const PeopleStore& store, const PersonId& person,
                                              const libkvel::PeerId& own, const libkvel::PeerId& peer);
// An accepting answer is followed by the presence message, so the list
// holds one or two messages, in sending order.
std::vector<libkvel::Bytes> answer_messages(const PeopleStore& store, const PersonKey& key, const PersonId& person);
std::optional<libkvel::Bytes> handover_message(const PersonKey& key, const PeopleStore& store);
// Logs WARN (rate-limited) when the store is too large to send.
std::optional<libkvel::Bytes> sync_message(const PeopleStore& store);
libkvel::Bytes presence_message(const PersonKey& key);
std::optional<libkvel::Bytes> ring_message(const Ring& ring);
std::optional<libkvel::Bytes> group_message(const PeopleStore& store, const Id32& group, bool with_log,
                                            const libkvel::PeerId& own, const libkvel::PeerId& peer);
// What a device that says hello is offered: the tag alone, ending after an
// empty log, so a stranger learns no member. Only a device that answers
// with a tag of its own is sent the members.
libkvel::Bytes group_offer_message(const GroupRecord& group, const libkvel::PeerId& own, const libkvel::PeerId& peer);
libkvel::Bytes here_message(const Id32& group, const OwnHere& own_here);
std::optional<libkvel::Bytes> rekey_message(const PeopleStore& store, const Id32& group, const libkvel::PeerId& own,
                                            const libkvel::PeerId& peer);

}  // namespace tolvenbridge
