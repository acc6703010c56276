#pragma once

// The node's bus of events between services, and the events it carries.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace libkvel {

// The host's local addresses changed; published by the node's
// network-change worker with the list the network monitor reported.
struct NetworkChanged {
    std::vector<std::string> addresses;
};

// The port-mapping service mapped a port and the gateway's external address
// is not private (public, or empty when the gateway gave none).
struct PortMapped {
    uint8_t protocol = 0;  // 0 TCP, 1 UDP
    std::string external_address;
    uint16_t external_port = 0;
};

// Handlers keyed by event type. Any thread may subscribe or publish; there is
// no unsubscribe, so a handler lives as long as the bus (the node).
class EventBus {
public:
    template <typename Event>
    void subscribe(std::function<void(const Event&)> handler) {
        Erased erased = [handler = std::move(handler)](const void* event) {
            handler(*static_cast<const Event*>(event));
        };
        std::lock_guard lock(mutex_);
        handlers_[std::type_index(typeid(Event))].push_back(std::move(erased));
    }

    // Calls the event type's handlers in subscription order on the calling
    // thread, outside the bus's lock, so a handler may subscribe or publish.
    // Handlers subscribed during the call hear the next event.
    template <typename Event>
    void publish(const Event& event) {
        std::vector<Erased> handlers;
        {
            std::lock_guard lock(mutex_);
            auto it = handlers_.find(std::type_index(typeid(Event)));
            if (it == handlers_.end()) return;
            handlers = it->second;
        }
        for (const Erased& handler : handlers) handler(&event);
    }

private:
    using Erased = std::function<void(const void*)>;

    std::mutex mutex_;
    std::unordered_map<std::type_index, std::vector<Erased>> handlers_;
};

}  // namespace libkvel
