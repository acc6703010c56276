#pragma once

#include "libkvel/core/byte_buffer.h"
#include "libkvel/core/work_pool.h"
#include "libkvel/net/output_buffer.h"
#include "libkvel/net/send_scheduler.h"
#include "libkvel/net/transport.h"
#include "libkvel/security/security.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

namespace libkvel {

enum class StreamState : int32_t {
    New = 0,          // created; a dialed stream may still be connecting
    Handshaking = 1,
    Established = 2,
    Closed = 3,
};

// The transport of a reliable byte stream (a TCP socket, a relay circuit):
// the security handshake as raw length-prefixed records, then one sealed
// frame per record. Frames wait in a SendScheduler; sealed records in an
// OutputBuffer until one gathered write takes them. Used by one reactor
// thread; takes no lock. See Transport for the calling rules.
//
// With crypto workers and a waker, an established stream seals on the
// workers while its loop writes: records are numbered and framed on the loop
// into seal jobs of their own buffers, a worker seals each job and wakes the
// loop, and the loop moves finished jobs to the output strictly in record
// order. The loop never waits for a seal, except when the stream is closed
// with records still being sealed (they are finished and written as far as
// the link takes, as they would have been without workers).
//
// Received records are opened on the workers the same way: the loop reads,
// splits the stream into records, numbers them and hands them out in open
// jobs that own their buffer; a worker opens a job and wakes the loop, which
// delivers the opened records strictly in record order and never waits for
// an open. What has been read and not yet delivered stays under
// kOpenAheadMark: at the mark the loop stops reading (and stops watching the
// socket for it) until a worker's wake-up lets it deliver. A record that does
// not open ends the stream after the records before it, as it would inline;
// the ones behind it are dropped unopened or unread.
//
// Each side keeps a ledger of what its jobs cost the loop (posting them, and
// waiting for the front one while nothing else was left) against what
// sealing or opening them itself would have: while the workers do not pay,
// the next jobs are sealed or opened on the loop, in the same line.
class StreamTransport final : public Transport {
public:
    // The largest record body a stream may carry before it is established:
    // room for every honest handshake message (Noise's are 32, 96 and 64
    // bytes, the largest any provider accepts about 352; the plaintext hello
    // is 2 + label + 32), so that nobody who can reach the port makes this
    // side buffer more than about 1 KiB per connection before proving anything.
    static constexpr uint32_t kMaxHandshakeRecord = 1024;
    // Reads per readable event on a link with a socket: the poller is
    // level-triggered and reports what is left in the next pass, so one fast
    // peer cannot keep the loop from everyone else.
    static constexpr int kReadsPerEvent = 16;
    // An established stream's record in progress must gain this many bytes
    // (or end) within the stall timeout, or the link closes as IdleTimeout: a
    // peer trickling a large record would otherwise pin its buffer for good.
    static constexpr uint64_t kProgressStep = 65536;
    static constexpr int64_t kDefaultStallTimeoutNs = 30'000'000'000;
    // The output is refilled only up to this much, so an urgent frame waits
    // behind at most this much sealed data.
    static constexpr uint64_t kRefillMark = 65536;
    // With crypto workers: records framed ahead, sealed or being sealed, up
    // to this much (one batch written while the next is sealed), in jobs of
    // at least kSealJobBytes unless the queue runs out first.
    static constexpr uint64_t kSealAheadMark = 4 * kRefillMark;
    static constexpr uint64_t kSealJobBytes = 32768;
    // With crypto workers: what is held of bytes read and not yet delivered
    // (the whole buffers of the open jobs out, and what the loop has read),
    // and the size from which whole records waiting in the receive buffer go
    // out as a job at once. Fewer, with nothing being opened, are opened on
    // the loop: a ping waits for no worker. The mark counts the jobs' buffers
    // whole, slack included, so it sits above the seal side's to keep as
    // many records being opened.
    static constexpr uint64_t kOpenAheadMark = 2 * kSealAheadMark;
    static constexpr uint64_t kOpenJobBytes = kSealJobBytes;
    // How a worker asks the owner's loop, from the worker's thread, to call
    // on_writable (kPollWritable: a seal finished) or on_readable
    // (kPollReadable: an open finished) again for `connection_id`.
    using Waker = std::function<void(uint64_t connection_id, uint32_t poll_flags)>;
    static constexpr size_t kMaxPiecesPerWrite = 256;
    static constexpr size_t kMaxBytesPerWrite = 1048576;

