#include "engine/src/people/people_service.h"

#include <condition_variable>
#include <thread>

#include "engine/src/people/known_servers.h"
#include "engine/src/people/people_files.h"
#include "libkvel/core/logger.h"
#include "libkvel/dht/dht_discovery.h"
#include "libkvel/nat/hole_punch.h"
#include "libkvel/nat/port_mapping_service.h"
#include "libkvel/node/node.h"
#include "libkvel/relay/relay.h"
#include "libkvel/rendezvous/rendezvous.h"

namespace tolvenbridge {

// The real home node behind the people logic's narrow interface.
namespace {
class HomeNode final : public PeopleNode {
public:
    libkvel::Node* node = nullptr;
    libkvel::Rendezvous* rendezvous = nullptr;
    libkvel::DhtDiscovery* dht = nullptr;

    libkvel::PeerId own_id() const override { return node->local_id(); }
    void send(const libkvel::PeerId& peer, libkvel::ByteView message) override {
        node->send_on_channel(peer, kPeopleChannel, message, libkvel::SendOptions{});
    }
    bool has_rendezvous() const override { return rendezvous != nullptr; }
    uint64_t key_holder(const std::string& topic) const override {
        return rendezvous ? rendezvous->key_holder(topic) : 0;
    }
    void set_keys(const std::vector<std::string>& topics) override {
        if (rendezvous) rendezvous->set_keys(topics);
    }
    void watch_keys(const std::vector<std::string>& topics) override {
        if (rendezvous) rendezvous->watch_keys(topics);
    }
    bool has_dht() const override { return dht != nullptr; }
    void set_topics(const std::vector<std::string>& topics) override {
        if (dht) dht->set_topics(topics);
    }
    bool is_server(const libkvel::PeerId& peer) const override {
        return rendezvous != nullptr && rendezvous->is_server(peer);
    }
};
}  // namespace

namespace {

// Set on every thread while it runs one of the service's own callbacks, and
// on the worker for its whole life: such a thread must not wait for the
// worker or the home node, since it is one of theirs.
thread_local int inside_people = 0;

struct InsidePeople {
    InsidePeople() { ++inside_people; }
    ~InsidePeople() { --inside_people; }
    InsidePeople(const InsidePeople&) = delete;
    InsidePeople& operator=(const InsidePeople&) = delete;
};

bool listed(const std::vector<ServerAddress>& list, const ServerAddress& address) {
    return std::find(list.begin(), list.end(), address) != list.end();
}

}  // namespace

class People::Core {
public:
    PeopleConfig config;
    PeopleHandlers handlers;
    std::unique_ptr<libkvel::Node> node;
    std::unique_ptr<HomeNode> home;
    std::unique_ptr<PeopleLogic> logic;
    std::mutex wake_mutex;
    std::condition_variable wake;
    bool stop = false;
    bool topics_due = false;
    bool rings_due = false;
    std::thread worker;

