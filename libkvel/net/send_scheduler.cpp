#include "libkvel/net/send_scheduler.h"

#include "libkvel/security/security.h"

#include <cstring>

namespace libkvel {
namespace {

constexpr size_t kFirstBufferCapacity = 1028;
constexpr size_t kLaterBufferCapacity = 4096;
constexpr size_t kSpareCacheSize = 4;

// Emptied small-frame buffers, shared by the schedulers of one thread.
using SpareCache = SendBufferCache<kSpareCacheSize>;

thread_local SpareCache t_spares;

SendBuffer take_spare(size_t capacity) {
    SpareCache& cache = t_spares;
    for (size_t i = cache.count; i-- > 0;) {
        if (cache.buffers[i].capacity() < capacity) continue;
        SendBuffer taken = std::move(cache.buffers[i]);
        for (size_t j = i + 1; j < cache.count; ++j) cache.buffers[j - 1] = std::move(cache.buffers[j]);
        --cache.count;
        cache.buffers[cache.count] = SendBuffer();
        return taken;
    }
    return SendBuffer(capacity);
}

void give_spare(SendBuffer&& buffer) {
    SpareCache& cache = t_spares;
    if (cache.count >= kSpareCacheSize) {
        buffer = SendBuffer();
        return;
    }
    buffer.resize(0);
    cache.buffers[cache.count++] = std::move(buffer);
}

uint32_t load_length(const uint8_t* at) {
    uint32_t length;
    std::memcpy(&length, at, sizeof length);
    return length;
}

}  // namespace

void release_spare_buffers() {
    SpareCache& cache = t_spares;
    for (size_t i = 0; i < cache.count; ++i) cache.buffers[i] = SendBuffer();
    cache.count = 0;
    release_large_buffers();
}

size_t spare_buffer_count() { return t_spares.count; }

uint8_t SendScheduler::class_of(uint8_t type, bool live, uint8_t priority) {
    if (live) return static_cast<uint8_t>(2 + (priority < 3 ? priority : 3));
    switch (type) {
        case 2: return 0;
        case 5:
        case 9:
        case 11:
        case 12:
        case 13: return 1;
        case 4: return 7;
        default: return 6;
    }
}

int32_t SendScheduler::find_queue(uint8_t type, bool live, uint8_t priority) {
    auto matches = [&](const StreamQueue& q) { return q.type == type && q.live == live && q.priority == priority; };
    if (last_queue_ != kNone && matches(queues_[static_cast<size_t>(last_queue_)])) return last_queue_;
    for (size_t i = 0; i < queues_.size(); ++i) {
        if (matches(queues_[i])) return last_queue_ = static_cast<int32_t>(i);
    }
    StreamQueue& created = queues_.emplace_back();
    created.type = type;
    created.live = live;
    created.priority = priority;
    created.klass = class_of(type, live, priority);
    return last_queue_ = static_cast<int32_t>(queues_.size() - 1);
}

void SendScheduler::activate(int32_t index) {
    StreamQueue& queue = queues_[static_cast<size_t>(index)];
    queue.active = true;
    queue.next = kNone;
    const uint8_t k = queue.klass;
    if (class_tails_[k] == kNone) {
        class_heads_[k] = index;
    } else {
        queues_[static_cast<size_t>(class_tails_[k])].next = index;
    }
    class_tails_[k] = index;
}

uint8_t* SendScheduler::place_small(StreamQueue& queue, size_t occupies) {
    if (queue.appendable && queue.buffers.back().room() >= occupies) {
        SendBuffer& last = queue.buffers.back();
        const size_t at = last.size();
        last.resize(at + occupies);
        return last.data() + at;
    }
    SendBuffer buffer = take_spare(queue.empty() ? kFirstBufferCapacity : kLaterBufferCapacity);
    buffer.resize(occupies);
    capacity_held_ += buffer.capacity();
    queue.buffers.push_back(std::move(buffer));
    queue.appendable = true;
    return queue.buffers.back().data();
}

void SendScheduler::enqueue(FrameWord word, ByteView data, uint64_t deadline, uint64_t message_id,
                            uint8_t priority) {
    const uint8_t type = static_cast<uint8_t>(word);
    const bool live = deadline != 0;
    const int32_t index = find_queue(type, live, live ? (priority < 3 ? priority : 3) : 0);
    StreamQueue& queue = queues_[static_cast<size_t>(index)];

    const uint32_t len = static_cast<uint32_t>(kFrameHeaderSize + data.size());
    const size_t occupies = size_t{len} + 4;
    uint8_t* at;
    if (len > kSmallFrameLimit) {
        SendBuffer buffer = take_large_buffer(overhead_ + occupies);
        buffer.resize(occupies);
        capacity_held_ += buffer.capacity();
        queue.buffers.push_back(std::move(buffer));
        queue.appendable = false;
        at = queue.buffers.back().data();
    } else {
        at = place_small(queue, occupies);
    }
    std::memcpy(at, &len, sizeof len);
    write_frame_header(at + 4, word);
    if (!data.empty()) std::memcpy(at + 8, data.data(), data.size());

    if (live) {
        queue.deadlines.push_back(DeadlineEntry{deadline, message_id});
        ++live_outstanding_;
        ++live_queued_;
    }
    ++queued_frames_;
    queued_bytes_ += len;
    if (!queue.active) activate(index);
}

uint32_t SendScheduler::front_length(const StreamQueue& queue) const {
    return load_length(queue.buffers[queue.head].data() + queue.read_offset);
}

void SendScheduler::advance_head(StreamQueue& queue) {
    queue.read_offset = 0;
    ++queue.head;
    if (queue.head >= queue.buffers.size()) {
        queue.buffers.clear();
        queue.head = 0;
        queue.appendable = false;
    }
}

void SendScheduler::release_head(StreamQueue& queue) {
    SendBuffer& buffer = queue.buffers[queue.head];
    capacity_held_ -= buffer.capacity();
    give_spare(std::move(buffer));
    buffer = SendBuffer();
    advance_head(queue);
}

void SendScheduler::take_deadline(StreamQueue& queue, bool sent) {
    const DeadlineEntry& entry = queue.deadlines.front();
    if (entry.message_id != 0) reports_.push_back(SendReport{queue.type, entry.message_id, sent});
    queue.deadlines.pop_front();
    --live_outstanding_;
}

void SendScheduler::drop_front(StreamQueue& queue) {
    const uint32_t len = front_length(queue);
    if (len > kSmallFrameLimit) {
        SendBuffer& buffer = queue.buffers[queue.head];
        capacity_held_ -= buffer.capacity();
        recycle_large_buffer(std::move(buffer));
        advance_head(queue);
    } else {
        queue.read_offset += size_t{len} + 4;
        if (queue.read_offset >= queue.buffers[queue.head].size()) release_head(queue);
    }
    take_deadline(queue, false);
    ++live_expired_;
    --queued_frames_;
    queued_bytes_ -= len;
}

void SendScheduler::seal_front(StreamQueue& queue, const Session& session, uint64_t record_number,
                               OutputBuffer& output, std::vector<UnsealedRecord>* unsealed) {
    auto seal = [&](uint8_t* data, size_t length) {
        if (unsealed != nullptr) {
            unsealed->push_back({data, length, record_number});
        } else {
            session.seal(record_number, ByteView(), data, length);
        }
    };
    const uint32_t len = front_length(queue);
    const uint32_t total = static_cast<uint32_t>(overhead_ + len);
    if (len > kSmallFrameLimit) {
        SendBuffer buffer = std::move(queue.buffers[queue.head]);
        capacity_held_ -= buffer.capacity();
        buffer.resize(size_t{total} + 4);
        seal(buffer.data() + 4, len);
        write_record_length(buffer.data(), total);
        output.append(std::move(buffer));
        queue.buffers[queue.head] = SendBuffer();
        advance_head(queue);
    } else {
        uint8_t* record = output.reserve(size_t{total} + 4);
        write_record_length(record, total);
        const uint8_t* frame = queue.buffers[queue.head].data() + queue.read_offset + 4;
        if (unsealed != nullptr) {
            std::memcpy(record + 4, frame, len);  // sealed later, after the queue buffer is gone
            seal(record + 4, len);
        } else {
            session.seal_into(record_number, ByteView(), frame, len, record + 4);
        }
        queue.read_offset += size_t{len} + 4;
        if (queue.read_offset >= queue.buffers[queue.head].size()) release_head(queue);
    }
    if (queue.live) take_deadline(queue, true);
    --queued_frames_;
    queued_bytes_ -= len;
}

bool SendScheduler::pop_into(const Session& session, uint64_t record_number, OutputBuffer& output, uint64_t now,
                             std::vector<UnsealedRecord>* unsealed) {
    for (;;) {
        if (queued_frames_ == 0) return false;
        int32_t index = kNone;
        for (size_t k = 0; k < kClasses; ++k) {
            if (class_heads_[k] == kNone) continue;
            index = class_heads_[k];
            StreamQueue& leaving = queues_[static_cast<size_t>(index)];
            class_heads_[k] = leaving.next;
            if (class_heads_[k] == kNone) class_tails_[k] = kNone;
            leaving.active = false;
            leaving.next = kNone;
            break;
        }
        if (index == kNone) return false;
        StreamQueue& queue = queues_[static_cast<size_t>(index)];
        if (queue.live) {
            while (!queue.empty() &&
                   static_cast<int64_t>(now) >= static_cast<int64_t>(queue.deadlines.front().deadline)) {
                drop_front(queue);
            }
            if (queue.empty()) continue;
        }
        seal_front(queue, session, record_number, output, unsealed);
        if (!queue.empty()) activate(index);
        return true;
    }
}

std::vector<SendReport> SendScheduler::take_reports() {
    std::vector<SendReport> taken;
    taken.swap(reports_);
    return taken;
}

}  // namespace libkvel
