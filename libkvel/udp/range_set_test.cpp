#include "libkvel/udp/range_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace libkvel::udp {
namespace {

using Ranges = std::vector<RangeSet::Range>;

RangeSet make(const Ranges& ranges) {
    RangeSet set;
    for (const RangeSet::Range& r : ranges) {
        set.add(r.from, r.to);
    }
    return set;
}

TEST(RangeSetTest, AddAndRemove) {
    struct Case {
        const char* name;
        Ranges start;
        bool add;
        uint64_t from;
        uint64_t to;
        Ranges result;
    };
    const Case cases[] = {
        {"add bridging two ranges", {{0, 5}, {10, 20}}, true, 5, 10, {{0, 20}}},
        {"add touching on the left", {{10, 20}}, true, 5, 10, {{5, 20}}},
        {"add touching on the right", {{10, 20}}, true, 20, 25, {{10, 25}}},
        {"add apart", {{10, 20}}, true, 30, 40, {{10, 20}, {30, 40}}},
        {"add before everything", {{10, 20}}, true, 0, 5, {{0, 5}, {10, 20}}},
        {"add inside", {{10, 20}}, true, 12, 15, {{10, 20}}},
        {"add swallowing several", {{1, 2}, {4, 5}, {7, 8}, {20, 30}}, true, 0, 10, {{0, 10}, {20, 30}}},
        {"add empty", {{10, 20}}, true, 15, 15, {{10, 20}}},
        {"add reversed", {{10, 20}}, true, 30, 25, {{10, 20}}},
        {"remove from the middle", {{0, 20}}, false, 3, 12, {{0, 3}, {12, 20}}},
        {"remove the front", {{0, 20}}, false, 0, 5, {{5, 20}}},
        {"remove the back", {{0, 20}}, false, 15, 20, {{0, 15}}},
        {"remove across ranges", {{0, 5}, {10, 15}, {20, 25}}, false, 3, 22, {{0, 3}, {22, 25}}},
        {"remove a whole range", {{0, 5}, {10, 15}}, false, 10, 15, {{0, 5}}},
        {"remove touching only", {{0, 5}, {10, 15}}, false, 5, 10, {{0, 5}, {10, 15}}},
        {"remove from an empty set", {}, false, 0, 10, {}},
        {"remove empty", {{0, 20}}, false, 5, 5, {{0, 20}}},
    };
    for (const Case& c : cases) {
        RangeSet set = make(c.start);
        if (c.add) {
            set.add(c.from, c.to);
        } else {
            set.remove(c.from, c.to);
        }
        EXPECT_EQ(set.ranges(), c.result) << c.name;
    }
}

TEST(RangeSetTest, ContainsAndCovered) {
    const RangeSet set = make({{10, 20}, {30, 40}});
    struct Case {
        const char* name;
        uint64_t from;
        uint64_t to;
        bool contains;
        uint64_t covered;
    };
    const Case cases[] = {
        {"inside one range", 12, 18, true, 6},
        {"one whole range", 10, 20, true, 10},
        {"across a hole", 15, 35, false, 10},
        {"in the hole", 20, 30, false, 0},
        {"empty", 25, 25, true, 0},
        {"reversed", 35, 12, true, 0},
        {"spanning both", 0, 100, false, 20},
        {"over the left edge", 5, 15, false, 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(set.contains(c.from, c.to), c.contains) << c.name;
        EXPECT_EQ(set.covered(c.from, c.to), c.covered) << c.name;
    }
    EXPECT_EQ(set.first(), (RangeSet::Range{10, 20}));
}

// Random adds and removes against a set of single offsets: the same members,
// and the stored ranges stay sorted, disjoint and never touching.
TEST(RangeSetTest, MatchesASetModelUnderRandomUse) {
    std::mt19937 rng(17);
    constexpr uint64_t kSpace = 300;
    for (int round = 0; round < 50; ++round) {
        RangeSet set;
        std::set<uint64_t> model;
        for (int step = 0; step < 400; ++step) {
            const uint64_t from = rng() % kSpace;
            const uint64_t to = from + rng() % 25;
            if (rng() % 3 != 0) {
                set.add(from, to);
                for (uint64_t v = from; v < to; ++v) {
                    model.insert(v);
                }
            } else {
                set.remove(from, to);
                for (uint64_t v = from; v < to; ++v) {
                    model.erase(v);
                }
            }
            uint64_t total = 0;
            for (size_t i = 0; i < set.size(); ++i) {
                const RangeSet::Range& r = set.ranges()[i];
                ASSERT_LT(r.from, r.to);
                if (i > 0) {
                    ASSERT_LT(set.ranges()[i - 1].to, r.from) << "ranges touch or overlap";
                }
                total += r.to - r.from;
            }
            ASSERT_EQ(total, model.size());
            for (uint64_t v = 0; v < kSpace + 30; ++v) {
                ASSERT_EQ(set.contains(v, v + 1), model.count(v) == 1) << v;
            }
            const uint64_t a = rng() % kSpace;
            const uint64_t b = a + rng() % 60;
            uint64_t expected = 0;
            bool all = true;
            for (uint64_t v = a; v < b; ++v) {
                expected += model.count(v);
                all = all && model.count(v) == 1;
            }
            ASSERT_EQ(set.covered(a, b), expected);
            uint64_t outside = 0;
            uint64_t last_end = a;
            set.for_each_gap(a, b, [&](uint64_t gap_from, uint64_t gap_to) {
                ASSERT_LT(gap_from, gap_to);
                ASSERT_GE(gap_from, last_end);
                ASSERT_TRUE(gap_from == a || model.count(gap_from - 1) == 1) << "gap not maximal";
                ASSERT_TRUE(gap_to == b || model.count(gap_to) == 1) << "gap not maximal";
                for (uint64_t v = gap_from; v < gap_to; ++v) {
                    ASSERT_EQ(model.count(v), 0u);
                }
                outside += gap_to - gap_from;
                last_end = gap_to;
            });
            ASSERT_EQ(outside + expected, b - a);
            // contains means one stored range; with no touching ranges that is all members.
            ASSERT_EQ(set.contains(a, b), all);
        }
    }
}

}  // namespace
}  // namespace libkvel::udp