    // Takes the link over. `security` is not owned and outlives the transport.
    StreamTransport(std::unique_ptr<Link> link, bool outbound, const SecurityProvider* security);
    ~StreamTransport() override;

    TransportKind kind() const override { return link_->kind(); }
    SOCKET socket() const override { return link_->socket(); }
    std::optional<Address> remote_address() const override { return link_->remote_address(); }
    bool encrypted() const override { return session_ != nullptr && session_->encrypted(); }
    void bind(uint64_t connection_id, TransportSink* sink) override;
    bool start() override;
    bool on_readable() override;
    bool on_writable() override;
    bool on_error() override;
    CloseReason close_reason() const override { return close_reason_; }
    uint64_t max_payload() const override;
    bool send(FrameWord word, ByteView data, uint64_t deadline, uint64_t message_id, uint8_t priority) override;
    bool flush() override;
    uint64_t buffered_bytes() const override;
    PathStats path_stats() override;
    void set_peer_rate(uint64_t) override {}
    void sweep() override { receive_.trim(); }
    bool check_progress(int64_t now_ns) override;
    void close(CloseReason reason) override;

    // Before start, on the loop thread. Without a waker (or without crypto
    // workers) every record is sealed on the loop thread as it is framed.
    // The waker is dropped, under a lock, when the transport is destroyed:
    // a worker still sealing then calls nothing.
    void set_waker(Waker waker);
    // Before use: how long a record in progress may go without kProgressStep
    // more bytes.
    void set_stall_timeout(int64_t ns) { stall_timeout_ns_ = ns; }
    StreamState state() const { return state_; }
    // For tests: the receive buffer's capacity and the record numbers in use.
    size_t receive_capacity() const { return receive_.capacity(); }
    uint64_t send_record_number() const { return send_number_; }
    uint64_t receive_record_number() const { return receive_number_; }
    // For tests: seal jobs handed to the workers and not yet moved to the output.
    size_t seal_jobs_in_flight() const { return sealing_.size(); }
    // For tests: open jobs handed to the workers and not yet delivered, what
    // is held against kOpenAheadMark, and whether reads rest at the mark.
    size_t open_jobs_in_flight() const { return opening_.size(); }
    // For tests: open jobs ever handed to the workers; a fast worker can
    // finish each before the loop looks at what is in flight.
    uint64_t open_jobs_posted() const { return open_jobs_posted_; }
    // For tests: seal jobs ever handed to the workers.
    uint64_t seal_jobs_posted() const { return seal_jobs_posted_; }
    uint64_t receive_held() const { return opening_capacity_ + receive_.size(); }
    bool reads_paused() const { return reads_paused_; }

private:
    bool begin_handshake();
    bool connect_failed();
    bool fail(CloseReason reason);
    bool process_records();
    // The pipelined read: records split off and handed to the workers.
    bool read_pipelined();
    bool pipelined_receive() const {
        return crypto_pool_ != nullptr && wake_ != nullptr && state_ == StreamState::Established;
    }
    // Takes the whole records behind scan_offset_ into the next open job.
    void split_records();
    // Hands the pending records out in one job, or opens them here when
    // nothing is being opened and they are few.
    bool hand_out_pending();
    void post_open_job();
    // Delivers the opened jobs at the front of the line, in order.
    bool take_opened();
    // Asks a worker to wake the loop once the front job is opened; false
    // when it was opened already.
    bool wait_for_front_open();
    void set_reads_paused(bool paused);
    void note_progress();
    bool handle_record(uint8_t* body, size_t length);
    bool handle_handshake_message(ByteView message);
    void append_raw_record(const Bytes& message);
    bool write_pending();
    // Whether a frame of `payload` bytes sent now is sealed at once into the
    // output (seal_at_once) rather than queued: only where queueing it would
    // seal it next, in this same send.
    bool seals_at_once(size_t payload, uint64_t deadline) const;
    void seal_at_once(FrameWord word, ByteView data);
    // Writes until the link would block or nothing sealed is left.
    bool write_out();
    bool pipelined() const { return crypto_pool_ != nullptr && wake_ != nullptr && !finishing_; }
    // Frames the next records into the output, sealed on the loop thread, or
    // into seal jobs for the workers.
    void refill(uint64_t now);
    void start_seal_jobs(uint64_t now);
    // Moves the sealed jobs at the front of the line to the output.
    void take_sealed();
    // Asks a worker to wake the loop once the front job is sealed; false
    // when it was sealed already, so the caller goes on at once.
    bool wait_for_front_seal();
    // Books a job taken back in its ledger: what the loop spent on it, and
    // (for a job a worker had) how long the loop waited for it since
    // `wanted_at`, which is then cleared.
    static void book(WorkPool::Ledger& ledger, size_t pieces, bool on_loop, int64_t loop_ns, int64_t done_at,
                     int64_t& wanted_at);

