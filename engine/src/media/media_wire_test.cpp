#include "engine/src/media/media_wire.h"

#include "libkvel/security/test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tolvenbridge {
namespace {

using libkvel::Bytes;
using libkvel::test_support::from_hex;
using libkvel::test_support::to_hex;

std::string written(uint64_t value) {
    uint8_t out[kMaxVarintSize];
    const uint8_t* end = write_varint(out, value);
    EXPECT_EQ(static_cast<size_t>(end - out), varint_size(value));
    return to_hex(out, static_cast<size_t>(end - out));
}

TEST(VarintTest, WritesTheMinimalForm) {
    struct Row {
        uint64_t value;
        const char* hex;
    } rows[] = {
        {0, "00"},
        {1, "01"},
        {127, "7f"},
        {128, "8001"},
        {300, "ac02"},
        {10'000'000, "80ade204"},
        {UINT32_MAX, "ffffffff0f"},
        {uint64_t{1} << 32, "8080808010"},
        {INT64_MAX, "ffffffffffffffff7f"},
        {uint64_t{1} << 63, "80808080808080808001"},
        {UINT64_MAX, "ffffffffffffffffff01"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(written(row.value), row.hex);
        const Bytes bytes = from_hex(row.hex);
        WireReader in(bytes);
        EXPECT_EQ(in.varint(), row.value);
        EXPECT_TRUE(in.ok());
        EXPECT_TRUE(in.at_end());
    }
}

TEST(VarintTest, ReadsStrictly) {
    struct Row {
        const char* name;
        const char* hex;
        ErrorCode error;
    } rows[] = {
        {"nothing", "", ErrorCode::Truncated},
        {"ends after a continuation", "80", ErrorCode::Truncated},
        {"ends inside a long form", "ffffffffffffffff", ErrorCode::Truncated},
        {"non-minimal zero", "8000", ErrorCode::Malformed},
        {"non-minimal five", "8500", ErrorCode::Malformed},
        {"non-minimal at the tenth byte", "80808080808080808000", ErrorCode::Malformed},
        {"tenth byte 2", "80808080808080808002", ErrorCode::Malformed},
        {"tenth byte 0x7f", "ffffffffffffffffff7f", ErrorCode::Malformed},
        {"eleven bytes", "8080808080808080808001", ErrorCode::Malformed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes bytes = from_hex(row.hex);
        WireReader in(bytes);
        EXPECT_EQ(in.varint(), 0u);
        ASSERT_FALSE(in.ok());
        EXPECT_EQ(in.error(), row.error);
        EXPECT_LE(in.position(), bytes.size());
    }
}

TEST(WireReaderTest, TypedFieldsKeepTheirLimits) {
    struct Row {
        const char* name;
        const char* hex;
        std::optional<ErrorCode> u32_error;
        std::optional<ErrorCode> i64_error;
    } rows[] = {
        {"2^32 - 1", "ffffffff0f", std::nullopt, std::nullopt},
        {"2^32", "8080808010", ErrorCode::Malformed, std::nullopt},
        {"2^63 - 1", "ffffffffffffffff7f", ErrorCode::Malformed, std::nullopt},
        {"2^63", "80808080808080808001", ErrorCode::Malformed, ErrorCode::Malformed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes bytes = from_hex(row.hex);
        WireReader as_u32(bytes);
        as_u32.u32();
        EXPECT_EQ(as_u32.ok() ? std::nullopt : std::optional(as_u32.error()), row.u32_error);
        WireReader as_i64(bytes);
        as_i64.i64();
        EXPECT_EQ(as_i64.ok() ? std::nullopt : std::optional(as_i64.error()), row.i64_error);
    }
}

TEST(WireReaderTest, OptionalAndLengthPrefixedFields) {
    {
        const Bytes bytes = from_hex("00" "0105" "0106" "02");
        WireReader in(bytes);
        EXPECT_EQ(in.optional(5), std::nullopt);
        EXPECT_EQ(in.optional(5), std::optional<uint64_t>(5));
        EXPECT_TRUE(in.ok());
        EXPECT_EQ(in.optional(5), std::nullopt);  // 6 is over the limit
        EXPECT_EQ(in.error(), ErrorCode::Malformed);
    }
    {
        const Bytes bytes = from_hex("02");
        WireReader in(bytes);
        EXPECT_EQ(in.optional(), std::nullopt);
        EXPECT_EQ(in.error(), ErrorCode::Malformed);
    }
    {
        const Bytes bytes = from_hex("03414243" "03");
        WireReader in(bytes);
        EXPECT_EQ(to_hex(in.bytes(3)), "414243");
        EXPECT_TRUE(in.ok());
        EXPECT_TRUE(in.bytes(3).empty());  // announces 3, none left
        EXPECT_EQ(in.error(), ErrorCode::Truncated);
    }
    {
        const Bytes bytes = from_hex("04414243");
        WireReader in(bytes);
        in.bytes(3);
        EXPECT_EQ(in.error(), ErrorCode::Malformed);  // the length breaks the limit before the bytes run out
    }
}

TEST(WireReaderTest, TheFirstErrorStandsAndLaterReadsTouchNothing) {
    const Bytes bytes = from_hex("8500" "07" "01");
    WireReader in(bytes);
    in.varint();
    EXPECT_EQ(in.error(), ErrorCode::Malformed);
    const size_t stopped = in.position();
    EXPECT_EQ(in.byte(), 0);
    EXPECT_TRUE(in.raw(1).empty());
    in.fail(ErrorCode::Truncated);
    EXPECT_EQ(in.error(), ErrorCode::Malformed);
    EXPECT_EQ(in.position(), stopped);
}

TEST(WireWriterTest, SizerAndWriterAgree) {
    const Bytes blob = from_hex("0102030405");
    WireSizer sizer;
    Bytes out(64);
    WireWriter writer(out.data());
    auto both = [&](auto&& f) {
        f(sizer);
        f(writer);
    };
    both([](auto& o) { o.byte(9); });
    both([](auto& o) { o.varint(UINT64_MAX); });
    both([&](auto& o) { o.bytes(blob); });
    both([](auto& o) { o.optional(std::nullopt); });
    both([](auto& o) { o.optional(300); });
    EXPECT_EQ(sizer.size(), writer.written());
    out.resize(writer.written());
    EXPECT_EQ(to_hex(out), "09" "ffffffffffffffffff01" "050102030405" "00" "01ac02");
}

}  // namespace
}  // namespace tolvenbridge
