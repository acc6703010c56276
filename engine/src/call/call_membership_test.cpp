/*
 * Drives the membership rules without a network, feeding names, connects and closes straight into
 * the object. The table checks both orders of naming and connecting, and the second test checks
 * the bound on waiting names.
 */
#include "engine/src/call/call_membership.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tolvenbridge {
namespace {

// Only the leading bytes are set from n, which is enough to make ids with different numbers
// differ.
libkvel::PeerId id_of(uint32_t n) {
    libkvel::PeerId id;
    std::memcpy(id.bytes.data(), &n, sizeof n);
    return id;
}

// Steps on one peer and whether it is a member after each.
TEST(CallMembership, AdmissionTable) {
    enum Step { Name, Connect, Close };
    struct Row {
        const char* name;
        bool can_name;
        std::vector<Step> steps;
        std::vector<bool> member_after;
        std::vector<bool> admits;  // what named or connected said
    };
    const Row rows[] = {
        {"reaching the node is not enough", true, {Connect}, {false}, {false}},
        {"named before it connects", true, {Name, Connect}, {false, true}, {false, true}},
        {"named while connected", true, {Connect, Name}, {false, true}, {false, true}},
        {"named twice admits once", true, {Connect, Name, Name}, {false, true, true}, {false, true, false}},
        {"a member stays one after it left", true, {Name, Connect, Close, Connect}, {false, true, true, true},
         {false, true, false, true}},
        {"a call that names nobody admits everybody", false, {Connect, Name}, {true, true}, {true, false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CallMembership m(row.can_name);
        const libkvel::PeerId peer = id_of(7);
        for (size_t i = 0; i < row.steps.size(); ++i) {
            // A close returns nothing, so said stays false and the admits column holds false for
            // that step.
            bool said = false;
            switch (row.steps[i]) {
                case Name: said = m.named(peer); break;
                case Connect: said = m.connected(peer); break;
                case Close: m.closed(peer); break;
            }
            EXPECT_EQ(m.is_member(peer), row.member_after[i]) << "step " << i;
            EXPECT_EQ(said, row.admits[i]) << "step " << i;
        }
        // A call that can name nobody counts every peer as a member, so the stranger is checked
        // only in the other rows.
        EXPECT_FALSE(m.is_member(id_of(8)) && row.can_name) << "another peer is untouched";
    }
}

// A server naming ids without end keeps only the newest ones waiting; the
// oldest named are forgotten and count as strangers when they come.
TEST(CallMembership, NamedIdsWaitingAreBounded) {
    CallMembership m(true);
    // With a limit of 1024 this names ids 0 to 3071, and 2048 to 3071 are the ones left waiting.
    const uint32_t named = 3 * CallMembership::kMaxNamed;
    for (uint32_t i = 0; i < named; ++i) m.named(id_of(i));
    EXPECT_EQ(m.named_waiting(), CallMembership::kMaxNamed);
    EXPECT_FALSE(m.connected(id_of(0)));
    EXPECT_TRUE(m.connected(id_of(named - 1)));
    // Id 3071 left the waiting set when it connected, and id 0 was no longer in it, so 1023
    // remain.
    EXPECT_EQ(m.named_waiting(), CallMembership::kMaxNamed - 1);
}

}  // namespace
}  // namespace tolvenbridge
