#include "libkvel/stun/reflexive_probe.h"

#include <algorithm>
#include <chrono>

namespace libkvel {

namespace {

// The usable mapped address of a success response, or none.
std::optional<Address> reflexive_address(const StunMessage& message) {
    if (message.message_class() != StunClass::SuccessResponse) return std::nullopt;
    std::optional<MappedAddress> mapped = message.xor_mapped_address();
    if (!mapped) mapped = message.mapped_address();
    if (!mapped || mapped->ip.empty() || mapped->port == 0) return std::nullopt;
    const std::optional<IpAddress> ip = IpAddress::parse(mapped->ip);
    if (!ip) return std::nullopt;
    return Address{*ip, mapped->port};
}

}  // namespace

std::optional<Address> ReflexiveProbe::probe(const Address& server, int64_t limit_ms) {
    using Clock = std::chrono::steady_clock;
    const Address to{server.ip.unmapped(), server.port};
    StunTransactionId id = new_transaction_id();
    {
        std::lock_guard lock(mutex_);
        while (!pending_.try_emplace(id, Pending{to, {}, false}).second) id = new_transaction_id();
    }
    const Bytes request = make_binding_request(id, "").encode();
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(limit_ms, 0));

    std::optional<Address> result;
    while (send_(to, request)) {
        const Clock::time_point resend = Clock::now() + std::chrono::milliseconds(kResendIntervalMs);
        std::unique_lock lock(mutex_);
        Pending& entry = pending_.at(id);
        answered_.wait_until(lock, std::min(deadline, resend), [&] { return entry.done; });
        if (entry.done) {
            result = entry.result;
            break;
        }
        if (Clock::now() >= deadline) break;
    }
    {
        std::lock_guard lock(mutex_);
        pending_.erase(id);
    }
    if (result && on_answer_) on_answer_(*result);
    return result;
}

void ReflexiveProbe::on_datagram(ByteView datagram, const Address& sender) {
    // The reader refuses short datagrams and those without the magic cookie
    // (transport packets, hole-punch probes) before it allocates anything.
    const std::optional<StunMessage> message = StunMessage::decode(datagram);
    if (!message) return;
    const std::optional<Address> address = reflexive_address(*message);
    if (!address) return;
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(message->transaction_id);
    if (it == pending_.end() || it->second.done || it->second.server != sender) return;
    it->second.result = *address;
    it->second.done = true;
    answered_.notify_all();
}

}  // namespace libkvel
