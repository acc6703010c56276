#include "engine/src/call/data_player.h"

#include "libkvel/core/logger.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <variant>

namespace tolvenbridge {

namespace {
constexpr int64_t kLongestWait = 86'400'000'000;  // one day
}  // namespace

DataWorker::DataWorker(Clock& clock, DataQueueConfig config, Batch batch, std::function<void()> end)
    : clock_(clock), config_(config), batch_(std::move(batch)), end_(std::move(end)), queue_(config) {}

DataWorker::~DataWorker() { stop(); }

void DataWorker::start() {
    std::lock_guard control(control_);
    if (thread_.joinable()) {
        if (!done_.load() || std::this_thread::get_id() == thread_.get_id()) return;
        thread_.join();
    }
    {
        std::lock_guard lock(mutex_);
        queue_ = DataQueue(config_);
        running_ = true;
        finished_ = false;
        waiting_ = false;
    }
    done_ = false;
    thread_ = std::thread([this] { run(); });
}

void DataWorker::stop() {
    if (std::this_thread::get_id() == worker_id_.load()) {
        std::lock_guard lock(mutex_);
        running_ = false;
        return;
    }
    std::lock_guard control(control_);
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    wake_.notify_all();
    thread_.join();
}

void DataWorker::finish() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    wake_.notify_all();
}

void DataWorker::push(EncodedFrame frame) {
    const int64_t t = now();
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (!running_ || finished_) return;
        queue_.push(std::move(frame), t);
        // A queue past its capacity is drained at once, whatever the due times.
        wake = waiting_ && (queue_.over_capacity() || queue_.first_due().value_or(wake_time_) < wake_time_);
    }
    if (wake) wake_.notify_all();
}

DataQueueCounters DataWorker::counters() {
    std::lock_guard lock(mutex_);
    return queue_.counters();
}

void DataWorker::run() {
    worker_id_ = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    while (running_) {
        const int64_t t = now();
        while (auto f = queue_.pop(t)) ready_.push_back(std::move(*f));
        if (!ready_.empty()) {
            lock.unlock();
            batch_(std::span<EncodedFrame>(ready_));
            ready_.clear();
            lock.lock();
            continue;
        }
        const std::optional<int64_t> due = queue_.first_due();
        if (!due && finished_) break;
        waiting_ = true;
        if (due) {
            wake_time_ = *due;
            const int64_t wait = std::clamp<int64_t>(*due - t, 0, kLongestWait);
            wake_.wait_for(lock, std::chrono::microseconds(wait));
        } else {
            wake_time_ = std::numeric_limits<int64_t>::max();
            wake_.wait_for(lock, std::chrono::microseconds(kLongestWait));
        }
        waiting_ = false;
    }
    const bool finished = finished_;
    lock.unlock();
    if (finished && end_) end_();
    worker_id_ = std::thread::id();
    done_ = true;
}

DataPlayer::DataPlayer(MediaSession& session, const libkvel::PeerId& publisher, StreamDescription description,
                       TsOutput& output, DataPlayerConfig config, Clock& clock)
    : session_(session),
      publisher_(publisher),
      description_(std::move(description)),
      output_(output),
      latency_(std::max<int64_t>(config.latency.value_or(description_.latency), 0)),
      worker_(clock, DataQueueConfig{latency_, 10'000'000, kCapacity},
              [this](std::span<EncodedFrame> frames) { write_out(frames); }) {}

DataPlayer::~DataPlayer() {
    std::lock_guard control(control_);
    if (!started_) return;
    session_.unsubscribe(publisher_, description_.id);
    worker_.stop();
    started_ = false;
}

Result<void> DataPlayer::start() {
    std::lock_guard control(control_);
    if (started_ || !std::holds_alternative<DataInfo>(description_.format)) return ErrorCode::InvalidArgument;
    worker_.start();
    if (auto r = session_.subscribe(publisher_, description_.id); !r.ok()) {
        worker_.stop();
        return r;
    }
    started_ = true;
    return {};
}

void DataPlayer::receive(EncodedFrame frame) { worker_.push(std::move(frame)); }

void DataPlayer::finish() { worker_.finish(); }

DataPlayerStats DataPlayer::stats() {
    const DataQueueCounters c = worker_.counters();
    DataPlayerStats s{c.received, c.released, c.lost, c.late, c.forced, 0, 0, latency_};
    std::lock_guard lock(stats_mutex_);
    s.bytes = bytes_;
    s.write_failures = write_failures_;
    return s;
}

void DataPlayer::write_out(std::span<EncodedFrame> frames) {
    std::span<const uint8_t> bytes;
    if (frames.size() == 1) {
        bytes = {frames[0].payload.data(), static_cast<size_t>(frames[0].payload.size())};
    } else {
        batch_bytes_.clear();
        for (const EncodedFrame& f : frames)
            batch_bytes_.insert(batch_bytes_.end(), f.payload.data(), f.payload.data() + f.payload.size());
        bytes = batch_bytes_;
    }
    const Result<void> r = output_.write(bytes);
    std::lock_guard lock(stats_mutex_);
    if (r.ok()) {
        bytes_ += bytes.size();
        return;
    }
    if (write_failures_++ == 0)
        KVEL_WARN("client", "stream " << description_.id << ": cannot write out: " << error_name(r.error()));
}

}  // namespace tolvenbridge
