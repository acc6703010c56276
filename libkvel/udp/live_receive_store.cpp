#include "libkvel/udp/live_receive_store.h"

#include <algorithm>
#include <cstring>

#include "libkvel/udp/varint.h"

namespace libkvel::udp {

namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr size_t kDoneWords = LiveReceiveStore::kWindow / 64;

uint64_t lifetime_ns(uint64_t lifetime_ms) {
    return std::min(lifetime_ms, LiveReceiveStore::kMaxLifetimeMs) * kMs;
}

uint64_t local_deadline(uint64_t now, uint64_t lifetime_ms, uint64_t half_srtt) {
    const uint64_t end = now + lifetime_ns(lifetime_ms);
    return end > half_srtt ? end - half_srtt : 0;
}

}  // namespace

bool LiveReceiveStore::is_done(uint64_t id) const {
    return done_ && (done_[(id % kWindow) / 64] >> (id % 64) & 1);
}

void LiveReceiveStore::mark_done(uint64_t id) {
    if (!done_) done_ = std::make_unique<uint64_t[]>(kDoneWords);
    done_[(id % kWindow) / 64] |= uint64_t{1} << (id % 64);
}

void LiveReceiveStore::advance_window(uint64_t new_base, ReceiveBudget& budget) {
    if (done_) {
        if (new_base - base_ >= kWindow) {
            std::fill_n(done_.get(), kDoneWords, 0);
        } else {
            for (uint64_t id = base_; id < new_base; ++id) done_[(id % kWindow) / 64] &= ~(uint64_t{1} << (id % 64));
        }
    }
    base_ = new_base;
    for (size_t i = 0; i < partials_.size();) {
        if (partials_[i].id < base_) {
            remove_partial(partials_[i], budget);
        } else {
            ++i;
        }
    }
}

bool LiveReceiveStore::accept_id(uint64_t id, ReceiveBudget& budget) {
    if (id < base_) return false;
    if (id - base_ >= kWindow) advance_window(id - (kWindow - 1), budget);
    return !is_done(id);
}

PartialMessage* LiveReceiveStore::find(uint64_t id) {
    if (!slots_) return nullptr;
    const uint16_t slot = slots_[id % kWindow];
    if (slot == 0 || partials_[slot - 1].id != id) return nullptr;
    return &partials_[slot - 1];
}

PartialMessage* LiveReceiveStore::create_partial(uint64_t id, uint64_t size, uint64_t lifetime_ms, uint64_t now,
                                                 uint64_t probe_interval, uint64_t half_srtt, ReceiveBudget& budget) {
    const uint64_t cost = size + ReceiveBudget::kPieceOverhead;
    if (buffered_ + cost > kMaxBuffered || !budget.charge(cost)) return nullptr;
    buffered_ += cost;
    if (!slots_) slots_ = std::make_unique<uint16_t[]>(kWindow);
    PartialMessage& p = partials_.emplace_back();
    slots_[id % kWindow] = static_cast<uint16_t>(partials_.size());
    p.id = id;
    p.local_deadline = local_deadline(now, lifetime_ms, half_srtt);
    p.keep_until = now + lifetime_ns(lifetime_ms) + probe_interval;
    p.bytes.assign(size, 0);
    p.charged = cost;
    return &p;
}

bool LiveReceiveStore::charge(PartialMessage& p, uint64_t cost, ReceiveBudget& budget) {
    if (buffered_ + cost > kMaxBuffered || !budget.charge(cost)) return false;
    buffered_ += cost;
    p.charged += cost;
    return true;
}

void LiveReceiveStore::refund(PartialMessage& p, uint64_t cost, ReceiveBudget& budget) {
    budget.release(cost);
    buffered_ -= cost;
    p.charged -= cost;
}

