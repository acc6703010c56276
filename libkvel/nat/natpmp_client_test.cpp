// NAT-PMP messages, and the client on a LAN namespace against a scripted
// gateway on its router namespace (skipped without root).

#include "libkvel/nat/natpmp_client.h"

#include "libkvel/core/logger_testing.h"
#include "libkvel/nat/nat_testing.h"
#include "libkvel/nat/natpmp_message.h"
#include "libkvel/net/reactor_test_doubles.h"
#include "libkvel/security/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace libkvel {
namespace {

using testing::FakeGatewayRig;
using testing::ManualClock;
using testing::ScriptedNatPmpGateway;
using testing::wait_until;
using test_support::from_hex;

constexpr auto kSecond = std::chrono::seconds(1);
// Mapping::renew_at is a plain count of nanoseconds, so it is compared through this integer, while
// kSecond serves to advance the clock.
constexpr int64_t kSecondNs = 1'000'000'000;

TEST(NatPmpMessage, RequestsAreLaidOutAsTheRfcSays) {
    EXPECT_EQ(natpmp_external_address_request(), from_hex("0000"));
    // Big-endian fields: 7700 is 0x1e14, 7701 is 0x1e15 and 3600 is 0x00000e10.
    EXPECT_EQ(natpmp_map_request(kMapUdp, 7700, 7701, 3600), from_hex("0001" "0000" "1e14" "1e15" "00000e10"));
    // TCP goes out as opcode 2 although kMapTcp is 0. Port 0 and lifetime 0 give the form of a
    // delete.
    EXPECT_EQ(natpmp_map_request(kMapTcp, 7700, 0, 0), from_hex("0002" "0000" "1e14" "0000" "00000000"));
}

TEST(NatPmpMessage, AnswersAreCheckedForVersionOpcodeLengthAndPort) {
    // The last four bytes are the address: c6 33 64 07 is 198.51.100.7.
    const std::optional<NatPmpExternalAddress> ok = read_natpmp_external_address(from_hex("0080" "0000" "00000009" "c6336407"));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->result, 0);
    EXPECT_EQ(ok->address->to_string(), "198.51.100.7");
    // This answer carries the same address bytes with result 3, so the empty address below shows
    // that the reader drops it on a refusal, yet still returns the answer.
    const std::optional<NatPmpExternalAddress> refused =
        read_natpmp_external_address(from_hex("0080" "0003" "00000009" "c6336407"));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->result, 3);
    EXPECT_FALSE(refused->address.has_value());
    // In turn: 11 bytes where 12 are needed, version 1, and opcode 129 in place of 128.
    for (const char* bad : {"0080000000000009c63364", "0180000000000009c6336407", "0081000000000009c6336407"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(read_natpmp_external_address(from_hex(bad)).has_value());
    }

    // The valid answer: 0x1e14 is internal port 7700, 0x9c40 is external port 40000 and 0x1c20 is
    // 7200 seconds. The rows below each change one thing in it, so a rejection can only come from
    // that change.
    const std::string granted = "0082" "0000" "00000009" "1e14" "9c40" "00001c20";
    const std::optional<NatPmpMapping> map = read_natpmp_mapping(from_hex(granted), kNatPmpOpTcp, 7700);
    ASSERT_TRUE(map.has_value());
    EXPECT_EQ(map->external_port, 40000);
    EXPECT_EQ(map->lifetime, 7200u);
    struct Row {
        const char* name;
        std::string hex;
    } rows[] = {
        {"another internal port", "0082" "0000" "00000009" "1e15" "9c40" "00001c20"},
        {"the UDP opcode", "0081" "0000" "00000009" "1e14" "9c40" "00001c20"},
        {"15 bytes", "0082" "0000" "00000009" "1e14" "9c40" "00001c"},
        {"version 1", "0182" "0000" "00000009" "1e14" "9c40" "00001c20"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(read_natpmp_mapping(from_hex(row.hex), kNatPmpOpTcp, 7700).has_value());
    }
}

TEST(NatPmpMessage, ResultTexts) {
    const char* texts[] = {"success", "unsupported version", "not authorized / refused", "network failure",
                           "out of resources", "unsupported opcode", "unknown error"};
    // The index is the result code, so the order of the texts matters; code 6 is the first one
    // past the known range.
    for (uint16_t code = 0; code < 7; ++code) EXPECT_EQ(natpmp_result_text(code), texts[code]);
    EXPECT_EQ(natpmp_result_text(9), "unknown error");
}

class NatPmpWorker : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here also skips the test body, but TearDown still runs, which is why it tests
        // client_ for null.
        const std::string why = rig_.set_up();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    void TearDown() override {
        // recorder_ is declared after client_ and so destroyed before it. Stopping here joins the
        // worker, which calls the recorder's callback, while the recorder still exists.
        if (client_) client_->stop();
    }

    void start(std::vector<std::pair<uint8_t, uint16_t>> wanted, uint32_t lease = 3600) {
        // Destroying the old client joins its worker, so nothing it reports can land in the
        // recorder after the clear. Tests that call start() once per row depend on this order.
        client_.reset();
        recorder_.clear();
        // On Linux a new thread begins in the network namespace of the thread that creates it, so
        // the client has to be started inside in_lan for its worker to see the LAN's default
        // route.
        ASSERT_TRUE(rig_.in_lan([&] {
            client_ = std::make_unique<NatPmpClient>(clock_.function());
            client_->set_lease_seconds(lease);
            client_->set_result_callback(recorder_.callback());
            // External port 0 makes the client suggest the internal port.
            for (auto [protocol, port] : wanted) client_->record_mapping(protocol, port, 0);
            client_->start();
        }));
    }
    // Waits until the worker has finished its first pass.
    bool settled() {
        return wait_until([&] { return MappingClientTestAccess::settled(*client_); });
    }
    std::vector<PortMapResult> results() { return recorder_.results(); }
    ScriptedNatPmpGateway& gateway() { return rig_.natpmp(); }

    FakeGatewayRig rig_;
    ManualClock clock_;
    std::unique_ptr<NatPmpClient> client_;
    testing::ResultRecorder recorder_;
};

