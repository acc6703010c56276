#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/src/core/result.h"
#include "engine/src/people/people_store.h"

// Writes snapshots of the people store to people.json on a thread of its
// own, so that nobody waits for the disk under the People mutex. Snapshots
// are written one at a time in the order they were taken; one that waits
// behind a running write replaces any older one still waiting, since only
// the newest matters on disk.
namespace tolvenbridge {

class PeopleSaver {
public:
    using Write = std::function<Result<void>(const std::string& path, const PeopleStore& store)>;

    // An empty write is save_people. An empty path keeps nothing and starts
    // no thread.
    explicit PeopleSaver(std::string path, Write write = {});
    // Writes the snapshot still waiting, if any, after the running write,
    // then stops: the newest snapshot handed in is on disk when it returns.
    ~PeopleSaver();
    PeopleSaver(const PeopleSaver&) = delete;
    PeopleSaver& operator=(const PeopleSaver&) = delete;

    // Queues the snapshot and returns at once; its number for wait_for.
    uint64_t save(PeopleStore snapshot);
    // Blocks until the snapshot of that number, or a newer one, is written.
    // Callers must not hold the People mutex unless nothing written here
    // needs it (nothing does).
    void wait_for(uint64_t number);
    // Every snapshot handed in so far is written.
    void flush();

private:
    void run();

    const std::string path_;
    const Write write_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable written_;
    std::optional<PeopleStore> waiting_;
    uint64_t waiting_number_ = 0;
    uint64_t last_number_ = 0;
    uint64_t written_number_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace tolvenbridge