    void ask_stop() {
        {
            std::lock_guard lock(wake_mutex);
            stop = true;
        }
        wake.notify_one();
    }
    // Never on the worker or a home-node thread.
    void shut_down() {
        ask_stop();
        if (worker.joinable()) worker.join();
        if (node) node->stop();
    }
    void run(std::shared_ptr<Core> self);
    ~Core() {
        // The logic's handlers and the node's callbacks point into this
        // record: the node goes before the logic it calls.
        node.reset();
        logic.reset();
    }
};

namespace {

// The last reference may drop on one of the service's own threads: the
// teardown then moves to a thread that is none of them.
void release_core(People::Core* core) {
    if (inside_people == 0) {
        core->shut_down();
        delete core;
        return;
    }
    std::thread([core] {
        core->shut_down();
        delete core;
    }).detach();
}

}  // namespace

Result<std::unique_ptr<People>> People::build(PeopleConfig config, PeopleHandlers handlers) {
    Result<OpenedPeople> opened = open_people_files(config.folder, config.name);
    if (!opened) return opened.error();
    std::shared_ptr<Core> core(new Core(), release_core);
    core->config = std::move(config);
    core->handlers = std::move(handlers);
    const PeopleConfig& c = core->config;

    libkvel::NodeConfig node_config;
    node_config.listen_port = c.port;
    node_config.bind_address = c.bind;
    node_config.protocol = c.protocol;
    node_config.data_dir = c.folder.empty() ? std::string() : c.folder + "/home";
    node_config.watch_network = c.watch_network;
    core->node = std::make_unique<libkvel::Node>(node_config);
    core->home = std::make_unique<HomeNode>();
    core->home->node = core->node.get();
    PeopleLogicConfig logic_config{c.folder, c.device_name, c.pairing_seconds};
    logic_config.ring_timeout_ms = c.ring_timeout_ms;
    core->logic = std::make_unique<PeopleLogic>(std::move(logic_config), core->handlers,
        std::move(opened.value().key), std::move(opened.value().store), *core->home, opened.value().saving);

    const bool relay_only = c.relay_only && !c.servers.empty();
    std::vector<ServerAddress> servers = c.servers;
    if (!relay_only) {
        std::string servers_file = c.servers_file;
        if (servers_file.empty() && !c.folder.empty()) servers_file = c.folder + "/servers";
        const KnownServers known =
            load_known_servers(servers_file, c.default_servers, static_cast<int64_t>(now_seconds()) * kTicksPerSecond);
        for (const ServerAddress& address : known.known_servers())
            if (!listed(servers, address)) servers.push_back(address);
    }

    libkvel::Node& node = *core->node;
    PeopleState& state = core->logic->state_locked();  // nothing runs yet
    const auto now = std::chrono::steady_clock::now();
    libkvel::RendezvousConfig rendezvous_config;
    for (const ServerAddress& address : servers) rendezvous_config.servers.push_back({address.host, address.port});
    rendezvous_config.relay_at_once = relay_only;
    // Lists are built with no service yet, so every group counts as it
    // would with no counts reported; the first watch answer settles them.
    rendezvous_config.keys = registration_topics(state, *core->home, now);
    rendezvous_config.watch = watch_topics(state);
    auto rendezvous = std::make_unique<libkvel::Rendezvous>(rendezvous_config);
    core->home->rendezvous = rendezvous.get();
    const std::weak_ptr<Core> weak = core;
    rendezvous->add_watch_handler([weak](const std::string&, uint64_t) {
        // One answer calls this once per key: only mark the topics due.
        // Marked before the reference is taken, so that it is still marked
        // when the reference goes: that may be the last one.
        InsidePeople inside;
        const std::shared_ptr<Core> self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->wake_mutex);
            self->topics_due = true;
        }
        self->wake.notify_one();
    });
    node.add_subsystem(std::move(rendezvous));
    if (!relay_only) node.add_subsystem(std::make_unique<libkvel::HolePunch>());
    libkvel::RelayConfig relay_config;
    relay_config.upgrade_direct = !relay_only;
    node.add_subsystem(std::make_unique<libkvel::Relay>(relay_config));
    if (c.use_dht && !relay_only) {
        if (c.dht_servers.empty())
            node.add_subsystem(std::make_unique<libkvel::PortMappingService>(libkvel::PortMappingConfig{true, true, true, 3600}));
        libkvel::DhtDiscoveryConfig dht_config;
        dht_config.bind = c.bind;
        dht_config.data_folder = node_config.data_dir;
        for (const ServerAddress& address : c.dht_servers) dht_config.seeds.push_back({address.host, address.port});
        dht_config.search_interval = c.dht_interval_ms;
        dht_config.stun = c.dht_servers.empty();
        dht_config.allow_private_addresses = c.allow_private_addresses;
        auto dht = std::make_unique<libkvel::DhtDiscovery>(dht_config);
        dht->set_topics(dht_topics(state, *core->home, now));
        core->home->dht = dht.get();
        node.add_subsystem(std::move(dht));
    }

    auto say_hello = [weak](const libkvel::Peer& peer) {
        // Marked before the reference is taken, so that it is still marked
        // when the reference goes: that may be the last one.
        InsidePeople inside;
        const std::shared_ptr<Core> self = weak.lock();
        if (!self) return;
        // Asked before the People mutex is taken: the rendezvous service has
        // locks of its own that must never be taken inside ours.
        if (self->home->is_server(peer.id)) return;
        PeopleLogic& logic = *self->logic;
        std::lock_guard lock(logic.mutex());
        const libkvel::Bytes hello = hello_message(logic.state_locked().key, self->home->own_id(),
                                                   logic.state_locked().store);
        self->home->send(peer.id, libkvel::ByteView(hello.data(), hello.size()));
    };
    node.add_connected_handler(say_hello);
    node.add_identified_handler(say_hello);
    node.add_closed_handler([weak](const libkvel::PeerId& peer, libkvel::CloseReason) {
        // Marked before the reference is taken, so that it is still marked
        // when the reference goes: that may be the last one.
        InsidePeople inside;
        const std::shared_ptr<Core> self = weak.lock();
        if (!self) return;
        self->logic->on_peer_closed(peer);
    });
    node.frame_dispatcher().add_channel(kPeopleChannel, [weak](const libkvel::Peer& peer, libkvel::ByteView message) {
        // Marked before the reference is taken, so that it is still marked
        // when the reference goes: that may be the last one.
        InsidePeople inside;
        const std::shared_ptr<Core> self = weak.lock();
        if (!self) return;
        self->logic->on_message(peer.id, message);
    });
    core->logic->set_wake([weak] {
        const std::shared_ptr<Core> self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->wake_mutex);
            self->rings_due = true;
        }
        self->wake.notify_one();
    });
    return std::unique_ptr<People>(new People(std::move(core)));
}

