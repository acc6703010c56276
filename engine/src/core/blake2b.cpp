#include "engine/src/core/blake2b.h"

#include <sodium.h>

#include <stdexcept>

namespace tolvenbridge {
namespace {

crypto_generichash_state* as_state(uint8_t* bytes) {
    return reinterpret_cast<crypto_generichash_state*>(bytes);
}

void check_sizes(size_t digest_size, size_t key_size) {
    // Picks the fastest compression the CPU has; thread-safe and done once.
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw std::runtime_error("libsodium failed to start");
    if (digest_size < kBlake2bMinSize || digest_size > kBlake2bMaxSize) {
        throw std::invalid_argument("BLAKE2b digest length out of range");
    }
    if (key_size > kBlake2bMaxKeySize) throw std::invalid_argument("BLAKE2b key longer than 64 bytes");
}

}  // namespace

static_assert(crypto_generichash_BYTES_MIN == kBlake2bMinSize && crypto_generichash_BYTES_MAX == kBlake2bMaxSize &&
              crypto_generichash_KEYBYTES_MAX == kBlake2bMaxKeySize);

Blake2b::Blake2b(size_t digest_size, libkvel::ByteView key) : digest_size_(digest_size) {
    check_sizes(digest_size, key.size());
    if (crypto_generichash_statebytes() > sizeof(state_)) throw std::logic_error("libsodium's BLAKE2b state outgrew ours");
    crypto_generichash_init(as_state(state_), key.empty() ? nullptr : key.data(), key.size(), digest_size);
}

Blake2b::~Blake2b() { sodium_memzero(state_, sizeof(state_)); }

void Blake2b::update(libkvel::ByteView data) {
    if (finished_) throw std::logic_error("BLAKE2b updated after finish");
    crypto_generichash_update(as_state(state_), data.data(), data.size());
}

void Blake2b::finish(libkvel::MutableByteView out) {
    if (finished_) throw std::logic_error("BLAKE2b finished twice");
    if (out.size() != digest_size_) throw std::invalid_argument("BLAKE2b output of the wrong length");
    finished_ = true;
    crypto_generichash_final(as_state(state_), out.data(), out.size());
}

void blake2b(libkvel::MutableByteView out, libkvel::ByteView data, libkvel::ByteView key) {
    check_sizes(out.size(), key.size());
    crypto_generichash(out.data(), out.size(), data.data(), data.size(), key.empty() ? nullptr : key.data(),
                       key.size());
}

std::array<uint8_t, 32> blake2b_256(libkvel::ByteView data, libkvel::ByteView key) {
    std::array<uint8_t, 32> digest;
    blake2b(digest, data, key);
    return digest;
}

}  // namespace tolvenbridge
