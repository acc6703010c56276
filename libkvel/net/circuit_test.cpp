#include "libkvel/net/circuit.h"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace libkvel {
namespace {

class RecordingCarrier final : public CircuitCarrier {
public:
    bool write(uint32_t, const ByteView*, size_t) override { return true; }
    void window_update(uint32_t, uint32_t) override {}
    void close(uint32_t id, CloseReason reason) override {
        calls.push_back("close " + std::to_string(id) + " " + std::string(close_reason_name(reason)));
    }
    void forget(uint32_t id) override { calls.push_back("forget " + std::to_string(id)); }
    std::vector<std::string> calls;
};

TEST(ForwardedCircuit, DestroyingTheHolderClosesThenForgetsAndAMovedFromHandleDoesNothing) {
    auto carrier = std::make_shared<RecordingCarrier>();
    {
        ForwardedCircuit first(carrier, 7);
        ForwardedCircuit second(std::move(first));
        EXPECT_FALSE(first.holds_carrier());
        EXPECT_TRUE(second.holds_carrier());
        EXPECT_EQ(second.id(), 7u);
        ForwardedCircuit third;
        third = std::move(second);
        EXPECT_TRUE(carrier->calls.empty());
    }
    EXPECT_EQ(carrier->calls, (std::vector<std::string>{"close 7 LocalClose", "forget 7"}));
}

TEST(ForwardedCircuit, AssigningOverAHandleReleasesTheOldCircuitFirst) {
    auto carrier = std::make_shared<RecordingCarrier>();
    ForwardedCircuit held(carrier, 1);
    held = ForwardedCircuit(carrier, 2);
    EXPECT_EQ(carrier->calls, (std::vector<std::string>{"close 1 LocalClose", "forget 1"}));
    EXPECT_EQ(held.id(), 2u);
}

// The relay's reactor threads add to one meter at once; no count may be lost.
TEST(ByteMeter, CountsFromEveryThread) {
    constexpr int kThreads = 4;
    constexpr uint64_t kAdds = 200000;
    ByteMeter meter;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&meter, &start, t] {
            start.arrive_and_wait();  // all adding at the same time
            for (uint64_t i = 0; i < kAdds; ++i) meter.add(static_cast<uint64_t>(t) + 1);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(meter.total(), kAdds * (1 + 2 + 3 + 4));
}

}  // namespace
}  // namespace libkvel
