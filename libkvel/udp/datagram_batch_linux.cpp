// The Linux layer of the batched datagram I/O: sendmmsg with UDP_SEGMENT
// control messages (generic segmentation offload) for the send batch, and
// recvmmsg with UDP_GRO (generic receive offload) for the receive batch.

#include "libkvel/udp/datagram_batch.h"

#include "libkvel/core/logger.h"
#include "libkvel/net/udp_socket.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace libkvel::udp {

namespace {

constexpr int kBufferBytes = 4194304;
// Sized for the int that UDP_GRO delivers; the uint16_t of UDP_SEGMENT fits in the same room.
constexpr size_t kControlSize = CMSG_SPACE(sizeof(int));

// These errors concern the socket as a whole, so trying the next group would not help. The send
// loop stops on them, and flush then discards what was not sent.
bool is_flush_stop(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS;
}

// These errors are taken to concern one destination: send_groups skips that message without
// logging and goes on with the next.
bool is_unreachable(int error) {
    return error == EACCES || error == EPERM || error == EADDRNOTAVAIL || error == ENETUNREACH ||
           error == EHOSTUNREACH;
}

// EIO is how the kernel says a device cannot checksum a segmented send.
bool is_segmentation_refused(int error) {
    // Some of these codes have other causes too, so the caller reads them as a refusal only for a
    // group of more than one datagram.
    return error == EIO || error == EINVAL || error == EMSGSIZE || error == EOPNOTSUPP;
}

int granted_size(SOCKET s, int option) {
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(socket_fd(s), SOL_SOCKET, option, &value, &len) != 0) return 0;
    // The kernel reports twice what it books for the payload.
    return value / 2;
}

void force_size(SOCKET s, int plain, int forced) {
    // A failed query counts as 0 and therefore also leads to the forced attempt.
    if (granted_size(s, plain) >= kBufferBytes) return;
    int value = kBufferBytes;
    // Succeeds only with CAP_NET_ADMIN; unprivileged processes keep the capped size.
    (void)setsockopt(socket_fd(s), SOL_SOCKET, forced, &value, sizeof value);
}

}  // namespace

// The two halves differ in effect. The UDP_SEGMENT query changes nothing, since each message later
// carries its own segment size, while setting UDP_GRO changes the socket: reads may be coalesced
// from here on, so the ReceiveBatch has to be built with the returned coalesced_receive.
UdpOffload probe_udp_offload(SOCKET s) {
    UdpOffload offload;
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(socket_fd(s), SOL_UDP, UDP_SEGMENT, &value, &len) == 0) offload.max_segments = 64;
    int on = 1;
    if (setsockopt(socket_fd(s), SOL_UDP, UDP_GRO, &on, sizeof on) == 0) offload.coalesced_receive = true;
    KVEL_DEBUG("socket", "UDP offload on socket " << socket_fd(s) << ": "
                                                  << (offload.max_segments > 1 ? "segmented send" : "no segmented send")
                                                  << ", "
                                                  << (offload.coalesced_receive ? "coalesced receive"
                                                                                : "no coalesced receive"));
    return offload;
}

void size_udp_socket_buffers(SOCKET s) {
    set_socket_buffer_sizes(s, kBufferBytes, kBufferBytes);
    // Has to follow the plain request, because it looks at what that request was granted before
    // trying the privileged option.
    force_size(s, SO_RCVBUF, SO_RCVBUFFORCE);
    force_size(s, SO_SNDBUF, SO_SNDBUFFORCE);
    KVEL_DEBUG("socket", "UDP socket " << socket_fd(s) << " buffers: receive " << granted_size(s, SO_RCVBUF)
                                       << " B, send " << granted_size(s, SO_SNDBUF) << " B");
}

