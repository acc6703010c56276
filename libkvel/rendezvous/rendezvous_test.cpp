// The rendezvous service over a peer network without sockets: the server
// role's tables and limits, the client role's trust in its servers, its
// waiting peers and holder counts.

#include "libkvel/rendezvous/rendezvous.h"

#include "libkvel/core/steady_clock.h"
#include "libkvel/net/reactor_test_doubles.h"
#include "libkvel/node/service_test_doubles.h"
#include "libkvel/rendezvous/rendezvous_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace libkvel {
namespace {

using namespace rendezvous;
using testing::FakePeerNetwork;
using testing::wait_until;

// Spreads the low 24 bits of n over bytes 1 to 3, so numbers below 2^24 give distinct ids, and a
// higher byte of n would be lost. The tests give the node itself 0xFFFFFF, the top of that range,
// so it stays apart from the small numbers used for its peers.
PeerId id_of(uint32_t n) {
    PeerId id;
    id.bytes[0] = 0xC0;
    id.bytes[1] = static_cast<uint8_t>(n >> 16);
    id.bytes[2] = static_cast<uint8_t>(n >> 8);
    id.bytes[3] = static_cast<uint8_t>(n);
    return id;
}

// A peer on a UDP link from 127.x.y.z:4000.
PeerInfo peer_at(uint32_t n, uint16_t port = 4000) {
    // The address is derived from n as the id is: 300 = 256 + 44 gives 127.0.1.44. A low byte of 0
    // is written as 1, so 256 and 257 both land on 127.0.1.1. Tests that need distinct addresses
    // must not straddle such a pair.
    PeerInfo info;
    info.id = id_of(n);
    const Address address = Address::from_host_port(
        "127." + std::to_string((n >> 16) & 0xff) + "." + std::to_string((n >> 8) & 0xff) + "." +
            std::to_string((n & 0xff) == 0 ? 1 : n & 0xff),
        port);
    info.addresses = {address};
    info.address = address;
    info.transport = 1;
    return info;
}

// Equal numbers give equal hashes, so two peers meet under a key just by being passed the same n.
KeyHash key_n(uint32_t n) { return key_hash("key " + std::to_string(n)); }

Bytes register_frame(const KeyHash& key) { return write_key_frame(Kind::Register, key); }

// An unreadable frame and a readable one with no peers both come back as an empty list. A test
// that must tell them apart has to check that the frame was sent first, or expect a size above
// zero.
std::vector<ToldPeer> told_in(const Bytes& frame) {
    const std::optional<rendezvous::Frame> read = read_frame(ByteView(frame.data(), frame.size()));
    if (!read) return {};
    return read_peer_list(read->payload).value_or(std::vector<ToldPeer>{});
}

// As with told_in, a failed read looks like an empty answer, so callers assert the number of
// frames before they compare contents.
std::vector<WatchCount> answer_in(const Bytes& frame) {
    const std::optional<rendezvous::Frame> read = read_frame(ByteView(frame.data(), frame.size()));
    if (!read) return {};
    return read_watch_answer(read->payload).value_or(std::vector<WatchCount>{});
}

// Sets the role and leaves each limit at its default. The tests that count up to 16, 32, 64 or
// 4096 lean on those defaults, and the others overwrite a field before building the service.
RendezvousConfig server_config() {
    RendezvousConfig config;
    config.server = true;
    return config;
}

// One server-role service on a fake network; peers are connected by number.
struct ServerHarness {
    // The service is attached before it starts. Once the constructor returns the service is
    // running, so a handler or setting that must be in place before the start cannot go through
    // this harness.
    explicit ServerHarness(RendezvousConfig config = server_config()) : service(std::move(config)) {
        net.attach(service);
        service.start();
    }
    PeerId join(uint32_t n) {
        net.connect(peer_at(n));
        return id_of(n);
    }
    // Requests go in as frames from a connected peer, not as direct calls on the service, so the
    // parsing and the per-peer limits are exercised too. The peer has to join first.
    void deliver(uint32_t n, const Bytes& frame) { net.deliver(id_of(n), frame); }
    void register_key(uint32_t n, const KeyHash& key) { deliver(n, register_frame(key)); }

