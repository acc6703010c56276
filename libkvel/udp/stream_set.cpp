#include "libkvel/udp/stream_set.h"

#include <algorithm>

#include "libkvel/net/transport.h"
#include "libkvel/udp/varint.h"

namespace libkvel::udp {

uint8_t StreamSet::class_of(uint8_t type) {
    switch (type) {
    case 2:
        return 0;
    case 5:
    case 9:
    case 11:
    case 12:
    case 13:
        return 1;
    case 4:
        return 4;
    default:
        return 3;
    }
}

UdpStream* StreamSet::find(uint8_t id) {
    for (auto& s : streams_) {
        if (s->id == id) {
            return s.get();
        }
    }
    return nullptr;
}

UdpStream& StreamSet::get(uint8_t id) {
    if (UdpStream* s = find(id)) {
        return *s;
    }
    const uint8_t cls = class_of(id);
    auto at = std::find_if(streams_.begin(), streams_.end(), [&](const std::unique_ptr<UdpStream>& s) {
        return s->cls > cls || (s->cls == cls && s->id > id);
    });
    UdpStream& made = **streams_.insert(at, std::make_unique<UdpStream>(id, cls));
    made.send.count_pending_in(queued_);
    return made;
}

size_t StreamSet::early_count() const {
    size_t n = 0;
    while (n < streams_.size() && streams_[n]->cls < kFirstLateClass) {
        ++n;
    }
    return n;
}

void StreamSet::queue_message(uint32_t frame_word, ByteView payload) {
    UdpStream& s = get(static_cast<uint8_t>(frame_word & 0xFF));
    uint8_t head[8 + 4];
    uint8_t* at = write_varint(head, payload.size() + 4);
    write_frame_header(at, frame_word);
    s.send.append(head, static_cast<size_t>(at + 4 - head));
    if (!payload.empty()) {
        s.send.append(payload.data(), payload.size());
    }
    s.send.mark_message_end();
}

bool StreamSet::has_lost() const {
    return std::any_of(streams_.begin(), streams_.end(),
                       [](const std::unique_ptr<UdpStream>& s) { return s->send.retransmit_bytes() > 0; });
}

bool StreamSet::all_acknowledged() const {
    return std::all_of(streams_.begin(), streams_.end(), [](const std::unique_ptr<UdpStream>& s) {
        return s->send.acked_offset() == s->send.write_offset();
    });
}

namespace {

void add_unfinished(UnfinishedTotals& t, uint64_t u, size_t index) {
    t.sum += u;
    if (t.largest_index == SIZE_MAX || u > t.largest) {
        t.second = t.largest;
        t.largest = u;
        t.largest_index = index;
    } else if (u > t.second) {
        t.second = u;
    }
}

}  // namespace

UnfinishedTotals StreamSet::send_unfinished() const {
    UnfinishedTotals t;
    for (size_t i = 0; i < streams_.size(); ++i) {
        add_unfinished(t, streams_[i]->send.unfinished_bytes(), i);
    }
    return t;
}

UnfinishedTotals StreamSet::receive_unfinished() const {
    UnfinishedTotals t;
    for (size_t i = 0; i < streams_.size(); ++i) {
        const StreamReceiver& r = streams_[i]->receive;
        add_unfinished(t, r.next_expected() - r.buffer_offset(), i);
    }
    return t;
}

void StreamSet::reset_sends() {
    for (auto& s : streams_) {
        s->send.reset();
    }
}

void StreamSet::clear_receives(ReceiveBudget& budget, bool reset_framing) {
    for (auto& s : streams_) {
        s->receive.clear(budget, reset_framing);
    }
}

void StreamSet::trim_receives() {
    for (auto& s : streams_) {
        s->receive.trim();
    }
}

BufferedMessage front_message(const StreamReceiver& receiver) {
    BufferedMessage m;
    const ByteView buffered = receiver.buffer().view();
    uint64_t length = 0;
    const size_t used = read_varint(buffered.data(), buffered.size(), length);
    if (used == 0) {
        return m;
    }
    if (length > kMaxStreamMessage) {
        m.status = BufferedMessage::TooLarge;
        return m;
    }
    if (buffered.size() - used < length) {
        return m;
    }
    m.status = BufferedMessage::Complete;
    m.occupies = used + static_cast<size_t>(length);
    m.message = buffered.subspan(used, static_cast<size_t>(length));
    return m;
}

}  // namespace libkvel::udp
