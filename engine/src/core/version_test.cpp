#include "engine/src/core/version.h"

#include <gtest/gtest.h>

namespace tolvenbridge {
namespace {

TEST(VersionTest, IsTheReleaseText) { EXPECT_STREQ(version_string(), "1.18.0"); }

}  // namespace
}  // namespace tolvenbridge
