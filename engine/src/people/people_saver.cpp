#include "engine/src/people/people_saver.h"

#include "libkvel/core/logger.h"

namespace tolvenbridge {

PeopleSaver::PeopleSaver(std::string path, Write write) : path_(std::move(path)), write_(std::move(write)) {
    if (!path_.empty()) thread_ = std::thread([this] { run(); });
}

PeopleSaver::~PeopleSaver() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    work_.notify_one();
    if (thread_.joinable()) thread_.join();
}

uint64_t PeopleSaver::save(PeopleStore snapshot) {
    std::lock_guard lock(mutex_);
    if (path_.empty()) return 0;
    // The older snapshot goes (its secrets wiped) when this one replaces it.
    waiting_ = std::move(snapshot);
    waiting_number_ = ++last_number_;
    work_.notify_one();
    return waiting_number_;
}

void PeopleSaver::wait_for(uint64_t number) {
    std::unique_lock lock(mutex_);
    written_.wait(lock, [&] { return written_number_ >= number || path_.empty(); });
}

void PeopleSaver::flush() {
    uint64_t last = 0;
    {
        std::lock_guard lock(mutex_);
        last = last_number_;
    }
    wait_for(last);
}

void PeopleSaver::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        work_.wait(lock, [&] { return stop_ || waiting_.has_value(); });
        if (!waiting_) break;  // stopping, and everything is written
        PeopleStore snapshot = std::move(*waiting_);
        waiting_.reset();
        const uint64_t number = waiting_number_;
        lock.unlock();
        const Result<void> written = write_ ? write_(path_, snapshot) : save_people(path_, snapshot);
        if (!written) KVEL_WARN("people", "what is known of people not kept");
        lock.lock();
        written_number_ = number;
        written_.notify_all();
    }
}

}  // namespace tolvenbridge
