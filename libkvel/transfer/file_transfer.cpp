#include "libkvel/transfer/file_transfer.h"

#include "libkvel/core/log_escape.h"
#include "libkvel/core/log_limit.h"
#include "libkvel/core/logger.h"
#include "libkvel/node/frame_dispatcher.h"
#include "libkvel/core/byte_order.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <type_traits>
#include <variant>

namespace libkvel {
namespace {

constexpr const char* kCategory = "filexfer";
// While the link's queue is full the sending loop looks again this often
// (the node's writable event wakes it sooner).
constexpr auto kQueueRecheck = std::chrono::milliseconds(2);
constexpr auto kTimerPeriod = std::chrono::seconds(2);
constexpr size_t kPrefixBlock = 65536;

using transfer::MessageKind;
using transfer::Side;

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

void FileTransfer::RateMeter::update(uint64_t bytes, Clock::time_point now) {
    if (!started) {
        started = true;
        start = last = now;
        bytes_at_last = bytes;
        return;
    }
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
    if (ms < 250) return;
    if (ms <= 2000) {
        const double sample = static_cast<double>(bytes - std::min(bytes, bytes_at_last)) * 1000.0 /
                              static_cast<double>(ms);
        rate = rate <= 0 ? sample : 0.4 * sample + 0.6 * rate;
    }
    bytes_at_last = bytes;
    last = now;
}

void FileTransfer::RateMeter::fill(Progress& progress, Clock::time_point now) const {
    if (started) progress.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    progress.rate = rate;
    if (progress.elapsed_ms > 0) {
        progress.average_rate =
            static_cast<double>(progress.bytes_done) * 1000.0 / static_cast<double>(progress.elapsed_ms);
    }
    if (rate > 1 && progress.bytes_done < progress.bytes_total) {
        progress.eta_ms = static_cast<int64_t>(static_cast<double>(progress.bytes_total - progress.bytes_done) /
                                               rate * 1000.0);
    }
}

FileTransfer::Progress FileTransfer::RateMeter::sample(Progress progress) {
    const Clock::time_point now = Clock::now();
    update(progress.bytes_done, now);
    fill(progress, now);
    return progress;
}

FileTransfer::FileTransfer(FileTransferConfig config) : config_(std::move(config)) {}

FileTransfer::~FileTransfer() { stop(); }

void FileTransfer::attach(NodeContext& context) {
    network_ = &context.network;
    network_->add_frame_handler(transfer::kFileTransferFrameType,
                                [this](const Peer& peer, ByteView payload) { on_message(peer.id, payload); });
    network_->add_closed_handler([this](const PeerId& peer, CloseReason) { on_peer_closed(peer); });
    network_->add_writable_handler([this](const Peer& peer) { on_writable(peer.id); });
}

void FileTransfer::start() {
    if (running_.exchange(true)) return;
    for (uint32_t i = 0; i < std::max<uint32_t>(1, config_.sender_threads); ++i) {
        senders_.emplace_back([this] { sender_loop(); });
    }
    for (uint32_t i = 0; i < std::max<uint32_t>(1, config_.writer_threads); ++i) {
        writers_.emplace_back([this] { writer_loop(); });
    }
    timer_ = std::thread([this] { on_timer(); });
}

void FileTransfer::stop() {
    if (!running_.exchange(false)) return;
    {
        std::lock_guard lock(send_queue_lock_);
        send_queue_wake_.notify_all();
    }
    {
        std::lock_guard lock(timer_lock_);
        timer_wake_.notify_all();
    }
    {
        std::lock_guard lock(write_queue_lock_);
        write_queue_wake_.notify_all();
    }
    {
        std::lock_guard lock(table_lock_);
        for (auto& [id, transfer] : outgoing_) {
            std::lock_guard transfer_lock(transfer->lock);
            transfer->state = State::Cancelled;
            transfer->wake.notify_all();
        }
    }
    for (std::thread& t : senders_) t.join();
    senders_.clear();
    for (std::thread& t : writers_) t.join();
    writers_.clear();
    timer_.join();
    std::unordered_map<uint64_t, OutgoingPtr> outgoing;
    std::unordered_map<PeerId, std::unordered_map<uint64_t, IncomingPtr>> incoming;
    {
        std::lock_guard lock(table_lock_);
        outgoing.swap(outgoing_);
        incoming.swap(incoming_);
        held_manifest_bytes_ = 0;
    }
    {
        std::lock_guard lock(send_queue_lock_);
        send_queue_.clear();
    }
    {
        std::lock_guard lock(write_queue_lock_);
        write_queue_.clear();
    }
    // The incoming transfers clean up their temporary files as they go here.
}

// Messages in.

void FileTransfer::on_message(const PeerId& peer, ByteView payload) {
    if (!running_.load(std::memory_order_acquire)) return;
    // An oversized offer is refused before its manifest is read into memory.
    if (payload.size() > kMaxOfferBytes && payload[0] == static_cast<uint8_t>(MessageKind::Offer)) {
        const uint64_t id = byte_order::load_be(payload.data() + 1, 8);
        KVEL_WARN_LIMITED(kCategory, "Rejecting offer " << id << " from " << peer.short_hex() << ": " << payload.size()
                                                        << " B is over the limit of " << kMaxOfferBytes << " B");
        send_answer(peer, id, false, 0);
        return;
    }
    std::optional<transfer::Message> message = transfer::read_message(payload);
    if (!message) return;
    std::visit(Overloaded{
                   [&](transfer::OfferMessage& offer) { check_offer(peer, std::move(offer)); },
                   [&](const transfer::ShortManifest& bad) {
                       KVEL_WARN_LIMITED(kCategory, "Dropping offer " << bad.id << " from " << peer.short_hex()
                                                                      << ": manifest claims " << bad.claimed
                                                                      << " file(s) but only " << bad.remaining
                                                                      << " B remain");
                   },
                   [&](const transfer::AnswerMessage& answer) { on_answer(peer, answer); },
                   [&](const transfer::ChunkMessage& chunk) { on_chunk(peer, chunk); },
                   [&](const transfer::FileEndMessage& end) { on_file_end(peer, end); },
                   [&](const transfer::AckMessage& ack) { on_ack(peer, ack); },
                   [&](const transfer::ResultMessage& result) {
                       // The side the peer names is its own: a receiver's
                       // Result is about our sending, a sender's about our
                       // receiving. An older peer names none and means ours.
                       if (result.side == Side::SenderOffers) {
                           if (IncomingPtr in = find_incoming(peer, result.id)) on_sender_result(in);
                           return;
                       }
                       if (OutgoingPtr out = find_outgoing(peer, result.id)) finish_outgoing(out, result.ok);
                   },
                   [&](const transfer::ControlMessage& control) {
                       if (control.side != Side::SenderOffers) {
                           if (OutgoingPtr out = find_outgoing(peer, control.id)) {
                               on_outgoing_control(out, control.kind);
                           }
                       }
                       if (control.side != Side::SenderReceives) {
                           if (IncomingPtr in = find_incoming(peer, control.id)) on_incoming_control(in, control.kind);
                       }
                   },
               },
               *message);
}

// Messages out.

void FileTransfer::send_raw(const PeerId& peer, ByteView bytes) {
    if (network_ == nullptr || bytes.empty()) return;
    network_->send(peer, transfer::kFileTransferFrameType, bytes, SendOptions{});
}

void FileTransfer::send_result(const PeerId& peer, uint64_t id, bool ok, Side side) {
    send_raw(peer, transfer::write_result(id, ok, side));
}

void FileTransfer::send_control(const PeerId& peer, MessageKind kind, uint64_t id, Side side) {
    send_raw(peer, transfer::write_control(kind, id, side));
}

void FileTransfer::send_answer(const PeerId& peer, uint64_t id, bool accepted, uint64_t resume_offset) {
    send_raw(peer, transfer::write_answer({id, accepted, resume_offset}));
}

// Offering.

uint64_t FileTransfer::send_file(const PeerId& peer, const std::string& path) {
    if (!file_exists(path.c_str())) {
        KVEL_WARN(kCategory, "send_file: not a file: " << path);
        return 0;
    }
    const int64_t size = get_file_size(path.c_str());
    if (size < 0) {
        KVEL_WARN(kCategory, "send_file: cannot stat " << path);
        return 0;
    }
    auto transfer = std::make_shared<Outgoing>();
    transfer->peer = peer;
    transfer->name = get_filename(path.c_str());
    transfer->path = path;
    transfer->files.push_back({transfer->name, static_cast<uint64_t>(size)});
    transfer->local_paths.push_back(path);
    transfer->total = static_cast<uint64_t>(size);
    if (transfer->name.size() > transfer::kMaxTextLength) {
        KVEL_WARN(kCategory, "send_file: name too long: " << path);
        return 0;
    }
    return offer(transfer);
}

uint64_t FileTransfer::send_directory(const PeerId& peer, const std::string& folder) {
    namespace fs = std::filesystem;
    auto transfer = std::make_shared<Outgoing>();
    transfer->peer = peer;
    transfer->name = get_filename(folder.c_str());
    transfer->path = folder;
    transfer->is_directory = true;
    std::vector<std::pair<std::string, std::string>> found;  // manifest path, local path
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (!it->is_regular_file(error)) continue;
        found.emplace_back(it->path().lexically_relative(folder).generic_string(), it->path().string());
    }
    if (error) {
        KVEL_WARN(kCategory, "send_directory: cannot read " << folder);
        return 0;
    }
    std::sort(found.begin(), found.end());
    size_t offer_size = 24 + transfer->name.size();
    for (auto& [relative, local] : found) {
        const int64_t size = get_file_size(local.c_str());
        if (size < 0 || relative.size() > transfer::kMaxTextLength) {
            KVEL_WARN(kCategory, "send_directory: cannot offer " << local);
            return 0;
        }
        offer_size += 10 + relative.size();
        transfer->files.push_back({relative, static_cast<uint64_t>(size)});
        transfer->local_paths.push_back(local);
        transfer->total += static_cast<uint64_t>(size);
    }
    if (transfer->name.size() > transfer::kMaxTextLength || offer_size > kMaxOfferBytes ||
        transfer->files.size() > kMaxHeldEntries) {
        KVEL_WARN(kCategory, "send_directory: manifest too large for " << folder);
        return 0;
    }
    return offer(transfer);
}

uint64_t FileTransfer::offer(const OutgoingPtr& transfer) {
    transfer->id = next_id_.fetch_add(1);
    transfer->last_activity = Clock::now();
    transfer->state = State::Offered;
    {
        std::lock_guard lock(table_lock_);
        outgoing_[transfer->id] = transfer;
    }
    transfer::OfferMessage message{transfer->id, transfer->is_directory, transfer->total, transfer->name,
                                   transfer->files};
    send_raw(transfer->peer, transfer::write_offer(message));
    KVEL_INFO(kCategory, "Offering " << (transfer->is_directory ? "directory '" : "file '") << transfer->name << "' ("
                                     << transfer->files.size() << " file(s), " << transfer->total << " B) ["
                                     << transfer->id << "]");
    return transfer->id;
}

FileTransfer::OutgoingPtr FileTransfer::find_outgoing(const PeerId& peer, uint64_t id) {
    std::lock_guard lock(table_lock_);
    auto it = outgoing_.find(id);
    if (it == outgoing_.end() || it->second->peer != peer) return nullptr;
    return it->second;
}

void FileTransfer::on_answer(const PeerId& peer, const transfer::AnswerMessage& answer) {
    OutgoingPtr transfer = find_outgoing(peer, answer.id);
    if (!transfer) return;
    if (!answer.accepted) {
        finish_outgoing(transfer, false);
        return;
    }
    uint64_t resumed = 0;
    {
        std::lock_guard lock(transfer->lock);
        if (transfer->finished) return;
        if (transfer->state == State::Offered) transfer->state = State::Active;
        const uint64_t r = answer.resume_offset;
        if (r > 0 && !transfer->is_directory && transfer->files.size() == 1 && transfer->file_index == 0 &&
            transfer->offset == 0 && r < transfer->files[0].size) {
            transfer->offset = transfer->sent = transfer->acked = r;
            resumed = r;
        }
        transfer->last_activity = Clock::now();
    }
    if (resumed != 0) KVEL_INFO(kCategory, "Send [" << answer.id << "] resuming at " << resumed << " B");
    schedule_send(answer.id);
}

void FileTransfer::on_ack(const PeerId& peer, const transfer::AckMessage& ack) {
    OutgoingPtr transfer = find_outgoing(peer, ack.id);
    if (!transfer) return;
    bool reschedule = false;
    {
        std::lock_guard lock(transfer->lock);
        // More than was sent is no acknowledgement: taken, it would open the
        // window for bytes the peer never wrote. One that does not advance
        // says nothing new: a silent receiver repeating it must not look
        // alive to the idle time-out.
        if (ack.bytes > transfer->sent || ack.bytes <= transfer->acked) return;
        transfer->acked = ack.bytes;
        transfer->last_activity = Clock::now();
        const uint64_t window = std::max<uint32_t>(1, config_.window);
        if (transfer->parked && transfer->sent - transfer->acked < window) {
            transfer->parked = false;
            reschedule = true;
        }
    }
    if (reschedule) schedule_send(ack.id);
}

bool FileTransfer::apply_control(State& state, Clock::time_point& last_activity, MessageKind kind) {
    if (kind == MessageKind::Cancel) {
        state = State::Cancelled;
    } else if (kind == MessageKind::Pause && state == State::Active) {
        state = State::Paused;
    } else if (kind == MessageKind::Resume && state == State::Paused) {
        state = State::Active;
        last_activity = Clock::now();
        return true;
    }
    return false;
}

void FileTransfer::on_outgoing_control(const OutgoingPtr& transfer, MessageKind kind) {
    bool reschedule = false;
    {
        std::lock_guard lock(transfer->lock);
        if (transfer->finished) return;
        reschedule = apply_control(transfer->state, transfer->last_activity, kind);
        transfer->wake.notify_all();
    }
    if (kind == MessageKind::Cancel) finish_outgoing(transfer, false);
    if (reschedule) schedule_send(transfer->id);
}

bool FileTransfer::cancel(const PeerId& peer, uint64_t id, Direction direction) {
    if (direction == Direction::Sending) {
        OutgoingPtr transfer = find_outgoing(peer, id);
        if (!transfer) return false;
        {
            std::lock_guard lock(transfer->lock);
            if (transfer->finished) return false;
            transfer->state = State::Cancelled;
            transfer->wake.notify_all();
        }
        send_control(peer, MessageKind::Cancel, id, Side::SenderOffers);
        finish_outgoing(transfer, false);
        return true;
    }
    IncomingPtr transfer = find_incoming(peer, id);
    if (!transfer) return false;
    {
        std::lock_guard lock(transfer->lock);
        if (transfer->finished) return false;
        transfer->state = State::Cancelled;
    }
    send_control(peer, MessageKind::Cancel, id, Side::SenderReceives);
    finish_incoming(transfer, false, "cancelled");
    return true;
}

// The sending loop.

void FileTransfer::schedule_send(uint64_t id) {
    {
        std::lock_guard lock(send_queue_lock_);
        send_queue_.push_back(id);
    }
    send_queue_wake_.notify_one();
}

void FileTransfer::sender_loop() {
    while (true) {
        uint64_t id = 0;
        {
            std::unique_lock lock(send_queue_lock_);
            send_queue_wake_.wait(lock, [&] { return !send_queue_.empty() || !running_.load(); });
            if (!running_.load()) return;
            id = send_queue_.front();
            send_queue_.pop_front();
        }
        OutgoingPtr transfer;
        {
            std::lock_guard lock(table_lock_);
            auto it = outgoing_.find(id);
            if (it != outgoing_.end()) transfer = it->second;
        }
        if (!transfer) continue;
        std::unique_lock lock(transfer->lock);
        if (transfer->pumping) {
            transfer->rerun = true;
            continue;
        }
        transfer->pumping = true;
        while (true) {
            lock.unlock();
            pump(*transfer);
            lock.lock();
            if (transfer->rerun && running_.load()) {
                transfer->rerun = false;
                continue;
            }
            break;
        }
        transfer->pumping = false;
        transfer->rerun = false;
    }
}

bool FileTransfer::wait_until_sendable(Outgoing& transfer) {
    // The node closes a link whose queue overflows, so the loop keeps the
    // link's queue short instead of ignoring what the node says.
    while (true) {
        std::unique_lock lock(transfer.lock);
        if (!running_.load() || transfer.state != State::Active) return false;
        lock.unlock();
        if (network_ == nullptr || network_->can_send(transfer.peer)) return true;
        lock.lock();
        transfer.wake.wait_for(lock, kQueueRecheck);
    }
}

void FileTransfer::pump(Outgoing& transfer) {
    const uint32_t chunk_size = std::max<uint32_t>(1, config_.chunk_size);
    const uint64_t window = std::max<uint32_t>(1, config_.window);
    Bytes message(transfer::kChunkHeaderSize + chunk_size);
    Bytes header;
    header.reserve(transfer::kChunkHeaderSize);
    FileStream stream;
    int64_t open_index = -1;
    OutgoingPtr self;  // for finish_outgoing, which wants the shared owner
    {
        std::lock_guard lock(table_lock_);
        auto it = outgoing_.find(transfer.id);
        if (it != outgoing_.end()) self = it->second;
    }
    if (!self) return;
    auto give_up = [&] {
        send_result(transfer.peer, transfer.id, false, Side::SenderOffers);
        finish_outgoing(self, false);
    };
    while (running_.load()) {
        uint64_t index = 0;
        uint64_t size = 0;
        uint64_t offset = 0;
        std::string path;
        bool hash_prefix = false;
        {
            std::lock_guard lock(transfer.lock);
            if (transfer.state != State::Active || transfer.file_index >= transfer.files.size()) break;
            if (!transfer.pumped) {
                transfer.pumped = true;
                transfer.last_activity = Clock::now();
            }
            // A full window leaves the transfer instead of holding this
            // thread: receivers that never acknowledge would otherwise hold
            // every sender thread, and no one else would be sent a byte.
            if (transfer.sent - transfer.acked >= window) {
                transfer.parked = true;
                break;
            }
            index = transfer.file_index;
            size = transfer.files[index].size;
            offset = transfer.offset;
            path = transfer.local_paths[index];
            if (static_cast<int64_t>(index) != transfer.hashed_index) {
                transfer.digest.init();
                if (offset == 0) {
                    transfer.hashed_index = static_cast<int64_t>(index);
                } else {
                    hash_prefix = true;
                }
            }
        }
        if (hash_prefix) {
            Sha256 prefix;
            prefix.init();
            FileStream in;
            Bytes block(kPrefixBlock);
            bool ok = in.open_read(path.c_str());
            for (uint64_t at = 0; ok && at < offset;) {
                {
                    std::lock_guard lock(transfer.lock);
                    if (transfer.state != State::Active) return;
                    transfer.last_activity = Clock::now();
                }
                if (!running_.load()) return;
                const uint64_t n = std::min<uint64_t>(kPrefixBlock, offset - at);
                if (in.read(block.data(), n) != n) {
                    ok = false;
                    break;
                }
                prefix.update(block.data(), n);
                at += n;
            }
            if (!ok) {
                KVEL_ERROR(kCategory, "cannot hash the first " << offset << " B of " << path);
                give_up();
                return;
            }
            std::lock_guard lock(transfer.lock);
            transfer.digest = prefix;
            transfer.hashed_index = static_cast<int64_t>(index);
        }
        if (size == 0) {
            transfer::FileEndMessage end{transfer.id, static_cast<uint32_t>(index), {}};
            {
                std::lock_guard lock(transfer.lock);
                transfer.digest.finish(end.sha256.data());
                transfer.hashed_index = -1;
            }
            send_raw(transfer.peer, transfer::write_file_end(end));
            stream.close();
            open_index = -1;
            std::lock_guard lock(transfer.lock);
            ++transfer.file_index;
            transfer.offset = 0;
            ++transfer.files_done;
            continue;
        }
        if (open_index != static_cast<int64_t>(index)) {
            stream.close();
            open_index = -1;
            if (!stream.open_read(path.c_str()) || !stream.seek(offset)) {
                KVEL_ERROR(kCategory, "open/seek error on " << path << " at " << offset);
                give_up();
                return;
            }
            open_index = static_cast<int64_t>(index);
        }
        const uint64_t n = std::min<uint64_t>(size - offset, chunk_size);
        transfer::write_chunk_header(header, transfer.id, static_cast<uint32_t>(index), offset);
        std::memcpy(message.data(), header.data(), header.size());
        uint8_t* data = message.data() + transfer::kChunkHeaderSize;
        if (stream.read(data, n) != n) {
            KVEL_ERROR(kCategory, "read error on " << path << " at " << offset);
            give_up();
            return;
        }
        if (!wait_until_sendable(transfer)) break;
        send_raw(transfer.peer, ByteView(message.data(), transfer::kChunkHeaderSize + n));
        std::optional<transfer::FileEndMessage> end;
        {
            std::lock_guard lock(transfer.lock);
            transfer.digest.update(data, n);
            transfer.offset += n;
            transfer.sent += n;
            transfer.last_activity = Clock::now();
            if (transfer.offset >= size) {
                end = transfer::FileEndMessage{transfer.id, static_cast<uint32_t>(index), {}};
                transfer.digest.finish(end->sha256.data());
                transfer.hashed_index = -1;
                ++transfer.file_index;
                transfer.offset = 0;
                ++transfer.files_done;
            }
        }
        if (end) send_raw(transfer.peer, transfer::write_file_end(*end));
        report_outgoing(transfer);
    }
}

void FileTransfer::on_writable(const PeerId& peer) {
    std::lock_guard lock(table_lock_);
    for (auto& [id, transfer] : outgoing_) {
        if (transfer->peer == peer) transfer->wake.notify_all();
    }
}

void FileTransfer::finish_outgoing(const OutgoingPtr& transfer, bool ok) {
    State state;
    {
        std::lock_guard lock(transfer->lock);
        if (transfer->finished) return;
        transfer->finished = true;
        if (transfer->state != State::Cancelled) transfer->state = ok ? State::Completed : State::Failed;
        state = transfer->state;
        transfer->wake.notify_all();
    }
    {
        std::lock_guard lock(table_lock_);
        auto it = outgoing_.find(transfer->id);
        if (it != outgoing_.end() && it->second == transfer) outgoing_.erase(it);
    }
    report_outgoing(*transfer);
    if (state == State::Cancelled) {
        KVEL_INFO(kCategory, "Send [" << transfer->id << "] cancelled");
    } else if (state == State::Completed) {
        KVEL_INFO(kCategory, "Send [" << transfer->id << "] completed (" << transfer->path << ")");
    } else {
        KVEL_WARN(kCategory, "Send [" << transfer->id << "] failed");
    }
    if (on_complete) on_complete(transfer->peer, transfer->id, state == State::Completed, transfer->path);
}

void FileTransfer::report_outgoing(Outgoing& transfer) {
    if (!on_progress) return;
    Progress progress;
    {
        std::lock_guard lock(transfer.lock);
        progress = transfer.meter.sample({transfer.id, transfer.peer, Direction::Sending, transfer.state,
                                          transfer.sent, transfer.total, transfer.files_done,
                                          static_cast<uint32_t>(transfer.files.size())});
    }
    on_progress(progress);
}

// Time-outs, both sides.

void FileTransfer::on_timer() {
    while (running_.load()) {
        {
            std::unique_lock lock(timer_lock_);
            timer_wake_.wait_for(lock, kTimerPeriod, [&] { return !running_.load(); });
        }
        if (!running_.load()) return;
        const Clock::time_point now = Clock::now();
        std::vector<OutgoingPtr> outgoing;
        std::vector<IncomingPtr> incoming;
        {
            std::lock_guard lock(table_lock_);
            for (auto& [id, transfer] : outgoing_) outgoing.push_back(transfer);
            for (auto& [peer, transfers] : incoming_) {
                for (auto& [id, transfer] : transfers) incoming.push_back(transfer);
            }
        }
        auto expired = [&](State state, Clock::time_point last) {
            const uint32_t limit = state == State::Offered ? config_.offer_timeout_s : config_.idle_timeout_s;
            return limit != 0 && std::chrono::duration_cast<std::chrono::seconds>(now - last).count() > limit;
        };
        for (const OutgoingPtr& transfer : outgoing) {
            bool timed_out = false;
            {
                std::lock_guard lock(transfer->lock);
                // A pause we obey stops our own sending; it holds nothing of
                // the peer's, so it may last.
                timed_out = !transfer->finished && transfer->state != State::Paused &&
                            (transfer->state == State::Offered || transfer->pumped) &&
                            expired(transfer->state, transfer->last_activity);
            }
            if (!timed_out) continue;
            KVEL_WARN(kCategory, "outgoing transfer " << transfer->id << " timed out");
            send_result(transfer->peer, transfer->id, false, Side::SenderOffers);
            finish_outgoing(transfer, false);
        }
        for (const IncomingPtr& transfer : incoming) {
            bool timed_out = false;
            State state;
            {
                std::lock_guard lock(transfer->lock);
                state = transfer->state;
                // A paused incoming transfer keeps its clock running: this
                // system never pauses, so only a peer can, and a pause must
                // not hold our files and memory open for ever.
                timed_out = !transfer->finished && expired(state, transfer->last_activity);
            }
            if (!timed_out) continue;
            if (state == State::Offered) {
                KVEL_WARN_LIMITED(kCategory, "incoming offer " << transfer->id << " was never answered; rejecting");
                reject(transfer->peer, transfer->id);
                continue;
            }
            KVEL_WARN(kCategory, "incoming transfer " << transfer->id << " timed out");
            send_result(transfer->peer, transfer->id, false, Side::SenderReceives);
            finish_incoming(transfer, false, "timed out");
        }
    }
}

void FileTransfer::on_peer_closed(const PeerId& peer) {
    std::vector<OutgoingPtr> outgoing;
    std::vector<IncomingPtr> incoming;
    {
        std::lock_guard lock(table_lock_);
        for (auto& [id, transfer] : outgoing_) {
            if (transfer->peer == peer) outgoing.push_back(transfer);
        }
        auto it = incoming_.find(peer);
        if (it != incoming_.end()) {
            for (auto& [id, transfer] : it->second) incoming.push_back(transfer);
        }
    }
    for (const OutgoingPtr& transfer : outgoing) finish_outgoing(transfer, false);
    for (const IncomingPtr& transfer : incoming) finish_incoming(transfer, false, "peer disconnected");
}

}  // namespace libkvel
