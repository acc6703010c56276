#pragma once

#include <cstddef>
#include <cstdint>

#include "libkvel/core/bytes.h"

namespace libkvel::udp {

// How a message is cut into source symbols and interleaved blocks. Source
// symbol i covers [i * symbol_size, min((i + 1) * symbol_size, size)) and
// belongs to block i % blocks at column i / blocks, so consecutive symbols
// fall into different blocks. Only the last symbol can be short; its missing
// tail counts as zeros.
struct RepairGeometry {
    static constexpr uint32_t kMaxBlockSymbols = 208;
    static constexpr uint32_t kMaxRepairRows = 48;

    uint32_t size = 0;
    uint32_t symbol_size = 0;
    uint32_t symbol_count = 0;
    uint32_t blocks = 0;

    // The receiver's geometry, from a repair frame's size and symbol length.
    static RepairGeometry for_symbol_size(uint32_t size, uint32_t symbol_size);
    // The sender's geometry: symbols of nearly equal size, none above limit.
    static RepairGeometry for_limit(uint32_t size, uint32_t limit);

    uint32_t symbol_length(uint32_t i) const;
    // Source symbols held by block b.
    uint32_t block_symbols(uint32_t b) const;
    // The largest block's source-symbol count.
    uint32_t symbols_per_block() const { return blocks == 0 ? 0 : (symbol_count + blocks - 1) / blocks; }

    bool operator==(const RepairGeometry&) const = default;
};

// A received repair symbol; bytes are the symbol_size bytes of the frame.
struct RepairSymbol {
    uint32_t number = 0;
    ByteView bytes;
};

// The systematic erasure code of live messages. Repair symbol k belongs to
// block k % blocks and uses coefficient row k / blocks. Stateless; any thread.
class ReedSolomon {
public:
    // Fills output (r * blocks * symbol_size bytes, r in 1..48) with every
    // repair symbol, symbol k at offset k * symbol_size.
    static void encode(const RepairGeometry& geometry, ByteView message, uint32_t r, MutableByteView output);

    // Rebuilds the missing source symbols of block b (have[i] == 0 for source
    // symbol i) from the first of the given repair symbols of that block, and
    // writes them into message. False, with message untouched, when fewer
    // repair symbols than missing ones are given, one of those used is not of
    // block b or not below 48 * blocks, or they cannot solve the block (a
    // repeated number).
    static bool decode_block(const RepairGeometry& geometry, uint32_t b, MutableByteView message,
                             const uint8_t* have, const RepairSymbol* symbols, size_t count);
};

}  // namespace libkvel::udp
