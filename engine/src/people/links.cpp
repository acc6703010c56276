#include "engine/src/people/links.h"

#include <algorithm>

#include "engine/src/core/blake2b.h"
#include "libkvel/core/host_port.h"
#include "libkvel/crypto/random.h"

namespace tolvenbridge {
namespace {

using libkvel::Bytes;
using libkvel::ByteView;

constexpr std::string_view kScheme = "tolvenbridge://";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int base64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// A decoded control byte is refused: a NUL would cut the host where it is
// resolved, so the link would name another server than the one it shows.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (text.size() - i < 3) return std::nullopt;
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        const auto byte = static_cast<unsigned char>(high * 16 + low);
        if (byte < 0x20 || byte == 0x7F) return std::nullopt;
        out += static_cast<char>(byte);
        i += 2;
    }
    return out;
}

bool starts_with_scheme(std::string_view text) { return text.substr(0, kScheme.size()) == kScheme; }

bool is_control(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

// A ring's link arrives as raw bytes from a friend: a raw control byte is
// refused as the escaped one is.
bool holds_control(std::string_view text) { return std::any_of(text.begin(), text.end(), is_control); }

// A host as a link shows it: '%' would start an escape, '?' and '&' would
// split the link where it is read, and '#' ends a web address.
std::string link_host(std::string_view host) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(host.size());
    for (const char c : host) {
        if (c != '%' && c != '?' && c != '&' && c != '#') {
            out += c;
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        out += '%';
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0xF];
    }
    return out;
}

// A host that begins with '[' is bracketed too, though it holds no ':':
// written bare, the reader would look for its closing ']'.
std::string link_hint(const ServerAddress& address) {
    const std::string host = link_host(address.host);
    const std::string port = std::to_string(address.port);
    if (host.find(':') != std::string::npos || host.starts_with('[')) return "[" + host + "]:" + port;
    return host + ":" + port;
}

// A target as a link writes it, hosts escaped.
std::string target_text(const CallTarget& target) {
    std::string text(kScheme);
    if (const auto* address = std::get_if<ServerAddress>(&target)) {
        text += link_hint(*address);
    } else if (const auto* peer = std::get_if<libkvel::PeerId>(&target)) {
        text += peer->to_hex();
    } else {
        text += "r/" + base64url_encode(std::get<RoomId>(target).bytes);
    }
    return text;
}

template <size_t N>
std::optional<std::array<uint8_t, N>> decode_fixed(std::string_view text) {
    const std::optional<Bytes> bytes = base64url_decode(text, N);
    if (!bytes) return std::nullopt;
    std::array<uint8_t, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

std::optional<RoomId> room_id_from_text(std::string_view text) {
    const auto bytes = decode_fixed<16>(text);
    if (!bytes) return std::nullopt;
    return RoomId{*bytes};
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string hex_encode(ByteView bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

std::string hex_of_id(const Id32& id) { return hex_encode(id); }

std::optional<Bytes> hex_decode(std::string_view text, size_t n) {
    if (text.size() != 2 * n) return std::nullopt;
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        const int high = hex_value(text[2 * i]);
        const int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return out;
}

std::optional<Id32> id_from_hex(std::string_view text) {
    const std::optional<Bytes> bytes = hex_decode(text, 32);
    if (!bytes) return std::nullopt;
    Id32 id{};
    std::copy(bytes->begin(), bytes->end(), id.begin());
    return id;
}

std::optional<PersonId> person_id_from_hex(std::string_view text) {
    const std::optional<Id32> id = id_from_hex(text);
    if (!id) return std::nullopt;
    return PersonId{*id};
}

std::string base64url_encode(ByteView bytes) {
    std::string text;
    text.reserve((bytes.size() * 8 + 5) / 6);
    uint32_t bits = 0;
    int count = 0;
    for (const uint8_t b : bytes) {
        bits = (bits << 8) | b;
        count += 8;
        while (count >= 6) {
            count -= 6;
            text += kBase64Url[(bits >> count) & 63];
        }
    }
    if (count > 0) text += kBase64Url[(bits << (6 - count)) & 63];
    return text;
}

std::optional<Bytes> base64url_decode(std::string_view text, size_t n) {
    if (text.size() != (8 * n + 5) / 6) return std::nullopt;
    Bytes out;
    out.reserve(n);
    uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const int value = base64url_value(c);
        if (value < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<uint8_t>(bits >> count));
        }
        bits &= (1u << count) - 1;
    }
    if (out.size() != n || bits != 0) return std::nullopt;
    return out;
}

std::string tag_text(const Id32& id) {
    static constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    const std::array<uint8_t, 32> h = blake2b_256(id);
    const uint32_t value = (uint32_t{h[0]} << 12) | (uint32_t{h[1]} << 4) | (uint32_t{h[2]} >> 4);
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i) text[static_cast<size_t>(i)] = kCrockford[(value >> (15 - 5 * i)) & 31];
    return text;
}

