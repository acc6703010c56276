#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "libkvel/core/bytes.h"

namespace tolvenbridge {

// BLAKE2b (RFC 7693), plain or keyed. The digest length is a parameter of
// the hash itself, so a 32-byte digest is not the first half of the 64-byte
// one; callers ask for the length they mean.
inline constexpr size_t kBlake2bMinSize = 16;
inline constexpr size_t kBlake2bMaxSize = 64;
inline constexpr size_t kBlake2bMaxKeySize = 64;

// Incremental form, for inputs read in pieces such as whole files.
class Blake2b {
public:
    // Throws std::invalid_argument for a digest length outside 16..64 or a
    // key longer than 64 bytes.
    explicit Blake2b(size_t digest_size, libkvel::ByteView key = {});
    ~Blake2b();
    Blake2b(const Blake2b&) = delete;
    Blake2b& operator=(const Blake2b&) = delete;

    void update(libkvel::ByteView data);
    // Writes the digest into `out`, which must be digest_size bytes long.
    // The hash takes no more input afterwards.
    void finish(libkvel::MutableByteView out);

private:
    // Big enough for libsodium's state, whose size is only known at run time
    // through crypto_generichash_statebytes(); checked in the constructor.
    alignas(64) uint8_t state_[384];
    size_t digest_size_;
    bool finished_ = false;
};

// One call over the whole input; out.size() is the digest length.
void blake2b(libkvel::MutableByteView out, libkvel::ByteView data, libkvel::ByteView key = {});

std::array<uint8_t, 32> blake2b_256(libkvel::ByteView data, libkvel::ByteView key = {});

}  // namespace tolvenbridge
