#pragma once

#include <optional>

// Which instruction set the ChaCha20, Poly1305 and AEAD code runs on. Chosen
// once from the CPU's flags; every kernel has the same output, so the choice
// only moves speed.
namespace libkvel {

enum class CryptoTier {
    portable,  // one block at a time (SSE2 where the compiler has it)
    avx2,      // four- and eight-block ChaCha20, four-way Poly1305
    avx512,    // sixteen-block ChaCha20 and eight-way Poly1305 (F, BW and VL)
};

// The best tier this CPU and build can run.
CryptoTier crypto_tier_supported();

// The tier the dispatchers use now: the supported one unless a test lowered it.
CryptoTier crypto_tier();

namespace detail {
// Tests only: run every dispatcher on tier (nullopt: back to the CPU's best)
// so that each kernel meets the vectors on a CPU that has a better one. A
// tier above the supported one is refused with false. Not for use while
// another thread is inside the crypto code.
bool force_crypto_tier(std::optional<CryptoTier> tier);
}  // namespace detail

}  // namespace libkvel
