#include "libkvel/net/posix_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace libkvel::platform {

namespace {

using Clock = std::chrono::steady_clock;

// poll, restarted after a signal with the time that is left, so that a
// signal neither ends a wait early nor stretches it.
int poll_for(pollfd* fds, nfds_t count, int32_t timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max<int32_t>(timeout_ms, 0));
    for (;;) {
        int wait_ms = -1;
        if (timeout_ms >= 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait_ms = static_cast<int>(std::max<int64_t>(left, 0));
        }
        const int rc = ::poll(fds, count, wait_ms);
        if (rc >= 0 || errno != EINTR) return rc;
    }
}

}  // namespace

bool startup() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    return ::sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

int last_error() { return errno; }
void set_last_error(int code) { errno = code; }
bool is_would_block(int code) { return code == EWOULDBLOCK || code == EAGAIN; }

SOCKET open_socket(int family, int type) {
    return socket_from_fd(::socket(family, type | SOCK_CLOEXEC, 0));
}

void close_handle(SOCKET s) { ::close(socket_fd(s)); }

bool set_nonblocking(SOCKET s, bool on) {
    const int fd = socket_fd(s);
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

bool set_reuse_address(SOCKET s) { return set_int_option(s, SOL_SOCKET, SO_REUSEADDR, 1); }

bool set_int_option(SOCKET s, int level, int name, int value) {
    return ::setsockopt(socket_fd(s), level, name, &value, sizeof value) == 0;
}

bool get_int_option(SOCKET s, int level, int name, int& value) {
    socklen_t len = sizeof value;
    return ::getsockopt(socket_fd(s), level, name, &value, &len) == 0;
}

int connect_socket(SOCKET s, const sockaddr* addr, socklen_t len) {
    if (::connect(socket_fd(s), addr, len) == 0) return 0;
    // A blocking connect interrupted by a signal goes on in the background;
    // waiting for it keeps the caller's blocking semantics.
    if (errno == EINTR) {
        bool writable = false;
        bool failed = false;
        if (wait_connected(s, -1, writable, failed) < 0) return -1;
        int pending = 0;
        if (!get_int_option(s, SOL_SOCKET, SO_ERROR, pending)) return -1;
        if (pending != 0) {
            errno = pending;
            return -1;
        }
        return 0;
    }
    return -1;
}

SOCKET accept_socket(SOCKET listener, sockaddr_storage& peer, socklen_t& len) {
    for (;;) {
        len = sizeof peer;
        const int fd = ::accept4(socket_fd(listener), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd >= 0 || errno != EINTR) return socket_from_fd(fd);
    }
}

int wait_readable(SOCKET s, SOCKET wake, int32_t timeout_ms, bool& s_ready) {
    pollfd fds[2] = {{socket_fd(s), POLLIN, 0}, {-1, POLLIN, 0}};
    nfds_t count = 1;
    if (wake != INVALID_SOCKET && wake != s) {
        fds[1].fd = socket_fd(wake);
        count = 2;
    }
    const int rc = poll_for(fds, count, timeout_ms);
    // An error or hang-up makes the socket "readable" as select would say: the
    // read that follows reports it.
    s_ready = rc > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0;
    if (rc > 0 && (fds[0].revents & POLLNVAL) != 0) {
        errno = EBADF;
        return -1;
    }
    return rc;
}

int wait_connected(SOCKET s, int32_t timeout_ms, bool& writable, bool& failed) {
    pollfd fd = {socket_fd(s), POLLOUT, 0};
    const int rc = poll_for(&fd, 1, timeout_ms);
    if (rc > 0 && (fd.revents & POLLNVAL) != 0) {
        errno = EBADF;
        return -1;
    }
    writable = rc > 0 && (fd.revents & POLLOUT) != 0;
    failed = rc > 0 && (fd.revents & (POLLERR | POLLHUP)) != 0;
    return rc;
}

ssize_t send_some(SOCKET s, const uint8_t* data, size_t length) {
    for (;;) {
        const ssize_t n = ::send(socket_fd(s), data, length, MSG_NOSIGNAL);
        if (n >= 0 || errno != EINTR) return n;
    }
}

ssize_t send_gathered(SOCKET s, const ByteView* spans, size_t count) {
    iovec iov[256];
    const size_t n = std::min<size_t>(count, 256);
    for (size_t i = 0; i < n; ++i) {
        iov[i].iov_base = const_cast<uint8_t*>(spans[i].data());
        iov[i].iov_len = spans[i].size();
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    for (;;) {
        const ssize_t sent = ::sendmsg(socket_fd(s), &msg, MSG_NOSIGNAL);
        if (sent >= 0 || errno != EINTR) return sent;
    }
}

ssize_t send_to(SOCKET s, const uint8_t* data, size_t length, const sockaddr* to, socklen_t to_len) {
    for (;;) {
        const ssize_t n = ::sendto(socket_fd(s), data, length, MSG_NOSIGNAL, to, to_len);
        if (n >= 0 || errno != EINTR) return n;
    }
}

ssize_t receive_some(SOCKET s, uint8_t* buffer, size_t size) {
    for (;;) {
        const ssize_t n = ::recv(socket_fd(s), buffer, size, 0);
        if (n >= 0 || errno != EINTR) return n;
    }
}

ssize_t receive_from(SOCKET s, uint8_t* buffer, size_t size, sockaddr_storage& from) {
    for (;;) {
        socklen_t len = sizeof from;
        std::memset(&from, 0, sizeof from);
        const ssize_t n = ::recvfrom(socket_fd(s), buffer, size, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0 && errno == EINTR) continue;
        if (n > static_cast<ssize_t>(size)) {
            errno = kMessageTooLong;
            return -1;
        }
        return n;
    }
}

}  // namespace libkvel::platform
