#pragma once

// Test support for the DHT's tests and benchmarks; no library code includes it.

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "libkvel/core/bytes.h"
#include "libkvel/dht/dht_client.h"
#include "libkvel/dht/krpc.h"
#include "libkvel/dht/node_id.h"
#include "libkvel/dht/transport.h"
#include "libkvel/net/address.h"

namespace libkvel::dht {

inline bool id_bit(const NodeId& id, int position) { return (id.bytes[position / 8] >> (7 - position % 8) & 1) != 0; }

inline void set_id_bit(NodeId& id, int position, bool value) {
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (position % 8));
    if (value)
        id.bytes[position / 8] |= mask;
    else
        id.bytes[position / 8] &= static_cast<uint8_t>(~mask);
}

// An id that shares exactly `shared` (below 160) leading bits with `own`,
// so that it belongs in bucket `shared`; the bits after come from `seed`.
inline NodeId id_sharing(const NodeId& own, int shared, uint32_t seed) {
    std::mt19937 generator(seed);
    NodeId id;
    for (uint8_t& b : id.bytes) b = static_cast<uint8_t>(generator());
    for (int p = 0; p < shared; ++p) set_id_bit(id, p, id_bit(own, p));
    set_id_bit(id, shared, !id_bit(own, shared));
    return id;
}

// Public IPv4 addresses, each n in its own /24 (up to 80 x 65536 of them).
inline Address public_address(uint32_t n, uint16_t port = 6881) {
    Address address;
    address.ip.family = IpFamily::IPv4;
    address.ip.bytes[0] = static_cast<uint8_t>(20 + (n >> 16) % 80);
    address.ip.bytes[1] = static_cast<uint8_t>(n >> 8);
    address.ip.bytes[2] = static_cast<uint8_t>(n);
    address.ip.bytes[3] = 1;
    address.port = port;
    return address;
}

// Keeps every datagram instead of sending it.
class FakeTransport : public Transport {
public:
    struct Datagram {
        Address to;
        Bytes bytes;
    };

    bool send(const Address& destination, ByteView bytes) override {
        sent.push_back({destination, Bytes(bytes.begin(), bytes.end())});
        return true;
    }

    // The last datagram sent to `to`, decoded; null when none went there.
    std::unique_ptr<krpc::Message> last_to(const Address& to) const {
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            if (it->to == to) return krpc::decode(it->bytes);
        return nullptr;
    }
    // Every datagram sent, decoded, in order.
    std::vector<krpc::Message> decoded() const {
        std::vector<krpc::Message> messages;
        for (const Datagram& d : sent)
            if (auto m = krpc::decode(d.bytes)) messages.push_back(*m);
        return messages;
    }

    std::vector<Datagram> sent;
};

// A private DHT of our own clients on 127.0.0.1, each bootstrapped from the
// first, so that discovery never needs a public router.
class PrivateDht {
public:
    explicit PrivateDht(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            clients_.push_back(std::make_unique<DhtClient>(0, "127.0.0.1", "", false));
            started_ = clients_.back()->start() && started_;
            if (i > 0) clients_.back()->bootstrap(seeds());
        }
    }
    // Whether every client started.
    bool started() const { return started_; }
    std::vector<Seed> seeds() const { return {{"127.0.0.1", clients_.front()->local_port()}}; }
    DhtClient& client(size_t i) { return *clients_[i]; }

private:
    std::vector<std::unique_ptr<DhtClient>> clients_;
    bool started_ = true;
};

}  // namespace libkvel::dht
