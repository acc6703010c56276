#include "engine/src/people/people_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "engine/src/people/people_testing.h"
#include "libkvel/core/logger_testing.h"
#include "libkvel/dht/dht_discovery.h"
#include "libkvel/dht/dht_testing.h"
#include "libkvel/nat/hole_punch.h"
#include "libkvel/nat/port_mapping_service.h"
#include "libkvel/node/node_testing.h"
#include "libkvel/relay/relay.h"
#include "libkvel/rendezvous/rendezvous.h"
#include "server/server.h"
#include "server/server_testing.h"

namespace tolvenbridge {
namespace {

using libkvel::testing::wait_until;

// Quiet on loopback: no network watch, no DHT unless a row asks.
PeopleConfig loopback_config() {
    PeopleConfig config;
    config.bind = "127.0.0.1";
    config.watch_network = false;
    config.use_dht = false;
    config.name = "Ann";
    return config;
}

std::vector<std::string> service_kinds(libkvel::Node& node) {
    std::vector<std::string> out;
    for (const auto& service : libkvel::NodeTestAccess::subsystems(node)) {
        const libkvel::Subsystem* s = service.get();
        if (dynamic_cast<const libkvel::Rendezvous*>(s)) out.push_back("rendezvous");
        else if (dynamic_cast<const libkvel::HolePunch*>(s)) out.push_back("hole punch");
        else if (dynamic_cast<const libkvel::Relay*>(s)) out.push_back("relay");
        else if (dynamic_cast<const libkvel::PortMappingService*>(s)) out.push_back("port mapping");
        else if (dynamic_cast<const libkvel::DhtDiscovery*>(s)) out.push_back("dht");
        else out.push_back("other");
    }
    return out;
}

// Read from nodes that are built and never started, so no row reaches a
// router or the public DHT.
TEST(PeopleLifecycle, ServicesOfTheHomeNodeTable) {
    const ServerAddress server{"127.0.0.1", 7700};
    struct Row {
        const char* name;
        bool relay_only, use_dht;
        std::vector<ServerAddress> servers, dht_servers;
        std::vector<std::string> kinds;
    };
    const Row rows[] = {
        {"relay only with a server", true, true, {server}, {}, {"rendezvous", "relay"}},
        {"relay only without servers has no effect", true, false, {}, {},
         {"rendezvous", "hole punch", "relay"}},
        {"no DHT", false, false, {server}, {}, {"rendezvous", "hole punch", "relay"}},
        {"DHT with its own servers", false, true, {}, {server}, {"rendezvous", "hole punch", "relay", "dht"}},
        {"DHT without servers", false, true, {}, {},
         {"rendezvous", "hole punch", "relay", "port mapping", "dht"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PeopleConfig config = loopback_config();
        config.relay_only = row.relay_only;
        config.use_dht = row.use_dht;
        config.servers = row.servers;
        config.dht_servers = row.dht_servers;
        auto people = People::build(config, {});
        ASSERT_TRUE(people);
        EXPECT_EQ(service_kinds(people.value()->home_node()), row.kinds);
        EXPECT_FALSE(people.value()->home_node().running());
    }
}

TEST(PeopleLifecycle, EmptyFolderWritesNothing) {
    libkvel::TempDir cwd;
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path());
    {
        auto people = People::start(loopback_config(), {});
        ASSERT_TRUE(people);
        EXPECT_EQ(people.value()->name(), "Ann");
        EXPECT_EQ(people.value()->logic().home_path(), "");
    }
    std::filesystem::current_path(before);
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

TEST(PeopleLifecycle, StartLineCountsRemovedFriends) {
    libkvel::TempDir dir;
    PeopleStore store = new_store("Ann");
    store.friends[testing::person_of(2)] = FriendRecord{"a", testing::filled<32>(1), {}, 1, 1, false};
    store.friends[testing::person_of(3)] = FriendRecord{"b", testing::filled<32>(1), {}, 1, 1, true};
    ASSERT_TRUE(save_people(dir.file("people.json"), store));
    PeopleConfig config = loopback_config();
    config.folder = dir.path();
    libkvel::LogCapture log;
    auto people = People::start(config, {});
    ASSERT_TRUE(people);
    EXPECT_EQ(log.count(" up, "), 1u);
    EXPECT_EQ(log.count(", 2 friend(s) known"), 1u);
    EXPECT_EQ(log.count(person_tag(people.value()->logic().person())), 1u);
}

TEST(PeopleLifecycle, UnreadableKeyFailsTheStart) {
    libkvel::TempDir dir;
    ASSERT_TRUE(write_file_atomically(dir.file("person.key"), libkvel::ByteView()));
    PeopleConfig config = loopback_config();
    config.folder = dir.path();
    libkvel::LogCapture log;
    auto people = People::start(config, {});
    ASSERT_FALSE(people);
    EXPECT_EQ(people.error(), ErrorCode::Malformed);
}

// No rendezvous server at all: a private DHT of our own on loopback.
TEST(PeopleLifecycle, FriendsHomeNodesMeetThroughAPrivateDhtAlone) {
    libkvel::dht::PrivateDht dht(3);
    ASSERT_TRUE(dht.started());
    auto config = [&](const char* name) {
        PeopleConfig c = loopback_config();
        c.name = name;
        c.use_dht = true;
        for (const auto& seed : dht.seeds()) c.dht_servers.push_back({seed.host, seed.port});
        c.dht_interval_ms = 1000;
        c.allow_private_addresses = true;
        return c;
    };
    auto a = People::start(config("A"), {});
    auto b = People::start(config("B"), {});
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(service_kinds(a.value()->home_node()), (std::vector<std::string>{"rendezvous", "hole punch", "relay", "dht"}));
    const libkvel::PeerId b_id = b.value()->home_node().local_id();
    ASSERT_TRUE(a.value()->logic().add_friend(b.value()->logic().link()));
    EXPECT_TRUE(wait_until([&] { return a.value()->home_node().find_peer(b_id).has_value(); }, std::chrono::seconds(40)));
}

// Holds a service that its own handler may destroy; `alive` lives in the
// handlers, so its count falls back to one once the service is freed.
struct SelfEnding {
    std::mutex mutex;
    std::condition_variable handed_over;
    bool handed = false;
    // Only where the test touches nothing of the service after handing it
    // over; elsewhere an early change passes.
    bool wait_for_hand = false;
    std::unique_ptr<People> people;
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    std::atomic<int> endings{0};

    // A change may come before the test has handed the service over; the
    // handler then waits for it rather than letting its only chance pass.
    PeopleHandlers handlers() {
        PeopleHandlers h;
        h.changed = [this, keep = alive] {
            std::unique_ptr<People> ending;
            {
                std::unique_lock lock(mutex);
                if (wait_for_hand) handed_over.wait_for(lock, std::chrono::seconds(20), [&] { return handed; });
                ending = std::move(people);
            }
            if (!ending) return;
            ending.reset();  // from the worker or a home-node thread
            ++endings;
        };
        return h;
    }
    void hand(std::unique_ptr<People> started) {
        {
            std::lock_guard lock(mutex);
            people = std::move(started);
            handed = true;
        }
        handed_over.notify_all();
    }
    bool freed() {
        return wait_until([&] { return alive.use_count() == 1; }, std::chrono::seconds(20));
    }
};

TEST(PeopleLifecycle, DestroyedFromAHandlerOnAHomeNodeThread) {
    SelfEnding holder;
    PeopleStore store = new_store("Ann");
    const PersonId friend_person = testing::person_of(2);
    store.friends[friend_person] = FriendRecord{"Bo", testing::filled<32>(1), {}, 1, 1, false};
    libkvel::TempDir dir;
    ASSERT_TRUE(save_people(dir.file("people.json"), store));
    PeopleConfig config = loopback_config();
    config.folder = dir.path();
    auto started = People::start(config, holder.handlers());
    ASSERT_TRUE(started);
    libkvel::Node& home = started.value()->home_node();
    PeopleLogic& logic = started.value()->logic();
    holder.hand(std::move(started.value()));

    libkvel::NodeConfig test_config = libkvel::testing::loopback_node_config();
    test_config.protocol = "tolvenbridge/0";
    libkvel::Node test_node(test_config);
    ASSERT_TRUE(test_node.start());
    ASSERT_TRUE(libkvel::testing::connect_nodes(test_node, home, libkvel::TransportKind::tcp));
    logic.enter_device(test_node.local_id(), friend_person, "Bo's phone");
    // The friend's only device goes: `changed` runs on the home node's thread
    // and ends the service there.
    test_node.stop();
    EXPECT_TRUE(holder.freed());
    EXPECT_EQ(holder.endings.load(), 1);
}

// A plain node on the people channel meets the home node on loopback.
TEST(PeopleLifecycle, ConnectingNodeIsSaidHelloWithACertificateForTheHomeNode) {
    libkvel::TempDir dir;
    PeopleConfig config = loopback_config();
    config.folder = dir.path();
    auto people = People::start(config, {});
    ASSERT_TRUE(people);
    libkvel::Node& home = people.value()->home_node();

    libkvel::NodeConfig test_config = libkvel::testing::loopback_node_config();
    test_config.protocol = "tolvenbridge/0";
    libkvel::Node test_node(test_config);
    std::mutex mutex;
    std::vector<libkvel::Bytes> received;
    test_node.frame_dispatcher().add_channel(kPeopleChannel, [&](const libkvel::Peer&, libkvel::ByteView bytes) {
        std::lock_guard lock(mutex);
        received.emplace_back(bytes.begin(), bytes.end());
    });
    ASSERT_TRUE(test_node.start());
    ASSERT_TRUE(libkvel::testing::connect_nodes(test_node, home, libkvel::TransportKind::tcp));
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return !received.empty();
    }));
    libkvel::Bytes first;
    {
        std::lock_guard lock(mutex);
        first = received.front();
    }
    const auto hello = read_hello(first);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->name, "Ann");
    const auto certificate = check_certificate(hello->certificate, home.local_id());
    ASSERT_TRUE(certificate);
    EXPECT_FALSE(check_certificate(hello->certificate, test_node.local_id()));
    EXPECT_EQ(certificate->person, people.value()->logic().person());
    const LoadedPeople stored = load_people(dir.file("people.json"));
    ASSERT_EQ(stored.outcome, PeopleFile::Loaded);
    EXPECT_EQ(certificate->room, stored.store->room);
    test_node.stop();
}

