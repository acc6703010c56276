// The receiving side of the file-transfer service: offers screened and
// handed to the user, answers, chunks and file ends tested on the reactor
// thread, and the writer pool that writes, hashes, verifies and places.

#include "libkvel/core/log_escape.h"
#include "libkvel/core/log_limit.h"
#include "libkvel/core/logger.h"
#include "libkvel/transfer/file_transfer.h"
#include "libkvel/transfer/offer_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace libkvel {
namespace {

constexpr const char* kCategory = "filexfer";
constexpr size_t kPrefixBlock = 65536;

using transfer::MessageKind;
using transfer::Side;

// A failure the peer can cause at will: rate-limited, so that a stream of
// bad transfers cannot flood the log.
#define FILEXFER_ERROR_LIMITED(expr) KVEL_LOG_LIMITED(::libkvel::LogLevel::Error, kCategory, expr)

}  // namespace

FileTransfer::Incoming::~Incoming() {
    part.reset();
    for (const IncomingFile& file : files) {
        if (file.created && !file.placed && !file.keep_partial) delete_file(file.temp_path.c_str());
    }
}

namespace {

// The path made absolute, so that two paths can be compared as text.
std::string absolute_text(const std::string& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path.empty() ? "." : path, error);
    return error ? path : absolute.string();
}

bool is_symlink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

uint64_t offer_size(const transfer::OfferMessage& offer) {
    uint64_t size = 24 + offer.name.size();
    for (const transfer::ManifestEntry& entry : offer.manifest) size += 10 + entry.path.size();
    return size;
}

}  // namespace

bool FileTransfer::peer_can_hold(const std::unordered_map<uint64_t, IncomingPtr>& held, uint64_t bytes,
                                 size_t entries) {
    if (held.size() >= kMaxIncomingPerPeer) return false;
    for (const auto& [id, transfer] : held) {
        bytes += transfer->offer_bytes;
        entries += transfer->files.size();
    }
    return bytes <= kMaxHeldOfferBytes && entries <= kMaxHeldEntries;
}

uint64_t FileTransfer::manifest_cost(uint64_t offer_bytes, size_t entries) {
    static_assert(sizeof(IncomingFile) <= kEntryCost);
    return offer_bytes + entries * kEntryCost;
}

FileTransfer::IncomingPtr FileTransfer::remove_incoming_locked(const PeerId& peer, uint64_t id, const Incoming* only) {
    auto it = incoming_.find(peer);
    if (it == incoming_.end()) return nullptr;
    auto found = it->second.find(id);
    if (found == it->second.end() || (only != nullptr && found->second.get() != only)) return nullptr;
    IncomingPtr transfer = std::move(found->second);
    it->second.erase(found);
    if (it->second.empty()) incoming_.erase(it);
    held_manifest_bytes_ -= std::min(held_manifest_bytes_, manifest_cost(transfer->offer_bytes, transfer->files.size()));
    return transfer;
}

