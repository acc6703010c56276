#include "engine/src/people/people_service.h"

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
class People::HomeNode final : public PeopleNode {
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

namespace {

bool listed(const std::vector<ServerAddress>& list, const ServerAddress& address) {
    return std::find(list.begin(), list.end(), address) != list.end();
}

}  // namespace

Result<std::unique_ptr<People>> People::build(PeopleConfig config, PeopleHandlers handlers) {
    Result<OpenedPeople> opened = open_people_files(config.folder, config.name);
    if (!opened) return opened.error();
    std::unique_ptr<People> people(new People());
    people->config_ = std::move(config);
    people->handlers_ = std::move(handlers);
    const PeopleConfig& c = people->config_;

    libkvel::NodeConfig node_config;
    node_config.listen_port = c.port;
    node_config.bind_address = c.bind;
    node_config.protocol = c.protocol;
    node_config.data_dir = c.folder.empty() ? std::string() : c.folder + "/home";
    node_config.watch_network = c.watch_network;
    people->node_ = std::make_unique<libkvel::Node>(node_config);
    people->home_ = std::make_unique<HomeNode>();
    people->home_->node = people->node_.get();
    people->logic_ = std::make_unique<PeopleLogic>(
        PeopleLogicConfig{c.folder, c.device_name, c.pairing_seconds}, people->handlers_,
        std::move(opened.value().key), std::move(opened.value().store), *people->home_, opened.value().saving);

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

    libkvel::Node& node = *people->node_;
    PeopleState& state = people->logic_->state_locked();  // nothing runs yet
    const auto now = std::chrono::steady_clock::now();
    libkvel::RendezvousConfig rendezvous_config;
    for (const ServerAddress& address : servers) rendezvous_config.servers.push_back({address.host, address.port});
    rendezvous_config.relay_at_once = relay_only;
    // Lists are built with no service yet, so every group counts as it
    // would with no counts reported; the first watch answer settles them.
    rendezvous_config.keys = registration_topics(state, *people->home_, now);
    rendezvous_config.watch = watch_topics(state);
    auto rendezvous = std::make_unique<libkvel::Rendezvous>(rendezvous_config);
    people->home_->rendezvous = rendezvous.get();
    People* self = people.get();
    rendezvous->add_watch_handler([self](const std::string&, uint64_t) {
        // One answer calls this once per key: only mark the topics due.
        {
            std::lock_guard lock(self->wake_mutex_);
            self->topics_due_ = true;
        }
        self->wake_.notify_one();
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
        dht->set_topics(dht_topics(state, *people->home_, now));
        people->home_->dht = dht.get();
        node.add_subsystem(std::move(dht));
    }

    auto say_hello = [self](const libkvel::Peer& peer) {
        // Asked before the People mutex is taken: the rendezvous service has
        // locks of its own that must never be taken inside ours.
        if (self->home_->is_server(peer.id)) return;
        PeopleLogic& logic = *self->logic_;
        std::lock_guard lock(logic.mutex());
        const libkvel::Bytes hello = hello_message(logic.state_locked().key, self->home_->own_id(),
                                                   logic.state_locked().store);
        self->home_->send(peer.id, libkvel::ByteView(hello.data(), hello.size()));
    };
    node.add_connected_handler(say_hello);
    node.add_identified_handler(say_hello);
    node.add_closed_handler([self](const libkvel::PeerId& peer, libkvel::CloseReason) {
        self->logic_->on_peer_closed(peer);
    });
    // Reception is another step's: the channel is held so that nothing
    // else takes it, and what arrives is dropped for now.
    node.frame_dispatcher().add_channel(kPeopleChannel, [](const libkvel::Peer&, libkvel::ByteView) {});
    return people;
}

Result<std::unique_ptr<People>> People::start(PeopleConfig config, PeopleHandlers handlers) {
    Result<std::unique_ptr<People>> built = build(std::move(config), std::move(handlers));
    if (!built) return built.error();
    std::unique_ptr<People> people = std::move(built.value());
    if (!people->node_->start()) return ErrorCode::Unavailable;
    people->worker_ = std::thread([p = people.get()] { p->run(); });
    KVEL_INFO("people", "home node " << people->node_->local_id().short_hex() << " up, "
                                     << person_tag(people->logic_->person()) << ", "
                                     << people->logic_->friend_entries() << " friend(s) known");
    return people;
}

void People::run() {
    std::unique_lock lock(wake_mutex_);
    while (!stop_) {
        wake_.wait(lock, [this] { return stop_ || topics_due_; });
        if (stop_) break;
        topics_due_ = false;
        lock.unlock();
        logic_->refresh();
        lock.lock();
    }
}

People::~People() {
    {
        std::lock_guard lock(wake_mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    if (worker_.joinable()) worker_.join();
    if (node_) node_->stop();
}

}  // namespace tolvenbridge
