#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "libkvel/dht/krpc.h"
#include "libkvel/dht/node_id.h"
#include "libkvel/dht/transport.h"
#include "libkvel/net/address.h"

namespace libkvel::dht {

// Waits for the outcome of one remote call. Shared: the pending call holds
// one reference, a traversal's candidate list may hold another. Its
// callbacks run on the DHT's loop thread, inside RpcManager::match_reply and
// RpcManager::expire, and may send new queries from there.
class Observer {
public:
    // Bits of `flags`. The manager reads only kShortTimeout; the traversals
    // keep the rest.
    static constexpr uint8_t kQueried = 0x01;
    static constexpr uint8_t kAlive = 0x02;
    static constexpr uint8_t kFailed = 0x04;
    static constexpr uint8_t kShortTimeout = 0x08;
    static constexpr uint8_t kSeed = 0x10;
    static constexpr uint8_t kAbandoned = 0x20;

    Observer(const NodeId& node_id, const Address& node_address) : id(node_id), address(node_address) {}
    virtual ~Observer() = default;
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;

    virtual void on_reply(const krpc::Message& reply, uint16_t rtt_ms, int64_t now) = 0;
    // The call failed: its final timeout passed or the node answered with an error.
    virtual void on_timeout(int64_t now) = 0;
    // Unanswered for 2 s but may still be answered; told again at every pass
    // until the observer sets kShortTimeout.
    virtual void on_short_timeout(int64_t now) = 0;

    NodeId id;  // all zero for a seed whose id is not known yet
    Address address;
    uint8_t flags = 0;
    uint16_t transaction_id = 0;  // set by RpcManager::send
};

// Sends queries under fresh 16-bit transaction ids and matches each answer to
// the call it belongs to, only when it comes from the very address asked.
// Lives inside the DHT node, used on its loop thread only; no lock. Times are
// steady-clock nanoseconds handed in by the caller.
class RpcManager {
public:
    static constexpr int64_t kShortTimeoutNs = 2'000'000'000;
    static constexpr int64_t kFinalTimeoutNs = 15'000'000'000;

    // `transport` must outlive the manager.
    explicit RpcManager(Transport& transport) : transport_(transport) {}

    // Stamps a transaction id, sends and registers the call, whether or not
    // the transport managed to send. False only when the message does not
    // encode; nothing is registered then. `observer` must not be null.
    bool send(krpc::Message message, const Address& destination, std::shared_ptr<Observer> observer, int64_t now);
    // Stamps and sends; an answer finds no call and is dropped.
    void send_oneshot(krpc::Message message, const Address& destination);
    // Hands a decoded response or error to its call's observer (an error as
    // on_timeout). False when no pending call takes it.
    bool match_reply(const krpc::Message& message, const Address& sender, int64_t now);
    // Reports the short (2 s) and final (15 s) timeouts; all short ones of a
    // pass come before its final ones.
    void expire(int64_t now);
    // Forgets the observer's pending call, if it still has one; null is fine.
    void cancel(const Observer* observer);

    size_t pending_count() const { return pending_.size(); }

private:
    struct Pending {
        std::shared_ptr<Observer> observer;
        Address address;
        int64_t sent = 0;
    };

    uint16_t next_transaction_id();
    uint16_t draw();
    // Stamps, encodes and sends; empty bytes when the message did not encode.
    Bytes stamp_and_send(krpc::Message& message, const Address& destination, uint16_t& transaction_id);

    Transport& transport_;
    std::unordered_map<uint16_t, Pending> pending_;
    // Transaction ids are what keeps an off-path sender from answering our
    // calls, so they come from the kernel's generator, a block at a time.
    std::array<uint8_t, 64> random_{};
    size_t random_used_ = sizeof random_;
};

}  // namespace libkvel::dht