TEST_F(NatPmpWorker, FindsTheGatewayOnTheDefaultRouteAndMapsBothProtocols) {
    LogCapture log;
    // No script is set, so the gateway answers in its usual way, granting the suggested port for
    // the lifetime asked.
    start({{kMapTcp, 7700}, {kMapUdp, 7700}});
    ASSERT_TRUE(settled());
    EXPECT_EQ(client_->gateway(), FakeGatewayRig::kRouter);
    EXPECT_EQ(client_->external_ip(), "198.51.100.7");
    const std::vector<ScriptedNatPmpGateway::Request> maps = gateway().maps();
    // One request per registration, in the order they were registered.
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_EQ(maps[0].opcode(), kNatPmpOpTcp);
    EXPECT_EQ(maps[1].opcode(), kNatPmpOpUdp);
    for (const auto& m : maps) {
        EXPECT_EQ(m.internal_port(), 7700);
        EXPECT_EQ(m.external_port(), 7700);  // registered with 0: the internal port is suggested
        EXPECT_EQ(m.lifetime(), 3600u);
        EXPECT_EQ(m.from.ip.to_string(), FakeGatewayRig::kLanHost);
    }
    const std::vector<PortMapResult> got = results();
    ASSERT_EQ(got.size(), 2u);
    for (const PortMapResult& r : got) {
        EXPECT_EQ(r.backend, kBackendNatPmp);
        EXPECT_TRUE(r.success);
        EXPECT_EQ(r.external_port, 7700);
        EXPECT_EQ(r.external_ip, "198.51.100.7");
    }
    const std::string text = log.text();
    EXPECT_NE(text.find("NAT-PMP gateway responding at 192.168.90.1 (external IP 198.51.100.7)"), std::string::npos)
        << text;
    EXPECT_NE(text.find("NAT-PMP mapped UDP internal 7700 -> external 7700 (lease 3600s)"), std::string::npos);
}

