#pragma once

// The relay service: reaches peers that this node cannot reach directly
// through a third node that carries a circuit between them, accepts the
// circuits relays bring to it, and, when configured, carries circuits for
// others. A node service (Subsystem) and the RelayService that rendezvous
// and hole punching find in the registry.
//
// Where it lives: relay.cpp (life as a service, frame and event routing, the
// relay thread, shared bookkeeping), relay_client.cpp (searches, opens and
// the two circuit ends), relay_carrier.cpp (carrying circuits for others);
// relay_state.h holds the bookkeeping that all three share.

#include "libkvel/node/relay_service.h"
#include "libkvel/node/subsystem.h"
#include "libkvel/relay/relay_config.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace libkvel {

class ServiceRegistry;

// attach, start, stop and the destructor on the node owner's thread; reach,
// is_relay and the counters from any thread.
class Relay final : public Subsystem, public RelayService {
public:
    struct State;

    explicit Relay(RelayConfig config);
    ~Relay() override;
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    void attach(NodeContext& context) override;
    void start() override;
    // Forgets every circuit and search without sending a frame; circuits the
    // node already holds carry nothing more until the node closes them.
    void stop() override;

    // True only when a new search sent way queries.
    bool reach(const PeerId& peer) override;
    bool is_relay(const PeerId& peer) override;

    // Bytes carried for others, each byte once whether it came in a data
    // frame or a forwarded datagram.
    uint64_t bytes_relayed() const;
    // Circuits carried now, one per pair.
    uint64_t circuits_relayed() const;

private:
    void run();
    void stop_thread();

    const RelayConfig config_;
    std::shared_ptr<State> state_;
    ServiceRegistry* registry_ = nullptr;
    std::thread thread_;
    std::atomic<bool> thread_running_{false};
    std::mutex sleep_mutex_;
    std::condition_variable wake_;
};

}  // namespace libkvel
