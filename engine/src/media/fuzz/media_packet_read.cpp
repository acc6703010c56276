// MediaPacket::read and read_relayed_frame on arbitrary messages: nothing may
// be read past the bytes (the sanitizers watch an exact-size copy), a packet
// read must carry a header the writer accepts, and without an extension the
// writer must give the header's bytes back exactly.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/src/media/media_packet.h"

namespace {

void check_packet(libkvel::ByteView message) {
    using namespace tolvenbridge;
    const Result<MediaPacket> packet = MediaPacket::read(message);
    if (!packet.ok()) return;
    const MediaPacket& p = packet.value();
    if (p.payload_offset > message.size()) std::abort();
    if (!MediaPacket::header_valid(p.header)) std::abort();
    const bool extension = (message[1] & 0x04) != 0;
    if (extension) return;
    const uint64_t size = MediaPacket::header_size(p.header);
    if (size != p.payload_offset || size > kMaxMediaHeaderSize) std::abort();
    uint8_t header[kMaxMediaHeaderSize];
    MediaPacket::write_header(p.header, p.sealed, header);
    if (std::memcmp(header, message.data(), size) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolvenbridge;
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
    std::copy(data, data + size, exact.get());
    const libkvel::ByteView message(exact.get(), size);

    check_packet(message);
    const Result<RelayedFrame> relayed = read_relayed_frame(message);
    if (!relayed.ok()) return 0;
    if (relayed.value().packet.data() != message.data() + kRelayedFrameOverhead) std::abort();
    check_packet(relayed.value().packet);
    return 0;
}