TEST_F(NatPmpWorker, StopDeletesEachMappedEntryTwiceAndNothingElse) {
    LogCapture log;
    // A script that returns nullopt leaves the request to the gateway's usual answer; a returned
    // vector replaces that answer. Here only the UDP mapping is refused, with result 2.
    gateway().set_script([](const ScriptedNatPmpGateway::Request& r) -> std::optional<std::vector<ScriptedNatPmpGateway::Answer>> {
        if (r.is_map() && !r.is_delete() && r.opcode() == kNatPmpOpUdp) {
            return std::vector<ScriptedNatPmpGateway::Answer>{
                {ScriptedNatPmpGateway::map_answer(kNatPmpOpUdp, 2, r.internal_port(), 0, 0)}};
        }
        return std::nullopt;
    });
    start({{kMapTcp, 7700}, {kMapUdp, 7700}});
    ASSERT_TRUE(settled());
    const std::vector<PortMapResult> got = results();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FALSE(got[1].success);
    EXPECT_EQ(got[1].error, "not authorized / refused");
    EXPECT_NE(log.text().find("NAT-PMP map UDP port 7700 failed: not authorized / refused"), std::string::npos);
    client_->stop();
    // The deletes are datagrams that the gateway records on its own thread, so they may be counted
    // only after stop() has returned.
    ASSERT_TRUE(wait_until([&] { return gateway().deletes().size() >= 2; }));
    const std::vector<ScriptedNatPmpGateway::Request> deletes = gateway().deletes();
    // Both belong to the TCP entry, which is deleted twice. The refused UDP entry was never mapped
    // and gets none.
    ASSERT_EQ(deletes.size(), 2u);
    for (const auto& d : deletes) {
        EXPECT_EQ(d.opcode(), kNatPmpOpTcp);
        EXPECT_EQ(d.internal_port(), 7700);
    }
    EXPECT_NE(log.text().find("NAT-PMP delete request sent (best-effort) for TCP port 7700"), std::string::npos);
}

// Each answer the client must not take, given to the first MAP request; the
// second is answered properly, and only its grant may count.
TEST_F(NatPmpWorker, AnswersThatFailAChecksAreIgnoredAndTheNextRequestGoesAtOnce) {
    using Answer = ScriptedNatPmpGateway::Answer;
    // The bad answers grant port 1111, whereas the usual answer grants the suggested 7700, so the
    // port in the result tells which answer was taken. The 5352 in the first row is the port that
    // answer is sent from, instead of 5351.
    struct Row {
        const char* name;
        Answer bad;
    } rows[] = {
        {"from another port of the gateway", {ScriptedNatPmpGateway::map_answer(kNatPmpOpTcp, 0, 7700, 1111, 3600), 5352}},
        {"for another internal port", {ScriptedNatPmpGateway::map_answer(kNatPmpOpTcp, 0, 7701, 1111, 3600)}},
        {"with the UDP opcode", {ScriptedNatPmpGateway::map_answer(kNatPmpOpUdp, 0, 7700, 1111, 3600)}},
        {"15 bytes long", {ScriptedNatPmpGateway::map_answer(kNatPmpOpTcp, 0, 7700, 1111, 3600)}},
    };
    // Shortens a well-formed 16-byte answer to 15 bytes, one below what read_natpmp_mapping
    // accepts.
    rows[3].bad.bytes.pop_back();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The gateway's thread outlives the row: the script owns what it uses.
        auto maps_seen = std::make_shared<std::atomic<size_t>>(0);
        gateway().set_script([maps_seen, bad = row.bad](const ScriptedNatPmpGateway::Request& r)
                                 -> std::optional<std::vector<Answer>> {
            // The counter moves only for requests that create a mapping: the first finds 0 and
            // gets the bad answer, the second finds 1 and gets the usual one. Deletes must be left
            // out, because start() destroys the previous row's client while this script is already
            // set, and its deletes would otherwise use up the bad answer.
            if (!r.is_map() || r.is_delete() || (*maps_seen)++ > 0) return std::nullopt;
            return std::vector<Answer>{bad};
        });
        const size_t before = gateway().maps().size();
        start({{kMapTcp, 7700}});
        ASSERT_TRUE(settled());
        // The difference is taken because the gateway keeps its record across rows. Two requests
        // mean that the bad answer did not end the exchange and that the proper one did.
        EXPECT_EQ(gateway().maps().size() - before, 2u);
        const std::vector<PortMapResult> got = results();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0].success);
        EXPECT_EQ(got[0].external_port, 7700);
    }
}