    // Declared ahead of the service so that it is destroyed after it: members go in reverse order,
    // and the service is attached to this network.
    FakePeerNetwork net{id_of(0xFFFFFF)};
    Rendezvous service;
};

// The limits that keep one peer from costing the server much, each pushed
// one past its bound by the row's last request.
TEST(RendezvousServerTest, LimitsRefuseOnePastTheBound) {
    const KeyHash shared = key_n(1);
    // 256 peers of 16 keys each hold the server's 4096.
    const auto fill_server = [](ServerHarness& h) {
        // The key numbers p * 16 + k run from 16 (peer 1, k 0) to 4111 (peer 256, k 15) without
        // overlap, which makes 4096 different keys with one holder each. Sixteen registers per
        // peer stay under the limit of 32 in a window.
        for (uint32_t p = 1; p <= 256; ++p) {
            h.join(p);
            for (uint32_t k = 0; k < 16; ++k) h.register_key(p, key_n(p * 16 + k));
        }
        // The comma expression joins peer 300 first and then yields its number. That peer holds
        // nothing yet, so its own key limit and rate limit cannot be what refuses the last
        // request.
        return h.join(300), 300u;
    };
    struct Row {
        const char* name;
        // The rows about table limits use 1000 ms. The two rows about the rate use 60000 ms, so
        // that the window cannot run out between the first register and the last on a slow
        // machine.
        uint64_t rate_window_ms;
        // Fills the tables to the bound; returns the peer that makes the last request.
        std::function<uint32_t(ServerHarness&)> fill;
        // Built when it is called, after the fill, and delivered once as the request under test.
        std::function<Bytes()> last;
        uint64_t registrations_after;  // server-wide, after the last request
        int told_back;                 // peers listed in the told-of answer to the last request; -1 none sent
        size_t others_told;            // told-of frames the last request sent to anyone else
    } rows[] = {
        {"65th holder of one key", 1000,
         [&](ServerHarness& h) {
             // The 64 registrations use up the places under the shared key. The 65th peer is
             // refused a place, so the total stays 64, yet it is still told of the 64 holders, and
             // none of them hears of it.
             for (uint32_t i = 1; i <= 64; ++i) h.join(i), h.register_key(i, shared);
             return h.join(65), 65u;
         },
         [&] { return register_frame(shared); }, 64, 64, 0},
        {"17th key of one peer", 1000,
         [&](ServerHarness& h) {
             // Peer 2 holds the shared key so that there is somebody to be told of. Peer 1 then
             // takes its 16 keys, 100 to 115, which makes 17 registrations with peer 2's. The
             // refused 17th key leaves that total alone but is answered with peer 2.
             h.join(2), h.register_key(2, shared);
             h.join(1);
             for (uint32_t k = 100; k < 116; ++k) h.register_key(1, key_n(k));
             return 1u;
         },
         [&] { return register_frame(shared); }, 17, 1, 0},
        {"33rd register within the window", 60000,
         [&](ServerHarness& h) {
             // Registering the same key 32 times adds one registration but spends 32 places in the
             // rate window. The 33rd gets no answer at all, though peer 2 holds the key: a frame
             // over the rate is dropped, unlike one that meets a full table.
             h.join(2), h.register_key(2, shared);
             h.join(1);
             for (int i = 0; i < 32; ++i) h.register_key(1, shared);
             return 1u;
         },
         [&] { return register_frame(shared); }, 2, -1, 0},
        {"register after 32 registers and take-backs within the window", 60000,
         [&](ServerHarness& h) {
             h.join(2), h.register_key(2, shared);
             h.join(1);
             // Sixteen rounds of a register and a take-back make 32 frames, which shows that both
             // kinds draw on one rate budget. Peer 1 ends up holding nothing, so the one
             // registration left is peer 2's.
             for (int i = 0; i < 16; ++i) {
                 h.register_key(1, key_n(50));
                 h.deliver(1, write_key_frame(Kind::TakeBack, key_n(50)));
             }
             return 1u;
         },
         [&] { return register_frame(shared); }, 1, -1, 0},
        {"4097th key of the server", 1000,
 fill_server,
         [&] { return register_frame(key_n(999999)); }, 4096, -1, 0},
        {"new holder of a key when the server is full", 1000,
 fill_server,
         [&] { return register_frame(key_n(16)); }, 4097, 1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RendezvousConfig config = server_config();
        config.rate_window_ms = row.rate_window_ms;
        ServerHarness h(config);
        const uint32_t last = row.fill(h);
        // sent() returns the whole history, so the length taken here separates the frames that
        // filling caused from those caused by the last request.
        const size_t sent_before = h.net.sent().size();
        h.deliver(last, row.last());
        EXPECT_EQ(h.service.registrations(), row.registrations_after);
        size_t told_back_frames = 0;
        size_t others_told = 0;
        // Stays at -1 unless a told-of frame reaches the requester, which keeps "no answer" apart
        // from "an answer that lists nobody".
        int listed = -1;
        const std::vector<testing::SentFrame> sent = h.net.sent();
        for (size_t i = sent_before; i < sent.size(); ++i) {
            // The kind of a frame is its second byte. Other kinds, such as greetings, are skipped,
            // because the rows count told-of frames.
            if (sent[i].bytes[1] != static_cast<uint8_t>(Kind::ToldOf)) continue;
            if (sent[i].to == id_of(last)) {
                ++told_back_frames;
                listed = static_cast<int>(told_in(sent[i].bytes).size());
            } else {
                ++others_told;
            }
        }
        // A second frame to the requester would overwrite the listed count unnoticed, so their
        // number is bounded as well.
        EXPECT_LE(told_back_frames, 1u);
        EXPECT_EQ(listed, row.told_back);
        EXPECT_EQ(others_told, row.others_told);
    }
}

TEST(RendezvousServerTest, RegistrationsAreAcceptedAgainOnceTheRateWindowHasPassed) {
    RendezvousConfig config = server_config();
    // Short enough to wait out in the test, but the 33 registers below must all fall inside it for
    // the last one to be refused.
    config.rate_window_ms = 100;
    ServerHarness h(config);
    // Peer 2 is there so that each accepted register of peer 1 has a holder to report. The number
    // of told-of frames then equals the number of accepted registers.
    h.join(2), h.register_key(2, key_n(1));
    h.join(1);
    for (int i = 0; i < 33; ++i) h.register_key(1, key_n(1));
    // Of the 33 registers 32 are answered. The registration count could not show this, since
    // repeats of one key leave it at 2 either way.
    EXPECT_EQ(h.net.sent_to(id_of(1), Kind::ToldOf).size(), 32u);
    // Longer than the 100 ms window, so the earlier registers no longer count and the next one
    // brings the answers from 32 to 33.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    h.register_key(1, key_n(1));
    EXPECT_EQ(h.net.sent_to(id_of(1), Kind::ToldOf).size(), 33u);
    EXPECT_EQ(h.service.registrations(), 2u);
}

TEST(RendezvousServerTest, HoldersAreToldOfEachOtherOnlyWhenARegistrationIsNew) {
    ServerHarness h;
    h.join(1), h.join(2);
    h.register_key(1, key_n(1));
    EXPECT_TRUE(h.net.sent_to(id_of(1), Kind::ToldOf).empty()) << "alone under the key";
    h.register_key(2, key_n(1));
    ASSERT_EQ(h.net.sent_to(id_of(2), Kind::ToldOf).size(), 1u);
    const std::vector<ToldPeer> told = told_in(h.net.sent_to(id_of(2), Kind::ToldOf)[0]);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].id, id_of(1));
    // The server passes on the addresses the network reported for the peer. A register frame is
    // made from a key alone and carries none.
    EXPECT_EQ(told[0].addresses, peer_at(1).addresses);
    ASSERT_EQ(h.net.sent_to(id_of(1), Kind::ToldOf).size(), 1u);
    EXPECT_EQ(told_in(h.net.sent_to(id_of(1), Kind::ToldOf)[0])[0].id, id_of(2));
    // Registering again (as every client does periodically) tells only the registrant.
    h.register_key(2, key_n(1));
    EXPECT_EQ(h.net.sent_to(id_of(2), Kind::ToldOf).size(), 2u);
    EXPECT_EQ(h.net.sent_to(id_of(1), Kind::ToldOf).size(), 1u);
    EXPECT_TRUE(h.service.shares_key(id_of(1), id_of(2)));
    // Peer 3 is connected but sits under another key, while peer 4 below never joined. Both cases
    // must read as not sharing, the unknown peer without an error.
    h.join(3), h.register_key(3, key_n(2));
    EXPECT_FALSE(h.service.shares_key(id_of(1), id_of(3)));
    EXPECT_FALSE(h.service.shares_key(id_of(1), id_of(4)));
    // Taken back, the key no longer joins them.
    h.deliver(2, write_key_frame(Kind::TakeBack, key_n(1)));
    EXPECT_FALSE(h.service.shares_key(id_of(1), id_of(2)));
    // What remains is key 1 held by peer 1 and key 2 held by peer 3. The take-back removed peer
    // 2's entry and left the other holder in place.
    EXPECT_EQ(h.service.registrations(), 2u);
}

