#include "engine/src/devices/device_errors.h"
#include "engine/src/devices/media_clock.h"
#include "engine/src/media/media_testing.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tolvenbridge {
namespace {

TEST(DeviceSupportTest, ErrnoMapsByTheThreeWayRule) {
    struct Row {
        int err;
        ErrorCode code;
    };
    const Row rows[] = {
        {EINVAL, ErrorCode::InvalidArgument}, {ENOMEM, ErrorCode::Internal},   {EFAULT, ErrorCode::Internal},
        {EACCES, ErrorCode::Unavailable},     {ENODEV, ErrorCode::Unavailable}, {EBUSY, ErrorCode::Unavailable},
        {0, ErrorCode::Unavailable},          {-EINVAL, ErrorCode::Unavailable},
    };
    for (const Row& row : rows) EXPECT_EQ(error_from_errno(row.err), row.code) << row.err;
}

TEST(DeviceSupportTest, DeviceTimeBecomesTheClocksTimeThatLongAgo) {
    // A time stamp 5 ms in the past lands 5 ms before the clock's now,
    // whatever base the clock has.
    const testing::FakeClock clock(1'000'000'000);
    const int64_t t = qpc_now_100ns() - 50'000;
    const int64_t converted = to_clock_time(t, clock);
    EXPECT_LE(converted, 1'000'000'000 - 5'000);
    EXPECT_GT(converted, 1'000'000'000 - 5'000 - 1'000'000) << "the reading between took over a second";
}

TEST(DeviceSupportTest, SteadyClockSharesTheDeviceTimeBase) {
    const int64_t before = SteadyClock::instance().now().time_since_epoch().count();
    const int64_t t = qpc_now_100ns();
    const int64_t after = SteadyClock::instance().now().time_since_epoch().count();
    EXPECT_GE(t / 10, before);
    EXPECT_LE(t / 10, after);
    const int64_t converted = to_clock_time(t, SteadyClock::instance());
    EXPECT_GE(converted, before);
    EXPECT_LE(converted, SteadyClock::instance().now().time_since_epoch().count());
}

TEST(DeviceSupportTest, TextIsAlreadyUtf8) {
    EXPECT_EQ(to_utf8(""), "");
    EXPECT_EQ(to_utf8("Mikrofon (G\xc3\xa4rt)"), "Mikrofon (G\xc3\xa4rt)");
}

}  // namespace
}  // namespace tolvenbridge
