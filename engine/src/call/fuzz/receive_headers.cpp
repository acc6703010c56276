// Frame headers a peer chooses (numbers, media times) and arrival times,
// through the playout buffer and the data queue: neither may hold more than
// its bound, and every playout step must come back with a stretch no longer
// than the longest frame. The sanitizers watch the arithmetic.
#include "engine/src/call/data_queue.h"
#include "engine/src/call/playout_buffer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

template <typename T>
T take(const uint8_t*& p, const uint8_t* end) {
    T v{};
    const size_t n = std::min(sizeof v, static_cast<size_t>(end - p));
    std::memcpy(&v, p, n);
    p += n;
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolvenbridge;
    PlayoutBuffer buffer(PlayoutBufferConfig::for_latency(400'000));
    DataQueue queue(DataQueueConfig{200'000, 10'000'000, 64});
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    int64_t now = 1'000'000;
    while (p < end) {
        const uint8_t op = take<uint8_t>(p, end);
        now += take<uint16_t>(p, end);
        if (op & 1) {
            EncodedFrame f;
            f.frame_number = take<int64_t>(p, end);
            f.timestamp = take<int64_t>(p, end);
            buffer.insert(f, now);
            queue.push(f, now);
        }
        if (op & 2) {
            const PlayoutStep s = buffer.next(now);
            if (s.kind > PlayoutStep::kFill || s.duration < 0 || s.duration > PlayoutBuffer::kLongestFrame) std::abort();
        }
        if (op & 4) (void)queue.pop(now);
        if (op & 8) buffer.set_floor(take<int64_t>(p, end));
        if (buffer.size() > buffer.config().capacity || queue.size() > queue.ceiling()) std::abort();
    }
    return 0;
}
