#include "libkvel/net/address_entry.h"

#include <gtest/gtest.h>

namespace libkvel {
namespace {

TEST(AddressEntryTest, WritesAndReadsBothFamilies) {
    struct Row {
        const char* host;
        uint16_t port;
        Bytes wire;
    } rows[] = {
        {"192.0.2.7", 7700, {4, 192, 0, 2, 7, 0x1E, 0x14}},
        {"2001:db8::1", 1, {16, 0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}},
        {"::ffff:192.0.2.7", 65535,
         {16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 7, 0xFF, 0xFF}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.host);
        const Address a = Address::from_host_port(row.host, row.port);
        Bytes out = {0xEE};
        ASSERT_TRUE(write_address_entry(out, a));
        EXPECT_EQ(Bytes(out.begin() + 1, out.end()), row.wire);
        size_t pos = 1;
        EXPECT_EQ(read_address_entry(out, pos), a);
        EXPECT_EQ(pos, out.size());
    }
    Bytes out;
    EXPECT_FALSE(write_address_entry(out, Address{}));
    EXPECT_TRUE(out.empty());
}

TEST(AddressEntryTest, RefusesBadLengthsAndCutEntries) {
    struct Row {
        const char* name;
        Bytes wire;
    } rows[] = {
        {"empty", {}},
        {"length_5", {5, 1, 2, 3, 4, 5, 0, 1}},
        {"length_0", {0, 0, 1}},
        {"no_port", {4, 192, 0, 2, 7}},
        {"half_port", {4, 192, 0, 2, 7, 0x1E}},
        {"short_v6", {16, 1, 2, 3}},
    };
    for (const Row& row : rows) {
        size_t pos = 0;
        EXPECT_FALSE(read_address_entry(row.wire, pos)) << row.name;
        EXPECT_EQ(pos, 0u) << row.name;
    }
    // Reading at the end of the bytes finds nothing.
    const Bytes one = {4, 192, 0, 2, 7, 0, 1};
    size_t pos = one.size();
    EXPECT_FALSE(read_address_entry(one, pos));
}

}  // namespace
}  // namespace libkvel