// Cuts a group back into its datagrams. A result of 0 from send_datagram sets `stop` and ends the
// whole flush; a negative one ends only this group, and the caller goes on with the next.
size_t SendBatch::send_one_by_one(SOCKET s, SocketFamily mode, const SendGroup& group, bool& stop) {
    size_t taken = 0;
    for (uint32_t i = 0; i < group.count; ++i) {
        const uint32_t at = i * group.segment_size;
        // The last datagram may be short: with total 4460 and segment size 1220 the fourth starts
        // at 3660 and gets min(1220, 800) = 800 bytes.
        const uint32_t len = std::min(group.segment_size, group.total - at);
        ++counters_.send_calls;
        int32_t r = send_datagram(s, buffer_.get() + group.offset + at, len, group.destination, mode);
        if (r > 0) {
            ++taken;
            continue;
        }
        if (r == 0) stop = true;
        break;
    }
    counters_.datagrams_sent += taken;
    return taken;
}

size_t SendBatch::send_groups(SOCKET s, SocketFamily mode) {
    size_t taken = 0;
    bool stop = false;
    if (max_segments_ == 1) {
        for (const SendGroup& group : groups_) {
            taken += send_one_by_one(s, mode, group, stop);
            if (stop) break;
        }
        return taken;
    }

    // One message per group; a group of several datagrams carries its segment size.
    mmsghdr messages[kMaxGroups];
    iovec vectors[kMaxGroups];
    sockaddr_storage names[kMaxGroups];
    alignas(cmsghdr) uint8_t control[kMaxGroups][kControlSize];
    // Maps a message back to its group. The two indexes drift apart once a destination cannot be
    // written as a socket address: if group 0 is skipped, message 0 stands for group 1.
    size_t group_of[kMaxGroups];
    size_t n = 0;
    for (size_t g = 0; g < groups_.size(); ++g) {
        const SendGroup& group = groups_[g];
        socklen_t name_len = 0;
        if (!group.destination.to_sockaddr(mode, names[n], name_len)) continue;
        std::memset(&messages[n], 0, sizeof messages[n]);
        vectors[n].iov_base = buffer_.get() + group.offset;
        vectors[n].iov_len = group.total;
        msghdr& m = messages[n].msg_hdr;
        m.msg_name = &names[n];
        m.msg_namelen = name_len;
        m.msg_iov = &vectors[n];
        m.msg_iovlen = 1;
        if (group.count > 1) {
            std::memset(control[n], 0, kControlSize);
            m.msg_control = control[n];
            // CMSG_FIRSTHDR yields null unless the length already covers a header, so the full
            // room is set first and narrowed to the real size below.
            m.msg_controllen = kControlSize;
            cmsghdr* c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            // The kernel expects 16 bits here; acquire hands out at most 64512 bytes, which fits.
            const uint16_t segment = static_cast<uint16_t>(group.segment_size);
            std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
            m.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
        }
        group_of[n] = g;
        ++n;
    }

    size_t i = 0;
    while (i < n) {
        if (max_segments_ == 1) {
            // Segmentation was refused in this flush: the rest leaves one by one.
            taken += send_one_by_one(s, mode, groups_[group_of[i]], stop);
            if (stop) break;
            ++i;
            continue;
        }
        ++counters_.send_calls;
        // sendmmsg returns -1 only when the first message it was given fails. A failure further on
        // shows as a short count, and the next call starts at that message, so errno below belongs
        // to messages[i].
        int r = sendmmsg(socket_fd(s), &messages[i], static_cast<unsigned>(n - i), MSG_NOSIGNAL);
        if (r > 0) {
            for (int k = 0; k < r; ++k) {
                const uint32_t count = groups_[group_of[i + static_cast<size_t>(k)]].count;
                // The kernel counts messages, so each one is turned back into the datagrams of its
                // group.
                taken += count;
                counters_.datagrams_sent += count;
            }
            i += static_cast<size_t>(r);
            continue;
        }
        const int error = errno;
        const SendGroup& group = groups_[group_of[i]];
        if (r < 0 && error == EINTR) continue;
        if (r == 0 || is_flush_stop(error)) break;
        if (is_unreachable(error)) {
            ++i;
            continue;
        }
        if (group.count > 1 && is_segmentation_refused(error)) {
            // `i` stays where it is: the refused message sent nothing, and the next pass sends the
            // same group one datagram at a time through the branch at the top of the loop.
            disable_segmentation(error);
            continue;
        }
        KVEL_DEBUG("socket", "Failed to send datagram to " << group.destination.to_string() << ": "
                                                           << std::strerror(error));
        ++i;
    }
    return taken;
}

