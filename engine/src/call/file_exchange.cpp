#include "engine/src/call/file_exchange.h"

#include "engine/src/call/file_id.h"
#include "engine/src/call/file_name.h"
#include "libkvel/core/file_util.h"
#include "libkvel/core/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace tolvenbridge {
namespace {

constexpr const char* kCategory = "files";
constexpr int64_t kAnswerWait = 15'000'000;  // µs a member has to offer the file asked for
constexpr int64_t kBusyWait = 1'000'000;     // µs before members busy with a same-size file are tried again
constexpr int64_t kReportStep = 200'000;     // µs between two progress reports of one file
constexpr int64_t kIdleWake = 1'000'000;     // µs the worker sleeps at most
constexpr int64_t kLongestWaitMs = 86'400'000;

using libkvel::FileTransfer;
using libkvel::PeerId;

// Removes the entry at path itself, never what a link there points to.
void remove_entry(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno == EISDIR) ::rmdir(path.c_str());
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

FileExchange::FileExchange(FileTransfer& transfer, MediaSession& session, Clock& clock, std::string folder,
                           std::function<std::vector<PeerId>()> members, Handlers handlers)
    : transfer_(transfer),
      session_(session),
      clock_(clock),
      folder_(std::move(folder)),
      members_(std::move(members)),
      handlers_(std::move(handlers)),
      inbox_(std::make_shared<Inbox>()) {
    // The callbacks hold the inbox, not the exchange: they may run after the
    // exchange is gone, and then see stopping and post nothing.
    std::weak_ptr<Inbox> weak = inbox_;
    FileTransfer* service = &transfer_;
    transfer_.on_offer = [this, weak, service](const FileTransfer::Offer& offer) {
        const std::shared_ptr<Inbox> inbox = weak.lock();
        if (!inbox) return;
        // A member that floods offers is refused at once rather than queued.
        if (!post(*inbox, {[this, offer] { on_offer(offer); }, offer.peer})) service->reject(offer.peer, offer.id);
    };
    transfer_.on_progress = [this, weak](const FileTransfer::Progress& progress) {
        const std::shared_ptr<Inbox> inbox = weak.lock();
        if (!inbox) return;
        const bool ended = progress.state == FileTransfer::State::Completed ||
                           progress.state == FileTransfer::State::Failed ||
                           progress.state == FileTransfer::State::Cancelled;
        if (progress.direction == FileTransfer::Direction::Sending) {
            // Only the end of a sending matters: it frees the member to ask
            // for the file again.
            if (ended) post(*inbox, {[this, progress] { on_sent(progress); }, std::nullopt});
            return;
        }
        // An end is never dropped: a fetch waits for it. Reports before the
        // end may be, for the next one says more.
        post(*inbox, {[this, progress] { on_progress(progress); }, ended ? std::nullopt : std::optional(progress.peer)});
    };
    worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

FileExchange::~FileExchange() {
    {
        std::lock_guard lock(inbox_->mutex);
        inbox_->stopping = true;
    }
    worker_.request_stop();
    inbox_->wake.notify_all();
    worker_.join();
}

bool FileExchange::post(Inbox& inbox, Task task) {
    {
        std::lock_guard lock(inbox.mutex);
        // Once stopping is set the exchange may be gone: the task, which
        // names it, is never run.
        if (inbox.stopping) return true;
        if (task.member) {
            size_t& queued = inbox.queued[*task.member];
            if (queued >= kMaxQueuedPerMember) return false;
            ++queued;
        }
        inbox.tasks.push_back(std::move(task));
    }
    inbox.wake.notify_one();
    return true;
}

int64_t FileExchange::now() const { return clock_.now().time_since_epoch().count(); }

// ---- Entry points ----

void FileExchange::asked(const PeerId& peer, const FileId& id) {
    post(*inbox_, {[this, peer, id] { serve(peer, id); }, peer});
}

void FileExchange::none(const PeerId& peer, const FileId& id) {
    post(*inbox_, {[this, peer, id] { on_none(peer, id); }, peer});
}

void FileExchange::fetch(const ChatAttachment& attachment, const PeerId& author) {
    post(*inbox_, {[this, attachment, author] { start_fetch(attachment, author); }, std::nullopt});
}

void FileExchange::stop(const FileId& id) {
    post(*inbox_, {[this, id] { on_stop(id); }, std::nullopt});
}

void FileExchange::left(const PeerId& peer) {
    post(*inbox_, {[this, peer] { on_left(peer); }, std::nullopt});
}

void FileExchange::share(const FileId& id, std::string path) {
    std::lock_guard lock(tables_mutex_);
    held_[id] = std::move(path);
}

std::optional<std::string> FileExchange::path_of(const FileId& id) { return held_path(id); }

std::optional<std::string> FileExchange::held_path(const FileId& id) {
    std::string path;
    {
        std::lock_guard lock(tables_mutex_);
        auto it = held_.find(id);
        if (it == held_.end()) return std::nullopt;
        path = it->second;
    }
    if (!is_regular_file(path)) return std::nullopt;
    return path;
}

// ---- The worker ----

void FileExchange::run(std::stop_token stop) {
    while (true) {
        std::deque<Task> batch;
        {
            std::unique_lock lock(inbox_->mutex);
            int64_t wake = now() + kIdleWake;
            for (const auto& [id, fetch] : fetches_) {
                if (!fetch.transfer && fetch.due != 0) wake = std::min(wake, fetch.due);
            }
            while (!inbox_->stopping && inbox_->tasks.empty()) {
                const int64_t left = wake - now();
                if (left <= 0) break;
                const int64_t ms = std::min<int64_t>((left + 999) / 1000, kLongestWaitMs);
                inbox_->wake.wait_for(lock, std::chrono::milliseconds(ms));
            }
            if (inbox_->stopping) {
                inbox_->tasks.clear();
                return;
            }
            batch.swap(inbox_->tasks);
            inbox_->queued.clear();
        }
        for (Task& task : batch) {
            if (stop.stop_requested()) return;
            task.run();
        }
        expire();
    }
}

void FileExchange::start_fetch(const ChatAttachment& attachment, const PeerId& author) {
    const FileId& id = attachment.file_id;
    if (fetches_.contains(id)) return;
    if (std::optional<std::string> path = held_path(id)) {
        if (handlers_.done) handlers_.done(id, std::move(*path));
        return;
    }
    const std::string destination = libkvel::combine_paths(libkvel::combine_paths(folder_, to_hex(id)),
                                                           clean_file_name(attachment.name));
    // The files folder outlives calls: a file fetched in an earlier one is
    // here already, and what is there under another content goes.
    const Result<FileId> there = regular_file_digest(destination, &inbox_->stopping);
    if (there.ok() && there.value() == id) {
        share(id, destination);
        if (handlers_.done) handlers_.done(id, destination);
        return;
    }
    if (there.ok() || there.error() != ErrorCode::Cancelled) remove_entry(destination);

    Fetch fetch;
    fetch.attachment = attachment;
    fetch.destination = destination;
    fetch.to_ask.push_back(author);
    for (const PeerId& member : members_ ? members_() : std::vector<PeerId>{}) {
        if (member != author) fetch.to_ask.push_back(member);
    }
    KVEL_INFO(kCategory, "fetching " << short_file_id(id) << ", " << attachment.size << " bytes, of "
                                     << fetch.to_ask.size() << " member(s)");
    fetches_.emplace(id, std::move(fetch));
    ask_next(id);
}

FileExchange::Fetch* FileExchange::find_asking(const PeerId& member, uint64_t size) {
    for (auto& [id, fetch] : fetches_) {
        if (fetch.asking && fetch.asked == member && !fetch.transfer && fetch.attachment.size == size) return &fetch;
    }
    return nullptr;
}

void FileExchange::ask_next(const FileId& id) {
    auto it = fetches_.find(id);
    if (it == fetches_.end()) return;
    Fetch& fetch = it->second;
    fetch.asking = false;
    fetch.transfer.reset();
    if (fetch.stopped) {
        finish(id, ErrorCode::Cancelled);
        return;
    }
    const uint64_t size = fetch.attachment.size;
    while (!fetch.to_ask.empty()) {
        const PeerId member = fetch.to_ask.front();
        fetch.to_ask.pop_front();
        // An offer is matched to its fetch by sender and size only, so one
        // member is never asked for two files of one size at once.
        if (find_asking(member, size) != nullptr) {
            fetch.to_ask.push_back(member);
            const bool any_free = std::any_of(fetch.to_ask.begin(), fetch.to_ask.end(),
                                              [&](const PeerId& m) { return find_asking(m, size) == nullptr; });
            if (any_free) continue;
            fetch.due = now() + kBusyWait;
            return;
        }
        if (!session_.ask_file(member, id).ok()) continue;
        fetch.asked = member;
        fetch.asking = true;
        fetch.due = now() + kAnswerWait;
        return;
    }
    KVEL_INFO(kCategory, "nobody here has " << short_file_id(id));
    finish(id, ErrorCode::Unavailable);
}

void FileExchange::on_offer(const FileTransfer::Offer& offer) {
    Fetch* fetch = offer.is_directory ? nullptr : find_asking(offer.peer, offer.total_size);
    if (fetch == nullptr) {
        transfer_.reject(offer.peer, offer.id);
        return;
    }
    const std::string folder = libkvel::combine_paths(folder_, to_hex(fetch->attachment.file_id));
    // A failure shows when the transfer cannot place the file.
    (void)libkvel::create_directories(folder.c_str());
    fetch->transfer = offer.id;
    (void)transfer_.accept(offer.peer, offer.id, fetch->destination);
}

void FileExchange::on_progress(const FileTransfer::Progress& progress) {
    auto it = std::find_if(fetches_.begin(), fetches_.end(), [&](const auto& entry) {
        const Fetch& f = entry.second;
        return f.asking && f.asked == progress.peer && f.transfer == progress.id;
    });
    if (it == fetches_.end()) return;
    const FileId id = it->first;
    Fetch& fetch = it->second;
    const std::string peer = progress.peer.short_hex();
    switch (progress.state) {
    case FileTransfer::State::Completed: {
        const Result<FileId> digest = regular_file_digest(fetch.destination, &inbox_->stopping);
        if (digest.ok() && digest.value() == id) {
            share(id, fetch.destination);
            finish(id, std::string(fetch.destination));
            return;
        }
        remove_entry(fetch.destination);
        if (!digest.ok() && digest.error() == ErrorCode::Cancelled) return;
        KVEL_WARN(kCategory, peer << " sent another file for " << short_file_id(id));
        ask_next(id);
        return;
    }
    case FileTransfer::State::Failed:
    case FileTransfer::State::Cancelled:
        KVEL_INFO(kCategory, short_file_id(id) << " from " << peer
                                               << (progress.state == FileTransfer::State::Failed ? " failed"
                                                                                                 : " stopped"));
        ask_next(id);
        return;
    case FileTransfer::State::Offered:
    case FileTransfer::State::Active:
    case FileTransfer::State::Paused: {
        const int64_t at = now();
        if (at - fetch.last_report < kReportStep) return;
        fetch.last_report = at;
        if (handlers_.progress) handlers_.progress(id, progress.bytes_done, progress.bytes_total);
        return;
    }
    }
}

void FileExchange::on_sent(const FileTransfer::Progress& progress) {
    for (auto it = serving_.begin(); it != serving_.end(); ++it) {
        if (it->first.first == progress.peer.bytes && it->second == progress.id) {
            serving_.erase(it);
            return;
        }
    }
}

void FileExchange::serve(const PeerId& peer, const FileId& id) {
    // Each question would open one more transfer of the same file.
    if (serving_.contains({peer.bytes, id})) return;
    const std::optional<std::string> path = held_path(id);
    if (!path) {
        session_.say_no_file(peer, id);
        return;
    }
    const uint64_t sending = transfer_.send_file(peer, *path);
    if (sending == 0) {
        session_.say_no_file(peer, id);
        return;
    }
    serving_[{peer.bytes, id}] = sending;
    KVEL_INFO(kCategory, "sending " << short_file_id(id) << " to " << peer.short_hex());
}

void FileExchange::on_none(const PeerId& peer, const FileId& id) {
    auto it = fetches_.find(id);
    if (it == fetches_.end()) return;
    const Fetch& fetch = it->second;
    if (!fetch.asking || fetch.asked != peer || fetch.transfer) return;
    KVEL_DEBUG(kCategory, peer.short_hex() << " has no " << short_file_id(id));
    ask_next(id);
}

void FileExchange::on_left(const PeerId& peer) {
    std::vector<FileId> waiting;
    for (const auto& [id, fetch] : fetches_) {
        if (fetch.asking && fetch.asked == peer && !fetch.transfer) waiting.push_back(id);
    }
    for (const FileId& id : waiting) ask_next(id);
}

void FileExchange::on_stop(const FileId& id) {
    auto it = fetches_.find(id);
    if (it == fetches_.end()) return;
    Fetch& fetch = it->second;
    if (fetch.asking && fetch.transfer) {
        fetch.stopped = true;
        // Only our receiving: the same number may name a transfer we send.
        transfer_.cancel(fetch.asked, *fetch.transfer, FileTransfer::Direction::Receiving);
        return;
    }
    finish(id, ErrorCode::Cancelled);
}

void FileExchange::expire() {
    const int64_t at = now();
    std::vector<FileId> due;
    for (const auto& [id, fetch] : fetches_) {
        if (!fetch.transfer && fetch.due != 0 && at >= fetch.due) due.push_back(id);
    }
    for (const FileId& id : due) {
        auto it = fetches_.find(id);
        if (it == fetches_.end()) continue;
        if (it->second.asking) {
            KVEL_INFO(kCategory, it->second.asked.short_hex() << " offered no " << short_file_id(id));
        }
        ask_next(id);
    }
}

void FileExchange::finish(const FileId& id, Result<std::string> result) {
    fetches_.erase(id);
    if (handlers_.done) handlers_.done(id, std::move(result));
}

}  // namespace tolvenbridge
