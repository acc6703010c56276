#include "libkvel/udp/frame.h"

#include <cstring>

#include "libkvel/core/byte_order.h"
#include "libkvel/udp/varint.h"

namespace libkvel::udp {

using byte_order::load_be;
using byte_order::store_be;

namespace {

constexpr uint64_t kMaxStreamEnd = (uint64_t{1} << 62) - 1;

bool live_size_ok(uint64_t total_size) {
    return total_size >= kMinLiveMessageSize && total_size <= kMaxLiveMessageSize;
}

bool whole_message(uint64_t total_size, uint64_t offset, uint64_t length) {
    return offset == 0 && total_size == length;
}

}  // namespace

bool FrameReader::fail() {
    error_ = true;
    return false;
}

bool FrameReader::read_u64(uint64_t& value) {
    if (static_cast<size_t>(end_ - at_) < 8) {
        return false;
    }
    value = load_be(at_, 8);
    at_ += 8;
    return true;
}

bool FrameReader::read_varint(uint64_t& value) {
    const size_t used = udp::read_varint(at_, static_cast<size_t>(end_ - at_), value);
    at_ += used;
    return used != 0;
}

bool FrameReader::read_view(uint64_t count, ByteView& out) {
    if (count > static_cast<uint64_t>(end_ - at_)) {
        return false;
    }
    out = ByteView(at_, static_cast<size_t>(count));
    at_ += count;
    return true;
}

bool FrameReader::next(ParsedFrame& out) {
    if (error_) {
        return false;
    }
    uint64_t type = 0;
    do {
        if (at_ == end_) {
            return false;
        }
        if (!read_varint(type)) {
            return fail();
        }
    } while (type == 0);

    // Nearly every frame of a bulk transfer is a stream frame: it fills only
    // its own group of `out` rather than a whole fresh frame copied over.
    if (type >= 0x08 && type <= 0x0E && (type & 1) == 0) {
        StreamFields stream;
        if (!read_stream(static_cast<uint8_t>(type), stream)) {
            return fail();
        }
        out.type = FrameType::Stream;
        out.stream = stream;
        return true;
    }

    ParsedFrame frame;
    bool ok = false;
    switch (type) {
        case 0x01:
            frame.type = FrameType::Ping;
            ok = true;
            break;
        case 0x02:
            ok = read_ack(frame);
            break;
        case 0x10:
        case 0x14:
        case 0x1C:
            frame.type = static_cast<FrameType>(type);
            ok = read_varint(frame.value);
            break;
        case 0x1A:
            frame.type = FrameType::PathChallenge;
            ok = read_u64(frame.path_data) && at_ != end_;
            if (ok) {
                frame.path_flags = *at_++;
            }
            break;
        case 0x1B:
            frame.type = FrameType::PathResponse;
            ok = read_u64(frame.path_data);
            break;
        case 0x20:
        case 0x21:
            ok = read_message(type == 0x21, frame);
            break;
        case 0x22:
            ok = read_repair(frame);
            break;
        case 0x30:
            frame.type = FrameType::ResetToken;
            ok = read_view(kFrameResetTokenSize, frame.token);
            break;
        default:
            break;
    }
    if (!ok) {
        return fail();
    }
    out = frame;
    return true;
}

bool FrameReader::read_ack(ParsedFrame& out) {
    out.type = FrameType::Ack;
    AckFields& ack = out.ack;
    if (!read_varint(ack.largest) || !read_varint(ack.delay) || !read_varint(ack.range_count) ||
        ack.range_count > kMaxAckRanges || !read_varint(ack.first_range) || ack.first_range > ack.largest) {
        return false;
    }
    const uint8_t* ranges_start = at_;
    uint64_t smallest = ack.largest - ack.first_range;
    for (uint64_t i = 0; i < ack.range_count; ++i) {
        uint64_t gap = 0;
        uint64_t length = 0;
        if (!read_varint(gap) || !read_varint(length) || gap + 2 > smallest) {
            return false;
        }
        const uint64_t next_largest = smallest - gap - 2;
        if (length > next_largest) {
            return false;
        }
        smallest = next_largest - length;
    }
    ack.ranges = ByteView(ranges_start, static_cast<size_t>(at_ - ranges_start));
    return true;
}

bool FrameReader::read_stream(uint8_t type, StreamFields& stream) {
    if (!read_varint(stream.stream_id)) {
        return false;
    }
    if ((type & kStreamHasOffset) != 0 && !read_varint(stream.offset)) {
        return false;
    }
    uint64_t length = static_cast<uint64_t>(end_ - at_);
    if ((type & kStreamHasLength) != 0 && !read_varint(length)) {
        return false;
    }
    if (stream.offset > kMaxStreamEnd || length > kMaxStreamEnd - stream.offset) {
        return false;
    }
    return read_view(length, stream.data);
}

bool FrameReader::read_message(bool piece, ParsedFrame& out) {
    out.type = FrameType::Message;
    MessageFields& message = out.message;
    if (!read_varint(message.message_id) || !read_varint(message.deadline_ms)) {
        return false;
    }
    uint64_t length = 0;
    if (piece) {
        if (!read_varint(message.total_size) || !read_varint(message.offset) || !read_varint(length)) {
            return false;
        }
    } else {
        if (!read_varint(length)) {
            return false;
        }
        message.total_size = length;
    }
    if (!live_size_ok(message.total_size) || message.offset > message.total_size ||
        length > message.total_size - message.offset) {
        return false;
    }
    return read_view(length, message.data);
}

bool FrameReader::read_repair(ParsedFrame& out) {
    out.type = FrameType::Repair;
    RepairFields& repair = out.repair;
    if (!read_varint(repair.message_id) || !read_varint(repair.deadline_ms) || !read_varint(repair.total_size) ||
        !read_varint(repair.symbol_length) || !read_varint(repair.symbol_index)) {
        return false;
    }
    const uint64_t least = repair.total_size < 256 ? repair.total_size : 256;
    if (!live_size_ok(repair.total_size) || repair.symbol_length < least ||
        repair.symbol_length > repair.total_size) {
        return false;
    }
    return read_view(repair.symbol_length, repair.symbol);
}

AckRangeReader::AckRangeReader(const AckFields& ack)
    : AckRangeReader(ack.ranges, ack.range_count, ack.largest, ack.first_range) {}

AckRangeReader::AckRangeReader(ByteView ranges, uint64_t range_count, uint64_t largest, uint64_t first_range)
    : at_(ranges.data()),
      end_(ranges.data() + ranges.size()),
      remaining_(range_count),
      largest_(largest),
      first_range_(first_range) {}

bool AckRangeReader::next(uint64_t& smallest, uint64_t& largest) {
    if (error_) {
        return false;
    }
    if (!started_) {
        started_ = true;
        if (first_range_ > largest_) {
            error_ = true;
            return false;
        }
        smallest_ = largest_ - first_range_;
        smallest = smallest_;
        largest = largest_;
        return true;
    }
    if (remaining_ == 0) {
        return false;
    }
    uint64_t gap = 0;
    uint64_t length = 0;
    size_t used = udp::read_varint(at_, static_cast<size_t>(end_ - at_), gap);
    at_ += used;
    const size_t used_length = used == 0 ? 0 : udp::read_varint(at_, static_cast<size_t>(end_ - at_), length);
    at_ += used_length;
    if (used_length == 0 || gap + 2 > smallest_ || length > smallest_ - gap - 2) {
        error_ = true;
        return false;
    }
    --remaining_;
    largest = smallest_ - gap - 2;
    smallest_ = largest - length;
    smallest = smallest_;
    return true;
}

uint8_t* write_ack_frame(uint8_t* out, const uint64_t* lows, const uint64_t* highs, size_t n, uint64_t ack_delay) {
    *out++ = static_cast<uint8_t>(FrameType::Ack);
    out = write_varint(out, highs[0]);
    out = write_varint(out, ack_delay);
    out = write_varint(out, n - 1);
    out = write_varint(out, highs[0] - lows[0]);
    for (size_t i = 1; i < n; ++i) {
        out = write_varint(out, lows[i - 1] - highs[i] - 2);
        out = write_varint(out, highs[i] - lows[i]);
    }
    return out;
}

size_t ack_frame_size(const uint64_t* lows, const uint64_t* highs, size_t n, uint64_t ack_delay) {
    size_t size = 1 + varint_size(highs[0]) + varint_size(ack_delay) + varint_size(n - 1) +
                  varint_size(highs[0] - lows[0]);
    for (size_t i = 1; i < n; ++i) {
        size += varint_size(lows[i - 1] - highs[i] - 2) + varint_size(highs[i] - lows[i]);
    }
    return size;
}

uint8_t* write_stream_frame_header(uint8_t* out, uint64_t stream_id, uint64_t offset, uint64_t length,
                                   bool with_length) {
    uint8_t type = static_cast<uint8_t>(FrameType::Stream);
    if (offset != 0) {
        type |= kStreamHasOffset;
    }
    if (with_length) {
        type |= kStreamHasLength;
    }
    *out++ = type;
    out = write_varint(out, stream_id);
    if (offset != 0) {
        out = write_varint(out, offset);
    }
    if (with_length) {
        out = write_varint(out, length);
    }
    return out;
}

size_t stream_frame_header_size(uint64_t stream_id, uint64_t offset, uint64_t length, bool with_length) {
    return 1 + varint_size(stream_id) + (offset != 0 ? varint_size(offset) : 0) +
           (with_length ? varint_size(length) : 0);
}

uint8_t* write_message_frame_header(uint8_t* out, uint64_t message_id, uint64_t ms_to_deadline,
                                    uint64_t total_size, uint64_t offset, uint64_t length) {
    const bool whole = whole_message(total_size, offset, length);
    *out++ = static_cast<uint8_t>(whole ? FrameType::Message : FrameType::MessagePiece);
    out = write_varint(out, message_id);
    out = write_varint(out, ms_to_deadline);
    if (!whole) {
        out = write_varint(out, total_size);
        out = write_varint(out, offset);
    }
    return write_varint(out, length);
}

size_t message_frame_header_size(uint64_t message_id, uint64_t ms_to_deadline, uint64_t total_size,
                                 uint64_t offset, uint64_t length) {
    size_t size = 1 + varint_size(message_id) + varint_size(ms_to_deadline) + varint_size(length);
    if (!whole_message(total_size, offset, length)) {
        size += varint_size(total_size) + varint_size(offset);
    }
    return size;
}

uint8_t* write_repair_frame_header(uint8_t* out, uint64_t message_id, uint64_t ms_to_deadline,
                                   uint64_t total_size, uint64_t symbol_length, uint64_t symbol_index) {
    *out++ = static_cast<uint8_t>(FrameType::Repair);
    out = write_varint(out, message_id);
    out = write_varint(out, ms_to_deadline);
    out = write_varint(out, total_size);
    out = write_varint(out, symbol_length);
    return write_varint(out, symbol_index);
}

size_t repair_frame_header_size(uint64_t message_id, uint64_t ms_to_deadline, uint64_t total_size,
                                uint64_t symbol_length, uint64_t symbol_index) {
    return 1 + varint_size(message_id) + varint_size(ms_to_deadline) + varint_size(total_size) +
           varint_size(symbol_length) + varint_size(symbol_index);
}

uint8_t* write_path_challenge(uint8_t* out, uint64_t data, uint8_t flags) {
    out[0] = static_cast<uint8_t>(FrameType::PathChallenge);
    store_be(out + 1, data, kPathDataSize);
    out[1 + kPathDataSize] = flags;
    return out + kPathChallengeFrameSize;
}

uint8_t* write_path_response(uint8_t* out, uint64_t data) {
    out[0] = static_cast<uint8_t>(FrameType::PathResponse);
    store_be(out + 1, data, kPathDataSize);
    return out + kPathResponseFrameSize;
}

uint8_t* write_reset_token_frame(uint8_t* out, const uint8_t token[kFrameResetTokenSize]) {
    out[0] = static_cast<uint8_t>(FrameType::ResetToken);
    std::memcpy(out + 1, token, kFrameResetTokenSize);
    return out + kResetTokenFrameSize;
}

uint8_t* write_varint_frame(uint8_t* out, FrameType type, uint64_t value) {
    *out++ = static_cast<uint8_t>(type);
    return write_varint(out, value);
}

size_t varint_frame_size(uint64_t value) {
    return 1 + varint_size(value);
}

uint8_t* write_ping(uint8_t* out) {
    *out = static_cast<uint8_t>(FrameType::Ping);
    return out + 1;
}

}  // namespace libkvel::udp