// Headers, vectors, sender addresses and control room for one recvmmsg call, indexed by message
// and not by slot. They are reused by each read.
struct ReceiveBatch::Platform {
    mmsghdr messages[kSlots];
    iovec vectors[kSlots];
    sockaddr_storage names[kSlots];
    alignas(cmsghdr) uint8_t control[kSlots][kControlSize];
};

// The storage is sized from slot_size_, which works because that member is declared before
// storage_. Coalesced slots take 32 * 65535 = 2097120 bytes, plain ones of 1220 take 39040.
ReceiveBatch::ReceiveBatch(bool coalesced, size_t plain_slot_size)
    : coalesced_(coalesced),
      slot_size_(coalesced ? kCoalescedSlotSize : plain_slot_size),
      storage_(new uint8_t[kSlots * slot_size_]),
      platform_(std::make_unique<Platform>()) {
    for (size_t i = 0; i < kSlots; ++i) slots_[i].data = storage_.get() + i * slot_size_;
}

// Defined here because destroying the unique_ptr needs the complete Platform type.
ReceiveBatch::~ReceiveBatch() = default;

int ReceiveBatch::receive(SOCKET s, size_t wanted) {
    std::array<uint8_t, kSlots> into{};
    wanted = std::min(wanted, kSlots);
    for (size_t i = 0; i < wanted; ++i) into[i] = static_cast<uint8_t>(i);
    return receive_into(s, into.data(), wanted);
}

int ReceiveBatch::receive_into(SOCKET s, const uint8_t* into, size_t wanted) {
    wanted = std::min(wanted, kSlots);
    if (wanted == 0) return -1;
    Platform& p = *platform_;
    for (size_t i = 0; i < wanted; ++i) {
        std::memset(&p.messages[i], 0, sizeof p.messages[i]);
        // Message i writes straight into the storage of slot into[i], so two equal entries in
        // `into` would overwrite each other.
        p.vectors[i].iov_base = storage_.get() + size_t{into[i]} * slot_size_;
        p.vectors[i].iov_len = slot_size_;
        msghdr& m = p.messages[i].msg_hdr;
        m.msg_name = &p.names[i];
        // The kernel overwrites this length and the control length with what it used, so both are
        // set again before each read.
        m.msg_namelen = sizeof p.names[i];
        m.msg_iov = &p.vectors[i];
        m.msg_iovlen = 1;
        if (coalesced_) {
            m.msg_control = p.control[i];
            m.msg_controllen = kControlSize;
        }
    }
    int r;
    do {
        ++counters_.receive_calls;
        // MSG_DONTWAIT keeps the reactor thread from blocking even if the socket itself is in
        // blocking mode.
        r = recvmmsg(socket_fd(s), p.messages, static_cast<unsigned>(wanted), MSG_DONTWAIT, nullptr);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) return -1;
        // Refused and reset connections are returned as -2 like other errors, but without a log
        // line.
        if (error != ECONNREFUSED && error != ECONNRESET) {
            KVEL_DEBUG("socket", "Failed to receive datagram: " << std::strerror(error));
        }
        return -2;
    }
    for (int i = 0; i < r; ++i) {
        const msghdr& m = p.messages[i].msg_hdr;
        Slot& slot = slots_[into[i]];
        // consume_front may have moved the pointer into the slot, so it goes back to the start,
        // where the kernel has just written.
        slot.data = storage_.get() + size_t{into[i]} * slot_size_;
        address_from_sockaddr_into(reinterpret_cast<const sockaddr*>(&p.names[i]), slot.sender);
        slot.length = p.messages[i].msg_len;
        // One datagram is assumed until a UDP_GRO message below gives a smaller segment size.
        slot.segment_size = slot.length;
        // The length is then only the part that fitted into the slot.
        slot.truncated = (m.msg_flags & MSG_TRUNC) != 0;
        if (!coalesced_) continue;
        for (cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(&m)); c != nullptr;
             c = CMSG_NXTHDR(const_cast<msghdr*>(&m), c)) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                int segment = 0;
                std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
                if (segment > 0) slot.segment_size = static_cast<uint32_t>(segment);
            }
        }
    }
    return r;
}

}  // namespace libkvel::udp
