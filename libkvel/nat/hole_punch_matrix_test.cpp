// The NAT matrix: each pairing of endpoint-independent and per-destination
// routers, five punches each in a fresh rig, the client behind router 0
// punching to the one behind router 1. Prints how many ended direct, the
// median time to the direct link, how many went to the relay and the median
// time until they did. Labelled
// slow; skipped without root, nft or conntrack.
//
// The rig's routers filter by address and port (Linux conntrack), so a
// per-destination side defeats the punch whatever the other side does.

#include "libkvel/nat/hole_punch.h"

#include "libkvel/core/logger_testing.h"
#include "libkvel/nat/nat_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace libkvel {
namespace {

using testing::direct_udp;
using testing::PunchNode;
using testing::PunchWorld;
using testing::wait_until;

constexpr int kTries = 5;

std::string median_of(std::vector<double> ms) {
    if (ms.empty()) return "-";
    std::sort(ms.begin(), ms.end());
    return std::to_string(static_cast<int>(ms[ms.size() / 2])) + " ms";
}

const char* name_of(RouterMapping m) { return m == RouterMapping::EndpointIndependent ? "EI" : "PD"; }

TEST(HolePunchMatrixTest, EveryPairEndsDirectOrWithTheRelay) {
    LogCapture quiet(LogLevel::Warn);
    HolePunchConfig config;
    config.try_ms = 2000;  // three tries of 2 s instead of 6 s keep the run short
    const RouterMapping kinds[] = {RouterMapping::EndpointIndependent, RouterMapping::PerDestination};
    std::string table = "pair   direct  median-to-direct  relayed  median-to-relay  hanging\n";
    for (RouterMapping first : kinds) {
        for (RouterMapping second : kinds) {
            const std::string pair = std::string(name_of(first)) + "/" + name_of(second);
            SCOPED_TRACE(pair);
            int direct = 0;
            int relayed = 0;
            int hanging = 0;
            std::vector<double> to_direct_ms;
            std::vector<double> to_relay_ms;
            for (int t = 0; t < kTries; ++t) {
                PunchWorld world;
                const std::string why = world.set_up(first, second, true, config);
                if (!why.empty()) GTEST_SKIP() << why;
                ASSERT_EQ(world.problem, "");
                PunchNode& a = world.clients[0];
                PunchNode& b = world.clients[1];
                const auto started = std::chrono::steady_clock::now();
                a.punch->punch(b.id());
                const bool ended = wait_until(
                    [&] { return direct_udp(a, b) || !a.relay->reached.calls().empty(); }, std::chrono::seconds(30));
                const auto took = std::chrono::steady_clock::now() - started;
                if (!ended) {
                    ++hanging;
                } else if (direct_udp(a, b)) {
                    ++direct;
                    to_direct_ms.push_back(std::chrono::duration<double, std::milli>(took).count());
                } else {
                    ++relayed;
                    to_relay_ms.push_back(std::chrono::duration<double, std::milli>(took).count());
                }
            }
            char line[160];
            std::snprintf(line, sizeof line, "%-6s %d/%d     %-17s %d/%d      %-16s %d\n", pair.c_str(), direct, kTries,
                          median_of(to_direct_ms).c_str(), relayed, kTries, median_of(to_relay_ms).c_str(), hanging);
            table += line;
            EXPECT_EQ(hanging, 0) << "every punch ends direct or with the relay";
            if (first == RouterMapping::EndpointIndependent && second == RouterMapping::EndpointIndependent) {
                EXPECT_EQ(direct, kTries);
            }
        }
    }
    std::printf("%s", table.c_str());
}

}  // namespace
}  // namespace libkvel
