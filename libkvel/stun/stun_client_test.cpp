#include "libkvel/stun/stun_client.h"

#include "libkvel/core/logger_testing.h"
#include "libkvel/net/wake_signal.h"
#include "libkvel/security/test_support.h"
#include "libkvel/stun/stun_testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace libkvel {
namespace {

using std::chrono::milliseconds;
using test_support::from_hex;
using test_support::logged;
using testing::mapped_attribute;
using testing::ScriptedServer;
using testing::xor_mapped_attribute;

using Clock = std::chrono::steady_clock;

int64_t ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<milliseconds>(b - a).count();
}

const Address kSeen = Address::from_host_port("203.0.113.9", 41000);
const Address kPlanted = Address::from_host_port("198.51.100.66", 6666);

// Answers each request with a success response carrying these attributes.
ScriptedServer::Script answer_with(std::function<std::vector<StunAttribute>(const StunTransactionId&)> attributes) {
    return [attributes](ScriptedServer& server, const ScriptedServer::Request& r) {
        server.reply(r.from, testing::response(kStunBindingSuccess, r.message.transaction_id,
                                               attributes(r.message.transaction_id)));
    };
}

TEST(StunClientTest, RequestOnTheWire) {
    // The default request is 32 bytes: SOFTWARE "libkvel " fills 8 with no padding.
    struct Row {
        const char* name;
        std::optional<std::string> software;  // unset: the settings' default
        std::string expected_software;
        size_t size;
    } rows[] = {{"default", std::nullopt, "libkvel ", 32},
                {"padded_on_the_wire", "libkvel", "libkvel", 32},
                {"without_software", "", "", 20}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedServer server(answer_with([](const StunTransactionId& id) {
            return std::vector<StunAttribute>{xor_mapped_attribute(kSeen, id)};
        }));
        StunClientSettings settings;
        if (row.software) settings.software = *row.software;
        ASSERT_TRUE(StunClient(settings).binding_request("127.0.0.1", server.port(), 5000).success);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].bytes.size(), row.size);
        EXPECT_EQ(requests[0].bytes,
                  make_binding_request(requests[0].message.transaction_id, row.expected_software).encode());
    }
}

