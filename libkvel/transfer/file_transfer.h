#pragma once

// The file-transfer node service: offers files to a peer and streams them in
// chunks under a window of unacknowledged bytes, and receives a peer's files
// into temporary part files, hashing them as they arrive, verifying each
// against the sender's SHA-256 and moving it into place.
//
// Where it lives: file_transfer.cpp (the service object, messages in, the
// sending side, the timer), file_transfer_receive.cpp (offers received,
// answers, chunks, writing, verifying and placing) and file_placement.h
// (part files and placing on Linux, without following links).

#include "libkvel/core/file_util.h"
#include "libkvel/crypto/peer_id.h"
#include "libkvel/crypto/sha256.h"
#include "libkvel/node/peer_network.h"
#include "libkvel/node/subsystem.h"
#include "libkvel/transfer/file_placement.h"
#include "libkvel/transfer/transfer_message.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace libkvel {

struct FileTransferConfig {
    uint32_t chunk_size = 65536;  // most data bytes in one chunk
    uint32_t window = 4194304;    // most bytes sent and not yet acknowledged
    uint32_t ack_step = 262144;   // the receiver acknowledges at the latest after this many written bytes
    uint32_t idle_timeout_s = 60;   // 0: none
    uint32_t offer_timeout_s = 30;  // an offer left unanswered; 0: none
    uint32_t sender_threads = 4;    // at least 1 runs
    uint32_t writer_threads = 4;    // at least 1 runs
    bool verify = true;             // compare each received file's SHA-256 with the sender's
    std::string temp_dir;           // folder of the ".part" files of incoming transfers
};

class FileTransfer final : public Subsystem {
public:
    enum class State : uint32_t { Offered = 0, Active = 1, Paused = 2, Completed = 3, Failed = 4, Cancelled = 5 };
    enum class Direction : uint32_t { Sending = 0, Receiving = 1 };
    using ManifestEntry = transfer::ManifestEntry;

    struct Offer {
        PeerId peer;
        uint64_t id = 0;
        std::string name;
        uint64_t total_size = 0;
        bool is_directory = false;
        std::vector<ManifestEntry> files;
    };

    struct Progress {
        uint64_t id = 0;
        PeerId peer;
        Direction direction = Direction::Sending;
        State state = State::Offered;
        uint64_t bytes_done = 0;
        uint64_t bytes_total = 0;
        uint32_t files_done = 0;
        uint32_t file_count = 0;
        double rate = 0;
        double average_rate = 0;
        int64_t elapsed_ms = 0;
        int64_t eta_ms = 0;
    };

    // A peer may hold this many incoming transfers (offered or running) at
    // once; further offers are refused, so offers cannot buy memory without
    // end.
    static constexpr size_t kMaxIncomingPerPeer = 64;
    // An offer travels in one frame of at most this many bytes; the
    // offers one peer has open may together hold at most kMaxHeldOfferBytes
    // and kMaxHeldEntries manifest entries.
    static constexpr size_t kMaxOfferBytes = 1u << 20;
    static constexpr size_t kMaxHeldOfferBytes = 4u << 20;
    static constexpr size_t kMaxHeldEntries = 65536;
    // What the incoming transfers of all peers together may hold, counting
    // each offer's bytes and kEntryCost per manifest entry (what an entry
    // costs besides its path): many peers cannot together buy what one may
    // not, and offers past it are refused.
    static constexpr size_t kEntryCost = 256;
    static constexpr size_t kMaxHeldManifestBytes = 32u << 20;

    explicit FileTransfer(FileTransferConfig config);
    ~FileTransfer() override;
    FileTransfer(const FileTransfer&) = delete;
    FileTransfer& operator=(const FileTransfer&) = delete;

    void attach(NodeContext& context) override;
    // Idempotent; stop must not be called from the service's own threads or
    // callbacks.
    void start() override;
    void stop() override;

    // Offers one regular file; the transfer id, or 0 when the path cannot be
    // offered. Any thread.
    uint64_t send_file(const PeerId& peer, const std::string& path);
    // Offers every regular file under folder (relative paths with '/',
    // sorted); 0 when the folder cannot be read or a path or the manifest
    // is too long for an offer. Any thread.
    uint64_t send_directory(const PeerId& peer, const std::string& folder);
    // Ends our side of one transfer with the peer and tells the peer which
    // one it was; true when a running transfer was cancelled. Any thread.
    bool cancel(const PeerId& peer, uint64_t id, Direction direction);
    // Answers an offer: destination is the file of a single-file offer or
    // the folder of a directory offer; a non-empty partial is the temporary
    // file to use, whose shorter prefix of the first file is resumed. False
    // when there is no such offer or it was answered already; false too,
    // with the offer refused, when a manifest path would leave the
    // destination or lie in temp_dir, or the partial is a symbolic link.
    // Any thread.
    bool accept(const PeerId& peer, uint64_t id, const std::string& destination, const std::string& partial = {});
    void reject(const PeerId& peer, uint64_t id);

