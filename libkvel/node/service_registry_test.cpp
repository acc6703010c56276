#include "libkvel/node/service_registry.h"

#include "libkvel/node/hole_punch_service.h"
#include "libkvel/node/relay_service.h"

#include <gtest/gtest.h>

namespace libkvel {
namespace {

struct Punch final : HolePunchService {
    bool punch(const PeerId&) override { return true; }
};

struct Relay final : RelayService {
    bool reach(const PeerId&) override { return false; }
    bool is_relayed(const PeerId&) override { return false; }
};

TEST(ServiceRegistryTest, FindsEachInterfaceUnderItsOwnTypeAndTheLastEntryWins) {
    ServiceRegistry registry;
    EXPECT_EQ(registry.find<HolePunchService>(), nullptr);
    Punch first, second;
    Relay relay;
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
