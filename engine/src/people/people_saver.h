#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "engine/src/core/result.h"
#include "engine/src/people/people_store.h"

// Writes the people store to people.json on a thread of its own, so that
// nobody waits for the disk under the People mutex. A save only marks the
// store as due; the thread takes its snapshot (briefly under the People
// mutex, through `take`) when it is free to write, so saves are written one
// at a time in order, and every save made while a write runs is covered by
// the one snapshot taken after it.
namespace tolvenbridge {

class PeopleSaver {
public:
    using Take = std::function<PeopleStore()>;
    using Write = std::function<Result<void>(const std::string& path, const PeopleStore& store)>;

    // `take` copies the store under whatever guards it; it is called on the
    // saver's thread only. An empty write is save_people. An empty path
    // keeps nothing and starts no thread.
    PeopleSaver(std::string path, Take take, Write write = {});
    // Writes what is still due after the running write, then stops: the
    // store as the last save found it is on disk when it returns. `take`
    // must still work until then.
    ~PeopleSaver();
    PeopleSaver(const PeopleSaver&) = delete;
    PeopleSaver& operator=(const PeopleSaver&) = delete;

    // Marks the store due and returns at once: the save's number for
    // wait_for, 0 without a path. May be called with the People mutex held.
    uint64_t save();
    // Blocks until a snapshot taken after save `number` is written. Never
    // with the People mutex held: the snapshot needs it.
    void wait_for(uint64_t number);
    // Every save made so far is written; the same rule as wait_for.
    void flush();

private:
    void run();

    const std::string path_;
    const Take take_;
    const Write write_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable written_;
    uint64_t asked_ = 0;    // the last save's number
    uint64_t taken_ = 0;    // the saves the running or last snapshot covers
    uint64_t written_number_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace tolvenbridge
