// Our DHT clients and libtorrent's DHT (python3-libtorrent) in one small
// network, over our real UDP sockets: each side answers the other's
// queries, stores the other's announces and finds the peers the other
// announced. Everything runs in a network namespace the test makes, which
// holds only loopback, so nothing can leave the host whatever either side
// tries; the test skips where it cannot make one or libtorrent is missing.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "libkvel/core/logger_testing.h"
#include "libkvel/core/steady_clock.h"
#include "libkvel/dht/dht_client.h"
#include "libkvel/net/netns_testing.h"
#include "libkvel/net/reactor_test_doubles.h"

namespace libkvel::dht {
namespace {

using libkvel::testing::wait_until;

constexpr const char* kPython = "/usr/bin/python3";

NodeId hash_of(uint8_t first) {
    NodeId id;
    for (size_t i = 0; i < NodeId::kSize; ++i) id.bytes[i] = static_cast<uint8_t>(first + 17 * i);
    return id;
}

// The lines the libtorrent side printed so far, split into words.
std::vector<std::vector<std::string>> events_in(const std::string& path) {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(read_text(path));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> event;
        for (std::string w; words >> w;) event.push_back(w);
        if (!event.empty()) out.push_back(std::move(event));
    }
    return out;
}

bool has_event(const std::string& path, const std::vector<std::string>& prefix) {
    for (const std::vector<std::string>& e : events_in(path)) {
        if (e.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), e.begin())) return true;
    }
    return false;
}

struct Timing {
    double first_ms = -1;  // to the first batch holding the wanted peer
    double done_ms = -1;   // to the end of the lookup
};

