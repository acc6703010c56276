#include "libkvel/udp/gf256.h"

#include <algorithm>
#include <cstring>
#include <immintrin.h>
#include <memory>
#include <vector>

namespace libkvel::udp {

namespace {

std::unique_ptr<Gf256::Tables> build_tables() {
    auto t = std::make_unique<Gf256::Tables>();
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
        t->exp[i] = static_cast<uint8_t>(x);
        t->exp[i + 255] = static_cast<uint8_t>(x);
        t->log[x] = static_cast<uint8_t>(i);
        x <<= 1;
        if (x & 0x100) x ^= 0x11d;
    }
    t->exp[510] = t->exp[0];
    t->exp[511] = t->exp[1];
    t->log[0] = 0;
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            t->product[a][b] = (a == 0 || b == 0) ? 0 : t->exp[t->log[a] + t->log[b]];
        }
    }
    auto inv = [&](unsigned v) { return t->exp[255 - t->log[v]]; };
    for (unsigned l = 0; l < Gf256::kRows; ++l) {
        for (unsigned m = 0; m < Gf256::kColumns; ++m) {
            unsigned y = m + 48;
            uint8_t c = t->product[y][inv(l ^ y)];
            t->coefficient[l][m] = c;
            for (unsigned n = 0; n < 16; ++n) {
                t->coefficient_nibbles[l][m][n] = t->product[c][n];
                t->coefficient_nibbles[l][m][16 + n] = t->product[c][n << 4];
            }
        }
    }
    return t;
}

// The tail, short inputs and CPUs without a vector unit: one product-table
// lookup per byte. A nibble table's entry 1 is its coefficient.
void dot_product_portable(size_t length, size_t inputs, size_t outputs, const uint8_t* nibbles,
                          size_t row_stride, const uint8_t* const* in, uint8_t* const* out) {
    for (size_t j = 0; j < outputs; ++j) {
        std::memset(out[j], 0, length);
        for (size_t i = 0; i < inputs; ++i) {
            Gf256::multiply_add(out[j], in[i], length, nibbles[j * row_stride + i * 32 + 1]);
        }
    }
}

void multiply_add_portable(uint8_t* destination, const uint8_t* source, size_t length, uint8_t c) {
    const uint8_t* row = Gf256::tables().product[c];
    for (size_t i = 0; i < length; ++i) destination[i] ^= row[source[i]];
}

// Split-nibble multiplication with pshufb: every 32 input bytes are split
// into low and high nibbles, each looked up in the coefficient's 16-entry
// table, and the two halves XORed. Rows are taken a few at a time so that
// their accumulators stay in registers while the inputs stream past once.
template <int Rows>
__attribute__((target("avx2"))) void dot_rows_avx2(size_t length, size_t inputs, const uint8_t* nibbles,
                                                     size_t row_stride, const uint8_t* const* in,
                                                     uint8_t* const* out) {
    const __m256i mask = _mm256_set1_epi8(0x0f);
    auto step = [&](size_t at) __attribute__((target("avx2"))) {
        __m256i acc[Rows];
        for (int r = 0; r < Rows; ++r) acc[r] = _mm256_setzero_si256();
        for (size_t i = 0; i < inputs; ++i) {
            const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[i] + at));
            const __m256i lo = _mm256_and_si256(s, mask);
            const __m256i hi = _mm256_and_si256(_mm256_srli_epi64(s, 4), mask);
            const uint8_t* t = nibbles + i * 32;
            for (int r = 0; r < Rows; ++r) {
                const __m256i tl = _mm256_broadcastsi128_si256(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + r * row_stride)));
                const __m256i th = _mm256_broadcastsi128_si256(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + r * row_stride + 16)));
                acc[r] = _mm256_xor_si256(
                    acc[r], _mm256_xor_si256(_mm256_shuffle_epi8(tl, lo), _mm256_shuffle_epi8(th, hi)));
            }
        }
        for (int r = 0; r < Rows; ++r) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[r] + at), acc[r]);
    };
    size_t at = 0;
    for (; at + 32 <= length; at += 32) step(at);
    // The outputs are written, not accumulated, so the last partial vector
    // can simply be recomputed over an overlapping window.
    if (at < length) step(length - 32);
}

__attribute__((target("avx2"))) void dot_product_avx2(size_t length, size_t inputs, size_t outputs,
                                                        const uint8_t* nibbles, size_t stride,
                                                        const uint8_t* const* in, uint8_t* const* out) {
    if (length < 32) {
        dot_product_portable(length, inputs, outputs, nibbles, stride, in, out);
        return;
    }
    size_t j = 0;
    for (; j + 6 <= outputs; j += 6) dot_rows_avx2<6>(length, inputs, nibbles + j * stride, stride, in, out + j);
    switch (outputs - j) {
        case 5: dot_rows_avx2<5>(length, inputs, nibbles + j * stride, stride, in, out + j); break;
        case 4: dot_rows_avx2<4>(length, inputs, nibbles + j * stride, stride, in, out + j); break;
        case 3: dot_rows_avx2<3>(length, inputs, nibbles + j * stride, stride, in, out + j); break;
        case 2: dot_rows_avx2<2>(length, inputs, nibbles + j * stride, stride, in, out + j); break;
        case 1: dot_rows_avx2<1>(length, inputs, nibbles + j * stride, stride, in, out + j); break;
        default: break;
    }
}

