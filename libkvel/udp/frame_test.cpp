#include "libkvel/udp/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <utility>
#include <variant>
#include <vector>

#include "libkvel/udp/varint.h"

namespace libkvel::udp {
namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;  // (smallest, largest), highest first

Bytes varints(std::initializer_list<uint64_t> values) {
    Bytes out;
    for (uint64_t v : values) {
        uint8_t buffer[8];
        uint8_t* end = write_varint(buffer, v);
        out.insert(out.end(), buffer, end);
    }
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// An Ack with `count` pairs of (gap 0, length 0): every other number acknowledged.
Bytes ack_with_ranges(uint64_t count) {
    Bytes out = varints({0x02, 2 * count + 10, 0, count, 0});
    for (uint64_t i = 0; i < count; ++i) {
        const Bytes pair = varints({0, 0});
        out.insert(out.end(), pair.begin(), pair.end());
    }
    return out;
}

struct Walk {
    std::vector<ParsedFrame> frames;
    bool error = false;
};

Walk walk(const Bytes& payload) {
    Walk result;
    FrameReader reader(payload);
    ParsedFrame frame;
    while (reader.next(frame)) {
        result.frames.push_back(frame);
    }
    result.error = reader.error();
    return result;
}

Ranges ranges_of(const AckFields& ack) {
    Ranges out;
    AckRangeReader reader(ack);
    uint64_t smallest = 0;
    uint64_t largest = 0;
    while (reader.next(smallest, largest)) {
        out.emplace_back(smallest, largest);
    }
    EXPECT_FALSE(reader.error());
    return out;
}

TEST(FrameTest, ReaderAcceptsAndRejects) {
    struct Case {
        const char* name;
        Bytes payload;
        size_t frames;
        bool error;
    };
    const Bytes token15(15, 0xEE);
    const Case cases[] = {
        {"ten zero bytes", Bytes(10, 0), 0, false},
        {"empty payload", {}, 0, false},
        {"ack with one range", {0x02, 0x0A, 0x00, 0x00, 0x03}, 1, false},
        {"ack down to zero", varints({0x02, 5, 0, 1, 3, 0, 0}), 1, false},
        {"ack gap one too wide", varints({0x02, 5, 0, 1, 3, 1, 0}), 0, true},
        {"ack range below zero", varints({0x02, 5, 0, 1, 3, 0, 1}), 0, true},
        {"ack first range above largest", varints({0x02, 5, 0, 0, 6}), 0, true},
        {"ack with 256 ranges", ack_with_ranges(256), 1, false},
        {"ack with 257 ranges", ack_with_ranges(257), 0, true},
        {"ack announcing 257 ranges, nothing more", varints({0x02, 10, 0, 257}), 0, true},
        {"ack missing its pairs", varints({0x02, 100, 0, 2, 3, 1, 1}), 0, true},
        {"stream 0x09", {0x09, 0x01, 0xAA}, 0, true},
        {"stream 0x0B", {0x0B, 0x01, 0x00}, 0, true},
        {"stream 0x08 to the end", {0x08, 0x01, 0xAA, 0xBB, 0xCC}, 1, false},
        {"stream 0x0E longer than the payload", {0x0E, 0x01, 0x05, 0x03, 0xAA, 0xBB}, 0, true},
        {"stream 0x0E exactly filled", {0x0E, 0x01, 0x05, 0x02, 0xAA, 0xBB}, 1, false},
        {"stream past 2^62 - 1", concat({{0x0C, 0x01}, varints({(uint64_t{1} << 62) - 1}), {0xAA}}), 0, true},
        {"stream ending at 2^62 - 1", concat({{0x0C, 0x01}, varints({(uint64_t{1} << 62) - 2}), {0xAA}}), 1,
         false},
        {"message of 3 bytes", {0x20, 0x01, 0x10, 0x03, 1, 2, 3}, 0, true},
        {"message of 4 bytes", {0x20, 0x01, 0x10, 0x04, 1, 2, 3, 4}, 1, false},
        {"message piece of total 4194309", concat({{0x21, 1, 1}, varints({4194309, 0, 1}), {0}}), 0, true},
        {"message piece of total 4194308", concat({{0x21, 1, 1}, varints({4194308, 0, 1}), {0}}), 1, false},
        {"message piece offset past total", concat({{0x21, 1, 1}, varints({100, 101, 0})}), 0, true},
        {"message piece past its total", concat({{0x21, 1, 1}, varints({100, 98, 3}), {1, 2, 3}}), 0, true},
        {"message piece at the end of its total", concat({{0x21, 1, 1}, varints({100, 98, 2}), {1, 2}}), 1,
         false},
        {"message piece longer than the payload", concat({{0x21, 1, 1}, varints({100, 0, 5}), {1, 2}}), 0, true},
        {"repair of 1000 with a 255-byte symbol", concat({{0x22, 1, 1}, varints({1000, 255, 0}), Bytes(255)}), 0,
         true},
        {"repair of 1000 with a 256-byte symbol", concat({{0x22, 1, 1}, varints({1000, 256, 0}), Bytes(256)}), 1,
         false},
        {"repair of 100 with a 99-byte symbol", concat({{0x22, 1, 1}, varints({100, 99, 0}), Bytes(99)}), 0, true},
        {"repair of 100 with a 100-byte symbol", concat({{0x22, 1, 1}, varints({100, 100, 0}), Bytes(100)}), 1,
         false},
        {"repair of 100 with a 101-byte symbol", concat({{0x22, 1, 1}, varints({100, 101, 0}), Bytes(101)}), 0,
         true},
        {"repair of 3 bytes", concat({{0x22, 1, 1}, varints({3, 3, 0}), Bytes(3)}), 0, true},
        {"repair symbol cut short", concat({{0x22, 1, 1}, varints({1000, 300, 0}), Bytes(299)}), 0, true},
        {"reset token with 15 bytes", concat({{0x30}, token15}), 0, true},
        {"reset token with 16 bytes", concat({{0x30}, token15, {1}}), 1, false},
        {"path challenge without flags", {0x1A, 1, 2, 3, 4, 5, 6, 7, 8}, 0, true},
        {"path challenge", {0x1A, 1, 2, 3, 4, 5, 6, 7, 8, 1}, 1, false},
        {"path response with 7 bytes", {0x1B, 1, 2, 3, 4, 5, 6, 7}, 0, true},
        {"window with a truncated limit", {0x10, 0x80, 0x00}, 0, true},
        {"type 0x03", {0x03}, 0, true},
        {"type 0xFF", {0xFF}, 0, true},
        {"type truncated", {0x40}, 0, true},
        {"ping written in two bytes", {0x40, 0x01}, 1, false},
        {"padding, ping, padding, ping", {0x00, 0x01, 0x00, 0x00, 0x01, 0x00}, 2, false},
        {"frames before a malformed one", {0x01, 0x1C, 0x00, 0x03}, 2, true},
    };
    for (const Case& c : cases) {
        const Walk w = walk(c.payload);
        EXPECT_EQ(w.frames.size(), c.frames) << c.name;
        EXPECT_EQ(w.error, c.error) << c.name;
    }
}

TEST(FrameTest, AckRangesWalkDownFromTheLargest) {
    struct Case {
        const char* name;
        Bytes payload;
        Ranges ranges;
    };
    const Case cases[] = {
        {"one range", {0x02, 0x0A, 0x00, 0x00, 0x03}, {{7, 10}}},
        {"down to zero", varints({0x02, 5, 0, 1, 3, 0, 0}), {{2, 5}, {0, 0}}},
        {"three ranges", varints({0x02, 100, 7, 2, 10, 4, 5, 0, 1}), {{90, 100}, {79, 84}, {76, 77}}},
    };
    for (const Case& c : cases) {
        const Walk w = walk(c.payload);
        ASSERT_EQ(w.frames.size(), 1u) << c.name;
        ASSERT_EQ(w.frames[0].type, FrameType::Ack) << c.name;
        EXPECT_EQ(ranges_of(w.frames[0].ack), c.ranges) << c.name;
    }
    const Walk w = walk({0x02, 0x0A, 0x05, 0x00, 0x03});
    EXPECT_EQ(w.frames[0].ack.delay, 5u);
    EXPECT_EQ(w.frames[0].ack.largest, 10u);
}

TEST(FrameTest, AckRangeReaderStopsOnUncheckedBytes) {
    struct Case {
        const char* name;
        Bytes ranges;
        uint64_t count;
        uint64_t largest;
        uint64_t first;
        size_t good;
    };
    const Case cases[] = {
        {"first range above largest", {}, 0, 3, 4, 0},
        {"gap below zero", varints({4, 0}), 1, 5, 3, 1},
        {"length below zero", varints({0, 1}), 1, 5, 3, 1},
        {"count beyond the bytes", varints({0, 0}), 2, 50, 3, 2},
        {"truncated pair", {0x40}, 1, 50, 3, 1},
    };
    for (const Case& c : cases) {
        AckRangeReader reader(c.ranges, c.count, c.largest, c.first);
        uint64_t smallest = 0;
        uint64_t largest = 0;
        size_t good = 0;
        while (reader.next(smallest, largest)) {
            ++good;
        }
        EXPECT_EQ(good, c.good) << c.name;
        EXPECT_TRUE(reader.error()) << c.name;
    }
}

TEST(FrameTest, StreamFrameFields) {
    const Bytes payload = {0x08, 0x01, 0xAA, 0xBB, 0xCC};
    const Walk to_end = walk(payload);
    ASSERT_EQ(to_end.frames.size(), 1u);
    const ParsedFrame& frame = to_end.frames[0];
    EXPECT_EQ(frame.type, FrameType::Stream);
    EXPECT_EQ(frame.stream.stream_id, 1u);
    EXPECT_EQ(frame.stream.offset, 0u);
    EXPECT_EQ(Bytes(frame.stream.data.begin(), frame.stream.data.end()), (Bytes{0xAA, 0xBB, 0xCC}));

    uint8_t header[32];
    EXPECT_EQ(write_stream_frame_header(header, 1, 0, 3, false), header + 2);
    EXPECT_EQ(header[0], 0x08);
    EXPECT_EQ(write_stream_frame_header(header, 1, 0, 3, true), header + 3);
    EXPECT_EQ(header[0], 0x0A);
    EXPECT_EQ(write_stream_frame_header(header, 1, 70, 3, true), header + 5);
    EXPECT_EQ(header[0], 0x0E);
    EXPECT_EQ(stream_frame_header_size(1, 70, 3, true), 5u);
}

TEST(FrameTest, MessageWriterPicksWholeOrPiece) {
    uint8_t out[64];
    EXPECT_EQ(write_message_frame_header(out, 9, 100, 50, 0, 50) - out,
              static_cast<std::ptrdiff_t>(message_frame_header_size(9, 100, 50, 0, 50)));
    EXPECT_EQ(out[0], 0x20);
    EXPECT_EQ(message_frame_header_size(9, 100, 50, 0, 50), 1u + 1 + 2 + 1);
    write_message_frame_header(out, 9, 100, 50, 0, 20);
    EXPECT_EQ(out[0], 0x21);
    write_message_frame_header(out, 9, 100, 50, 30, 20);
    EXPECT_EQ(out[0], 0x21);
}

// A random frame, as written and as it must read back.
struct Written {
    ParsedFrame expected;
    Ranges ranges;
    Bytes data;  // stream data, message data, symbol or token
};

class FrameSequence {
public:
    explicit FrameSequence(uint64_t seed) : rng_(seed) {}

    uint64_t value(unsigned max_bits = 62) { return rng_() >> (64 - 1 - rng_() % max_bits); }

    Bytes bytes(size_t n) {
        Bytes out(n);
        for (uint8_t& b : out) {
            b = static_cast<uint8_t>(rng_());
        }
        return out;
    }

    // Appends one frame to payload; a Stream frame without length only when last.
    Written write(Bytes& payload, bool last) {
        Written w;
        ParsedFrame& f = w.expected;
        uint8_t buffer[4096];
        uint8_t* end = buffer;
        switch (rng_() % 11) {
            case 0:
                f.type = FrameType::Ping;
                end = write_ping(buffer);
                break;
            case 1: {
                f.type = FrameType::Ack;
                std::vector<uint64_t> lows;
                std::vector<uint64_t> highs;
                uint64_t top = value(40) + 600;
                const size_t n = 1 + rng_() % 40;
                for (size_t i = 0; i < n && top < (uint64_t{1} << 62); ++i) {
                    const uint64_t low = top - rng_() % 5;
                    highs.push_back(top);
                    lows.push_back(low);
                    w.ranges.emplace_back(low, top);
                    if (low < 2 + 10) {
                        break;
                    }
                    top = low - 2 - rng_() % 10;
                }
                const uint64_t delay = value(20);
                f.ack.largest = highs[0];
                f.ack.delay = delay;
                f.ack.range_count = highs.size() - 1;
                f.ack.first_range = highs[0] - lows[0];
                end = write_ack_frame(buffer, lows.data(), highs.data(), highs.size(), delay);
                EXPECT_EQ(static_cast<size_t>(end - buffer),
                          ack_frame_size(lows.data(), highs.data(), highs.size(), delay));
                break;
            }
            case 2: {
                f.type = FrameType::Stream;
                f.stream.stream_id = 1 + rng_() % 255;
                f.stream.offset = rng_() % 3 == 0 ? 0 : value(50);
                w.data = bytes(rng_() % 1200);
                const bool with_length = !last || rng_() % 2 == 0;
                end = write_stream_frame_header(buffer, f.stream.stream_id, f.stream.offset, w.data.size(),
                                                with_length);
                EXPECT_EQ(static_cast<size_t>(end - buffer),
                          stream_frame_header_size(f.stream.stream_id, f.stream.offset, w.data.size(), with_length));
                break;
            }
            case 3:
            case 4:
            case 5: {
                const FrameType types[] = {FrameType::Window, FrameType::Blocked, FrameType::Close};
                f.type = types[rng_() % 3];
                f.value = value();
                end = write_varint_frame(buffer, f.type, f.value);
                EXPECT_EQ(static_cast<size_t>(end - buffer), varint_frame_size(f.value));
                break;
            }
            case 6:
                f.type = FrameType::PathChallenge;
                f.path_data = rng_();
                f.path_flags = static_cast<uint8_t>(rng_());
                end = write_path_challenge(buffer, f.path_data, f.path_flags);
                break;
            case 7:
                f.type = FrameType::PathResponse;
                f.path_data = rng_();
                end = write_path_response(buffer, f.path_data);
                break;
            case 8: {
                f.type = FrameType::Message;
                f.message.message_id = value();
                f.message.deadline_ms = value(15);
                f.message.total_size = 4 + rng_() % (kMaxLiveMessageSize - 3);
                const uint64_t length = std::min<uint64_t>(1100, f.message.total_size) * (rng_() % 4 != 0);
                const uint64_t room = f.message.total_size - length;
                f.message.offset = rng_() % 2 == 0 ? 0 : rng_() % (room + 1);
                if (rng_() % 3 == 0 && f.message.total_size <= 1100) {
                    f.message.offset = 0;
                }
                w.data = bytes(static_cast<size_t>(length));
                end = write_message_frame_header(buffer, f.message.message_id, f.message.deadline_ms,
                                                 f.message.total_size, f.message.offset, length);
                EXPECT_EQ(static_cast<size_t>(end - buffer),
                          message_frame_header_size(f.message.message_id, f.message.deadline_ms,
                                                    f.message.total_size, f.message.offset, length));
                break;
            }
            case 9: {
                f.type = FrameType::Repair;
                f.repair.message_id = value();
                f.repair.deadline_ms = value(15);
                f.repair.total_size = 4 + rng_() % 4000;
                const uint64_t least = std::min<uint64_t>(f.repair.total_size, 256);
                f.repair.symbol_length = least + rng_() % (std::min<uint64_t>(f.repair.total_size, 1100) - least + 1);
                f.repair.symbol_index = value(12);
                w.data = bytes(static_cast<size_t>(f.repair.symbol_length));
                end = write_repair_frame_header(buffer, f.repair.message_id, f.repair.deadline_ms,
                                                f.repair.total_size, f.repair.symbol_length, f.repair.symbol_index);
                EXPECT_EQ(static_cast<size_t>(end - buffer),
                          repair_frame_header_size(f.repair.message_id, f.repair.deadline_ms, f.repair.total_size,
                                                   f.repair.symbol_length, f.repair.symbol_index));
                break;
            }
            default:
                f.type = FrameType::ResetToken;
                w.data = bytes(kFrameResetTokenSize);
                end = write_reset_token_frame(buffer, w.data.data());
                break;
        }
        payload.insert(payload.end(), buffer, end);
        if (f.type != FrameType::ResetToken) {  // its writer wrote the token
            payload.insert(payload.end(), w.data.begin(), w.data.end());
        }
        if (rng_() % 4 == 0 && !last) {
            payload.insert(payload.end(), rng_() % 5, 0);  // padding between frames is skipped
        }
        return w;
    }

private:
    std::mt19937_64 rng_;
};

ByteView data_of(const ParsedFrame& f) {
    switch (f.type) {
        case FrameType::Stream:
            return f.stream.data;
        case FrameType::Message:
            return f.message.data;
        case FrameType::Repair:
            return f.repair.symbol;
        case FrameType::ResetToken:
            return f.token;
        default:
            return {};
    }
}

TEST(FrameTest, RandomFramesReadBackAsWritten) {
    for (uint64_t seed = 0; seed < 2000; ++seed) {
        FrameSequence sequence(seed);
        Bytes payload;
        std::vector<Written> written;
        const size_t count = 1 + seed % 12;
        for (size_t i = 0; i < count; ++i) {
            written.push_back(sequence.write(payload, i + 1 == count));
        }
        FrameReader reader(payload);
        ParsedFrame got;
        for (const Written& w : written) {
            const ParsedFrame& want = w.expected;
            ASSERT_TRUE(reader.next(got)) << "seed " << seed << " type " << int(want.type);
            ASSERT_EQ(got.type, want.type) << "seed " << seed;
            const ByteView data = data_of(got);
            EXPECT_EQ(Bytes(data.begin(), data.end()), w.data) << "seed " << seed;
            switch (want.type) {
                case FrameType::Ack:
                    EXPECT_EQ(got.ack.largest, want.ack.largest);
                    EXPECT_EQ(got.ack.delay, want.ack.delay);
                    EXPECT_EQ(got.ack.range_count, want.ack.range_count);
                    EXPECT_EQ(ranges_of(got.ack), w.ranges) << "seed " << seed;
                    break;
                case FrameType::Stream:
                    EXPECT_EQ(got.stream.stream_id, want.stream.stream_id);
                    EXPECT_EQ(got.stream.offset, want.stream.offset);
                    break;
                case FrameType::Window:
                case FrameType::Blocked:
                case FrameType::Close:
                    EXPECT_EQ(got.value, want.value);
                    break;
                case FrameType::PathChallenge:
                    EXPECT_EQ(got.path_flags, want.path_flags);
                    [[fallthrough]];
                case FrameType::PathResponse:
                    EXPECT_EQ(got.path_data, want.path_data);
                    break;
                case FrameType::Message:
                    EXPECT_EQ(got.message.message_id, want.message.message_id);
                    EXPECT_EQ(got.message.deadline_ms, want.message.deadline_ms);
                    EXPECT_EQ(got.message.total_size, want.message.total_size);
                    EXPECT_EQ(got.message.offset, want.message.offset);
                    break;
                case FrameType::Repair:
                    EXPECT_EQ(got.repair.message_id, want.repair.message_id);
                    EXPECT_EQ(got.repair.deadline_ms, want.repair.deadline_ms);
                    EXPECT_EQ(got.repair.total_size, want.repair.total_size);
                    EXPECT_EQ(got.repair.symbol_length, want.repair.symbol_length);
                    EXPECT_EQ(got.repair.symbol_index, want.repair.symbol_index);
                    break;
                default:
                    break;
            }
        }
        EXPECT_FALSE(reader.next(got)) << "seed " << seed;
        EXPECT_FALSE(reader.error()) << "seed " << seed;
    }
}

}  // namespace
}  // namespace libkvel::udp