TEST(RendezvousServerTest, WatchesAreBoundedAndAnswered) {
    const KeyHash a = key_n(1), b = key_n(2);
    struct Row {
        const char* name;
        std::vector<KeyHash> watch;
        size_t watches_before;  // earlier watch frames of {b} inside the window
        std::vector<WatchCount> answer;  // to the last frame; empty: must be an empty answer
        // Kept apart from the answer because an answer with no counts and no answer at all would
        // otherwise look the same in the table.
        bool answered;
    } rows[] = {
        {"counts the other holders", {a, b}, 0, {{a, 2}, {b, 0}}, true},
        {"a hash listed three times counts once", {a, a, a}, 0, {{a, 2}}, true},
        {"an empty watch is answered empty", {}, 0, {}, true},
        {"the fifth watch frame within the window is ignored", {a}, 4, {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ServerHarness h;
        // The watcher (1) holds a itself, as do 2 and 3.
        for (uint32_t i = 1; i <= 3; ++i) h.join(i), h.register_key(i, a);
        // These frames use up the watch rate for the window. In the last row there are four of
        // them, so the frame under test is the fifth.
        for (size_t i = 0; i < row.watches_before; ++i) h.deliver(1, write_watch({b}));
        // Drops the answers to the earlier watches and the frames from the registrations, so that
        // what is counted next belongs to the last watch frame.
        h.net.clear();
        h.deliver(1, write_watch(row.watch));
        const std::vector<Bytes> answers = h.net.sent_to(id_of(1), Kind::WatchAnswer);
        ASSERT_EQ(answers.size(), row.answered ? 1u : 0u);
        if (row.answered) {
            EXPECT_EQ(answer_in(answers[0]), row.answer);
        } else {
            // The earlier watch of b stays in force: a new holder of b is noticed.
            h.join(4), h.register_key(4, b);
            // Notices of changed counts come some time after the change, not from within the
            // delivery, so the test waits. Had the ignored frame replaced the watch of b with one
            // of a, nothing would come and the wait would fail.
            ASSERT_TRUE(wait_until([&] { return !h.net.sent_to(id_of(1), Kind::WatchAnswer).empty(); }));
            const std::vector<Bytes> notices = h.net.sent_to(id_of(1), Kind::WatchAnswer);
            ASSERT_EQ(notices.size(), 1u);
            // Peer 1 does not hold b, so nothing is subtracted and the new holder makes the count
            // 1.
            EXPECT_EQ(answer_in(notices[0]), (std::vector<WatchCount>{{b, 1}}));
        }
    }
}

TEST(RendezvousServerTest, WatchLimitsPerKeyAndInAll) {
    RendezvousConfig config = server_config();
    // Small bounds let three peers reach both. A pair of one watcher and one key counts once
    // toward max_watches, so peer 1 uses 1 of the 4 and peer 2 uses 2.
    config.max_watchers_per_key = 2;
    config.max_watches = 4;
    ServerHarness h(config);
    for (uint32_t i = 1; i <= 3; ++i) h.join(i);
    h.deliver(1, write_watch({key_n(1)}));
    h.deliver(2, write_watch({key_n(1), key_n(2)}));
    h.net.clear();
    // Key 1 has its two watchers and only one pair is left in all.
    h.deliver(3, write_watch({key_n(1), key_n(3), key_n(4)}));
    const std::vector<Bytes> answers = h.net.sent_to(id_of(3), Kind::WatchAnswer);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answer_in(answers[0]), (std::vector<WatchCount>{{key_n(3), 0}}));
}

// A closing holder takes its keys with it, and each watcher hears once, with
// every count that changed.
TEST(RendezvousServerTest, ClosingSendsEachWatcherOneAnswerWithItsNewCounts) {
    ServerHarness h;
    for (uint32_t i = 1; i <= 4; ++i) h.join(i);
    // Two holders of two keys make 4 registrations. Closing peer 1 therefore leaves 2, and each
    // watched count falls from 2 to 1.
    for (uint32_t i : {1u, 2u}) {
        h.register_key(i, key_n(1));
        h.register_key(i, key_n(2));
    }
    h.deliver(3, write_watch({key_n(1), key_n(2)}));
    h.deliver(4, write_watch({key_n(2)}));
    h.net.clear();
    h.net.close(id_of(1));
    EXPECT_EQ(h.service.registrations(), 2u);
    // Both watchers are waited for before either is inspected, since the notices need not arrive
    // together. The sizes checked next show that the two changes of peer 3's keys came in one
    // frame.
    ASSERT_TRUE(wait_until([&] {
        return !h.net.sent_to(id_of(3), Kind::WatchAnswer).empty() && !h.net.sent_to(id_of(4), Kind::WatchAnswer).empty();
    }));
    const std::vector<Bytes> to3 = h.net.sent_to(id_of(3), Kind::WatchAnswer);
    ASSERT_EQ(to3.size(), 1u);
    EXPECT_EQ(answer_in(to3[0]), (std::vector<WatchCount>{{key_n(1), 1}, {key_n(2), 1}}));
    const std::vector<Bytes> to4 = h.net.sent_to(id_of(4), Kind::WatchAnswer);
    ASSERT_EQ(to4.size(), 1u);
    EXPECT_EQ(answer_in(to4[0]), (std::vector<WatchCount>{{key_n(2), 1}}));
    EXPECT_TRUE(h.net.sent_to(id_of(2), Kind::WatchAnswer).empty()) << "holders are not told who left";
    // A watcher that closes is forgotten: the next change tells only the other.
    h.net.close(id_of(4));
    h.net.clear();
    h.net.close(id_of(2));
    ASSERT_TRUE(wait_until([&] { return !h.net.sent_to(id_of(3), Kind::WatchAnswer).empty(); }));
    EXPECT_EQ(h.net.sent_to(id_of(3), Kind::WatchAnswer).size(), 1u);
    EXPECT_TRUE(h.net.sent_to(id_of(4), Kind::WatchAnswer).empty());
    EXPECT_EQ(h.service.registrations(), 0u);
}

TEST(RendezvousServerTest, AMovedHolderIsToldToTheOthersWithItsNewAddress) {
    ServerHarness h;
    for (uint32_t i = 1; i <= 3; ++i) h.join(i), h.register_key(i, key_n(1));
    h.join(4);  // no registrations: its move does nothing
    h.net.clear();
    // The same id with port 4444 instead of 4000. Peer 4 shares no key with anyone, so nobody has
    // a use for the news and no frame may go out.
    h.net.move(peer_at(4, 4444));
    EXPECT_TRUE(h.net.sent().empty());
    PeerInfo moved = peer_at(1, 5555);
    h.net.move(moved);
    for (uint32_t other : {2u, 3u}) {
        const std::vector<Bytes> frames = h.net.sent_to(id_of(other), Kind::Moved);
        ASSERT_EQ(frames.size(), 1u);
        const std::vector<ToldPeer> told = told_in(frames[0]);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].id, id_of(1));
        // The first address in the list is the new one, port 5555, because a receiver dials the
        // addresses it is told.
        EXPECT_EQ(told[0].addresses.front(), *moved.address);
    }
    // The mover gets a Moved frame too, listing its two fellow holders, so both ends of each pair
    // learn of the other at the same time.
    const std::vector<Bytes> back = h.net.sent_to(id_of(1), Kind::Moved);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(told_in(back[0]).size(), 2u);
}

// A peer on a UDP link from `host`:4000.
PeerInfo peer_from(uint32_t n, const char* host) {
    PeerInfo info = peer_at(n);
    const Address address = Address::from_host_port(host, 4000);
    info.addresses = {address};
    info.address = address;
    return info;
}