void FileTransfer::check_offer(const PeerId& peer, transfer::OfferMessage offer) {
    const uint64_t bytes = offer_size(offer);
    const uint64_t cost = manifest_cost(bytes, offer.manifest.size());
    const char* full = nullptr;
    {
        std::lock_guard lock(table_lock_);
        static const std::unordered_map<uint64_t, IncomingPtr> kNone;
        auto it = incoming_.find(peer);
        if (it != incoming_.end() && it->second.contains(offer.id)) return;
        if (!peer_can_hold(it != incoming_.end() ? it->second : kNone, bytes, offer.manifest.size())) {
            full = "that peer holds too many offers already";
        } else if (held_manifest_bytes_ + cost > kMaxHeldManifestBytes) {
            full = "the offers of all peers hold too much already";
        }
    }
    if (const std::optional<transfer::OfferRefusal> refusal = transfer::check_manifest(offer)) {
        switch (refusal->problem) {
            case transfer::OfferProblem::UnsafePath:
                KVEL_WARN_LIMITED(kCategory, "Rejecting offer " << offer.id << " from " << peer.short_hex()
                                                                << ": unsafe path in manifest ('"
                                                                << escaped(offer.manifest[refusal->entry].path)
                                                                << "')");
                break;
            case transfer::OfferProblem::NotOneFile:
                KVEL_WARN_LIMITED(kCategory, "Rejecting offer " << offer.id << " from " << peer.short_hex() << ": "
                                                                << offer.manifest.size()
                                                                << " files in a single-file offer");
                break;
            case transfer::OfferProblem::SizeMismatch:
                KVEL_WARN_LIMITED(kCategory, "Rejecting offer " << offer.id << " from " << peer.short_hex()
                                                                << ": file sizes do not add up to "
                                                                << offer.total_size << " B");
                break;
        }
        send_answer(peer, offer.id, false, 0);
        return;
    }
    if (full != nullptr) {
        KVEL_WARN_LIMITED(kCategory, "Rejecting offer " << offer.id << " from " << peer.short_hex() << ": " << full);
        send_answer(peer, offer.id, false, 0);
        return;
    }
    auto transfer = std::make_shared<Incoming>();
    transfer->id = offer.id;
    transfer->peer = peer;
    transfer->name = offer.name;
    transfer->is_directory = offer.is_directory;
    transfer->total = offer.total_size;
    transfer->offer_bytes = bytes;
    transfer->last_activity = Clock::now();
    transfer->files.reserve(offer.manifest.size());
    for (const ManifestEntry& entry : offer.manifest) {
        IncomingFile file;
        file.path = entry.path;
        file.size = entry.size;
        transfer->files.push_back(std::move(file));
    }
    {
        std::lock_guard lock(table_lock_);
        auto& transfers = incoming_[peer];
        // Two reactor threads may screen offers at once.
        if (transfers.contains(offer.id) || !peer_can_hold(transfers, bytes, offer.manifest.size()) ||
            held_manifest_bytes_ + cost > kMaxHeldManifestBytes) {
            if (transfers.empty()) incoming_.erase(peer);
            return;
        }
        transfers[offer.id] = transfer;
        held_manifest_bytes_ += cost;
    }
    if (on_offer) {
        on_offer(Offer{peer, offer.id, offer.name, offer.total_size, offer.is_directory, std::move(offer.manifest)});
    } else {
        reject(peer, offer.id);
    }
}

FileTransfer::IncomingPtr FileTransfer::find_incoming(const PeerId& peer, uint64_t id) {
    std::lock_guard lock(table_lock_);
    auto it = incoming_.find(peer);
    if (it == incoming_.end()) return nullptr;
    auto found = it->second.find(id);
    return found == it->second.end() ? nullptr : found->second;
}

