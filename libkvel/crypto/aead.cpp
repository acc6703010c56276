#include "libkvel/crypto/aead.h"

#include <cstring>

#include "libkvel/core/byte_order.h"
#include "libkvel/crypto/chacha20.h"
#include "libkvel/crypto/chacha20_avx2.h"
#include "libkvel/crypto/chacha20_avx512.h"
#include "libkvel/crypto/crypto_tier.h"
#include "libkvel/crypto/poly1305_avx512.h"
#include "libkvel/crypto/poly1305.h"
#include "libkvel/crypto/secure_memory.h"

namespace libkvel {
namespace {

// Enough zeros for the padding and for the keystream opening draws early.
constexpr size_t kEarlyStream = 192;
constexpr uint8_t kZeros[kEarlyStream] = {};
// Messages of a batch taken together: the vector tier's lanes.
constexpr size_t kLanes = 16;

void mac_padded(Poly1305State& poly, const uint8_t* data, size_t length) {
    poly1305_update(poly, data, length);
    poly1305_update(poly, kZeros, (16 - length % 16) % 16);
}

// The ciphertext's padding, the two lengths and the tag.
void mac_finish(Poly1305State& poly, size_t ad_length, size_t length, uint8_t tag[16]) {
    poly1305_update(poly, kZeros, (16 - length % 16) % 16);
    uint8_t lengths[16];
    byte_order::store64_le(lengths, ad_length);
    byte_order::store64_le(lengths + 8, length);
    poly1305_update(poly, lengths, 16);
    poly1305_finish(poly, tag);
}

void compute_tag(const uint8_t poly_key[32], const uint8_t* ad, size_t ad_length,
                 const uint8_t* ciphertext, size_t length, uint8_t tag[16]) {
    Poly1305State poly;
    poly1305_init(poly, poly_key);
    mac_padded(poly, ad, ad_length);
    poly1305_update(poly, ciphertext, length);
    mac_finish(poly, ad_length, length, tag);
}

#ifdef KVEL_HAVE_AVX512

// Below this many message bytes the eight-way MAC's powers of r cost more
// than its loop saves.
constexpr size_t kWideMacMinimum = 512;

// The eight-way MAC for one message: the powers of r in state, the lanes in
// registers; the end folds them back into poly.
KVEL_AVX512_INLINE void start_wide_mac(const Poly1305State& poly, detail::Poly1305Wide& state,
                                       detail::Poly1305Lanes& lanes) {
    detail::poly1305_wide_begin(state, poly);
    detail::poly1305_lanes_load(lanes, state);
}

KVEL_AVX512_INLINE void end_wide_mac(const detail::Poly1305Lanes& lanes, detail::Poly1305Wide& state,
                                     Poly1305State& poly) {
    detail::poly1305_lanes_store(lanes, state);
    detail::poly1305_wide_end(state, poly);
}

struct MacBetweenRounds {
    detail::Poly1305Lanes* lanes;
    const uint8_t* data;
    size_t groups;
    KVEL_AVX512_INLINE void operator()(int round) const {
        if (static_cast<size_t>(round) < groups)
            detail::poly1305_lanes_group(*lanes, data + 128 * static_cast<size_t>(round));
    }
};

// The cipher's first sixteen blocks into ks (block 0 is the one-time key)
// and the MAC keyed and fed the padded AD.
KVEL_AVX512_INLINE void first_pass_avx512(const uint8_t key[32], const uint8_t nonce[12],
                                          const uint8_t* ad, size_t ad_length,
                                          ChaCha20State& chacha, __m512i ks[16],
                                          Poly1305State& poly) {
    chacha20_set_key(chacha, key);
    chacha20_set_iv(chacha, nonce + 4, nullptr);
    detail::chacha20_blocks16(chacha.words, ks);
    uint8_t poly_key[64];
    _mm512_storeu_si512(poly_key, ks[0]);
    poly1305_init(poly, poly_key);
    secure_zero(poly_key, sizeof poly_key);
    mac_padded(poly, ad, ad_length);
}

// out = input XOR stream for length bytes, 64 at a time, the tail through
// byte masks.
KVEL_AVX512_INLINE void xor_with_stream(const uint8_t* stream, const uint8_t* input, uint8_t* out,
                                        size_t length) {
    size_t i = 0;
    for (; length - i >= 64; i += 64) {
        const __m512i v = _mm512_xor_si512(_mm512_loadu_si512(input + i), _mm512_loadu_si512(stream + i));
        _mm512_storeu_si512(out + i, v);
    }
    if (i < length) {
        const __mmask64 m = detail::chacha20_byte_mask(length - i);
        const __m512i v = _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, input + i),
                                           _mm512_maskz_loadu_epi8(m, stream + i));
        _mm512_mask_storeu_epi8(out + i, m, v);
    }
}

