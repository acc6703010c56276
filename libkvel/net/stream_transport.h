#pragma once

#include "libkvel/core/byte_buffer.h"
#include "libkvel/core/work_pool.h"
#include "libkvel/net/output_buffer.h"
#include "libkvel/net/send_scheduler.h"
#include "libkvel/net/transport.h"
#include "libkvel/security/security.h"

#include <cstdint>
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
    void close(CloseReason reason) override { link_->close(reason); }

    // Before use: how long a record in progress may go without kProgressStep
    // more bytes.
    void set_stall_timeout(int64_t ns) { stall_timeout_ns_ = ns; }
    StreamState state() const { return state_; }
    // For tests: the receive buffer's capacity and the record numbers in use.
    size_t receive_capacity() const { return receive_.capacity(); }
    uint64_t send_record_number() const { return send_number_; }
    uint64_t receive_record_number() const { return receive_number_; }

private:
    bool begin_handshake();
    bool connect_failed();
    bool fail(CloseReason reason);
    bool process_records();
    void note_progress();
    bool handle_record(uint8_t* body, size_t length);
    bool handle_handshake_message(ByteView message);
    void append_raw_record(const Bytes& message);
    bool write_pending();
    // Seals the records pop_into left unsealed, over the crypto pool.
    void seal_unsealed();

    std::unique_ptr<Link> link_;
    const bool outbound_;
    const SecurityProvider* const security_;
    TransportSink* sink_ = nullptr;
    StreamState state_ = StreamState::New;
    CloseReason close_reason_ = CloseReason::PeerClosed;
    std::unique_ptr<Handshaker> handshaker_;
    std::unique_ptr<Session> session_;
    uint64_t send_number_ = 0;
    uint64_t receive_number_ = 0;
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
    std::vector<UnsealedRecord> unsealed_;
    bool want_write_ = false;
    Bytes handshake_out_;
};

}  // namespace libkvel