// The peers of one source (an IPv4 address, an IPv6 /64) share its budgets
// whatever identities they bring; other sources, and the source again once
// its peers let go, still get in.
TEST(RendezvousServerTest, PeersOfOneSourceShareItsBudgets) {
    struct Case {
        const char* name;
        const char* first;
        const char* second;  // the first's source
        const char* other;
    } cases[] = {
        {"IPv4 address", "127.0.0.5", "127.0.0.5", "127.0.0.6"},
        {"IPv6 /64", "2001:db8::1", "2001:db8::ffff:2", "2001:db8:0:1::1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RendezvousConfig config = server_config();
        // Both budgets are far below the limits per peer, so a refusal in this test can come from
        // the source's budget alone. Peers 1, 2 and 3 are one source and peer 4 is the other.
        config.max_keys_per_address = 4;
        config.max_watches_per_address = 5;
        ServerHarness h(config);
        h.net.connect(peer_from(1, c.first));
        h.net.connect(peer_from(2, c.second));
        h.net.connect(peer_from(3, c.second));
        h.net.connect(peer_from(4, c.other));
        h.register_key(4, key_n(5));
        // Two keys each for peers 1 and 2 spend the source's 4. With peer 4's key 5 the server
        // holds 5 registrations.
        h.register_key(1, key_n(1)), h.register_key(1, key_n(2));
        h.register_key(2, key_n(3)), h.register_key(2, key_n(4));
        EXPECT_EQ(h.service.registrations(), 5u);
        h.net.clear();
        // Peer 3 holds nothing itself and is refused for what peers 1 and 2 hold. As with the
        // other table limits it is told of the holder, and that holder, peer 4, does not hear of
        // it.
        h.register_key(3, key_n(5));
        EXPECT_EQ(h.service.registrations(), 5u) << "the source holds its 4 keys";
        ASSERT_EQ(h.net.sent_to(id_of(3), Kind::ToldOf).size(), 1u) << "refused, but told of the holders";
        EXPECT_TRUE(h.net.sent_to(id_of(4), Kind::ToldOf).empty());
        h.register_key(4, key_n(6));
        EXPECT_EQ(h.service.registrations(), 6u) << "another source has its own budget";
        // The source goes from 4 keys to 3, so the register that was just refused now succeeds and
        // the source is full again.
        h.deliver(1, write_key_frame(Kind::TakeBack, key_n(1)));
        h.register_key(3, key_n(5));
        EXPECT_TRUE(h.service.shares_key(id_of(3), id_of(4))) << "a key taken back frees its place";

        // Reads the newest answer, since peers 1 and 2 replace their watches below and older
        // answers remain in the history.
        const auto answered = [&](uint32_t n) {
            const std::vector<Bytes> answers = h.net.sent_to(id_of(n), Kind::WatchAnswer);
            return answers.empty() ? std::vector<WatchCount>{} : answer_in(answers.back());
        };
        h.deliver(1, write_watch({key_n(10), key_n(11), key_n(12)}));
        // Peer 1 has used 3 of the source's 5 places, so keys 13 and 14 fit and 15 does not.
        h.deliver(2, write_watch({key_n(13), key_n(14), key_n(15)}));
        EXPECT_EQ(answered(2).size(), 2u) << "the source's fifth watch is the last";
        h.deliver(4, write_watch({key_n(13), key_n(14), key_n(15)}));
        EXPECT_EQ(answered(4).size(), 3u);
        // Peer 1 shrinks from 3 keys to 1. Peer 2's new list then gets 4 places, 5 in all, which
        // works because its own old 2 are given back before the new ones are counted.
        h.deliver(1, write_watch({key_n(10)}));
        h.deliver(2, write_watch({key_n(13), key_n(14), key_n(15), key_n(16)}));
        EXPECT_EQ(answered(2).size(), 4u) << "a replaced watch gives its places back";
        // Closing peers 2 and 3 leaves the source with key 2 alone, and the server with 3
        // registrations counting peer 4's two. Keys 7, 8 and 9 then bring the source to its 4 and
        // the server to 6.
        h.net.close(id_of(2));
        h.net.close(id_of(3));
        h.register_key(1, key_n(7)), h.register_key(1, key_n(8)), h.register_key(1, key_n(9));
        EXPECT_EQ(h.service.registrations(), 6u) << "a closed peer's keys are freed";
        // Five keys take the source's whole budget. This fits because peer 2's four places went
        // with its link and peer 1's old watch is replaced.
        h.deliver(1, write_watch({key_n(10), key_n(11), key_n(12), key_n(13), key_n(14)}));
        EXPECT_EQ(answered(1).size(), 5u) << "and its watches";
    }
}

// A register and take-back loop moves a watched count as fast as the holders
// can: the watchers hear the latest counts at most once a period.
TEST(RendezvousServerTest, WatchersHearTheLatestCountsOncePerPeriod) {
    ServerHarness h;
    const KeyHash key = key_n(1);
    // The watchers hold nothing themselves, so each of them is owed the same count. Their first
    // answers are removed by the clear below.
    for (uint32_t w = 100; w < 104; ++w) h.join(w), h.deliver(w, write_watch({key}));
    for (uint32_t p = 1; p <= 8; ++p) h.join(p);
    h.net.clear();
    // Taken before the first change, so the time measured later covers each notice counted at the
    // end.
    const int64_t started = steady_now_ns();
    // 16 registers and 15 take-backs each: within every holder's window.
    for (int round = 0; round < 16; ++round) {
        for (uint32_t p = 1; p <= 8; ++p) {
            h.register_key(p, key);
            // The take-back is left out in the last round, so the run ends with all 8 peers
            // holding the key and a known final count.
            if (round < 15) h.deliver(p, write_key_frame(Kind::TakeBack, key));
        }
    }
    // An empty list stands for "nothing heard yet" and differs from the settled answer, so the
    // wait goes on.
    const auto latest = [&](uint32_t w) {
        const std::vector<Bytes> answers = h.net.sent_to(id_of(w), Kind::WatchAnswer);
        return answers.empty() ? std::vector<WatchCount>{} : answer_in(answers.back());
    };
    const std::vector<WatchCount> settled{{key, 8}};
    ASSERT_TRUE(wait_until([&] {
        for (uint32_t w = 100; w < 104; ++w)
            if (latest(w) != settled) return false;
        return true;
    }));
    // Whole periods since the start, with one more allowed for the part period: after 2.5 periods
    // the division gives 2 and up to 3 answers pass. Measured after the wait, when the counts have
    // settled and no further change is due.
    const int64_t periods = (steady_now_ns() - started) / (Rendezvous::kWatchAnswerPeriodMs * 1'000'000);
    for (uint32_t w = 100; w < 104; ++w) {
        SCOPED_TRACE(w);
        EXPECT_LE(h.net.sent_to(id_of(w), Kind::WatchAnswer).size(), static_cast<size_t>(periods + 1))
            << "of " << 8 * 31 << " changes";
    }
}

// The server's own forward check asks again whenever a peer lets go of a key.
TEST(RendezvousServerTest, DroppedKeysAreReportedPerPeer) {
    RendezvousConfig config = server_config();
    // Put together by hand because the handler has to be added before the start, and ServerHarness
    // starts the service in its constructor.
    Rendezvous service(config);
    FakePeerNetwork net(id_of(0xFFFFFF));
    std::vector<PeerId> dropped;
    std::mutex dropped_mutex;
    service.add_keys_dropped_handler([&](const PeerId& peer) {
        // The lock lets the handler run on another thread than the one that reads the list at the
        // end.
        std::lock_guard lock(dropped_mutex);
        dropped.push_back(peer);
    });
    net.attach(service);
    service.start();
    for (uint32_t i = 1; i <= 3; ++i) net.connect(peer_at(i));
    net.deliver(id_of(1), register_frame(key_n(1)));
    net.deliver(id_of(2), register_frame(key_n(1)));
    net.deliver(id_of(1), write_key_frame(Kind::TakeBack, key_n(2)));  // never held: nothing dropped
    net.deliver(id_of(1), write_key_frame(Kind::TakeBack, key_n(1)));
    net.close(id_of(3));  // held nothing
    net.close(id_of(2));
    std::lock_guard lock(dropped_mutex);
    // One report for the take-back and one for the close, in that order. Letting go of a key that
    // was never held, or closing with none, reports nothing. The list is read without waiting, so
    // the reports must have been made by the time deliver and close return.
    EXPECT_EQ(dropped, (std::vector<PeerId>{id_of(1), id_of(2)}));
}

// A client that greets a server as if it were one is never passed on as a
// server; a server this node trusts is, to every peer at its next registration.
TEST(RendezvousServerTest, OnlyTrustedServersReachTheServerList) {
    ServerHarness h;
    h.join(1), h.join(2);
    // Peer 2 was never marked, so its hello changes nothing: it is no server, and peer 1's
    // registration brings no server list.
    h.deliver(2, write_hello());
    h.register_key(1, key_n(1));
    EXPECT_TRUE(h.net.sent_to(id_of(1), Kind::ServerList).empty());
    EXPECT_FALSE(h.service.is_server(id_of(2)));
    h.join(3);
    // Marked by id before the hello. The list below names peer 3's link address and not peer 2's,
    // although both said hello.
    h.service.mark_server(id_of(3));
    h.deliver(3, write_hello());
    EXPECT_TRUE(h.service.is_server(id_of(3)));
    // Registering is what delivers the list, and the second register shows that a server already
    // passed on to a peer is not sent to it again.
    h.register_key(1, key_n(1));
    h.register_key(1, key_n(1));
    const std::vector<Bytes> lists = h.net.sent_to(id_of(1), Kind::ServerList);
    ASSERT_EQ(lists.size(), 1u) << "once per new server";
    const std::optional<rendezvous::Frame> frame = read_frame(ByteView(lists[0].data(), lists[0].size()));
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(read_address_list(frame->payload), std::optional(std::vector<Address>{*peer_at(3).address}));
    EXPECT_TRUE(h.net.sent_to(id_of(3), Kind::ServerList).empty()) << "not told of itself";
}

TEST(RendezvousServerTest, EveryPeerIsGreetedAndClientKindsAreDroppedInTheClientRole) {
    ServerHarness h;
    h.join(1);
    EXPECT_EQ(h.net.sent_to(id_of(1), Kind::Hello).size(), 2u) << "connected, then identified";

    FakePeerNetwork net(id_of(0xFFFFFF));
    // A default configuration has neither the server role nor anything to do as a client.
    Rendezvous client{RendezvousConfig{}};
    net.attach(client);
    client.start();
    net.connect(peer_at(1));
    net.deliver(id_of(1), register_frame(key_n(1)));
    net.deliver(id_of(1), write_watch({key_n(1)}));
    EXPECT_EQ(client.registrations(), 0u);
    // Nothing was cleared since the connection, so this also shows that the client role sends no
    // hello of its own when a peer connects, and gives no refusal to the frames it drops.
    EXPECT_TRUE(net.sent().empty());
}

// --- client role -------------------------------------------------------------

const Address kServerAddress = Address::from_host_port("127.0.0.1", 7700);

RendezvousConfig client_config() {
    RendezvousConfig config;
    config.servers = {ServerSpec{"127.0.0.1", 7700}};
    config.keys = {"room"};
    config.watch = {"friend"};
    return config;
}

// Sets both the address of the link and the list of addresses to the given one, so the peer really
// is at that place and does not merely claim it.
PeerInfo server_peer(uint32_t n, Address at) {
    PeerInfo info = peer_at(n);
    info.addresses = {at};
    info.address = at;
    return info;
}

struct ClientHarness {
    explicit ClientHarness(RendezvousConfig config = client_config()) : service(std::move(config)) {
        // Added before the start, and it writes to a member declared ahead of the service, which
        // is therefore still there while the service is being destroyed.
        service.add_server_up_handler([this](const PeerId& id) { server_up.add(id); });
        net.attach(relay);
        net.attach(service);
        service.start();
        // The first pass dials the configured server; its slot is resolved then.
        EXPECT_TRUE(wait_until([&] { return !net.dials().empty(); }));
    }
    // Stops the service while the network, the relay and the call log still exist, so its thread
    // cannot reach them later.
    ~ClientHarness() { service.stop(); }

    FakePeerNetwork net{id_of(0xFFFFFF)};
    testing::FakeRelayService relay;
    testing::CallLog server_up;
    Rendezvous service;
};

// A hostile peer that greets this node as a server, or names peers for it to
// dial, is not heard: it learns no key hash, no watched key, and makes this
// node dial nothing.
TEST(RendezvousClientTest, APeerThatIsNotAServerChangesNothing) {
    struct Row {
        const char* name;
        PeerInfo stranger;
    } rows[] = {
        {"a stranger", peer_at(9)},
        {"a stranger claiming the server's address", [] {
             PeerInfo p = peer_at(9);
             // The server's address is put first among those the peer claims, while its link still
             // comes from 127.0.0.9. Trust must follow the link.
             p.addresses.insert(p.addresses.begin(), kServerAddress);
             return p;
         }()},
        {"a stranger on a relayed link", [] {
             PeerInfo p = peer_at(9);
             // Without a link address there is nothing to compare with the slot, and that must not
             // count as a match.
             p.address.reset();
             p.transport = 2;
             return p;
         }()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ClientHarness h;
        h.net.connect(row.stranger);
        h.net.clear();
        PeerInfo victim = peer_at(20);
        h.net.deliver(row.stranger.id, write_hello());
        h.net.deliver(row.stranger.id, write_hello());
        // The snapshot maps ids to what is known of the peers. The list writer takes the ids to
        // send and looks up their addresses in it.
        rendezvous::PeerSnapshot snapshot{{victim.id, victim}};
        h.net.deliver(row.stranger.id, write_peer_list(Kind::ToldOf, {victim.id}, snapshot));
        h.net.deliver(row.stranger.id, write_peer_list(Kind::Moved, {victim.id}, snapshot));
        h.net.deliver(row.stranger.id, write_watch_answer({{key_hash("friend"), 7}}));
        EXPECT_TRUE(h.net.sent().empty());
        // The slot may be dialed again at any moment, so the test checks where the dials go and
        // not that there are none.
        for (const testing::DialRecord& d : h.net.dials()) EXPECT_EQ(d.address, kServerAddress) << "only the slot";
        EXPECT_FALSE(h.service.is_server(row.stranger.id));
        EXPECT_TRUE(h.service.servers().empty());
        EXPECT_EQ(h.service.key_holder("friend"), 0u);
        // Gives work on another thread a moment to show up, as the two checks that follow are
        // about calls that must not happen.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(h.server_up.calls().empty());
        EXPECT_TRUE(h.relay.reached.calls().empty());
    }
}

TEST(RendezvousClientTest, AServerAtItsSlotOrMarkedIsGreetedWithKeysAndWatch) {
    struct Row {
        const char* name;
        PeerInfo server;
        bool mark;
        size_t server_up_calls;  // a server known by address is not announced
    } rows[] = {
        {"at the configured slot", server_peer(1, kServerAddress), false, 0},
        {"marked, anywhere", peer_at(2), true, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ClientHarness h;
        // Marking comes before the connection here, so the server is already trusted when its
        // hello arrives.
        if (row.mark) h.service.mark_server(row.server.id);
        h.net.connect(row.server);
        EXPECT_TRUE(h.service.is_server(row.server.id));
        h.net.deliver(row.server.id, write_hello());
        EXPECT_EQ(h.net.sent_to(row.server.id, Kind::Register),
                  std::vector<Bytes>{write_key_frame(Kind::Register, key_hash("room"))});
        EXPECT_EQ(h.net.sent_to(row.server.id, Kind::Watch), std::vector<Bytes>{write_watch({key_hash("friend")})});
        h.net.deliver(row.server.id, write_hello());
        EXPECT_EQ(h.net.sent_to(row.server.id, Kind::Register).size(), 2u) << "each hello registers again";
        // Checked after the second hello, so the marked server is announced once and not once per
        // hello.
        EXPECT_EQ(h.server_up.calls().size(), row.server_up_calls);
    }
}

// Discovery vouches for a server after its link is up, and the server says
// hello once per link: the hello it sent before is heard when it is marked,
// unless that link has gone since.
TEST(RendezvousClientTest, AHelloHeardBeforeTheServerWasMarkedCountsOnceMarked) {
    struct Row {
        const char* name;
        bool hello_before;
        bool reconnect_before_mark;
        bool greeted;
    } rows[] = {
        {"hello, then marked", true, false, true},
        {"no hello yet", false, false, false},
        {"hello on a link that went away", true, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ClientHarness h;
        const PeerInfo server = peer_at(2);
        h.net.connect(server);
        if (row.hello_before) h.net.deliver(server.id, write_hello());
        EXPECT_TRUE(h.net.sent_to(server.id, Kind::Register).empty()) << "an unvouched peer learns no keys";
        if (row.reconnect_before_mark) {
            // The hello belonged to the old link, so closing must forget it. Marking the server on
            // the new link then finds nothing to answer.
            h.net.close(server.id);
            h.net.connect(server);
        }
        h.service.mark_server(server.id);
        // servers() lists those that were heard saying hello, not each one marked: with no hello
        // it stays empty even though the peer is now trusted.
        EXPECT_EQ(h.service.servers() == std::vector<PeerId>{server.id}, row.greeted);
        EXPECT_EQ(h.net.sent_to(server.id, Kind::Register).size(), row.greeted ? 1u : 0u);
        EXPECT_EQ(h.server_up.calls().size(), row.greeted ? 1u : 0u);
        // Marking uses up the remembered hello. If it were kept, this second mark would register
        // the keys a second time.
        h.service.mark_server(server.id);
        EXPECT_EQ(h.net.sent_to(server.id, Kind::Register).size(), row.greeted ? 1u : 0u) << "heard once";
    }
}

// Strangers greeting in numbers are remembered only up to a bound.
TEST(RendezvousClientTest, UnheardHellosAreBounded) {
    ClientHarness h;
    // One more than can be remembered, so that exactly one hello finds no room.
    const size_t strangers = Rendezvous::kMaxUnheardHellos + 1;
    for (size_t i = 0; i < strangers; ++i) {
        const PeerInfo p = peer_at(static_cast<uint32_t>(100 + i));
        h.net.connect(p);
        h.net.deliver(p.id, write_hello());
    }
    const PeerInfo first = peer_at(100);
    const PeerInfo last = peer_at(static_cast<uint32_t>(100 + strangers - 1));
    h.service.mark_server(first.id);
    h.service.mark_server(last.id);
    // Both are marked and trusted, but the first one's hello was kept and the last one's was not.
    // A full table turns new hellos away and does not push out old ones.
    EXPECT_EQ(h.service.servers(), std::vector<PeerId>{first.id}) << "the hello past the bound was forgotten";
}

TEST(RendezvousClientTest, TheKeysChangeWithTheServersThatSaidHello) {
    ClientHarness h;
    h.net.connect(server_peer(1, kServerAddress));
    h.net.deliver(id_of(1), write_hello());
    h.net.clear();
    h.service.set_keys({"room"});
    EXPECT_TRUE(h.net.sent().empty()) << "the same keys send nothing";
    // "room" was registered already and is not sent again, and each of the two entries "a" is
    // sent, which makes 2 frames. The next hello sends the whole list, 3 frames.
    h.service.set_keys({"a", "a", "room"});
    EXPECT_EQ(h.net.sent_to(id_of(1), Kind::Register).size(), 2u) << "each new text, a duplicate too";
    h.net.clear();
    h.net.deliver(id_of(1), write_hello());
    EXPECT_EQ(h.net.sent_to(id_of(1), Kind::Register).size(), 3u) << "duplicates stay listed";
    h.net.clear();
    // Two entries go, one "a" and "room", but the text "a" is still wanted, so "room" alone is
    // taken back.
    h.service.set_keys({"a"});
    EXPECT_EQ(h.net.sent_to(id_of(1), Kind::TakeBack),
              std::vector<Bytes>{write_key_frame(Kind::TakeBack, key_hash("room"))});
    EXPECT_TRUE(h.net.sent_to(id_of(1), Kind::Register).empty());
    h.net.clear();
    std::vector<std::string> many;
    // The remainder makes 550 different texts, and the last 50 of the 600 repeat the first. That
    // is more than one watch may carry.
    for (int i = 0; i < 600; ++i) many.push_back("friend " + std::to_string(i % 550));
    h.service.watch_keys(many);
    const std::vector<Bytes> watch = h.net.sent_to(id_of(1), Kind::Watch);
    ASSERT_EQ(watch.size(), 1u);
    // Four bytes ahead of the hashes and 32 for each of 512, so 16388 in all: the list is cut at
    // 512 keys.
    EXPECT_EQ(watch[0].size(), 4u + 32u * 512u);
    h.net.clear();
    h.service.watch_keys(many);
    EXPECT_TRUE(h.net.sent().empty());
    h.service.watch_keys({});
    // Ending a watch still takes a frame, one without keys, because a server keeps the last watch
    // until another replaces it.
    EXPECT_EQ(h.net.sent_to(id_of(1), Kind::Watch), std::vector<Bytes>{write_watch({})});
}

// A told-of peer is dialed over UDP at every address; the one that comes up
// in time is left alone, the other goes to the relay at its due time.
TEST(RendezvousClientTest, AToldOfPeerThatDoesNotComeUpGoesToTheRelayAtItsDueTime) {
    RendezvousConfig config = client_config();
    config.told_wait_ms = 300;
    ClientHarness h(config);
    const PeerInfo server = server_peer(1, kServerAddress);
    h.net.connect(server);
    h.net.connect(peer_at(5));
    PeerInfo unreachable = peer_at(20);
    // A second address for the same peer, so it takes two dials, yet it must reach the relay once.
    unreachable.addresses.push_back(Address::from_host_port("127.0.0.21", 4001));
    const PeerInfo comes_up = peer_at(30);
    const rendezvous::PeerSnapshot snapshot{
        {unreachable.id, unreachable}, {comes_up.id, comes_up}, {id_of(5), peer_at(5)}};
    // Removes the record of the slot's dial as well as the sent frames. The exact comparison of
    // dials below depends on it.
    h.net.clear();
    // Read before the list is delivered, so the measured wait cannot come out shorter than the
    // real one.
    const auto told_at = std::chrono::steady_clock::now();
    h.net.deliver(server.id, write_peer_list(Kind::ToldOf, {unreachable.id, comes_up.id, id_of(5)}, snapshot));
    std::vector<Address> dialed;
    for (const testing::DialRecord& d : h.net.dials()) {
        EXPECT_TRUE(d.over_dial_service);
        dialed.push_back(d.address);
    }
    EXPECT_EQ(dialed, (std::vector<Address>{*unreachable.address, unreachable.addresses[1], *comes_up.address}))
        << "a connected peer is not dialed";
    h.net.connect(comes_up);
    ASSERT_TRUE(h.relay.reached.wait_for_count(1, std::chrono::seconds(5)));
    const auto waited = std::chrono::steady_clock::now() - told_at;
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::seconds(3));
    // Another full waiting time, in which the peer that did come up would reach the relay if
    // connecting had not taken it off the waiting list.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(h.relay.reached.calls(), std::vector<PeerId>{unreachable.id});
}

// A moved peer is dialed even while connected, and at its due time its path
// decides: one still answering is left alone, one long unanswered is relayed.
TEST(RendezvousClientTest, AMovedPeerIsJudgedByItsPathAtItsDueTime) {
    struct Row {
        const char* name;
        // Empty means the network has no figures for the link. The last row shows that a connected
        // peer is then left alone.
        std::optional<PathStats> stats;
        bool relayed;
    } rows[] = {
        {"answering", PathStats{}, false},
        {"unanswered for seconds", [] {
             PathStats stats;
             // Five seconds back on the steady clock, in nanoseconds, the same clock the service
             // measures unanswered time with. An absolute time is fine here, as it just grows
             // older until the row runs.
             stats.unanswered_since = static_cast<uint64_t>(steady_now_ns() - 5'000'000'000);
             return stats;
         }(), true},
        {"connected without stats", std::nullopt, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RendezvousConfig config = client_config();
        config.moved_wait_ms = 50;
        ClientHarness h(config);
        const PeerInfo server = server_peer(1, kServerAddress);
        h.net.connect(server);
        const PeerInfo moved = peer_at(20);
        const PeerInfo gone = peer_at(21);  // not connected: always relayed
        h.net.connect(moved);
        h.net.set_path_stats(moved.id, row.stats);
        h.net.clear();
        // Both peers come in one list and so share a due time. The one that is not connected shows
        // that the pass has run, even in the rows where the moved peer must not be relayed.
        h.net.deliver(server.id, write_peer_list(Kind::Moved, {moved.id, gone.id}, {{moved.id, moved}, {gone.id, gone}}));
        EXPECT_EQ(h.net.dials().size(), 2u) << "a moved peer is dialed though connected";
        ASSERT_TRUE(h.relay.reached.wait_for_count(row.relayed ? 2 : 1, std::chrono::seconds(5)));
        // Both come due in one pass; let it finish before counting.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::vector<PeerId> reached = h.relay.reached.calls();
        EXPECT_EQ(std::count(reached.begin(), reached.end(), moved.id), row.relayed ? 1 : 0);
        EXPECT_EQ(std::count(reached.begin(), reached.end(), gone.id), 1);
    }
}

// Clients sharing a key and a candidate list pick the same servers; two
// candidates on one IP count once.
TEST(RendezvousClientTest, ClientsSharingAKeyChooseTheSameCandidates) {
    RendezvousConfig config;
    config.keys = {"room"};
    config.choose = 2;
    // The first two differ only in port. With one of them left out there are three addresses for
    // two choices, so the clients could disagree if the choice depended on the client.
    for (const char* text : {"127.0.0.11:7700", "127.0.0.11:7701", "127.0.0.12:7700", "127.0.0.13:7700"}) {
        config.candidates.push_back(*ServerSpec::parse(text));
    }
    std::vector<std::vector<Address>> picked;
    for (int client = 0; client < 2; ++client) {
        // Each client has its own id, which must not affect what it picks.
        FakePeerNetwork net(id_of(0xFFFF00 + static_cast<uint32_t>(client)));
        Rendezvous service(config);
        net.attach(service);
        service.start();
        EXPECT_TRUE(wait_until([&] { return net.dials().size() >= 2; }));
        // Stopped before the dials are read, so a further pass cannot add to them.
        service.stop();
        std::vector<Address> dialed;
        for (const testing::DialRecord& d : net.dials()) dialed.push_back(d.address);
        // The same server may have been dialed more than once, and std::unique removes only
        // neighbouring repeats, so the list is sorted first. Which order is used does not matter,
        // as long as both clients get the same one.
        std::sort(dialed.begin(), dialed.end(), [](const Address& a, const Address& b) { return a.to_string() < b.to_string(); });
        dialed.erase(std::unique(dialed.begin(), dialed.end()), dialed.end());
        EXPECT_EQ(dialed.size(), 2u);
        // Of two candidates on one IP the earlier in the list stands for both, so port 7701 must
        // not be dialed.
        EXPECT_EQ(std::count(dialed.begin(), dialed.end(), Address::from_host_port("127.0.0.11", 7701)), 0);
        picked.push_back(dialed);
    }
    EXPECT_EQ(picked[0], picked[1]);
}

TEST(RendezvousClientTest, WithoutADialServiceOrARelayTheNodeDialsAndPunches) {
    RendezvousConfig config = client_config();
    config.told_wait_ms = 50;
    FakePeerNetwork net(id_of(0xFFFFFF));
    testing::FakeHolePunchService punch;
    Rendezvous service(config);
    // Unlike the harness, this passes false to attach and offers a hole punch service in place of
    // a relay. The dials are then expected without the dial service, and a peer that comes due is
    // handed to the punch service.
    net.attach(punch, false);
    net.attach(service, false);
    service.start();
    ASSERT_TRUE(wait_until([&] { return !net.dials().empty(); }));
    const PeerInfo server = server_peer(1, kServerAddress);
    net.connect(server);
    PeerInfo target = peer_at(20);
    net.deliver(server.id, write_peer_list(Kind::ToldOf, {target.id}, {{target.id, target}}));
    ASSERT_TRUE(punch.punched.wait_for_count(1, std::chrono::seconds(5)));
    EXPECT_EQ(punch.punched.calls(), std::vector<PeerId>{target.id});
    const std::vector<testing::DialRecord> dials = net.dials();
    // The slot's own dial is in the record too, so the test looks for the target's dial among them
    // instead of comparing the whole list.
    EXPECT_TRUE(std::any_of(dials.begin(), dials.end(), [&](const testing::DialRecord& d) {
        return d.address == *target.address && !d.over_dial_service;
    }));
    service.stop();
}

TEST(RendezvousClientTest, RelayingAtOnceDialsNothing) {
    RendezvousConfig config = client_config();
    config.relay_at_once = true;
    ClientHarness h(config);
    const PeerInfo server = server_peer(1, kServerAddress);
    h.net.connect(server);
    h.net.clear();
    PeerInfo target = peer_at(20);
    h.net.deliver(server.id, write_peer_list(Kind::ToldOf, {target.id}, {{target.id, target}}));
    ASSERT_TRUE(h.relay.reached.wait_for_count(1, std::chrono::seconds(2)));
    // Dials to the configured slot may still happen, so just the target's address is ruled out.
    for (const testing::DialRecord& d : h.net.dials()) EXPECT_NE(d.address, *target.address);
}

// The waiting table does not grow without bound however many peers a server names.
TEST(RendezvousClientTest, AServerNamingThousandsOfPeersFillsABoundedTable) {
    RendezvousConfig config = client_config();
    // A minute's wait keeps entries from coming due during the test and making room for others.
    config.told_wait_ms = 60000;
    ClientHarness h(config);
    const PeerInfo server = server_peer(1, kServerAddress);
    h.net.connect(server);
    h.net.clear();
    uint32_t next = 100;
    // 40 frames of 64 peers name 2560 different ones, numbers 100 to 2659. Each has one address,
    // so the number of dials equals the number of peers taken in, and one without a place in the
    // table is not dialed either.
    for (int frame = 0; frame < 40; ++frame) {
        std::vector<PeerId> ids;
        rendezvous::PeerSnapshot snapshot;
        for (int i = 0; i < 64; ++i, ++next) {
            ids.push_back(id_of(next));
            snapshot.emplace(id_of(next), peer_at(next));
        }
        h.net.deliver(server.id, write_peer_list(Kind::ToldOf, ids, snapshot));
    }
    EXPECT_EQ(h.net.dials().size(), Rendezvous::kMaxWaiting);
}

// Counts of a watched key from two servers: the larger wins, and when its
// server goes the other's stands. Handlers run with the service free to call.
TEST(RendezvousClientTest, HolderCountsFromTwoServersCombine) {
    RendezvousConfig config = client_config();
    config.servers.push_back(ServerSpec{"127.0.0.2", 7700});
    std::vector<std::pair<std::string, uint64_t>> heard;
    std::mutex heard_mutex;
    Rendezvous service(config);
    FakePeerNetwork net(id_of(0xFFFFFF));
    service.add_watch_handler([&](const std::string& key, uint64_t holders) {
        std::lock_guard lock(heard_mutex);
        // Calls back into the service from inside the handler. This would hang if the service held
        // its own lock while running handlers. The value read must already be the one being
        // announced.
        heard.emplace_back(key, service.key_holder(key));
        EXPECT_EQ(holders, heard.back().second);
    });
    net.attach(service);
    service.start();
    ASSERT_TRUE(wait_until([&] { return net.dials().size() >= 2; }));
    const PeerInfo one = server_peer(1, kServerAddress);
    const PeerInfo two = server_peer(2, Address::from_host_port("127.0.0.2", 7700));
    net.connect(one);
    net.connect(two);
    const KeyHash friend_key = key_hash("friend");
    // The second entry is a key this node does not watch. It must be ignored and not stored, as
    // the later query for it gives 0.
    net.deliver(one.id, write_watch_answer({{friend_key, 2}, {key_hash("stranger"), 9}}));
    net.deliver(two.id, write_watch_answer({{friend_key, 5}}));
    // The first server's count rises from 2 to 3, but the larger count, 5, does not move, so no
    // handler runs. The new 3 is kept all the same and becomes the answer when the other server
    // closes.
    net.deliver(one.id, write_watch_answer({{friend_key, 3}}));
    EXPECT_EQ(service.key_holder("friend"), 5u);
    EXPECT_EQ(service.key_holder("stranger"), 0u);
    net.close(two.id);
    EXPECT_EQ(service.key_holder("friend"), 3u);
    service.stop();
    std::lock_guard lock(heard_mutex);
    EXPECT_EQ(heard, (std::vector<std::pair<std::string, uint64_t>>{{"friend", 2}, {"friend", 5}, {"friend", 3}}));
}

// The told-of handler hears every peer a trusted server names, in told-of
// and moved lists alike, connected ones too, and never this node itself; a
// peer that is no server names nobody.
TEST(RendezvousClientTest, ToldOfHandlersHearWhomATrustedServerNames) {
    FakePeerNetwork net(id_of(0xFFFFFF));
    Rendezvous service(client_config());
    std::mutex heard_mutex;
    std::vector<std::pair<PeerId, PeerId>> heard;
    service.add_told_of_handler([&](const PeerId& server, const PeerId& peer) {
        std::lock_guard lock(heard_mutex);
        heard.emplace_back(server, peer);
    });
    net.attach(service);
    service.start();
    ASSERT_TRUE(wait_until([&] { return !net.dials().empty(); }));
    const PeerInfo server = server_peer(1, kServerAddress);
    const PeerInfo stranger = server_peer(3, Address::from_host_port("127.0.0.3", 7700));
    net.connect(server);
    net.connect(stranger);
    net.connect(peer_at(5));
    // Has the id this node's network was given, so the trusted server's list below names the node
    // to itself.
    const PeerInfo self = peer_at(0xFFFFFF);
    const rendezvous::PeerSnapshot snapshot{
        {id_of(5), peer_at(5)}, {id_of(6), peer_at(6)}, {self.id, self}, {id_of(7), peer_at(7)}};
    // Both kinds of list from a peer at an address that is not configured. They name peer 6, which
    // would appear twice more in the result if they were heard.
    net.deliver(stranger.id, write_peer_list(Kind::ToldOf, {id_of(6)}, snapshot));
    net.deliver(stranger.id, write_peer_list(Kind::Moved, {id_of(6)}, snapshot));
    net.deliver(server.id, write_peer_list(Kind::ToldOf, {id_of(5), id_of(6), self.id}, snapshot));
    net.deliver(server.id, write_peer_list(Kind::Moved, {id_of(7)}, snapshot));
    service.stop();
    std::lock_guard lock(heard_mutex);
    // Reports follow the order of the frames and of the ids within them, peer 5 included though it
    // is connected, with the node's own id left out.
    EXPECT_EQ(heard, (std::vector<std::pair<PeerId, PeerId>>{
                         {server.id, id_of(5)}, {server.id, id_of(6)}, {server.id, id_of(7)}}));
}

// A trusted server's list makes the servers it names trusted where they are.
TEST(RendezvousClientTest, AServerListedByATrustedServerIsHeard) {
    FakePeerNetwork net(id_of(0xFFFFFF));
    Rendezvous service(client_config());
    std::vector<Address> listed;
    // Keeps the latest list, so it still being empty shows that the stranger's list below was not
    // passed to the handler.
    service.add_servers_handler([&](const PeerId&, const std::vector<Address>& others) { listed = others; });
    net.attach(service);
    service.start();
    ASSERT_TRUE(wait_until([&] { return !net.dials().empty(); }));
    const PeerInfo trusted = server_peer(1, kServerAddress);
    const PeerInfo other = server_peer(2, Address::from_host_port("127.0.0.2", 7700));
    const PeerInfo stranger = server_peer(3, Address::from_host_port("127.0.0.3", 7700));
    net.connect(trusted);
    net.connect(other);
    net.connect(stranger);
    net.deliver(stranger.id, *write_server_list({id_of(3)}, {{id_of(3), stranger}}));
    EXPECT_TRUE(listed.empty());
    // Peer 2 is unknown at this point, so its hello brings no keys. After the trusted server has
    // listed its address, the second hello brings exactly one Register.
    net.deliver(other.id, write_hello());
    EXPECT_TRUE(net.sent_to(other.id, Kind::Register).empty());
    net.deliver(trusted.id, *write_server_list({id_of(2)}, {{id_of(2), other}}));
    EXPECT_EQ(listed, std::vector<Address>{*other.address});
    net.deliver(other.id, write_hello());
    EXPECT_EQ(net.sent_to(other.id, Kind::Register).size(), 1u);
    EXPECT_FALSE(service.is_server(stranger.id));

    // However many servers a trusted server lists, only the first few hundred
    // are remembered.
    std::vector<Address> many;
    for (uint32_t frame = 0; frame < 8; ++frame) {
        std::vector<PeerId> ids;
        rendezvous::PeerSnapshot snapshot;
        for (uint32_t i = 0; i < 64; ++i) {
            // Numbers 1000 to 1511 on port 7700, which makes 8 * 64 = 512 listings, more than are
            // remembered.
            const PeerInfo listed_server = peer_at(1000 + frame * 64 + i, 7700);
            ids.push_back(listed_server.id);
            snapshot.emplace(listed_server.id, listed_server);
            many.push_back(*listed_server.address);
        }
        net.deliver(trusted.id, *write_server_list(ids, snapshot));
    }
    // Uses id 40 at an address that was listed for id 1010. That it is heard shows that a listed
    // server is trusted by its address and not by its id.
    const PeerInfo early = server_peer(40, many[10]);
    const PeerInfo late = server_peer(41, many.back());
    for (const PeerInfo& p : {early, late}) {
        net.connect(p);
        net.deliver(p.id, write_hello());
    }
    EXPECT_EQ(net.sent_to(early.id, Kind::Register).size(), 1u);
    EXPECT_TRUE(net.sent_to(late.id, Kind::Register).empty()) << "past the remembered servers";
    service.stop();
}

// The service's own threads: others (the network's, a sanitizer's) may come
// and go while a row runs.
size_t thread_count() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == Rendezvous::kThreadName) ++n;
    }
    return n;
}

TEST(RendezvousLifecycleTest, ClientWorkOrTheServerRoleStartsTheThreadOnlyOnce) {
    RendezvousConfig keys_only;
    keys_only.keys = {"room"};
    RendezvousConfig slot_only;
    slot_only.servers = {ServerSpec{"127.0.0.1", 7700}};
    struct Row {
        const char* name;
        RendezvousConfig config;
        size_t threads;
    } rows[] = {
        {"a client with nothing to do", RendezvousConfig{}, 0},
        {"a server with empty lists", server_config(), 1},
        {"a client with keys and no servers", keys_only, 1},
        {"a client with a server and no keys", slot_only, 1},
    };
    // A sanitizer may start a thread of its own with the first thread made.
    std::thread([] {}).join();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakePeerNetwork net;
        Rendezvous service(row.config);
        net.attach(service);
        // Taken after the service is built and before it starts, so the difference is due to
        // start() alone.
        const size_t before = thread_count();
        service.start();
        // The second start must not add a thread. The count follows with no wait, so the new
        // thread has to carry its name by the time start() returns.
        service.start();
        EXPECT_EQ(thread_count(), before + row.threads);
        service.stop();
        // A second stop, with the thread already gone, must do nothing.
        service.stop();
        EXPECT_EQ(thread_count(), before);
    }
}

// A client with keys and no servers of its own registers with whichever
// trusted server greets it, again every period, and again when a link goes
// unanswered, but not more than once in two seconds for that.
TEST(RendezvousLifecycleTest, KeysAreRegisteredAgainByPeriodAndWhenALinkGoesUnanswered) {
    RendezvousConfig config;
    config.keys = {"room"};
    config.reregister_ms = 200;
    FakePeerNetwork net;
    Rendezvous service(config);
    net.attach(service);
    service.start();
    const PeerInfo server = peer_at(1);
    // With no configured server there is no slot to match, so marking by id is what makes this
    // peer trusted.
    service.mark_server(server.id);
    net.connect(server);
    net.deliver(server.id, write_hello());
    EXPECT_EQ(net.sent_to(server.id, Kind::Register).size(), 1u);
    // One Register came from the hello, so at least two more have to come from the 200 ms period.
    EXPECT_TRUE(wait_until([&] { return net.sent_to(server.id, Kind::Register).size() >= 3; }));
    service.stop();
    service.start();
    EXPECT_TRUE(service.servers().empty()) << "servers are greeted again only when they say hello again";
    service.stop();

    // A minute between rounds keeps the periodic registering out of this half, so a Register seen
    // here comes from the link reports.
    config.reregister_ms = 60000;
    FakePeerNetwork quiet_net;
    Rendezvous quiet(config);
    quiet_net.attach(quiet);
    quiet.start();
    quiet.mark_server(server.id);
    quiet_net.connect(server);
    quiet_net.deliver(server.id, write_hello());
    quiet_net.clear();
    PathStats stats;
    // 100 ms, so four round trips are 400 ms and the limit is the larger value, 1 s. A link
    // unanswered for 300 ms is under it, and one unanswered for 1.5 s is over.
    stats.smoothed_rtt_us = 100000;
    stats.unanswered_since = static_cast<uint64_t>(steady_now_ns() - 300'000'000);
    quiet_net.report_stats(id_of(7), stats);
    EXPECT_TRUE(quiet_net.sent_to(server.id, Kind::Register).empty()) << "not yet the larger of 1 s and four round trips";
    stats.unanswered_since = static_cast<uint64_t>(steady_now_ns() - 1'500'000'000);
    quiet_net.report_stats(id_of(7), stats);
    // Neither reported link is the server's own: trouble on other links is reason enough to
    // register again. This second report comes within two seconds of the first and adds nothing.
    quiet_net.report_stats(id_of(8), stats);
    EXPECT_EQ(quiet_net.sent_to(server.id, Kind::Register).size(), 1u) << "once for both links";
    quiet.stop();
}

TEST(RendezvousLifecycleTest, StopEmptiesTheMeetingTablesAndFramesWaitForTheNextStart) {
    ServerHarness h;
    h.join(1), h.register_key(1, key_n(1));
    EXPECT_EQ(h.service.registrations(), 1u);
    h.service.stop();
    EXPECT_EQ(h.service.registrations(), 0u);
    h.register_key(1, key_n(1));
    EXPECT_EQ(h.service.registrations(), 0u) << "frames are dropped while stopped";
    h.service.start();
    h.service.start();
    // Peer 1 has not joined again. Its link outlived the stop, but its registration did not, so a
    // holder has to register anew after a restart.
    h.register_key(1, key_n(1));
    EXPECT_EQ(h.service.registrations(), 1u);
}

}  // namespace
}  // namespace libkvel