// The project's server on loopback, as the people services' rendezvous.
class WithServer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_); }
    void TearDown() override { server_.close(); }
    PeopleConfig config_with_server(bool relay_only = false) {
        PeopleConfig config = loopback_config();
        config.servers = {ServerAddress{"127.0.0.1", server_.port()}};
        config.relay_only = relay_only;
        return config;
    }
    testing::LoopbackServer server_;
};

TEST_F(WithServer, AnotherClientWatchingTheFiveTopicsCountsOneOnEach) {
    auto people = People::start(config_with_server(), {});
    ASSERT_TRUE(people);
    std::vector<std::string> topics;
    {
        PeopleLogic& logic = people.value()->logic();
        std::lock_guard lock(logic.mutex());
        const PeopleState& state = logic.state_locked();
        const PersonId own = state.key.person_id();
        const Secret16 token = presence_token(state.key.seed);
        topics = {meet_topic(own, state.store.link), meet_topic(own, state.store.room), devices_topic(state.key.seed),
                  online_topic(own, token), ring_topic(own, token)};
    }
    libkvel::NodeConfig watcher_config = libkvel::testing::loopback_node_config();
    watcher_config.protocol = "tolvenbridge/0";
    libkvel::Node watcher(watcher_config);
    libkvel::RendezvousConfig rendezvous_config;
    rendezvous_config.servers = {{"127.0.0.1", server_.port()}};
    rendezvous_config.watch = topics;
    auto rendezvous = std::make_unique<libkvel::Rendezvous>(rendezvous_config);
    libkvel::Rendezvous* watching = rendezvous.get();
    watcher.add_subsystem(std::move(rendezvous));
    ASSERT_TRUE(watcher.start());
    for (const std::string& topic : topics) {
        SCOPED_TRACE(topic);
        EXPECT_TRUE(wait_until([&] { return watching->key_holder(topic) == 1; }, std::chrono::seconds(20)));
    }
    watcher.stop();
}