TEST_F(NatPmpWorker, RenewsAtHalfTheGrantedLifetimeAndSuggestsTheGrantedPort) {
    // A grant of 7200 s is renewed after 3600 s. Half of 40 s would be 20 s, which kRenewFloorNs
    // raises to 30 s. A grant of 0 falls back on the lease asked for, 3600 s, and so gives 1800 s,
    // though the log still shows the 0.
    struct Row {
        uint32_t granted;
        int64_t renew_after_s;
        const char* line;
    } rows[] = {
        {7200, 3600, "(lease 7200s)"},
        {40, 30, "(lease 40s)"},
        {0, 1800, "(lease 0s)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.granted);
        LogCapture log;
        // The lifetime is captured by value because the gateway's thread can still call the script
        // after this row has ended.
        gateway().set_script([granted = row.granted](const ScriptedNatPmpGateway::Request& r)
                                 -> std::optional<std::vector<ScriptedNatPmpGateway::Answer>> {
            if (!r.is_map() || r.is_delete()) return std::nullopt;
            return std::vector<ScriptedNatPmpGateway::Answer>{
                {ScriptedNatPmpGateway::map_answer(r.opcode(), 0, r.internal_port(), 40000, granted)}};
        });
        start({{kMapTcp, 7700}});
        ASSERT_TRUE(settled());
        const std::vector<NatPmpClient::Mapping> entries = client_->mappings();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_TRUE(entries[0].mapped);
        EXPECT_EQ(entries[0].external_port, 40000);
        // The manual clock moves only when the test advances it, so the difference is exact. It is
        // not reset between rows, hence the comparison with now().
        EXPECT_EQ(entries[0].renew_at - clock_.now(), row.renew_after_s * kSecondNs);
        EXPECT_NE(log.text().find(std::string("NAT-PMP mapped TCP internal 7700 -> external 40000 ") + row.line),
                  std::string::npos);

        const size_t before = gateway().maps().size();
        // One nanosecond before renew_at a pass must send nothing; the nanosecond added next
        // reaches renew_at exactly, and that is enough to make the renewal due.
        clock_.advance(row.renew_after_s * kSecond - std::chrono::nanoseconds(1));
        ASSERT_TRUE(MappingClientTestAccess::cycle(*client_));
        EXPECT_EQ(gateway().maps().size(), before);
        clock_.advance(std::chrono::nanoseconds(1));
        ASSERT_TRUE(MappingClientTestAccess::cycle(*client_));
        ASSERT_EQ(gateway().maps().size(), before + 1);
        // The renewal suggests the 40000 granted before and not the 7700 first suggested, because
        // a success overwrites external_port in the entry.
        EXPECT_EQ(gateway().maps().back().external_port(), 40000);
    }
}

TEST_F(NatPmpWorker, AFailedRenewalIsRetriedOnlyAfterAPause) {
    start({{kMapTcp, 7700}});
    ASSERT_TRUE(settled());
    // Set only after the first mapping has succeeded, so it is the renewal that fails. Code 9 is
    // past the known results and reads as "unknown error".
    gateway().set_script([](const ScriptedNatPmpGateway::Request& r)
                             -> std::optional<std::vector<ScriptedNatPmpGateway::Answer>> {
        if (!r.is_map() || r.is_delete()) return std::nullopt;
        return std::vector<ScriptedNatPmpGateway::Answer>{
            {ScriptedNatPmpGateway::map_answer(r.opcode(), 9, r.internal_port(), 0, 0)}};
    });
    // Half of the 3600 s lease, the moment the renewal falls due.
    clock_.advance(1800 * kSecond);
    ASSERT_TRUE(MappingClientTestAccess::cycle(*client_));
    // The first mapping and one renewal: a refusal is an answer too, so the request is not
    // repeated within the exchange.
    EXPECT_EQ(gateway().maps().size(), 2u);
    EXPECT_EQ(results().back().error, "unknown error");
    // The entry is still overdue, but the clock has not moved since the failure, so this pass must
    // not ask again. Ten seconds later, at kRetryAfterFailureNs, the third request goes out.
    ASSERT_TRUE(MappingClientTestAccess::cycle(*client_));
    EXPECT_EQ(gateway().maps().size(), 2u);
    clock_.advance(10 * kSecond);
    ASSERT_TRUE(MappingClientTestAccess::cycle(*client_));
    EXPECT_EQ(gateway().maps().size(), 3u);
    // Still mapped as far as the client knows: the stop deletes it.
    client_->stop();
    EXPECT_TRUE(wait_until([&] { return gateway().deletes().size() == 2; }));
}

TEST_F(NatPmpWorker, AGatewayThatWithholdsItsAddressStillCountsAsResponding) {
    LogCapture log;
    gateway().set_script([](const ScriptedNatPmpGateway::Request& r)
                             -> std::optional<std::vector<ScriptedNatPmpGateway::Answer>> {
        // Only the external-address request is refused, and mappings are granted as usual. The
        // answer holds an address beside result 3, which must not reach external_ip().
        if (r.is_map()) return std::nullopt;
        return std::vector<ScriptedNatPmpGateway::Answer>{
            {ScriptedNatPmpGateway::external_address_answer(3, *IpAddress::parse("198.51.100.7"))}};
    });
    start({{kMapTcp, 7700}});
    ASSERT_TRUE(settled());
    EXPECT_EQ(client_->gateway(), FakeGatewayRig::kRouter);
    EXPECT_EQ(client_->external_ip(), "");
    const std::vector<PortMapResult> got = results();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].success);
    EXPECT_EQ(got[0].external_ip, "");
    const std::string text = log.text();
    // The newline in the searched text proves that no external IP follows the gateway's address.
    EXPECT_NE(text.find("NAT-PMP gateway responding at 192.168.90.1\n"), std::string::npos) << text;
}

