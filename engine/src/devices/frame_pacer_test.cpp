#include "engine/src/devices/frame_pacer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvenbridge {
namespace {

TEST(FramePacerTest, Sequences) {
    struct Row {
        const char* name;
        int64_t interval, tolerance, step, until;
        std::vector<int64_t> passed;
        std::vector<int64_t> next_due;  // after each passed picture
    };
    const Row rows[] = {
        {"every 10 ms at 30 a second", 33333, 8333, 10000, 100000, {0, 20000, 50000, 90000}, {25000, 58333, 91666, 124999}},
        {"every 33333 us at 30 a second", 33333, 8333, 33333, 133332, {0, 33333, 66666, 99999, 133332},
         {25000, 58333, 91666, 124999, 158332}},
        // A late picture moves the schedule to itself rather than letting
        // the next ones through in a burst.
        {"a late picture", 33333, 8333, 80000, 160000, {0, 80000, 160000}, {25000, 105000, 185000}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FramePacer pacer(row.interval, row.tolerance);
        EXPECT_FALSE(pacer.started());
        std::vector<int64_t> passed;
        std::vector<int64_t> next_due;
        for (int64_t t = 0; t <= row.until; t += row.step) {
            if (pacer.due(t)) {
                passed.push_back(t);
                next_due.push_back(pacer.next_due());
            }
        }
        EXPECT_EQ(passed, row.passed);
        EXPECT_EQ(next_due, row.next_due);
    }
}

TEST(FramePacerTest, CameraRateGivesIntervalAndQuarterTolerance) {
    struct Row {
        uint32_t fps;
        int64_t interval, tolerance;
    };
    for (const Row& row : {Row{30, 33333, 8333}, Row{60, 16666, 4166}, Row{7, 142857, 35714}}) {
        FramePacer pacer = FramePacer::for_rate(row.fps);
        EXPECT_EQ(pacer.interval(), row.interval) << row.fps;
        EXPECT_EQ(pacer.tolerance(), row.tolerance) << row.fps;
    }
}

}  // namespace
}  // namespace tolvenbridge