bool FileTransfer::accept(const PeerId& peer, uint64_t id, const std::string& destination,
                          const std::string& partial) {
    IncomingPtr transfer = find_incoming(peer, id);
    if (!transfer) return false;
    uint64_t resume = 0;
    const char* refusal = nullptr;
    // A partial that is a link would have us resume into, and place from,
    // whatever it points at.
    if (!partial.empty() && is_symlink(partial)) refusal = "the partial file is a symbolic link";
    // The part files' folder is no place for a peer's files: one named like
    // another transfer's part file would be placed in its stead.
    const std::string part_folder = absolute_text(config_.temp_dir);
    {
        std::lock_guard lock(transfer->lock);
        if (transfer->state != State::Offered || transfer->finished) return false;
        std::vector<std::string> destinations;
        for (const IncomingFile& file : transfer->files) {
            if (refusal != nullptr) break;
            if (!transfer->is_directory) {
                destinations.push_back(destination);
                continue;
            }
            std::optional<std::string> joined = transfer::join_inside(destination, file.path);
            if (!joined) {
                refusal = "a manifest path leaves the destination";
            } else if (transfer::lies_within(absolute_text(*joined), part_folder)) {
                refusal = "a manifest path lies in the folder of part files";
            } else {
                destinations.push_back(std::move(*joined));
            }
        }
        if (refusal == nullptr) {
            transfer->destination = destination;
            for (size_t i = 0; i < transfer->files.size(); ++i) {
                IncomingFile& file = transfer->files[i];
                file.destination = destinations[i];
                if (transfer->is_directory) {
                    file.folder = destination;
                    file.below = get_parent_directory(file.path.c_str());
                    file.name = get_filename(file.path.c_str());
                } else {
                    file.folder = get_parent_directory(destination.c_str());
                    file.name = get_filename(destination.c_str());
                }
                file.keep_partial = !partial.empty();
                file.temp_path = !partial.empty() ? partial
                                                  : combine_paths(config_.temp_dir, peer.to_hex() + "." +
                                                                                        std::to_string(id) + "." +
                                                                                        std::to_string(i) + ".part");
            }
            if (!partial.empty() && !transfer->files.empty()) {
                const int64_t n = get_file_size(partial.c_str());
                IncomingFile& first = transfer->files[0];
                if (n > 0 && static_cast<uint64_t>(n) < first.size) {
                    resume = static_cast<uint64_t>(n);
                    first.resume = first.received = first.written = resume;
                    first.created = true;
                    transfer->done = transfer->acked = resume;
                }
            }
            transfer->state = State::Active;
            transfer->last_activity = Clock::now();
        }
    }
    if (refusal != nullptr) {
        KVEL_WARN_LIMITED(kCategory, "Rejecting offer " << id << " from " << peer.short_hex() << ": " << refusal
                                                        << " (" << destination << ")");
        reject(peer, id);
        return false;
    }
    if (!config_.temp_dir.empty()) create_directories(config_.temp_dir.c_str());
    if (!partial.empty()) {
        const std::string parent = get_parent_directory(partial.c_str());
        if (!parent.empty()) create_directories(parent.c_str());
    }
    if (transfer->is_directory) create_directories(destination.c_str());
    send_answer(peer, id, true, resume);
    if (resume != 0) {
        KVEL_INFO(kCategory, "Accepted transfer [" << id << "] -> " << destination << ", resuming at " << resume
                                                   << " B");
    } else {
        KVEL_INFO(kCategory, "Accepted transfer [" << id << "] -> " << destination);
    }
    if (transfer->files.empty()) {
        send_result(peer, id, true, Side::SenderReceives);
        finish_incoming(transfer, true, {});
    }
    return true;
}

void FileTransfer::reject(const PeerId& peer, uint64_t id) {
    IncomingPtr transfer;
    {
        std::lock_guard lock(table_lock_);
        transfer = remove_incoming_locked(peer, id);
    }
    send_answer(peer, id, false, 0);
    if (transfer && on_complete) on_complete(peer, id, false, {});
}

void FileTransfer::on_chunk(const PeerId& peer, const transfer::ChunkMessage& chunk) {
    IncomingPtr transfer = find_incoming(peer, chunk.id);
    if (!transfer) return;
    const char* error = nullptr;
    bool schedule = false;
    uint64_t restarted = 0;
    {
        std::lock_guard lock(transfer->lock);
        if (transfer->finished || (transfer->state != State::Active && transfer->state != State::Paused)) return;
        const uint64_t length = chunk.data.size();
        if (chunk.file_index >= transfer->files.size() || chunk.file_index != transfer->next_index) {
            error = "out-of-order file index";
        } else {
            IncomingFile& file = transfer->files[chunk.file_index];
            if (chunk.offset == 0 && file.resume > 0 && file.received == file.resume &&
                file.written == file.resume) {
                restarted = file.resume;
                transfer->done -= std::min(transfer->done, file.resume);
                transfer->acked = transfer->done;
                file.resume = file.received = file.written = 0;
            }
            // Bytes taken and not yet written are what the peer's window
            // promises to bound; a sender past it is filling our memory.
            const uint64_t window = std::max<uint32_t>(1, config_.window);
            if (chunk.offset != file.received) {
                error = "out-of-order chunk offset";
            } else if (length > file.size - chunk.offset) {
                error = "chunk exceeds declared file size";
            } else if (transfer->unwritten + length > window + config_.chunk_size) {
                error = "peer ignores the window";
            } else {
                WriteJob job;
                job.file_index = chunk.file_index;
                job.offset = chunk.offset;
                job.data.assign(chunk.data.begin(), chunk.data.end());
                transfer->jobs.push_back(std::move(job));
                file.received += length;
                transfer->unwritten += length;
                transfer->last_activity = Clock::now();
                if (!transfer->scheduled) {
                    transfer->scheduled = true;
                    schedule = true;
                }
            }
        }
    }
    if (restarted != 0) {
        KVEL_INFO(kCategory, "transfer " << chunk.id << ": peer restarted from zero; discarding the " << restarted
                                         << " B partial");
    }
    if (error != nullptr) {
        fail_incoming(transfer, error);
        return;
    }
    if (schedule) schedule_write(transfer);
}

