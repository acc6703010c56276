#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "libkvel/dht/node_id.h"
#include "libkvel/net/address.h"

namespace libkvel::dht {

// The tokens of get_peers answers that an announce_peer must bring back (BEP
// 5): SHA-1 over a secret, the querier's IP and the info-hash, as 40
// lower-case hex digits. The secret changes every 5 minutes, on use; tokens
// of the current and the previous secret check. Secrets live only here,
// never logged or saved. Used by the DHT node on its loop thread; no lock.
class TokenStore {
public:
    static constexpr int64_t kRotateNs = 300'000'000'000;

    // `ip` is the datagram's source without its port; `now` steady-clock ns.
    std::string make(const IpAddress& ip, const NodeId& info_hash, int64_t now);
    // An empty token is refused at once and does not rotate the secret.
    bool check(const IpAddress& ip, const NodeId& info_hash, std::string_view token, int64_t now);

private:
    using Secret = std::array<uint8_t, 16>;

    void rotate(int64_t now);
    static std::string compute(const Secret& secret, const IpAddress& ip, const NodeId& info_hash);

    Secret current_{};
    Secret previous_{};
    int64_t rotated_at_ = 0;
    bool ready_ = false;
};

}  // namespace libkvel::dht
