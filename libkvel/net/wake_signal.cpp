#include "libkvel/net/wake_signal.h"

#include "libkvel/core/logger.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace libkvel {

WakeSignal::WakeSignal() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        KVEL_ERROR("socket", "Failed to create wake handle (error: " << errno << ")");
        return;
    }
    handle_ = socket_from_fd(fd);
}

WakeSignal::~WakeSignal() {
    if (handle_ != INVALID_SOCKET) ::close(socket_fd(handle_));
}

void WakeSignal::wake() {
    if (handle_ == INVALID_SOCKET) return;
    const uint64_t one = 1;
    // Only fails when the counter is saturated, and then it is readable anyway.
    [[maybe_unused]] const ssize_t n = ::write(socket_fd(handle_), &one, sizeof one);
}

bool WakeSignal::woken() const {
    if (handle_ == INVALID_SOCKET) return false;
    pollfd p{socket_fd(handle_), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

void WakeSignal::clear() {
    if (handle_ == INVALID_SOCKET) return;
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(socket_fd(handle_), &count, sizeof count);
}

}  // namespace libkvel