void FileTransfer::on_file_end(const PeerId& peer, const transfer::FileEndMessage& end) {
    IncomingPtr transfer = find_incoming(peer, end.id);
    if (!transfer) return;
    const char* error = nullptr;
    bool schedule = false;
    {
        std::lock_guard lock(transfer->lock);
        if (transfer->finished || end.file_index >= transfer->files.size()) return;
        // An end before the answer would place a file nobody asked for.
        if (transfer->state != State::Active && transfer->state != State::Paused) return;
        const IncomingFile& file = transfer->files[end.file_index];
        if (end.file_index != transfer->next_index) {
            error = "file-end out of order";
        } else if (file.received != file.size) {
            error = "file-end before all data";
        } else {
            WriteJob job;
            job.file_index = end.file_index;
            job.is_end = true;
            job.sha256 = end.sha256;
            transfer->jobs.push_back(std::move(job));
            ++transfer->next_index;
            if (!transfer->scheduled) {
                transfer->scheduled = true;
                schedule = true;
            }
        }
    }
    if (error != nullptr) {
        fail_incoming(transfer, error);
        return;
    }
    if (schedule) schedule_write(transfer);
}

void FileTransfer::fail_incoming(const IncomingPtr& transfer, const std::string& reason) {
    FILEXFER_ERROR_LIMITED("transfer " << transfer->id << ": " << reason);
    send_result(transfer->peer, transfer->id, false, Side::SenderReceives);
    finish_incoming(transfer, false, reason);
}

void FileTransfer::on_incoming_control(const IncomingPtr& transfer, MessageKind kind) {
    {
        std::lock_guard lock(transfer->lock);
        if (transfer->finished) return;
        apply_control(transfer->state, transfer->last_activity, kind);
    }
    if (kind == MessageKind::Cancel) finish_incoming(transfer, false, "cancelled by peer");
}

void FileTransfer::on_sender_result(const IncomingPtr& transfer) {
    // The sender has given up: nothing more will come, so waiting for the
    // idle time-out would only hold the part files longer.
    finish_incoming(transfer, false, "the sender gave up");
}

// The writer pool.

void FileTransfer::schedule_write(const IncomingPtr& transfer) {
    {
        std::lock_guard lock(write_queue_lock_);
        write_queue_.push_back(transfer);
    }
    write_queue_wake_.notify_one();
}

void FileTransfer::writer_loop() {
    while (true) {
        IncomingPtr transfer;
        {
            std::unique_lock lock(write_queue_lock_);
            write_queue_wake_.wait(lock, [&] { return !write_queue_.empty() || !running_.load(); });
            if (!running_.load()) return;
            transfer = std::move(write_queue_.front());
            write_queue_.pop_front();
        }
        drain_incoming(transfer);
    }
}

void FileTransfer::drain_incoming(const IncomingPtr& transfer) {
    while (running_.load()) {
        WriteJob job;
        {
            std::lock_guard lock(transfer->lock);
            if (transfer->finished) {
                transfer->jobs.clear();
                transfer->unwritten = 0;
                transfer->scheduled = false;
                return;
            }
            if (transfer->jobs.empty()) {
                transfer->scheduled = false;
                return;
            }
            job = std::move(transfer->jobs.front());
            transfer->jobs.pop_front();
        }
        if (job.is_end) {
            finish_file(transfer, job);
        } else {
            write_chunk(transfer, job);
        }
    }
}

