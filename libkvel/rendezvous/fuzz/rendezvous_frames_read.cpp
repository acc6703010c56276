// Every rendezvous reader on arbitrary frames: nothing may read past the
// bytes (the sanitizers watch an exact-size copy), nothing accepted may
// exceed its bound, and what is accepted must write back to bytes that read
// the same.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "libkvel/rendezvous/rendezvous_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace libkvel;
    using namespace libkvel::rendezvous;
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
    std::copy(data, data + size, exact.get());
    const auto frame = read_frame(ByteView(exact.get(), size));
    if (!frame) return 0;
    const ByteView payload = frame->payload;

    // Readers run on any payload whatever the kind says, as a confused
    // sender may pair a kind with another kind's body.
    read_key_payload(payload);
    if (const auto peers = read_peer_list(payload)) {
        if (peers->size() > kMaxListEntries) std::abort();
        PeerSnapshot snapshot;
        std::vector<PeerId> ids;
        for (const ToldPeer& p : *peers) {
            if (p.addresses.size() > kMaxEntryAddresses) std::abort();
            if (snapshot.count(p.id) != 0 || p.addresses.empty()) continue;
            ids.push_back(p.id);
            snapshot[p.id] = PeerInfo{p.id, p.addresses, std::nullopt, 0, 0, 0};
        }
        const Bytes again = write_peer_list(Kind::ToldOf, ids, snapshot);
        const auto reread = read_peer_list(ByteView(again).subspan(kHeaderSize));
        if (!reread || reread->size() != ids.size()) std::abort();
        for (size_t i = 0; i < ids.size(); ++i) {
            if ((*reread)[i].id != ids[i] || (*reread)[i].addresses != addresses_to_tell(snapshot[ids[i]])) std::abort();
        }
    }
    if (const auto addresses = read_address_list(payload)) {
        if (addresses->empty() || addresses->size() > kMaxListEntries) std::abort();
    }
    if (const auto keys = read_watch(payload)) {
        if (keys->size() > kMaxWatchKeys) std::abort();
        const Bytes again = write_watch(*keys);
        if (read_watch(ByteView(again).subspan(kHeaderSize)) != keys) std::abort();
    }
    if (const auto counts = read_watch_answer(payload)) {
        if (counts->size() > kMaxWatchKeys) std::abort();
        const Bytes again = write_watch_answer(*counts);
        if (read_watch_answer(ByteView(again).subspan(kHeaderSize)) != counts) std::abort();
    }
    return 0;
}
