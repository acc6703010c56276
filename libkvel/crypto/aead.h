#pragma once

#include <cstddef>
#include <cstdint>

// ChaCha20-Poly1305 AEAD. The 12-byte nonce's bytes 0-3 do not enter the
// cipher (word 13 is the high half of the 64-bit block counter), so the
// result is RFC 8439's AEAD_CHACHA20_POLY1305 exactly when those bytes are
// zero, as every Noise nonce's are. The tag (16 bytes) follows the
// ciphertext. No allocation; temporaries are wiped on every path.
namespace libkvel {

inline constexpr size_t kAeadKeySize = 32;
inline constexpr size_t kAeadNonceSize = 12;
inline constexpr size_t kAeadTagSize = 16;
// The longest message of one call: the cipher runs in one pass with a 32-bit
// length. Longer ones are refused in every build, never sealed or opened in part.
inline constexpr size_t kAeadMaxLength = (size_t{1} << 32) - 1;

// Writes length bytes of ciphertext then the tag into out; returns
// length + 16. Returns 0 and neither reads nor writes the message when length
// exceeds kAeadMaxLength. out may be the plaintext's buffer but must not
// overlap ad.
size_t aead_seal(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* ad,
                 size_t ad_length, const uint8_t* plaintext, size_t length, uint8_t* out);

// Seals buffer[0..length) in place; the tag goes to buffer + length, so the
// buffer needs room for length + 16. Returns length + 16, or 0 as aead_seal.
size_t aead_seal_in_place(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* ad,
                          size_t ad_length, uint8_t* buffer, size_t length);

// input is ciphertext then tag. On success writes input_length - 16 bytes of
// plaintext into out and returns that count; returns -1 without touching out
// when input_length < 16, the message exceeds kAeadMaxLength (then without
// reading input either) or the tag does not match.
int64_t aead_open(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* ad,
                  size_t ad_length, const uint8_t* input, size_t input_length, uint8_t* out);

// Opens buffer[0..length) (ciphertext then tag) in place; same results.
int64_t aead_open_in_place(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* ad,
                           size_t ad_length, uint8_t* buffer, size_t length);

// Bytes [offset, offset + length) of a message that are read from source
// rather than from the message's buffer: the cipher's XOR writes them into
// the buffer, so that they need no copy there first.
struct AeadGather {
    size_t offset;
    const uint8_t* source;
    size_t length;
};

// One message of a batch, sealed in place as by aead_seal_in_place (data
// needs room for length + 16). With a sample, mask then receives the 5-byte
// header-protection mask of the 16 bytes at sample, which are read after
// sealing and so may lie in this message's ciphertext. With gathers (in
// ascending order, apart, inside the message) the plaintext is data with
// each gather's bytes in its place; what data held there is never read.
struct AeadSealJob {
    const uint8_t* nonce;  // 12 bytes
    const uint8_t* ad;
    size_t ad_length;
    uint8_t* data;
    size_t length;
    const uint8_t* sample = nullptr;  // null: no mask
    uint8_t* mask = nullptr;          // 5 bytes
    const AeadGather* gathers = nullptr;
    size_t gather_count = 0;
};

// Seals every job under key, then computes the masks (as
// chacha20_header_masks under header_key, which may be null when no job has
// a sample), sixteen to a pass of the cipher. Returns false and seals nothing
// when a length exceeds kAeadMaxLength or a job's gathers break their order
// or leave the message.
bool aead_seal_batch(const uint8_t key[32], const uint8_t header_key[32], AeadSealJob* jobs,
                     size_t count);

// One message of an open batch, opened in place as by aead_open_in_place:
// data holds length bytes, ciphertext then tag.
struct AeadOpenJob {
    const uint8_t* nonce;  // 12 bytes
    const uint8_t* ad;
    size_t ad_length;
    uint8_t* data;
    size_t length;         // with the tag
    bool opened = false;   // the result: the first length - 16 bytes are then plaintext
};

// Opens every job under key. Each job's result is its own: a job that fails
// (wrong tag, or a length aead_open_in_place refuses) is left as
// aead_open_in_place leaves it and changes nothing for the others.
void aead_open_batch(const uint8_t key[32], AeadOpenJob* jobs, size_t count);

}  // namespace libkvel
