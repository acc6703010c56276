/*
 * Starts servers in this process on loopback, lets clients, fake links or direct control messages
 * act on them, and compares their node, services and statistics with what the options should lead
 * to. Other tests call the functions that turn options into settings or values into printed text,
 * and start no server. A started server goes from make_server through its checks to close_server,
 * which clears the service pointers while the Server object itself lives on in the Result, so a
 * reference to it stays usable. What peers cause arrives later from other threads, so such effects
 * are polled with wait_until before exact counts are compared.
 */
#include "server/server.h"

#include "libkvel/core/work_pool.h"
#include "libkvel/dht/dht_testing.h"
#include "libkvel/net/socket.h"
#include "libkvel/node/node_testing.h"
#include "libkvel/rendezvous/rendezvous_frames.h"
#include "server/server_program.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace tolvenbridge {
namespace {

// Port 0 lets the system pick a free port, so servers of several tests can run side by side;
// server_port tells which one it became.
ServerOptions loopback_options() {
    ServerOptions options;
    options.bind = "127.0.0.1";
    options.port = 0;
    return options;
}

// Entries of a /proc/self folder: the process's threads or open files.
size_t entries_of(const char* folder) {
    // A folder that cannot be opened counts as 0. When the folder is /proc/self/fd, the descriptor
    // that opendir holds is counted too, once in each call, so two counts still compare fairly.
    size_t n = 0;
    if (DIR* dir = ::opendir(folder)) {
        while (const dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(dir);
    }
    return n;
}

TEST(ServerAssembly, StartsOnTheOptionsAndCloses) {
    struct Case {
        const char* protocol;
    } cases[] = {{"tolvenbridge/0"}, {"pylomo/1"}};
    // The same steps run under the default protocol and under another one, which shows that the
    // label comes from the options and is not fixed in the server.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol);
        ServerOptions options = loopback_options();
        options.protocol = c.protocol;
        Result<std::unique_ptr<Server>> made = make_server(options);
        ASSERT_TRUE(made.ok());
        Server& server = *made.value();
        EXPECT_TRUE(server.node->running());
        EXPECT_NE(server_port(server), 0);
        EXPECT_FALSE(server_node_id(server).is_zero());
        // The node's own label is replaced, so only servers of one protocol meet.
        EXPECT_EQ(server.node->protocol(), c.protocol);
        EXPECT_EQ(server.node->transports(), 3);  // TCP and UDP on the one port
        // The node is gone after the close, yet the Server that the reference names is still owned
        // by the Result, so reading its null node pointer is valid.
        close_server(server);
        EXPECT_EQ(server.node, nullptr);
    }
}

TEST(ServerAssembly, TakenPortIsUnavailableAndLeavesNothingRunning) {
    // This socket stays open and listening until the end of the test, so the server cannot get the
    // port at any moment of its start.
    const libkvel::SOCKET taken = libkvel::create_tcp_server_socket(0, 1, "127.0.0.1", libkvel::SocketFamily::IPv4);
    ASSERT_TRUE(libkvel::is_valid_socket(taken));
    ServerOptions options = loopback_options();
    options.port = libkvel::get_local_port(taken);

    // A sanitizer starts a thread of its own at the first thread made, and
    // the process's crypto workers, when there are any, live until exit.
    std::thread([] {}).join();
    // Both warm-ups must come before the counts below. Threads or files they made later would look
    // like something the failed start had left behind.
    libkvel::shared_crypto_pool(-1);
    const size_t threads_before = entries_of("/proc/self/task");
    const size_t files_before = entries_of("/proc/self/fd");
    // A taken port must come back as an error in the Result, after whatever had already been
    // started is undone. Comparing the counts before and after is how a leftover thread or an
    // unclosed descriptor would show.
    Result<std::unique_ptr<Server>> made = make_server(options);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), ErrorCode::Unavailable);
    // The node started on the next port; its threads and sockets are gone again.
    EXPECT_EQ(entries_of("/proc/self/task"), threads_before);
    EXPECT_EQ(entries_of("/proc/self/fd"), files_before);
    libkvel::close_socket(taken);
}

