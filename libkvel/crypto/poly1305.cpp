#include "libkvel/crypto/poly1305.h"

#include <cstring>

#include "libkvel/crypto/byte_order.h"
#include "libkvel/crypto/secure_memory.h"

// The accumulator is h[0] + h[1]·2^64 + h[2]·2^128 with h[2] small; r has two
// 64-bit halves. Because clamping clears the low two bits of r[1],
// r[1]·2^128 ≡ (r[1] + r[1]/4)·2^0 (mod 2^130 − 5), which folds the high
// products back without a separate reduction step.
namespace libkvel {
namespace {

__extension__ using u128 = unsigned __int128;
using byte_order::load64_le;

void blocks(Poly1305State& st, const uint8_t* data, size_t count) {
    const uint64_t high_bit = st.final_block ? 0 : 1;
    const uint64_t r0 = st.r[0], r1 = st.r[1];
    const uint64_t s1 = r1 + (r1 >> 2);
    uint64_t h0 = st.h[0], h1 = st.h[1], h2 = st.h[2];
    for (size_t i = 0; i < count; ++i, data += 16) {
        u128 t = static_cast<u128>(h0) + load64_le(data);
        h0 = static_cast<uint64_t>(t);
        t = static_cast<u128>(h1) + load64_le(data + 8) + static_cast<uint64_t>(t >> 64);
        h1 = static_cast<uint64_t>(t);
        h2 += static_cast<uint64_t>(t >> 64) + high_bit;

        u128 d0 = static_cast<u128>(h0) * r0 + static_cast<u128>(h1) * s1;
        u128 d1 = static_cast<u128>(h0) * r1 + static_cast<u128>(h1) * r0 +
                  static_cast<u128>(h2) * s1;
        uint64_t d2 = h2 * r0;

        d1 += static_cast<uint64_t>(d0 >> 64);
        h0 = static_cast<uint64_t>(d0);
        d2 += static_cast<uint64_t>(d1 >> 64);
        h1 = static_cast<uint64_t>(d1);
        // Fold everything from 2^130 up back in, times 5.
        uint64_t c = (d2 >> 2) + (d2 & ~uint64_t{3});
        h2 = d2 & 3;
        t = static_cast<u128>(h0) + c;
        h0 = static_cast<uint64_t>(t);
        t = static_cast<u128>(h1) + static_cast<uint64_t>(t >> 64);
        h1 = static_cast<uint64_t>(t);
        h2 += static_cast<uint64_t>(t >> 64);
    }
    st.h[0] = h0;
    st.h[1] = h1;
    st.h[2] = h2;
}

}  // namespace

void poly1305_init(Poly1305State& state, const uint8_t key[32]) {
    state.r[0] = load64_le(key) & 0x0ffffffc0fffffffULL;
    state.r[1] = load64_le(key + 8) & 0x0ffffffc0ffffffcULL;
    std::memcpy(state.s, key + 16, 16);
    state.h[0] = state.h[1] = state.h[2] = 0;
    state.buffered = 0;
    state.final_block = false;
}

void poly1305_update(Poly1305State& state, const uint8_t* data, size_t length) {
    // An empty update may come with a null pointer, which memcpy must never see.
    if (length == 0) return;
    if (state.buffered != 0) {
        size_t take = 16 - state.buffered;
        if (take > length) take = length;
        std::memcpy(state.buffer + state.buffered, data, take);
        state.buffered += take;
        data += take;
        length -= take;
        if (state.buffered < 16) return;
        blocks(state, state.buffer, 1);
        state.buffered = 0;
    }
    size_t whole = length / 16;
    if (whole != 0) {
        blocks(state, data, whole);
        data += whole * 16;
        length -= whole * 16;
    }
    if (length != 0) {
        std::memcpy(state.buffer, data, length);
        state.buffered = length;
    }
}

void poly1305_finish(Poly1305State& state, uint8_t tag[16]) {
    if (state.buffered != 0) {
        state.buffer[state.buffered] = 1;
        std::memset(state.buffer + state.buffered + 1, 0, 16 - state.buffered - 1);
        state.final_block = true;
        blocks(state, state.buffer, 1);
    }
    uint64_t h0 = state.h[0], h1 = state.h[1], h2 = state.h[2];
    // h is below 2·(2^130 − 5) here; subtract p once when h >= p, by
    // computing h + 5 and picking it when it reaches 2^130.
    u128 t = static_cast<u128>(h0) + 5;
    uint64_t g0 = static_cast<uint64_t>(t);
    t = static_cast<u128>(h1) + static_cast<uint64_t>(t >> 64);
    uint64_t g1 = static_cast<uint64_t>(t);
    uint64_t g2 = h2 + static_cast<uint64_t>(t >> 64);
    uint64_t use_g = 0 - (g2 >> 2);  // all ones when h + 5 >= 2^130
    h0 = (h0 & ~use_g) | (g0 & use_g);
    h1 = (h1 & ~use_g) | (g1 & use_g);

    t = static_cast<u128>(h0) + load64_le(state.s);
    byte_order::store64_le(tag, static_cast<uint64_t>(t));
    t = static_cast<u128>(h1) + load64_le(state.s + 8) + static_cast<uint64_t>(t >> 64);
    byte_order::store64_le(tag + 8, static_cast<uint64_t>(t));

    secure_zero(state.r, sizeof state.r);
    secure_zero(state.h, sizeof state.h);
    secure_zero(state.s, sizeof state.s);
    secure_zero(state.buffer, sizeof state.buffer);
}

}  // namespace libkvel
