#pragma once

#include "libkvel/core/bytes.h"
#include "libkvel/crypto/peer_id.h"
#include "libkvel/net/address.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace libkvel {

// The payload of a peer-exchange frame (type 8): [version 1][kind], then for
// a request [u16 wanted], for an answer [u16 count] and count entries of
// [address entry][32-byte peer id]. Integers are big-endian.

inline constexpr uint8_t kPexVersion = 1;
inline constexpr uint16_t kPexMaxCount = 65535;

enum class PexKind : uint8_t {
    Request = 0,
    Answer = 1,
};

struct PexEntry {
    Address address;
    PeerId peer;

    friend bool operator==(const PexEntry&, const PexEntry&) = default;
};

struct PexMessage {
    PexKind kind = PexKind::Request;
    uint16_t wanted = 0;            // request
    uint16_t count = 0;             // answer: the count the sender wrote
    std::vector<PexEntry> entries;  // answer: the entries read before the first malformed one
};

Bytes encode_pex_request(uint16_t wanted);
// Entries of an unset family are left out; the count says how many went in.
// The caller keeps the list within its own cap (at most kPexMaxCount).
Bytes encode_pex_answer(const std::vector<PexEntry>& entries);

// Nothing for a payload that is no peer-exchange message of version 1: too
// short for its kind's u16, another version or an unknown kind. Bytes after a
// request's u16 are ignored. An answer keeps at most `count` entries and at
// most `max_entries`, stops at the first malformed or cut entry and drops the
// rest: what a peer sends can cost no more than one entry per 39 bytes it
// sent, nor more than the reader means to act on. The address of an entry is
// as written (all-zero addresses and port 0 are the caller's to skip).
std::optional<PexMessage> decode_pex_message(ByteView payload, size_t max_entries = kPexMaxCount);

}  // namespace libkvel
