/*
 * Drives the event bus through subscribe and publish and checks the calls by what the handlers
 * append to a list or add to a counter. Because publish runs handlers on the calling thread, the
 * single-threaded tests can compare the list as soon as it returns. The last test shares one bus
 * among six threads and compares counts after joining them.
 */
#include "libkvel/node/event_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace libkvel {
namespace {

TEST(EventBusTest, HandlersRunInSubscriptionOrderForTheirTypeOnly) {
    EventBus bus;
    std::vector<std::string> heard;
    bus.subscribe<NetworkChanged>([&](const NetworkChanged& e) { heard.push_back("first " + e.addresses.at(0)); });
    bus.subscribe<PortMapped>([&](const PortMapped& e) { heard.push_back("mapped " + std::to_string(e.external_port)); });
    bus.subscribe<NetworkChanged>([&](const NetworkChanged& e) { heard.push_back("second " + e.addresses.at(0)); });

    bus.publish(NetworkChanged{{"10.0.0.7"}});
    EXPECT_EQ(heard, (std::vector<std::string>{"first 10.0.0.7", "second 10.0.0.7"}));
    heard.clear();
    bus.publish(PortMapped{1, "203.0.113.9", 7700});
    EXPECT_EQ(heard, std::vector<std::string>{"mapped 7700"});
}

TEST(EventBusTest, AnEventNobodyWantsIsDropped) {
    EventBus bus;
    bus.publish(NetworkChanged{{"10.0.0.7"}});
    int heard = 0;
    bus.subscribe<NetworkChanged>([&](const NetworkChanged&) { ++heard; });
    EXPECT_EQ(heard, 0) << "nothing is kept for a later subscriber";
}

// The handler list is copied before the calls, outside the lock: a handler
// may subscribe (the new one hears the next event) or publish without a
// deadlock.
TEST(EventBusTest, AHandlerMaySubscribeAndPublish) {
    EventBus bus;
    std::vector<std::string> heard;
    bus.subscribe<NetworkChanged>([&](const NetworkChanged& e) {
        heard.push_back("outer " + e.addresses.at(0));
        // True just for the first event: at "b" the list already holds two entries, so "outer b"
        // makes it three and no second late handler is added.
        if (heard.size() == 1) {
            bus.subscribe<NetworkChanged>([&](const NetworkChanged& n) { heard.push_back("late " + n.addresses.at(0)); });
            // Runs the PortMapped handler before this handler returns, so "mapped" follows "outer
            // a" directly.
            bus.publish(PortMapped{0, "", 1});
        }
    });
    bus.subscribe<PortMapped>([&](const PortMapped&) { heard.push_back("mapped"); });
    bus.publish(NetworkChanged{{"a"}});
    EXPECT_EQ(heard, (std::vector<std::string>{"outer a", "mapped"}));
    bus.publish(NetworkChanged{{"b"}});
    EXPECT_EQ(heard, (std::vector<std::string>{"outer a", "mapped", "outer b", "late b"}));
}

TEST(EventBusTest, SubscribersAndPublishersOnSeveralThreads) {
    EventBus bus;
    std::atomic<uint64_t> heard{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                bus.subscribe<PortMapped>([&](const PortMapped&) { heard.fetch_add(1); });
                // No handler takes NetworkChanged here, so this publish adds lookups under
                // contention without touching the count.
                bus.publish(NetworkChanged{});
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) bus.publish(PortMapped{});
        });
    }
    for (std::thread& t : threads) t.join();
    // How many calls the racing publishes made depends on timing; the increase from one further
    // publish does not: 4 threads times 200 subscriptions give 800.
    const uint64_t before = heard.load();
    bus.publish(PortMapped{});
    EXPECT_EQ(heard.load() - before, 800u) << "every subscription stayed";
}

}  // namespace
}  // namespace libkvel
