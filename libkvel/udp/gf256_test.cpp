#include "libkvel/udp/gf256.h"

#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include <random>
#include <string>
#include <vector>

namespace libkvel::udp {
namespace {

// ISA-L implements the same field (0x11d, generator 2) independently.
TEST(Gf256, MultiplicationAgreesWithIsal) {
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            ASSERT_EQ(Gf256::multiply(a, b), gf_mul(a, b)) << a << " * " << b;
        }
    }
}

TEST(Gf256, InversionAgreesWithIsal) {
    for (int a = 1; a < 256; ++a) {
        ASSERT_EQ(Gf256::inverse(a), gf_inv(a)) << a;
        ASSERT_EQ(Gf256::multiply(a, Gf256::inverse(a)), 1) << a;
    }
}

TEST(Gf256, ExponentTableRepeatsAndLogInvertsIt) {
    const auto& t = Gf256::tables();
    EXPECT_EQ(t.exp[0], 1);
    EXPECT_EQ(t.exp[8], 0x1d);  // x^8 reduces by the polynomial
    for (int i = 0; i < 255; ++i) {
        EXPECT_EQ(t.exp[i + 255], t.exp[i]);
        EXPECT_EQ(t.log[t.exp[i]], i);
    }
}

TEST(Gf256, CoefficientsAreTheScaledCauchyMatrix) {
    const auto& t = Gf256::tables();
    for (int l = 0; l < 48; ++l) {
        for (int m = 0; m < 208; ++m) {
            const int y = m + 48;
            ASSERT_EQ(t.coefficient[l][m], gf_mul(y, gf_inv(l ^ y))) << l << "," << m;
        }
    }
}

TEST(Gf256, MatrixInversionAgreesWithIsal) {
    std::mt19937 rng(11);
    for (int n = 1; n <= 48; ++n) {
        for (int round = 0; round < 4; ++round) {
            std::vector<uint8_t> m(n * n);
            for (auto& v : m) v = static_cast<uint8_t>(rng());
            if (round == 3 && n > 1) {
                // Make row n-1 the sum of rows 0 and 1 (row 0 when n == 2): singular.
                for (int k = 0; k < n; ++k) m[(n - 1) * n + k] = m[k] ^ (n > 2 ? m[n + k] : 0);
            }
            std::vector<uint8_t> ours(n * n), theirs(n * n), copy = m;
            const bool ok = Gf256::invert(m.data(), n, ours.data());
            const bool isal_ok = gf_invert_matrix(copy.data(), theirs.data(), n) == 0;
            ASSERT_EQ(ok, isal_ok) << "n=" << n << " round " << round;
            if (round == 3 && n > 1) {
                EXPECT_FALSE(ok) << "n=" << n;
            }
            if (ok) {
                EXPECT_EQ(ours, theirs) << "n=" << n;
            }
        }
    }
}

TEST(Gf256, InvertNeedsRowSwapsAndRejectsZeroColumn) {
    const uint8_t swap[4] = {0, 3, 5, 0};
    uint8_t inverse[4];
    ASSERT_TRUE(Gf256::invert(swap, 2, inverse));
    EXPECT_EQ(inverse[0], 0);
    EXPECT_EQ(inverse[1], Gf256::inverse(5));
    EXPECT_EQ(inverse[2], Gf256::inverse(3));
    EXPECT_EQ(inverse[3], 0);
    const uint8_t zero_column[4] = {0, 1, 0, 2};
    EXPECT_FALSE(Gf256::invert(zero_column, 2, inverse));
}

// Every kernel this CPU can run, each in turn; the best one is restored after.
class EachKernel : public ::testing::TestWithParam<Gf256::Kernel> {
protected:
    void SetUp() override {
        if (!Gf256::supports(GetParam())) GTEST_SKIP() << "this CPU cannot run the kernel";
        previous_ = Gf256::kernel();
        Gf256::use_kernel(GetParam());
    }
    void TearDown() override { Gf256::use_kernel(previous_); }

private:
    Gf256::Kernel previous_ = Gf256::Kernel::Portable;
};