// The label has to equal the server's default protocol, or these clients and the server would not
// meet.
libkvel::NodeConfig client_config() {
    libkvel::NodeConfig config = libkvel::testing::loopback_node_config();
    config.protocol = "tolvenbridge/0";
    return config;
}

// Follows one server's figures as clients come and go: registrations climb from 0 to 2 and 3, then
// fall back to 2 and 1 as clients stop. In between, a forwarding request shows that a shared room
// decides who receives a stream.
TEST(ServerAssembly, StatsCountPeersAndRegistrations) {
    Result<std::unique_ptr<Server>> made = make_server(loopback_options());
    ASSERT_TRUE(made.ok());
    Server& server = *made.value();
    const ServerStats idle = server_stats(server);
    EXPECT_EQ(idle.peers, 0u);
    EXPECT_EQ(stats_line(idle),
              "peers 0 (servers 0), registered 0, relaying 0 (0.0 MB so far), punches 0, forwarding 0 to 0 (0.0 MB)\n");

    // Two clients of one room register its key with the server.
    libkvel::RendezvousConfig room;
    room.servers = {libkvel::ServerSpec{"127.0.0.1", server_port(server)}};
    // Both clients hold the same single key, and the server is expected to count 2 registrations:
    // the figure counts each peer's hold on a key, not distinct keys.
    room.keys = {"room"};
    libkvel::Node a(client_config());
    libkvel::Node b(client_config());
    // The rendezvous service is handed over before start, so it is in place when the node begins
    // to run.
    a.add_subsystem(std::make_unique<libkvel::Rendezvous>(room));
    b.add_subsystem(std::make_unique<libkvel::Rendezvous>(room));
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    // Connecting and registering happen in the background. The peers are compared with at least 2
    // but the registrations with exactly 2, and the optional is tested before it is read.
    ASSERT_TRUE(libkvel::testing::wait_until([&] {
        const ServerStats stats = server_stats(server);
        return stats.peers >= 2 && stats.rendezvous && stats.rendezvous->registered == 2;
    }));
    ASSERT_TRUE(server.rendezvous != nullptr);
    EXPECT_TRUE(server.rendezvous->shares_key(a.local_id(), b.local_id()));
    const ServerStats busy = server_stats(server);
    ASSERT_TRUE(busy.relay.has_value());
    EXPECT_EQ(busy.relay->relaying, 0u);
    ASSERT_TRUE(busy.forwarding.has_value());
    EXPECT_EQ(busy.forwarding->forwarding, 0u);

    // A third client in another room: a's streams are not forwarded to it.
    libkvel::RendezvousConfig other = room;
    // The copy keeps the server's address and changes the key alone, so c reaches the same server
    // but shares no room with a or b.
    other.keys = {"other"};
    libkvel::Node c(client_config());
    c.add_subsystem(std::make_unique<libkvel::Rendezvous>(other));
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(libkvel::testing::wait_until([&] { return server_stats(server).rendezvous->registered == 3; }));
    ASSERT_TRUE(server.media != nullptr);
    MediaSession& forwarding = server.media->session();
    StreamDescription camera;
    camera.id = 1;
    camera.codec = Codec::H264;
    camera.format = VideoInfo{1280, 720, 30, 1};
    camera.latency = 400'000;
    camera.name = "camera";
    // The offer is given straight to the session as if it had come from a, so the test needs no
    // real stream or encoder. At this point the server merely knows of the stream.
    forwarding.on_control(a.local_id(), camera);
    const ServerStats offered = server_stats(server);
    ASSERT_TRUE(offered.forwarding.has_value());
    EXPECT_EQ(offered.forwarding->forwarding, 0u) << "offered, but nobody asked this server to pass it on";
    EXPECT_EQ(offered.forwarding->receivers, 0u);
    // The leading 1 is the camera's id from the offer above. Both b and c are asked for, so the
    // single receiver counted below shows that the server filters the list by shared rooms and
    // does not take the sender's word.
    forwarding.on_control(a.local_id(), ForwardRequest{1, 0, {b.local_id(), c.local_id()}});
    const ServerStats passing = server_stats(server);
    ASSERT_TRUE(passing.forwarding.has_value());
    EXPECT_EQ(passing.forwarding->forwarding, 1u);
    EXPECT_EQ(passing.forwarding->receivers, 1u);
    // A stream is looked up by its sender together with its id, as an id such as 1 has meaning
    // just within one sender.
    const auto forwarded = forwarding.incoming_stream_stats(a.local_id(), 1);
    ASSERT_TRUE(forwarded.has_value());
    EXPECT_TRUE(forwarded->subscribed);
    EXPECT_EQ(forwarded->forward_count, 1u) << "b shares a's room, c does not";
    c.stop();
    // When c stops, its registration has to go without any request from it, taking the count from
    // 3 back to 2; stopping a below takes it from 2 to 1 in the same way.
    ASSERT_TRUE(libkvel::testing::wait_until([&] { return server_stats(server).rendezvous->registered == 2; }));

    a.stop();
    EXPECT_TRUE(libkvel::testing::wait_until([&] { return server_stats(server).rendezvous->registered == 1; }));
    close_server(server);
    // Closing clears the server's pointers to its services as well as ending them, so nothing is
    // left pointing at a service that is gone.
    EXPECT_EQ(server.rendezvous, nullptr);
    EXPECT_EQ(server.media, nullptr);
}

