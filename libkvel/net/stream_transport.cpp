#include "libkvel/net/stream_transport.h"

#include "libkvel/core/logger.h"
#include "libkvel/core/steady_clock.h"
#include "libkvel/net/io_poller.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace libkvel {
namespace {

constexpr const char* kCategory = "transport";
constexpr uint64_t kMaxPayloadWithoutSeal = 0x3FFFFFC;
constexpr size_t kReadSize = 16384;
constexpr uint64_t kMaxRecordRead = 1048576;
// The ledgers count a job's work in pieces of this many bytes: jobs differ
// in size, and a piece of the caller's own is timed per piece.
constexpr size_t kLedgerPiece = 1024;

uint32_t prefix_length(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

// The loop's waker, shared with the jobs in flight. The lock only keeps a
// worker from calling a waker whose transport (and perhaps loop) is gone.
struct StreamTransport::WakeTarget {
    std::mutex mutex;
    Waker waker;                   // under mutex; cleared by the destructor
    uint64_t connection_id = 0;    // under mutex
    // Set by the loop when it has nothing left to write but the front seal
    // job (or to deliver but the front open job): only then does the worker
    // that finishes a job of that kind wake it (once).
    std::atomic<bool> wanted{false};
    std::atomic<bool> read_wanted{false};

    // On a worker, after its job is done. The job's store of its state and
    // the loop's store of `flag` are both sequentially consistent: either the
    // loop sees the job done when it looks again, or this sees `flag`.
    void wake_if_wanted(std::atomic<bool>& flag, uint32_t poll_flags) {
        if (!flag.exchange(false, std::memory_order_seq_cst)) return;
        std::lock_guard<std::mutex> lock(mutex);
        if (waker) waker(connection_id, poll_flags);
    }
};

// Records framed on the loop into buffers of the job's own, sealed on a
// worker. `state` goes Queued -> Taken (by a worker, or by the loop at close,
// whichever claims it) -> Sealed; after Sealed the loop alone touches it.
struct StreamTransport::SealJob {
    enum : int { kQueued = 0, kTaken = 1, kSealed = 2 };
    std::shared_ptr<const Session> session;
    std::shared_ptr<WakeTarget> wake;
    OutputBuffer records;
    std::vector<UnsealedRecord> unsealed;
    std::atomic<int> state{kQueued};
    // For the ledger, set before the job goes out: its size in the ledger's
    // pieces, whether the loop seals it itself, and what the loop spent on
    // it (the seal, or handing it out); and when it was sealed.
    size_t pieces = 0;
    bool on_loop = false;
    int64_t loop_ns = 0;
    int64_t sealed_at = 0;

    bool claim() {
        int expected = kQueued;
        return state.compare_exchange_strong(expected, kTaken, std::memory_order_acquire);
    }
    void seal() {
        for (const UnsealedRecord& r : unsealed) session->seal(r.number, ByteView(), r.data, r.length);
        sealed_at = steady_now_ns();
        state.store(kSealed, std::memory_order_seq_cst);
    }
    // On the worker. Once Sealed the loop may reuse the job, so the wake
    // target is held apart beforehand.
    void run_on_worker() {
        if (!claim()) return;
        const std::shared_ptr<WakeTarget> target = wake;
        seal();
        target->wake_if_wanted(target->wanted, kPollWritable);
    }
};

// Whole received records in a buffer of the job's own, opened on a worker
// under consecutive numbers from `first_number`. Until `state` is Opened only
// the worker touches the rest; afterwards only the loop.
struct StreamTransport::OpenJob {
    enum : int { kQueued = 0, kOpened = 1 };
    struct Record {
        size_t offset;  // of the body in `buffer`
        size_t length;  // sealed; once opened, the plaintext's
    };
    std::shared_ptr<const Session> session;
    std::shared_ptr<WakeTarget> wake;
    ByteBuffer buffer;
    std::vector<Record> records;
    uint64_t first_number = 0;
    // The records that opened, in order; one short of all names the record
    // that did not, and nothing behind it was tried.
    size_t opened = 0;
    std::atomic<int> state{kQueued};
    // For the ledger, as a seal job's.
    size_t pieces = 0;
    bool on_loop = false;
    int64_t loop_ns = 0;
    int64_t opened_at = 0;

    // On the worker. Once Opened the loop may reuse the job, so the wake
    // target is held apart beforehand.
    void run_on_worker() {
        const std::shared_ptr<WakeTarget> target = wake;
        open();
        target->wake_if_wanted(target->read_wanted, kPollReadable);
    }
    void open() {
        uint8_t* base = const_cast<uint8_t*>(buffer.data());
        size_t count = 0;
        for (Record& r : records) {
            const std::optional<size_t> plain = session->open(first_number + count, ByteView(), base + r.offset, r.length);
            if (!plain || *plain < kFrameHeaderSize) break;
            r.length = *plain;
            ++count;
        }
        opened = count;
        opened_at = steady_now_ns();
        state.store(kOpened, std::memory_order_seq_cst);
    }
};

StreamTransport::StreamTransport(std::unique_ptr<Link> link, bool outbound, const SecurityProvider* security)
    : link_(std::move(link)), outbound_(outbound), security_(security) {
    WorkPool& pool = shared_crypto_pool(-1);
    if (pool.workers() != 0) crypto_pool_ = &pool;
}

StreamTransport::~StreamTransport() {
    // Open jobs still out finish into buffers nobody reads.
    if (wake_ == nullptr) return;
    std::lock_guard<std::mutex> lock(wake_->mutex);
    wake_->waker = nullptr;
}

void StreamTransport::bind(uint64_t connection_id, TransportSink* sink) {
    sink_ = sink;
    connection_id_ = connection_id;
    if (wake_ != nullptr) {
        std::lock_guard<std::mutex> lock(wake_->mutex);
        wake_->connection_id = connection_id;
    }
    link_->bind(connection_id, sink);
}

void StreamTransport::set_waker(Waker waker) {
    if (crypto_pool_ == nullptr || !waker) return;
    if (wake_ == nullptr) wake_ = std::make_shared<WakeTarget>();
    std::lock_guard<std::mutex> lock(wake_->mutex);
    wake_->waker = std::move(waker);
    wake_->connection_id = connection_id_;
}

void StreamTransport::close(CloseReason reason) {
    // A closing connection's last frames go out as far as the link takes
    // them, as they would on the loop thread alone: the jobs in flight are
    // finished (the ones no worker has taken yet, here), the rest sealed here.
    if (!sealing_.empty() && state_ == StreamState::Established) {
        finishing_ = true;
        for (const std::shared_ptr<SealJob>& job : sealing_) {
            if (job->claim()) {
                job->seal();
                continue;
            }
            while (job->state.load(std::memory_order_acquire) != SealJob::kSealed) std::this_thread::yield();
        }
        // The owner has withdrawn the socket from its poller already: no
        // change of interest, only the writes.
        write_out();
    }
    // Nothing more is delivered: jobs still being opened are dropped.
    opening_.clear();
    opening_capacity_ = 0;
    link_->close(reason);
}

bool StreamTransport::fail(CloseReason reason) {
    close_reason_ = reason;
    state_ = StreamState::Closed;
    return false;
}

uint64_t StreamTransport::max_payload() const {
    return session_ ? kMaxPayloadWithoutSeal - session_->overhead() : kMaxPayloadWithoutSeal;
}

uint64_t StreamTransport::buffered_bytes() const {
    return scheduler_.capacity_held() + sealing_capacity_ + output_.capacity_held() + output_.spare_capacity();
}

PathStats StreamTransport::path_stats() {
    PathStats stats = link_->path_stats();
    stats.established = state_ == StreamState::Established;
    stats.queued += output_.pending() + sealing_bytes_ + scheduler_.queued_bytes();
    stats.live_sent = scheduler_.live_queued();
    stats.live_expired = scheduler_.live_expired();
    return stats;
}

bool StreamTransport::start() {
    if (state_ != StreamState::New) return true;
    return begin_handshake();
}

bool StreamTransport::begin_handshake() {
    state_ = StreamState::Handshaking;
    want_write_ = false;
    link_->set_want_write(false);
    handshaker_ = security_->create_handshaker(outbound_ ? HandshakeRole::Initiator : HandshakeRole::Responder);
    handshake_out_.clear();
    if (!handshaker_->start(handshake_out_)) return fail(CloseReason::HandshakeFailed);
    sink_->on_handshake_started();
    if (handshake_out_.empty()) return true;
    append_raw_record(handshake_out_);
    return flush();
}

void StreamTransport::append_raw_record(const Bytes& message) {
    uint8_t* record = output_.reserve(message.size() + kRecordPrefixSize);
    write_record_length(record, static_cast<uint32_t>(message.size()));
    std::copy(message.begin(), message.end(), record + kRecordPrefixSize);
}

bool StreamTransport::on_writable() {
    if (state_ == StreamState::New) {
        if (!link_->is_open()) return connect_failed();
        if (!begin_handshake()) return false;
    }
    return flush();
}

bool StreamTransport::connect_failed() {
    KVEL_DEBUG(kCategory, "Connect over " << transport_kind_name(link_->kind()) << " failed");
    return fail(CloseReason::ConnectFailed);
}

// A refused connect shows as an error on the socket (error and hang-up come
// with its writability) rather than a plain writable event: while the stream
// is still connecting that is the connect's failure, not a reset.
bool StreamTransport::on_error() {
    if (state_ == StreamState::New) return connect_failed();
    return fail(link_->close_reason());
}

bool StreamTransport::on_readable() {
    if (pipelined_receive()) return read_pipelined();
    // A link without a socket is read until it runs dry: nothing would report
    // what a budget left behind.
    const bool watched = is_valid_socket(link_->socket());
    for (int reads = 1;; ++reads) {
        // Before the session exists no record may exceed the handshake cap,
        // so no read needs more room than one such record.
        size_t want = kMaxHandshakeRecord + kRecordPrefixSize;
        if (state_ == StreamState::Established) {
            want = kReadSize;
            if (bytes_needed_ > receive_.size()) {
                want = static_cast<size_t>(std::min<uint64_t>(bytes_needed_ - receive_.size(), kMaxRecordRead));
            }
        }
        auto [space, room] = receive_.prepare(want);
        const LinkResult result = link_->read(MutableByteView(space, room));
        switch (result.status) {
            case LinkStatus::Closed:
                if (process_records()) fail(CloseReason::PeerClosed);
                return false;
            case LinkStatus::Failed:
                return fail(link_->close_reason());
            case LinkStatus::WouldBlock:
                return true;
            case LinkStatus::Ok:
                break;
        }
        receive_.commit(static_cast<size_t>(result.bytes));
        if (!process_records()) return false;
        note_progress();
        if (result.bytes < room) return true;
        if (watched && reads >= kReadsPerEvent) return true;
    }
}

void StreamTransport::note_progress() {
    // Only the record in progress counts: whole records wait for the workers.
    const size_t in_progress = receive_.size() - scan_offset_;
    if (state_ != StreamState::Established || in_progress == 0) {
        progress_at_ns_ = 0;
        return;
    }
    if (progress_at_ns_ == 0 || in_progress >= progress_mark_ + kProgressStep) {
        progress_at_ns_ = steady_now_ns();
        progress_mark_ = in_progress;
    }
}

bool StreamTransport::read_pipelined() {
    const bool watched = is_valid_socket(link_->socket());
    if (!take_opened()) return false;
    int reads = 0;
    for (;;) {
        bool budget_spent = false;
        for (;;) {
            set_reads_paused(ending_.has_value() || (!opening_.empty() && receive_held() >= kOpenAheadMark));
            if (reads_paused_) break;
            if (watched && reads >= kReadsPerEvent) {
                budget_spent = true;
                break;
            }
            ++reads;
            size_t want = kReadSize;
            if (bytes_needed_ > receive_.size()) {
                want = static_cast<size_t>(std::min<uint64_t>(bytes_needed_ - receive_.size(), kMaxRecordRead));
            }
            auto [space, room] = receive_.prepare(want);
            // With records out, a read takes no more than the mark leaves.
            if (!opening_.empty()) room = std::min<size_t>(room, kOpenAheadMark - receive_held());
            const LinkResult result = link_->read(MutableByteView(space, room));
            if (result.status == LinkStatus::Closed) {
                ending_ = CloseReason::PeerClosed;
                break;
            }
            if (result.status == LinkStatus::Failed) return fail(link_->close_reason());
            if (result.status == LinkStatus::WouldBlock) break;
            receive_.commit(static_cast<size_t>(result.bytes));
            split_records();
            note_progress();
            if (scan_offset_ >= kOpenJobBytes) post_open_job();
            if (!take_opened()) return false;
            if (result.bytes < room) break;
        }
        if (!hand_out_pending() || !take_opened()) return false;
        if (opening_.empty()) {
            if (ending_) return fail(*ending_);
            if (reads_paused_) continue;  // delivered down from the mark: read on
            return true;
        }
        // The poller reports what the budget left, and the jobs are looked at then.
        if (budget_spent) return true;
        if (wait_for_front_open()) return true;
        if (!take_opened()) return false;
    }
}

void StreamTransport::split_records() {
    bytes_needed_ = 0;
    while (scan_offset_ < receive_.size()) {
        const uint8_t* at = receive_.data() + scan_offset_;
        const RecordHeader header = read_record_header(at, receive_.size() - scan_offset_);
        if (header.status == RecordStatus::NeedMore) {
            if (header.needed != 0) bytes_needed_ = scan_offset_ + header.needed;
            return;
        }
        if (header.status == RecordStatus::TooLarge) {
            // Ends the stream once the records before it are delivered.
            ending_ = CloseReason::ProtocolError;
            return;
        }
        if (next_open_ == nullptr) {
            if (spare_open_jobs_.empty()) {
                next_open_ = std::make_shared<OpenJob>();
                next_open_->session = session_;
                next_open_->wake = wake_;
            } else {
                next_open_ = std::move(spare_open_jobs_.back());
                spare_open_jobs_.pop_back();
            }
        }
        next_open_->records.push_back({scan_offset_ + static_cast<size_t>(header.body.data() - at), header.body.size()});
        scan_offset_ += static_cast<size_t>(header.occupies);
        progress_at_ns_ = 0;
    }
}

bool StreamTransport::hand_out_pending() {
    if (scan_offset_ == 0) return true;
    if (opening_.empty() && scan_offset_ < kOpenJobBytes) {
        // A few records with nothing ahead (a ping, a reply) are opened here:
        // a worker's wake-up would cost them more than the open.
        next_open_->records.clear();
        scan_offset_ = 0;
        const bool ok = process_records();
        note_progress();
        return ok;
    }
    post_open_job();
    return true;
}

void StreamTransport::post_open_job() {
    std::shared_ptr<OpenJob> job = std::move(next_open_);
    job->first_number = receive_number_;
    receive_number_ += job->records.size();
    // The job takes the buffer with its records; the record in progress
    // behind them, if any, moves to the job's old (empty) buffer.
    std::swap(job->buffer, receive_);
    const size_t tail = job->buffer.size() - scan_offset_;
    if (tail != 0) {
        auto [space, room] = receive_.prepare(tail);
        std::copy_n(job->buffer.data() + scan_offset_, tail, space);
        receive_.commit(tail);
    }
    job->pieces = scan_offset_ / kLedgerPiece + 1;
    bytes_needed_ = bytes_needed_ > scan_offset_ ? bytes_needed_ - scan_offset_ : 0;
    scan_offset_ = 0;
    opening_capacity_ += job->buffer.capacity();
    opening_.push_back(job);
    // While the workers cost the loop more than they save it, the job is
    // opened here, and still delivered behind the ones before it.
    const int64_t start = steady_now_ns();
    job->on_loop = open_ledger_.take_inline();
    if (job->on_loop) {
        job->open();
    } else {
        ++open_jobs_posted_;
        crypto_pool_->post([job] { job->run_on_worker(); });
    }
    job->loop_ns = steady_now_ns() - start;
}

void StreamTransport::book(WorkPool::Ledger& ledger, size_t pieces, bool on_loop, int64_t loop_ns, int64_t done_at,
                           int64_t& wanted_at) {
    if (on_loop) {
        ledger.book(pieces, loop_ns, 0, 0);
    } else {
        // Only the time the loop wanted the job and it was not done yet is
        // lost: meanwhile the loop may have served other streams.
        const int64_t waited = wanted_at != 0 ? std::max<int64_t>(0, done_at - wanted_at) : 0;
        ledger.book(0, 0, pieces, loop_ns + waited);
    }
    wanted_at = 0;
}

bool StreamTransport::take_opened() {
    while (!opening_.empty() && opening_.front()->state.load(std::memory_order_acquire) == OpenJob::kOpened) {
        std::shared_ptr<OpenJob> job = std::move(opening_.front());
        opening_.pop_front();
        opening_capacity_ -= job->buffer.capacity();
        book(open_ledger_, job->pieces, job->on_loop, job->loop_ns, job->opened_at, open_wanted_at_);
        const uint8_t* base = job->buffer.data();
        for (size_t i = 0; i < job->opened; ++i) {
            const OpenJob::Record& r = job->records[i];
            const std::optional<Frame> frame = read_frame_header(ByteView(base + r.offset, r.length));
            // False means the connection is closing already; it keeps its own reason.
            if (!sink_->on_frame(*frame)) return false;
        }
        if (job->opened != job->records.size()) return fail(CloseReason::ProtocolError);
        // Opened by its worker, which touches nothing of it any more.
        if (spare_open_jobs_.size() < kSpareJobs && job->buffer.capacity() <= kOpenAheadMark) {
            job->records.clear();
            job->buffer.consume(job->buffer.size());
            job->state.store(OpenJob::kQueued, std::memory_order_relaxed);
            spare_open_jobs_.push_back(std::move(job));
        }
    }
    return true;
}

bool StreamTransport::wait_for_front_open() {
    wake_->read_wanted.store(true, std::memory_order_seq_cst);
    if (opening_.front()->state.load(std::memory_order_seq_cst) != OpenJob::kOpened) {
        if (open_wanted_at_ == 0) open_wanted_at_ = steady_now_ns();
        return true;
    }
    wake_->read_wanted.store(false, std::memory_order_relaxed);
    return false;
}

void StreamTransport::set_reads_paused(bool paused) {
    if (paused == reads_paused_) return;
    reads_paused_ = paused;
    link_->set_want_read(!paused);
}

bool StreamTransport::check_progress(int64_t now_ns) {
    if (state_ != StreamState::Established || progress_at_ns_ == 0) return true;
    if (now_ns - progress_at_ns_ <= stall_timeout_ns_) return true;
    return fail(CloseReason::IdleTimeout);
}

bool StreamTransport::process_records() {
    bytes_needed_ = 0;
    while (!receive_.empty()) {
        // Without a session nobody has proved anything yet: a prefix larger
        // than any handshake message ends the link before its body is kept.
        if (session_ == nullptr && receive_.size() >= kRecordPrefixSize &&
            prefix_length(receive_.data()) > kMaxHandshakeRecord) {
            return fail(CloseReason::HandshakeFailed);
        }
        const RecordHeader header = read_record_header(receive_.data(), receive_.size());
        if (header.status == RecordStatus::NeedMore) {
            bytes_needed_ = header.needed;
            return true;
        }
        if (header.status == RecordStatus::TooLarge) return fail(CloseReason::ProtocolError);
        // The buffer is ours: records are opened in place.
        uint8_t* body = const_cast<uint8_t*>(header.body.data());
        const bool ok = handle_record(body, header.body.size());
        receive_.consume(static_cast<size_t>(header.occupies));
        progress_at_ns_ = 0;  // the next record's clock starts when its first bytes are kept
        if (!ok) return false;
    }
    return true;
}

bool StreamTransport::handle_record(uint8_t* body, size_t length) {
    if (state_ == StreamState::Handshaking) return handle_handshake_message(ByteView(body, length));
    if (session_ == nullptr) return fail(CloseReason::ProtocolError);
    const std::optional<size_t> opened = session_->open(receive_number_++, ByteView(), body, length);
    if (!opened || *opened < kFrameHeaderSize) return fail(CloseReason::ProtocolError);
    const std::optional<Frame> frame = read_frame_header(ByteView(body, *opened));
    // False means the connection is closing already; it keeps its own reason.
    return sink_->on_frame(*frame);
}

bool StreamTransport::handle_handshake_message(ByteView message) {
    handshake_out_.clear();
    HandshakeResult result = handshaker_->on_message(message, handshake_out_);
    if (result.status == HandshakeStatus::Failed) return fail(CloseReason::HandshakeFailed);
    if (!handshake_out_.empty()) {
        append_raw_record(handshake_out_);
        if (!flush()) return false;
    }
    if (result.status == HandshakeStatus::Done) {
        session_ = std::shared_ptr<Session>(std::move(result.session));
        handshaker_.reset();
        scheduler_.set_overhead(session_->overhead());
        state_ = StreamState::Established;
        sink_->on_established(result.peer);
    }
    return true;
}

bool StreamTransport::send(FrameWord word, ByteView data, uint64_t deadline, uint64_t message_id,
                           uint8_t priority) {
    if (seals_at_once(data.size(), deadline)) {
        seal_at_once(word, data);
        return write_pending();
    }
    scheduler_.enqueue(word, data, deadline, message_id, priority);
    if (!want_write_ && output_.pending() + sealing_bytes_ + scheduler_.queued_bytes() >= kRefillMark)
        return write_pending();
    return true;
}

bool StreamTransport::seals_at_once(size_t payload, uint64_t deadline) const {
    // Queued, the frame would be the first and only one the write this send
    // starts seals, on this thread: nothing waits ahead of it or may still
    // overtake it, and the output has room below the mark.
    const uint64_t length = kFrameHeaderSize + payload;
    return deadline == 0 && length > SendScheduler::kSmallFrameLimit && session_ != nullptr && !pipelined() &&
           sealing_.empty() && !want_write_ && scheduler_.queued_frames() == 0 && output_.pending() < kRefillMark &&
           output_.pending() + length >= kRefillMark;
}

void StreamTransport::seal_at_once(FrameWord word, ByteView data) {
    // The record the scheduler would have made of it, sealed straight from
    // the caller's bytes: the copy into a queue buffer is folded into the seal.
    const size_t length = kFrameHeaderSize + data.size();
    const size_t sealed = length + session_->overhead();
    SendBuffer buffer = take_large_buffer(kRecordPrefixSize + sealed);
    buffer.resize(kRecordPrefixSize + sealed);
    write_record_length(buffer.data(), static_cast<uint32_t>(sealed));
    write_frame_header(buffer.data() + kRecordPrefixSize, word);
    const AeadGather payload{kFrameHeaderSize, data.data(), data.size()};
    PacketSeal packet{send_number_++, ByteView(), buffer.data() + kRecordPrefixSize, length};
    packet.gathers = &payload;
    packet.gather_count = 1;
    session_->seal_packets(&packet, 1);
    output_.append(std::move(buffer));
}

bool StreamTransport::flush() {
    if (!write_pending()) return false;
    for (const SendReport& report : scheduler_.take_reports()) sink_->on_send_report(report);
    return true;
}

void StreamTransport::refill(uint64_t now) {
    take_sealed();
    if (pipelined()) {
        start_seal_jobs(now);
        return;
    }
    if (!sealing_.empty()) return;  // nothing may overtake a job in flight
    while (session_ && output_.pending() < kRefillMark) {
        if (!scheduler_.pop_into(*session_, send_number_, output_, now)) break;
        ++send_number_;
    }
}

void StreamTransport::start_seal_jobs(uint64_t now) {
    while (session_ && scheduler_.queued_frames() != 0 && output_.pending() + sealing_bytes_ < kSealAheadMark) {
        std::shared_ptr<SealJob> job;
        if (spare_jobs_.empty()) {
            job = std::make_shared<SealJob>();
            job->records.set_chunk_size(kSealJobChunk);
            job->session = session_;
            job->wake = wake_;
        } else {
            job = std::move(spare_jobs_.back());
            spare_jobs_.pop_back();
            job->state.store(SealJob::kQueued, std::memory_order_relaxed);
            job->unsealed.clear();
        }
        while (job->records.pending() < kSealJobBytes &&
               scheduler_.pop_into(*session_, send_number_, job->records, now, &job->unsealed)) {
            ++send_number_;
        }
        if (job->unsealed.empty()) {  // every frame left had expired
            spare_jobs_.push_back(std::move(job));
            return;
        }
        // A short burst with nothing ahead of it (a ping, a reply) is sealed
        // here: a worker's wake-up would cost it more than the seal.
        if (sealing_.empty() && job->records.pending() < kSealJobBytes) {
            job->seal();
            output_.splice(job->records);
            spare_jobs_.push_back(std::move(job));
            return;
        }
        sealing_bytes_ += job->records.pending();
        sealing_capacity_ += job->records.capacity_held();
        job->pieces = job->records.pending() / kLedgerPiece + 1;
        sealing_.push_back(job);
        // While the workers cost the loop more than they save it, the job is
        // sealed here, and still written behind the ones before it.
        const int64_t start = steady_now_ns();
        job->on_loop = seal_ledger_.take_inline() && job->claim();
        if (job->on_loop) {
            job->seal();
        } else {
            ++seal_jobs_posted_;
            crypto_pool_->post([job] { job->run_on_worker(); });
        }
        job->loop_ns = steady_now_ns() - start;
    }
}

void StreamTransport::take_sealed() {
    while (!sealing_.empty() && sealing_.front()->state.load(std::memory_order_acquire) == SealJob::kSealed) {
        SealJob& job = *sealing_.front();
        book(seal_ledger_, job.pieces, job.on_loop, job.loop_ns, job.sealed_at, seal_wanted_at_);
        sealing_bytes_ -= job.records.pending();
        sealing_capacity_ -= job.records.capacity_held();
        output_.splice(job.records);
        // Sealed by its worker, which touches nothing of it any more (a job
        // the close sealed itself may still have a task queued: not reused).
        if (!finishing_ && spare_jobs_.size() < kSpareJobs) spare_jobs_.push_back(std::move(sealing_.front()));
        sealing_.pop_front();
    }
}

bool StreamTransport::wait_for_front_seal() {
    wake_->wanted.store(true, std::memory_order_seq_cst);
    if (sealing_.front()->state.load(std::memory_order_seq_cst) != SealJob::kSealed) {
        if (seal_wanted_at_ == 0) seal_wanted_at_ = steady_now_ns();
        return true;
    }
    wake_->wanted.store(false, std::memory_order_relaxed);
    return false;
}

bool StreamTransport::write_pending() {
    if (!write_out()) return false;
    const bool want = output_.pending() != 0;
    if (want != want_write_) {
        want_write_ = want;
        link_->set_want_write(want);
    }
    return true;
}

bool StreamTransport::write_out() {
    const uint64_t now = scheduler_.live_outstanding() != 0 ? static_cast<uint64_t>(steady_now_ns()) : 0;
    ByteView pieces[kMaxPiecesPerWrite];
    for (;;) {
        refill(now);
        if (output_.pending() == 0) {
            // Nothing sealed to write: a worker wakes the loop for the rest.
            if (sealing_.empty() || wait_for_front_seal()) break;
            continue;
        }
        const size_t count = output_.gather(pieces, kMaxPiecesPerWrite, kMaxBytesPerWrite);
        const LinkResult result = link_->write(pieces, count);
        if (result.status == LinkStatus::Ok) {
            output_.consume(static_cast<size_t>(result.bytes));
            continue;
        }
        if (result.status == LinkStatus::WouldBlock) return true;
        return fail(link_->close_reason());
    }
    return true;
}

}  // namespace libkvel
