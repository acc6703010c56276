/*
 * Sends each query under a random 16-bit id and ties whatever comes back to the observer waiting
 * for it. A sent query becomes an entry in the pending map, keyed by its id, and leaves it through
 * a matching reply, the final timeout or a cancel. Replies and final timeouts remove the entry
 * before calling the observer, so a callback finds the map settled and may send again at once.
 */
#include "libkvel/dht/rpc_manager.h"

#include <utility>
#include <vector>

#include "libkvel/core/log_escape.h"
#include "libkvel/core/logger.h"
#include "libkvel/crypto/random.h"

namespace libkvel::dht {
namespace {

constexpr const char* kCategory = "dht.rpc";
constexpr uint32_t kMaxDraws = 65'536;

}  // namespace

// Takes two bytes from the 64-byte block, high byte first: 0x12 and 0x34 give 0x1234. The offset
// starts at the block's size, so the first draw fills it, and one fill serves 32 draws.
uint16_t RpcManager::draw() {
    if (random_used_ + 2 > random_.size()) {
        random_bytes(random_.data(), random_.size());
        random_used_ = 0;
    }
    const uint16_t value = static_cast<uint16_t>(random_[random_used_] << 8 | random_[random_used_ + 1]);
    random_used_ += 2;
    return value;
}

uint16_t RpcManager::next_transaction_id() {
    for (uint32_t i = 0; i < kMaxDraws; ++i) {
        const uint16_t id = draw();
        // An id still in the map would make the new call overwrite the one waiting under it, so
        // taken ids are redrawn.
        if (!pending_.contains(id)) return id;
    }
    return draw();
}

Bytes RpcManager::stamp_and_send(krpc::Message& message, const Address& destination, uint16_t& transaction_id) {
    transaction_id = next_transaction_id();
    // High byte first, the order match_reply uses to rebuild the map key.
    message.transaction_id = {static_cast<char>(transaction_id >> 8), static_cast<char>(transaction_id & 0xff)};
    Bytes bytes = krpc::encode(message);
    if (!bytes.empty()) transport_.send(destination, bytes);
    return bytes;
}

bool RpcManager::send(krpc::Message message, const Address& destination, std::shared_ptr<Observer> observer,
                      int64_t now) {
    uint16_t transaction_id = 0;
    if (stamp_and_send(message, destination, transaction_id).empty()) return false;
    observer->transaction_id = transaction_id;
    pending_[transaction_id] = Pending{std::move(observer), destination, now};
    KVEL_DEBUG(kCategory, "\u2192 " << krpc::method_name(message.method) << " to " << destination.to_string()
                                    << " [txn " << transaction_id << "]");
    return true;
}

void RpcManager::send_oneshot(krpc::Message message, const Address& destination) {
    uint16_t transaction_id = 0;
    if (stamp_and_send(message, destination, transaction_id).empty()) return;
    KVEL_DEBUG(kCategory, "\u2192 " << krpc::method_name(message.method) << " to " << destination.to_string()
                                    << " (oneshot)");
}

bool RpcManager::match_reply(const krpc::Message& message, const Address& sender, int64_t now) {
    if (message.transaction_id.size() != 2) return false;
    // Plain char may be signed: without the inner casts a low byte of 0xff would widen to -1 and
    // set every bit of the id.
    const uint16_t id = static_cast<uint16_t>(static_cast<uint8_t>(message.transaction_id[0]) << 8 |
                                              static_cast<uint8_t>(message.transaction_id[1]));
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    if (!(it->second.address == sender)) {
        KVEL_DEBUG(kCategory, "dropped reply [txn " << id << "]: from " << sender.to_string() << " != queried "
                                                    << it->second.address.to_string());
        return false;
    }
    // The observer is moved out and the entry erased before any callback, since a callback may
    // send and so change the map under the iterator.
    std::shared_ptr<Observer> observer = std::move(it->second.observer);
    const int64_t elapsed_ms = (now - it->second.sent) / 1'000'000;
    // Clamped before narrowing, or 100,000 ms would wrap to 34,464.
    const uint16_t rtt_ms = static_cast<uint16_t>(elapsed_ms < 0 ? 0 : elapsed_ms > 65'534 ? 65'534 : elapsed_ms);
    pending_.erase(it);
    if (message.type == krpc::MessageType::error) {
        KVEL_DEBUG(kCategory, "<- error from " << sender.to_string() << " [txn " << id << "]: " << message.error_code
                                               << " " << escaped(message.error_message));
        observer->on_timeout(now);
    } else {
        KVEL_DEBUG(kCategory, "<- response from " << sender.to_string() << " (" << message.responder_id.short_hex()
                                                  << ") [txn " << id << "] " << rtt_ms << "ms");
        observer->on_reply(message, rtt_ms, now);
    }
    return true;
}

void RpcManager::expire(int64_t now) {
    // Callbacks may add or erase calls, which would upset a walk over the map, so the pass first
    // collects observers; the shared pointers keep them alive meanwhile.
    std::vector<std::shared_ptr<Observer>> late;
    std::vector<std::shared_ptr<Observer>> expired;
    for (const auto& [id, call] : pending_) {
        const int64_t age = now - call.sent;
        if (age >= kFinalTimeoutNs)
            expired.push_back(call.observer);
        else if (age >= kShortTimeoutNs && (call.observer->flags & Observer::kShortTimeout) == 0)
            late.push_back(call.observer);
    }
    for (const auto& observer : late) observer->on_short_timeout(now);
    for (const auto& observer : expired) {
        KVEL_DEBUG(kCategory, "timeout " << observer->id.short_hex() << " " << observer->address.to_string());
        cancel(observer.get());
        observer->on_timeout(now);
    }
}

void RpcManager::cancel(const Observer* observer) {
    if (observer == nullptr) return;
    auto it = pending_.find(observer->transaction_id);
    // The pointer must match too, because the id may by now belong to another observer's call.
    if (it != pending_.end() && it->second.observer.get() == observer) pending_.erase(it);
}

}  // namespace libkvel::dht