// One pass's XOR in place over buffer[from..), as chacha20_xor_blocks16,
// with the gathered pieces read from their sources. next is the first
// gather not yet wholly written, kept across passes. A pass that meets no
// gather keeps its keystream in registers; one that does stores it on the
// stack for the pieces and wipes it.
KVEL_AVX512_INLINE size_t xor_pass_gathered(const __m512i ks[16], int first, size_t from, size_t left,
                                            uint8_t* buffer, const AeadGather* gathers, size_t count,
                                            size_t& next) {
    const size_t room = 64 * static_cast<size_t>(16 - first);
    const size_t span = left < room ? left : room;
    const size_t to = from + span;
    while (next < count && gathers[next].offset + gathers[next].length <= from) ++next;
    if (next == count || gathers[next].offset >= to)
        return detail::chacha20_xor_blocks16(ks, first, buffer + from, buffer + from, span);
    alignas(64) uint8_t stream[1024];
    for (int b = first; b < 16; ++b) _mm512_store_si512(stream + 64 * (b - first), ks[b]);
    size_t at = from;
    while (at < to) {
        const AeadGather* g = next < count ? &gathers[next] : nullptr;
        size_t end = to;
        const uint8_t* input = buffer + at;
        if (g != nullptr && g->offset <= at) {
            end = g->offset + g->length < to ? g->offset + g->length : to;
            input = g->source + (at - g->offset);
        } else if (g != nullptr && g->offset < to) {
            end = g->offset;
        }
        xor_with_stream(stream + (at - from), input, buffer + at, end - at);
        at = end;
        if (g != nullptr && at >= g->offset + g->length) ++next;
    }
    secure_zero(stream, room);
    return span;
}

// One pass over the message: each sixteen-block pass of the cipher writes up
// to 1 KiB of ciphertext, and the MAC takes it in while it is still in the
// first-level cache. The first pass also yields the one-time key (block 0).
// With gathers the message is sealed in place (plaintext is out).
KVEL_AVX512_FN void seal_avx512(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* ad,
                                size_t ad_length, const uint8_t* plaintext, size_t length,
                                uint8_t* out, const AeadGather* gathers = nullptr,
                                size_t gather_count = 0) {
    ChaCha20State chacha;
    __m512i ks[16];
    Poly1305State poly;
    first_pass_avx512(key, nonce, ad, ad_length, chacha, ks, poly);
    size_t next_gather = 0;
    size_t written = gather_count != 0
                         ? xor_pass_gathered(ks, 1, 0, length, out, gathers, gather_count, next_gather)
                         : detail::chacha20_xor_blocks16(ks, 1, plaintext, out, length);

    size_t maced = 0;
    const bool wide = length >= kWideMacMinimum;
    detail::Poly1305Wide wide_state;
    detail::Poly1305Lanes lanes{};
    if (wide) start_wide_mac(poly, wide_state, lanes);
    uint64_t counter = 16;
    while (written < length) {
        chacha.words[12] = static_cast<uint32_t>(counter);
        chacha.words[13] = static_cast<uint32_t>(counter >> 32);
        // The ciphertext of the previous pass goes into the MAC between this
        // pass's rounds, one group per double round.
        MacBetweenRounds mac{&lanes, out + maced, wide ? (written - maced) / 128 : 0};
        if (mac.groups > 10) mac.groups = 10;
        detail::chacha20_blocks16(chacha.words, ks, mac);
        maced += mac.groups * 128;
        written += gather_count != 0
                       ? xor_pass_gathered(ks, 0, written, length - written, out, gathers, gather_count,
                                           next_gather)
                       : detail::chacha20_xor_blocks16(ks, 0, plaintext + written, out + written,
                                                       length - written);
        counter += 16;
    }
    if (wide) {
        for (; length - maced >= 128; maced += 128) detail::poly1305_lanes_group(lanes, out + maced);
        end_wide_mac(lanes, wide_state, poly);
    }
    poly1305_update(poly, out + maced, length - maced);
    mac_finish(poly, ad_length, length, out + length);
    secure_zero(&chacha, sizeof chacha);
}

// The MAC comes first, over the ciphertext, so that nothing is written before
// the tag matches; the first pass's keystream (blocks 1-15) waits on the
// stack for the XOR and is wiped after.
KVEL_AVX512_FN bool open_avx512(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* ad,
                                size_t ad_length, const uint8_t* input, size_t length,
                                uint8_t* out) {
    ChaCha20State chacha;
    __m512i ks[16];
    Poly1305State poly;
    first_pass_avx512(key, nonce, ad, ad_length, chacha, ks, poly);
    alignas(64) uint8_t early[15 * 64];
    const size_t early_length = length < sizeof early ? length : sizeof early;
    const size_t early_blocks = (early_length + 63) / 64;
    for (size_t b = 0; b < early_blocks; ++b) _mm512_store_si512(early + 64 * b, ks[b + 1]);
    poly1305_update(poly, input, length);
    uint8_t tag[16];
    mac_finish(poly, ad_length, length, tag);
    const bool match = constant_time_equal(tag, input + length, kAeadTagSize);
    if (match) {
        for (size_t b = 0; b < early_blocks; ++b) {
            const size_t offset = 64 * b;
            const size_t take = early_length - offset < 64 ? early_length - offset : 64;
            detail::chacha20_xor_block64(_mm512_load_si512(early + offset), input + offset,
                                         out + offset, take);
        }
        if (length > early_length) {
            chacha.words[12] = 16;
            chacha20_xor(chacha, input + early_length, out + early_length,
                         static_cast<uint32_t>(length - early_length));
        }
    }
    secure_zero(early, 64 * early_blocks);
    secure_zero(tag, sizeof tag);
    secure_zero(&chacha, sizeof chacha);
    return match;
}

