#include "libkvel/dht/udp_transport.h"

#include "libkvel/net/posix_socket.h"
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
    // A flood fills the kernel's default buffer (about 200 KB) in a blink,
    // and then honest answers are lost with the rest.
    udp::size_udp_socket_buffers(socket_);
}

UdpTransport::~UdpTransport() {
    if (valid()) close_socket(socket_);
}

bool UdpTransport::send(const Address& destination, ByteView bytes) {
    if (!valid()) return false;
    return send_datagram(socket_, bytes.data(), bytes.size(), destination, family_) > 0;
}

int UdpTransport::take() {
    const int n = batch_.receive(socket_, kBatch);
    count_ = 0;
    for (int i = 0; i < n; ++i) {
        const udp::ReceiveBatch::Slot& slot = batch_.slot(static_cast<size_t>(i));
        // Longer than any KRPC message we take: dropped unread.
        if (slot.truncated || slot.length == 0) continue;
        whole_[count_++] = static_cast<uint8_t>(i);
    }
    batch_.count_datagrams(count_);
    return n;
}

size_t UdpTransport::receive(int32_t timeout_ms, SOCKET wake) {
    count_ = 0;
    if (!valid()) return 0;
    // Under load the socket is never empty, so no wait comes before the read.
    if (take() != -1) return count_;
    bool readable = false;
    if (platform::wait_readable(socket_, wake, timeout_ms, readable) <= 0 || !readable) return 0;
    take();
    return count_;
}

ReceivedDatagram UdpTransport::datagram(size_t i) const {
    const udp::ReceiveBatch::Slot& slot = batch_.slot(whole_[i]);
    return {ByteView(slot.data, slot.length), slot.sender};
}

}  // namespace libkvel::dht
