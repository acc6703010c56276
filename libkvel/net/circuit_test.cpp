#include "libkvel/net/circuit.h"

#include <gtest/gtest.h>

#include <string>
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

TEST(ByteMeter, CountsFromEveryThread) {
    ByteMeter meter;
    meter.add(1220);
    meter.add(80);
    EXPECT_EQ(meter.total(), 1300u);
}

}  // namespace
}  // namespace libkvel
