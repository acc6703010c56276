#include "libkvel/net/transport.h"

namespace libkvel {

void write_frame_header(uint8_t* out, FrameWord word) {
    out[0] = static_cast<uint8_t>(word);
    out[1] = static_cast<uint8_t>(word >> 8);
    out[2] = static_cast<uint8_t>(word >> 24);
    out[3] = static_cast<uint8_t>(word >> 16);
}

std::optional<Frame> read_frame_header(ByteView bytes) {
    if (bytes.size() < kFrameHeaderSize) return std::nullopt;
    Frame frame;
    frame.type = bytes[0];
    frame.flags = bytes[1];
    frame.channel = static_cast<uint16_t>((uint16_t{bytes[2]} << 8) | bytes[3]);
    frame.payload = bytes.subspan(kFrameHeaderSize);
    return frame;
}

void write_record_length(uint8_t* out, uint32_t length) {
    out[0] = static_cast<uint8_t>(length >> 24);
    out[1] = static_cast<uint8_t>(length >> 16);
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
}

RecordHeader read_record_header(const uint8_t* data, size_t count) {
    RecordHeader header;
    if (count < kRecordPrefixSize) return header;
    const uint32_t length = (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) |
                            (uint32_t{data[2]} << 8) | uint32_t{data[3]};
    if (length > kMaxRecordLength) {
        header.status = RecordStatus::TooLarge;
        return header;
    }
    const uint64_t total = uint64_t{length} + kRecordPrefixSize;
    if (count < total) {
        header.needed = total;
        return header;
    }
    header.status = RecordStatus::Complete;
    header.occupies = total;
    header.body = ByteView(data + kRecordPrefixSize, length);
    return header;
}

}  // namespace libkvel