void LiveReceiveStore::remove_partial(PartialMessage& p, ReceiveBudget& budget) {
    budget.release(p.charged);
    buffered_ -= p.charged;
    const uint16_t slot = slots_[p.id % kWindow];
    slots_[p.id % kWindow] = 0;
    PartialMessage& last = partials_.back();
    if (&p != &last) {
        p = std::move(last);
        slots_[p.id % kWindow] = slot;
    }
    partials_.pop_back();
}

LiveAnswer LiveReceiveStore::on_piece(const MessageFields& piece, uint64_t now, uint64_t probe_interval,
                                      ReceiveBudget& budget, uint64_t half_srtt) {
    if (!accept_id(piece.message_id, budget)) return LiveAnswer::Accepted;
    PartialMessage* p = find(piece.message_id);
    if (p) {
        if (p->bytes.size() != piece.total_size) return LiveAnswer::Disagrees;
    } else if (piece.offset == 0 && piece.data.size() == piece.total_size) {
        // Whole in one piece: no reassembly, straight into the inline buffer.
        const uint64_t size = piece.total_size;
        const uint64_t deadline = local_deadline(now, piece.deadline_ms, half_srtt);
        const size_t n = varint_size(size) + sizeof(deadline) + size;
        uint8_t* out = inline_.prepare(n).first;
        out = write_varint(out, size);
        std::memcpy(out, &deadline, sizeof(deadline));
        std::memcpy(out + sizeof(deadline), piece.data.data(), size);
        inline_.commit(n);
        mark_done(piece.message_id);
        return LiveAnswer::Accepted;
    } else {
        p = create_partial(piece.message_id, piece.total_size, piece.deadline_ms, now, probe_interval, half_srtt,
                           budget);
        if (!p) return LiveAnswer::NoMemory;
    }
    const uint64_t end = piece.offset + piece.data.size();
    if (!piece.data.empty()) std::memcpy(p->bytes.data() + piece.offset, piece.data.data(), piece.data.size());
    p->received.add(piece.offset, end);
    if (p->collector) note_received(*p, piece.offset, end, budget);
    complete_if_covered(*p, budget);
    return LiveAnswer::Accepted;
}

LiveAnswer LiveReceiveStore::on_repair(const RepairFields& symbol, uint64_t now, uint64_t probe_interval,
                                       ReceiveBudget& budget, uint64_t half_srtt) {
    if (!accept_id(symbol.message_id, budget)) return LiveAnswer::Accepted;
    const auto g = RepairGeometry::for_symbol_size(static_cast<uint32_t>(symbol.total_size),
                                                   static_cast<uint32_t>(symbol.symbol_length));
    if (symbol.symbol_index >= uint64_t{RepairGeometry::kMaxRepairRows} * g.blocks) return LiveAnswer::Disagrees;
    PartialMessage* p = find(symbol.message_id);
    if (p) {
        if (p->bytes.size() != symbol.total_size) return LiveAnswer::Disagrees;
        if (p->collector && p->collector->geometry.symbol_size != symbol.symbol_length) return LiveAnswer::Disagrees;
    } else {
        p = create_partial(symbol.message_id, symbol.total_size, symbol.deadline_ms, now, probe_interval, half_srtt,
                           budget);
        if (!p) return LiveAnswer::NoMemory;
    }
    if (!p->collector) make_collector(*p, g);
    RepairCollector& c = *p->collector;
    const auto number = static_cast<uint32_t>(symbol.symbol_index);
    const uint32_t block = number % g.blocks;
    if (c.count[block] >= g.block_symbols(block)) return LiveAnswer::Accepted;
    for (const auto& h : c.held) {
        if (h.number == number) return LiveAnswer::Accepted;
    }
    if (!charge(*p, symbol.symbol.size() + ReceiveBudget::kPieceOverhead, budget)) return LiveAnswer::NoMemory;
    c.held.push_back({number, Bytes(symbol.symbol.begin(), symbol.symbol.end())});
    count_symbol(*p, block, budget);
    complete_if_covered(*p, budget);
    return LiveAnswer::Accepted;
}

