#include "engine/src/people/eddsa.h"

#include <sodium.h>

#include <cstring>
#include <optional>

#include "engine/src/core/blake2b.h"
#include "libkvel/crypto/secure_memory.h"

namespace tolvenbridge {
namespace {

using libkvel::ByteView;

// The 64-byte hash of the construction, fed in pieces so that a message is
// never copied next to key material.
class Hash512 {
public:
    explicit Hash512(EddsaHash kind) : kind_(kind) {
        if (kind_ == EddsaHash::Sha512) {
            crypto_hash_sha512_init(&sha_);
        } else {
            blake_.emplace(64);
        }
    }
    ~Hash512() { libkvel::secure_zero(&sha_, sizeof sha_); }
    Hash512(const Hash512&) = delete;
    Hash512& operator=(const Hash512&) = delete;

    void update(ByteView data) {
        if (kind_ == EddsaHash::Sha512) {
            crypto_hash_sha512_update(&sha_, data.data(), data.size());
        } else {
            blake_->update(data);
        }
    }
    void finish(uint8_t out[64]) {
        if (kind_ == EddsaHash::Sha512) {
            crypto_hash_sha512_final(&sha_, out);
        } else {
            blake_->finish({out, 64});
        }
    }

private:
    EddsaHash kind_;
    crypto_hash_sha512_state sha_{};
    std::optional<Blake2b> blake_;
};

void reduce(uint8_t out[32], const uint8_t wide[64]) { crypto_core_ed25519_scalar_reduce(out, wide); }

// h = H(seed); a is the clamped first half, reduced modulo the group order
// (a·B is the same point either way; S needs the reduced form).
void expand(const EddsaSeed& seed, EddsaHash kind, uint8_t h[64], uint8_t a[32]) {
    Hash512 hash(kind);
    hash.update(seed);
    hash.finish(h);
    uint8_t wide[64] = {};
    std::memcpy(wide, h, 32);
    wide[0] &= 248;
    wide[31] &= 127;
    wide[31] |= 64;
    reduce(a, wide);
    libkvel::secure_zero(wide, sizeof wide);
}

// True when the 32-byte little-endian scalar is below the group order.
// k = H(R || A || M) reduced, the same for signing and checking.
void challenge_scalar(uint8_t k[32], const EddsaSignature& signature, const EddsaPublicKey& public_key,
                      ByteView message, EddsaHash hash) {
    Hash512 challenge(hash);
    challenge.update({signature.data(), 32});
    challenge.update(public_key);
    challenge.update(message);
    uint8_t wide[64];
    challenge.finish(wide);
    reduce(k, wide);
}

bool canonical_scalar(const uint8_t s[32]) {
    uint8_t wide[64] = {};
    std::memcpy(wide, s, 32);
    uint8_t reduced[32];
    reduce(reduced, wide);
    return std::memcmp(reduced, s, 32) == 0;
}

}  // namespace

EddsaPublicKey eddsa_public_key(const EddsaSeed& seed, EddsaHash hash) {
    uint8_t h[64];
    uint8_t a[32];
    expand(seed, hash, h, a);
    EddsaPublicKey public_key{};
    // Fails only for a zero scalar, which a clamped one never reduces to.
    crypto_scalarmult_ed25519_base_noclamp(public_key.data(), a);
    libkvel::secure_zero(h, sizeof h);
    libkvel::secure_zero(a, sizeof a);
    return public_key;
}

EddsaSignature eddsa_sign(const EddsaSeed& seed, const EddsaPublicKey& public_key, ByteView message,
                          EddsaHash hash) {
    uint8_t h[64];
    uint8_t a[32];
    expand(seed, hash, h, a);

    uint8_t wide[64];
    {
        Hash512 nonce(hash);
        nonce.update({h + 32, 32});
        nonce.update(message);
        nonce.finish(wide);
    }
    uint8_t r[32];
    reduce(r, wide);

    EddsaSignature signature{};
    crypto_scalarmult_ed25519_base_noclamp(signature.data(), r);

    uint8_t k[32];
    challenge_scalar(k, signature, public_key, message, hash);

    uint8_t ka[32];
    crypto_core_ed25519_scalar_mul(ka, k, a);
    crypto_core_ed25519_scalar_add(signature.data() + 32, r, ka);

    libkvel::secure_zero(h, sizeof h);
    libkvel::secure_zero(a, sizeof a);
    libkvel::secure_zero(wide, sizeof wide);
    libkvel::secure_zero(r, sizeof r);
    libkvel::secure_zero(ka, sizeof ka);
    return signature;
}

bool eddsa_check(const EddsaPublicKey& public_key, ByteView message, const EddsaSignature& signature,
                 EddsaHash hash) {
    const uint8_t* s = signature.data() + 32;
    if (!canonical_scalar(s)) return false;

    uint8_t k[32];
    challenge_scalar(k, signature, public_key, message, hash);

    // k·A refuses a non-canonical A, one of small order and one outside the
    // prime-order subgroup; it also fails for k = 0, which no honest
    // signature hits but a forged one may aim for.
    uint8_t ka[32];
    if (crypto_scalarmult_ed25519_noclamp(ka, k, public_key.data()) != 0) return false;

    // S = 0 makes S·B the neutral element, whose encoding libsodium will not
    // produce; it is 1 followed by zeros.
    uint8_t sb[32] = {1};
    if (crypto_scalarmult_ed25519_base_noclamp(sb, s) != 0) {
        std::memset(sb, 0, sizeof sb);
        sb[0] = 1;
    }
    uint8_t expected_r[32];
    if (crypto_core_ed25519_sub(expected_r, sb, ka) != 0) return false;
    return std::memcmp(expected_r, signature.data(), 32) == 0;
}

}  // namespace tolvenbridge
