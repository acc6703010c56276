#include "libkvel/udp/repair_budget.h"

#include <gtest/gtest.h>

namespace libkvel::udp {
namespace {

TEST(RepairCountForLoss, Table) {
    struct Case {
        const char* name;
        uint32_t g;
        double p;
        double t;
        uint32_t r;
    };
    const Case cases[] = {
        // at most 2 losses among 12 is 0.980, below 0.99; at most 3 among 13 is 0.997
        {"ten symbols at five percent, strict target", 10, 0.05, 0.01, 3},
        {"the same at a two percent target", 10, 0.05, 0.02, 2},
        {"loss above a half counts as a half", 10, 0.8, 0.01, 10},
        {"a half", 10, 0.5, 0.01, 10},
        {"capped at 48 rows", 100, 0.5, 0.01, 48},
        {"no source symbols", 0, 0.3, 0.01, 0},
        {"no loss", 10, 0.0, 0.01, 0},
        {"negative loss", 10, -0.1, 0.01, 0},
        {"low loss needs no repair", 1, 0.01, 0.1, 0},
        {"one symbol at twenty percent", 1, 0.2, 0.1, 1},
        {"a full block at five percent", 208, 0.05, 0.01, 20},
        {"a full block at ten percent", 208, 0.1, 0.01, 36},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(repair_count_for_loss(c.g, c.p, c.t), c.r) << c.name;
    }
}

TEST(LossRateEstimator, WaitsForSixtyFourPacketsWithoutAdvancing) {
    LossRateEstimator e;
    e.update(40000, 0);
    e.update(78000, 79);  // 78079 bytes: one short of 64 packets
    EXPECT_EQ(e.rate(), 0.0);
    e.update(78000, 80);  // 78080 since the start, with 80 lost
    EXPECT_DOUBLE_EQ(e.rate(), 80.0 / 78080 * (78080.0 / 624640));
}

TEST(LossRateEstimator, AFullWindowReplacesTheRate) {
    LossRateEstimator e;
    e.update(600000, 100000);
    EXPECT_DOUBLE_EQ(e.rate(), 100000.0 / 700000);
    e.update(1200000, 100000);  // 600000 new bytes, none lost, weight 600000 / 624640
    const double w = 600000.0 / 624640;
    EXPECT_NEAR(e.rate(), 100000.0 / 700000 * (1 - w), 1e-15);
    e.update(1200000 + 624640, 100000);
    EXPECT_DOUBLE_EQ(e.rate(), 0.0);
}

TEST(LossRateEstimator, FallingLostTotalCountsAsNoNewLoss) {
    LossRateEstimator e;
    e.update(0, 700000);
    EXPECT_DOUBLE_EQ(e.rate(), 1.0);
    // Bytes acknowledged after being declared lost are taken off the lost
    // total, which can therefore fall.
    e.update(624640, 600000);
    EXPECT_DOUBLE_EQ(e.rate(), 0.0);
}

}  // namespace
}  // namespace libkvel::udp
