// The primitives work on the stack and the caller's memory only. This
// executable replaces the global allocation functions with counting ones
// and runs each primitive between two readings of the counter.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "libkvel/crypto/aead.h"
#include "libkvel/crypto/blake2s.h"
#include "libkvel/crypto/chacha20.h"
#include "libkvel/crypto/hkdf.h"
#include "libkvel/crypto/hmac.h"
#include "libkvel/crypto/peer_id.h"
#include "libkvel/crypto/poly1305.h"
#include "libkvel/crypto/random.h"
#include "libkvel/crypto/sha256.h"
#include "libkvel/crypto/x25519.h"

namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace libkvel {
namespace {

TEST(NoAllocation, CounterSeesAllocations) {
    long before = allocations;
    std::vector<uint8_t> bytes(1000, 1);
    volatile uint8_t sink = bytes[999];
    (void)sink;
    EXPECT_EQ(allocations - before, 1);
}

TEST(NoAllocation, Primitives) {
    static uint8_t buffer[20000];
    uint8_t key[32] = {1}, nonce[12] = {}, out[64];
    long before = allocations;

    sha256(out, buffer, sizeof buffer);
    Sha256 sha;
    sha.init();
    sha.update(buffer, 100);
    sha.finish(out);
    hmac_sha256(buffer, 200, buffer, 300, out);
    hmac_sha256_concat(key, 32, buffer, 10, buffer, 20, out);
    hkdf_extract(nullptr, 0, key, 32, out);
    const bool expanded = hkdf_expand(key, buffer, 30, buffer, 1000);
    noise_hkdf(key, buffer, 32, key, out);
    Blake2s blake;
    blake.init();
    blake.update(buffer, 1000);
    blake.finish(out);

    ChaCha20State chacha;
    chacha20_set_key(chacha, key);
    chacha20_set_iv(chacha, nonce, nullptr);
    chacha20_xor(chacha, buffer, buffer, 16384);
    Poly1305State poly;
    poly1305_init(poly, key);
    poly1305_update(poly, buffer, 1000);
    poly1305_finish(poly, out);
    size_t sealed = aead_seal_in_place(key, nonce, out, 10, buffer, 16384);
    aead_open_in_place(key, nonce, out, 10, buffer, sealed);
    aead_seal(key, nonce, nullptr, 0, buffer, 1200, buffer + 2000);
    aead_open(key, nonce, nullptr, 0, buffer + 2000, 1216, buffer);
    // Sixteen packets side by side, sealed and opened as batches (the lanes).
    AeadSealJob seals[16];
    AeadOpenJob opens[16];
    for (size_t i = 0; i < 16; ++i) {
        seals[i] = {nonce, out, 10, buffer + 1216 * i, 1200, buffer + 1216 * i + 4, out + 32};
        opens[i] = {nonce, out, 10, buffer + 1216 * i, 1216};
    }
    const bool batch_sealed = aead_seal_batch(key, key, seals, 16);
    aead_open_batch(key, opens, 16);
    x25519(out, key, kX25519BasePoint);
    random_bytes(out, 32);
    PeerId::from_public_key(ByteView(out, 32));

    EXPECT_EQ(allocations - before, 0);
    EXPECT_TRUE(expanded);
    EXPECT_TRUE(batch_sealed);
    EXPECT_TRUE(opens[15].opened);
}

}  // namespace
}  // namespace libkvel
