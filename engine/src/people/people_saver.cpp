/*
 * Runs one writer thread that turns numbered save requests into writes. Three counters under one
 * mutex carry the state: a save raises asked_, the thread copies that to taken_ before its
 * snapshot and to written_number_ after the write, and waiters compare their own number with the
 * last. So written_number_ <= taken_ <= asked_ holds throughout.
 */
#include "engine/src/people/people_saver.h"

#include "libkvel/core/logger.h"

namespace tolvenbridge {

PeopleSaver::PeopleSaver(std::string path, Take take, Write write)
    : path_(std::move(path)), take_(std::move(take)), write_(std::move(write)) {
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

uint64_t PeopleSaver::save() {
    if (path_.empty()) return 0;
    std::lock_guard lock(mutex_);
    ++asked_;
    work_.notify_one();
    return asked_;
}

void PeopleSaver::wait_for(uint64_t number) {
    if (path_.empty()) return;
    std::unique_lock lock(mutex_);
    written_.wait(lock, [&] { return written_number_ >= number; });
}

void PeopleSaver::flush() {
    uint64_t last = 0;
    {
        std::lock_guard lock(mutex_);
        last = asked_;
    }
    wait_for(last);
}

void PeopleSaver::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        work_.wait(lock, [&] { return stop_ || asked_ > taken_; });
        if (asked_ == taken_) break;  // stopping, and everything is written
        // Read before the snapshot is taken: the snapshot holds at least
        // every change whose save came before it.
        taken_ = asked_;
        // save() may be called with the People mutex held, and take_ needs that mutex: holding
        // this lock across the snapshot could leave both sides waiting for each other.
        lock.unlock();
        {
            const PeopleStore snapshot = take_();
            const Result<void> written = write_ ? write_(path_, snapshot) : save_people(path_, snapshot);
            if (!written) KVEL_WARN("people", "what is known of people not kept");
        }
        lock.lock();
        written_number_ = taken_;
        written_.notify_all();
    }
}

}  // namespace tolvenbridge
