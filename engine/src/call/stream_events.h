#pragma once

// The members' stream offers and withdrawals, taken off the reactor threads
// and acted on by a thread of their own. Starting a player opens a decoder
// and starts threads, stopping one joins them: done where the offer arrives,
// a member that offers and withdraws a camera without end would hold up
// every other member's media on that reactor thread. Here each (member,
// stream) keeps only its newest event, and a member's events are acted on
// at most kPerSecond times a second; other members' events do not wait
// behind them.

#include "engine/src/media/session_records.h"
#include "libkvel/crypto/peer_id.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace tolvenbridge {

class StreamEvents {
public:
    // An offer (a description) or a withdrawal (none) of the member's stream;
    // true when it changed what is played (a withdrawal of a stream that
    // nothing played is free).
    using Apply =
        std::function<bool(const libkvel::PeerId&, uint32_t stream, const std::optional<StreamDescription>&)>;
    // Events of one member acted on in a second at most.
    static constexpr uint32_t kPerSecond = 4;

    explicit StreamEvents(Apply apply);
    // Ends the thread; what is still waiting is dropped.
    ~StreamEvents();
    StreamEvents(const StreamEvents&) = delete;
    StreamEvents& operator=(const StreamEvents&) = delete;

    // Any thread; they never wait for apply.
    void offered(const libkvel::PeerId& peer, const StreamDescription& description);
    void gone(const libkvel::PeerId& peer, uint32_t stream);
    // Ends the thread after the event being applied; later events are dropped.
    void stop();
    // Events waiting, for tests.
    size_t waiting();

private:
    using Key = std::pair<libkvel::PeerId, uint32_t>;
    struct KeyLess {
        bool operator()(const Key& a, const Key& b) const {
            return std::tie(a.first.bytes, a.second) < std::tie(b.first.bytes, b.second);
        }
    };
    struct Budget {
        int64_t window = 0;  // µs, steady clock
        uint32_t used = 0;
    };
    void post(const libkvel::PeerId& peer, uint32_t stream, std::optional<StreamDescription> event);
    void run(std::stop_token stop);

    Apply apply_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    // The newest event of each (member, stream), and the order they came in.
    std::map<Key, std::optional<StreamDescription>, KeyLess> pending_;
    std::deque<Key> order_;
    std::unordered_map<libkvel::PeerId, Budget> budgets_;
    uint64_t posted_ = 0;  // events posted so far: a wait ends when one comes
    std::jthread thread_;
};

}  // namespace tolvenbridge
