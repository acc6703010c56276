#include "libkvel/udp/live_send_store.h"

#include <algorithm>
#include <cstring>

namespace libkvel::udp {

namespace {
__extension__ using Wide = unsigned __int128;

// The fields every descriptor of a message carries.
PieceDescriptor describe(uint64_t id, const LiveMessage& m) {
    PieceDescriptor d;
    d.id = id;
    d.message_size = m.size();
    d.deadline = m.deadline;
    d.symbol_size = m.repair ? m.repair->geometry.symbol_size : 0;
    return d;
}
}  // namespace

LiveMessage* LiveSendStore::find(uint64_t id) {
    if (id < base_id_ || id - base_id_ >= entries_.size()) return nullptr;
    LiveMessage& m = entries_[id - base_id_];
    return m.live ? &m : nullptr;
}

const LiveMessage* LiveSendStore::find(uint64_t id) const {
    return const_cast<LiveSendStore*>(this)->find(id);
}

uint64_t LiveSendStore::enqueue(uint32_t frame_word, ByteView payload, uint64_t deadline, uint64_t tag, uint8_t cls) {
    while (entries_.size() >= kMaxMessages) {
        if (entries_.front().live) remove(entries_.front(), true);
        cleanup();
    }
    LiveMessage m;
    m.deadline = deadline;
    m.bytes.resize(4 + payload.size());
    m.bytes[0] = static_cast<uint8_t>(frame_word);
    m.bytes[1] = static_cast<uint8_t>(frame_word >> 8);
    m.bytes[2] = static_cast<uint8_t>(frame_word >> 24);
    m.bytes[3] = static_cast<uint8_t>(frame_word >> 16);
    if (!payload.empty()) std::memcpy(m.bytes.data() + 4, payload.data(), payload.size());
    m.tag = tag;
    m.cls = std::min<uint8_t>(cls, kClasses - 1);
    m.live = true;
    m.queued = true;
    const uint64_t id = base_id_ + entries_.size();
    bytes_queued_total_ += m.size();
    unsent_bytes_ += m.size();
    ++live_messages_;
    ++messages_queued_total_;
    classes_[m.cls].insert(deadline, id);
    entries_.push_back(std::move(m));
    return id;
}

void LiveSendStore::cleanup() {
    while (!entries_.empty() && !entries_.front().live) {
        entries_.pop_front();
        ++base_id_;
    }
    for (auto& queue : classes_) {
        while (!queue.empty()) {
            LiveMessage* m = find(queue.front().id);
            if (m && m->has_bytes_to_send()) break;
            if (m) m->queued = false;
            queue.pop_front();
        }
    }
    while (!repair_queue_.empty()) {
        LiveMessage* m = find(repair_queue_.front().id);
        if (m && m->repair && m->repair->sent < m->repair->repair_total()) break;
        repair_queue_.pop_front();
    }
}

void LiveSendStore::remove(LiveMessage& m, bool dropped) {
    unsent_bytes_ -= m.size() - m.sent_cursor;
    retransmit_bytes_ -= m.retransmit_bytes;
    if (m.repair) {
        unsent_repair_bytes_ -=
            static_cast<uint64_t>(m.repair->repair_total() - m.repair->sent) * m.repair->geometry.symbol_size;
    }
    if (dropped) {
        ++messages_dropped_;
        if (m.sent_cursor == 0) ++messages_dropped_unsent_;
    }
    if (m.tag != 0) completions_.push_back({m.bytes[0], m.tag, !dropped});
    --live_messages_;
    Bytes().swap(m.bytes);
    m.retransmit.release();
    m.acknowledged.release();
    m.repair.reset();
    m.retransmit_bytes = 0;
    m.live = false;
    m.queued = false;
}

void LiveSendStore::schedule(uint64_t id, LiveMessage& m) {
    if (m.queued) return;
    m.queued = true;
    classes_[m.cls].insert(m.deadline, id);
}

std::optional<PieceDescriptor> LiveSendStore::next_piece() {
    cleanup();
    for (auto& queue : classes_) {
        if (queue.empty()) continue;
        const uint64_t id = queue.front().id;
        const LiveMessage& m = *find(id);
        PieceDescriptor d = describe(id, m);
        d.needs_repair_decision = !m.repair_decided;
        if (m.retransmit_bytes > 0) {
            const auto& first = m.retransmit.first();
            d.offset = static_cast<uint32_t>(first.from);
            d.length = static_cast<uint32_t>(first.to - first.from);
            d.is_retransmission = true;
        } else {
            d.offset = m.sent_cursor;
            d.length = m.size() - m.sent_cursor;
        }
        return d;
    }
    if (repair_queue_.empty()) return std::nullopt;
    const uint64_t id = repair_queue_.front().id;
    const LiveMessage& m = *find(id);
    PieceDescriptor d = describe(id, m);
    d.is_repair = true;
    d.repair_number = m.repair->sent;
    d.length = d.symbol_size;
    return d;
}

void LiveSendStore::decide_repair(uint64_t id, const RepairGeometry& geometry, uint32_t r) {
    LiveMessage* m = find(id);
    if (!m || m->repair_decided) return;
    m->repair_decided = true;
    r = std::min(r, RepairGeometry::kMaxRepairRows);
    if (r == 0 || geometry.symbol_count == 0) return;
    auto rs = std::make_unique<RepairState>();
    rs->geometry = geometry;
    rs->r = r;
    rs->symbols.resize(static_cast<size_t>(rs->repair_total()) * geometry.symbol_size);
    ReedSolomon::encode(geometry, m->bytes, r, rs->symbols);
    rs->states.assign(geometry.symbol_count + rs->repair_total(), RepairState::Untouched);
    rs->block_acknowledged.assign(geometry.blocks, 0);
    rs->block_lost.assign(geometry.blocks, 0);
    unsent_repair_bytes_ += rs->symbols.size();
    m->repair = std::move(rs);
    repair_queue_.insert(m->deadline, id);
}

void LiveSendStore::on_piece_sent(const PieceDescriptor& piece, uint32_t sent) {
    LiveMessage* m = find(piece.id);
    if (!m) return;
    m->repair_decided = true;
    if (piece.is_repair) {
        RepairState* rs = m->repair.get();
        if (!rs || rs->sent >= rs->repair_total()) return;
        ++rs->sent;
        unsent_repair_bytes_ -= rs->geometry.symbol_size;
        repair_bytes_sent_ += rs->geometry.symbol_size;
    } else if (piece.is_retransmission) {
        take_retransmit(*m, piece.offset, static_cast<uint64_t>(piece.offset) + sent);
    } else {
        const uint32_t n = std::min(sent, m->size() - m->sent_cursor);
        m->sent_cursor += n;
        unsent_bytes_ -= n;
    }
}

ByteView LiveSendStore::message_bytes(uint64_t id, uint32_t offset) const {
    const LiveMessage* m = find(id);
    if (!m || offset > m->size()) return {};
    return ByteView(m->bytes).subspan(offset);
}

ByteView LiveSendStore::repair_bytes(uint64_t id, uint32_t number) const {
    const LiveMessage* m = find(id);
    if (!m || !m->repair || number >= m->repair->repair_total()) return {};
    const size_t s = m->repair->geometry.symbol_size;
    return ByteView(m->repair->symbols).subspan(number * s, s);
}

bool LiveSendStore::add_retransmit(LiveMessage& m, uint64_t from, uint64_t to) {
    const uint64_t added = (to - from) - m.retransmit.covered(from, to);
    m.retransmit.add(from, to);
    m.retransmit_bytes += added;
    retransmit_bytes_ += added;
    return added > 0;
}

void LiveSendStore::take_retransmit(LiveMessage& m, uint64_t from, uint64_t to) {
    if (m.retransmit_bytes == 0) return;
    const uint64_t taken = m.retransmit.covered(from, to);
    m.retransmit.remove(from, to);
    m.retransmit_bytes -= taken;
    retransmit_bytes_ -= taken;
}

void LiveSendStore::complete_if_done(LiveMessage& m) {
    const bool done = m.repair ? m.repair->completed_blocks == m.repair->geometry.blocks
                               : m.acknowledged.contains(0, m.size());
    if (!done) return;
    remove(m, false);
    cleanup();
}

void LiveSendStore::on_piece_acked(uint64_t id, uint32_t offset, uint32_t length) {
    LiveMessage* m = find(id);
    if (!m || length == 0) return;
    const uint64_t end = static_cast<uint64_t>(offset) + length;
    take_retransmit(*m, offset, end);
    m->acknowledged.add(offset, end);
    if (RepairState* rs = m->repair.get()) {
        rs->parked.remove(offset, end);
        const RepairGeometry& g = rs->geometry;
        for (uint32_t i = offset / g.symbol_size; i < g.symbol_count && uint64_t(i) * g.symbol_size < end; ++i) {
            const uint64_t from = uint64_t(i) * g.symbol_size;
            if (m->acknowledged.contains(from, from + g.symbol_length(i))) {
                set_symbol_state(id, *m, i, RepairState::Acknowledged);
            }
        }
    }
    complete_if_done(*m);
}

void LiveSendStore::on_piece_lost(uint64_t id, uint32_t offset, uint32_t length) {
    LiveMessage* m = find(id);
    if (!m || length == 0) return;
    const uint64_t end = static_cast<uint64_t>(offset) + length;
    // The parts of the range the peer has not acknowledged.
    std::vector<RangeSet::Range> parts;
    uint64_t at = offset;
    for (const auto& r : m->acknowledged.ranges()) {
        if (r.to <= at) continue;
        if (r.from >= end) break;
        if (r.from > at) parts.push_back({at, r.from});
        at = std::max(at, r.to);
    }
    if (at < end) parts.push_back({at, end});
    bool added = false;
    for (const auto& part : parts) {
        added |= add_retransmit(*m, part.from, part.to);
        if (RepairState* rs = m->repair.get()) {
            const uint32_t s = rs->geometry.symbol_size;
            for (uint64_t i = part.from / s; i * s < part.to; ++i) {
                set_symbol_state(id, *m, static_cast<uint32_t>(i), RepairState::Lost);
            }
        }
    }
    if (added) schedule(id, *m);
}

void LiveSendStore::on_repair_acked(uint64_t id, uint32_t number) {
    LiveMessage* m = find(id);
    if (!m || !m->repair || number >= m->repair->repair_total()) return;
    set_symbol_state(id, *m, m->repair->geometry.symbol_count + number, RepairState::Acknowledged);
    complete_if_done(*m);
}

void LiveSendStore::on_repair_lost(uint64_t id, uint32_t number) {
    LiveMessage* m = find(id);
    if (!m || !m->repair || number >= m->repair->repair_total()) return;
    set_symbol_state(id, *m, m->repair->geometry.symbol_count + number, RepairState::Lost);
}

void LiveSendStore::set_symbol_state(uint64_t id, LiveMessage& m, uint32_t position, uint8_t state) {
    RepairState& rs = *m.repair;
    const RepairGeometry& g = rs.geometry;
    const uint8_t old = rs.states[position];
    if (old == RepairState::Acknowledged || old == state) return;
    const uint32_t block = position < g.symbol_count ? position % g.blocks : (position - g.symbol_count) % g.blocks;
    rs.states[position] = state;
    if (old == RepairState::Lost) --rs.block_lost[block];
    if (state == RepairState::Acknowledged) {
        // The peer can decode with an acknowledged repair symbol as well as
        // with the source symbol it stands in for.
        if (++rs.block_acknowledged[block] == g.block_symbols(block)) ++rs.completed_blocks;
    } else if (state == RepairState::Lost) {
        if (++rs.block_lost[block] == rs.r + 1) release_parked(id, m, block);
    }
}

void LiveSendStore::release_parked(uint64_t id, LiveMessage& m, uint32_t block) {
    RepairState& rs = *m.repair;
    const RepairGeometry& g = rs.geometry;
    const uint64_t s = g.symbol_size;
    std::vector<RangeSet::Range> released;
    for (const auto& r : rs.parked.ranges()) {
        for (uint64_t i = r.from / s; i * s < r.to; ++i) {
            if (i % g.blocks != block) continue;
            const uint64_t from = std::max(r.from, i * s);
            const uint64_t to = std::min(r.to, i * s + g.symbol_length(static_cast<uint32_t>(i)));
            if (from < to) released.push_back({from, to});
        }
    }
    bool added = false;
    for (const auto& r : released) {
        rs.parked.remove(r.from, r.to);
        added |= add_retransmit(m, r.from, r.to);
    }
    if (added) schedule(id, m);
}

void LiveSendStore::abandon_repair(uint64_t id, LiveMessage& m) {
    RepairState& rs = *m.repair;
    const uint32_t total = rs.repair_total();
    const uint32_t first_unsent = rs.sent;
    unsent_repair_bytes_ -= static_cast<uint64_t>(total - first_unsent) * rs.geometry.symbol_size;
    rs.sent = total;
    for (uint32_t n = first_unsent; n < total; ++n) {
        const uint32_t position = rs.geometry.symbol_count + n;
        if (rs.states[position] == RepairState::Untouched) set_symbol_state(id, m, position, RepairState::Lost);
    }
}

int LiveSendStore::earliest_class() const {
    int best = -1;
    for (int c = 0; c < kClasses; ++c) {
        if (classes_[c].empty()) continue;
        if (best < 0 || classes_[c].front().deadline < classes_[best].front().deadline) best = c;
    }
    return best;
}

void LiveSendStore::tick(uint64_t now, uint64_t half_srtt, PacingRate rate) {
    const uint64_t horizon = now + half_srtt;
    for (;;) {
        cleanup();
        if (!repair_queue_.empty() && repair_queue_.front().deadline <= horizon) {
            const uint64_t id = repair_queue_.front().id;
            abandon_repair(id, *find(id));
            continue;
        }
        const int c = earliest_class();
        if (c >= 0 && classes_[c].front().deadline <= horizon) {
            LiveMessage& m = *find(classes_[c].front().id);
            if (m.repair && m.sent_cursor == m.size()) {
                const RepairState& rs = *m.repair;
                const bool beyond_repair = std::any_of(rs.block_lost.begin(), rs.block_lost.end(),
                                                       [&](uint16_t lost) { return lost > rs.r; });
                if (beyond_repair) {
                    remove(m, true);
                } else {
                    // Too late to retransmit; the repair symbols have to finish the job.
                    for (const auto& r : m.retransmit.ranges()) m.repair->parked.add(r.from, r.to);
                    m.retransmit.clear();
                    retransmit_bytes_ -= m.retransmit_bytes;
                    m.retransmit_bytes = 0;
                }
            } else {
                remove(m, true);
            }
            continue;
        }
        if (rate.has_rate()) drop_hopeless(now, half_srtt, rate);
        return;
    }
}

void LiveSendStore::drop_hopeless(uint64_t now, uint64_t half_srtt, PacingRate rate) {
    size_t queued = 0;
    for (const auto& q : classes_) queued += q.size();
    if (queued < 2) return;
    scratch_.clear();
    for (const auto& q : classes_) {
        for (size_t i = 0; i < q.size(); ++i) {
            const LiveMessage* m = find(q[i].id);
            if (m && m->has_bytes_to_send()) scratch_.push_back(q[i].id);
        }
    }
    if (scratch_.size() < 2) return;
    // Messages ahead in sending order take the link first; one that cannot
    // reach the peer behind them before its deadline is dropped before it
    // takes link time from the rest.
    uint64_t ahead = 0;
    for (size_t i = 0; i + 1 < scratch_.size(); ++i) {
        LiveMessage& m = *find(scratch_[i]);
        const uint64_t total = ahead + (m.size() - m.sent_cursor) + m.retransmit_bytes;
        const uint64_t sending = static_cast<uint64_t>(
            std::min<Wide>(Wide(total) * static_cast<uint64_t>(rate.nanoseconds) / rate.bytes, UINT64_MAX / 2));
        if (m.sent_cursor == 0 && m.deadline < now + sending + half_srtt) {
            remove(m, true);
        } else {
            ahead = total;
        }
    }
    cleanup();
}

std::optional<uint64_t> LiveSendStore::time_to_next_deadline(uint64_t now, uint64_t half_srtt) {
    cleanup();
    std::optional<uint64_t> earliest;
    if (!repair_queue_.empty()) earliest = repair_queue_.front().deadline;
    const int c = earliest_class();
    if (c >= 0) earliest = std::min(earliest.value_or(UINT64_MAX), classes_[c].front().deadline);
    if (!earliest) return std::nullopt;
    const uint64_t due = *earliest > half_srtt ? *earliest - half_srtt : 0;
    return due > now ? due - now : 0;
}

std::optional<PieceDescriptor> LiveSendStore::probe_piece(uint64_t id, uint32_t offset, uint32_t length,
                                                          uint64_t time) const {
    const LiveMessage* m = find(id);
    if (!m || time >= m->deadline || m->acknowledged.contains(offset, uint64_t(offset) + length)) return std::nullopt;
    PieceDescriptor d = describe(id, *m);
    d.offset = offset;
    d.length = length;
    d.is_retransmission = true;
    return d;
}

std::optional<PieceDescriptor> LiveSendStore::probe_repair(uint64_t id, uint32_t number, uint64_t time) const {
    const LiveMessage* m = find(id);
    if (!m || !m->repair || time >= m->deadline || number >= m->repair->sent) return std::nullopt;
    const RepairState& rs = *m->repair;
    if (rs.states[rs.geometry.symbol_count + number] == RepairState::Acknowledged) return std::nullopt;
    PieceDescriptor d = describe(id, *m);
    d.length = d.symbol_size;
    d.is_repair = true;
    d.repair_number = number;
    return d;
}

void LiveSendStore::clear() {
    base_id_ += entries_.size();
    entries_.release();
    for (auto& q : classes_) q.release();
    repair_queue_.release();
    unsent_bytes_ = 0;
    unsent_repair_bytes_ = 0;
    retransmit_bytes_ = 0;
    live_messages_ = 0;
    completions_.clear();
}

void LiveSendStore::trim() {
    cleanup();
    if (!entries_.empty()) return;
    // Nothing is live, so whatever the queues still name is gone too.
    entries_.release();
    for (auto& q : classes_) q.release();
    repair_queue_.release();
    std::vector<uint64_t>().swap(scratch_);
    if (completions_.empty()) std::vector<LiveCompletion>().swap(completions_);
}

size_t LiveSendStore::held_capacity() const {
    size_t held = entries_.capacity() + repair_queue_.capacity();
    for (const auto& q : classes_) held += q.capacity();
    return held;
}

}  // namespace libkvel::udp