bool FileTransfer::open_part(Incoming& transfer, int32_t index, const std::string& path, uint64_t resume) {
    if (transfer.open_index == index) return true;
    transfer.part.reset();
    transfer.open_index = -1;
    // A resume keeps the caller's bytes; anything else starts a file of our
    // own, so that no one else's file or link is written through.
    transfer.part = resume == 0 ? transfer::PartFile::create(path) : transfer::PartFile::open_existing(path);
    if (!transfer.part) return false;
    transfer.open_index = index;
    std::lock_guard lock(transfer.lock);
    transfer.files[static_cast<size_t>(index)].created = true;
    return true;
}

bool FileTransfer::rehash_partial(Incoming& transfer, int32_t index, uint64_t resume) {
    transfer.digest.init();
    transfer.hashed_index = index;
    if (resume == 0) return true;
    // Read through the descriptor that is written and placed, never by path.
    Bytes block(kPrefixBlock);
    for (uint64_t at = 0; at < resume;) {
        const uint64_t n = std::min<uint64_t>(kPrefixBlock, resume - at);
        if (!transfer.part->read_at(at, block.data(), n)) return false;
        transfer.digest.update(block.data(), n);
        at += n;
        std::lock_guard lock(transfer.lock);
        transfer.last_activity = Clock::now();
    }
    return true;
}

bool FileTransfer::prepare_part(const IncomingPtr& transfer, int32_t index, const std::string& path,
                                uint64_t resume) {
    Incoming& t = *transfer;
    const char* reason = nullptr;
    if (!open_part(t, index, path, resume)) {
        FILEXFER_ERROR_LIMITED("transfer " << t.id << ": cannot open the part file " << path);
        reason = resume == 0 ? "cannot create temp file" : "cannot read the partial file";
    } else if (t.hashed_index != index && !rehash_partial(t, index, resume)) {
        FILEXFER_ERROR_LIMITED("transfer " << t.id << ": cannot read the partial " << path);
        reason = "cannot read the partial file";
    }
    if (reason == nullptr) return true;
    if (resume != 0) {
        std::lock_guard lock(t.lock);
        t.files[static_cast<size_t>(index)].keep_partial = false;
    }
    send_result(t.peer, t.id, false, Side::SenderReceives);
    finish_incoming(transfer, false, reason);
    return false;
}

void FileTransfer::write_chunk(const IncomingPtr& transfer, WriteJob& job) {
    Incoming& t = *transfer;
    const int32_t i = static_cast<int32_t>(job.file_index);
    std::string temp_path;
    uint64_t resume = 0;
    {
        std::lock_guard lock(t.lock);
        if (t.finished || job.file_index >= t.files.size()) return;
        temp_path = t.files[job.file_index].temp_path;
        resume = t.files[job.file_index].resume;
    }
    if (!prepare_part(transfer, i, temp_path, resume)) return;
    if (!t.part->write_at(job.offset, job.data.data(), job.data.size())) {
        KVEL_ERROR(kCategory, "transfer " << t.id << ": disk write failed");
        send_result(t.peer, t.id, false, Side::SenderReceives);
        finish_incoming(transfer, false, "failed to write chunk to disk");
        return;
    }
    t.digest.update(job.data.data(), job.data.size());
    std::optional<uint64_t> ack;
    {
        std::lock_guard lock(t.lock);
        IncomingFile& file = t.files[job.file_index];
        const uint64_t length = job.data.size();
        file.written += length;
        t.done += length;
        t.unwritten -= std::min(t.unwritten, length);
        t.last_activity = Clock::now();
        const uint64_t threshold =
            std::min<uint64_t>(std::max<uint64_t>(config_.window / 2, 1), config_.ack_step);
        if (file.written >= file.size || t.done - t.acked >= threshold) {
            t.acked = t.done;
            ack = t.done;
        }
    }
    if (ack) send_raw(t.peer, transfer::write_ack({t.id, *ack}));
    report_incoming(t);
}

