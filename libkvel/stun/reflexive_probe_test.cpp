#include "libkvel/stun/reflexive_probe.h"

#include "libkvel/stun/stun_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

namespace libkvel {
namespace {

using std::chrono::milliseconds;
using testing::mapped_attribute;
using testing::response;
using testing::xor_mapped_attribute;

using Clock = std::chrono::steady_clock;

const Address kServer = Address::from_host_port("127.0.0.1", 3478);
const Address kSeen = Address::from_host_port("203.0.113.9", 41000);
const Address kPlanted = Address::from_host_port("198.51.100.66", 6666);

// A probe whose sends are recorded instead of leaving a socket; the test
// plays the reactor thread and hands it datagrams.
struct ProbeRig {
    struct Sent {
        Address to;
        Bytes bytes;
        Clock::time_point at;
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Sent> sent;
    std::vector<Address> heard;  // what the answer function was told
    bool refuse = false;
    ReflexiveProbe probe{[this](const Address& to, ByteView datagram) {
                             std::lock_guard lock(mutex);
                             if (refuse) return false;
                             sent.push_back({to, Bytes(datagram.begin(), datagram.end()), Clock::now()});
                             changed.notify_all();
                             return true;
                         },
                         [this](const Address& reflexive) {
                             std::lock_guard lock(mutex);
                             heard.push_back(reflexive);
                         }};

    std::future<std::optional<Address>> start(const Address& server, int64_t limit_ms) {
        return std::async(std::launch::async, [this, server, limit_ms] { return probe.probe(server, limit_ms); });
    }
    // The request of the n-th send (1 the first), once it went out.
    StunMessage wait_for_send(size_t n) {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return sent.size() >= n; })) {
            throw std::runtime_error("the probe sent nothing");
        }
        return *StunMessage::decode(sent[n - 1].bytes);
    }
    std::vector<Sent> sends() {
        std::lock_guard lock(mutex);
        return sent;
    }
    std::vector<Address> answers_heard() {
        std::lock_guard lock(mutex);
        return heard;
    }
};

Bytes success(const StunTransactionId& id, std::vector<StunAttribute> attributes) {
    return response(kStunBindingSuccess, id, std::move(attributes));
}

