#pragma once

// The multiplexer's socket I/O: packets are built in place in a send batch
// and leave in groups (one segmented send per run of equal-sized datagrams to
// one address where the kernel offers segmentation offload), and reads take
// up to 32 datagrams per system call, coalesced by the kernel where it can.
// Both batches belong to one multiplexer and are used on its reactor thread
// only; nothing here locks.

#include "libkvel/net/address.h"
#include "libkvel/net/socket.h"
#include "libkvel/net/socket_family.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace libkvel::udp {

// What the socket offers, as found by probe_udp_offload.
struct UdpOffload {
    uint32_t max_segments = 1;  // 64 with segmentation offload
    bool coalesced_receive = false;
};

// Sets UDP_GRO on the socket when the kernel has it and asks whether it
// takes UDP_SEGMENT; logs the outcome at DEBUG ("socket").
UdpOffload probe_udp_offload(SOCKET s);

// Asks for 4 MiB receive and send buffers, with the privileged *BUFFORCE
// options when the plain ones were capped, and logs what the kernel granted.
void size_udp_socket_buffers(SOCKET s);

// System-call counts, for telling whether offload is really in use.
struct BatchCounters {
    uint64_t send_calls = 0;
    uint64_t datagrams_sent = 0;
    uint64_t receive_calls = 0;
    uint64_t datagrams_received = 0;  // after splitting coalesced reads
};

// One run of datagrams to one destination, all segment_size long except
// possibly the last.
struct SendGroup {
    Address destination;
    uint32_t offset = 0;
    uint32_t total = 0;
    uint32_t segment_size = 0;
    uint32_t count = 0;
    bool open = false;
};

class SendBatch {
public:
    static constexpr size_t kBufferSize = 258048;
    static constexpr size_t kMaxGroups = 256;
    // What one segmented send may carry.
    static constexpr size_t kMaxGroupBytes = 64512;
    static constexpr uint32_t kMaxSegments = 64;

    explicit SendBatch(uint32_t max_segments = 1);

    // Writable room of `size` bytes at the write offset, or null when the
    // batch cannot take it (size 0 or above kMaxGroupBytes, buffer or group
    // table full): the caller flushes and asks again. Valid until append or flush.
    uint8_t* acquire(size_t size);
    // Commits `length` bytes written into the room last acquired.
    void append(const Address& destination, size_t length);
    // Sends everything; returns how many datagrams the socket took. The batch
    // is empty afterwards whatever happened.
    size_t flush(SOCKET s, SocketFamily mode);

    // Turns segmentation off for good (the kernel refused it with `error`).
    void disable_segmentation(int error);

    bool empty() const { return datagrams_ == 0; }
    size_t bytes() const { return write_offset_; }
    size_t datagrams() const { return datagrams_; }
    uint32_t max_segments() const { return max_segments_; }
    const std::vector<SendGroup>& groups() const { return groups_; }
    const uint8_t* buffer() const { return buffer_.get(); }
    const BatchCounters& counters() const { return counters_; }

private:
    void clear();
    // The platform's send of every group (the Linux layer). Returns the
    // datagrams taken.
    size_t send_groups(SOCKET s, SocketFamily mode);
    size_t send_one_by_one(SOCKET s, SocketFamily mode, const SendGroup& group, bool& stop);

    std::unique_ptr<uint8_t[]> buffer_;
    std::vector<SendGroup> groups_;
    size_t write_offset_ = 0;
    size_t datagrams_ = 0;
    uint32_t max_segments_;
    BatchCounters counters_;
};

class ReceiveBatch {
public:
    static constexpr size_t kSlots = 32;
    static constexpr size_t kCoalescedSlotSize = 65535;
    static constexpr size_t kPlainSlotSize = 1220;

    struct Slot {
        Address sender;
        uint32_t length = 0;
        uint32_t segment_size = 0;
        bool truncated = false;  // longer than the slot: counted, never routed
        const uint8_t* data = nullptr;
    };

    // `plain_slot_size` is the longest datagram a slot takes without
    // coalescing; a longer one comes back truncated.
    explicit ReceiveBatch(bool coalesced, size_t plain_slot_size = kPlainSlotSize);
    ~ReceiveBatch();
    ReceiveBatch(const ReceiveBatch&) = delete;
    ReceiveBatch& operator=(const ReceiveBatch&) = delete;

    // Fills up to min(wanted, 32) slots: the number filled, -1 when nothing
    // was waiting (or wanted is 0), -2 when an error came before any datagram.
    int receive(SOCKET s, size_t wanted);
    // The same into the given slots, each below kSlots: the i-th datagram
    // read goes to slot into[i]; the other slots keep what they hold.
    int receive_into(SOCKET s, const uint8_t* into, size_t wanted);

    const Slot& slot(size_t i) const { return slots_[i]; }
    // Drops the first `bytes` of a coalesced slot, whole segments, once they
    // were handled; the rest stays for later.
    void consume_front(size_t i, size_t bytes);
    bool coalesced() const { return coalesced_; }
    const BatchCounters& counters() const { return counters_; }
    // Counts datagrams as the caller splits them.
    void count_datagrams(uint64_t n) { counters_.datagrams_received += n; }

private:
    struct Platform;

    bool coalesced_;
    size_t slot_size_;
    std::unique_ptr<uint8_t[]> storage_;
    std::array<Slot, kSlots> slots_{};
    std::unique_ptr<Platform> platform_;
    BatchCounters counters_;
};

// Calls route(pointer, length) for each datagram of a received slot: a
// coalesced read is cut at the segment size, the last piece possibly
// shorter; an empty slot is one empty datagram. Returns the number routed.
template <typename Route>
size_t split_slot(const ReceiveBatch::Slot& slot, Route&& route) {
    if (slot.length == 0 || slot.segment_size == 0 || slot.segment_size >= slot.length) {
        route(slot.data, static_cast<size_t>(slot.length));
        return 1;
    }
    size_t n = 0;
    for (size_t at = 0; at < slot.length; at += slot.segment_size) {
        size_t len = slot.length - at < slot.segment_size ? slot.length - at : slot.segment_size;
        route(slot.data + at, len);
        ++n;
    }
    return n;
}

}  // namespace libkvel::udp
