#include "libkvel/dht/token_store.h"

#include <vector>

#include "libkvel/crypto/random.h"
#include "libkvel/crypto/secure_memory.h"
#include "libkvel/crypto/sha1.h"

namespace libkvel::dht {

void TokenStore::rotate(int64_t now) {
    if (!ready_) {
        random_bytes(current_.data(), current_.size());
        previous_ = current_;
        rotated_at_ = now;
        ready_ = true;
    } else if (now - rotated_at_ >= kRotateNs) {
        previous_ = current_;
        random_bytes(current_.data(), current_.size());
        rotated_at_ = now;
    }
}

std::string TokenStore::compute(const Secret& secret, const IpAddress& ip, const NodeId& info_hash) {
    const size_t ip_size = ip.is_v4() ? 4 : ip.is_v6() ? 16 : 0;
    std::vector<uint8_t> input(secret.begin(), secret.end());
    input.insert(input.end(), ip.bytes.begin(), ip.bytes.begin() + static_cast<ptrdiff_t>(ip_size));
    input.insert(input.end(), info_hash.bytes.begin(), info_hash.bytes.end());
    return sha1_hex(input);
}

std::string TokenStore::make(const IpAddress& ip, const NodeId& info_hash, int64_t now) {
    rotate(now);
    return compute(current_, ip, info_hash);
}

bool TokenStore::check(const IpAddress& ip, const NodeId& info_hash, std::string_view token, int64_t now) {
    if (token.empty()) return false;
    rotate(now);
    // A token that checks makes us hand the announcer's address to others,
    // so no timing may tell a forger how much of a guess was right.
    const auto matches = [&](const Secret& secret) {
        const std::string expected = compute(secret, ip, info_hash);
        return token.size() == expected.size() &&
               constant_time_equal(reinterpret_cast<const uint8_t*>(token.data()),
                                   reinterpret_cast<const uint8_t*>(expected.data()), expected.size());
    };
    const bool current = matches(current_);
    const bool previous = matches(previous_);
    return current || previous;
}

}  // namespace libkvel::dht