    // Assign before start. on_offer runs on a reactor thread; the others on
    // reactor, pool or timer threads or the caller of cancel. No lock of the
    // service is held while they run.
    std::function<void(const Offer&)> on_offer;
    std::function<void(const Progress&)> on_progress;
    std::function<void(const PeerId& peer, uint64_t id, bool ok, const std::string& path)> on_complete;

    // The frame handler's work; reactor threads (public for tests that play
    // a peer without a node).
    void on_message(const PeerId& peer, ByteView payload);
    void on_peer_closed(const PeerId& peer);

private:
    using Clock = std::chrono::steady_clock;

    struct RateMeter {
        Clock::time_point start{};
        Clock::time_point last{};
        uint64_t bytes_at_last = 0;
        double rate = 0;
        bool started = false;
        void update(uint64_t bytes, Clock::time_point now);
        void fill(Progress& progress, Clock::time_point now) const;
        // Takes progress.bytes_done as a sample now and fills the figures.
        Progress sample(Progress progress);
    };

    struct Outgoing {
        uint64_t id = 0;
        PeerId peer;
        std::string name;
        std::string path;
        bool is_directory = false;
        std::vector<ManifestEntry> files;
        std::vector<std::string> local_paths;
        uint64_t total = 0;

        std::mutex lock;
        std::condition_variable wake;
        uint64_t file_index = 0;
        uint64_t offset = 0;
        int64_t hashed_index = -1;
        uint64_t sent = 0;
        uint64_t acked = 0;
        uint32_t files_done = 0;
        State state = State::Offered;
        bool pumping = false;
        bool rerun = false;
        // The sending loop left the transfer with its window full; the Ack
        // that opens it schedules the transfer again.
        bool parked = false;
        // A sender thread has taken the transfer up; until then its idle
        // clock does not run, for the wait is ours, not the peer's.
        bool pumped = false;
        bool finished = false;
        Sha256 digest{};
        Clock::time_point last_activity{};
        RateMeter meter;
    };

    struct IncomingFile {
        std::string path;
        uint64_t size = 0;
        std::string destination;
        // Where it is placed: the folder the caller named, the folder below
        // it (resolved without following links) and the name there.
        std::string folder;
        std::string below;
        std::string name;
        std::string temp_path;
        uint64_t received = 0;
        uint64_t written = 0;
        uint64_t resume = 0;
        bool keep_partial = false;
        bool created = false;
        bool placed = false;
    };

    struct WriteJob {
        uint32_t file_index = 0;
        uint64_t offset = 0;
        Bytes data;
        bool is_end = false;
        std::array<uint8_t, 32> sha256{};
    };

    struct Incoming {
        // Deletes the temporary files it made and did not place, unless the
        // caller supplied them.
        ~Incoming();

        uint64_t id = 0;
        PeerId peer;
        std::string name;
        bool is_directory = false;
        uint64_t total = 0;
        uint64_t offer_bytes = 0;  // the offer's size, counted against its peer's budget
        std::string destination;
        std::vector<IncomingFile> files;

        std::mutex lock;
        uint64_t next_index = 0;
        uint64_t done = 0;
        uint64_t acked = 0;
        // Chunk bytes taken from the peer and not yet written: bounded, so a
        // sender that ignores acknowledgements cannot fill memory.
        uint64_t unwritten = 0;
        uint32_t files_placed = 0;
        State state = State::Offered;
        bool finished = false;
        Clock::time_point last_activity{};
        RateMeter meter;
        std::deque<WriteJob> jobs;
        bool scheduled = false;
        // Writer side: only the thread draining the transfer touches these.
        std::optional<transfer::PartFile> part;
        int64_t open_index = -1;
        int32_t hashed_index = -1;
        Sha256 digest{};
    };

    using OutgoingPtr = std::shared_ptr<Outgoing>;
    using IncomingPtr = std::shared_ptr<Incoming>;

