#include "libkvel/net/netlink_monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace libkvel {

std::unique_ptr<AddressChangeSubscription> AddressChangeSubscription::open(Callback callback, void* context,
                                                                           int& error) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        error = errno;
        ::close(fd);
        return nullptr;
    }
    const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop < 0) {
        error = errno;
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<AddressChangeSubscription> sub(new AddressChangeSubscription(fd, stop, callback, context));
    try {
        sub->thread_ = std::thread([raw = sub.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        error = e.code().value();
        return nullptr;  // the destructor closes both descriptors
    }
    return sub;
}

AddressChangeSubscription::AddressChangeSubscription(int netlink_fd, int stop_fd, Callback callback, void* context)
    : netlink_fd_(netlink_fd), stop_fd_(stop_fd), callback_(callback), context_(context) {}

AddressChangeSubscription::~AddressChangeSubscription() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    ::close(stop_fd_);
    ::close(netlink_fd_);
}

void AddressChangeSubscription::run() {
    alignas(nlmsghdr) uint8_t buffer[16384];
    for (;;) {
        pollfd fds[2] = {{netlink_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        // Drain everything queued so that a burst makes one call; what the
        // messages say does not matter, the monitor lists the addresses anew.
        bool changed = false;
        for (;;) {
            const ssize_t n = ::recv(netlink_fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                changed = true;
                continue;
            }
            // ENOBUFS: the kernel dropped notifications, so something changed.
            if (n < 0 && errno == ENOBUFS) {
                changed = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        if (changed) callback_(context_);
    }
}

}  // namespace libkvel
