#include "libkvel/udp/receive_budget.h"

#include <gtest/gtest.h>

namespace libkvel::udp {
namespace {

constexpr uint64_t kAllowance = ReceiveBudget::kConnectionAllowance;

TEST(ReceiveBudgetTest, ChargeRule) {
    struct Case {
        const char* name;
        bool shared;
        uint64_t limit;
        uint64_t others;  // usage of the other connections
        uint64_t held;    // already charged on this connection
        uint64_t cost;
        bool accepted;
    };
    const Case cases[] = {
        {"without a shared record nothing is refused", false, 0, 0, 10 * kAllowance, 1 << 30, true},
        {"within the connection allowance, shared limit exhausted", true, 1000, 1000, 0, kAllowance, true},
        {"one byte past the allowance, shared limit exhausted", true, 1000, 1000, kAllowance, 1, false},
        {"past the allowance, shared room left", true, 4 * kAllowance, 0, kAllowance, kAllowance, true},
        {"past the allowance, shared limit exactly reached", true, 2 * kAllowance, 0, kAllowance, kAllowance,
         true},
        {"past the allowance, one byte over the shared limit", true, 2 * kAllowance, 1, kAllowance, kAllowance,
         false},
    };
    for (const Case& c : cases) {
        SharedReceiveLimit shared{c.limit, c.others};
        ReceiveBudget budget(c.shared ? &shared : nullptr);
        shared.limit = UINT64_MAX;
        ASSERT_TRUE(budget.charge(c.held)) << c.name;
        shared.limit = c.limit;
        EXPECT_EQ(budget.charge(c.cost), c.accepted) << c.name;
        const uint64_t expected = c.held + (c.accepted ? c.cost : 0);
        EXPECT_EQ(budget.buffered(), expected) << c.name;
        if (c.shared) {
            EXPECT_EQ(shared.usage, c.others + expected) << c.name;
        }
    }
}

TEST(ReceiveBudgetTest, ReleaseNeverGoesBelowZero) {
    SharedReceiveLimit shared{1 << 20, 50};
    ReceiveBudget budget(&shared);
    ASSERT_TRUE(budget.charge(100));
    budget.release(1000);
    EXPECT_EQ(budget.buffered(), 0u);
    EXPECT_EQ(shared.usage, 0u);
}

}  // namespace
}  // namespace libkvel::udp