TEST_F(WithServer, FriendsHomeNodesMeetThroughTheServer) {
    for (bool relay_only : {false, true}) {
        SCOPED_TRACE(relay_only ? "relay only" : "direct");
        PeopleConfig a_config = config_with_server(relay_only), b_config = config_with_server(relay_only);
        a_config.name = "A";
        b_config.name = "B";
        auto a = People::start(a_config, {});
        auto b = People::start(b_config, {});
        ASSERT_TRUE(a);
        ASSERT_TRUE(b);
        const libkvel::PeerId b_id = b.value()->home_node().local_id();
        ASSERT_TRUE(a.value()->logic().add_friend(b.value()->logic().link()));
        EXPECT_TRUE(wait_until([&] { return a.value()->home_node().find_peer(b_id).has_value(); },
                               std::chrono::seconds(30)));
        const auto link = a.value()->home_node().find_peer(b_id);
        ASSERT_TRUE(link);
        // Relay only means the server carries the link and no address is known.
        EXPECT_EQ(link->transport == 2, relay_only);
        EXPECT_EQ(link->address.has_value(), !relay_only);
    }
}

TEST_F(WithServer, DestroyedFromAHandlerOnTheWorker) {
    SelfEnding holder;
    holder.wait_for_hand = true;
    libkvel::TempDir dir;
    PeopleStore store = new_store("Ann");
    // A friend online is watched, so the server answers and the worker
    // refreshes and calls `changed`.
    auto friend_people = People::start(config_with_server(), {});
    ASSERT_TRUE(friend_people);
    {
        PeopleLogic& other = friend_people.value()->logic();
        std::lock_guard lock(other.mutex());
        const PersonKey& key = other.state_locked().key;
        store.friends[key.person_id()] = FriendRecord{"Bo", testing::filled<32>(1), presence_token(key.seed), 1, 1, false};
    }
    ASSERT_TRUE(save_people(dir.file("people.json"), store));
    PeopleConfig config = config_with_server();
    config.folder = dir.path();
    auto started = People::start(config, holder.handlers());
    ASSERT_TRUE(started);
    holder.hand(std::move(started.value()));
    EXPECT_TRUE(holder.freed());
    EXPECT_EQ(holder.endings.load(), 1);
}