// In place the MAC and the cipher share one pass as when sealing: each pass
// MACs, between its rounds, the ciphertext that its XOR is about to
// overwrite (whole groups, the one straddling the pass's end included, and
// on the last pass the tail). A wrong tag is only known after the buffer is
// plaintext, so then the same keystream goes over it once more, which leaves
// it as it came.
KVEL_AVX512_FN bool open_in_place_avx512(const uint8_t key[32], const uint8_t nonce[12],
                                         const uint8_t* ad, size_t ad_length, uint8_t* buffer,
                                         size_t length) {
    ChaCha20State chacha;
    __m512i ks[16];
    Poly1305State poly;
    first_pass_avx512(key, nonce, ad, ad_length, chacha, ks, poly);
    const bool wide = length >= kWideMacMinimum;
    detail::Poly1305Wide wide_state;
    detail::Poly1305Lanes lanes{};
    if (wide) start_wide_mac(poly, wide_state, lanes);
    size_t done = 0, maced = 0;
    bool mac_done = false;
    uint64_t counter = 16;
    for (bool first = true; first || done < length; first = false) {
        const size_t end = length - done < (first ? 960 : 1024) ? length : done + (first ? 960 : 1024);
        MacBetweenRounds mac{&lanes, buffer + maced, 0};
        if (wide && !mac_done) {
            const size_t reaching = (end - maced + 127) / 128, whole = (length - maced) / 128;
            mac.groups = reaching < whole ? reaching : whole;
        }
        size_t stitched = 0;
        if (!first) {
            stitched = mac.groups < 10 ? mac.groups : 10;
            MacBetweenRounds between{&lanes, mac.data, stitched};
            chacha.words[12] = static_cast<uint32_t>(counter);
            chacha.words[13] = static_cast<uint32_t>(counter >> 32);
            detail::chacha20_blocks16(chacha.words, ks, between);
            counter += 16;
        }
        for (size_t g = stitched; g < mac.groups; ++g) detail::poly1305_lanes_group(lanes, mac.data + 128 * g);
        maced += mac.groups * 128;
        // The tail goes in once no whole group is left, before this pass
        // overwrites any of it (or at the end).
        if (!mac_done && (!wide || length - maced < 128) && (end > maced || end == length)) {
            mac_done = true;
            if (wide) {
                end_wide_mac(lanes, wide_state, poly);
            }
            poly1305_update(poly, buffer + maced, length - maced);
            maced = length;
        }
        done += detail::chacha20_xor_blocks16(ks, first ? 1 : 0, buffer + done, buffer + done,
                                              end - done);
    }
    uint8_t tag[16];
    mac_finish(poly, ad_length, length, tag);
    const bool match = constant_time_equal(tag, buffer + length, kAeadTagSize);
    if (!match) {
        chacha.words[12] = 1;
        chacha.words[13] = 0;
        chacha20_xor(chacha, buffer, buffer, static_cast<uint32_t>(length));
    }
    secure_zero(tag, sizeof tag);
    secure_zero(&chacha, sizeof chacha);
    return match;
}

// Up to sixteen messages under one key at once, a lane per message: the
// cipher's lanes are the messages' blocks at one counter (words 14-15 per
// lane), and each lane's MAC runs plain Horner with its own r, so a short
// message pays neither the powers of r nor a mostly idle pass. Lanes run
// over the longest message's blocks; a shorter one's lane is masked off past
// its end (the masks follow lengths only).
struct LaneMessage {
    const uint8_t* nonce;
    const uint8_t* ad;
    size_t ad_length;
    uint8_t* data;  // length bytes then the tag, in place
    size_t length;
};

// Block counter of all lanes, then the same start words added back: as
// chacha20_blocks16 with the lanes as messages rather than as blocks.
template <class Between = detail::NothingBetweenRounds>
KVEL_AVX512_INLINE void lane_blocks(const __m512i start[16], uint32_t counter, __m512i ks[16],
                                    Between between = {}) {
    __m512i x[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) x[i] = start[i];
    const __m512i lane_counter = _mm512_set1_epi32(static_cast<int>(counter));
    x[12] = lane_counter;
    detail::chacha20_rounds16(x, between);
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) x[i] = _mm512_add_epi32(x[i], i == 12 ? lane_counter : start[i]);
    detail::chacha20_transpose16(x, ks);
}

