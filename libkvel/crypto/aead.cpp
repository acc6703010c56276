#include "libkvel/crypto/aead.h"

#include <cstring>

#include "libkvel/crypto/byte_order.h"
#include "libkvel/crypto/chacha20.h"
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

#endif  // KVEL_HAVE_AVX512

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
    // The other tiers copy the pieces in and seal in place.
    for (size_t g = 0; g < job.gather_count; ++g)
        if (job.gathers[g].length != 0)
            std::memcpy(job.data + job.gathers[g].offset, job.gathers[g].source, job.gathers[g].length);
    aead_seal(key, job.nonce, job.ad, job.ad_length, job.data, job.length, job.data);
}

}  // namespace

bool aead_seal_batch(const uint8_t key[32], const uint8_t header_key[32], AeadSealJob* jobs,
                     size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (jobs[i].length > kAeadMaxLength || !gathers_in_order(jobs[i])) return false;
    for (size_t i = 0; i < count; ++i) {
        if (jobs[i].gather_count != 0)
            seal_gathered(key, jobs[i]);
        else
            aead_seal(key, jobs[i].nonce, jobs[i].ad, jobs[i].ad_length, jobs[i].data, jobs[i].length,
                      jobs[i].data);
    }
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
