// Every decrypted payload is walked by the frame reader; the peer controls it.
#include <cstddef>
#include <cstdint>

#include "libkvel/udp/frame.h"
#include "libkvel/udp/fuzz/view_checks.h"

using libkvel::udp::fuzz::require;
using libkvel::udp::fuzz::touch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace libkvel::udp;
    FrameReader reader(data, size);
    ParsedFrame frame;
    unsigned sum = 0;
    while (reader.next(frame)) {
        sum += touch(frame.stream.data, data, size) + touch(frame.message.data, data, size) +
               touch(frame.repair.symbol, data, size) + touch(frame.token, data, size) +
               touch(frame.ack.ranges, data, size);
        if (frame.type == FrameType::Ack) {
            // A checked Ack must walk cleanly down to its smallest range.
            AckRangeReader ranges(frame.ack);
            uint64_t smallest = 0;
            uint64_t largest = 0;
            uint64_t count = 0;
            uint64_t below = frame.ack.largest + 1;
            while (ranges.next(smallest, largest)) {
                require(smallest <= largest && largest < below);
                below = smallest;
                ++count;
            }
            require(!ranges.error() && count == frame.ack.range_count + 1);
        }
        if (frame.type == FrameType::Message) {
            require(frame.message.total_size >= kMinLiveMessageSize &&
                    frame.message.total_size <= kMaxLiveMessageSize);
            require(frame.message.offset + frame.message.data.size() <= frame.message.total_size);
        }
    }
    volatile unsigned sink = sum;
    (void)sink;
    return 0;
}