// out[k] lane j = in[j] lane k, for 64-bit lanes.
KVEL_AVX512_INLINE void transpose8x64(const __m512i in[8], __m512i out[8]) {
    __m512i t[8];
#pragma GCC unroll 16
    for (int p = 0; p < 4; ++p) {
        t[p] = _mm512_unpacklo_epi64(in[2 * p], in[2 * p + 1]);
        t[4 + p] = _mm512_unpackhi_epi64(in[2 * p], in[2 * p + 1]);
    }
    // t[e·4 + p], quarter q: qwords 2q + e of rows 2p and 2p + 1.
#pragma GCC unroll 16
    for (int e = 0; e < 2; ++e) {
        const __m512i s0 = _mm512_shuffle_i64x2(t[4 * e], t[4 * e + 1], 0x88);
        const __m512i s1 = _mm512_shuffle_i64x2(t[4 * e], t[4 * e + 1], 0xdd);
        const __m512i s2 = _mm512_shuffle_i64x2(t[4 * e + 2], t[4 * e + 3], 0x88);
        const __m512i s3 = _mm512_shuffle_i64x2(t[4 * e + 2], t[4 * e + 3], 0xdd);
        out[e] = _mm512_shuffle_i64x2(s0, s2, 0x88);
        out[4 + e] = _mm512_shuffle_i64x2(s0, s2, 0xdd);
        out[2 + e] = _mm512_shuffle_i64x2(s1, s3, 0x88);
        out[6 + e] = _mm512_shuffle_i64x2(s1, s3, 0xdd);
    }
}

struct LaneMacBetweenRounds {
    detail::Poly1305Horner8* mac;  // two halves
    const __m512i (*columns)[8];   // a half's blocks' low and high qwords, block by block
    const __mmask8 (*active)[4];   // a half's lanes that reach each block
    bool pending;
    KVEL_AVX512_INLINE void operator()(int round) const {
        if (!pending || round >= 8) return;
        const int half = round & 1, block = round >> 1;
        detail::poly1305_horner8_block(mac[half], columns[half][2 * block], columns[half][2 * block + 1],
                                       active[half][block]);
    }
};

// Seals (or opens) messages[0..count) in place, count at most kLanes; when
// opening, bit i of the result says message i's tag matched, and a message
// whose tag did not match gets the keystream once more, which leaves it as
// it came. The MAC takes each pass's ciphertext from registers: sealing what
// the XOR wrote, opening what it read.
KVEL_AVX512_FN uint32_t lanes_avx512(const uint8_t key[32], const LaneMessage* messages, size_t count,
                                     bool sealing) {
    ChaCha20State chacha;
    chacha20_set_key(chacha, key);
    alignas(64) uint32_t nonce_words[2][kLanes] = {};
    alignas(64) uint64_t lengths[kLanes] = {}, ad_lengths[kLanes] = {};
    size_t longest = 0;
    for (size_t i = 0; i < count; ++i) {
        nonce_words[0][i] = byte_order::load32_le(messages[i].nonce + 4);
        nonce_words[1][i] = byte_order::load32_le(messages[i].nonce + 8);
        lengths[i] = messages[i].length;
        ad_lengths[i] = messages[i].ad_length;
        if (messages[i].length > longest) longest = messages[i].length;
    }
    __m512i start[16];
#pragma GCC unroll 16
    for (int i = 0; i < 12; ++i) start[i] = _mm512_set1_epi32(static_cast<int>(chacha.words[i]));
    start[12] = start[13] = _mm512_setzero_si512();
    start[14] = _mm512_load_si512(nonce_words[0]);
    start[15] = _mm512_load_si512(nonce_words[1]);

    // Block 0 of every lane is its one-time key: r (clamped) from its first
    // two qwords, s from the next two, kept for the end.
    __m512i ks[16];
    lane_blocks(start, 0, ks);
    detail::Poly1305Horner8 mac[2];
    alignas(64) uint64_t s_words[2][kLanes];
    const __m512i five = _mm512_set1_epi64(5);
    const __m512i mask26 = _mm512_set1_epi64((1ll << 26) - 1);
#pragma GCC unroll 2
    for (int half = 0; half < 2; ++half) {
        __m512i key_words[8];
        transpose8x64(ks + 8 * half, key_words);
        const __m512i lo = _mm512_and_si512(key_words[0], _mm512_set1_epi64(0x0ffffffc0fffffffll));
        const __m512i hi = _mm512_and_si512(key_words[1], _mm512_set1_epi64(0x0ffffffc0ffffffcll));
        detail::Poly1305Horner8& m = mac[half];
        m.r[0] = _mm512_and_si512(lo, mask26);
        m.r[1] = _mm512_and_si512(_mm512_srli_epi64(lo, 26), mask26);
        m.r[2] = _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 52), _mm512_slli_epi64(hi, 12)), mask26);
        m.r[3] = _mm512_and_si512(_mm512_srli_epi64(hi, 14), mask26);
        m.r[4] = _mm512_srli_epi64(hi, 40);
