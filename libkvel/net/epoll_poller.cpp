// The Linux poller: level-triggered epoll. Unlike a completion port it needs no
// readiness thread: listening and still-connecting sockets are watched like
// any other.

#include "libkvel/core/logger.h"
#include "libkvel/net/io_poller.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <unordered_map>

namespace libkvel {
namespace {

constexpr const char* kCategory = "IOPoller";
constexpr int kMaxEventsPerWait = 256;

uint32_t epoll_events_for(uint32_t interest) {
    uint32_t events = 0;
    if (interest & kInterestRead) events |= EPOLLIN;
    if (interest & kInterestWrite) events |= EPOLLOUT;
    return events;
}

uint32_t flags_for(uint32_t events) {
    uint32_t flags = 0;
    if (events & EPOLLIN) flags |= kPollReadable;
    if (events & EPOLLOUT) flags |= kPollWritable;
    // A peer that sent and then closed leaves the socket readable and hung up
    // at once. Reporting only the read lets its owner take the data first; the
    // read then finds the end of the stream or the error by itself.
    if (!(flags & kPollReadable)) {
        if (events & EPOLLERR) flags |= kPollError;
        if (events & EPOLLHUP) flags |= kPollHangup;
    }
    return flags;
}

class EpollPoller final : public IOPoller {
public:
    EpollPoller() : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)) {
        if (epoll_fd_ < 0) {
            KVEL_ERROR(kCategory, "epoll_create1 failed: " << errno);
            return;
        }
        KVEL_DEBUG(kCategory, "Created epoll poller");
    }

    ~EpollPoller() override {
        if (epoll_fd_ >= 0) ::close(epoll_fd_);
    }

    EpollPoller(const EpollPoller&) = delete;
    EpollPoller& operator=(const EpollPoller&) = delete;

    bool add(SOCKET socket, uint32_t interest) override {
        std::lock_guard lock(mutex_);
        if (interest_.count(socket) != 0) {
            KVEL_DEBUG(kCategory, "add: fd " << socket << " is already registered; use modify()");
            return false;
        }
        if (!control(EPOLL_CTL_ADD, socket, interest)) {
            KVEL_DEBUG(kCategory, "add: fd " << socket << " cannot be watched (error " << errno << ")");
            return false;
        }
        interest_.emplace(socket, interest);
        KVEL_DEBUG(kCategory, "add: fd " << socket << " → epoll, interest " << interest);
        return true;
    }

    bool modify(SOCKET socket, uint32_t interest) override {
        std::lock_guard lock(mutex_);
        auto it = interest_.find(socket);
        if (it == interest_.end()) return false;
        if (!control(EPOLL_CTL_MOD, socket, interest)) {
            KVEL_DEBUG(kCategory, "modify: fd " << socket << " failed (error " << errno << ")");
            return false;
        }
        it->second = interest;
        return true;
    }

    bool remove(SOCKET socket) override {
        std::lock_guard lock(mutex_);
        if (interest_.erase(socket) == 0) return false;
        // A descriptor closed before its removal has left the epoll set by
        // itself; the failure of this call then means nothing.
        if (epoll_fd_ >= 0) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, socket_fd(socket), nullptr);
        return true;
    }

    int32_t wait(PollEvent* events, int32_t capacity, int32_t timeout_ms) override {
        if (capacity <= 0) return 0;
        if (epoll_fd_ < 0) {
            // Nothing can be watched; pace the caller's loop instead of spinning it.
            ::poll(nullptr, 0, timeout_ms < 0 ? 50 : timeout_ms);
            return 0;
        }
        std::array<epoll_event, kMaxEventsPerWait> ready;
        const int room = std::min(capacity, kMaxEventsPerWait);
        const int n = ::epoll_wait(epoll_fd_, ready.data(), room, timeout_ms);
        if (n < 0) {
            if (errno != EINTR) KVEL_ERROR(kCategory, "epoll_wait failed: " << errno);
            return 0;
        }
        int32_t count = 0;
        for (int i = 0; i < n; ++i) {
            const uint32_t flags = flags_for(ready[static_cast<size_t>(i)].events);
            if (flags == 0) continue;
            events[count].socket = static_cast<SOCKET>(ready[static_cast<size_t>(i)].data.u64);
            events[count].flags = flags;
            ++count;
        }
        return count;
    }

    std::string_view backend_name() const override { return "epoll"; }

private:
    bool control(int op, SOCKET socket, uint32_t interest) {
        if (epoll_fd_ < 0) return false;
        epoll_event event{};
        event.events = epoll_events_for(interest);
        event.data.u64 = socket;
        return ::epoll_ctl(epoll_fd_, op, socket_fd(socket), &event) == 0;
    }

    const int epoll_fd_;
    std::mutex mutex_;  // keeps the table and the epoll set in step
    std::unordered_map<SOCKET, uint32_t> interest_;
};

}  // namespace

std::unique_ptr<IOPoller> make_poller() { return std::make_unique<EpollPoller>(); }

WakeupPair make_wakeup_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
        KVEL_ERROR(kCategory, "socketpair for the wake-up pair failed: " << errno);
        return {};
    }
    return WakeupPair{socket_from_fd(fds[0]), socket_from_fd(fds[1])};
}

}  // namespace libkvel
