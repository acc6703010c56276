// Every relay reader on arbitrary frames: nothing may read past the bytes
// (the sanitizers watch an exact-size copy), a payload over the limit never
// passes, and what is read must write back to bytes that read the same.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "libkvel/relay/relay_frames.h"

namespace {

template <typename Read>
auto payload_of(const libkvel::Bytes& frame, Read read) {
    const auto parsed = libkvel::relay::read_frame(frame);
    if (!parsed) std::abort();
    return read(parsed->payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace libkvel;
    using namespace libkvel::relay;
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
    std::copy(data, data + size, exact.get());
    const auto frame = read_frame(ByteView(exact.get(), size));
    if (!frame) return 0;
    const ByteView payload = frame->payload;
    if (payload.size() > kMaxPayload) std::abort();

    // Every reader runs on every payload, as a confused sender may pair a
    // kind with another kind's body.
    if (const auto open = read_open(payload)) {
        const auto again = payload_of(write_open(frame->circuit, open->peer, open->window, open->forward_datagrams),
                                      [](ByteView p) { return read_open(p); });
        if (!again || again->peer != open->peer || again->window != open->window ||
            again->forward_datagrams != open->forward_datagrams) {
            std::abort();
        }
    }
    if (const auto incoming = read_incoming(payload)) {
        if (incoming->datagram_id % 2 != 0) std::abort();
        const auto again =
            payload_of(write_incoming(frame->circuit, incoming->peer, incoming->window, incoming->datagram_id),
                       [](ByteView p) { return read_incoming(p); });
        if (!again || again->peer != incoming->peer || again->datagram_id != incoming->datagram_id) std::abort();
    }
    if (const auto accept = read_accept(payload)) {
        if (accept->datagram_id % 2 != 0) std::abort();
        const auto again = payload_of(write_accept(frame->circuit, accept->window, accept->datagram_id),
                                      [](ByteView p) { return read_accept(p); });
        if (!again || again->window != accept->window || again->datagram_id != accept->datagram_id) std::abort();
    }
    refuse_reason_text(read_refuse(payload));
    read_window(payload);
    read_close_clean(payload);
    read_peer(payload);
    return 0;
}
