#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libkvel/core/bytes.h"
#include "libkvel/crypto/peer_id.h"

// The little the people logic needs of its home node. The service hands it
// the real node and its discovery services; tables hand it a recording fake.
// Every call is made with the People mutex held, so an implementation only
// queues or hands over and never calls back into the people logic.
namespace tolvenbridge {

class PeopleNode {
public:
    virtual ~PeopleNode() = default;
    virtual libkvel::PeerId own_id() const = 0;
    // Queues one message on the people channel; an unreachable peer just
    // does not get it.
    virtual void send(const libkvel::PeerId& peer, libkvel::ByteView message) = 0;
    virtual bool has_rendezvous() const = 0;
    // The largest count a server reported for a watched topic, 0 for none.
    virtual uint64_t key_holder(const std::string& topic) const = 0;
    virtual void set_keys(const std::vector<std::string>& topics) = 0;
    virtual void watch_keys(const std::vector<std::string>& topics) = 0;
    virtual bool has_dht() const = 0;
    virtual void set_topics(const std::vector<std::string>& topics) = 0;
    virtual bool is_server(const libkvel::PeerId& peer) const = 0;
};

}  // namespace tolvenbridge
