// A read batch is read and opened ahead, its header masks computed together,
// before any connection looks at it: whatever the datagrams, each must end
// as opening it alone would leave it. The input is a run of records: a
// selector byte (bits 0-1: no session, the first or the second link; bit 7:
// seal the record's bytes as the frames of a packet of that link, so that
// some packets open, and bit 6 then flips the byte the next input byte
// names), a length byte (times five) and that many bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "libkvel/security/test_support.h"
#include "libkvel/udp/packet.h"

namespace {

using namespace libkvel;
using namespace libkvel::udp;

constexpr uint64_t kLocalId = 0x0123456789ABCDEF;
constexpr uint64_t kExpected = 70000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Two links' sessions, the initiator sending and the responder opening.
    static const test_support::SessionPair* links[2] = {
        new test_support::SessionPair(test_support::handshake_in_memory()),
        new test_support::SessionPair(test_support::handshake_in_memory())};
    std::vector<std::vector<uint8_t>> batch;
    std::vector<const Session*> sessions;
    size_t at = 0;
    while (at + 2 <= size && batch.size() < 48) {
        const uint8_t selector = data[at];
        size_t length = static_cast<size_t>(data[at + 1]) * 5;
        at += 2;
        if (length > size - at) length = size - at;
        const uint8_t which = selector & 0x03;
        const test_support::SessionPair* link = which == 1 || which == 2 ? links[which - 1] : nullptr;
        std::vector<uint8_t> datagram(kDatagramSize);
        if ((selector & 0x80) != 0 && link != nullptr) {
            const uint64_t number = kExpected + length;
            const size_t header = write_short_header(datagram.data(), kLocalId, number, 2 + (length % 3));
            const size_t frames = length > kDatagramSize - header - kAuthTagSize ? kDatagramSize - header -
                                                                                       kAuthTagSize
                                                                                 : length;
            if (frames != 0) std::memcpy(datagram.data() + header, data + at, frames);
            datagram.resize(seal_short_packet(*link->initiator, datagram.data(), header, frames, number));
            if ((selector & 0x40) != 0 && at + length < size) datagram[data[at + length] % datagram.size()] ^= 0x10;
        } else {
            datagram.assign(data + at, data + at + length);
        }
        at += length;
        batch.push_back(std::move(datagram));
        sessions.push_back(link != nullptr ? link->responder.get() : nullptr);
    }
    std::vector<std::vector<uint8_t>> alone = batch;
    std::vector<ShortPacketToOpen> packets(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
        // An empty datagram still needs a byte to point at; its length says 0.
        if (batch[i].empty()) batch[i].push_back(0);
        packets[i] = {sessions[i], batch[i].data(), alone[i].size(), kExpected, kLocalId, {}};
    }
    open_short_packets_ahead(packets.data(), packets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        OpenedShortPacket reference;
        if (sessions[i] != nullptr && alone[i].size() >= kMinShortPacket && (alone[i][0] & 0x40) != 0)
            reference = open_short_packet_ahead(*sessions[i], alone[i].data(), alone[i].size(), kExpected, kLocalId);
        const OpenedShortPacket& got = packets[i].opened;
        if (got.header.has_value() != reference.header.has_value() || got.plain != reference.plain) std::abort();
        if (got.header && (got.header->packet_number != reference.header->packet_number ||
                           got.header->header_length != reference.header->header_length))
            std::abort();
        if (got.plain && *got.plain + got.header->header_length > alone[i].size()) std::abort();
        if (std::memcmp(batch[i].data(), alone[i].data(), alone[i].size()) != 0) std::abort();
    }
    return 0;
}
