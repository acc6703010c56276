/*
 * Fills one packet with frames: acknowledgements, owed control frames, stream data, and pieces or
 * repair symbols of live messages. Writers advance at_ within room() and set flags describing what
 * the packet now holds. Almost every frame also leaves a FrameRecord in recovery_, and add_probe
 * later reads those records to send the newest data again. RepairPlanner turns measured loss into
 * a repair count that add_live hands to the live store. Call order matters: early_written_ decides
 * whether a live piece may be cut, and padding uses up all remaining room.
 */
#include "libkvel/udp/packet_assembler.h"

#include <algorithm>
#include <cstring>

#include "libkvel/udp/frame.h"

namespace libkvel::udp {

namespace {

constexpr uint64_t kNsPerMs = 1'000'000;
// Below this much room no data frame is started.
constexpr size_t kMinDataRoom = 16;
// The largest repair symbol that fits a packet with its frame header,
// before the session's overhead.
constexpr uint32_t kRepairSymbolLimit = 1167;
constexpr size_t kSmallLiveMessage = 1024;

// Rounds up, so a deadline 2,000,001 ns away gives 3 ms and one still ahead never becomes 0, the
// value for a deadline already reached.
uint64_t ms_to_deadline(uint64_t deadline, uint64_t now) {
    return deadline > now ? (deadline - now + kNsPerMs - 1) / kNsPerMs : 0;
}

}  // namespace

// Takes timeout bytes and bytes acknowledged after being declared lost out of the loss count. With
// 5000 lost, 3000 by timeout and 1000 acknowledged late, 1000 remain; the min keeps the unsigned
// subtraction from wrapping when the two exceed the loss.
LossTotals LossTotals::of(const LossRecovery& recovery) {
    const uint64_t unrelated = recovery.timeout_bytes() + recovery.acked_after_loss();
    return LossTotals{recovery.delivered(), recovery.lost() - std::min(unrelated, recovery.lost())};
}

RepairGeometry RepairPlanner::geometry(uint32_t message_size) const {
    // Capping the overhead at 1000 keeps the limit at 167 or more, so it cannot wrap. An overhead
    // of 16 gives 1151.
    const uint32_t limit = kRepairSymbolLimit - static_cast<uint32_t>(std::min<size_t>(session_overhead, 1000));
    return RepairGeometry::for_limit(message_size, limit);
}

uint32_t RepairPlanner::repair_count(const RepairGeometry& geometry, uint64_t deadline, uint64_t now,
                                     const LossRecovery& recovery) const {
    if (!enabled || estimator == nullptr) {
        return 0;
    }
    const LossTotals totals = LossTotals::of(recovery);
    // The estimator sees running totals counted from base, not increments. A total below its base
    // counts as 0 instead of wrapping.
    estimator->update(totals.delivered - std::min(base.delivered, totals.delivered),
                      totals.lost - std::min(base.lost, totals.lost));
    // The negated comparison also turns away a rate that is not a number.
    if (!recovery.has_rtt_sample() || !(estimator->rate() > 0)) {
        return 0;
    }
    const uint32_t g = geometry.symbols_per_block();
    const PacingRate rate = recovery.pacing_rate();
    // Time to send the whole message at the pacing rate: 10,000 bytes at 1000 bytes per 1,000,000
    // ns take 10 ms. Without a rate it counts as nothing.
    const uint64_t sending = rate.has_rate()
                                 ? cc::mul_div(geometry.size, static_cast<uint64_t>(rate.nanoseconds), rate.bytes)
                                 : 0;
    // A deadline that leaves no time for a retransmission after a loss is
    // covered by repair alone: aim much lower.
    const uint64_t horizon = now + static_cast<uint64_t>(recovery.reordering_window()) +
                             static_cast<uint64_t>(recovery.srtt()) * 3 / 2 + sending + 20 * kNsPerMs;
    // With a reordering window of 5 ms, an srtt of 40 ms and 10 ms of sending, the horizon is 5 +
    // 60 + 10 + 20 = 95 ms away. A deadline in 80 ms then aims for 0.01, one in 120 ms for 0.1.
    const double target = deadline < horizon ? 0.01 : 0.1;
    uint32_t r = repair_count_for_loss(g, estimator->rate(), target);
    // While queues build up, extra bytes make the delay worse; only cheap
    // repair is kept then.
    if (recovery.delay_rising() && uint64_t{g} < 6 * uint64_t{r}) {
        // Two repair symbols survive for a block of 12 symbols but are dropped for a block of 11.
        r = 0;
    }
    return r;
}

// The meaning of aux and value depends on kind, and add_probe relies on it: stream data keeps its
// offset in value, a live piece its id in value and offset in aux, a repair symbol its id in value
// and number in aux. length is cut to 16 bits, so it must be bounded by the room of a packet.
void PacketAssembler::record(uint8_t kind, uint8_t stream, uint32_t length, uint32_t aux, uint64_t value) {
    FrameRecord r;
    r.kind = kind;
    r.stream_id = stream;
    r.length = static_cast<uint16_t>(length);
    r.aux = aux;
    r.value = value;
    recovery_.add_frame(r);
}

// Leaves ack_eliciting_ alone, so a packet holding nothing but this frame is not marked as one
// that asks for an acknowledgement.
bool PacketAssembler::add_ack(AckTracker& acks, int64_t now) {
    uint64_t largest = 0;
    const size_t n = acks.write(at_, room(), now, largest);
    if (n == 0) {
        return false;
    }
    at_ += n;
    record(FrameRecord::AckRecord, 0, 0, 0, largest);
    wrote_ack_ = true;
    return true;
}

// Each owed flag is cleared only once its frame is written, so whatever does not fit stays owed
// for a later packet. The path response is the one frame here without a record.
void PacketAssembler::add_control(OwedControl& owed, const ControlValues& values) {
    if (owed.path_response && room() >= kPathResponseFrameSize) {
        at_ = write_path_response(at_, owed.response_data);
        owed.path_response = false;
        ack_eliciting_ = true;
    }
    if (owed.reset_token && values.reset_token != nullptr && room() >= kResetTokenFrameSize) {
        at_ = write_reset_token_frame(at_, values.reset_token);
        record(kResetTokenRecord, 0, 0, 0, 0);
        owed.reset_token = false;
        ack_eliciting_ = true;
    }
    if (owed.window && room() >= varint_frame_size(values.window_limit)) {
        at_ = write_varint_frame(at_, FrameType::Window, values.window_limit);
        record(kWindowRecord, 0, 0, 0, values.window_limit);
        owed.window = false;
        ack_eliciting_ = true;
    }
    if (owed.blocked && room() >= varint_frame_size(values.blocked_limit)) {
        at_ = write_varint_frame(at_, FrameType::Blocked, values.blocked_limit);
        record(kBlockedRecord, 0, 0, 0, values.blocked_limit);
        owed.blocked = false;
        ack_eliciting_ = true;
    }
    if (owed.ping && add_ping(true)) {
        owed.ping = false;
    }
}

bool PacketAssembler::add_ping(bool with_record) {
    if (room() < 1) {
        return false;
    }
    at_ = write_ping(at_);
    if (with_record) {
        record(kPingRecord, 0, 0, 0, 0);
    }
    ack_eliciting_ = true;
    return true;
}

// Returns the bytes written, possibly fewer than length, with stopped set when the room cut the
// chunk. It does not tell the stream; the caller reports the returned length.
uint64_t PacketAssembler::write_stream_chunk(UdpStream& s, uint64_t offset, uint64_t length, bool probe,
                                             bool& stopped) {
    const size_t space = room();
    uint64_t n = length;
    size_t header = stream_frame_header_size(s.id, offset, n, true);
    if (header + n > space) {
        // The final length is not known yet, so space, which is larger, sizes the header. With 100
        // bytes of room and a 5-byte header, 95 bytes of data go out.
        header = stream_frame_header_size(s.id, offset, space, true);
        n = space > header ? space - header : 0;
        stopped = true;
        if (n == 0) {
            return 0;
        }
    }
    at_ = write_stream_frame_header(at_, s.id, offset, n, true);
    // Pieces up to the chunk ends, named for the sealing while they last.
    uint64_t at = offset;
    size_t left = static_cast<size_t>(n);
    // A gathered piece is not copied: at_ skips over its place and those bytes stay unwritten
    // until sealing. written() has to be read before at_ moves, since it gives the piece's
    // position.
    while (left != 0 && gathers_ != nullptr && gathers_->count < gathers_->pieces.size()) {
        size_t take = left;
        const uint8_t* source = s.send.contiguous_at(at, take);
        gathers_->pieces[gathers_->count++] = {written(), source, take};
        at_ += take;
        at += take;
        left -= take;
    }
    s.send.copy_out(at, left, at_);
    at_ += left;
    record(FrameRecord::StreamData, s.id, static_cast<uint32_t>(n), 0, offset);
    ack_eliciting_ = true;
    carries_data_ = true;
    if (probe) {
        retransmission_ = true;
    }
    return n;
}

// Streams of one class must be adjacent in [first, last), because a group ends at the first
// different cls. Groups are served in index order, and the streams inside one take turns by
// packet.
void PacketAssembler::add_streams(StreamSet& streams, size_t first, size_t last, SendCredit& credit,
                                  uint64_t unfinished_limit) {
    size_t group = first;
    while (group < last && !full_) {
        const uint8_t cls = streams[group].cls;
        size_t group_end = group;
        while (group_end < last && streams[group_end].cls == cls) {
            ++group_end;
        }
        const size_t n = group_end - group;
        size_t& rotation = streams.rotation(cls);
        const size_t start = rotation % n;
        for (size_t j = 0; j < n && !full_; ++j) {
            const size_t position = (start + j) % n;
            const size_t index = group + position;
            UdpStream& s = streams[index];
            bool wrote = false;
            while (!full_ && room() >= kMinDataRoom) {
                // Taken afresh for every chunk, since the previous one may have changed the
                // unfinished bytes.
                const UnfinishedTotals totals = streams.send_unfinished();
                const uint64_t allowance =
                    std::min(credit.available(), unfinished_allowance(s.send.unfinished_bytes(), totals.sum,
                                                                      totals.largest_other(index), unfinished_limit));
                const auto slice = s.send.next_to_send(allowance);
                if (!slice) {
                    break;
                }
                bool stopped = false;
                const uint64_t length = write_stream_chunk(s, slice->offset, slice->length, false, stopped);
                if (length == 0) {
                    // Not even one byte fits behind the header. full_ ends all the loops and later
                    // add_streams calls too, while add_live goes by room() alone.
                    full_ = true;
                    break;
                }
                s.send.on_sent(*slice, length);
                if (slice->retransmission) {
                    retransmission_ = true;
                } else {
                    // Only bytes sent for the first time are charged to the credit.
                    credit.on_sent(length);
                }
                if (!wrote) {
                    wrote = true;
                    // Only the first stream to write moves the rotation. With three streams
                    // starting at position 1, if that one writes, the next packet starts at 2; if
                    // it has nothing and position 2 writes, the next starts at 0.
                    rotation = (position + 1) % n;
                }
                if (cls < kFirstLateClass) {
                    early_written_ = true;
                }
                full_ = stopped;
            }
        }
        group = group_end;
    }
}

// Every false return comes before at_ moves, so a refused piece leaves the packet as it was.
bool PacketAssembler::write_live_piece(LiveSendStore& live, const PieceDescriptor& d, uint64_t now, bool probe) {
    const uint64_t ms = ms_to_deadline(d.deadline, now);
    const size_t space = room();
    uint64_t n = d.length;
    if (d.symbol_size != 0) {
        // Stops at the symbol boundary: with symbols of 1000 bytes, a piece at offset 2300 gets at
        // most 700.
        n = std::min<uint64_t>(n, d.symbol_size - d.offset % d.symbol_size);
    }
    size_t header = message_frame_header_size(d.id, ms, d.message_size, d.offset, n);
    if (header + n > space) {
        // Symbols travel whole so that repair can stand in for them, and a
        // small message is worth a packet of its own rather than two pieces.
        const bool whole_small = d.offset == 0 && n == d.message_size && n <= kSmallLiveMessage;
        // The refusal holds only when early data is already in the packet. Otherwise the piece is
        // cut, so one too large for any packet still makes progress.
        if (early_written_ && (d.symbol_size != 0 || whole_small)) {
            return false;
        }
        header = message_frame_header_size(d.id, ms, d.message_size, d.offset, space);
        if (space <= header) {
            return false;
        }
        n = space - header;
    }
    const ByteView bytes = live.message_bytes(d.id, d.offset);
    if (bytes.size() < n) {
        return false;
    }
    at_ = write_message_frame_header(at_, d.id, ms, d.message_size, d.offset, n);
    std::memcpy(at_, bytes.data(), static_cast<size_t>(n));
    at_ += n;
    // A probe repeats bytes already reported as sent, so the store is not told again.
    if (!probe) {
        live.on_piece_sent(d, static_cast<uint32_t>(n));
    }
    record(FrameRecord::LivePiece, 0, static_cast<uint32_t>(n), d.offset, d.id);
    ack_eliciting_ = true;
    carries_data_ = true;
    early_written_ = true;
    if (d.is_retransmission || probe) {
        retransmission_ = true;
    }
    return true;
}

// Unlike a live piece, a repair symbol is never cut: it goes in whole or not at all.
bool PacketAssembler::write_repair(LiveSendStore& live, const PieceDescriptor& d, uint64_t now, bool probe) {
    const uint64_t ms = ms_to_deadline(d.deadline, now);
    const size_t header = repair_frame_header_size(d.id, ms, d.message_size, d.length, d.repair_number);
    const ByteView symbol = live.repair_bytes(d.id, d.repair_number);
    if (header + d.length > room() || symbol.size() < d.length) {
        return false;
    }
    at_ = write_repair_frame_header(at_, d.id, ms, d.message_size, d.length, d.repair_number);
    std::memcpy(at_, symbol.data(), d.length);
    at_ += d.length;
    if (!probe) {
        live.on_piece_sent(d, d.length);
    }
    record(FrameRecord::RepairSymbol, 0, d.length, d.repair_number, d.id);
    ack_eliciting_ = true;
    carries_data_ = true;
    early_written_ = true;
    return true;
}

void PacketAssembler::add_live(LiveSendStore& live, const RepairPlanner& planner, uint64_t now) {
    while (room() >= kMinDataRoom) {
        const auto d = live.next_piece();
        if (!d) {
            return;
        }
        if (d->needs_repair_decision) {
            const RepairGeometry g = planner.geometry(d->message_size);
            // The store is answered even when the count is 0, then asked again for a piece to
            // write.
            live.decide_repair(d->id, g, planner.repair_count(g, d->deadline, now, recovery_));
            continue;
        }
        const bool wrote = d->is_repair ? write_repair(live, *d, now, false) : write_live_piece(live, *d, now, false);
        if (!wrote) {
            return;
        }
    }
}

// Sends again what the newest data packet carried, as far as it is still wanted and fits. False
// means nothing was written.
bool PacketAssembler::add_probe(StreamSet& streams, LiveSendStore& live, uint64_t now) {
    const auto span = recovery_.newest_data_packet();
    if (!span) {
        return false;
    }
    bool wrote = false;
    for (size_t k = 0; k < span->second && room() >= kMinDataRoom; ++k) {
        // Copied rather than referenced, because the writers below add records to the same
        // recovery_.
        const FrameRecord rec = recovery_.frames()[span->first + k];
        switch (rec.kind) {
        case FrameRecord::StreamData: {
            UdpStream* s = streams.find(rec.stream_id);
            uint64_t offset = rec.value;
            uint64_t length = rec.length;
            // Narrows offset and length to what is still unacknowledged; a fully acknowledged
            // range is skipped.
            if (s == nullptr || !s->send.trim_to_unacked(offset, length)) {
                break;
            }
            bool stopped = false;
            wrote |= write_stream_chunk(*s, offset, length, true, stopped) != 0;
            break;
        }
        case FrameRecord::LivePiece:
            if (const auto d = live.probe_piece(rec.value, rec.aux, rec.length, now)) {
                wrote |= write_live_piece(live, *d, now, true);
            }
            break;
        case FrameRecord::RepairSymbol:
            if (const auto d = live.probe_repair(rec.value, rec.aux, now)) {
                wrote |= write_repair(live, *d, now, true);
            }
            break;
        default:
            break;
        }
    }
    return wrote;
}

// Zero bytes read as Padding frames. No room is left afterwards, so this has to be the last step.
void PacketAssembler::pad_to_end() {
    std::memset(at_, 0, room());
    at_ = end_;
}

}  // namespace libkvel::udp
