#pragma once

// Plays one data stream of the room (an MPEG transport stream) into a
// TsOutput: frames are ordered by number, each released a fixed latency after
// the earliest moment it could have arrived, and the payloads are written
// unchanged and in order, in batches, from a worker thread of the player's
// own. The payload bytes are not parsed.

#include "engine/src/call/data_queue.h"
#include "engine/src/core/clock.h"
#include "engine/src/core/result.h"
#include "engine/src/media/media_session.h"
#include "engine/src/media/session_records.h"
#include "libkvel/crypto/peer_id.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace tolvenbridge {

// Where a played data stream goes. write is called from the player's worker thread.
class TsOutput {
public:
    virtual ~TsOutput() = default;
    virtual Result<void> write(std::span<const uint8_t> bytes) = 0;
};

// Releases a DataQueue's frames at their time on a thread of its own and hands
// each wake-up's frames to the batch function in one call.
class DataWorker {
public:
    using Batch = std::function<void(std::span<EncodedFrame>)>;

    // The clock must outlive the worker.
    DataWorker(Clock& clock, DataQueueConfig config, Batch batch, std::function<void()> end = {});
    ~DataWorker();
    DataWorker(const DataWorker&) = delete;
    DataWorker& operator=(const DataWorker&) = delete;

    void start();
    void stop();
    // What is queued is still released at its time, then the thread ends;
    // frames pushed afterwards are dropped.
    void finish();
    void push(EncodedFrame frame);
    DataQueueCounters counters();
    // Whether the thread has ended (after stop, or after finish drained the queue).
    bool done() const { return done_.load(); }

private:
    void run();
    int64_t now() const { return clock_.now().time_since_epoch().count(); }

    Clock& clock_;
    const DataQueueConfig config_;
    Batch batch_;
    std::function<void()> end_;
    std::mutex control_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    DataQueue queue_;
    bool running_ = false;
    bool finished_ = false;
    bool waiting_ = false;
    int64_t wake_time_ = 0;
    std::atomic<bool> done_{false};
    std::atomic<std::thread::id> worker_id_{};
    std::vector<EncodedFrame> ready_;  // the worker thread's batch, reused
};

struct DataPlayerConfig {
    // Replaces the description's latency when present.
    std::optional<int64_t> latency;
};

struct DataPlayerStats {
    uint64_t received = 0;
    uint64_t released = 0;
    uint64_t lost = 0;
    uint64_t late = 0;
    uint64_t forced = 0;
    uint64_t bytes = 0;
    uint64_t write_failures = 0;
    int64_t latency = 0;
};

class DataPlayer {
public:
    static constexpr uint64_t kCapacity = 8192;

    // The session, the output and the clock must outlive the player.
    DataPlayer(MediaSession& session, const libkvel::PeerId& publisher, StreamDescription description, TsOutput& output,
               DataPlayerConfig config, Clock& clock);
    ~DataPlayer();
    DataPlayer(const DataPlayer&) = delete;
    DataPlayer& operator=(const DataPlayer&) = delete;

    // "invalid argument" when started already or the stream is not a data
    // stream; the subscription's error when subscribing fails.
    Result<void> start();
    void receive(EncodedFrame frame);
    void finish();
    DataPlayerStats stats();
    int64_t latency() const { return latency_; }
    // Whether the worker has ended, after finish drained what was queued.
    bool finished() const { return worker_.done(); }

private:
    void write_out(std::span<EncodedFrame> frames);

    MediaSession& session_;
    const libkvel::PeerId publisher_;
    const StreamDescription description_;
    TsOutput& output_;
    const int64_t latency_;
    std::mutex control_;
    bool started_ = false;
    std::vector<uint8_t> batch_bytes_;  // worker thread only
    std::mutex stats_mutex_;
    uint64_t bytes_ = 0;
    uint64_t write_failures_ = 0;
    DataWorker worker_;
};

}  // namespace tolvenbridge
