// A stream transport's receive path cuts its buffered bytes into records and
// each opened record into a frame header and payload; both readers see bytes
// straight from the peer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libkvel/net/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace libkvel;
    size_t offset = 0;
    for (;;) {
        const size_t left = size - offset;
        const RecordHeader record = read_record_header(data + offset, left);
        if (record.status == RecordStatus::TooLarge) break;
        if (record.status == RecordStatus::NeedMore) {
            if (record.needed != 0 && (record.needed <= left || record.needed > kMaxRecordLength + 4)) std::abort();
            break;
        }
        if (record.occupies > left || record.occupies != record.body.size() + 4 ||
            record.body.data() != data + offset + 4) {
            std::abort();
        }
        if (const auto frame = read_frame_header(record.body)) {
            uint8_t header[4];
            write_frame_header(header, make_frame_word(frame->type, frame->flags, frame->channel));
            for (size_t i = 0; i < 4; ++i) {
                if (header[i] != record.body[i]) std::abort();
            }
            if (frame->payload.size() + 4 != record.body.size()) std::abort();
        } else if (record.body.size() >= 4) {
            std::abort();
        }
        offset += record.occupies;
    }
    return 0;
}
