#pragma once

// Where the node's services find each other's interfaces.

#include <typeindex>
#include <unordered_map>

namespace libkvel {

// One pointer per interface type. No lock: it is filled in the node's
// constructor and in the services' attach, and read while they attach and
// start, all on the thread that runs Node::start. Entries are not owned.
class ServiceRegistry {
public:
    // Replaces an earlier entry of the same interface.
    template <typename Interface>
    void add(Interface* service) {
        entries_[std::type_index(typeid(Interface))] = static_cast<void*>(service);
    }

    // Null when no service registered the interface.
    template <typename Interface>
    Interface* find() const {
        auto it = entries_.find(std::type_index(typeid(Interface)));
        return it == entries_.end() ? nullptr : static_cast<Interface*>(it->second);
    }

private:
    std::unordered_map<std::type_index, void*> entries_;
};

}  // namespace libkvel
