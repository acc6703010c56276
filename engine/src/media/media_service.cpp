/*
 * Couples a media session to a node's peer network in both directions. attach registers handlers
 * that pass the node's frames, connection changes and send reports to the session, and stores the
 * network; the session sends back through the MediaNetwork overrides, which forward to that
 * network and do nothing, or answer false or a default id, until attach has run. A thread of its
 * own calls the session's tick at the configured interval. running_, tick_mutex_ and tick_wake_
 * together carry a stop request to that thread, and tick_id_ tells whether a caller is that
 * thread.
 */
#include "engine/src/media/media_service.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

namespace tolvenbridge {
namespace {

using std::chrono::steady_clock;

libkvel::ByteView view_of(const Buffer& b) { return {b.data(), static_cast<size_t>(b.size())}; }

// The frame's deadline on the engine clock: both read the steady clock, so
// only the unit changes.
std::optional<int64_t> deadline_of(steady_clock::time_point until) {
    // The clock's epoch stands for no deadline; passed on as 0 it would read as a time long past.
    if (until == steady_clock::time_point{}) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::microseconds>(until.time_since_epoch()).count();
}

}  // namespace

MediaService::MediaService(SessionHandlers handlers, const MediaServiceConfig& config, uint64_t tick_interval)
    : tick_interval_(tick_interval), session_(*this, SteadyClock::instance(), std::move(handlers), config) {}

// Does not rely on stop, which returns early once running_ is false: after a stop that threw,
// ticker_ is still joinable, and destroying a joinable std::thread ends the program.
MediaService::~MediaService() {
    running_.store(false);
    { std::lock_guard lock(tick_mutex_); }
    tick_wake_.notify_all();
    if (!ticker_.joinable()) return;
    if (std::this_thread::get_id() == tick_id_.load()) {
        ticker_.detach();
    } else {
        ticker_.join();
    }
}

void MediaService::set_forward_check(
    std::function<bool(const libkvel::PeerId& publisher, const libkvel::PeerId& target)> check) {
    session_.set_forward_check(std::move(check));
}

void MediaService::attach(libkvel::NodeContext& context) {
    libkvel::PeerNetwork& net = context.network;
    net.add_timed_frame_handler(kFrameType, [this](const libkvel::Peer& p, libkvel::ByteView bytes,
                                                   steady_clock::time_point until) {
        session_.on_message(p, bytes, deadline_of(until));
    });
    net.add_connected_handler([this](const libkvel::Peer& p) { session_.on_peer_connected(p); });
    net.add_identified_handler([this](const libkvel::Peer& p) { session_.on_peer_ready(p); });
    net.add_closed_handler([this](const libkvel::PeerId& p, libkvel::CloseReason) { session_.on_peer_closed(p); });
    net.add_writable_handler([this](const libkvel::Peer& p) { session_.on_writable(p); });
    net.add_path_stats_handler(
        [this](const libkvel::Peer& p, const libkvel::PathStats& s) { session_.on_path_stats(p, s); });
    net.add_send_report_handler(kFrameType, [this](const libkvel::Peer& p, uint64_t id, bool delivered) {
        session_.on_delivery(p.id, id, delivered);
    });
    // The handlers above capture this, so the service must exist for as long as the network may
    // call them.
    network_ = &net;
}

void MediaService::start() {
    if (running_.exchange(true)) return;
    // A thread told to stop from within is over or ending.
    if (ticker_.joinable()) ticker_.join();
    ticker_ = std::thread([this] { run(); });
}

void MediaService::stop() {
    // running_ is cleared before the check below, so even the call that throws ends the loop. The
    // join is then left to a later start or the destructor, as a later stop returns here.
    if (!running_.exchange(false)) return;
    // The tick thread cannot join itself; it ends after this tick. Its own
    // id, not ticker_, tells it apart: ticker_ belongs to the threads that
    // start and stop the service.
    if (std::this_thread::get_id() == tick_id_.load())
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    { std::lock_guard lock(tick_mutex_); }
    // The tick thread tests running_ under tick_mutex_ before it waits. Taking the mutex once
    // after clearing the flag means it has either seen the flag or is already waiting, so this
    // wake-up cannot be lost.
    tick_wake_.notify_all();
    if (ticker_.joinable()) ticker_.join();
}

void MediaService::run() {
    using namespace std::chrono;
    tick_id_.store(std::this_thread::get_id());
    std::unique_lock lock(tick_mutex_);
    while (running_.load()) {
        if (tick_interval_ != 0) {
            const auto now = steady_clock::now();
            // Microseconds left before the clock's largest value. An interval that long would
            // overflow the addition, so it becomes the largest time point instead.
            const uint64_t room = static_cast<uint64_t>((steady_clock::time_point::max() - now).count()) / 1000;
            const auto deadline = tick_interval_ >= room ? steady_clock::time_point::max()
                                                         : now + microseconds(tick_interval_);
            // Waits of whole milliseconds, at most a day each, so that a
            // far deadline never overflows the wait's own arithmetic.
            while (running_.load()) {
                // Measured afresh on every pass, so a spurious wake-up does not shorten the
                // interval. With 9.4 ms left the step is 10 ms.
                const auto left = deadline - steady_clock::now();
                if (left <= steady_clock::duration::zero()) break;
                const auto step = std::min<steady_clock::duration>(ceil<milliseconds>(left), hours(24));
                tick_wake_.wait_for(lock, step);
            }
        }
        if (!running_.load()) break;
        // The session ticks without the mutex. The next deadline is taken after the tick, so a 10
        // ms interval and a 3 ms tick give about 13 ms from start to start.
        lock.unlock();
        session_.tick();
        lock.lock();
    }
}

int64_t MediaService::deadline_ms(int64_t deadline_us) {
    if (deadline_us <= 0) return 1;
    // Adding 1 for a remainder, not 999 before dividing, cannot overflow near INT64_MAX.
    return std::max<int64_t>(1, deadline_us / 1000 + (deadline_us % 1000 != 0 ? 1 : 0));
}

void MediaService::send_control(const libkvel::PeerId& peer, Buffer message) {
    if (network_ == nullptr) return;
    network_->send(peer, kFrameType, view_of(message), {});
}

bool MediaService::send_media(const libkvel::PeerId& peer, Buffer packet, int64_t deadline_us, uint64_t message_id,
                              uint8_t priority) {
    if (network_ == nullptr) return false;
    return network_->send(peer, kFrameType, view_of(packet), {deadline_ms(deadline_us), message_id, priority});
}

bool MediaService::can_send(const libkvel::PeerId& peer) { return network_ != nullptr && network_->can_send(peer); }

libkvel::PeerId MediaService::local_id() const { return network_ ? network_->local_id() : libkvel::PeerId{}; }

void MediaService::set_peer_rate(const libkvel::PeerId& peer, uint64_t bits_per_second) {
    if (network_ != nullptr) network_->set_send_rate(peer, bits_per_second);
}

bool MediaService::is_relayed(const libkvel::PeerId& peer) {
    if (network_ == nullptr) return false;
    // A peer missing from the list counts as not relayed.
    for (const libkvel::PeerInfo& info : network_->peers())
        if (info.id == peer) return info.transport == 2;
    return false;
}

}  // namespace tolvenbridge
