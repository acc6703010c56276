#pragma once

#include "libkvel/net/socket.h"

namespace libkvel {

// The wake handle of a blocking worker: an eventfd that stays readable once
// woken, so a receive_tcp_data / receive_udp_data that watches it returns with
// nothing read. Unlike a datagram socket on 127.0.0.1 no other process can
// poke it. wake() may be called from any thread; handle() is for the worker.
class WakeSignal {
public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // INVALID_SOCKET when the eventfd could not be made (logged at ERROR).
    SOCKET handle() const { return handle_; }
    void wake();
    // Whether wake() was called since the last clear(), without waiting; for a
    // worker that must tell a wake-up from a time-out once its wait returned.
    bool woken() const;
    // Makes the handle unreadable again, for a worker that goes on after a wake.
    void clear();

private:
    SOCKET handle_ = INVALID_SOCKET;
};

}  // namespace libkvel