// A server that keeps the classic rule drops a request whose SOFTWARE length
// is not a multiple of 4, and answers the default request.
TEST(StunClientTest, AServerKeepingTheClassicLengthRuleAnswersTheDefaultRequest) {
    struct Row {
        const char* name;
        std::optional<std::string> software;
        bool answered;
    } rows[] = {{"default", std::nullopt, true}, {"seven_bytes", "libkvel", false}, {"none", "", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedServer server(answer_with([](const StunTransactionId&) {
                                  return std::vector<StunAttribute>{mapped_attribute(kSeen)};
                              }),
                              ScriptedServer::Lengths::multiple_of_four);
        StunClientSettings settings;
        if (row.software) settings.software = *row.software;
        const StunResult result = StunClient(settings).binding_request("127.0.0.1", server.port(), 1000);
        EXPECT_EQ(result.success, row.answered);
        if (row.answered) {
            ASSERT_TRUE(result.mapped);
            EXPECT_EQ(result.mapped->to_string(), kSeen.to_string());
        }
    }
}

TEST(StunClientTest, AnswersOfEveryKindOfServer) {
    struct Row {
        const char* name;
        std::function<std::vector<StunAttribute>(const StunTransactionId&)> attributes;
    } rows[] = {
        {"rfc5389_server", [](const StunTransactionId& id) { return std::vector{xor_mapped_attribute(kSeen, id)}; }},
        // As an RFC 3489 server answers: MAPPED-ADDRESS alone.
        {"rfc3489_server", [](const StunTransactionId&) { return std::vector{mapped_attribute(kSeen)}; }},
        {"both_take_the_xor_one",
         [](const StunTransactionId& id) {
             return std::vector{mapped_attribute(kPlanted), xor_mapped_attribute(kSeen, id)};
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedServer server(answer_with(row.attributes));
        LogCapture log(LogLevel::Info);
        const StunResult result = StunClient().binding_request("127.0.0.1", server.port(), 5000);
        ASSERT_TRUE(result.success);
        EXPECT_EQ(result.mapped, (MappedAddress{1, "203.0.113.9", 41000}));
        EXPECT_FALSE(result.error.has_value());
        EXPECT_TRUE(logged(log, "Sending STUN binding request to 127.0.0.1:" + std::to_string(server.port())));
        EXPECT_TRUE(logged(log, "STUN binding success: 203.0.113.9:41000 (RTT: "));
    }
}

TEST(StunClientTest, OnlyTheServersAnswerToThisRequestCounts) {
    // Each first answer is one that a host other than the server, or the
    // server for another request, could send; the client must wait for the
    // real one, which follows on the retransmission.
    struct Row {
        const char* name;
        std::function<void(ScriptedServer&, const ScriptedServer::Request&)> first;
    } rows[] = {
        {"from_another_port",
         [](ScriptedServer& s, const ScriptedServer::Request& r) {
             const StunTransactionId& id = r.message.transaction_id;
             s.reply_from_other_port(r.from, testing::response(kStunBindingSuccess, id, {xor_mapped_attribute(kPlanted, id)}));
         }},
        {"with_another_transaction_id",
         [](ScriptedServer& s, const ScriptedServer::Request& r) {
             StunTransactionId other = r.message.transaction_id;
             other[11] ^= 1;
             s.reply(r.from, testing::response(kStunBindingSuccess, other, {xor_mapped_attribute(kPlanted, other)}));
         }},
        {"not_stun", [](ScriptedServer& s, const ScriptedServer::Request& r) { s.reply(r.from, Bytes(40, 0x41)); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        bool first = true;
        ScriptedServer server([&](ScriptedServer& s, const ScriptedServer::Request& r) {
            if (first) {
                first = false;
                row.first(s, r);
                return;
            }
            const StunTransactionId& id = r.message.transaction_id;
            s.reply(r.from, testing::response(kStunBindingSuccess, id, {xor_mapped_attribute(kSeen, id)}));
        });
        const StunResult result = StunClient().binding_request("127.0.0.1", server.port(), 5000);
        ASSERT_TRUE(result.success);
        EXPECT_EQ(result.mapped->to_string(), "203.0.113.9:41000");
        // The dropped datagram brought the second send forward.
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_LT(ms_between(requests[0].at, requests[1].at), 400);
    }
}

TEST(StunClientTest, MappedServerTextIsTheIpv4Sender) {
    // The server named in its IPv4-mapped form answers from plain 127.0.0.1.
    ScriptedServer server(answer_with([](const StunTransactionId& id) {
        return std::vector<StunAttribute>{xor_mapped_attribute(kSeen, id)};
    }));
    const StunResult result = StunClient().binding_request("::ffff:127.0.0.1", server.port(), 3000);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(StunClientTest, WhatAResponseBrings) {
    const StunTransactionId id = testing::fixed_transaction_id(9);
    auto message = [&](uint16_t type, std::vector<StunAttribute> attributes) {
        return StunMessage{type, id, std::move(attributes)};
    };
    struct Row {
        const char* name;
        StunMessage response;
        bool success;
        std::optional<MappedAddress> mapped;
        std::optional<StunError> error;
        const char* log;
    } rows[] = {
        {"success", message(kStunBindingSuccess, {xor_mapped_attribute(kSeen, id)}), true,
         MappedAddress{1, "203.0.113.9", 41000}, std::nullopt, "STUN binding success: 203.0.113.9:41000 (RTT: 12ms)"},
        {"success_without_address", message(kStunBindingSuccess, {}), false, std::nullopt,
         StunError{500, "No mapped address in response"}, ""},
        {"error_with_reason",
         message(kStunBindingError, {testing::error_code_attribute(401, "Unauthorized")}), false, std::nullopt,
         StunError{401, "Unauthorized"}, "STUN error response: 401"},
        {"error_code_alone", message(kStunBindingError, {{kStunErrorCode, from_hex("00000401")}}), false,
         std::nullopt, StunError{401, ""}, "STUN error response: 401"},
        {"error_without_code", message(kStunBindingError, {}), false, std::nullopt, std::nullopt,
         "STUN error response: (no error code)"},
        {"request", message(kStunBindingRequest, {xor_mapped_attribute(kSeen, id)}), false, std::nullopt,
         std::nullopt, ""},
        {"indication", message(0x0011, {xor_mapped_attribute(kSeen, id)}), false, std::nullopt, std::nullopt, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        const StunResult result = result_of_response(row.response, 12);
        EXPECT_EQ(result.success, row.success);
        EXPECT_EQ(result.mapped, row.mapped);
        EXPECT_EQ(result.error, row.error);
        EXPECT_EQ(result.rtt_ms, 12);
        if (*row.log != '\0') {
            EXPECT_TRUE(logged(log, row.log));
        } else {
            EXPECT_EQ(log.text(), "");
        }
    }
}

TEST(StunClientTest, ErrorResponseComesBack) {
    ScriptedServer server([](ScriptedServer& s, const ScriptedServer::Request& r) {
        s.reply(r.from, testing::response(kStunBindingError, r.message.transaction_id,
                                          {testing::error_code_attribute(420, "Unknown Attribute")}));
    });
    const StunResult result = StunClient().binding_request("127.0.0.1", server.port(), 5000);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, (StunError{420, "Unknown Attribute"}));
}

TEST(StunClientTest, SilentServerTimesOutAtTheLimit) {
    // A limit of 1200 ms: sends at 0 and 500 ms (the next would be at 1500).
    ScriptedServer server;
    LogCapture log;
    const auto start = Clock::now();
    const StunResult result = StunClient().binding_request("127.0.0.1", server.port(), 1200);
    const int64_t took = ms_between(start, Clock::now());
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, (StunError{500, "Request timed out"}));
    EXPECT_GE(took, 1200);
    EXPECT_LT(took, 2500);
    EXPECT_GE(result.rtt_ms, 1200);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].message.transaction_id, requests[1].message.transaction_id);
    EXPECT_GE(ms_between(requests[0].at, requests[1].at), 450);
    EXPECT_TRUE(logged(log, "Sent STUN request (attempt 1, RTO: 500ms)"));
    EXPECT_TRUE(logged(log, "Sent STUN request (attempt 2, RTO: 1000ms)"));
    EXPECT_TRUE(logged(log, "STUN binding request timed out"));
}

TEST(StunClientTest, RetransmissionsEndWithTheLastWait) {
    // With 20 ms doubling and two retransmissions the exchange ends after the
    // third send's wait (20 + 40 + 80 ms), long before its limit.
    StunClientSettings settings;
    settings.initial_rto_ms = 20;
    settings.max_retransmissions = 2;
    ScriptedServer server;
    const auto start = Clock::now();
    const StunResult result = StunClient(settings).binding_request("127.0.0.1", server.port(), 10000);
    EXPECT_LT(ms_between(start, Clock::now()), 2000);
    EXPECT_EQ(result.error, (StunError{500, "Request timed out"}));
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST(StunClientTest, AFloodOfJunkEndsTheExchangeWithinItsSends) {
    // Every datagram that is not the answer brings the next send forward, so
    // a host that floods the client's port ends the exchange after the
    // retransmissions allowed, never in a loop of its own making.
    ScriptedServer server([](ScriptedServer& s, const ScriptedServer::Request& r) {
        for (int i = 0; i < 50; ++i) s.reply_from_other_port(r.from, Bytes(64, 0x42));
    });
    const StunResult result = StunClient().binding_request("127.0.0.1", server.port(), 5000);
    EXPECT_FALSE(result.success);
    EXPECT_LE(server.requests().size(), 8u);
}

TEST(StunClientTest, WakeEndsTheExchange) {
    ScriptedServer server;
    WakeSignal wake;
    const auto start = Clock::now();
    auto exchange = std::async(std::launch::async, [&] {
        return StunClient().binding_request("127.0.0.1", server.port(), 30000, &wake);
    });
    ASSERT_TRUE(server.wait_for_requests(1));
    wake.wake();
    ASSERT_EQ(exchange.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const StunResult result = exchange.get();
    EXPECT_LT(ms_between(start, Clock::now()), 5000);
    EXPECT_EQ(result.error, (StunError{500, "Request cancelled"}));
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(StunClientTest, UnresolvableHostFailsWithoutSending) {
    // An empty host resolves to nothing without asking any resolver.
    LogCapture log;
    const StunResult result = StunClient().binding_request("", 3478, 2000);
    EXPECT_EQ(result.error, (StunError{500, "Request timed out"}));
    EXPECT_TRUE(logged(log, "Failed to send STUN request"));
}

}  // namespace
}  // namespace libkvel