// One find_peers of `hash` from `client`, timed on the caller's clock. The
// state is shared with the callback, which outlives a lookup that timed out.
Timing timed_find(DhtClient& client, const NodeId& hash, const Address& wanted) {
    struct State {
        std::mutex mutex;
        Timing timing;
        std::vector<Address> seen;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    const int64_t start = steady_now_ns();
    client.find_peers(hash, [state, start, wanted](const std::vector<Address>& peers, const NodeId&) {
        const double ms = static_cast<double>(steady_now_ns() - start) / 1e6;
        std::lock_guard lock(state->mutex);
        if (state->timing.first_ms < 0 && std::find(peers.begin(), peers.end(), wanted) != peers.end()) {
            state->timing.first_ms = ms;
        }
        // Batches hold only peers new to the lookup; the last call repeats
        // them all, so a call with nothing new ends it.
        bool fresh = false;
        for (const Address& peer : peers) {
            if (std::find(state->seen.begin(), state->seen.end(), peer) != state->seen.end()) continue;
            state->seen.push_back(peer);
            fresh = true;
        }
        if (!fresh && !state->done) {
            state->done = true;
            state->timing.done_ms = ms;
        }
    });
    wait_until(
        [&] {
            std::lock_guard lock(state->mutex);
            return state->done;
        },
        std::chrono::seconds(30));
    std::lock_guard lock(state->mutex);
    return state->timing;
}

double median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void interop_body() {
    ASSERT_EQ(run_command("ip link set lo up").status, 0);
    ASSERT_TRUE(init_socket_library());
    TempDir dir;
    const std::string events = dir.file("libtorrent.log");

    // Our side: three clients, each on a loopback address of its own.
    std::vector<std::unique_ptr<DhtClient>> ours;
    for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        ours.push_back(std::make_unique<DhtClient>(0, address, "", false));
        ASSERT_TRUE(ours.back()->start());
    }
    const std::vector<Seed> first = {{"127.0.0.2", ours[0]->local_port()}};
    for (size_t i = 1; i < ours.size(); ++i) ASSERT_TRUE(ours[i]->bootstrap(first));
    std::string seeds;
    for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        const size_t i = static_cast<size_t>(address[8] - '2');
        seeds += (seeds.empty() ? "" : ",") + std::string(address) + ":" + std::to_string(ours[i]->local_port());
    }

    // Their side: two sessions; the first announces `theirs` on its listen
    // port, the second searches it and `mine`, which our second client
    // announces.
    const NodeId theirs = hash_of(0x31);
    const NodeId mine = hash_of(0x72);
    BackgroundProcess libtorrent;
    const std::string script = std::string(TB_SOURCE_DIR) + "/libkvel/dht/testing/libtorrent_dht.py";
    ASSERT_TRUE(libtorrent.start({kPython, script, "--seeds", seeds, "--addresses", "127.0.1.1,127.0.1.2",
                                  "--announce", theirs.to_hex(), "--folder", dir.path(), "--search",
                                  theirs.to_hex() + "," + mine.to_hex(), "--seconds", "90"},
                                 events));
    ASSERT_TRUE(wait_until([&] { return !events_in(events).empty() || libtorrent.exited(); }));
    if (has_event(events, {"no-libtorrent"})) GTEST_SKIP() << "python3-libtorrent is not installed";

    // Ours answered their queries: both sessions hold DHT nodes, ours among them.
    // (Their tables start from ours alone.)
    EXPECT_TRUE(wait_until(
        [&] {
            for (const auto& e : events_in(events)) {
                if (e.size() == 3 && e[0] == "nodes" && e[1] == "1" && e[2] != "0") return true;
            }
            return false;
        },
        std::chrono::seconds(20)))
        << read_text(events);
    auto holds_theirs = [](const DhtClient& client) {
        bool found = false;
        client.with_node([&](DhtNode& node) {
            for (const Contact& c : node.table().good_contacts()) {
                if (c.address.ip.to_string().rfind("127.0.1.", 0) == 0) found = true;
            }
        });
        return found;
    };
    EXPECT_TRUE(wait_until([&] { return holds_theirs(*ours[0]); }, std::chrono::seconds(20)));

    // Ours stores their announce.
    std::string their_text;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& e : events_in(events)) {
                if (e.size() == 4 && e[0] == "announced") their_text = "127.0.1.1:" + e[3];
            }
            return !their_text.empty();
        },
        std::chrono::seconds(20)))
        << read_text(events);
    const Address their_peer = Address::from_host_port("127.0.1.1", static_cast<uint16_t>(std::stoi(their_text.substr(10))));
    EXPECT_TRUE(wait_until(
        [&] {
            size_t held = 0;
            for (const auto& client : ours) {
                client->with_node([&](DhtNode& node) {
                    const std::vector<Address> peers = node.peers().get(theirs, 100);
                    if (std::find(peers.begin(), peers.end(), their_peer) != peers.end()) ++held;
                });
            }
            return held > 0;
        },
        std::chrono::seconds(30)))
        << read_text(events);

    // Ours finds the peer they announced, and times its lookups.
    std::vector<double> first_ms;
    std::vector<double> done_ms;
    for (int i = 0; i < 9; ++i) {
        const Timing t = timed_find(*ours[2], theirs, their_peer);
        if (t.first_ms >= 0) first_ms.push_back(t.first_ms);
        if (t.done_ms >= 0) done_ms.push_back(t.done_ms);
    }
    EXPECT_EQ(first_ms.size(), 9u);

    // Theirs finds ours: our announce reaches their nodes and their search.
    ASSERT_TRUE(ours[1]->announce(mine, 6666, nullptr));
    const std::string our_peer = "127.0.0.3:6666";
    EXPECT_TRUE(wait_until([&] { return has_event(events, {"found", "1", mine.to_hex(), our_peer}); },
                           std::chrono::seconds(40)))
        << read_text(events);
    EXPECT_TRUE(has_event(events, {"found", "1", theirs.to_hex(), their_text})) << read_text(events);
    // Their nodes answered our announce: one of them stored it.
    EXPECT_TRUE(wait_until([&] { return has_event(events, {"stored"}); }, std::chrono::seconds(10)))
        << read_text(events);

    // Their lookups of their own announce, about one a second, for the figure.
    std::vector<double> their_ms;
    wait_until(
        [&] {
            their_ms.clear();
            for (const auto& e : events_in(events)) {
                if (e.size() == 5 && e[0] == "lookup" && e[2] == theirs.to_hex()) their_ms.push_back(std::stod(e[3]));
            }
            return their_ms.size() >= 9;
        },
        std::chrono::seconds(30));
    std::cout << "lookups on loopback among 3 of our nodes and 2 of libtorrent's: ours median " << median(first_ms)
              << " ms to the announced peer, " << median(done_ms) << " ms to the end (" << first_ms.size()
              << " lookups); libtorrent's median " << median(their_ms) << " ms to the end (" << their_ms.size()
              << " lookups)\n";
}

TEST(LibtorrentInterop, BothSidesAnswerStoreAndFindEachOthersAnnounces) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
    if (::access(kPython, X_OK) != 0) GTEST_SKIP() << "no " << kPython;
    if (run_command(std::string(kPython) + " -c 'import libtorrent'").status != 0) {
        GTEST_SKIP() << "python3-libtorrent is not installed";
    }
    const std::string failure = run_in_network_namespace(interop_body);
    if (!failure.empty()) GTEST_SKIP() << failure;
}

}  // namespace
}  // namespace libkvel::dht