// The kernels against ISA-L's baseline encoder over lengths that hit the
// scalar path, whole vectors and the overlapping tail, and row counts that
// fill and split the kernels' row groups.
TEST_P(EachKernel, DotProductAgreesWithIsal) {
    ASSERT_EQ(Gf256::kernel(), GetParam());
    std::mt19937 rng(5);
    for (size_t length : {1u, 7u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 127u, 1151u, 1152u}) {
        for (size_t inputs : {1u, 3u, 17u}) {
            for (size_t outputs : {1u, 2u, 5u, 6u, 7u, 8u, 9u, 12u, 13u, 17u, 25u}) {
                std::vector<std::vector<uint8_t>> in(inputs, std::vector<uint8_t>(length));
                for (auto& v : in)
                    for (auto& b : v) b = static_cast<uint8_t>(rng());
                std::vector<uint8_t> coefficients(outputs * inputs);
                for (auto& c : coefficients) c = static_cast<uint8_t>(rng());
                coefficients[0] = 1;  // the plain XOR
                if (coefficients.size() > 1) coefficients[1] = 0;
                std::vector<uint8_t> tables(coefficients.size() * Gf256::kTableSize);
                for (size_t i = 0; i < coefficients.size(); ++i) {
                    Gf256::coefficient_table(coefficients[i], &tables[i * Gf256::kTableSize]);
                }
                std::vector<std::vector<uint8_t>> ours(outputs, std::vector<uint8_t>(length, 0xAA));
                std::vector<std::vector<uint8_t>> theirs(outputs, std::vector<uint8_t>(length));
                std::vector<const uint8_t*> in_ptr;
                std::vector<uint8_t*> isal_in, ours_ptr, theirs_ptr;
                for (auto& v : in) {
                    in_ptr.push_back(v.data());
                    isal_in.push_back(v.data());
                }
                for (auto& v : ours) ours_ptr.push_back(v.data());
                for (auto& v : theirs) theirs_ptr.push_back(v.data());
                Gf256::dot_product(length, inputs, outputs, tables.data(), inputs * Gf256::kTableSize, in_ptr.data(),
                                   ours_ptr.data());
                std::vector<uint8_t> isal_tables(coefficients.size() * 32);
                ec_init_tables(static_cast<int>(inputs), static_cast<int>(outputs), coefficients.data(),
                               isal_tables.data());
                ec_encode_data_base(static_cast<int>(length), static_cast<int>(inputs), static_cast<int>(outputs),
                                    isal_tables.data(), isal_in.data(), theirs_ptr.data());
                ASSERT_EQ(ours, theirs) << "length " << length << " inputs " << inputs << " outputs " << outputs;
            }
        }
    }
}

TEST_P(EachKernel, MultiplyAddMatchesByteProducts) {
    std::mt19937 rng(3);
    for (size_t length : {5u, 64u, 1000u}) {
        for (int c : {0, 1, 2, 0x8e, 255}) {
            std::vector<uint8_t> src(length), dst(length);
            for (auto& b : src) b = static_cast<uint8_t>(rng());
            for (auto& b : dst) b = static_cast<uint8_t>(rng());
            std::vector<uint8_t> expected = dst;
            for (size_t i = 0; i < length; ++i) expected[i] ^= gf_mul(c, src[i]);
            Gf256::multiply_add(dst.data(), src.data(), length, static_cast<uint8_t>(c));
            EXPECT_EQ(dst, expected) << "length " << length << " c " << c;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, EachKernel,
                         ::testing::Values(Gf256::Kernel::Portable, Gf256::Kernel::Avx2, Gf256::Kernel::Gfni,
                                           Gf256::Kernel::Gfni512),
                         [](const ::testing::TestParamInfo<Gf256::Kernel>& kernel) {
                             switch (kernel.param) {
                                 case Gf256::Kernel::Portable: return std::string("Portable");
                                 case Gf256::Kernel::Avx2: return std::string("Avx2");
                                 case Gf256::Kernel::Gfni: return std::string("Gfni");
                                 case Gf256::Kernel::Gfni512: return std::string("Gfni512");
                             }
                             return std::string("Unknown");
                         });

}  // namespace
}  // namespace libkvel::udp
