// Stream frames at offsets the peer chooses: the input is a sequence of
// (offset, length) varint pairs, each followed by up to length data bytes.
// The receiver must keep its bookkeeping and its budget exact throughout.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "libkvel/udp/fuzz/view_checks.h"
#include "libkvel/udp/receive_budget.h"
#include "libkvel/udp/stream_receiver.h"
#include "libkvel/udp/varint.h"

using libkvel::udp::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace libkvel::udp;
    SharedReceiveLimit shared{1 << 18, 0};
    ReceiveBudget budget(&shared);
    StreamReceiver receiver;
    size_t at = 0;
    while (at < size) {
        uint64_t offset = 0;
        uint64_t length = 0;
        size_t used = read_varint(data + at, size - at, offset);
        if (used == 0) {
            break;
        }
        at += used;
        used = read_varint(data + at, size - at, length);
        if (used == 0) {
            break;
        }
        at += used;
        // Offsets stay where flow control would keep a peer: within 1 MiB.
        offset %= 1 << 20;
        length = std::min<uint64_t>(length, size - at);
        const uint64_t before = receiver.next_expected();
        receiver.on_data(offset, data + at, static_cast<size_t>(length), budget);
        at += static_cast<size_t>(length);
        require(receiver.next_expected() >= before && receiver.highest() >= receiver.next_expected());
        require(budget.buffered() == receiver.charged() && shared.usage == budget.buffered());
        if (!receiver.check_framing(1 << 16)) {
            break;
        }
        // Deliver what is complete, as the connection does.
        if (receiver.framing_cursor() > receiver.buffer_offset()) {
            receiver.consume(static_cast<size_t>(receiver.framing_cursor() - receiver.buffer_offset()));
        }
        require(budget.buffered() == receiver.charged());
    }
    receiver.clear(budget, true);
    require(budget.buffered() == 0 && shared.usage == 0);
    return 0;
}