__attribute__((target("avx2"))) void multiply_add_avx2(uint8_t* destination, const uint8_t* source,
                                                         size_t length, uint8_t c) {
    uint8_t table[32];
    Gf256::nibble_table(c, table);
    const __m256i mask = _mm256_set1_epi8(0x0f);
    const __m256i tl = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)));
    const __m256i th = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16)));
    size_t i = 0;
    for (; i + 32 <= length; i += 32) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i));
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(destination + i));
        const __m256i p = _mm256_xor_si256(_mm256_shuffle_epi8(tl, _mm256_and_si256(s, mask)),
                                           _mm256_shuffle_epi8(th, _mm256_and_si256(_mm256_srli_epi64(s, 4), mask)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i), _mm256_xor_si256(d, p));
    }
    multiply_add_portable(destination + i, source + i, length - i, c);
}

using DotProduct = void (*)(size_t, size_t, size_t, const uint8_t*, size_t, const uint8_t* const*, uint8_t* const*);
using MultiplyAdd = void (*)(uint8_t*, const uint8_t*, size_t, uint8_t);

struct Kernels {
    DotProduct dot_product = dot_product_portable;
    MultiplyAdd multiply_add = multiply_add_portable;
};

const Kernels& kernels() {
    static const Kernels chosen = [] {
        Kernels k;
        if (__builtin_cpu_supports("avx2")) {
            k.dot_product = dot_product_avx2;
            k.multiply_add = multiply_add_avx2;
        }
        return k;
    }();
    return chosen;
}

}  // namespace

const Gf256::Tables& Gf256::tables() {
    static const std::unique_ptr<Tables> built = build_tables();
    return *built;
}

uint8_t Gf256::inverse(uint8_t a) {
    const Tables& t = tables();
    return t.exp[255 - t.log[a]];
}

void Gf256::nibble_table(uint8_t c, uint8_t* table) {
    const uint8_t* row = tables().product[c];
    for (unsigned n = 0; n < 16; ++n) {
        table[n] = row[n];
        table[16 + n] = row[n << 4];
    }
}

void Gf256::add(uint8_t* destination, const uint8_t* source, size_t length) {
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t d;
        uint64_t s;
        std::memcpy(&d, destination + i, 8);
        std::memcpy(&s, source + i, 8);
        d ^= s;
        std::memcpy(destination + i, &d, 8);
    }
    for (; i < length; ++i) destination[i] ^= source[i];
}

void Gf256::multiply_add(uint8_t* destination, const uint8_t* source, size_t length, uint8_t c) {
    if (c == 0) return;
    if (c == 1) {
        add(destination, source, length);
        return;
    }
    if (length >= 64) {
        kernels().multiply_add(destination, source, length, c);
    } else {
        multiply_add_portable(destination, source, length, c);
    }
}

void Gf256::dot_product(size_t length, size_t inputs, size_t outputs, const uint8_t* nibbles,
                        size_t row_stride, const uint8_t* const* in, uint8_t* const* out) {
    kernels().dot_product(length, inputs, outputs, nibbles, row_stride, in, out);
}

bool Gf256::invert(const uint8_t* matrix, size_t size, uint8_t* inverse) {
    const Tables& t = tables();
    uint8_t local[kRows * kRows];
    std::vector<uint8_t> large;
    uint8_t* a = local;
    if (size > kRows) {
        large.resize(size * size);
        a = large.data();
    }
    std::memcpy(a, matrix, size * size);
    std::memset(inverse, 0, size * size);
    for (size_t i = 0; i < size; ++i) inverse[i * size + i] = 1;
    auto row = [size](uint8_t* m, size_t r) { return m + r * size; };
    for (size_t col = 0; col < size; ++col) {
        size_t pivot = col;
        while (pivot < size && a[pivot * size + col] == 0) ++pivot;
        if (pivot == size) return false;
        if (pivot != col) {
            std::swap_ranges(row(a, pivot), row(a, pivot) + size, row(a, col));
            std::swap_ranges(row(inverse, pivot), row(inverse, pivot) + size, row(inverse, col));
        }
        const uint8_t scale = Gf256::inverse(a[col * size + col]);
        for (size_t k = 0; k < size; ++k) {
            a[col * size + k] = t.product[scale][a[col * size + k]];
            inverse[col * size + k] = t.product[scale][inverse[col * size + k]];
        }
        for (size_t r = 0; r < size; ++r) {
            const uint8_t f = a[r * size + col];
            if (r == col || f == 0) continue;
            const uint8_t* pr = t.product[f];
            for (size_t k = 0; k < size; ++k) {
                a[r * size + k] ^= pr[a[col * size + k]];
                inverse[r * size + k] ^= pr[inverse[col * size + k]];
            }
        }
    }
    return true;
}

}  // namespace libkvel::udp
