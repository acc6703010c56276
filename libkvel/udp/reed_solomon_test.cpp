#include "libkvel/udp/reed_solomon.h"

#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "libkvel/udp/gf256.h"

namespace libkvel::udp {
namespace {

constexpr uint32_t kLargest = 4 * 1024 * 1024 + 4;

struct GeometryCase {
    const char* name;
    uint32_t size;
    uint32_t limit;
    uint32_t symbol_size;
    uint32_t symbol_count;
    uint32_t last_length;
    uint32_t blocks;
    uint32_t block0_symbols;
};

TEST(RepairGeometry, ForLimit) {
    const GeometryCase cases[] = {
        {"ten thousand bytes", 10000, 1151, 1112, 9, 1104, 1, 9},
        {"largest message", kLargest, 1151, 1151, 3645, 64, 18, 203},
        {"smaller than the limit", 4, 1151, 4, 1, 4, 1, 1},
        {"exactly the limit", 1151, 1151, 1151, 1, 1151, 1, 1},
        {"one byte over", 1152, 1151, 576, 2, 576, 1, 2},
        {"208 symbols fill one block", 208 * 1000, 1000, 1000, 208, 1000, 1, 208},
        {"209 symbols need two blocks", 208 * 1000 + 1, 1000, 996, 209, 833, 2, 105},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto g = RepairGeometry::for_limit(c.size, c.limit);
        EXPECT_EQ(g.size, c.size);
        EXPECT_EQ(g.symbol_size, c.symbol_size);
        EXPECT_EQ(g.symbol_count, c.symbol_count);
        EXPECT_EQ(g.blocks, c.blocks);
        EXPECT_EQ(g.block_symbols(0), c.block0_symbols);
        EXPECT_EQ(g.symbol_length(g.symbol_count - 1), c.last_length);
        EXPECT_EQ(g.symbol_length(g.symbol_count), 0u);
        uint32_t total = 0;
        for (uint32_t b = 0; b < g.blocks; ++b) total += g.block_symbols(b);
        EXPECT_EQ(total, g.symbol_count);
    }
}

TEST(RepairGeometry, LargestMessageBlocks) {
    const auto g = RepairGeometry::for_limit(kLargest, 1151);
    // 3645 = 18 * 202 + 9: the first nine blocks hold one symbol more.
    EXPECT_EQ(g.block_symbols(8), 203u);
    EXPECT_EQ(g.block_symbols(9), 202u);
    EXPECT_EQ(g.block_symbols(17), 202u);
    EXPECT_EQ(g.symbols_per_block(), 203u);
}

TEST(RepairGeometry, ForSymbolSizeMatchesTheSender) {
    for (uint32_t size : {4u, 255u, 256u, 1000u, 10000u, 123457u, kLargest}) {
        const auto sender = RepairGeometry::for_limit(size, 1151);
        EXPECT_EQ(RepairGeometry::for_symbol_size(size, sender.symbol_size), sender) << size;
    }
    const auto g = RepairGeometry::for_symbol_size(100, 100);
    EXPECT_EQ(g.symbol_count, 1u);
    EXPECT_EQ(g.blocks, 1u);
    EXPECT_EQ(RepairGeometry::for_symbol_size(1000, 256).symbol_length(3), 232u);
}

Bytes random_bytes(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (auto& v : b) v = static_cast<uint8_t>(rng());
    return b;
}

// A message, its repair symbols, and a receiver's view of one loss pattern.
struct Coded {
    RepairGeometry g;
    uint32_t r;
    Bytes message;
    Bytes repair;

