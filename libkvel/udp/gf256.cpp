#include "libkvel/udp/gf256.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <immintrin.h>
#include <memory>
#include <vector>

namespace libkvel::udp {

namespace {

constexpr size_t kAffine = 32;  // offset of the bit matrix in a coefficient table

void fill_table(const uint8_t* product_row, uint8_t* table) {
    for (unsigned n = 0; n < 16; ++n) {
        table[n] = product_row[n];
        table[16 + n] = product_row[n << 4];
    }
    // Bit i of c * x is the parity of x AND row i, where bit j of row i is
    // bit i of c * 2^j; gf2p8affineqb takes row i from byte 7 - i.
    uint64_t matrix = 0;
    for (unsigned i = 0; i < 8; ++i) {
        uint64_t row = 0;
        for (unsigned j = 0; j < 8; ++j) row |= static_cast<uint64_t>((product_row[1u << j] >> i) & 1) << j;
        matrix |= row << (8 * (7 - i));
    }
    std::memcpy(table + kAffine, &matrix, sizeof(matrix));
}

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
            const unsigned y = m + 48;
            const uint8_t c = t->product[y][inv(l ^ y)];
            t->coefficient[l][m] = c;
            fill_table(t->product[c], t->coefficient_tables[l][m]);
        }
    }
    return t;
}

void multiply_add_portable(uint8_t* destination, const uint8_t* source, size_t length, uint8_t c) {
    const uint8_t* row = Gf256::tables().product[c];
    for (size_t i = 0; i < length; ++i) destination[i] ^= row[source[i]];
}

// Short outputs and CPUs without a vector unit: one product-table lookup
// per byte. Entry 1 of a coefficient table is the coefficient.
void dot_product_portable(size_t length, size_t inputs, size_t outputs, const uint8_t* tables, size_t row_stride,
                          const uint8_t* const* in, uint8_t* const* out) {
    for (size_t j = 0; j < outputs; ++j) {
        std::memset(out[j], 0, length);
        for (size_t i = 0; i < inputs; ++i) {
            const uint8_t c = tables[j * row_stride + i * Gf256::kTableSize + 1];
            if (c == 1) {
                Gf256::add(out[j], in[i], length);
            } else if (c != 0) {
                multiply_add_portable(out[j], in[i], length, c);
            }
        }
    }
}

// Both vector kernels keep the accumulators of a few output rows in
// registers while the inputs stream past once per window of the vector's
// width. The outputs are written, not accumulated, so the last partial
// window is simply recomputed over an overlapping one.

// Split-nibble multiplication with pshufb: each input byte's low and high
// nibbles are looked up in the coefficient's two 16-entry tables.
struct Avx2Kernel {
    static constexpr int kMaxRows = 6;
    static constexpr size_t kWidth = 32;

    template <int Rows>
    __attribute__((target("avx2"))) static void rows(size_t length, size_t inputs, const uint8_t* tables,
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
                const uint8_t* t = tables + i * Gf256::kTableSize;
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
        for (; at + kWidth <= length; at += kWidth) step(at);
        if (at < length) step(length - kWidth);
    }
};

// GFNI: one affine transform by the coefficient's bit matrix multiplies 32
// bytes at once.
struct GfniKernel {
    static constexpr int kMaxRows = 8;
    static constexpr size_t kWidth = 32;

    template <int Rows>
    __attribute__((target("avx2,gfni"))) static void rows(size_t length, size_t inputs, const uint8_t* tables,
                                                          size_t row_stride, const uint8_t* const* in,
                                                          uint8_t* const* out) {
        auto step = [&](size_t at) __attribute__((target("avx2,gfni"))) {
            __m256i acc[Rows];
            for (int r = 0; r < Rows; ++r) acc[r] = _mm256_setzero_si256();
            for (size_t i = 0; i < inputs; ++i) {
                const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[i] + at));
                const uint8_t* t = tables + i * Gf256::kTableSize + kAffine;
                for (int r = 0; r < Rows; ++r) {
                    int64_t matrix;
                    std::memcpy(&matrix, t + r * row_stride, sizeof(matrix));
                    acc[r] = _mm256_xor_si256(acc[r],
                                              _mm256_gf2p8affine_epi64_epi8(s, _mm256_set1_epi64x(matrix), 0));
                }
            }
            for (int r = 0; r < Rows; ++r) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[r] + at), acc[r]);
        };
        size_t at = 0;
        for (; at + kWidth <= length; at += kWidth) step(at);
        if (at < length) step(length - kWidth);
    }
};

// GFNI on 512-bit vectors: 64 bytes per transform, and room in the 32
// registers for more rows at once.
struct Gfni512Kernel {
    static constexpr int kMaxRows = 12;
    static constexpr size_t kWidth = 64;