void LiveReceiveStore::make_collector(PartialMessage& p, const RepairGeometry& g) {
    p.collector = std::make_unique<RepairCollector>();
    RepairCollector& c = *p.collector;
    c.geometry = g;
    c.have.assign(g.symbol_count, 0);
    c.count.assign(g.blocks, 0);
    for (uint32_t i = 0; i < g.symbol_count; ++i) {
        const uint64_t from = uint64_t(i) * g.symbol_size;
        if (p.received.contains(from, from + g.symbol_length(i))) {
            c.have[i] = 1;
            ++c.count[i % g.blocks];
        }
    }
}

void LiveReceiveStore::note_received(PartialMessage& p, uint64_t from, uint64_t to, ReceiveBudget& budget) {
    RepairCollector& c = *p.collector;
    const RepairGeometry& g = c.geometry;
    for (uint64_t i = from / g.symbol_size; i < g.symbol_count && i * g.symbol_size < to; ++i) {
        const uint64_t start = i * g.symbol_size;
        if (c.have[i] || !p.received.contains(start, start + g.symbol_length(static_cast<uint32_t>(i)))) continue;
        c.have[i] = 1;
        count_symbol(p, static_cast<uint32_t>(i % g.blocks), budget);
    }
}

void LiveReceiveStore::count_symbol(PartialMessage& p, uint32_t block, ReceiveBudget& budget) {
    RepairCollector& c = *p.collector;
    if (++c.count[block] == c.geometry.block_symbols(block)) decode_block(p, block, budget);
}

void LiveReceiveStore::decode_block(PartialMessage& p, uint32_t block, ReceiveBudget& budget) {
    RepairCollector& c = *p.collector;
    const RepairGeometry& g = c.geometry;
    std::vector<RepairSymbol> symbols;
    for (const auto& h : c.held) {
        if (h.number % g.blocks == block) symbols.push_back({h.number, h.bytes});
    }
    if (!symbols.empty() &&
        ReedSolomon::decode_block(g, block, p.bytes, c.have.data(), symbols.data(), symbols.size())) {
        for (uint32_t i = block; i < g.symbol_count; i += g.blocks) {
            if (c.have[i]) continue;
            c.have[i] = 1;
            const uint64_t from = uint64_t(i) * g.symbol_size;
            p.received.add(from, from + g.symbol_length(i));
        }
    }
    // The block is whole (or could not be solved); its symbols are of no further use.
    for (size_t k = 0; k < c.held.size();) {
        if (c.held[k].number % g.blocks == block) {
            refund(p, c.held[k].bytes.size() + ReceiveBudget::kPieceOverhead, budget);
            c.held[k] = std::move(c.held.back());
            c.held.pop_back();
        } else {
            ++k;
        }
    }
}

bool LiveReceiveStore::complete_if_covered(PartialMessage& p, ReceiveBudget& budget) {
    if (!p.received.contains(0, p.bytes.size())) return false;
    mark_done(p.id);
    completed_.push_back({std::move(p.bytes), p.local_deadline});
    remove_partial(p, budget);
    return true;
}

void LiveReceiveStore::expire(uint64_t now, ReceiveBudget& budget) {
    for (size_t i = 0; i < partials_.size();) {
        if (now >= partials_[i].keep_until) {
            // Marked done so that late pieces of it are ignored.
            mark_done(partials_[i].id);
            remove_partial(partials_[i], budget);
        } else {
            ++i;
        }
    }
}

std::optional<uint64_t> LiveReceiveStore::next_expiry() const {
    std::optional<uint64_t> earliest;
    for (const auto& p : partials_) earliest = std::min(earliest.value_or(UINT64_MAX), p.keep_until);
    return earliest;
}

void LiveReceiveStore::clear(ReceiveBudget& budget) {
    budget.release(buffered_);
    buffered_ = 0;
    std::vector<PartialMessage>().swap(partials_);
    slots_.reset();
    inline_ = ByteBuffer();
    completed_.release();
}

}  // namespace libkvel::udp