    ByteView repair_symbol(uint32_t k) const {
        return ByteView(repair).subspan(static_cast<size_t>(k) * g.symbol_size, g.symbol_size);
    }
};

Coded make_coded(std::mt19937& rng, const RepairGeometry& g, uint32_t r) {
    Coded c{g, r, random_bytes(rng, g.size), {}};
    c.repair.resize(static_cast<size_t>(r) * g.blocks * g.symbol_size);
    ReedSolomon::encode(g, c.message, r, c.repair);
    return c;
}

// Erases `erased` of the g + r symbols of block b chosen at random, then
// decodes from the repair symbols that are left, in random order.
bool erase_and_decode(std::mt19937& rng, const Coded& c, uint32_t b, uint32_t erased, Bytes& damaged,
                      Bytes* after_erasure = nullptr) {
    const uint32_t columns = c.g.block_symbols(b);
    std::vector<uint32_t> slots(columns + c.r);
    std::iota(slots.begin(), slots.end(), 0);
    std::shuffle(slots.begin(), slots.end(), rng);
    std::vector<uint8_t> have(c.g.symbol_count, 1);
    std::vector<bool> repair_lost(c.r, false);
    for (uint32_t e = 0; e < erased && e < slots.size(); ++e) {
        if (slots[e] < columns) {
            const uint32_t i = b + slots[e] * c.g.blocks;
            have[i] = 0;
            std::fill_n(damaged.begin() + static_cast<size_t>(i) * c.g.symbol_size, c.g.symbol_length(i), 0xEE);
        } else {
            repair_lost[slots[e] - columns] = true;
        }
    }
    std::vector<RepairSymbol> received;
    for (uint32_t j = 0; j < c.r; ++j) {
        if (repair_lost[j]) continue;
        const uint32_t k = b + j * c.g.blocks;
        received.push_back({k, c.repair_symbol(k)});
    }
    std::shuffle(received.begin(), received.end(), rng);
    if (after_erasure) *after_erasure = damaged;
    return ReedSolomon::decode_block(c.g, b, damaged, have.data(), received.data(), received.size());
}

TEST(ReedSolomon, AnyErasuresUpToTheRepairCountRebuildOneMoreDoesNot) {
    std::mt19937 rng(2026);
    struct Case {
        uint32_t size;
        uint32_t symbol_size;  // 0: the sender's geometry for limit 1151
        uint32_t r;
    };
    std::vector<Case> cases = {
        {4, 0, 1},          {5, 0, 3},           {40, 0, 2},           {1000, 256, 4},   {1151, 0, 1},
        {1152, 0, 2},       {10000, 0, 2},       {10000, 0, 48},       {100000, 0, 10},  {100000, 300, 48},
        {208 * 1151, 0, 7}, {1 << 20, 0, 20},    {kLargest, 0, 48},    {kLargest, 0, 3}, {kLargest - 1, 4096, 5},
    };
    // And random sizes spread evenly in magnitude over the whole range.
    for (int n = 0; n < 12; ++n) {
        const double e = std::uniform_real_distribution<double>(std::log(4.0), std::log(double(kLargest)))(rng);
        const uint32_t size = std::clamp<uint32_t>(static_cast<uint32_t>(std::exp(e)), 4, kLargest);
        cases.push_back({size, 0, std::uniform_int_distribution<uint32_t>(1, 48)(rng)});
    }
    for (const auto& tc : cases) {
        const auto g = tc.symbol_size ? RepairGeometry::for_symbol_size(tc.size, tc.symbol_size)
                                      : RepairGeometry::for_limit(tc.size, 1151);
        SCOPED_TRACE(testing::Message() << "size " << tc.size << " symbol " << g.symbol_size << " r " << tc.r);
        const Coded c = make_coded(rng, g, tc.r);
        Bytes damaged = c.message;
        for (uint32_t b = 0; b < g.blocks; ++b) {
            const uint32_t erased = std::uniform_int_distribution<uint32_t>(0, tc.r)(rng);
            ASSERT_TRUE(erase_and_decode(rng, c, b, erased, damaged)) << "block " << b << " erased " << erased;
        }
        ASSERT_TRUE(damaged == c.message);
        // One more erasure than there are repair symbols cannot be solved,
        // and a failed decode leaves the message as it was.
        for (uint32_t b = 0; b < g.blocks; b += std::max(1u, g.blocks / 3)) {
            Bytes attempt = c.message;
            Bytes erased;
            EXPECT_FALSE(erase_and_decode(rng, c, b, tc.r + 1, attempt, &erased)) << "block " << b;
            EXPECT_TRUE(attempt == erased);
        }
    }
}

TEST(ReedSolomon, OneBlockOfTenWithTwoRepairSymbols) {
    std::mt19937 rng(10);
    const auto g = RepairGeometry::for_symbol_size(10 * 300, 300);
    ASSERT_EQ(g.symbol_count, 10u);
    const Coded c = make_coded(rng, g, 2);
    const RepairSymbol repair[2] = {{0, c.repair_symbol(0)}, {1, c.repair_symbol(1)}};
    for (uint32_t x = 0; x < 10; ++x) {
        for (uint32_t y = x + 1; y < 10; ++y) {
            Bytes damaged = c.message;
            std::vector<uint8_t> have(10, 1);
            have[x] = have[y] = 0;
            std::fill_n(damaged.begin() + x * 300, 300, 0);
            std::fill_n(damaged.begin() + y * 300, 300, 0);
            ASSERT_TRUE(ReedSolomon::decode_block(g, 0, damaged, have.data(), repair, 2)) << x << "," << y;
            ASSERT_TRUE(damaged == c.message) << x << "," << y;
            for (uint32_t z = y + 1; z < 10; ++z) {
                have[z] = 0;
                Bytes three = c.message;
                EXPECT_FALSE(ReedSolomon::decode_block(g, 0, three, have.data(), repair, 2));
                EXPECT_TRUE(three == c.message);
                have[z] = 1;
            }
        }
    }
}

TEST(ReedSolomon, UnusableRepairSymbolsAreRefused) {
    std::mt19937 rng(1);
    // 418 symbols of 256 bytes: three blocks.
    const auto g = RepairGeometry::for_symbol_size(418 * 256, 256);
    ASSERT_EQ(g.blocks, 3u);
    const Coded c = make_coded(rng, g, 2);
    std::vector<uint8_t> have(g.symbol_count, 1);
    have[0] = have[3] = 0;  // block 0, columns 0 and 1
    struct Case {
        const char* name;
        uint32_t first;
        uint32_t second;
    };
    const Case cases[] = {
        {"the same symbol twice", 0, 0},
        {"a symbol of another block", 0, 1},
        {"a number past the last row", 0, 48 * 3},
    };
    for (const auto& tc : cases) {
        const RepairSymbol symbols[2] = {{tc.first, c.repair_symbol(0)}, {tc.second, c.repair_symbol(0)}};
        Bytes damaged = c.message;
        EXPECT_FALSE(ReedSolomon::decode_block(g, 0, damaged, have.data(), symbols, 2)) << tc.name;
        EXPECT_TRUE(damaged == c.message) << tc.name;
    }
    const RepairSymbol good[2] = {{3, c.repair_symbol(3)}, {0, c.repair_symbol(0)}};
    Bytes damaged = c.message;
    std::fill_n(damaged.begin(), 256, 0);
    std::fill_n(damaged.begin() + 3 * 256, 256, 0);
    EXPECT_TRUE(ReedSolomon::decode_block(g, 0, damaged, have.data(), good, 2));
    EXPECT_TRUE(damaged == c.message);
}

// The encoder against ISA-L's baseline encoder given the same coefficient
// rows: every repair symbol of every block, with the short last symbol
// padded with zeros.
void expect_encode_agrees_with_isal(std::mt19937& rng) {
    for (uint32_t size : {10000u, 300000u, kLargest}) {
        const auto g = RepairGeometry::for_limit(size, 1151);
        const uint32_t r = 5;
        const Coded c = make_coded(rng, g, r);
        Bytes padded = c.message;
        padded.resize(static_cast<size_t>(g.symbol_count) * g.symbol_size, 0);
        const auto& t = Gf256::tables();
        for (uint32_t b = 0; b < g.blocks; ++b) {
            const int k = static_cast<int>(g.block_symbols(b));
            std::vector<uint8_t> matrix(r * k);
            for (uint32_t j = 0; j < r; ++j)
                for (int m = 0; m < k; ++m) matrix[j * k + m] = t.coefficient[j][m];
            std::vector<uint8_t> tables(32 * r * k);
            ec_init_tables(k, static_cast<int>(r), matrix.data(), tables.data());
            std::vector<uint8_t*> in(k);
            for (int m = 0; m < k; ++m) in[m] = padded.data() + static_cast<size_t>(b + m * g.blocks) * g.symbol_size;
            Bytes out(static_cast<size_t>(r) * g.symbol_size);
            std::vector<uint8_t*> outs(r);
            for (uint32_t j = 0; j < r; ++j) outs[j] = out.data() + j * g.symbol_size;
            ec_encode_data_base(static_cast<int>(g.symbol_size), k, static_cast<int>(r), tables.data(), in.data(),
                                outs.data());
            for (uint32_t j = 0; j < r; ++j) {
                const ByteView ours = c.repair_symbol(b + j * g.blocks);
                ASSERT_TRUE(std::equal(ours.begin(), ours.end(), outs[j]))
                    << "size " << size << " block " << b << " row " << j;
            }
        }
    }
}

TEST(ReedSolomon, EncodeAgreesWithIsalOnEveryKernel) {
    std::mt19937 rng(77);
    const Gf256::Kernel best = Gf256::kernel();
    for (auto kernel : {Gf256::Kernel::Portable, Gf256::Kernel::Avx2, Gf256::Kernel::Gfni, Gf256::Kernel::Gfni512}) {
        if (!Gf256::supports(kernel)) continue;
        SCOPED_TRACE(testing::Message() << "kernel " << static_cast<int>(kernel));
        Gf256::use_kernel(kernel);
        expect_encode_agrees_with_isal(rng);
    }
    Gf256::use_kernel(best);
}

}  // namespace
}  // namespace libkvel::udp