    template <int Rows>
    __attribute__((target("avx512f,avx512bw,gfni"))) static void rows(size_t length, size_t inputs,
                                                                      const uint8_t* tables, size_t row_stride,
                                                                      const uint8_t* const* in, uint8_t* const* out) {
        auto step = [&](size_t at) __attribute__((target("avx512f,avx512bw,gfni"))) {
            __m512i acc[Rows];
            for (int r = 0; r < Rows; ++r) acc[r] = _mm512_setzero_si512();
            for (size_t i = 0; i < inputs; ++i) {
                const __m512i s = _mm512_loadu_si512(in[i] + at);
                const uint8_t* t = tables + i * Gf256::kTableSize + kAffine;
                for (int r = 0; r < Rows; ++r) {
                    long long matrix;
                    std::memcpy(&matrix, t + r * row_stride, sizeof(matrix));
                    acc[r] = _mm512_xor_si512(acc[r], _mm512_gf2p8affine_epi64_epi8(s, _mm512_set1_epi64(matrix), 0));
                }
            }
            for (int r = 0; r < Rows; ++r) _mm512_storeu_si512(out[r] + at, acc[r]);
        };
        size_t at = 0;
        for (; at + kWidth <= length; at += kWidth) step(at);
        if (at < length) step(length - kWidth);
    }
};

// Runs kernel K over `outputs` rows (at most K::kMaxRows), picking the
// instantiation for that count.
template <class K, int Rows = K::kMaxRows>
void rows_of(size_t outputs, size_t length, size_t inputs, const uint8_t* tables, size_t row_stride,
             const uint8_t* const* in, uint8_t* const* out) {
    if constexpr (Rows > 0) {
        if (outputs == Rows) {
            K::template rows<Rows>(length, inputs, tables, row_stride, in, out);
        } else {
            rows_of<K, Rows - 1>(outputs, length, inputs, tables, row_stride, in, out);
        }
    }
}

template <class K>
void dot_product_with(size_t length, size_t inputs, size_t outputs, const uint8_t* tables, size_t row_stride,
                      const uint8_t* const* in, uint8_t* const* out) {
    if (length < K::kWidth) {
        dot_product_portable(length, inputs, outputs, tables, row_stride, in, out);
        return;
    }
    for (size_t j = 0; j < outputs; j += K::kMaxRows) {
        const size_t n = std::min<size_t>(K::kMaxRows, outputs - j);
        rows_of<K>(n, length, inputs, tables + j * row_stride, row_stride, in, out + j);
    }
}

__attribute__((target("avx2"))) void multiply_add_avx2(uint8_t* destination, const uint8_t* source,
                                                         size_t length, uint8_t c) {
    uint8_t table[Gf256::kTableSize];
    Gf256::coefficient_table(c, table);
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
    DotProduct dot_product;
    MultiplyAdd multiply_add;
};

const Kernels kKernels[] = {
    {dot_product_portable, multiply_add_portable},
    {dot_product_with<Avx2Kernel>, multiply_add_avx2},
    {dot_product_with<GfniKernel>, multiply_add_avx2},
    {dot_product_with<Gfni512Kernel>, multiply_add_avx2},
};

Gf256::Kernel best_kernel() {
    if (Gf256::supports(Gf256::Kernel::Gfni512)) return Gf256::Kernel::Gfni512;
    if (Gf256::supports(Gf256::Kernel::Gfni)) return Gf256::Kernel::Gfni;
    if (Gf256::supports(Gf256::Kernel::Avx2)) return Gf256::Kernel::Avx2;
    return Gf256::Kernel::Portable;
}

std::atomic<int>& active_kernel() {
    static std::atomic<int> active{static_cast<int>(best_kernel())};
    return active;
}

const Kernels& kernels() { return kKernels[active_kernel().load(std::memory_order_relaxed)]; }

}  // namespace

const Gf256::Tables& Gf256::tables() {
    static const std::unique_ptr<Tables> built = build_tables();
    return *built;
}

bool Gf256::supports(Kernel kernel) {
    switch (kernel) {
        case Kernel::Portable: return true;
        case Kernel::Avx2: return __builtin_cpu_supports("avx2");
        case Kernel::Gfni: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("gfni");
        case Kernel::Gfni512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("gfni");
    }
    return false;
}

void Gf256::use_kernel(Kernel kernel) {
    if (supports(kernel)) active_kernel().store(static_cast<int>(kernel), std::memory_order_relaxed);
}

Gf256::Kernel Gf256::kernel() { return static_cast<Kernel>(active_kernel().load(std::memory_order_relaxed)); }

uint8_t Gf256::inverse(uint8_t a) {
    const Tables& t = tables();
    return t.exp[255 - t.log[a]];
}

void Gf256::coefficient_table(uint8_t c, uint8_t* table) { fill_table(tables().product[c], table); }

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
    kernels().multiply_add(destination, source, length, c);
}

void Gf256::dot_product(size_t length, size_t inputs, size_t outputs, const uint8_t* tables, size_t row_stride,
                        const uint8_t* const* in, uint8_t* const* out) {
    kernels().dot_product(length, inputs, outputs, tables, row_stride, in, out);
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
