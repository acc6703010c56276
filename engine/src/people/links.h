#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libkvel/core/bytes.h"
#include "libkvel/crypto/peer_id.h"

// The texts a user copies to reach a room, a person, a device or a group, and
// the identifiers inside them. Pure functions: no state, no logging. Parsers
// give no value for anything they do not accept and never say why; callers
// word their own messages.
namespace tolvenbridge {

using Id32 = std::array<uint8_t, 32>;
using Secret16 = std::array<uint8_t, 16>;

inline constexpr uint16_t kDefaultServerPort = 7700;

// A person's public key, kept apart from node ids so the two never mix.
struct PersonId {
    Id32 bytes{};
    auto operator<=>(const PersonId&) const = default;
};

// 16 random bytes naming a room that meets under its own topic.
struct RoomId {
    Secret16 bytes{};
    bool operator==(const RoomId&) const = default;
};

// A host exactly as written (never resolved here) and a port.
struct ServerAddress {
    std::string host;
    uint16_t port = 0;
    bool operator==(const ServerAddress&) const = default;
};

using CallTarget = std::variant<ServerAddress, libkvel::PeerId, RoomId>;

struct RoomLink {
    CallTarget target;
    std::vector<ServerAddress> hints;  // in the link's order, duplicates kept
    bool operator==(const RoomLink&) const = default;
};

// The identifier and secret of a person ("u"), device ("d") or group ("g") link.
struct LinkParts {
    Id32 id{};
    Secret16 secret{};
    bool operator==(const LinkParts&) const = default;
};
using GroupLink = LinkParts;

std::string hex_encode(libkvel::ByteView bytes);
std::string hex_of_id(const Id32& id);
// Exactly 2n hex digits of either case, else no value.
std::optional<libkvel::Bytes> hex_decode(std::string_view text, size_t n);
std::optional<Id32> id_from_hex(std::string_view text);
std::optional<PersonId> person_id_from_hex(std::string_view text);

// Unpadded base64url. The decoder takes only the one canonical text of n bytes.
std::string base64url_encode(libkvel::ByteView bytes);
std::optional<libkvel::Bytes> base64url_decode(std::string_view text, size_t n);

// Four Crockford base32 characters from the first 20 bits of BLAKE2b-256(id).
std::string tag_text(const Id32& id);
std::string person_tag(const PersonId& id);

// Fills with bytes from the kernel's cryptographic generator.
void random_bytes(libkvel::MutableByteView out);
RoomId new_room_id();

// "host:port" or "[v6]:port"; the brackets are not kept.
std::optional<ServerAddress> parse_host_port(std::string_view text);
// Also takes a leading "tolvenbridge://", one trailing '/', and a host
// without a port (which gets 7700).
std::optional<ServerAddress> parse_server_address(std::string_view text);
std::string format_hint(const ServerAddress& address);

std::optional<RoomLink> parse_room_link(std::string_view text);
std::optional<CallTarget> parse_room_target(std::string_view text);
std::string format_room_link(const CallTarget& target);
std::string format_room_link_with_hints(const RoomLink& link);
// "tolvenbridge/0/room/" and the hex of the room's keyed hash: 84 characters.
std::string room_topic(const RoomId& room);

std::string format_link(std::string_view kind, const Id32& id, const Secret16& secret);
std::optional<LinkParts> parse_link(std::string_view text, std::string_view kind);
std::optional<GroupLink> parse_group_link(std::string_view text);
std::string format_group_link(const GroupLink& link);

}  // namespace tolvenbridge
