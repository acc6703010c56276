#pragma once

// Kernel notifications of local address changes, in place of the system
// callback registration that NetworkMonitor expects; internal to it.

#include <memory>
#include <thread>

namespace libkvel {

// An rtnetlink subscription to IPv4 and IPv6 address changes with its own
// thread, which calls `callback(context)` once per batch of notifications
// (also when the kernel dropped some for want of buffer space). The
// destructor cancels: once it returns, no call is running or will start.
class AddressChangeSubscription {
public:
    using Callback = void (*)(void* context);

    // Nothing, with an errno value in `error`, when the socket, its
    // subscription or the thread cannot be had.
    static std::unique_ptr<AddressChangeSubscription> open(Callback callback, void* context, int& error);
    ~AddressChangeSubscription();
    AddressChangeSubscription(const AddressChangeSubscription&) = delete;
    AddressChangeSubscription& operator=(const AddressChangeSubscription&) = delete;

private:
    AddressChangeSubscription(int netlink_fd, int stop_fd, Callback callback, void* context);
    void run();

    int netlink_fd_;
    int stop_fd_;
    Callback callback_;
    void* context_;
    std::thread thread_;
};

}  // namespace libkvel