// The relay carries for others within what the command line allows, and
// seeks and accepts no circuits for itself.
TEST(ServerAssembly, RelayLimitsComeFromTheOptions) {
    // The limit for one address follows the total: 64 / 8 = 8 and 100000 / 8 = 12500. For 5
    // circuits a plain whole-number division would give 0 and shut everybody out, so 1 is
    // expected; with no relaying at all it stays 0.
    struct Case {
        const char* name;
        uint64_t max_relayed;
        uint64_t relay_rate;
        uint64_t per_address;  // an eighth of the circuits for one address
    } cases[] = {{"defaults", 64, 20'000'000, 8},
                 {"no relaying", 0, 1'000'000, 0},
                 {"a few", 5, 1'000'000, 1},
                 {"the tops", 100000, 10'000'000'000, 12500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerOptions options;
        options.max_relayed = c.max_relayed;
        options.relay_rate = c.relay_rate;
        const libkvel::RelayConfig relay = server_relay_config(options);
        EXPECT_EQ(relay.max_carried, c.max_relayed);
        EXPECT_EQ(relay.rate_bits_per_second, c.relay_rate);
        // The limit for one requester is 8 in each case, whatever the total, even where the total
        // is lower; the total then is the tighter bound.
        EXPECT_EQ(relay.max_carried_per_requester, 8u);
        EXPECT_EQ(relay.max_carried_per_address, c.per_address);
        EXPECT_TRUE(relay.offer_relaying);
        EXPECT_FALSE(relay.seek_relays);
        EXPECT_FALSE(relay.accept_relayed);
        EXPECT_EQ(relay.max_lifetime_s, 0u) << "a carried circuit is never cut for its age";
    }
}

// What keeps a crowd of strangers from taking the server's memory: inbound
// peers past the limit are turned away.
TEST(ServerAssembly, InboundPeersStopAtThePeerLimit) {
    // A limit of 3 against 4 links makes the last one the first to be over it.
    ServerOptions options = loopback_options();
    options.max_peers = 3;
    Result<std::unique_ptr<Server>> made = make_server(options);
    ASSERT_TRUE(made.ok());
    Server& server = *made.value();
    std::vector<std::shared_ptr<libkvel::testing::TransportProbe>> probes;
    // The first byte differs from link to link, so the node sees four separate peers and not one
    // peer connecting again.
    for (uint8_t i = 1; i <= 4; ++i) {
        probes.push_back(std::make_shared<libkvel::testing::TransportProbe>());
        libkvel::testing::add_fake_link(*server.node, 0, probes.back(), false, libkvel::testing::peer_with_first_byte(i));
    }
    // The probe records its closing from the node's side, so the test waits for the count to rise
    // before it reads the reason.
    ASSERT_TRUE(libkvel::testing::wait_until([&] { return probes.back()->closes.load() > 0; }));
    EXPECT_EQ(probes.back()->closed_with.load(), libkvel::CloseReason::PeerLimit);
    // The three earlier peers stay: the newcomer is refused and nobody is dropped to make room.
    EXPECT_EQ(server_stats(server).peers, 3u);
    close_server(server);
}

// A person registers a topic per group, friend request and pairing besides
// its online and ring topics: one identity holds 64 keys here, not 16.
TEST(ServerAssembly, OnePeerHoldsSixtyFourKeys) {
    Result<std::unique_ptr<Server>> made = make_server(loopback_options());
    ASSERT_TRUE(made.ok());
    Server& server = *made.value();
    libkvel::Node person(client_config());
    ASSERT_TRUE(person.start());
    // The frames below are addressed by the server's id, so the link has to be up first; hence the
    // wait for find_peer after the dial.
    ASSERT_TRUE(person.dial(libkvel::Address::from_host_port("127.0.0.1", server_port(server)),
                            libkvel::TransportKind::udp, libkvel::UdpDialOptions{}));
    ASSERT_TRUE(libkvel::testing::wait_until([&] { return person.find_peer(server_node_id(server)).has_value(); }));
    const libkvel::RendezvousConfig rendezvous = server_rendezvous_config();
    // k runs from 0 to 64, which makes 65 different keys, one more than a peer may hold.
    for (uint32_t k = 0; k <= 64; ++k) {
        // Within the registrations one peer may make per window.
        if (k != 0 && k % rendezvous.register_rate == 0) {
            // Sleeping a little past the window gives the peer a fresh allowance. Without it the
            // rate limit could refuse keys early, and the count would say nothing about the limit
            // on keys held.
            std::this_thread::sleep_for(std::chrono::milliseconds(rendezvous.rate_window_ms + 50));
        }
        const libkvel::Bytes frame = libkvel::rendezvous::write_key_frame(
            libkvel::rendezvous::Kind::Register, libkvel::rendezvous::key_hash("topic " + std::to_string(k)));
        ASSERT_TRUE(person.send(server_node_id(server), libkvel::rendezvous::kFrameType, frame, {}));
    }
    // Reaching 64 does not prove that the last frame was refused, since it may still be on its
    // way. The pause after this gives it time to arrive, and the second check would then show a
    // 65th registration.
    EXPECT_TRUE(libkvel::testing::wait_until([&] { return server.rendezvous->registrations() == 64; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.rendezvous->registrations(), 64u) << "the 65th key is refused";
    person.stop();
    close_server(server);
}

// Announced servers on a private DHT of our own clients on loopback: no
// public router, no STUN server, and the loopback addresses lookups return
// may be dialled.
ServerOptions announced_options(const libkvel::dht::PrivateDht& dht) {
    ServerOptions options = loopback_options();
    options.announce = true;
    for (const libkvel::dht::Seed& seed : dht.seeds()) options.dht_seeds.push_back({seed.host, seed.port});
    options.dht_stun = false;
    // This becomes the search interval of the discovery settings, far below the default of 30000,
    // so servers under test look for each other again soon.
    options.dht_pass_interval = 1000;
    options.dht_private_addresses = true;
    return options;
}

// The services in the order the node starts them; discovery, last, only
// with --announce, under the servers' topic of the server's protocol.
TEST(ServerAssembly, DiscoveryJoinsLastOnlyWhenAnnounced) {
    libkvel::dht::PrivateDht dht(1);
    ASSERT_TRUE(dht.started());
    struct Case {
        const char* name;
        bool announce;
        const char* protocol;
        const char* topic;
    } cases[] = {{"not announced", false, "tolvenbridge/0", nullptr},
                 {"announced", true, "tolvenbridge/0", "tolvenbridge/0/servers"},
                 {"announced, another protocol", true, "pylomo/1", "pylomo/1/servers"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The options start out fully set for the private DHT and the announce flag is then
        // overwritten. The first case therefore has seeds and still must get no discovery: the
        // flag decides, not the seeds.
        ServerOptions options = announced_options(dht);
        options.announce = c.announce;
        options.protocol = c.protocol;
        Result<std::unique_ptr<Server>> made = make_server(options);
        ASSERT_TRUE(made.ok());
        Server& server = *made.value();
        // The vector lists the services in the expected start order, and the comparison below is
        // by pointer. It thus catches a swapped order, an extra service and a missing one alike.
        std::vector<libkvel::Subsystem*> want{server.media, server.rendezvous, server.punch, server.relay};
        if (c.announce) {
            ASSERT_NE(server.dht_discovery, nullptr);
            want.push_back(server.dht_discovery);
            const std::vector<libkvel::DhtDiscovery::Topic> topics = server.dht_discovery->topics();
            ASSERT_EQ(topics.size(), 1u);
            EXPECT_EQ(topics[0].text, c.topic);
            EXPECT_EQ(topics[0].mode, libkvel::DhtDiscovery::kBoth);
            // Discovery brings a DHT service that others can find through the node. It must be
            // present exactly when discovery is, as the other branch checks.
            EXPECT_NE(server.node->services().find<libkvel::DhtService>(), nullptr);
        } else {
            EXPECT_EQ(server.dht_discovery, nullptr);
            EXPECT_EQ(server.node->services().find<libkvel::DhtService>(), nullptr);
        }
        std::vector<libkvel::Subsystem*> added;
        for (const auto& service : libkvel::NodeTestAccess::subsystems(*server.node)) added.push_back(service.get());
        EXPECT_EQ(added, want);
        close_server(server);
        EXPECT_EQ(server.dht_discovery, nullptr);
    }
}

TEST(ServerAssembly, DiscoverySettingsComeFromTheOptions) {
    // The first half pins down the settings that untouched options give, so a changed default
    // shows here. Nothing is started: server_dht_config just builds a value.
    const ServerOptions defaults;
    const libkvel::DhtDiscoveryConfig d = server_dht_config(defaults);
    EXPECT_EQ(d.port, 0);
    EXPECT_EQ(d.bind, "");
    EXPECT_EQ(d.data_folder, "");
    EXPECT_EQ(d.seed_folder, "");
    EXPECT_TRUE(d.ipv4);
    EXPECT_TRUE(d.ipv6);
    EXPECT_EQ(d.topic, "tolvenbridge/0/servers");
    EXPECT_TRUE(d.topics.empty());
    EXPECT_TRUE(d.seeds.empty()) << "the DHT client's own seeds";
    EXPECT_EQ(d.search_interval, 30000);
    EXPECT_EQ(d.reannounce_interval, 600000);
    EXPECT_TRUE(d.stun);
    EXPECT_TRUE(d.stun_servers.empty());
    EXPECT_EQ(d.stun_timeout, 3000);
    EXPECT_EQ(d.stun_interval, 20000);
    EXPECT_EQ(d.retry_interval, 5000);
    EXPECT_EQ(d.retry_window, 120000);
    EXPECT_EQ(d.late_retry_interval, 25000);
    EXPECT_FALSE(d.allow_private_addresses) << "a lookup's answerer must not point the server at private addresses";

    // The second half sets the options that have a counterpart in the settings and checks that
    // each one arrives, with the seeds in the order given and the topic built as the protocol
    // followed by "/servers".
    ServerOptions set;
    set.bind = "::1";
    set.data_dir = "/var/lib/tb";
    set.protocol = "pylomo/1";
    set.dht_seeds = {{"127.0.0.1", 6881}, {"::1", 6882}};
    set.dht_stun = false;
    set.dht_pass_interval = 1000;
    const libkvel::DhtDiscoveryConfig s = server_dht_config(set);
    EXPECT_EQ(s.bind, "::1");
    EXPECT_EQ(s.data_folder, "/var/lib/tb");
    EXPECT_EQ(s.topic, "pylomo/1/servers");
    EXPECT_EQ(s.seeds, (std::vector<libkvel::dht::Seed>{{"127.0.0.1", 6881}, {"::1", 6882}}));
    EXPECT_FALSE(s.stun);
    EXPECT_EQ(s.search_interval, 1000);
}

// Two announced servers find each other on the servers' topic, connect, and
// each takes the other for a server.
TEST(ServerAssembly, AnnouncedServersMeetThroughTheDhtAsServers) {
    // Declared before the servers, the DHT is destroyed after them, so they do not lose it while
    // they still run, even when an assertion ends the test early.
    libkvel::dht::PrivateDht dht(3);
    ASSERT_TRUE(dht.started());
    Result<std::unique_ptr<Server>> made_a = make_server(announced_options(dht));
    Result<std::unique_ptr<Server>> made_b = make_server(announced_options(dht));
    ASSERT_TRUE(made_a.ok());
    ASSERT_TRUE(made_b.ok());
    Server& a = *made_a.value();
    Server& b = *made_b.value();
    // Each server has an id of its own, and the checks need both: each side is asked about the
    // other's id.
    const libkvel::PeerId id_a = server_node_id(a);
    const libkvel::PeerId id_b = server_node_id(b);
    // Without the mark, the hello each greets the other with is not heard:
    // a peer is no server just by saying it is one.
    EXPECT_TRUE(libkvel::testing::wait_until(
        [&] { return a.rendezvous->is_server(id_b) && b.rendezvous->is_server(id_a); }, std::chrono::seconds(20)));
    // Being known as a server and being a connected peer are separate facts, so the link is
    // checked on both sides too.
    EXPECT_TRUE(a.node->find_peer(id_b).has_value());
    EXPECT_TRUE(b.node->find_peer(id_a).has_value());
    close_server(b);
    close_server(a);
}

TEST(ServerTexts, StartLine) {
    libkvel::PeerId id;
    // The bytes run 1, 8, 15 and so on, so the id is neither zero nor uniform. The expected hex
    // comes from to_hex itself: this test covers the text around the id, not the conversion.
    for (size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    const std::string hex = id.to_hex();
    struct Case {
        const char* name;
        uint16_t port;
        bool announced;
        const char* protocol;
        std::string want;
    } cases[] = {
        {"defaults", 7700, false, "tolvenbridge/0", "tolvenbridge-server " + hex + " on port 7700\n"},
        {"announced", 1, true, "tolvenbridge/0", "tolvenbridge-server " + hex + " on port 1, announced\n"},
        {"another protocol", 65535, false, "pylomo/1",
         "tolvenbridge-server " + hex + " on port 65535, protocol pylomo/1\n"},
        {"a longer one is another", 7700, true, "tolvenbridge/00",
         "tolvenbridge-server " + hex + " on port 7700, announced, protocol tolvenbridge/00\n"},
        {"a prefix is another", 7700, false, "tolvenbridge/",
         "tolvenbridge-server " + hex + " on port 7700, protocol tolvenbridge/\n"},
    };
    // The protocol is named unless it equals the default exactly. The longer "tolvenbridge/00" and
    // the shorter "tolvenbridge/" guard against a comparison that looks at a common beginning
    // alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(start_line(id, c.port, c.announced, c.protocol), c.want);
    }
}

TEST(ServerTexts, StatsLine) {
    // Each optional part is set but zero here, so its segment is printed with zeros. A part that
    // is not set, as in node_only and relay_only below, leaves its segment out altogether.
    ServerStats every_zero;
    every_zero.rendezvous = RendezvousCounts{};
    every_zero.relay = RelayCounts{};
    every_zero.punches = 0;
    every_zero.forwarding = ForwardCounts{};

    ServerStats busy;
    busy.peers = 200;
    busy.rendezvous = RendezvousCounts{3, 150};
    // Bytes are shown in millions with one decimal: 1'260'000 is 1.26 and prints as 1.3.
    busy.relay = RelayCounts{20, 1'260'000};
    // The largest 64-bit unsigned value; printed as a signed number it would come out as -1.
    busy.punches = 18446744073709551615u;
    // Rounding carries through all the digits: 999999.999999 MB prints as 1000000.0, one digit
    // longer than the whole part had been.
    busy.forwarding = ForwardCounts{20, 80, 999'999'999'999};

    ServerStats node_only;
    node_only.peers = 2;

    ServerStats relay_only;
    relay_only.peers = 4;
    // One byte below the half step: 0.049999 MB rounds down to 0.0, although something was
    // carried.
    relay_only.relay = RelayCounts{1, 49'999};

    struct Case {
        const char* name;
        const ServerStats& stats;
        const char* want;
    } cases[] = {
        {"every service, nothing going on", every_zero,
         "peers 0 (servers 0), registered 0, relaying 0 (0.0 MB so far), punches 0, forwarding 0 to 0 (0.0 MB)\n"},
        {"every service, busy", busy,
         "peers 200 (servers 3), registered 150, relaying 20 (1.3 MB so far), punches 18446744073709551615, "
         "forwarding 20 to 80 (1000000.0 MB)\n"},
        {"only the node", node_only, "peers 2\n"},
        {"the node and the relay", relay_only, "peers 4, relaying 1 (0.0 MB so far)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stats_line(c.stats), c.want);
    }
}

// The deadlines lie at the start and at whole periods after it, and a wake that finds one reached
// uses up that one alone. In the stall case the wakes at 200, 3500, 3700, 3900 and 4100 ms use up
// those at 0, 1, 2, 3 and 4 s; the next is at 5 s, so 4300 ms is not due.
TEST(StatsSchedule, DueAtFirstWakeThenEachPeriodFromTheLastDeadline) {
    constexpr int64_t s = 1'000'000'000;
    constexpr int64_t ms = 1'000'000;
    struct Case {
        const char* name;
        uint64_t period_s;
        std::vector<std::pair<int64_t, bool>> wakes;  // (time since start, due)
    } cases[] = {
        {"never with 0", 0, {{200 * ms, false}, {10 * s, false}, {1000 * s, false}}},
        {"first at the first wake, then one a period", 1,
         {{200 * ms, true}, {400 * ms, false}, {1000 * ms, true}, {1200 * ms, false}, {2000 * ms, true}}},
        {"the period counts from the deadline, not the wake", 10,
         {{250 * ms, true}, {9999 * ms, false}, {10100 * ms, true}, {20000 * ms, true}}},
        {"a stall catches up one line a wake", 1,
         {{200 * ms, true}, {3500 * ms, true}, {3700 * ms, true}, {3900 * ms, true}, {4100 * ms, true},
          {4300 * ms, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A start other than zero shows that deadlines count from the time handed to the schedule,
        // not from the clock's own zero.
        const int64_t start = 5 * s;
        StatsSchedule schedule(c.period_s, start);
        // The wakes of a case share one schedule and must run in order, because a due answer moves
        // the deadline on. With a period of 10 s, the wake at 10100 ms leaves the next deadline at
        // 20000 ms, not 20100.
        for (const auto& [at, due] : c.wakes) {
            SCOPED_TRACE(at);
            EXPECT_EQ(schedule.due(start + at), due);
        }
    }
}

// A stop that came during the start-up ends the server right after its
// start-up line, before the first wake-up could print statistics.
TEST(ServerLoop, StopDuringStartUpEndsBeforeTheFirstWake) {
    CommandLine line;
    line.options = loopback_options();
    // Statistics would be due at the very first wake, so their absence from the output shows that
    // the loop ended before it.
    line.stats_every_s = 1;
    // The flag is already set when run_server is entered, which stands for a stop that arrives
    // during the start and needs no second thread or signal.
    const std::atomic<bool> stop{true};
    char* out_text = nullptr;
    size_t out_size = 0;
    std::FILE* out = ::open_memstream(&out_text, &out_size);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(run_server(line, stop, out, stderr), 0);
    // The memory stream's text and size are sure to be current after a flush or close, so the
    // close comes before the read. The buffer then belongs to the caller, who copies it and frees
    // it.
    std::fclose(out);
    const std::string printed(out_text, out_size);
    std::free(out_text);
    // Searching backwards from position 0 can match at the beginning alone, so this asks whether
    // the output starts with the name.
    EXPECT_EQ(printed.rfind("tolvenbridge-server ", 0), 0u) << printed;
    EXPECT_EQ(printed.find("peers"), std::string::npos) << printed;
}

}  // namespace
}  // namespace tolvenbridge
