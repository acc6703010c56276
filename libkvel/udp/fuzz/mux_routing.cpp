// Any datagram from anyone reaches the multiplexer's routing first: into a
// multiplexer that holds an accepted and a dialed connection, a splice and a
// pending relayed accept. The first input byte picks the sender, the second
// how far the clock moves before the datagram; the rest is the datagram.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "libkvel/udp/mux_test_support.h"
#include "libkvel/udp/packet.h"

namespace {

using namespace libkvel;
using namespace libkvel::testing;

struct NullCarrier final : CircuitCarrier {
    bool write(uint32_t, const ByteView*, size_t) override { return true; }
    void window_update(uint32_t, uint32_t) override {}
    void close(uint32_t, CloseReason) override {}
    void forget(uint32_t) override {}
};

struct World {
    VirtualClock clock;
    std::unique_ptr<SecurityProvider> security = make_provider(false);
    std::unique_ptr<UdpMultiplexer> mux;
    HoldingDelegate side;
    Address senders[5] = {loopback(5000), loopback(5001), loopback(5002), loopback(5003), loopback(5004)};

    World() {
        UdpTransportConfig config;
        config.max_connections = 64;  // bounds what the inputs can make
        config.offload = 0;
        // No socket: every send fails quietly, so nothing leaves the process.
        mux = std::make_unique<UdpMultiplexer>(INVALID_SOCKET, SocketFamily::IPv4, side, *security, config, 0,
                                               clock.clock());
        Bytes hello;
        security->create_handshaker(HandshakeRole::Initiator)->start(hello);
        Bytes initial(udp::kDatagramSize);
        udp::write_long_initial(initial.data(), 0x1235, 0x1234, {}, hello);
        mux->handle_datagram(initial.data(), initial.size(), senders[0], clock.now);
        side.hold(mux->dial(senders[1], UdpDialOptions{}));
        auto meter = std::make_shared<ByteMeter>();
        mux->splice(0x500, CircuitLeg{senders[2], 0}, CircuitLeg{senders[3], 0}, meter, 100000, 1220);
        mux->accept_over_circuit(0x600, senders[4], 77, ForwardedCircuit(std::make_shared<NullCarrier>(), 0x600));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* world = new World();
    if (size < 2) return 0;
    World& w = *world;
    const Address& sender = w.senders[data[0] % 5];
    w.clock.advance_ms(data[1]);
    Bytes datagram(data + 2, data + size);
    w.mux->handle_datagram(datagram.data(), datagram.size(), sender, w.clock.now);
    w.mux->service();
    w.mux->flush_batch();
    w.mux->next_timeout(1000);
    return 0;
}