TEST_F(NatPmpWorker, ASilentGatewayIsStillAskedAndGivesNoResult) {
    LogCapture log;
    gateway().set_script([](const ScriptedNatPmpGateway::Request&) {
        // An optional that holds an empty vector means no answer at all, unlike nullopt, which
        // would bring the usual one.
        return std::optional(std::vector<ScriptedNatPmpGateway::Answer>{});
    });
    start({{kMapTcp, 7700}});
    // The external-address exchange runs first and uses up its waits of 250, 500 and 1000 ms, 1750
    // ms in all. Only then do the three sends of the MAP request follow.
    ASSERT_TRUE(wait_until([&] { return gateway().maps().size() == 3; }));
    ASSERT_TRUE(settled());
    // A timeout is logged but not reported through the callback, unlike a refusal.
    EXPECT_TRUE(results().empty());
    const std::string text = log.text();
    EXPECT_NE(text.find("No NAT-PMP external-IP reply; will still try MAP against 192.168.90.1"), std::string::npos)
        << text;
    EXPECT_NE(text.find("NAT-PMP map request timed out for port 7700"), std::string::npos);
}

TEST_F(NatPmpWorker, RegistrationsAreKeptOncePerProtocolAndPort) {
    LogCapture log;
    start({{kMapTcp, 7700}, {kMapUdp, 7700}, {kMapTcp, 7700}});
    ASSERT_TRUE(settled());
    // This entry exists already, so the suggested port 9000 is ignored and entries[1] keeps 7700.
    // Only the next call adds an entry, which the running worker maps as the third result.
    client_->record_mapping(kMapUdp, 7700, 9000);
    client_->record_mapping(kMapUdp, 7800, 0);
    ASSERT_TRUE(wait_until([&] { return results().size() == 3; }));
    const std::vector<NatPmpClient::Mapping> entries = client_->mappings();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].external_port, 7700);
    EXPECT_EQ(entries[2].internal_port, 7800);
    const std::string text = log.text();
    size_t lines = 0;
    for (size_t at = text.find("Registered mapping"); at != std::string::npos; at = text.find("Registered mapping", at + 1)) {
        ++lines;
    }
    // Five registrations were made, and the two duplicates leave no line.
    EXPECT_EQ(lines, 3u);
}

TEST(NatPmpWorkerAlone, WithoutAGatewayTheWorkerEndsAtOnce) {
    LogCapture log;
    // The new namespace has no default route and so offers no gateway candidate. stop() joins the
    // worker, so its lines are in the log by the time the text is read.
    const std::string why = run_in_network_namespace([&] {
        NatPmpClient client;
        client.record_mapping(kMapTcp, 7700, 0);
        client.start();
        client.stop();
    });
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string text = log.text();
    EXPECT_NE(text.find("No gateway candidates found for NAT-PMP"), std::string::npos) << text;
    EXPECT_NE(text.find("NAT-PMP disabled: no usable gateway"), std::string::npos);
}

}  // namespace
}  // namespace libkvel
