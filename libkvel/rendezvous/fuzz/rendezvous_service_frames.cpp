// The rendezvous service in both roles under a stream of arbitrary frames
// and peer events from four peers, one of them a trusted server of the
// client: nothing may crash, and what the service sends stays within the
// frame bounds and its tables within their limits.
//
// Input: records of a selector byte (bits 0-1 the peer, bit 2 the client
// instead of the server, bit 3 the peer closes and comes back, bit 4 its
// path moves), a big-endian u16 length and that many frame bytes.

#include <cstdint>
#include <cstdlib>

#include "libkvel/rendezvous/rendezvous.h"
#include "libkvel/rendezvous/rendezvous_testing.h"

namespace {

using namespace libkvel;

PeerInfo peer(uint8_t n) {
    PeerInfo info;
    info.id.bytes[0] = static_cast<uint8_t>(0xA0 + n);
    info.address = Address::from_host_port("127.0.0." + std::to_string(n + 1), 4000);
    info.addresses = {*info.address};
    info.transport = 1;
    return info;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RendezvousConfig server_config;
    server_config.server = true;
    server_config.max_keys = 8;
    RendezvousConfig client_config;
    client_config.watch = {"a", "b", "c"};
    testing::FakePeerNetwork server_net;
    testing::FakePeerNetwork client_net;
    client_net.set_recording(false);
    Rendezvous server(server_config);
    Rendezvous client(client_config);
    server_net.attach(server);
    client_net.attach(client);
    client.mark_server(peer(0).id);
    server.start();
    client.start();
    for (uint8_t n = 0; n < 4; ++n) {
        server_net.connect(peer(n));
        client_net.connect(peer(n));
    }
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t selector = data[at];
        const size_t length = std::min<size_t>(static_cast<size_t>(data[at + 1] << 8 | data[at + 2]), size - at - 3);
        const Bytes frame(data + at + 3, data + at + 3 + length);
        at += 3 + length;
        testing::FakePeerNetwork& net = (selector & 4) != 0 ? client_net : server_net;
        const PeerInfo from = peer(selector & 3);
        if ((selector & 8) != 0) {
            net.close(from.id);
            net.connect(from);
        }
        if ((selector & 16) != 0) net.move(from);
        net.deliver(from.id, frame);
        if (server.registrations() > 8 * 64) std::abort();
    }
    for (const testing::SentFrame& sent : server_net.sent()) {
        if (sent.bytes.size() > rendezvous::kHeaderSize + rendezvous::kMaxPayload) std::abort();
    }
    client.stop();
    server.stop();
    return 0;
}
