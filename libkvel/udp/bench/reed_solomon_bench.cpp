// Repair-code throughput beside Intel ISA-L's ec_encode_data at the same
// geometry (the same blocks, symbol size, coefficient rows and losses), so
// that each pair of lines is a ratio from one run.

#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <random>
#include <vector>

#include "libkvel/udp/gf256.h"
#include "libkvel/udp/reed_solomon.h"
#include "libkvel/udp/repair_budget.h"

namespace {

using libkvel::Bytes;
using libkvel::udp::Gf256;
using libkvel::udp::ReedSolomon;
using libkvel::udp::RepairGeometry;
using libkvel::udp::RepairSymbol;

constexpr uint32_t kLimit = 1151;
constexpr int64_t kWorstCase = -1;  // 4 MiB + 4 with 48 losses in every block

struct Setup {
    RepairGeometry g;
    uint32_t r = 0;
    Bytes message;  // padded to whole symbols so that ISA-L can read every source in place
    Bytes repair;
    std::vector<uint8_t> have;  // the r lowest-column source symbols of every block are lost
};

Setup make_setup(int64_t arg) {
    Setup s;
    const uint32_t size = arg == kWorstCase ? 4 * 1024 * 1024 + 4 : static_cast<uint32_t>(arg);
    s.g = RepairGeometry::for_limit(size, kLimit);
    // The repair a connection at 5 % loss sends for a message close to its deadline.
    s.r = arg == kWorstCase ? 48 : libkvel::udp::repair_count_for_loss(s.g.symbols_per_block(), 0.05, 0.01);
    std::mt19937 rng(1);
    s.message.resize(static_cast<size_t>(s.g.symbol_count) * s.g.symbol_size, 0);
    for (uint32_t i = 0; i < size; ++i) s.message[i] = static_cast<uint8_t>(rng());
    s.repair.resize(static_cast<size_t>(s.r) * s.g.blocks * s.g.symbol_size);
    ReedSolomon::encode(s.g, libkvel::ByteView(s.message).first(size), s.r, s.repair);
    s.have.assign(s.g.symbol_count, 1);
    for (uint32_t b = 0; b < s.g.blocks; ++b) {
        for (uint32_t m = 0; m < std::min(s.r, s.g.block_symbols(b)); ++m) s.have[b + m * s.g.blocks] = 0;
    }
    return s;
}

// Our kernels take a second argument: 1 pshufb on AVX2, 2 GFNI on 256-bit
// vectors, 3 GFNI on 512-bit vectors.
bool use_kernel(benchmark::State& state) {
    const auto kernel = static_cast<Gf256::Kernel>(state.range(1));
    if (!Gf256::supports(kernel)) {
        state.SkipWithError("this CPU cannot run the kernel");
        return false;
    }
    Gf256::use_kernel(kernel);
    return true;
}

void label(benchmark::State& state, const Setup& s) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * s.g.size);
    state.counters["r"] = s.r;
    state.counters["blocks"] = s.g.blocks;
}

void BM_Encode(benchmark::State& state) {
    if (!use_kernel(state)) return;
    Setup s = make_setup(state.range(0));
    libkvel::ByteView message = libkvel::ByteView(s.message).first(s.g.size);
    for (auto _ : state) {
        ReedSolomon::encode(s.g, message, s.r, s.repair);
        benchmark::DoNotOptimize(s.repair.data());
    }
    label(state, s);
}

// One block's sources and coefficient rows as ISA-L takes them.
struct IsalBlock {
    int k = 0;
    std::vector<uint8_t*> sources;
    std::vector<uint8_t*> outputs;
    std::vector<uint8_t> tables;
};

void BM_Encode_Isal(benchmark::State& state) {
    Setup s = make_setup(state.range(0));
    const auto& t = Gf256::tables();
    std::vector<IsalBlock> blocks(s.g.blocks);
    for (uint32_t b = 0; b < s.g.blocks; ++b) {
        IsalBlock& blk = blocks[b];
        blk.k = static_cast<int>(s.g.block_symbols(b));
        std::vector<uint8_t> matrix(s.r * blk.k);
        for (uint32_t j = 0; j < s.r; ++j)
            for (int m = 0; m < blk.k; ++m) matrix[j * blk.k + m] = t.coefficient[j][m];
        blk.tables.resize(32 * matrix.size());
        ec_init_tables(blk.k, static_cast<int>(s.r), matrix.data(), blk.tables.data());
        for (int m = 0; m < blk.k; ++m) blk.sources.push_back(s.message.data() + (b + m * s.g.blocks) * s.g.symbol_size);
        for (uint32_t j = 0; j < s.r; ++j) blk.outputs.push_back(s.repair.data() + (b + j * s.g.blocks) * s.g.symbol_size);
    }
    for (auto _ : state) {
        for (auto& blk : blocks) {
            ec_encode_data(static_cast<int>(s.g.symbol_size), blk.k, static_cast<int>(s.r), blk.tables.data(),
                           blk.sources.data(), blk.outputs.data());
        }
        benchmark::DoNotOptimize(s.repair.data());
    }
    label(state, s);
}

