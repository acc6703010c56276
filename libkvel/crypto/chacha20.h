#pragma once

#include <cstddef>
#include <cstdint>

// The ChaCha20 stream cipher (RFC 8439 rounds and block function) with a
// 64-bit block counter in words 12-13 and a 64-bit nonce in words 14-15.
// No allocation; a state belongs to one caller at a time.
namespace libkvel {

struct ChaCha20State {
    uint32_t words[16];
};

// Words 0-11 from the constants and key; counter and nonce words cleared.
void chacha20_set_key(ChaCha20State& state, const uint8_t key[32]);

// Words 14-15 from the 8-byte nonce, words 12-13 from the 8-byte
// little-endian counter (null means 0).
void chacha20_set_iv(ChaCha20State& state, const uint8_t nonce[8], const uint8_t counter[8]);

// output = input XOR keystream, starting at the current block counter.
// output may equal input. The counter advances by one per 64-byte block
// begun: the rest of a partial last block is dropped. length < 2^32.
void chacha20_xor(ChaCha20State& state, const uint8_t* input, uint8_t* output, uint32_t length);

// The same as chacha20_xor of 64 zero bytes into key_block, then
// chacha20_xor of input, but the first block shares the vector kernels'
// passes with the message: for a one-time key followed by its message.
void chacha20_key_block_and_xor(ChaCha20State& state, uint8_t key_block[64],
                                const uint8_t* input, uint8_t* output, uint32_t length);

// Header-protection masks for count samples under one key: mask i is the
// first 5 bytes of the keystream block whose words 12-15 are the four
// little-endian words of the 16-byte samples[i] (counter from bytes 0-7,
// nonce from bytes 8-15). The vector tier computes sixteen masks in one pass.
void chacha20_header_masks(const uint8_t key[32], const uint8_t* const* samples,
                           uint8_t (*masks)[5], size_t count);

namespace detail {
// chacha20_xor picks among these by length and crypto_tier(). Exposed so
// that tests run each one over whole inputs.
enum class ChaCha20Kernel { one_block, four_blocks_avx2, eight_blocks_avx2, sixteen_blocks_avx512 };
// Whether this CPU (and build) has the kernel and the tier in force allows it.
bool chacha20_kernel_available(ChaCha20Kernel kernel);
// chacha20_xor on the given kernel alone, which must be available.
void chacha20_xor_kernel(ChaCha20Kernel kernel, ChaCha20State& state, const uint8_t* input,
                         uint8_t* output, uint32_t length);
}  // namespace detail

}  // namespace libkvel
