#pragma once

#include <cstdint>

// What a UDP connection may hold of received data it has not handed to the
// node yet. Each connection may always buffer 128 KiB; beyond that only
// while the usage shared by all connections of the multiplexer stays within
// the shared limit. Reactor thread only.
namespace libkvel::udp {

// The multiplexer's record, shared by all its connections.
struct SharedReceiveLimit {
    uint64_t limit = 0;
    uint64_t usage = 0;
};

class ReceiveBudget {
public:
    // Bookkeeping cost of one buffered piece on top of its bytes.
    static constexpr uint64_t kPieceOverhead = 96;
    static constexpr uint64_t kConnectionAllowance = 131072;

    // Without a shared record nothing is refused. The record outlives the budget.
    explicit ReceiveBudget(SharedReceiveLimit* shared = nullptr) : shared_(shared) {}

    // Takes cost from the budget, or refuses (false, nothing taken) when the
    // connection is past its own allowance and the shared limit too.
    bool charge(uint64_t cost);
    // Gives cost back; neither count goes below 0.
    void release(uint64_t cost);

    uint64_t buffered() const { return buffered_; }
    SharedReceiveLimit* shared() const { return shared_; }

private:
    SharedReceiveLimit* shared_;
    uint64_t buffered_ = 0;
};

}  // namespace libkvel::udp
