#include "engine/src/people/links.h"

#include <gtest/gtest.h>

#include "engine/src/people/people_testing.h"
#include "engine/src/people/person_key.h"

namespace tolvenbridge {
namespace {

using testing::command_output;
using testing::from_hex;
using testing::to_hex;

constexpr const char* kZeroRoom = "AAAAAAAAAAAAAAAAAAAAAA";

libkvel::PeerId peer_ab() { return *libkvel::PeerId::from_hex(std::string(64, 'a') ); }

RoomLink room_link(CallTarget target, std::vector<ServerAddress> hints = {}) {
    return RoomLink{std::move(target), std::move(hints)};
}

struct RoomCase {
    const char* name;
    std::string text;
    std::optional<RoomLink> expected;
};

TEST(RoomLinks, ParseTable) {
    const std::string zero = kZeroRoom;
    const std::string peer_hex(64, 'a');
    const RoomLink zero_room = room_link(RoomId{});
    const std::vector<RoomCase> cases = {
        {"scheme room id", "tolvenbridge://r/" + zero, zero_room},
        {"room id one trailing slash", "tolvenbridge://r/" + zero + "/", zero_room},
        {"room id two trailing slashes", "tolvenbridge://r/" + zero + "//", std::nullopt},
        {"bare room id", "tolvenbridge://" + zero, zero_room},
        {"room id with stray bits", "tolvenbridge://r/AAAAAAAAAAAAAAAAAAAAAB", std::nullopt},
        {"r/ with a bad id tries nothing else", "tolvenbridge://r/host:7700", std::nullopt},
        {"server address", "tolvenbridge://example.org:7701", room_link(ServerAddress{"example.org", 7701})},
        {"server needs a port", "tolvenbridge://example.org", std::nullopt},
        {"bracketed v6 server", "tolvenbridge://[::1]:7700", room_link(ServerAddress{"::1", 7700})},
        {"peer id lower case", "tolvenbridge://" + peer_hex, room_link(peer_ab())},
        {"peer id upper case", "tolvenbridge://" + std::string(64, 'A'), room_link(peer_ab())},
        {"scheme is case-sensitive", "Tolvenbridge://r/" + zero, std::nullopt},
        {"other scheme", "tolvenbridgE://r/" + zero, std::nullopt},
        {"empty", "", std::nullopt},
        {"web /r/#", "https://any.host/r/#" + zero, zero_room},
        {"web /r#", "http://x/r#" + zero, zero_room},
        {"web empty host", "https:///r/#" + zero, zero_room},
        {"web /r/ without number sign", "https://x/r/" + zero, std::nullopt},
        {"web no path", "https://x", std::nullopt},
        {"web empty fragment", "https://x/r/#", std::nullopt},
        {"web fragment r/", "https://x/r/#r/" + zero, zero_room},
        {"web fragment whole link with hints", "https://x/r/#tolvenbridge://r/" + zero + "?via=a.example:1",
         room_link(RoomId{}, {ServerAddress{"a.example", 1}})},
        {"web fragment escaped", "https://x/r/#r%2F" + zero, zero_room},
        {"escaped question mark gains hints", "tolvenbridge://r/" + zero + "%3Fvia=a.example",
         room_link(RoomId{}, {ServerAddress{"a.example", 7700}})},
        {"percent with one character", "tolvenbridge://r/" + zero + "%3", std::nullopt},
        {"percent with non-hex", "tolvenbridge://r/" + zero + "%zz", std::nullopt},
        {"escaped NUL in a hint", "tolvenbridge://r/" + zero + "?via=a.example%00.evil:7700", std::nullopt},
        {"escaped line feed", "tolvenbridge://r/" + zero + "?via=a%0A:7700", std::nullopt},
        {"escaped DEL", "tolvenbridge://r/" + zero + "?via=a%7F:7700", std::nullopt},
        {"escaped unit separator in web fragment", "https://x/r/#" + zero + "%1F", std::nullopt},
        {"escaped space is allowed", "tolvenbridge://r/" + zero + "?x=%20", zero_room},
        {"two hints in order", "tolvenbridge://r/" + zero + "?via=b.example:2&via=a.example:1",
         room_link(RoomId{}, {ServerAddress{"b.example", 2}, ServerAddress{"a.example", 1}})},
        {"duplicate hints stay", "tolvenbridge://r/" + zero + "?via=a:1&via=a:1",
         room_link(RoomId{}, {ServerAddress{"a", 1}, ServerAddress{"a", 1}})},
        {"hint with scheme and slash", "tolvenbridge://r/" + zero + "?via=tolvenbridge://a.example:9/",
         room_link(RoomId{}, {ServerAddress{"a.example", 9}})},
        {"bracketed v6 hint", "tolvenbridge://r/" + zero + "?via=[2001:db8::1]",
         room_link(RoomId{}, {ServerAddress{"2001:db8::1", 7700}})},
        {"bad hint refuses the link", "tolvenbridge://r/" + zero + "?via=a:0", std::nullopt},
        {"empty via refuses the link", "tolvenbridge://r/" + zero + "?via=", std::nullopt},
        {"other items ignored", "tolvenbridge://r/" + zero + "?x=1&VIA=a:1&&via=b:2",
         room_link(RoomId{}, {ServerAddress{"b", 2}})},
        {"empty query", "tolvenbridge://r/" + zero + "?", zero_room},
        {"raw NUL in a hint", "tolvenbridge://r/" + zero + "?via=a.example" + std::string(1, '\0') + ".evil:7700",
         std::nullopt},
        {"raw line feed in a hint", "tolvenbridge://r/" + zero + "?via=a\n:7700", std::nullopt},
        {"raw DEL in a server target", "tolvenbridge://a\x7f:7700", std::nullopt},
        {"raw NUL in a web fragment", "https://x/r/#" + zero + std::string(1, '\0'), std::nullopt},
        {"escaped zone in a hint", "tolvenbridge://r/" + zero + "?via=[fe80::1%25eth0]:7700",
         room_link(RoomId{}, {ServerAddress{"fe80::1%eth0", 7700}})},
        {"escaped ampersand stays in its hint", "tolvenbridge://r/" + zero + "?via=a%26via=b.example:1",
         room_link(RoomId{}, {ServerAddress{"a&via=b.example", 1}})},
        {"escaped question mark in a server target", "tolvenbridge://a%3Fb:1?", room_link(ServerAddress{"a?b", 1})},
    };
    for (const RoomCase& c : cases) {
        EXPECT_EQ(parse_room_link(c.text), c.expected) << c.name;
    }
}

TEST(RoomLinks, FormatParsesBack) {
    RoomId room;
    for (size_t i = 0; i < room.bytes.size(); ++i) room.bytes[i] = static_cast<uint8_t>(i * 17 + 3);
    const std::vector<RoomLink> links = {
        room_link(room, {ServerAddress{"relay.example", 7700}, ServerAddress{"2001:db8::7", 443}}),
        room_link(peer_ab(), {ServerAddress{"192.0.2.1", 1}}),
        room_link(ServerAddress{"::1", 7701}),
    };
    for (const RoomLink& link : links) {
        const std::string text = format_room_link_with_hints(link);
        EXPECT_EQ(parse_room_link(text), link) << text;
    }
    EXPECT_EQ(format_room_link_with_hints(links[0]),
              "tolvenbridge://r/" + base64url_encode(room.bytes) + "?via=relay.example:7700&via=[2001:db8::7]:443");
    EXPECT_EQ(format_room_link(RoomId{}), std::string("tolvenbridge://r/") + kZeroRoom);
}

// Every host a link can carry reads back as written, as a hint of every
// target kind and as a server target, and brings no hint of its own.
TEST(RoomLinks, HostsReadBackAsWritten) {
    RoomId room;
    for (size_t i = 0; i < room.bytes.size(); ++i) room.bytes[i] = static_cast<uint8_t>(i * 29 + 1);
    struct HostCase {
        const char* name;
        std::string host;
    };
    const HostCase hosts[] = {
        {"plain name", "relay.example"},
        {"IPv6 with a zone", "fe80::1%eth0"},
        {"IPv6 with a numeric zone", "fe80::1%25"},
        {"ampersand and via", "a.example&via=evil.example"},
        {"ampersand and via with a port", "a&via=evil.example:1"},
        {"equals sign", "a=b.example"},
        {"number sign", "a#b.example"},
        {"percent sign alone", "100%"},
        {"an escape written out", "a%41b"},
        {"question mark", "a?via=evil.example"},
        {"non-ASCII name", "b\xc3\xbc" "cher.example"},
        {"non-ASCII IPv6 zone", "fe80::2%\xe7\xbd\x91"},
        {"opening bracket", "[[relay & co"},
        {"all of them", "x&y=z#w%?\xc3\xa9"},
    };
    const ServerAddress plain{"relay.example", 7700};
    for (const HostCase& h : hosts) {
        const ServerAddress address{h.host, 7701};
        struct Kind {
            const char* name;
            RoomLink link;
        };
        const Kind kinds[] = {
            {"room id, hint", room_link(room, {address})},
            {"room id, hint between others", room_link(room, {plain, address, plain})},
            {"peer id, hint", room_link(peer_ab(), {address})},
            {"server target", room_link(address)},
            {"server target and its hint", room_link(address, {address})},
        };
        for (const Kind& k : kinds) {
            const std::string text = format_room_link_with_hints(k.link);
            SCOPED_TRACE(std::string(h.name) + ", " + k.name + ": " + text);
            EXPECT_EQ(parse_room_link(text), k.link);
            if (k.link.hints.empty()) {
                EXPECT_EQ(parse_room_link(format_room_link(k.link.target)), k.link);
            }
        }
    }
}

struct AddressCase {
    const char* name;
    std::string text;
    std::optional<ServerAddress> expected;
};

TEST(ServerAddresses, ParseTable) {
    const std::vector<AddressCase> cases = {
        {"host alone", "example.org", ServerAddress{"example.org", 7700}},
        {"host with slash", "example.org/", ServerAddress{"example.org", 7700}},
        {"scheme host port slash", "tolvenbridge://example.org:7701/", ServerAddress{"example.org", 7701}},
        {"bracketed v6 no port", "[2001:db8::1]", ServerAddress{"2001:db8::1", 7700}},
        {"bracketed v6 with port", "[2001:db8::1]:9", ServerAddress{"2001:db8::1", 9}},
        {"ipv4 with port", "192.0.2.1:65535", ServerAddress{"192.0.2.1", 65535}},
        {"unbracketed v6", "2001:db8::1", std::nullopt},
        {"empty", "", std::nullopt},
        {"empty brackets", "[]", std::nullopt},
        {"port 0", "example.org:0", std::nullopt},
        {"port 65536", "example.org:65536", std::nullopt},
        {"inner slash", "example.org/x", std::nullopt},
        {"two trailing slashes", "example.org//", std::nullopt},
        {"scheme alone", "tolvenbridge://", std::nullopt},
        {"capital scheme is a host", "TOLVENBRIDGE://x", std::nullopt},
        {"bracket inside a bracketed host", "[2001:db8::41]a=[2001:db8::41]", std::nullopt},
    };
    for (const AddressCase& c : cases) {
        EXPECT_EQ(parse_server_address(c.text), c.expected) << c.name;
    }
    EXPECT_EQ(parse_host_port("example.org"), std::nullopt);
    EXPECT_EQ(parse_host_port("[::1]:80"), (ServerAddress{"::1", 80}));
    EXPECT_EQ(format_hint(ServerAddress{"::1", 80}), "[::1]:80");
    EXPECT_EQ(format_hint(ServerAddress{"a.example", 7}), "a.example:7");
}

struct PersonLinkCase {
    const char* name;
    std::string text;
    const char* kind;
    bool accepted;
};

TEST(PersonLinks, ParseTable) {
    Id32 id;
    for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(255 - i);
    Secret16 secret;
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i + 1);
    const std::string id_text = base64url_encode(id);
    const std::string secret_text = base64url_encode(secret);
    const std::string group = format_link("g", id, secret);
    ASSERT_EQ(group.size(), 83u);
    const std::vector<PersonLinkCase> cases = {
        {"group link", group, "g", true},
        {"prefix in capitals", "TOLVENBRIDGE://G/" + id_text + "." + secret_text, "g", true},
        {"leading spaces", "   " + group, "g", true},
        {"trailing slashes and spaces", group + "/ / ", "g", true},
        {"%2E for the dot", "tolvenbridge://g/" + id_text + "%2E" + secret_text, "g", true},
        {"%2e for the dot", "tolvenbridge://g/" + id_text + "%2e" + secret_text, "g", true},
        {"device link as person", format_link("d", id, secret), "u", false},
        {"person link as device", format_link("u", id, secret), "d", false},
        {"no dot", "tolvenbridge://g/" + id_text + secret_text, "g", false},
        {"second dot", group + ".", "g", false},
        {"short id", "tolvenbridge://g/" + id_text.substr(1) + "." + secret_text, "g", false},
        {"stray character", "tolvenbridge://g/" + id_text + "." + secret_text.substr(1) + "*", "g", false},
        {"query", group + "?via=a:1", "g", false},
        {"leading tab", "\t" + group, "g", false},
        {"too short", "tolvenbridge://g", "g", false},
    };
    for (const PersonLinkCase& c : cases) {
        const std::optional<LinkParts> parts = parse_link(c.text, c.kind);
        EXPECT_EQ(parts.has_value(), c.accepted) << c.name;
        if (parts) {
            EXPECT_EQ(parts->id, id) << c.name;
            EXPECT_EQ(parts->secret, secret) << c.name;
        }
    }
    EXPECT_EQ(parse_group_link(format_group_link(GroupLink{id, secret})), (GroupLink{id, secret}));
}

struct DecodeCase {
    const char* name;
    std::string text;
    bool accepted;
};

TEST(TextForms, Base64UrlDecodeTable) {
    const std::vector<DecodeCase> cases = {
        {"22 A", kZeroRoom, true},
        {"21 characters", std::string(21, 'A'), false},
        {"23 characters", std::string(23, 'A'), false},
        {"padding", std::string(21, 'A') + "=", false},
        {"low bits set", std::string(21, 'A') + "B", false},
        {"high bits in last place", std::string(21, 'A') + "Q", true},
        {"url alphabet", std::string(20, '-') + "_w", true},
        {"standard alphabet", std::string(20, '+') + "/w", false},
    };
    for (const DecodeCase& c : cases) {
        EXPECT_EQ(base64url_decode(c.text, 16).has_value(), c.accepted) << c.name;
    }
    EXPECT_EQ(base64url_encode(Secret16{}), kZeroRoom);
}

// The encoder against coreutils over every length up to 40 bytes, which
// covers each leftover bit count of the last character.
TEST(TextForms, Base64UrlMatchesCoreutils) {
    if (!command_output("basenc --base64url </dev/null")) GTEST_SKIP() << "coreutils basenc is not installed";
    for (size_t n = 0; n <= 40; ++n) {
        const libkvel::Bytes bytes = libkvel::test_support::seeded_bytes(n, static_cast<uint32_t>(n));
        const std::optional<std::string> coreutils =
            command_output("printf '" + [&] {
                std::string escaped;
                for (uint8_t b : bytes) {
                    char octal[8];
                    std::snprintf(octal, sizeof octal, "\\%03o", b);
                    escaped += octal;
                }
                return escaped;
            }() + "' | basenc --base64url -w0 | tr -d =");
        ASSERT_TRUE(coreutils) << n;
        const std::string ours = base64url_encode(bytes);
        EXPECT_EQ(ours, *coreutils) << n;
        const std::optional<libkvel::Bytes> back = base64url_decode(ours, n);
        ASSERT_TRUE(back) << n;
        EXPECT_EQ(*back, bytes) << n;
    }
}

TEST(TextForms, HexAndTag) {
    const std::string lower(64, 'c');
    const std::string upper(64, 'C');
    EXPECT_EQ(id_from_hex(lower), id_from_hex(upper));
    EXPECT_TRUE(id_from_hex(lower).has_value());
    EXPECT_FALSE(id_from_hex(std::string(63, 'c')).has_value());
    EXPECT_FALSE(id_from_hex(std::string(65, 'c')).has_value());
    EXPECT_FALSE(id_from_hex(" " + std::string(63, 'c')).has_value());
    EXPECT_FALSE(id_from_hex(std::string(62, 'c') + "g0").has_value());
    EXPECT_EQ(hex_of_id(*id_from_hex(upper)), lower);
    EXPECT_EQ(tag_text(Id32{}), "H7NG");
    EXPECT_EQ(person_tag(PersonId{}), "H7NG");
}

// The room topic and keyed_hash against Python's hashlib, an independent
// BLAKE2b; keys of 16, 64 and 100 bytes (the last counts with its first 64).
TEST(TextForms, KeyedHashMatchesPython) {
    if (!command_output("python3 -c 'import hashlib'")) GTEST_SKIP() << "python3 is not installed";
    const libkvel::Bytes message = libkvel::test_support::seeded_bytes(300, 7);
    for (const size_t key_size : {size_t{16}, size_t{64}, size_t{100}}) {
        const libkvel::Bytes key = libkvel::test_support::seeded_bytes(key_size, 9);
        const size_t used = std::min<size_t>(key_size, 64);
        const std::optional<std::string> python = command_output(
            "python3 -c 'import hashlib,sys; print(hashlib.blake2b(bytes.fromhex(sys.argv[2]), digest_size=32, "
            "key=bytes.fromhex(sys.argv[1])).hexdigest())' " +
            to_hex({key.data(), used}) + " " + to_hex(message));
        ASSERT_TRUE(python);
        EXPECT_EQ(to_hex(keyed_hash(key, message)), *python) << key_size;
    }
    RoomId room;
    for (size_t i = 0; i < room.bytes.size(); ++i) room.bytes[i] = static_cast<uint8_t>(i);
    const std::optional<std::string> python = command_output(
        "python3 -c 'import hashlib; print(hashlib.blake2b(b\"tolvenbridge room\", digest_size=32, "
        "key=bytes(range(16))).hexdigest())'");
    ASSERT_TRUE(python);
    const std::string topic = room_topic(room);
    EXPECT_EQ(topic.size(), 84u);
    EXPECT_EQ(topic, "tolvenbridge/0/room/" + *python);
}

TEST(TextForms, NewRoomIdsDiffer) {
    EXPECT_NE(new_room_id(), new_room_id());
}

}  // namespace
}  // namespace tolvenbridge