    std::unique_ptr<Link> link_;
    const bool outbound_;
    const SecurityProvider* const security_;
    TransportSink* sink_ = nullptr;
    StreamState state_ = StreamState::New;
    CloseReason close_reason_ = CloseReason::PeerClosed;
    std::unique_ptr<Handshaker> handshaker_;
    // Shared with the seal jobs in flight, which may outlive the transport.
    std::shared_ptr<Session> session_;
    uint64_t send_number_ = 0;
    uint64_t receive_number_ = 0;
    uint64_t open_jobs_posted_ = 0;
    uint64_t seal_jobs_posted_ = 0;
    ByteBuffer receive_{0};
    uint64_t bytes_needed_ = 0;
    // When the record in progress last gained kProgressStep (0: none in
    // progress), and how many bytes were buffered then.
    int64_t progress_at_ns_ = 0;
    size_t progress_mark_ = 0;
    int64_t stall_timeout_ns_ = kDefaultStallTimeoutNs;
    SendScheduler scheduler_;
    OutputBuffer output_;
    // The process's crypto pool (TB_CRYPTO_WORKERS sizes it, off by
    // default); null when it has no workers: each record is sealed as it is framed.
    WorkPool* crypto_pool_ = nullptr;
    struct SealJob;
    struct WakeTarget;
    std::shared_ptr<WakeTarget> wake_;
    uint64_t connection_id_ = 0;
    // Handed to the workers, oldest (lowest record numbers) first.
    std::deque<std::shared_ptr<SealJob>> sealing_;
    // Sealed jobs taken back, kept so that a steady stream allocates no job.
    static constexpr size_t kSpareJobs = 8;
    static constexpr size_t kSealJobChunk = 16384;
    std::vector<std::shared_ptr<SealJob>> spare_jobs_;
    // Whether the workers pay for this stream's seal jobs (and open jobs):
    // on a loaded machine waking one costs the loop more than the seal. A
    // job that goes to them costs the loop its post() and, when the loop
    // had nothing else to write (deliver), the wait for it since then.
    WorkPool::Ledger seal_ledger_;
    WorkPool::Ledger open_ledger_;
    int64_t seal_wanted_at_ = 0;
    int64_t open_wanted_at_ = 0;
    uint64_t sealing_bytes_ = 0;
    uint64_t sealing_capacity_ = 0;
    struct OpenJob;
    // Handed to the workers, oldest first.
    std::deque<std::shared_ptr<OpenJob>> opening_;
    std::vector<std::shared_ptr<OpenJob>> spare_open_jobs_;
    // The job the pending records go out in; its records name them.
    std::shared_ptr<OpenJob> next_open_;
    // receive_[0, scan_offset_) holds the pending records, whole.
    size_t scan_offset_ = 0;
    uint64_t opening_capacity_ = 0;
    bool reads_paused_ = false;
    // How the stream ends once every record before the end is delivered:
    // the peer ended it, or sent a length no record may have.
    std::optional<CloseReason> ending_;
    // Set by close: what is left is sealed here and written at once.
    bool finishing_ = false;
    bool want_write_ = false;
    Bytes handshake_out_;
};

}  // namespace libkvel
