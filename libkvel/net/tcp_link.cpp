#include "libkvel/net/tcp_link.h"

#include "libkvel/net/io_poller.h"
#include "libkvel/net/reactor.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace libkvel {

LinkResult TcpLink::read(MutableByteView into) {
    ssize_t n;
    do {
        n = ::recv(socket_fd(socket_), into.data(), into.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return LinkResult{static_cast<uint64_t>(n), LinkStatus::Ok};
    if (n == 0) return LinkResult{0, LinkStatus::Closed};
    return LinkResult{0, socket_error_is_would_block(errno) ? LinkStatus::WouldBlock : LinkStatus::Failed};
}

LinkResult TcpLink::write(const ByteView* pieces, size_t count) {
    const int64_t n = send_buffers(socket_, pieces, std::min<size_t>(count, 256));
    if (n >= 1) return LinkResult{static_cast<uint64_t>(n), LinkStatus::Ok};
    if (n == 0) return LinkResult{0, LinkStatus::WouldBlock};
    return LinkResult{0, socket_error_is_would_block(last_socket_error()) ? LinkStatus::WouldBlock
                                                                          : LinkStatus::Failed};
}

bool TcpLink::is_open() const { return get_socket_error(socket_) == 0; }

void TcpLink::set_want_write(bool want) {
    want_write_ = want;
    update_interest();
}

void TcpLink::set_want_read(bool want) {
    want_read_ = want;
    update_interest();
}

void TcpLink::update_interest() {
    reactor_->set_interest(socket_, (want_read_ ? kInterestRead : 0u) | (want_write_ ? kInterestWrite : 0u));
}

std::optional<Address> TcpLink::remote_address() const { return get_peer_address(socket_); }

}  // namespace libkvel
