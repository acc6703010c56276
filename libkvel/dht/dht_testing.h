#pragma once

// Test support for the DHT's tests and benchmarks; no library code includes it.

#include <vector>

#include "libkvel/core/bytes.h"
#include "libkvel/dht/transport.h"
#include "libkvel/net/address.h"

namespace libkvel::dht {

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

    std::vector<Datagram> sent;
};

}  // namespace libkvel::dht
