#include "libkvel/dht/udp_transport.h"

#include "libkvel/net/udp_socket.h"

namespace libkvel::dht {

UdpTransport::UdpTransport(uint16_t port, const std::string& bind, bool is_v6)
    : family_(is_v6 ? SocketFamily::IPv6 : SocketFamily::IPv4) {
    init_socket_library();
    socket_ = create_udp_socket(port, bind, family_);
    if (!valid() && port > 0) socket_ = create_udp_socket(0, bind, family_);
    if (!valid()) return;
    local_port_ = get_local_port(socket_);
    set_socket_nonblocking(socket_);
}

UdpTransport::~UdpTransport() {
    if (valid()) close_socket(socket_);
}

bool UdpTransport::send(const Address& destination, ByteView bytes) {
    if (!valid()) return false;
    return send_datagram(socket_, bytes.data(), bytes.size(), destination, family_) > 0;
}

std::optional<ReceivedDatagram> UdpTransport::receive(int32_t timeout_ms, SOCKET wake) {
    if (!valid()) return std::nullopt;
    ReceivedDatagram datagram;
    datagram.bytes = receive_udp_data(socket_, kMaxDatagram, datagram.sender, timeout_ms, wake);
    if (datagram.bytes.empty()) return std::nullopt;
    return datagram;
}

}  // namespace libkvel::dht
