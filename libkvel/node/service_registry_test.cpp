#include "libkvel/node/service_registry.h"

#include "libkvel/node/service_test_doubles.h"

#include <gtest/gtest.h>

namespace libkvel {
namespace {

TEST(ServiceRegistryTest, FindsEachInterfaceUnderItsOwnTypeAndTheLastEntryWins) {
    ServiceRegistry registry;
    EXPECT_EQ(registry.find<HolePunchService>(), nullptr);
    testing::FakeHolePunchService first, second;
    testing::FakeRelayService relay;
    registry.add<HolePunchService>(&first);
    registry.add<RelayService>(&relay);
    EXPECT_EQ(registry.find<HolePunchService>(), &first);
    EXPECT_EQ(registry.find<RelayService>(), &relay);
    registry.add<HolePunchService>(&second);
    EXPECT_EQ(registry.find<HolePunchService>(), &second);
    EXPECT_EQ(registry.find<RelayService>(), &relay);
}

}  // namespace
}  // namespace libkvel