#pragma GCC unroll 5
        for (int limb = 0; limb < 5; ++limb) {
            m.h[limb] = _mm512_setzero_si512();
            m.s[limb] = _mm512_mul_epu32(m.r[limb], five);
        }
        _mm512_store_si512(s_words[0] + 8 * half, key_words[2]);
        _mm512_store_si512(s_words[1] + 8 * half, key_words[3]);
    }
    // The AD, zero-padded to whole blocks as the construction pads it, a
    // block of every lane per step; a lane whose AD has ended sits out.
    size_t longest_ad = 0;
    for (size_t i = 0; i < count; ++i)
        if (messages[i].ad_length > longest_ad) longest_ad = messages[i].ad_length;
    const __m512i ad_lanes[2] = {_mm512_load_si512(ad_lengths), _mm512_load_si512(ad_lengths + 8)};
    for (size_t offset = 0; offset < longest_ad; offset += 16) {
        alignas(64) uint64_t block[2][kLanes] = {};
        for (size_t i = 0; i < count; ++i) {
            if (messages[i].ad_length <= offset) continue;
            const size_t take = messages[i].ad_length - offset < 16 ? messages[i].ad_length - offset : 16;
            uint8_t bytes[16] = {};
            std::memcpy(bytes, messages[i].ad + offset, take);
            block[0][i] = byte_order::load64_le(bytes);
            block[1][i] = byte_order::load64_le(bytes + 8);
        }
#pragma GCC unroll 2
        for (int half = 0; half < 2; ++half)
            detail::poly1305_horner8_block(
                mac[half], _mm512_load_si512(block[0] + 8 * half), _mm512_load_si512(block[1] + 8 * half),
                _mm512_cmpgt_epu64_mask(ad_lanes[half], _mm512_set1_epi64(static_cast<long long>(offset))));
    }
    alignas(64) uint64_t h[5][kLanes];
    const __m512i length_lanes[2] = {_mm512_load_si512(lengths), _mm512_load_si512(lengths + 8)};

    // Each pass's ciphertext goes into the MACs between the next pass's
    // rounds (one block of one half per double round), where the rounds'
    // dependency chains leave slots idle; the last pass's after the loop.
    __m512i columns[2][8];
    __mmask8 active[2][4];
    LaneMacBetweenRounds between{mac, columns, active, false};
    uint32_t counter = 1;
    for (size_t offset = 0; offset < longest; offset += 64, ++counter) {
        lane_blocks(start, counter, ks, between);
        __m512i text[kLanes];
#pragma GCC unroll 16
        for (size_t i = 0; i < kLanes; ++i) {
            const size_t take = lengths[i] <= offset ? 0 : lengths[i] - offset < 64 ? lengths[i] - offset : 64;
            if (take == 0) {
                text[i] = _mm512_setzero_si512();
                continue;
            }
            const __mmask64 bytes = detail::chacha20_byte_mask(take);
            uint8_t* at = messages[i].data + offset;
            const __m512i in = _mm512_maskz_loadu_epi8(bytes, at);
            const __m512i out = _mm512_xor_si512(in, ks[i]);
            _mm512_mask_storeu_epi8(at, bytes, out);
            text[i] = sealing ? _mm512_maskz_mov_epi8(bytes, out) : in;
        }
#pragma GCC unroll 2
        for (int half = 0; half < 2; ++half) {
            transpose8x64(text + 8 * half, columns[half]);
#pragma GCC unroll 4
            for (int block = 0; block < 4; ++block)
                active[half][block] = _mm512_cmpgt_epu64_mask(
                    length_lanes[half], _mm512_set1_epi64(static_cast<long long>(offset + 16 * block)));
        }
        between.pending = true;
    }
#pragma GCC unroll 8
    for (int round = 0; round < 8; ++round) between(round);
    // The lengths block, the same step for every lane.
#pragma GCC unroll 16
    for (int half = 0; half < 2; ++half) {
        detail::poly1305_horner8_block(mac[half], _mm512_load_si512(ad_lengths + 8 * half), length_lanes[half],
                                       static_cast<__mmask8>(0xff));
#pragma GCC unroll 16
        for (int limb = 0; limb < 5; ++limb) _mm512_store_si512(h[limb] + 8 * half, mac[half].h[limb]);
    }

    uint32_t matched = 0;
    Poly1305State poly{};
    for (size_t i = 0; i < count; ++i) {
        uint64_t limbs[5] = {h[0][i], h[1][i], h[2][i], h[3][i], h[4][i]};
        detail::poly1305_from_limbs26(limbs, poly);
        secure_zero(limbs, sizeof limbs);
        byte_order::store64_le(poly.s, s_words[0][i]);
        byte_order::store64_le(poly.s + 8, s_words[1][i]);
        uint8_t* tag_at = messages[i].data + messages[i].length;
        if (sealing) {
            poly1305_finish(poly, tag_at);
            continue;
        }
        uint8_t tag[16];
        poly1305_finish(poly, tag);
        if (constant_time_equal(tag, tag_at, kAeadTagSize)) {
            matched |= uint32_t{1} << i;
        } else {
            chacha20_set_iv(chacha, messages[i].nonce + 4, nullptr);
            chacha.words[12] = 1;
            chacha20_xor(chacha, messages[i].data, messages[i].data, static_cast<uint32_t>(messages[i].length));
        }
        secure_zero(tag, sizeof tag);
    }
    secure_zero(h, sizeof h);
    secure_zero(s_words, sizeof s_words);
    secure_zero(&poly, sizeof poly);
    secure_zero(&chacha, sizeof chacha);
    return matched;
}

#endif  // KVEL_HAVE_AVX512

#ifdef KVEL_HAVE_AVX2

// One pass of the cipher from the state's counter into ks, in the shape of
// chacha20_xor's: eight blocks, or four where no more than 256 bytes are
// left (blocks ks holds).
KVEL_AVX2_INLINE int cipher_pass_avx2(const ChaCha20State& chacha, size_t left, __m256i ks[16]) {
    if (left <= 256) {
        detail::chacha20_rows_avx2<2>(chacha.words, ks);
        return 4;
    }
    __m256i in[16];
    detail::chacha20_lanes8_avx2(chacha.words, in);
    detail::chacha20_blocks8_avx2(in, ks);
    return 8;
}

