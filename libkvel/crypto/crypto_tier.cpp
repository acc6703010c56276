#include "libkvel/crypto/crypto_tier.h"

#include <atomic>

namespace libkvel {
namespace {

CryptoTier detect() {
#if defined(__x86_64__) || defined(__i386__)
    // libgcc's checks include the OS's saving of the wider registers.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl"))
        return CryptoTier::avx512;
    if (__builtin_cpu_supports("avx2")) return CryptoTier::avx2;
#endif
    return CryptoTier::portable;
}

// -1 when no test has forced a tier.
std::atomic<int> g_forced{-1};

}  // namespace

CryptoTier crypto_tier_supported() {
    static const CryptoTier supported = detect();
    return supported;
}

CryptoTier crypto_tier() {
    const int forced = g_forced.load(std::memory_order_relaxed);
    return forced < 0 ? crypto_tier_supported() : static_cast<CryptoTier>(forced);
}

namespace detail {
bool force_crypto_tier(std::optional<CryptoTier> tier) {
    if (tier && static_cast<int>(*tier) > static_cast<int>(crypto_tier_supported())) return false;
    g_forced.store(tier ? static_cast<int>(*tier) : -1, std::memory_order_relaxed);
    return true;
}
}  // namespace detail

}  // namespace libkvel
