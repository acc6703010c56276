#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/src/core/result.h"
#include "engine/src/people/links.h"
#include "engine/src/people/people_logic.h"

namespace libkvel {
class Node;
class Rendezvous;
class DhtDiscovery;
}  // namespace libkvel

// The people service: the person's key and store, friends, requests and
// devices, reached over a home node of its own.
namespace tolvenbridge {

struct PeopleConfig {
    std::string folder;  // empty keeps nothing on disk
    std::vector<ServerAddress> servers;
    std::vector<ServerAddress> default_servers;
    std::string servers_file;  // empty: folder + "/servers"
    std::string name;
    std::string device_name;
    uint16_t port = 0;
    std::string bind;
    std::string protocol = "tolvenbridge/0";
    bool watch_network = true;
    bool relay_only = false;
    bool use_dht = true;
    std::vector<ServerAddress> dht_servers;
    int64_t dht_interval_ms = 30000;
    int64_t pairing_seconds = 600;
    int64_t ring_timeout_ms = 45000;
    // For tests on loopback: lets the DHT discovery take private addresses.
    bool allow_private_addresses = false;
};

class People {
public:
    // Malformed when the person's key cannot be read, Unavailable when the
    // home node does not start.
    static Result<std::unique_ptr<People>> start(PeopleConfig config, PeopleHandlers handlers);
    // Built but not started: the home node and its services exist, nothing
    // runs. For reading how a configuration is put together.
    static Result<std::unique_ptr<People>> build(PeopleConfig config, PeopleHandlers handlers);
    // From the owner's thread: stops the worker and the home node, then
    // frees everything. From one of the service's own handlers (on the worker
    // or a home-node thread) it only asks for the stop; the rest is done on
    // a thread of its own once that handler has returned.
    ~People();
    People(const People&) = delete;
    People& operator=(const People&) = delete;

    PeopleLogic& logic();
    libkvel::Node& home_node();
    std::string name() { return logic().name(); }

    class Core;

private:
    explicit People(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
};

}  // namespace tolvenbridge