// Where a pass's XOR reads and writes: out[at] = plain[at] XOR stream,
// except that bytes inside a gather are read from its source. next is the
// first gather not yet wholly behind, kept across blocks.
struct XorCursor {
    const uint8_t* plain;
    uint8_t* out;
    const AeadGather* gathers;
    size_t count;
    size_t next = 0;

    // n <= 64 bytes of one block from at; stream is the block's two halves.
    KVEL_AVX2_INLINE void block(const __m256i* stream, size_t at, size_t n) {
        while (next < count && gathers[next].offset + gathers[next].length <= at) ++next;
        const AeadGather* g = next < count ? &gathers[next] : nullptr;
        if (g == nullptr || g->offset >= at + n) return whole(stream, plain + at, out + at, n);
        if (g->offset <= at && g->offset + g->length >= at + n)
            return whole(stream, g->source + (at - g->offset), out + at, n);
        // The block straddles a gather's edge: its plaintext is put together
        // on the stack first.
        alignas(32) uint8_t bytes[64];
        size_t pos = at;
        while (pos < at + n) {
            while (next < count && gathers[next].offset + gathers[next].length <= pos) ++next;
            g = next < count ? &gathers[next] : nullptr;
            size_t stop = at + n;
            const uint8_t* from = plain + pos;
            if (g != nullptr && g->offset <= pos) {
                if (g->offset + g->length < stop) stop = g->offset + g->length;
                from = g->source + (pos - g->offset);
            } else if (g != nullptr && g->offset < stop) {
                stop = g->offset;
            }
            std::memcpy(bytes + (pos - at), from, stop - pos);
            pos = stop;
        }
        whole(stream, bytes, out + at, n);
        secure_zero(bytes, n);
    }

    KVEL_AVX2_INLINE static void whole(const __m256i* stream, const uint8_t* from, uint8_t* to, size_t n) {
        detail::chacha20_xor_block_avx2(stream, from, to, n);
    }

    // Blocks first..blocks-1 of a pass from at; returns where the pass
    // ended. A pass that lies wholly inside one gather or outside all reads
    // straight through.
    KVEL_AVX2_INLINE size_t pass(const __m256i ks[16], int first, int blocks, size_t at, size_t length) {
        const size_t room = 64 * static_cast<size_t>(blocks - first);
        const size_t end = length - at < room ? length : at + room;
        while (next < count && gathers[next].offset + gathers[next].length <= at) ++next;
        const AeadGather* g = next < count ? &gathers[next] : nullptr;
        const uint8_t* from = nullptr;
        if (g == nullptr || g->offset >= end)
            from = plain + at;
        else if (g->offset <= at && g->offset + g->length >= end)
            from = g->source + (at - g->offset);
        if (from != nullptr) {
            for (int b = first; at < end; ++b) {
                const size_t n = end - at < 64 ? end - at : 64;
                whole(ks + 2 * b, from, out + at, n);
                from += n;
                at += n;
            }
            return at;
        }
        for (int b = first; b < blocks && at < length; ++b) {
            const size_t n = length - at < 64 ? length - at : 64;
            block(ks + 2 * b, at, n);
            at += n;
        }
        return at;
    }
};

// A gathered message sealed in place on the AVX2 tier: the cipher's XOR
// reads each gathered piece from its source, so that no copy into the
// buffer comes first; then the four-way MAC over the ciphertext.
KVEL_AVX2_FN void seal_gathered_avx2(const uint8_t key[32], const AeadSealJob& job) {
    ChaCha20State chacha;
    chacha20_set_key(chacha, key);
    chacha20_set_iv(chacha, job.nonce + 4, nullptr);
    __m256i ks[16];
    // Block 0 is the one-time key; the message starts at block 1.
    int blocks = cipher_pass_avx2(chacha, job.length + 64, ks);
    Poly1305State poly;
    uint8_t poly_key[32];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(poly_key), ks[0]);
    poly1305_init(poly, poly_key);
    secure_zero(poly_key, sizeof poly_key);
    mac_padded(poly, job.ad, job.ad_length);
    XorCursor cursor{job.data, job.data, job.gathers, job.gather_count};
    size_t written = cursor.pass(ks, 1, blocks, 0, job.length);
    for (uint64_t counter = static_cast<uint64_t>(blocks); written < job.length;
         counter += static_cast<uint64_t>(blocks)) {
        chacha.words[12] = static_cast<uint32_t>(counter);
        chacha.words[13] = static_cast<uint32_t>(counter >> 32);
        blocks = cipher_pass_avx2(chacha, job.length - written, ks);
        written = cursor.pass(ks, 0, blocks, written, job.length);
    }
    poly1305_update(poly, job.data, job.length);
    mac_finish(poly, job.ad_length, job.length, job.data + job.length);
    secure_zero(&chacha, sizeof chacha);
}

#endif  // KVEL_HAVE_AVX2

}  // namespace

