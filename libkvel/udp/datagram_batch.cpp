/*
 * Keeps outgoing datagrams end to end in one buffer and describes them by groups; for reads it
 * only advances a slot past handled bytes. A caller takes room with acquire, writes into it and
 * commits with append, the one step that moves the write offset. flush passes the groups to
 * send_groups and then clears offset, count and groups together.
 */
#include "libkvel/udp/datagram_batch.h"

#include "libkvel/core/logger.h"

#include <algorithm>

namespace libkvel::udp {

SendBatch::SendBatch(uint32_t max_segments)
    : buffer_(new uint8_t[kBufferSize]), max_segments_(std::clamp<uint32_t>(max_segments, 1, kMaxSegments)) {
    groups_.reserve(kMaxGroups);
}

uint8_t* SendBatch::acquire(size_t size) {
    if (size == 0 || size > kMaxGroupBytes) return nullptr;
    if (write_offset_ + size > kBufferSize) return nullptr;
    // The destination is not known yet, so a full table refuses even a datagram that could have
    // joined the last group.
    if (groups_.size() >= kMaxGroups) return nullptr;
    return buffer_.get() + write_offset_;
}

void SendBatch::append(const Address& destination, size_t length) {
    const auto n = static_cast<uint32_t>(length);
    if (!groups_.empty()) {
        SendGroup& last = groups_.back();
        // The last group ends at the write offset, so joining needs no copy. With 1220-byte
        // segments a group holds 52 (63440 bytes); a 53rd would make 64660, above 64512.
        if (last.open && last.count < max_segments_ && last.segment_size >= n &&
            last.total + n <= kMaxGroupBytes && last.destination == destination) {
            last.total += n;
            last.count += 1;
            // Only the last segment of a segmented send may be short.
            if (n < last.segment_size) last.open = false;
            write_offset_ += n;
            datagrams_ += 1;
            return;
        }
    }
    SendGroup group;
    group.destination = destination;
    group.offset = static_cast<uint32_t>(write_offset_);
    group.total = n;
    group.segment_size = n;
    group.count = 1;
    group.open = max_segments_ > 1;
    groups_.push_back(group);
    write_offset_ += n;
    datagrams_ += 1;
}

size_t SendBatch::flush(SOCKET s, SocketFamily mode) {
    size_t taken = groups_.empty() ? 0 : send_groups(s, mode);
    clear();
    return taken;
}

void SendBatch::disable_segmentation(int error) {
    if (max_segments_ == 1) return;
    max_segments_ = 1;
    KVEL_INFO("socket", "Kernel refused a segmented UDP send (error "
                            << error << "); sending one datagram per packet on this socket from now on");
}

void SendBatch::clear() {
    groups_.clear();
    write_offset_ = 0;
    datagrams_ = 0;
}

void ReceiveBatch::consume_front(size_t i, size_t bytes) {
    Slot& slot = slots_[i];
    bytes = std::min<size_t>(bytes, slot.length);
    slot.data += bytes;
    slot.length -= static_cast<uint32_t>(bytes);
}

}  // namespace libkvel::udp
