#pragma once

// The call's side of chat attachments: holds files for the room and answers
// members' questions for them by sending them with the file-transfer
// service, and fetches a wanted file by asking the members one after the
// other through the media session until one sends a file whose content has
// the wanted id. A fetched file lands in folder / <64 hex digits of its id> /
// <its cleaned name> and is then held for others too.
//
// Members are outside input: what they answer, offer and send is checked
// against what was asked, and what one member may make the exchange queue
// is bounded (kMaxQueuedPerMember).

#include "engine/src/core/clock.h"
#include "engine/src/core/result.h"
#include "engine/src/media/media_session.h"
#include "engine/src/media/session_records.h"
#include "libkvel/crypto/peer_id.h"
#include "libkvel/transfer/file_transfer.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvenbridge {

class FileExchange {
public:
    // Both are called on the exchange's worker thread; empty ones are
    // skipped.
    struct Handlers {
        // While a fetched file arrives, at most every 200 ms per file.
        std::function<void(const FileId&, uint64_t done, uint64_t total)> progress;
        // Once per fetch: the path of the verified file, Unavailable when no
        // member had it, or Cancelled when the user stopped it.
        std::function<void(const FileId&, Result<std::string> path)> done;
    };

    // Questions, answers, offers and progress reports of one member that may
    // wait for the worker at once; more are dropped (an offer refused) until
    // the worker takes them, so a member cannot fill memory while the
    // worker hashes a large file.
    static constexpr size_t kMaxQueuedPerMember = 256;

    // Sets the transfer's on_offer and on_progress, so it must be made
    // before the transfer starts; transfer, session and clock must outlive
    // the exchange. members gives the peers to ask (connected, no servers);
    // it is called on the worker.
    FileExchange(libkvel::FileTransfer& transfer, MediaSession& session, Clock& clock, std::string folder,
                 std::function<std::vector<libkvel::PeerId>()> members, Handlers handlers);
    // Stops the worker: queued work is dropped, a digest under way stops at
    // its next block, open fetches end without a done call. The transfer's
    // callbacks may still run afterwards; they then do nothing.
    ~FileExchange();
    FileExchange(const FileExchange&) = delete;
    FileExchange& operator=(const FileExchange&) = delete;

    // Entry points; any thread, none waits for the work it posts.
    // A member asked for a file / said it has none.
    void asked(const libkvel::PeerId& peer, const FileId& id);
    void none(const libkvel::PeerId& peer, const FileId& id);
    // The user wants the file of an attachment of a message by author. A
    // fetch of an id already being fetched changes nothing.
    void fetch(const ChatAttachment& attachment, const libkvel::PeerId& author);
    void stop(const FileId& id);
    void left(const libkvel::PeerId& peer);
    // Holds a local file for others, in place of a previous path of the id.
    void share(const FileId& id, std::string path);
    // The held path of the id while it names an existing regular file.
    std::optional<std::string> path_of(const FileId& id);

private:
    struct Fetch {
        ChatAttachment attachment;
        std::deque<libkvel::PeerId> to_ask;
        libkvel::PeerId asked;
        bool asking = false;
        int64_t due = 0;  // µs of the clock, 0 for none
        std::optional<uint64_t> transfer;
        std::string destination;
        int64_t last_report = 0;
        bool stopped = false;
    };

    struct Task {
        std::function<void()> run;
        // The member whose doing the task is, for tasks that count against
        // kMaxQueuedPerMember.
        std::optional<libkvel::PeerId> member;
    };

    // What the transfer's callbacks reach, shared with them so that it
    // outlives the exchange: after stopping is set they post nothing.
    struct Inbox {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Task> tasks;
        std::unordered_map<libkvel::PeerId, size_t> queued;  // counted tasks per member
        // Set by the destructor; also the cancel flag of every digest.
        std::atomic<bool> stopping{false};
    };

    // Queues a task; one of a member beyond its bound is not queued and
    // false returned.
    static bool post(Inbox& inbox, Task task);
    void run(std::stop_token stop);

    void start_fetch(const ChatAttachment& attachment, const libkvel::PeerId& author);
    void ask_next(const FileId& id);
    Fetch* find_asking(const libkvel::PeerId& member, uint64_t size);
    void on_offer(const libkvel::FileTransfer::Offer& offer);
    void on_progress(const libkvel::FileTransfer::Progress& progress);
    void on_sent(const libkvel::FileTransfer::Progress& progress);
    void serve(const libkvel::PeerId& peer, const FileId& id);
    void on_none(const libkvel::PeerId& peer, const FileId& id);
    void on_left(const libkvel::PeerId& peer);
    void on_stop(const FileId& id);
    void expire();
    void finish(const FileId& id, Result<std::string> result);
    std::optional<std::string> held_path(const FileId& id);
    int64_t now() const;

    libkvel::FileTransfer& transfer_;
    MediaSession& session_;
    Clock& clock_;
    const std::string folder_;
    const std::function<std::vector<libkvel::PeerId>()> members_;
    const Handlers handlers_;

    std::mutex tables_mutex_;
    std::map<FileId, std::string> held_;

    // Worker only.
    std::map<FileId, Fetch> fetches_;
    // Files being offered or sent, per member and id: the transfer's id. A
    // member's repeated question for one of them opens no second transfer.
    std::map<std::pair<std::array<uint8_t, 32>, FileId>, uint64_t> serving_;  // peer bytes, id

    const std::shared_ptr<Inbox> inbox_;
    std::jthread worker_;
};

}  // namespace tolvenbridge
