#pragma once

// The interface every node service implements, and what it is handed.

namespace libkvel {

class EventBus;
class PeerNetwork;
class ServiceRegistry;

// Built on the stack for the attach loop; the references stay valid for the
// node's lifetime, so a service may keep them.
struct NodeContext {
    PeerNetwork& network;
    EventBus& events;
    ServiceRegistry& services;
};

// A service owned by the node. The node calls, on the thread that runs
// Node::start and Node::stop: attach once in the node's lifetime (register
// handlers and interfaces here, before any reactor runs), start on every
// Node::start (start the service's threads), stop on every Node::stop
// (stop and join them), in reverse order of addition.
class Subsystem {
public:
    virtual ~Subsystem() = default;
    virtual void attach(NodeContext& context) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
};

}  // namespace libkvel
