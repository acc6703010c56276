#pragma once

#include <array>
#include <cstdint>

#include "libkvel/core/bytes.h"

// EdDSA over edwards25519 with a choice of hash. People's keys, certificates
// and group changes are signed with BLAKE2b-512 as the hash (the form stored
// seeds and signatures were made with, so it must stay bit for bit); SHA-512
// is the same construction as RFC 8032's Ed25519 and is there so that the
// arithmetic can be checked against Ed25519's published answers.
namespace tolvenbridge {

enum class EddsaHash : uint8_t { Blake2b512, Sha512 };

inline constexpr size_t kEddsaSeedSize = 32;
inline constexpr size_t kEddsaPublicKeySize = 32;
inline constexpr size_t kEddsaSignatureSize = 64;

using EddsaSeed = std::array<uint8_t, kEddsaSeedSize>;
using EddsaPublicKey = std::array<uint8_t, kEddsaPublicKeySize>;
using EddsaSignature = std::array<uint8_t, kEddsaSignatureSize>;

// The public key of a seed. Every secret temporary is wiped before return.
EddsaPublicKey eddsa_public_key(const EddsaSeed& seed, EddsaHash hash);

// Deterministic signature; public_key must be the seed's own (it enters the
// hash, so a wrong one gives a signature nobody accepts).
EddsaSignature eddsa_sign(const EddsaSeed& seed, const EddsaPublicKey& public_key, libkvel::ByteView message,
                          EddsaHash hash);

// Strict check: S must be below the group order, the public key a canonical
// point of the prime-order subgroup that is not of small order, and S·B − k·A
// must encode to R byte for byte. No batch or cofactor leniency.
bool eddsa_check(const EddsaPublicKey& public_key, libkvel::ByteView message, const EddsaSignature& signature,
                 EddsaHash hash);

}  // namespace tolvenbridge
