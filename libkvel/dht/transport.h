#pragma once

#include "libkvel/core/bytes.h"
#include "libkvel/net/address.h"

namespace libkvel::dht {

// Where the DHT's datagrams go out. The DHT client owns the one it builds the
// node over; the node and its remote calls only borrow it, on the client's
// loop thread. The result is advisory: nobody waits on a send, a lost
// datagram shows up later as a timeout.
class Transport {
public:
    virtual ~Transport() = default;
    virtual bool send(const Address& destination, ByteView bytes) = 0;
};

}  // namespace libkvel::dht
