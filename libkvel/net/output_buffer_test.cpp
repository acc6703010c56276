#include "libkvel/net/output_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace libkvel {
namespace {

Bytes drain(const OutputBuffer& output) {
    std::vector<ByteView> pieces(1024);
    const size_t n = output.gather(pieces.data(), pieces.size(), SIZE_MAX);
    Bytes all;
    for (size_t i = 0; i < n; ++i) all.insert(all.end(), pieces[i].begin(), pieces[i].end());
    return all;
}

SendBuffer filled(size_t size, size_t capacity, uint8_t value) {
    SendBuffer buffer(capacity);
    buffer.resize(size);
    std::memset(buffer.data(), value, size);
    return buffer;
}

TEST(OutputBuffer, SmallReservesShareOneChunkAndLargeBuffersStandAlone) {
    OutputBuffer output;
    std::memset(output.reserve(100), 'a', 100);
    std::memset(output.reserve(200), 'b', 200);
    EXPECT_EQ(output.chunk_count(), 1u);
    EXPECT_EQ(output.capacity_held(), 1024u);
    output.append(filled(5000, 5016, 'c'));
    output.append(SendBuffer(64));  // empty: dropped
    std::memset(output.reserve(10), 'd', 10);  // fits the slack behind the large record
    EXPECT_EQ(output.chunk_count(), 2u);
    std::memset(output.reserve(20), 'e', 20);
    EXPECT_EQ(output.chunk_count(), 3u);
    EXPECT_EQ(output.pending(), 5330u);
    EXPECT_EQ(output.capacity_held(), 1024u + 5016u + 1024u);

    const Bytes all = drain(output);
    ASSERT_EQ(all.size(), 5330u);
    EXPECT_EQ(all[0], 'a');
    EXPECT_EQ(all[100], 'b');
    EXPECT_EQ(all[300], 'c');
    EXPECT_EQ(all[5300], 'd');
    EXPECT_EQ(all[5310], 'e');
}

TEST(OutputBuffer, GatherStopsAtPiecesOrAtThePieceThatReachesTheByteLimit) {
    OutputBuffer output;
    for (int i = 0; i < 5; ++i) output.append(filled(2000, 2000, static_cast<uint8_t>(i)));
    ByteView pieces[8];
    EXPECT_EQ(output.gather(pieces, 3, SIZE_MAX), 3u);
    EXPECT_EQ(output.gather(pieces, 8, 4000), 2u);  // the second piece reaches 4000 and is included
    EXPECT_EQ(output.gather(pieces, 8, 4001), 3u);
    output.consume(2500);
    ASSERT_EQ(output.gather(pieces, 8, SIZE_MAX), 4u);
    EXPECT_EQ(pieces[0].size(), 1500u);
    EXPECT_EQ(pieces[0][0], 1);
    EXPECT_EQ(output.pending(), 7500u);
}

TEST(OutputBuffer, AnEmptiedSmallChunkBecomesTheSpareAndIsReused) {
    OutputBuffer output;
    output.reserve(3000);
    output.consume(3000);
    EXPECT_EQ(output.pending(), 0u);
    EXPECT_EQ(output.capacity_held(), 0u);
    EXPECT_EQ(output.spare_capacity(), 3000u);
    output.reserve(2000);  // fits the spare
    EXPECT_EQ(output.spare_capacity(), 0u);
    EXPECT_EQ(output.capacity_held(), 3000u);
    output.consume(2000);
    // A chunk above 4096 bytes is freed rather than kept.
    output.append(filled(8000, 8000, 1));
    output.consume(8000);
    EXPECT_EQ(output.spare_capacity(), 3000u);
    // A reserve the spare is too small for leaves the spare where it is.
    output.reserve(3500);
    EXPECT_EQ(output.spare_capacity(), 3000u);
    EXPECT_EQ(output.capacity_held(), 3500u);
}

TEST(OutputBuffer, ConsumeAcrossChunksKeepsTheRestInOrder) {
    OutputBuffer output;
    output.append(filled(10, 10, 'x'));
    output.append(filled(10, 10, 'y'));
    output.append(filled(10, 10, 'z'));
    output.consume(15);
    const Bytes rest = drain(output);
    ASSERT_EQ(rest.size(), 15u);
    EXPECT_EQ(rest[0], 'y');
    EXPECT_EQ(rest[5], 'z');
    EXPECT_EQ(output.capacity_held(), 20u);
}

TEST(OutputBuffer, AChunkListThatGrewPast64ShrinksBackOnceWritten) {
    OutputBuffer output;
    for (int i = 0; i < 300; ++i) output.append(filled(100, 100, 1));
    EXPECT_GT(output.chunk_list_capacity(), 64u);
    output.consume(30000);
    EXPECT_EQ(output.chunk_count(), 0u);
    EXPECT_EQ(output.chunk_list_capacity(), 64u);
}

// A written large chunk goes to the thread's cache and comes back for a
// record of about its size, its storage unchanged; small ones, huge ones,
// a size far below the cached one and a ninth buffer are not kept.
TEST(OutputBuffer, WrittenLargeChunksAreReusedForRecordsOfAboutTheirSize) {
    release_large_buffers();
    OutputBuffer output;
    output.append(filled(65560, 65560, 1));
    std::vector<ByteView> piece(1);
    ASSERT_EQ(output.gather(piece.data(), 1, SIZE_MAX), 1u);
    const uint8_t* storage = piece[0].data();
    output.consume(65560);
    EXPECT_EQ(large_buffer_count(), 1u);
    SendBuffer small_need = take_large_buffer(20000);  // the cached one is far too big for it
    EXPECT_NE(small_need.data(), storage);
    EXPECT_EQ(large_buffer_count(), 1u);
    SendBuffer again = take_large_buffer(65560);
    EXPECT_EQ(again.data(), storage);
    EXPECT_EQ(again.size(), 0u);
    EXPECT_EQ(large_buffer_count(), 0u);

    for (size_t capacity : {size_t{4096}, size_t{262145}}) {
        recycle_large_buffer(SendBuffer(capacity));
        EXPECT_EQ(large_buffer_count(), 0u) << capacity;
    }
    for (size_t i = 0; i < kLargeBufferCacheSize + 1; ++i) recycle_large_buffer(SendBuffer(8192));
    EXPECT_EQ(large_buffer_count(), kLargeBufferCacheSize);
    release_large_buffers();
    EXPECT_EQ(large_buffer_count(), 0u);
}

}  // namespace
}  // namespace libkvel