TEST_F(WithServer, TheServerIsSaidNoHello) {
    std::atomic<int> server_got{0};
    server_->node->frame_dispatcher().add_channel(kPeopleChannel,
                                                  [&](const libkvel::Peer&, libkvel::ByteView) { ++server_got; });
    auto people = People::start(config_with_server(), {});
    ASSERT_TRUE(people);
    const libkvel::PeerId home_id = people.value()->home_node().local_id();
    ASSERT_TRUE(wait_until([&] { return server_->node->find_peer(home_id).has_value(); }, std::chrono::seconds(20)));
    // A later peer is said hello, so by then the server would have been too.
    libkvel::NodeConfig test_config = libkvel::testing::loopback_node_config();
    test_config.protocol = "tolvenbridge/0";
    libkvel::Node visitor(test_config);
    std::atomic<int> visitor_got{0};
    visitor.frame_dispatcher().add_channel(kPeopleChannel, [&](const libkvel::Peer&, libkvel::ByteView) { ++visitor_got; });
    ASSERT_TRUE(visitor.start());
    ASSERT_TRUE(libkvel::testing::connect_nodes(visitor, people.value()->home_node(), libkvel::TransportKind::tcp));
    EXPECT_TRUE(wait_until([&] { return visitor_got.load() > 0; }));
    EXPECT_EQ(server_got.load(), 0);
    visitor.stop();
}

// Operations on the owner's threads while home-node callbacks (links coming
// and going, watch answers) and the worker run.
TEST_F(WithServer, OperationsCallbacksAndTheWorkerAtOnce) {
    std::atomic<int> changes{0};
    PeopleHandlers handlers;
    handlers.changed = [&] { ++changes; };
    auto b = People::start(config_with_server(), {});
    ASSERT_TRUE(b);
    libkvel::TempDir dir;
    PeopleStore store = new_store("A");
    PersonId b_person;
    {
        PeopleLogic& other = b.value()->logic();
        std::lock_guard lock(other.mutex());
        const PersonKey& key = other.state_locked().key;
        b_person = key.person_id();
        store.friends[b_person] = FriendRecord{"B", testing::filled<32>(1), presence_token(key.seed), 1, 1, false};
    }
    ASSERT_TRUE(save_people(dir.file("people.json"), store));
    PeopleConfig config = config_with_server();
    config.folder = dir.path();
    auto a = People::start(config, handlers);
    ASSERT_TRUE(a);
    PeopleLogic& logic = a.value()->logic();
    libkvel::Node& home = a.value()->home_node();

    std::atomic<bool> done{false};
    std::thread links([&] {
        libkvel::NodeConfig test_config = libkvel::testing::loopback_node_config();
        test_config.protocol = "tolvenbridge/0";
        while (!done) {
            libkvel::Node visitor(test_config);
            if (!visitor.start()) continue;
            if (libkvel::testing::connect_nodes(visitor, home, libkvel::TransportKind::tcp))
                logic.enter_device(visitor.local_id(), b_person, "visitor");
            visitor.stop();
        }
    });
    std::thread names([&] {
        for (int i = 0; i < 40; ++i) logic.set_name("A" + std::to_string(i));
    });
    for (int i = 0; i < 20; ++i) {
        logic.reset_link();
        logic.make_device_link();
        EXPECT_EQ(logic.friends().size(), 1u);
        logic.requests();
    }
    names.join();
    done = true;
    links.join();
    // Every visitor has gone (the home node hears of the last one's close a
    // moment later), so B is seen online through the server's count on its
    // online topic alone.
    EXPECT_TRUE(wait_until([&] { return logic.devices_of(b_person).empty(); }));
    EXPECT_TRUE(wait_until([&] {
        const auto friends = logic.friends();
        return friends.size() == 1 && friends[0].online;
    }, std::chrono::seconds(20)));
    EXPECT_GT(changes.load(), 0);
    EXPECT_EQ(logic.name(), "A39");
}

}  // namespace
}  // namespace tolvenbridge