std::string person_tag(const PersonId& id) { return tag_text(id.bytes); }

void random_bytes(libkvel::MutableByteView out) { libkvel::random_bytes(out.data(), out.size()); }

RoomId new_room_id() {
    RoomId room;
    random_bytes(room.bytes);
    return room;
}

std::optional<ServerAddress> parse_host_port(std::string_view text) {
    const std::optional<libkvel::HostPort> parts = libkvel::split_host_port(text);
    if (!parts) return std::nullopt;
    return ServerAddress{std::string(parts->host), parts->port};
}

std::optional<ServerAddress> parse_server_address(std::string_view text) {
    if (starts_with_scheme(text)) text.remove_prefix(kScheme.size());
    if (!text.empty() && text.back() == '/') text.remove_suffix(1);
    if (std::optional<ServerAddress> address = parse_host_port(text)) return address;
    if (text.empty() || text.find('/') != std::string_view::npos) return std::nullopt;
    if (text.front() == '[') {
        if (text.size() < 3 || text.back() != ']') return std::nullopt;
        // As with a port, the first ']' closes the host: one inside it
        // could not be written back.
        const std::string_view host = text.substr(1, text.size() - 2);
        if (host.find(']') != std::string_view::npos) return std::nullopt;
        return ServerAddress{std::string(host), kDefaultServerPort};
    }
    if (text.find(':') != std::string_view::npos) return std::nullopt;
    return ServerAddress{std::string(text), kDefaultServerPort};
}

std::string format_hint(const ServerAddress& address) {
    const std::string port = std::to_string(address.port);
    if (address.host.find(':') != std::string::npos) return "[" + address.host + "]:" + port;
    return address.host + ":" + port;
}

std::optional<CallTarget> parse_room_target(std::string_view text) {
    if (!starts_with_scheme(text)) return std::nullopt;
    text.remove_prefix(kScheme.size());
    if (!text.empty() && text.back() == '/') text.remove_suffix(1);
    if (text.size() > 1 && text.substr(0, 2) == "r/") {
        if (std::optional<RoomId> room = room_id_from_text(text.substr(2))) return CallTarget{*room};
        return std::nullopt;
    }
    if (std::optional<ServerAddress> address = parse_host_port(text)) return CallTarget{std::move(*address)};
    if (std::optional<libkvel::PeerId> peer = libkvel::PeerId::from_hex(text)) return CallTarget{*peer};
    if (std::optional<RoomId> room = room_id_from_text(text)) return CallTarget{*room};
    return std::nullopt;
}

