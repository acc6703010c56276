#include "libkvel/net/network_monitor.h"

#include "libkvel/core/logger_testing.h"
#include "libkvel/net/local_addresses.h"
#include "libkvel/net/netns_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace libkvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Collects the handler's calls.
class Calls {
public:
    NetworkMonitor::Handler handler() {
        return [this](const std::vector<std::string>& list) {
            std::lock_guard lock(mutex_);
            lists_.push_back(list);
            changed_.notify_all();
        };
    }
    // Waits until at least `count` calls have come, or `limit` has passed.
    size_t wait_for(size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return lists_.size() >= count; });
        return lists_.size();
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return lists_.size();
    }
    std::vector<std::string> last() {
        std::lock_guard lock(mutex_);
        return lists_.empty() ? std::vector<std::string>{} : lists_.back();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<std::string>> lists_;
};

bool contains(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// Runs `body` in a namespace of its own with a veth pair tbv0/tbv1 up and the
// address 10.78.0.2 on tbv0; skips the test when that cannot be had.
#define IN_TEST_NAMESPACE(...)                                                    \
    do {                                                                          \
        const std::string skip_reason = run_in_network_namespace([&] {            \
            ASSERT_EQ(bring_up_veth_pair("tbv0", "tbv1"), "");                    \
            ASSERT_EQ(run_ip_commands({"addr add 10.78.0.2/24 dev tbv0"}), "");   \
            __VA_ARGS__                                                           \
        });                                                                       \
        if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;                    \
    } while (0)

TEST(NetworkMonitorTest, SnapshotIsSortedWithoutDuplicates) {
    IN_TEST_NAMESPACE({
        ASSERT_EQ(run_ip_commands({"addr add 10.78.0.9/32 dev lo", "addr add 10.78.0.9/32 dev tbv1",
                                   "addr add fd78::1/64 dev tbv0 nodad"}),
                  "");
        const auto snapshot = local_address_snapshot();
        EXPECT_TRUE(std::is_sorted(snapshot.begin(), snapshot.end()));
        EXPECT_EQ(std::adjacent_find(snapshot.begin(), snapshot.end()), snapshot.end());
        EXPECT_EQ(std::count(snapshot.begin(), snapshot.end(), "10.78.0.9"), 1);
        const std::vector<std::string> expected = {"10.78.0.2", "10.78.0.9", "127.0.0.1", "::1", "fd78::1"};
        EXPECT_EQ(snapshot, expected);
    });
}

TEST(NetworkMonitorTest, AddedAddressGivesOneCallAfterTheSettleTime) {
    IN_TEST_NAMESPACE({
        LogCapture capture;
        Calls calls;
        NetworkMonitor monitor;
        monitor.set_settle_delay_ms(300);
        ASSERT_TRUE(monitor.start(calls.handler()));
        EXPECT_NE(capture.text().find("Network monitor started (event-driven, 3 local address(es))"),
                  std::string::npos);

        const auto added = Clock::now();
        // Two changes in one burst: one look, one call.
        ASSERT_EQ(run_ip_commands({"addr add 10.78.0.5/24 dev tbv0", "addr add 10.78.0.6/24 dev tbv0"}), "");
        ASSERT_EQ(calls.wait_for(1, 5s), 1u);
        EXPECT_GE(Clock::now() - added, 280ms);  // not before the settle time
        std::this_thread::sleep_for(900ms);
        EXPECT_EQ(calls.count(), 1u);

        const auto list = calls.last();
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        EXPECT_EQ(list, local_address_snapshot());
        EXPECT_TRUE(contains(list, "10.78.0.5"));
        EXPECT_TRUE(contains(list, "10.78.0.6"));
        EXPECT_NE(capture.text().find("[INFO ] [netmon] Local address set changed (3 -> 5)"), std::string::npos);

        // And a removal is a change too.
        ASSERT_EQ(run_ip_commands({"addr del 10.78.0.5/24 dev tbv0"}), "");
        ASSERT_EQ(calls.wait_for(2, 5s), 2u);
        EXPECT_FALSE(contains(calls.last(), "10.78.0.5"));
        monitor.stop();
        EXPECT_NE(capture.text().find("[INFO ] [netmon] Network monitor stopped"), std::string::npos);
    });
}

TEST(NetworkMonitorTest, AddAndDeleteWithinTheSettleTimeIsNoChange) {
    IN_TEST_NAMESPACE({
        LogCapture capture;
        Calls calls;
        NetworkMonitor monitor;
        monitor.set_settle_delay_ms(800);
        ASSERT_TRUE(monitor.start(calls.handler()));
        ASSERT_EQ(run_ip_commands({"addr add 10.78.0.7/24 dev tbv0", "addr del 10.78.0.7/24 dev tbv0"}), "");
        const auto deadline = Clock::now() + 5s;
        const char* line = "[DEBUG] [netmon] Network event with no effective address change; ignored";
        while (capture.text().find(line) == std::string::npos && Clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_NE(capture.text().find(line), std::string::npos);
        EXPECT_EQ(calls.count(), 0u);
        EXPECT_EQ(capture.text().find("Local address set changed"), std::string::npos);
    });
}

TEST(NetworkMonitorTest, PollingModeReportsAChange) {
    IN_TEST_NAMESPACE({
        LogCapture capture;
        Calls calls;
        NetworkMonitor monitor;
        monitor.set_notifications_enabled(false);
        monitor.set_poll_interval_ms(100);
        EXPECT_FALSE(monitor.start(calls.handler()));
        EXPECT_NE(capture.text().find("[WARN ] [netmon] NotifyUnicastIpAddressChange failed ("), std::string::npos);
        EXPECT_NE(capture.text().find("Network monitor started (polling, 3 local address(es))"), std::string::npos);
        ASSERT_EQ(run_ip_commands({"addr add 10.78.0.8/24 dev tbv0"}), "");
        ASSERT_EQ(calls.wait_for(1, 5s), 1u);
        EXPECT_TRUE(contains(calls.last(), "10.78.0.8"));
        // A timed pass without a change logs nothing.
        EXPECT_EQ(capture.text().find("no effective address change"), std::string::npos);
    });
}

TEST(NetworkMonitorTest, TimedPassesWithoutChangeStayQuiet) {
    IN_TEST_NAMESPACE({
        LogCapture capture;
        Calls calls;
        NetworkMonitor monitor;
        monitor.set_event_recheck_ms(50);
        ASSERT_TRUE(monitor.start(calls.handler()));
        std::this_thread::sleep_for(400ms);
        monitor.stop();
        EXPECT_EQ(calls.count(), 0u);
        const std::string log = capture.text();
        EXPECT_EQ(log.find("no effective address change"), std::string::npos);
        EXPECT_EQ(log.find("Local address set changed"), std::string::npos);
    });
}

TEST(NetworkMonitorTest, SecondStartKeepsTheFirstHandlerAndMode) {
    IN_TEST_NAMESPACE({
        Calls first;
        Calls second;
        NetworkMonitor monitor;
        monitor.set_settle_delay_ms(50);
        const bool mode = monitor.start(first.handler());
        EXPECT_EQ(monitor.start(second.handler()), mode);
        ASSERT_EQ(run_ip_commands({"addr add 10.78.0.11/24 dev tbv0"}), "");
        EXPECT_EQ(first.wait_for(1, 5s), 1u);
        EXPECT_EQ(second.count(), 0u);
    });
}

TEST(NetworkMonitorTest, ChangesWithoutHandlerAreLogged) {
    IN_TEST_NAMESPACE({
        LogCapture capture;
        NetworkMonitor monitor;
        monitor.set_settle_delay_ms(50);
        ASSERT_TRUE(monitor.start(nullptr));
        ASSERT_EQ(run_ip_commands({"addr add 10.78.0.12/24 dev tbv0"}), "");
        const auto deadline = Clock::now() + 5s;
        while (capture.text().find("Local address set changed (3 -> 4)") == std::string::npos &&
               Clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_NE(capture.text().find("Local address set changed (3 -> 4)"), std::string::npos);
    });
}

size_t occurrences(const std::string& text, const std::string& piece) {
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
    return count;
}

TEST(NetworkMonitorTest, StopIsPromptAndIdempotent) {
    const std::string stopped = "[INFO ] [netmon] Network monitor stopped";
    {
        LogCapture capture;
        NetworkMonitor never_started;
        never_started.stop();
        never_started.stop();
        EXPECT_EQ(occurrences(capture.text(), stopped), 0u);
    }

    for (bool notifications : {true, false}) {
        SCOPED_TRACE(notifications);
        LogCapture capture;
        NetworkMonitor monitor;
        monitor.set_notifications_enabled(notifications);
        const bool event_driven = monitor.start([](const std::vector<std::string>&) {});
        if (!notifications) {
            EXPECT_FALSE(event_driven);  // polling, as asked
        }
        EXPECT_NE(capture.text().find(event_driven ? "Network monitor started (event-driven"
                                                   : "Network monitor started (polling"),
                  std::string::npos);
        std::this_thread::sleep_for(50ms);
        const auto start = Clock::now();
        monitor.stop();
        EXPECT_LT(Clock::now() - start, 1s);
        monitor.stop();
        EXPECT_EQ(occurrences(capture.text(), stopped), 1u);  // the second stop did nothing
    }

    // Stopping in the middle of a settle wait is prompt too.
    NetworkMonitor settling;
    settling.set_settle_delay_ms(60000);
    settling.set_notifications_enabled(false);  // only the notifications below wake it
    settling.set_poll_interval_ms(60000);
    EXPECT_FALSE(settling.start(nullptr));
    NetworkMonitor::on_address_change(&settling);
    std::this_thread::sleep_for(50ms);
    const auto start = Clock::now();
    settling.stop();
    EXPECT_LT(Clock::now() - start, 1s);

    // A notification for no monitor, or for one that is not running, is
    // dropped: it must not be waiting for the monitor's next start.
    LogCapture capture;
    NetworkMonitor::on_address_change(nullptr);
    NetworkMonitor::on_address_change(&settling);
    settling.set_settle_delay_ms(0);
    EXPECT_FALSE(settling.start(nullptr));
    std::this_thread::sleep_for(300ms);
    settling.stop();
    EXPECT_EQ(capture.text().find("no effective address change"), std::string::npos) << capture.text();
}

TEST(NetworkMonitorTest, RestartsWithANewHandler) {
    IN_TEST_NAMESPACE({
        Calls first;
        Calls second;
        NetworkMonitor monitor;
        monitor.set_settle_delay_ms(50);
        ASSERT_TRUE(monitor.start(first.handler()));
        monitor.stop();
        ASSERT_TRUE(monitor.start(second.handler()));
        ASSERT_EQ(run_ip_commands({"addr add 10.78.0.13/24 dev tbv0"}), "");
        EXPECT_EQ(second.wait_for(1, 5s), 1u);
        EXPECT_EQ(first.count(), 0u);
    });
}

}  // namespace
}  // namespace libkvel