TEST(ReflexiveProbeTest, TheServersAnswerCompletesTheProbe) {
    struct Row {
        const char* name;
        std::function<std::vector<StunAttribute>(const StunTransactionId&)> attributes;
        Address expected;
    } rows[] = {
        {"xor_mapped", [](const StunTransactionId& id) { return std::vector{xor_mapped_attribute(kSeen, id)}; },
         kSeen},
        {"mapped_only", [](const StunTransactionId&) { return std::vector{mapped_attribute(kSeen)}; }, kSeen},
        {"both_take_the_xor_one",
         [](const StunTransactionId& id) {
             return std::vector{mapped_attribute(kPlanted), xor_mapped_attribute(kSeen, id)};
         },
         kSeen},
        {"ipv6",
         [](const StunTransactionId& id) {
             return std::vector{xor_mapped_attribute(Address::from_host_port("2001:db8::9", 41000), id)};
         },
         Address::from_host_port("2001:db8::9", 41000)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ProbeRig rig;
        auto result = rig.start(kServer, 5000);
        const StunMessage request = rig.wait_for_send(1);
        rig.probe.on_datagram(success(request.transaction_id, row.attributes(request.transaction_id)), kServer);
        ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(result.get(), row.expected);
        EXPECT_EQ(rig.answers_heard(), std::vector<Address>{row.expected}) << "the node hears what the probe returns";
        // The request: a bare Binding request to the server.
        const auto sends = rig.sends();
        ASSERT_EQ(sends.size(), 1u);
        EXPECT_EQ(sends[0].to, kServer);
        EXPECT_EQ(sends[0].bytes, make_binding_request(request.transaction_id, "").encode());
    }
}

TEST(ReflexiveProbeTest, AnythingButTheAnswerIsIgnored) {
    // Each row's datagram arrives first; the real answer follows and must be
    // the one the probe returns.
    const Address other_port = Address::from_host_port("127.0.0.1", 3479);
    const Address other_host = Address::from_host_port("127.0.0.2", 3478);
    struct Row {
        const char* name;
        std::function<Bytes(const StunTransactionId&)> datagram;
        Address from;
    } rows[] = {
        {"from_another_port", [](const StunTransactionId& id) { return success(id, {xor_mapped_attribute(kPlanted, id)}); },
         other_port},
        {"from_another_host", [](const StunTransactionId& id) { return success(id, {xor_mapped_attribute(kPlanted, id)}); },
         other_host},
        {"another_transaction_id",
         [](const StunTransactionId& id) {
             StunTransactionId other = id;
             other[0] ^= 0x80;
             return success(other, {xor_mapped_attribute(kPlanted, other)});
         },
         kServer},
        {"error_response",
         [](const StunTransactionId& id) {
             return response(kStunBindingError, id, {testing::error_code_attribute(400, "Bad Request")});
         },
         kServer},
        {"request_class",
         [](const StunTransactionId& id) {
             return response(kStunBindingRequest, id, {xor_mapped_attribute(kPlanted, id)});
         },
         kServer},
        {"no_mapped_address", [](const StunTransactionId& id) { return success(id, {}); }, kServer},
        {"port_zero",
         [](const StunTransactionId& id) {
             return success(id, {xor_mapped_attribute(Address::from_host_port("198.51.100.66", 0), id)});
         },
         kServer},
        {"family_without_text",
         [](const StunTransactionId& id) {
             StunAttribute a = xor_mapped_attribute(kPlanted, id);
             a.value[1] = 3;
             return success(id, {a});
         },
         kServer},
        {"short_datagram",
         [](const StunTransactionId& id) {
             Bytes b = success(id, {});
             b.resize(19);
             return b;
         },
         kServer},
        {"other_cookie",
         [](const StunTransactionId& id) {
             Bytes b = success(id, {xor_mapped_attribute(kPlanted, id)});
             b[4] ^= 0xFF;
             return b;
         },
         kServer},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ProbeRig rig;
        auto result = rig.start(kServer, 5000);
        const StunTransactionId id = rig.wait_for_send(1).transaction_id;
        rig.probe.on_datagram(row.datagram(id), row.from);
        rig.probe.on_datagram(success(id, {xor_mapped_attribute(kSeen, id)}), kServer);
        ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(result.get(), kSeen);
        EXPECT_EQ(rig.answers_heard(), std::vector<Address>{kSeen});
    }
}

TEST(ReflexiveProbeTest, RepeatsEveryHalfSecondUntilTheLimit) {
    ProbeRig rig;
    const auto start = Clock::now();
    const std::optional<Address> result = rig.probe.probe(kServer, 1200);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    EXPECT_FALSE(result.has_value());
    EXPECT_GE(took, 1200);
    EXPECT_LT(took, 2500);
    // At 0, 500 and 1000 ms, the same request each time.
    const auto sends = rig.sends();
    ASSERT_EQ(sends.size(), 3u);
    for (size_t i = 1; i < sends.size(); ++i) {
        EXPECT_EQ(sends[i].bytes, sends[0].bytes);
        EXPECT_GE(std::chrono::duration_cast<milliseconds>(sends[i].at - sends[i - 1].at).count(), 450);
    }
    // An answer after the probe returned finds nothing to complete.
    const StunTransactionId id = StunMessage::decode(sends[0].bytes)->transaction_id;
    rig.probe.on_datagram(success(id, {xor_mapped_attribute(kSeen, id)}), kServer);
    EXPECT_TRUE(rig.answers_heard().empty());
}

TEST(ReflexiveProbeTest, RefusedSendEndsAtOnce) {
    ProbeRig rig;
    rig.refuse = true;
    const auto start = Clock::now();
    EXPECT_FALSE(rig.probe.probe(kServer, 5000).has_value());
    EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count(), 400);
}

TEST(ReflexiveProbeTest, MappedServerAddressIsTheIpv4Sender) {
    // Senders come folded to IPv4; a server named in the IPv4-mapped form is
    // asked, and answers, as plain IPv4.
    ProbeRig rig;
    auto result = rig.start(Address::from_host_port("::ffff:127.0.0.1", 3478), 5000);
    const StunTransactionId id = rig.wait_for_send(1).transaction_id;
    EXPECT_EQ(rig.sends()[0].to, kServer);
    rig.probe.on_datagram(success(id, {xor_mapped_attribute(kSeen, id)}), kServer);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(result.get(), kSeen);
}

TEST(ReflexiveProbeTest, ConcurrentProbesEachTakeTheirOwnAnswer) {
    const Address second_server = Address::from_host_port("127.0.0.1", 19302);
    const Address second_seen = Address::from_host_port("203.0.113.10", 42000);
    ProbeRig rig;
    auto first = rig.start(kServer, 5000);
    rig.wait_for_send(1);
    auto second = rig.start(second_server, 5000);
    rig.wait_for_send(2);
    // Answer in the other order, each from the server its request went to.
    auto sends = rig.sends();
    std::reverse(sends.begin(), sends.end());
    for (const auto& sent : sends) {
        const StunTransactionId id = StunMessage::decode(sent.bytes)->transaction_id;
        const Address& seen = sent.to == kServer ? kSeen : second_seen;
        rig.probe.on_datagram(success(id, {xor_mapped_attribute(seen, id)}), sent.to);
    }
    ASSERT_EQ(first.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(first.get(), kSeen);
    EXPECT_EQ(second.get(), second_seen);
}

}  // namespace
}  // namespace libkvel
