#include "libkvel/udp/reed_solomon.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "libkvel/udp/gf256.h"

namespace libkvel::udp {

namespace {

uint32_t ceil_div(uint64_t a, uint64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

// Per-thread scratch, so that coding a message allocates nothing once a
// thread has coded a message of the same shape.
struct Scratch {
    std::vector<uint8_t> padded;
    std::vector<uint8_t> work;
    std::vector<uint8_t> rebuilt;
    std::vector<uint8_t> tables;  // coefficient tables of one decode
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// A peer chooses the symbol length of what it sends us, up to a whole 4 MiB
// message; do not keep that much per thread after such a decode.
void release_large_scratch() {
    constexpr size_t kKeep = 1 << 20;
    Scratch& s = scratch();
    for (auto* v : {&s.padded, &s.work, &s.rebuilt}) {
        if (v->capacity() > kKeep) std::vector<uint8_t>().swap(*v);
    }
}

// A source symbol as a full-length kernel input: a pointer into the message,
// except that a short last symbol is copied into a zero-padded buffer. Only
// the last symbol is short, so one buffer serves a whole block.
const uint8_t* source_symbol(const RepairGeometry& g, const uint8_t* message, uint32_t i) {
    const uint32_t length = g.symbol_length(i);
    const uint8_t* at = message + static_cast<size_t>(i) * g.symbol_size;
    if (length == g.symbol_size) return at;
    auto& padded = scratch().padded;
    padded.assign(g.symbol_size, 0);
    std::memcpy(padded.data(), at, length);
    return padded.data();
}

}  // namespace

RepairGeometry RepairGeometry::for_symbol_size(uint32_t size, uint32_t symbol_size) {
    RepairGeometry g;
    g.size = size;
    g.symbol_size = symbol_size;
    if (size == 0 || symbol_size == 0) return g;
    g.symbol_count = ceil_div(size, symbol_size);
    g.blocks = ceil_div(g.symbol_count, kMaxBlockSymbols);
    return g;
}

RepairGeometry RepairGeometry::for_limit(uint32_t size, uint32_t limit) {
    if (size == 0 || limit == 0) return for_symbol_size(size, 0);
    const uint32_t n = ceil_div(size, limit);
    return for_symbol_size(size, ceil_div(size, n));
}

uint32_t RepairGeometry::symbol_length(uint32_t i) const {
    const uint64_t start = static_cast<uint64_t>(i) * symbol_size;
    if (start >= size) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(symbol_size, size - start));
}

uint32_t RepairGeometry::block_symbols(uint32_t b) const {
    if (blocks == 0) return 0;
    return symbol_count / blocks + (b < symbol_count % blocks ? 1 : 0);
}

void ReedSolomon::encode(const RepairGeometry& g, ByteView message, uint32_t r, MutableByteView output) {
    const size_t s = g.symbol_size;
    if (r == 0 || g.symbol_count == 0) return;
    // Every block has at least one column, so the kernel writes every output byte.
    const Gf256::Tables& t = Gf256::tables();
    const uint8_t* in[RepairGeometry::kMaxBlockSymbols];
    uint8_t* out[RepairGeometry::kMaxRepairRows];
    for (uint32_t b = 0; b < g.blocks; ++b) {
        const uint32_t columns = g.block_symbols(b);
        for (uint32_t m = 0; m < columns; ++m) in[m] = source_symbol(g, message.data(), b + m * g.blocks);
        for (uint32_t j = 0; j < r; ++j) out[j] = output.data() + (b + static_cast<size_t>(j) * g.blocks) * s;
        Gf256::dot_product(s, columns, r, &t.coefficient_tables[0][0][0], sizeof(t.coefficient_tables[0]),
                           in, out);
    }
}

bool ReedSolomon::decode_block(const RepairGeometry& g, uint32_t b, MutableByteView message, const uint8_t* have,
                               const RepairSymbol* symbols, size_t count) {
    const uint32_t columns = g.block_symbols(b);
    uint32_t missing[RepairGeometry::kMaxBlockSymbols];
    uint32_t present[RepairGeometry::kMaxBlockSymbols];
    size_t d = 0;
    size_t p = 0;
    for (uint32_t m = 0; m < columns; ++m) {
        if (have[b + m * g.blocks]) {
            present[p++] = m;
        } else {
            missing[d++] = m;
        }
    }
    if (d == 0) return true;
    if (count < d || d > RepairGeometry::kMaxRepairRows) return false;

    for (size_t w = 0; w < d; ++w) {
        // A symbol of another block or past the last row would index outside the coefficients.
        if (symbols[w].number % g.blocks != b || symbols[w].number / g.blocks >= RepairGeometry::kMaxRepairRows) {
            return false;
        }
    }

    const Gf256::Tables& t = Gf256::tables();
    uint8_t matrix[RepairGeometry::kMaxRepairRows * RepairGeometry::kMaxRepairRows];
    for (size_t w = 0; w < d; ++w) {
        const uint32_t row = symbols[w].number / g.blocks;
        for (size_t x = 0; x < d; ++x) matrix[w * d + x] = t.coefficient[row][missing[x]];
    }
    uint8_t inverse[RepairGeometry::kMaxRepairRows * RepairGeometry::kMaxRepairRows];
    if (!Gf256::invert(matrix, d, inverse)) return false;

    const size_t s = g.symbol_size;
    Scratch& sc = scratch();
    sc.work.resize(d * s);
    sc.rebuilt.resize(d * s);
    constexpr size_t kT = Gf256::kTableSize;
    sc.tables.resize(d * std::max(p, d) * kT);
    uint8_t* work_rows[RepairGeometry::kMaxRepairRows];
    const uint8_t* work_in[RepairGeometry::kMaxRepairRows];
    uint8_t* rebuilt_rows[RepairGeometry::kMaxRepairRows];
    for (size_t w = 0; w < d; ++w) {
        work_rows[w] = sc.work.data() + w * s;
        work_in[w] = work_rows[w];
        rebuilt_rows[w] = sc.rebuilt.data() + w * s;
    }
    // work[w] = repair symbol w with every present source symbol's share
    // taken out, leaving a combination of the missing symbols only.
    if (p > 0) {
        const uint8_t* in[RepairGeometry::kMaxBlockSymbols];
        for (size_t m = 0; m < p; ++m) in[m] = source_symbol(g, message.data(), b + present[m] * g.blocks);
        const size_t stride = p * kT;
        for (size_t w = 0; w < d; ++w) {
            const uint32_t row = symbols[w].number / g.blocks;
            for (size_t m = 0; m < p; ++m) {
                std::memcpy(&sc.tables[w * stride + m * kT], t.coefficient_tables[row][present[m]], kT);
            }
        }
        Gf256::dot_product(s, p, d, sc.tables.data(), stride, in, work_rows);
    } else {
        std::memset(sc.work.data(), 0, d * s);
    }
    for (size_t w = 0; w < d; ++w) {
        Gf256::add(work_rows[w], symbols[w].bytes.data(), std::min(s, symbols[w].bytes.size()));
    }

    for (size_t x = 0; x < d; ++x) {
        for (size_t w = 0; w < d; ++w) Gf256::coefficient_table(inverse[x * d + w], &sc.tables[(x * d + w) * kT]);
    }
    Gf256::dot_product(s, d, d, sc.tables.data(), d * kT, work_in, rebuilt_rows);
    for (size_t x = 0; x < d; ++x) {
        const uint32_t i = b + missing[x] * g.blocks;
        std::memcpy(message.data() + static_cast<size_t>(i) * s, rebuilt_rows[x], g.symbol_length(i));
    }
    release_large_scratch();
    return true;
}

}  // namespace libkvel::udp
