#pragma once

#include <cstddef>
#include <cstdint>

namespace libkvel::udp {

// GF(2^8) with the reduction polynomial 0x11d and generator 2: the field of
// the repair code. The tables are built once per process on first use and
// are read-only afterwards, so every member may be called from any thread.
class Gf256 {
public:
    static constexpr size_t kRows = 48;      // repair rows per block
    static constexpr size_t kColumns = 208;  // source symbols per block
    // Bytes of one coefficient's multiplication table, as the vector kernels
    // take it: c * x for x = 0..15, c * (x << 4) for x = 0..15, then the
    // 8 x 8 bit matrix of multiplication by c (GFNI's affine form).
    static constexpr size_t kTableSize = 40;

    struct Tables {
        uint8_t exp[512];  // exp[i] = 2^i, repeated so that exp[log a + log b] needs no reduction
        uint8_t log[256];  // log[0] is never used
        uint8_t product[256][256];
        // coefficient[l][m] = y / (l ^ y) with y = m + 48: a Cauchy matrix with
        // scaled columns, so every square submatrix is invertible.
        uint8_t coefficient[kRows][kColumns];
        uint8_t coefficient_tables[kRows][kColumns][kTableSize];
    };

    // The vector units the kernels can use; the best one the CPU has is
    // chosen on first use.
    enum class Kernel : int { Portable = 0, Avx2 = 1, Gfni = 2, Gfni512 = 3 };

    static const Tables& tables();

    static uint8_t multiply(uint8_t a, uint8_t b) { return tables().product[a][b]; }
    // a must not be 0.
    static uint8_t inverse(uint8_t a);

    // destination[i] ^= c * source[i] for i < length. The buffers must not overlap.
    static void multiply_add(uint8_t* destination, const uint8_t* source, size_t length, uint8_t c);

    // destination[i] ^= source[i]: the c = 1 case, word-wide.
    static void add(uint8_t* destination, const uint8_t* source, size_t length);

    // Inverts the size x size matrix (row-major) into inverse by Gauss-Jordan
    // elimination. False when the matrix is singular; inverse is then undefined.
    static bool invert(const uint8_t* matrix, size_t size, uint8_t* inverse);

    // Writes the kTableSize-byte table of coefficient c.
    static void coefficient_table(uint8_t c, uint8_t* table);

    // out[j][x] = sum over i < inputs of c(j, i) * in[i][x] for x < length and
    // j < outputs, where c(j, i) is given by its table at
    // tables + j * row_stride + i * kTableSize. The outputs are overwritten;
    // they must not overlap the inputs.
    static void dot_product(size_t length, size_t inputs, size_t outputs, const uint8_t* tables,
                            size_t row_stride, const uint8_t* const* in, uint8_t* const* out);

    // For tests and benchmarks: whether this CPU can run a kernel, and
    // switching every thread to one it can run.
    static bool supports(Kernel kernel);
    static void use_kernel(Kernel kernel);
    static Kernel kernel();
};

}  // namespace libkvel::udp