void BM_Decode(benchmark::State& state) {
    if (!use_kernel(state)) return;
    Setup s = make_setup(state.range(0));
    std::vector<std::vector<RepairSymbol>> received(s.g.blocks);
    for (uint32_t b = 0; b < s.g.blocks; ++b) {
        for (uint32_t j = 0; j < s.r; ++j) {
            const uint32_t k = b + j * s.g.blocks;
            received[b].push_back({k, libkvel::ByteView(s.repair).subspan(k * s.g.symbol_size, s.g.symbol_size)});
        }
    }
    libkvel::MutableByteView message = libkvel::MutableByteView(s.message).first(s.g.size);
    for (auto _ : state) {
        for (uint32_t b = 0; b < s.g.blocks; ++b) {
            if (!ReedSolomon::decode_block(s.g, b, message, s.have.data(), received[b].data(), received[b].size())) {
                state.SkipWithError("decode failed");
            }
        }
        benchmark::DoNotOptimize(s.message.data());
    }
    label(state, s);
}

// ISA-L's usual decode: invert the rows of the surviving symbols, then
// compute the lost ones from all k survivors. Only the data pass is timed:
// inverting the k x k matrix takes ISA-L far longer than the data pass, and
// the data pass is the physical reference.
void BM_Decode_Isal(benchmark::State& state) {
    Setup s = make_setup(state.range(0));
    const auto& t = Gf256::tables();
    std::vector<IsalBlock> blocks(s.g.blocks);
    for (uint32_t b = 0; b < s.g.blocks; ++b) {
        IsalBlock& blk = blocks[b];
        const int k = blk.k = static_cast<int>(s.g.block_symbols(b));
        std::vector<uint8_t> matrix(k * k, 0);
        std::vector<int> lost;
        int row = 0;
        for (int m = 0; m < k; ++m) {
            uint8_t* at = s.message.data() + (b + m * s.g.blocks) * s.g.symbol_size;
            if (s.have[b + m * s.g.blocks]) {
                matrix[row * k + m] = 1;
                blk.sources.push_back(at);
                ++row;
            } else {
                lost.push_back(m);
                blk.outputs.push_back(at);
            }
        }
        for (uint32_t j = 0; row < k; ++j, ++row) {
            for (int m = 0; m < k; ++m) matrix[row * k + m] = t.coefficient[j][m];
            blk.sources.push_back(s.repair.data() + (b + j * s.g.blocks) * s.g.symbol_size);
        }
        std::vector<uint8_t> inverse(k * k);
        if (gf_invert_matrix(matrix.data(), inverse.data(), k) != 0) state.SkipWithError("singular");
        std::vector<uint8_t> decode(lost.size() * k);
        for (size_t x = 0; x < lost.size(); ++x) std::copy_n(&inverse[lost[x] * k], k, &decode[x * k]);
        blk.tables.resize(32 * decode.size());
        ec_init_tables(k, static_cast<int>(lost.size()), decode.data(), blk.tables.data());
    }
    for (auto _ : state) {
        for (auto& blk : blocks) {
            ec_encode_data(static_cast<int>(s.g.symbol_size), blk.k, static_cast<int>(blk.outputs.size()),
                           blk.tables.data(), blk.sources.data(), blk.outputs.data());
        }
        benchmark::DoNotOptimize(s.message.data());
    }
    label(state, s);
}

constexpr int64_t kSizes[] = {10000, 100000, 4 * 1024 * 1024, kWorstCase};

void Sizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : kSizes) b->Arg(size);
}

void SizesAndKernels(benchmark::internal::Benchmark* b) {
    for (int64_t size : kSizes) {
        for (auto kernel : {Gf256::Kernel::Avx2, Gf256::Kernel::Gfni, Gf256::Kernel::Gfni512}) b->Args({size, static_cast<int64_t>(kernel)});
    }
}

BENCHMARK(BM_Encode)->Apply(SizesAndKernels);
BENCHMARK(BM_Encode_Isal)->Apply(Sizes);
BENCHMARK(BM_Decode)->Apply(SizesAndKernels);
BENCHMARK(BM_Decode_Isal)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
