#include "engine/src/call/stream_events.h"


#include <algorithm>
#include <chrono>

namespace tolvenbridge {
namespace {

constexpr int64_t kWindow = 1'000'000;

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

StreamEvents::StreamEvents(Apply apply) : apply_(std::move(apply)) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

StreamEvents::~StreamEvents() { stop(); }

void StreamEvents::stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    pending_.clear();
    order_.clear();
    budgets_.clear();
}

void StreamEvents::offered(const libkvel::PeerId& peer, const StreamDescription& description) {
    post(peer, description.id, description);
}

void StreamEvents::gone(const libkvel::PeerId& peer, uint32_t stream) { post(peer, stream, std::nullopt); }

void StreamEvents::post(const libkvel::PeerId& peer, uint32_t stream, std::optional<StreamDescription> event) {
    {
        std::lock_guard lock(mutex_);
        if (thread_.get_stop_token().stop_requested()) return;
        auto [it, added] = pending_.insert_or_assign(Key{peer, stream}, std::move(event));
        // The session holds at most so many streams of a member, so the
        // keys waiting are bounded by the members linked.
        if (added) order_.push_back(it->first);
        ++posted_;
    }
    wake_.notify_one();
}

size_t StreamEvents::waiting() {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

void StreamEvents::run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        const int64_t at = now_us();
        // The oldest waiting event whose member has budget left; else when
        // the first budget comes back.
        std::optional<int64_t> next_window;
        auto chosen = order_.end();
        for (auto it = order_.begin(); it != order_.end(); ++it) {
            Budget& b = budgets_[it->first];
            if (at - b.window >= kWindow) b = {at, 0};
            if (b.used < kPerSecond) {
                chosen = it;
                break;
            }
            const int64_t back = b.window + kWindow;
            next_window = next_window ? std::min(*next_window, back) : back;
        }
        if (chosen == order_.end()) {
            const uint64_t seen = posted_;
            // Budgets of members with nothing waiting are not kept.
            std::erase_if(budgets_, [&](const auto& entry) {
                return at - entry.second.window >= kWindow;
            });
            if (next_window) {
                wake_.wait_for(lock, stop, std::chrono::microseconds(std::max<int64_t>(1, *next_window - at)),
                               [&] { return posted_ != seen; });
            } else {
                wake_.wait(lock, stop, [&] { return !order_.empty(); });
            }
            continue;
        }
        const Key key = *chosen;
        order_.erase(chosen);
        auto node = pending_.extract(key);
        lock.unlock();
        const bool acted = apply_(key.first, key.second, node.mapped());
        lock.lock();
        if (acted) ++budgets_[key.first].used;
    }
}

}  // namespace tolvenbridge