    // A Cancel, Pause or Resume on one side's state; true when it resumed.
    static bool apply_control(State& state, Clock::time_point& last_activity, transfer::MessageKind kind);

    // Sending side (file_transfer.cpp).
    uint64_t offer(const OutgoingPtr& transfer);
    OutgoingPtr find_outgoing(const PeerId& peer, uint64_t id);
    void on_answer(const PeerId& peer, const transfer::AnswerMessage& answer);
    void on_ack(const PeerId& peer, const transfer::AckMessage& ack);
    void on_outgoing_control(const OutgoingPtr& transfer, transfer::MessageKind kind);
    void schedule_send(uint64_t id);
    void sender_loop();
    void pump(Outgoing& transfer);
    // False when the loop must leave the transfer.
    bool wait_until_sendable(Outgoing& transfer);
    void finish_outgoing(const OutgoingPtr& transfer, bool ok);
    void report_outgoing(Outgoing& transfer);
    void on_timer();
    void on_writable(const PeerId& peer);

    // Receiving side (file_transfer_receive.cpp).
    // Whether a peer holding these transfers may open one more of this size.
    static bool peer_can_hold(const std::unordered_map<uint64_t, IncomingPtr>& held, uint64_t bytes, size_t entries);
    static uint64_t manifest_cost(uint64_t offer_bytes, size_t entries);
    // Takes (peer, id) out of the incoming table and its cost out of the
    // total; the caller holds the table lock. The transfer, or null.
    IncomingPtr remove_incoming_locked(const PeerId& peer, uint64_t id, const Incoming* only = nullptr);
    void check_offer(const PeerId& peer, transfer::OfferMessage offer);
    IncomingPtr find_incoming(const PeerId& peer, uint64_t id);
    void on_chunk(const PeerId& peer, const transfer::ChunkMessage& chunk);
    void on_file_end(const PeerId& peer, const transfer::FileEndMessage& end);
    void on_incoming_control(const IncomingPtr& transfer, transfer::MessageKind kind);
    // The peer (as the sender) gave the transfer up.
    void on_sender_result(const IncomingPtr& transfer);
    void fail_incoming(const IncomingPtr& transfer, const std::string& reason);
    void schedule_write(const IncomingPtr& transfer);
    void writer_loop();
    void drain_incoming(const IncomingPtr& transfer);
    void write_chunk(const IncomingPtr& transfer, WriteJob& job);
    void finish_file(const IncomingPtr& transfer, const WriteJob& job);
    // Makes (or, for a resume, opens) file i's part file unless it is open.
    bool open_part(Incoming& transfer, int32_t index, const std::string& path, uint64_t resume);
    bool rehash_partial(Incoming& transfer, int32_t index, uint64_t resume);
    // open_part and rehash_partial; false when the transfer failed.
    bool prepare_part(const IncomingPtr& transfer, int32_t index, const std::string& path, uint64_t resume);
    void finish_incoming(const IncomingPtr& transfer, bool ok, const std::string& reason);
    void report_incoming(Incoming& transfer);

    // Messages out; nothing is sent before attach.
    void send_raw(const PeerId& peer, ByteView bytes);
    void send_result(const PeerId& peer, uint64_t id, bool ok, transfer::Side side);
    void send_control(const PeerId& peer, transfer::MessageKind kind, uint64_t id, transfer::Side side);
    void send_answer(const PeerId& peer, uint64_t id, bool accepted, uint64_t resume_offset);

    const FileTransferConfig config_;
    PeerNetwork* network_ = nullptr;
    std::atomic<uint64_t> next_id_{1};
    std::atomic<bool> running_{false};

    std::mutex table_lock_;
    std::unordered_map<uint64_t, OutgoingPtr> outgoing_;
    std::unordered_map<PeerId, std::unordered_map<uint64_t, IncomingPtr>> incoming_;
    uint64_t held_manifest_bytes_ = 0;  // manifest_cost of everything in incoming_

    std::mutex send_queue_lock_;
    std::condition_variable send_queue_wake_;
    std::deque<uint64_t> send_queue_;
    std::vector<std::thread> senders_;

    std::mutex write_queue_lock_;
    std::condition_variable write_queue_wake_;
    std::deque<IncomingPtr> write_queue_;
    std::vector<std::thread> writers_;

    std::mutex timer_lock_;
    std::condition_variable timer_wake_;
    std::thread timer_;
};

}  // namespace libkvel