Result<std::unique_ptr<People>> People::start(PeopleConfig config, PeopleHandlers handlers) {
    Result<std::unique_ptr<People>> built = build(std::move(config), std::move(handlers));
    if (!built) return built.error();
    std::unique_ptr<People> people = std::move(built.value());
    Core& core = *people->core_;
    if (!core.node->start()) return ErrorCode::Unavailable;
    // The worker's reference travels as the thread's argument, so no copy
    // outlives run() on that thread.
    core.worker = std::thread([](std::shared_ptr<Core> self) { self->run(std::move(self)); }, people->core_);
    KVEL_INFO("people", "home node " << core.node->local_id().short_hex() << " up, "
                                     << person_tag(core.logic->person()) << ", " << core.logic->friend_entries()
                                     << " friend(s) known");
    return people;
}

void People::Core::run(std::shared_ptr<Core> self) {
    InsidePeople inside;
    std::unique_lock lock(wake_mutex);
    while (!stop) {
        rings_due = false;
        lock.unlock();
        const std::optional<ClockTime> deadline = logic->expire_rings();
        lock.lock();
        auto woken = [this] { return stop || topics_due || rings_due; };
        if (!deadline) {
            wake.wait(lock, woken);
        } else {
            // A wait ends early on a new ring or after a day at most; the
            // pass above then measures again.
            wake.wait_for(lock, ring_wait(SteadyClock::instance().now(), *deadline), woken);
        }
        if (stop) break;
        if (!topics_due) continue;
        topics_due = false;
        lock.unlock();
        logic->refresh();
        lock.lock();
    }
    lock.unlock();
    // This thread's reference may be the last: release_core sees it is
    // the worker and tears down elsewhere.
    self.reset();
}

People::~People() {
    if (!core_) return;
    if (inside_people != 0) {
        core_->ask_stop();
    } else {
        core_->shut_down();
    }
    core_.reset();
}

PeopleLogic& People::logic() { return *core_->logic; }
libkvel::Node& People::home_node() { return *core_->node; }

}  // namespace tolvenbridge