size_t aead_seal(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* ad,
                 size_t ad_length, const uint8_t* plaintext, size_t length, uint8_t* out) {
    if (length > kAeadMaxLength) return 0;
#ifdef KVEL_HAVE_AVX512
    if (crypto_tier() >= CryptoTier::avx512) {
        seal_avx512(key, nonce, ad, ad_length, plaintext, length, out);
        return length + kAeadTagSize;
    }
#endif
    ChaCha20State chacha;
    uint8_t block0[64];
    // The message follows the one-time key's block 0 from counter 1 on.
    chacha20_set_key(chacha, key);
    chacha20_set_iv(chacha, nonce + 4, nullptr);
    chacha20_key_block_and_xor(chacha, block0, plaintext, out, static_cast<uint32_t>(length));
    compute_tag(block0, ad, ad_length, out, length, out + length);
    secure_zero(&chacha, sizeof chacha);
    secure_zero(block0, sizeof block0);
    return length + kAeadTagSize;
}

size_t aead_seal_in_place(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* ad,
                          size_t ad_length, uint8_t* buffer, size_t length) {
    return aead_seal(key, nonce, ad, ad_length, buffer, length, buffer);
}

int64_t aead_open(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* ad,
                  size_t ad_length, const uint8_t* input, size_t input_length, uint8_t* out) {
    if (input_length < kAeadTagSize || input_length - kAeadTagSize > kAeadMaxLength) return -1;
    const size_t length = input_length - kAeadTagSize;
#ifdef KVEL_HAVE_AVX512
    if (crypto_tier() >= CryptoTier::avx512)
        return open_avx512(key, nonce, ad, ad_length, input, length, out)
                   ? static_cast<int64_t>(length)
                   : -1;
#endif
    ChaCha20State chacha;
    // Block 0 (the one-time key) and the keystream of the first three message
    // blocks come from one pass, as when sealing; out waits for the tag.
    uint8_t stream[64 + kEarlyStream];
    uint8_t tag[16];
    const size_t early = length < kEarlyStream ? length : kEarlyStream;
    chacha20_set_key(chacha, key);
    chacha20_set_iv(chacha, nonce + 4, nullptr);
    chacha20_key_block_and_xor(chacha, stream, kZeros, stream + 64, static_cast<uint32_t>(early));
    compute_tag(stream, ad, ad_length, input, length, tag);
    const bool match = constant_time_equal(tag, input + length, kAeadTagSize);
    if (match) {
        for (size_t i = 0; i < early; ++i) out[i] = static_cast<uint8_t>(input[i] ^ stream[64 + i]);
        // early is a whole number of blocks whenever more follows.
        if (length > early)
            chacha20_xor(chacha, input + early, out + early,
                         static_cast<uint32_t>(length - early));
    }
    secure_zero(&chacha, sizeof chacha);
    secure_zero(stream, sizeof stream);
    secure_zero(tag, sizeof tag);
    return match ? static_cast<int64_t>(length) : -1;
}

int64_t aead_open_in_place(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* ad,
                           size_t ad_length, uint8_t* buffer, size_t length) {
#ifdef KVEL_HAVE_AVX512
    if (crypto_tier() >= CryptoTier::avx512) {
        if (length < kAeadTagSize || length - kAeadTagSize > kAeadMaxLength) return -1;
        const size_t plaintext = length - kAeadTagSize;
        return open_in_place_avx512(key, nonce, ad, ad_length, buffer, plaintext)
                   ? static_cast<int64_t>(plaintext)
                   : -1;
    }
#endif
    return aead_open(key, nonce, ad, ad_length, buffer, length, buffer);
}


