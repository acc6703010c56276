#pragma once

// The byte layout of rendezvous frames (node frame type 12): writers for
// every kind and the bounded readers that a hostile sender meets. Readers
// check sizes and counts only; who may send which kind is the service's call.
// All functions are pure and may be called from any thread.

#include "libkvel/core/bytes.h"
#include "libkvel/crypto/peer_id.h"
#include "libkvel/net/address.h"
#include "libkvel/node/frame_dispatcher.h"
#include "libkvel/node/peer.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace libkvel::rendezvous {

inline constexpr uint8_t kFrameType = frame_type_byte(NodeFrameType::Rendezvous);
inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kHeaderSize = 2;
// A watch answer with kMaxWatchKeys entries: 2 + 512 * 34.
inline constexpr size_t kMaxPayload = 17410;
inline constexpr size_t kKeyHashSize = 32;
inline constexpr size_t kMaxListEntries = 64;     // peer list and address list
inline constexpr size_t kMaxEntryAddresses = 4;   // addresses per told-of peer
inline constexpr size_t kMaxWatchKeys = 512;      // watch and watch answer

enum class Kind : uint8_t {
    Hello = 0,
    Register = 1,
    ToldOf = 2,
    Moved = 3,
    ServerList = 4,
    Watch = 5,
    WatchAnswer = 6,
    TakeBack = 7,
};

// Keys travel and are stored only as the SHA-256 of their text.
using KeyHash = std::array<uint8_t, kKeyHashSize>;
KeyHash key_hash(std::string_view key_text);

// The connected peers as PeerNetwork::peers lists them, keyed by id.
using PeerSnapshot = std::unordered_map<PeerId, PeerInfo>;

struct ToldPeer {
    PeerId id;
    // At most kMaxEntryAddresses; empty when every address was unusable.
    std::vector<Address> addresses;

    friend bool operator==(const ToldPeer&, const ToldPeer&) = default;
};

struct WatchCount {
    KeyHash key{};
    uint64_t holders = 0;

    friend bool operator==(const WatchCount&, const WatchCount&) = default;
};

// --- writers ---------------------------------------------------------------

// Appends the compact form: a length byte (4, 16, or 0 with no address bytes
// for an address without family), the bytes, the big-endian port.
void write_address(Bytes& out, const Address& address);

Bytes write_hello();
// Register or take back; any other kind is a caller's error and gives a
// take back's layout under that kind byte all the same.
Bytes write_key_frame(Kind kind, const KeyHash& key);

// The addresses worth telling others about a peer, at most four: the address
// its UDP packets come from first, then its own list, leaving out port 0,
// unset or all-zero addresses and repeats.
std::vector<Address> addresses_to_tell(const PeerInfo& peer);

// Told-of or moved: one entry per listed id that is in the snapshot and has
// something to tell, at most kMaxListEntries; the frame may hold none.
Bytes write_peer_list(Kind kind, const std::vector<PeerId>& ids, const PeerSnapshot& snapshot);

// The first address to tell of each listed server in the snapshot, at most
// kMaxListEntries; none when no server had one, as an empty list is not sent.
std::optional<Bytes> write_server_list(const std::vector<PeerId>& servers, const PeerSnapshot& snapshot);

// The caller keeps its watch list within kMaxWatchKeys; more are cut there.
Bytes write_watch(const std::vector<KeyHash>& keys);

// The first kMaxWatchKeys pairs, each count capped at 65535.
Bytes write_watch_answer(const std::vector<WatchCount>& counts);

// --- readers ---------------------------------------------------------------

struct Frame {
    Kind kind = Kind::Hello;
    ByteView payload;  // views into the frame read
};

// The checks before any kind's handler: at least the two header bytes, a
// payload within kMaxPayload, version 1 and a known kind.
std::optional<Frame> read_frame(ByteView frame);

// Reads one compact address from the front of `cursor` and advances it.
// False when the entry is cut short or its length byte is neither 4 nor 16;
// the cursor is then left where it was. True with `out` empty when the entry
// is whole but names nothing usable (all-zero bytes or port 0).
bool read_address(ByteView& cursor, std::optional<Address>& out);

// Register and take back: exactly one key hash.
std::optional<KeyHash> read_key_payload(ByteView payload);

// Told-of and moved. Entries past kMaxListEntries are not read; a missing
// field, an entry claiming more than kMaxEntryAddresses addresses or an
// address cut short refuses the whole list.
std::optional<std::vector<ToldPeer>> read_peer_list(ByteView payload);

// Server list: refused when empty, when the count is above kMaxListEntries or
// when an address is cut short. Repeats and unusable entries are left out;
// refused too when nothing usable is left.
std::optional<std::vector<Address>> read_address_list(ByteView payload);

// Watch: n within kMaxWatchKeys and exactly n hashes.
std::optional<std::vector<KeyHash>> read_watch(ByteView payload);

// Watch answer: n within kMaxWatchKeys and exactly n entries.
std::optional<std::vector<WatchCount>> read_watch_answer(ByteView payload);

}  // namespace libkvel::rendezvous
