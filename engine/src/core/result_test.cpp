#include "engine/src/core/result.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace tolvenbridge {
namespace {

TEST(ErrorNameTest, EveryCodeAndOutOfRangeValues) {
    struct Row {
        int value;
        const char* name;
    };
    const Row rows[] = {
        {0, "truncated"},   {1, "malformed"},        {2, "unsupported version"}, {3, "unknown kind"},
        {4, "unsupported"}, {5, "invalid argument"}, {6, "unavailable"},         {7, "cancelled"},
        {8, "internal error"}, {9, "unknown error"}, {255, "unknown error"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_STREQ(error_name(static_cast<ErrorCode>(row.value)), row.name);
    }
}

TEST(ResultVoidTest, IsTwoBytesOfFlagAndCode) {
    const Result<void> success;
    EXPECT_TRUE(success.ok());
    const Result<void> truncated(ErrorCode::Truncated);  // code 0 must still be a failure
    EXPECT_FALSE(truncated.ok());
    EXPECT_EQ(truncated.error(), ErrorCode::Truncated);

    struct Row {
        const char* name;
        Result<void> result;
        uint8_t bytes[2];
    };
    const Row rows[] = {
        {"success", Result<void>(), {0, 0}},
        {"invalid argument", Result<void>(ErrorCode::InvalidArgument), {1, 5}},
        {"internal", Result<void>(ErrorCode::Internal), {1, 8}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        uint8_t bytes[2];
        std::memcpy(bytes, &row.result, sizeof bytes);
        EXPECT_EQ(bytes[0], row.bytes[0]);
        EXPECT_EQ(bytes[1], row.bytes[1]);
    }
}

Result<std::string> describe(bool ok) {
    if (!ok) return ErrorCode::Unavailable;
    return "a text";
}

TEST(ResultTest, HoldsAValueOrACode) {
    const Result<std::string> text = describe(true);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text.value(), "a text");
    const Result<std::string> missing = describe(false);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), ErrorCode::Unavailable);

    const Result<int> zero(0);  // a value of 0 is a success, not code 0
    ASSERT_TRUE(zero.ok());
    EXPECT_EQ(zero.value(), 0);
}

// Counts live instances, to show that a Result owns and destroys its value
// across copies, moves and assignments between success and failure.
struct Tracked {
    static inline int live = 0;
    int id;
    explicit Tracked(int i) : id(i) { ++live; }
    Tracked(const Tracked& other) : id(other.id) { ++live; }
    Tracked(Tracked&& other) noexcept : id(other.id) { ++live; }
    Tracked& operator=(const Tracked&) = default;
    Tracked& operator=(Tracked&&) = default;
    ~Tracked() { --live; }
};

TEST(ResultTest, OwnsItsValue) {
    Tracked::live = 0;
    {
        Result<Tracked> a(Tracked(1));
        Result<Tracked> b(ErrorCode::Cancelled);
        EXPECT_EQ(Tracked::live, 1);
        b = a;  // failure becomes success: a second value
        EXPECT_EQ(Tracked::live, 2);
        EXPECT_EQ(b.value().id, 1);
        a = Result<Tracked>(ErrorCode::Malformed);  // success becomes failure: its value goes
        EXPECT_EQ(Tracked::live, 1);
        EXPECT_EQ(a.error(), ErrorCode::Malformed);
        Result<Tracked> c(std::move(b));
        c = c;  // self-assignment keeps the value
        EXPECT_EQ(c.value().id, 1);
        b = Result<Tracked>(Tracked(2));
        c = std::move(b);  // success over success assigns the value
        EXPECT_EQ(c.value().id, 2);
    }
    EXPECT_EQ(Tracked::live, 0);
}

TEST(ResultTest, MovesOutAMoveOnlyValue) {
    Result<std::unique_ptr<int>> held(std::make_unique<int>(7));
    ASSERT_TRUE(held.ok());
    const std::unique_ptr<int> taken = std::move(held).value();
    EXPECT_EQ(*taken, 7);
}

}  // namespace
}  // namespace tolvenbridge