std::optional<RoomLink> parse_room_link(std::string_view text) {
    if (holds_control(text)) return std::nullopt;
    std::string work;
    // With a raw '?' the parts are split first and each decoded alone, so
    // that an escaped '&' stays inside its host; without one the whole text
    // is decoded first, so that an escaped '?' may start the query.
    bool parts_escaped = false;
    if (text.substr(0, 7) == "http://" || text.substr(0, 8) == "https://") {
        const size_t scheme_end = text.find("://");
        std::string_view rest = text.substr(scheme_end + 3);
        if (rest.empty()) return std::nullopt;
        const size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        std::string_view path = rest.substr(slash);
        if (path.substr(0, 4) == "/r/#") {
            path.remove_prefix(4);
        } else if (path.substr(0, 3) == "/r#") {
            path.remove_prefix(3);
        } else {
            return std::nullopt;
        }
        std::optional<std::string> fragment = percent_decode(path);
        if (!fragment || fragment->empty()) return std::nullopt;
        if (starts_with_scheme(*fragment)) {
            work = std::move(*fragment);
        } else if (fragment->substr(0, 2) == "r/") {
            work = std::string(kScheme) + *fragment;
        } else {
            work = std::string(kScheme) + "r/" + *fragment;
        }
    } else if (starts_with_scheme(text) && text.find('%') != std::string_view::npos) {
        if (text.find('?') != std::string_view::npos) {
            work = std::string(text);
            parts_escaped = true;
        } else {
            std::optional<std::string> decoded = percent_decode(text);
            if (!decoded) return std::nullopt;
            work = std::move(*decoded);
        }
    } else {
        work = std::string(text);
    }

    const std::string_view link = work;
    if (!starts_with_scheme(link)) return std::nullopt;
    const size_t question = link.find('?');
    std::optional<std::string> part(link.substr(0, question));
    if (parts_escaped) part = percent_decode(*part);
    if (!part) return std::nullopt;
    std::optional<CallTarget> target = parse_room_target(*part);
    if (!target) return std::nullopt;
    RoomLink result{std::move(*target), {}};
    if (question == std::string_view::npos) return result;

    std::string_view query = link.substr(question + 1);
    while (true) {
        const size_t amp = query.find('&');
        part = std::string(query.substr(0, amp));
        if (parts_escaped) part = percent_decode(*part);
        if (!part) return std::nullopt;
        const std::string_view item = *part;
        if (item.substr(0, 4) == "via=") {
            std::optional<ServerAddress> hint = parse_server_address(item.substr(4));
            if (!hint) return std::nullopt;
            result.hints.push_back(std::move(*hint));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return result;
}

std::string format_room_link(const CallTarget& target) { return format_room_link_with_hints(RoomLink{target, {}}); }

std::string format_room_link_with_hints(const RoomLink& link) {
    std::string text = target_text(link.target);
    // Without a raw '?' the reader would take an escaped one for the
    // query's start: an empty query keeps it inside its host.
    if (link.hints.empty() && text.find("%3F") != std::string::npos) text += '?';
    for (size_t i = 0; i < link.hints.size(); ++i) {
        text += i == 0 ? "?via=" : "&via=";
        text += link_hint(link.hints[i]);
    }
    return text;
}

std::string room_topic(const RoomId& room) {
    return "tolvenbridge/0/room/" + hex_encode(blake2b_256(libkvel::as_bytes("tolvenbridge room"), room.bytes));
}

std::string format_link(std::string_view kind, const Id32& id, const Secret16& secret) {
    std::string text(kScheme);
    text += kind;
    text += '/';
    text += base64url_encode(id);
    text += '.';
    text += base64url_encode(secret);
    return text;
}

std::optional<LinkParts> parse_link(std::string_view text, std::string_view kind) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    const std::string prefix = std::string(kScheme) + std::string(kind) + "/";
    if (text.size() < prefix.size()) return std::nullopt;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (lower_ascii(text[i]) != lower_ascii(prefix[i])) return std::nullopt;
    }
    std::string rest;
    const std::string_view tail = text.substr(prefix.size());
    rest.reserve(tail.size());
    for (size_t i = 0; i < tail.size(); ++i) {
        if (tail[i] == '%' && i + 2 < tail.size() && tail[i + 1] == '2' && (tail[i + 2] == 'E' || tail[i + 2] == 'e')) {
            rest += '.';
            i += 2;
        } else {
            rest += tail[i];
        }
    }
    while (!rest.empty() && (rest.back() == '/' || rest.back() == ' ')) rest.pop_back();
    const size_t dot = rest.find('.');
    if (dot == std::string::npos) return std::nullopt;
    const std::string_view body = rest;
    const auto id = decode_fixed<32>(body.substr(0, dot));
    const auto secret = decode_fixed<16>(body.substr(dot + 1));
    if (!id || !secret) return std::nullopt;
    return LinkParts{*id, *secret};
}

std::optional<GroupLink> parse_group_link(std::string_view text) { return parse_link(text, "g"); }

std::string format_group_link(const GroupLink& link) { return format_link("g", link.id, link.secret); }

}  // namespace tolvenbridge
