#include "libkvel/net/transport.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace libkvel {
namespace {

TEST(FrameHeader, WritesTypeFlagsAndBigEndianChannel) {
    std::array<uint8_t, 4> out{};
    write_frame_header(out.data(), make_frame_word(7, 11, 4660));
    EXPECT_EQ(out, (std::array<uint8_t, 4>{0x07, 0x0B, 0x12, 0x34}));
}

TEST(FrameHeader, ReadsBackWhatWasWritten) {
    const std::vector<uint8_t> bytes{0x07, 0x0B, 0x12, 0x34, 0xAA, 0xBB};
    const auto frame = read_frame_header(bytes);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->type, 7);
    EXPECT_EQ(frame->flags, 11);
    EXPECT_EQ(frame->channel, 4660);
    ASSERT_EQ(frame->payload.size(), 2u);
    EXPECT_EQ(frame->payload.data(), bytes.data() + 4);
    EXPECT_EQ(frame->deadline, 0u);
}

TEST(FrameHeader, RoundTripsExtremeWords) {
    for (FrameWord word : {make_frame_word(0, 0, 0), make_frame_word(0xFF, 0xFF, 0xFFFF),
                           make_frame_word(1, 0, 0x8001)}) {
        std::array<uint8_t, 4> out{};
        write_frame_header(out.data(), word);
        const auto frame = read_frame_header(out);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(make_frame_word(frame->type, frame->flags, frame->channel), word) << std::hex << word;
    }
}

TEST(FrameHeader, HeaderAloneGivesEmptyPayloadAndThreeBytesNone) {
    const std::vector<uint8_t> four{1, 2, 3, 4};
    const auto frame = read_frame_header(four);
    ASSERT_TRUE(frame.has_value());
    EXPECT_TRUE(frame->payload.empty());
    EXPECT_FALSE(read_frame_header(ByteView(four).first(3)).has_value());
    EXPECT_FALSE(read_frame_header(ByteView()).has_value());
}

TEST(RecordLength, WritesBigEndian) {
    std::array<uint8_t, 4> out{};
    write_record_length(out.data(), 0x04000000);
    EXPECT_EQ(out, (std::array<uint8_t, 4>{0x04, 0x00, 0x00, 0x00}));
    write_record_length(out.data(), 0x01020304);
    EXPECT_EQ(out, (std::array<uint8_t, 4>{0x01, 0x02, 0x03, 0x04}));
}

struct RecordCase {
    const char* name;
    std::vector<uint8_t> buffered;
    RecordStatus status;
    uint64_t occupies;
    uint64_t needed;
    size_t body_size;
};

TEST(RecordHeader, Cases) {
    const std::vector<RecordCase> cases = {
        {"empty buffer", {}, RecordStatus::NeedMore, 0, 0, 0},
        {"three prefix bytes", {0, 0, 0}, RecordStatus::NeedMore, 0, 0, 0},
        {"five-byte record with three body bytes", {0, 0, 0, 5, 'a', 'b', 'c'}, RecordStatus::NeedMore, 0, 9, 0},
        {"five-byte record complete", {0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e'}, RecordStatus::Complete, 9, 0, 5},
        {"complete record with the next one behind it",
         {0, 0, 0, 1, 'a', 0, 0},
         RecordStatus::Complete,
         5,
         0,
         1},
        {"length zero", {0, 0, 0, 0}, RecordStatus::Complete, 4, 0, 0},
        {"exactly 64 MiB is accepted", {0x04, 0, 0, 0}, RecordStatus::NeedMore, 0, 0x4000004, 0},
        {"one past 64 MiB is too large before any body", {0x04, 0, 0, 1}, RecordStatus::TooLarge, 0, 0, 0},
        {"largest length is too large", {0xFF, 0xFF, 0xFF, 0xFF}, RecordStatus::TooLarge, 0, 0, 0},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordHeader header = read_record_header(c.buffered.data(), c.buffered.size());
        EXPECT_EQ(header.status, c.status);
        EXPECT_EQ(header.occupies, c.occupies);
        EXPECT_EQ(header.needed, c.needed);
        EXPECT_EQ(header.body.size(), c.body_size);
        if (c.status == RecordStatus::Complete && c.body_size > 0) {
            EXPECT_EQ(header.body.data(), c.buffered.data() + 4);
        }
    }
}

TEST(RecordHeader, WrittenLengthReadsBack) {
    std::vector<uint8_t> buffer(4 + 300, 0x5A);
    write_record_length(buffer.data(), 300);
    const RecordHeader header = read_record_header(buffer.data(), buffer.size());
    EXPECT_EQ(header.status, RecordStatus::Complete);
    EXPECT_EQ(header.occupies, 304u);
    EXPECT_EQ(header.body.size(), 300u);
}

}  // namespace
}  // namespace libkvel
