#pragma once

// What other services ask of the node's DHT discovery, through the node's
// service registry.

namespace libkvel {

namespace dht {
class DhtClient;
}

class DhtService {
public:
    virtual ~DhtService() = default;
    // The IPv4 client when there is one, else the IPv6 one; null when
    // neither runs. Valid until the service stops.
    virtual dht::DhtClient* client() = 0;
};

}  // namespace libkvel