void FileTransfer::finish_file(const IncomingPtr& transfer, const WriteJob& job) {
    Incoming& t = *transfer;
    const int32_t i = static_cast<int32_t>(job.file_index);
    std::string destination;
    std::string folder;
    std::string below;
    std::string name;
    std::string temp_path;
    std::string manifest_path;
    uint64_t resume = 0;
    {
        std::lock_guard lock(t.lock);
        if (t.finished || job.file_index >= t.files.size() || t.files[job.file_index].placed) return;
        const IncomingFile& file = t.files[job.file_index];
        destination = file.destination;
        folder = file.folder;
        below = file.below;
        name = file.name;
        temp_path = file.temp_path;
        manifest_path = file.path;
        resume = file.resume;
    }
    auto fail = [&](const char* reason) {
        send_result(t.peer, t.id, false, Side::SenderReceives);
        finish_incoming(transfer, false, reason);
    };
    // A file of size 0 had no chunk: its part file is made just now.
    if (!prepare_part(transfer, i, temp_path, resume)) return;
    std::array<uint8_t, 32> digest{};
    t.digest.finish(digest.data());
    t.hashed_index = -1;
    if (config_.verify && digest != job.sha256) {
        FILEXFER_ERROR_LIMITED("SHA-256 mismatch for " << escaped(manifest_path) << " on transfer " << t.id);
        {
            std::lock_guard lock(t.lock);
            t.files[job.file_index].keep_partial = false;
        }
        fail("SHA-256 mismatch");
        return;
    }
    transfer::PartFile::Placed placed = transfer::PartFile::Placed::Failed;
    if (temp_path == destination) {
        // The caller wrote into the destination itself: it is in place, and
        // renaming or copying a file onto itself would only lose it.
        placed = t.part->still_at_path() ? transfer::PartFile::Placed::Ok : transfer::PartFile::Placed::Replaced;
    } else if (std::optional<transfer::Folder> root = transfer::Folder::open(folder)) {
        if (std::optional<transfer::Folder> into = root->below(below)) placed = t.part->place(*into, name);
    }
    t.part.reset();
    t.open_index = -1;
    if (placed == transfer::PartFile::Placed::Replaced) {
        // What would be placed is no longer the file that was hashed.
        FILEXFER_ERROR_LIMITED("transfer " << t.id << ": part file replaced: " << temp_path);
        fail("part file replaced");
        return;
    }
    if (placed != transfer::PartFile::Placed::Ok) {
        FILEXFER_ERROR_LIMITED("cannot place file " << destination);
        fail("cannot write destination file");
        return;
    }
    bool all_placed = false;
    {
        std::lock_guard lock(t.lock);
        t.files[job.file_index].placed = true;
        ++t.files_placed;
        all_placed = t.files_placed == t.files.size();
    }
    report_incoming(t);
    if (all_placed) {
        send_result(t.peer, t.id, true, Side::SenderReceives);
        finish_incoming(transfer, true, {});
    }
}

void FileTransfer::finish_incoming(const IncomingPtr& transfer, bool ok, const std::string& reason) {
    State state;
    {
        std::lock_guard lock(transfer->lock);
        if (transfer->finished) return;
        transfer->finished = true;
        if (transfer->state != State::Cancelled) transfer->state = ok ? State::Completed : State::Failed;
        state = transfer->state;
    }
    {
        std::lock_guard lock(table_lock_);
        remove_incoming_locked(transfer->peer, transfer->id, transfer.get());
    }
    report_incoming(*transfer);
    if (state == State::Completed) {
        KVEL_INFO(kCategory, "Receive [" << transfer->id << "] completed -> " << transfer->destination);
    } else if (state == State::Cancelled) {
        KVEL_INFO(kCategory, "Receive [" << transfer->id << "] cancelled");
    } else if (reason.empty()) {
        KVEL_WARN(kCategory, "Receive [" << transfer->id << "] failed");
    } else {
        KVEL_WARN(kCategory, "Receive [" << transfer->id << "] failed: " << reason);
    }
    if (on_complete) on_complete(transfer->peer, transfer->id, ok && state == State::Completed, transfer->destination);
}

void FileTransfer::report_incoming(Incoming& transfer) {
    if (!on_progress) return;
    Progress progress;
    {
        std::lock_guard lock(transfer.lock);
        uint64_t total = 0;
        for (const IncomingFile& file : transfer.files) total += file.size;
        progress = transfer.meter.sample({transfer.id, transfer.peer, Direction::Receiving, transfer.state,
                                          transfer.done, total, transfer.files_placed,
                                          static_cast<uint32_t>(transfer.files.size())});
    }
    on_progress(progress);
}

}  // namespace libkvel
