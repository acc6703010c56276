#pragma once

// The node's reflexive address, asked of a STUN server from the node's own
// UDP socket: the answer shows the mapping that peers meet, which a socket of
// the STUN client's own would not.

#include "libkvel/core/bytes.h"
#include "libkvel/net/address.h"
#include "libkvel/stun/stun_message.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace libkvel {

// What DHT discovery asks of the node.
class ReflexiveAddressService {
public:
    virtual ~ReflexiveAddressService() = default;
    // The address and port at which `server` sees the node, or none by
    // `limit_ms`. Blocks the calling thread.
    virtual std::optional<Address> probe(const Address& server, int64_t limit_ms) = 0;
};

// Any number of probes may wait at once, each on its own transaction id.
class ReflexiveProbe final : public ReflexiveAddressService {
public:
    static constexpr int64_t kResendIntervalMs = 500;

    // Sends one datagram from the node's UDP socket; false when it cannot
    // (the node is not running, or has no UDP socket). Never called under the
    // probe's lock.
    using SendFunction = std::function<bool(const Address& to, ByteView datagram)>;
    // Hears every answer a probe returns, on the probing thread, outside the
    // probe's lock: how the node's own view of itself learns what a STUN
    // server saw, whoever asked.
    using AnswerFunction = std::function<void(const Address& reflexive)>;

    explicit ReflexiveProbe(SendFunction send, AnswerFunction answered = {})
        : send_(std::move(send)), on_answer_(std::move(answered)) {}

    // Sends a Binding request to `server` every 500 ms until an answer or the
    // limit; none at once when the send function refuses. An IPv4-mapped
    // `server` is taken as the IPv4 address it carries.
    std::optional<Address> probe(const Address& server, int64_t limit_ms) override;

    // Every datagram of the node's UDP socket that is no transport traffic,
    // with its sender, on the reactor thread that received it. Completes the
    // waiting probe whose request this answers: a success response with the
    // probe's transaction id from the address its request went to. Anything
    // else is dropped without a log line.
    void on_datagram(ByteView datagram, const Address& sender);

private:
    struct Pending {
        Address server;
        Address result;
        bool done = false;
    };

    SendFunction send_;
    AnswerFunction on_answer_;
    std::mutex mutex_;
    std::condition_variable answered_;
    std::map<StunTransactionId, Pending> pending_;
};

}  // namespace libkvel