namespace {

bool gathers_in_order(const AeadSealJob& job) {
    size_t end = 0;
    for (size_t g = 0; g < job.gather_count; ++g) {
        const AeadGather& piece = job.gathers[g];
        if (piece.offset < end || piece.length > job.length || piece.offset > job.length - piece.length)
            return false;
        end = piece.offset + piece.length;
    }
    return true;
}

void seal_gathered(const uint8_t key[32], const AeadSealJob& job) {
#ifdef KVEL_HAVE_AVX512
    if (crypto_tier() >= CryptoTier::avx512) {
        seal_avx512(key, job.nonce, job.ad, job.ad_length, job.data, job.length, job.data, job.gathers,
                    job.gather_count);
        return;
    }
#endif
#ifdef KVEL_HAVE_AVX2
    // Below a few KiB the copy costs less than the reads the cipher's pass
    // would take over (measured with pieces that come from memory).
    constexpr size_t kFoldShortest = 4096;
    if (job.length >= kFoldShortest && crypto_tier() == CryptoTier::avx2) {
        seal_gathered_avx2(key, job);
        return;
    }
#endif
    // Short messages and the portable tier copy the pieces in and seal in place.
    for (size_t g = 0; g < job.gather_count; ++g)
        if (job.gathers[g].length != 0)
            std::memcpy(job.data + job.gathers[g].offset, job.gathers[g].source, job.gathers[g].length);
    aead_seal(key, job.nonce, job.ad, job.ad_length, job.data, job.length, job.data);
}

#ifdef KVEL_HAVE_AVX512

// A lane costs a pass of the cipher and four MAC steps per 64 bytes of the
// group's longest message, so a message much longer than the rest would
// keep the others' lanes idle: past this length a message goes alone, where
// the eight-way MAC pays for its powers of r anyway.
constexpr size_t kLaneLongest = 2048;
// Fewer messages than this run faster one by one: the passes cost the same
// for any number of lanes.
constexpr size_t kLaneMinimum = 7;

// The lanes' share of up to kLanes jobs (bit i: job i sealed), none when too
// few would go. A lane's gathers are copied into its buffer first.
uint32_t seal_in_lanes(const uint8_t key[32], AeadSealJob* jobs, size_t count) {
    LaneMessage lanes[kLanes];
    uint8_t which[kLanes];
    size_t n = 0;
    for (size_t i = 0; i < count; ++i)
        if (jobs[i].length <= kLaneLongest) which[n++] = static_cast<uint8_t>(i);
    if (n < kLaneMinimum) return 0;
    uint32_t bits = 0;
    for (size_t k = 0; k < n; ++k) {
        const AeadSealJob& job = jobs[which[k]];
        for (size_t g = 0; g < job.gather_count; ++g)
            if (job.gathers[g].length != 0)
                std::memcpy(job.data + job.gathers[g].offset, job.gathers[g].source, job.gathers[g].length);
        lanes[k] = {job.nonce, job.ad, job.ad_length, job.data, job.length};
        bits |= uint32_t{1} << which[k];
    }
    lanes_avx512(key, lanes, n, true);
    return bits;
}

// As seal_in_lanes for opening: jobs' lengths hold the tag; each opened
// one's result is set here.
uint32_t open_in_lanes(const uint8_t key[32], AeadOpenJob* jobs, size_t count) {
    LaneMessage lanes[kLanes];
    uint8_t which[kLanes];
    size_t n = 0;
    for (size_t i = 0; i < count; ++i)
        if (jobs[i].length >= kAeadTagSize && jobs[i].length - kAeadTagSize <= kLaneLongest)
            which[n++] = static_cast<uint8_t>(i);
    if (n < kLaneMinimum) return 0;
    uint32_t bits = 0;
    for (size_t k = 0; k < n; ++k) {
        const AeadOpenJob& job = jobs[which[k]];
        lanes[k] = {job.nonce, job.ad, job.ad_length, job.data, job.length - kAeadTagSize};
        bits |= uint32_t{1} << which[k];
    }
    const uint32_t matched = lanes_avx512(key, lanes, n, false);
    for (size_t k = 0; k < n; ++k) jobs[which[k]].opened = (matched >> k & 1) != 0;
    return bits;
}

#else

uint32_t seal_in_lanes(const uint8_t*, AeadSealJob*, size_t) { return 0; }
uint32_t open_in_lanes(const uint8_t*, AeadOpenJob*, size_t) { return 0; }

#endif  // KVEL_HAVE_AVX512

// Jobs kLanes at a time: the vector tier takes what lanes(group, n) claims
// (bit i: job i done), alone(job) does the rest.
template <class Job, class Lanes, class Alone>
void in_groups(Job* jobs, size_t count, Lanes lanes, Alone alone) {
    for (size_t first = 0; first < count; first += kLanes) {
        Job* group = jobs + first;
        const size_t n = count - first < kLanes ? count - first : kLanes;
        const uint32_t in_lanes = crypto_tier() >= CryptoTier::avx512 ? lanes(group, n) : 0;
        for (size_t i = 0; i < n; ++i)
            if ((in_lanes >> i & 1) == 0) alone(group[i]);
    }
}

}  // namespace

void aead_open_batch(const uint8_t key[32], AeadOpenJob* jobs, size_t count) {
    in_groups(
        jobs, count, [key](AeadOpenJob* group, size_t n) { return open_in_lanes(key, group, n); },
        [key](AeadOpenJob& job) {
            job.opened = aead_open_in_place(key, job.nonce, job.ad, job.ad_length, job.data, job.length) >= 0;
        });
}

bool aead_seal_batch(const uint8_t key[32], const uint8_t header_key[32], AeadSealJob* jobs,
                     size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (jobs[i].length > kAeadMaxLength || !gathers_in_order(jobs[i])) return false;
    in_groups(
        jobs, count, [key](AeadSealJob* group, size_t n) { return seal_in_lanes(key, group, n); },
        [key](AeadSealJob& job) {
            if (job.gather_count != 0)
                seal_gathered(key, job);
            else
                aead_seal(key, job.nonce, job.ad, job.ad_length, job.data, job.length, job.data);
        });
    constexpr size_t kPass = 16;
    const uint8_t* samples[kPass];
    uint8_t masks[kPass][5];
    AeadSealJob* owners[kPass];
    size_t pending = 0;
    for (size_t i = 0; i <= count; ++i) {
        if (pending == kPass || (i == count && pending != 0)) {
            chacha20_header_masks(header_key, samples, masks, pending);
            for (size_t j = 0; j < pending; ++j) std::memcpy(owners[j]->mask, masks[j], 5);
            pending = 0;
        }
        if (i < count && jobs[i].sample != nullptr) {
            samples[pending] = jobs[i].sample;
            owners[pending++] = &jobs[i];
        }
    }
    secure_zero(masks, sizeof masks);
    return true;
}

}  // namespace libkvel
