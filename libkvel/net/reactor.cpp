#include "libkvel/net/reactor.h"

#include "libkvel/core/logger.h"
#include "libkvel/core/steady_clock.h"
#include "libkvel/net/connection_delegate.h"
#include "libkvel/net/name_resolution.h"
#include "libkvel/net/send_scheduler.h"

#include <sys/socket.h>

#include <algorithm>

namespace libkvel {
namespace {

constexpr const char* kCategory = "reactor";
constexpr int64_t kNsPerMs = 1000000;

}  // namespace

// ---- TimerQueue -----------------------------------------------------------

uint64_t TimerQueue::add(int64_t now, int64_t delay_ns, Task task) {
    const uint64_t id = ++last_id_;
    heap_.push_back(Entry{now + delay_ns, id, std::move(task)});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
    pending_.insert(id);
    return id;
}

void TimerQueue::cancel(uint64_t id) {
    // Only a queued timer is marked: the mark goes when its entry comes due,
    // so cancelling one that already ran must not leave a mark behind forever.
    if (pending_.count(id) != 0) cancelled_.insert(id);
}

void TimerQueue::run_due(int64_t now) {
    while (!heap_.empty() && heap_.front().due <= now) {
        std::pop_heap(heap_.begin(), heap_.end(), Later{});
        Entry entry = std::move(heap_.back());
        heap_.pop_back();
        pending_.erase(entry.id);
        if (cancelled_.erase(entry.id) != 0) continue;
        entry.task();
    }
}

int64_t TimerQueue::wait_ms(int64_t now, int64_t cap_ms) const {
    if (heap_.empty()) return cap_ms;
    const int64_t left = heap_.front().due - now;
    if (left <= 0) return 0;
    return std::min(cap_ms, (left + kNsPerMs - 1) / kNsPerMs);
}

void TimerQueue::clear() {
    heap_.clear();
    pending_.clear();
    cancelled_.clear();
}

// ---- Reactor: life cycle ----------------------------------------------------

Reactor::Reactor(uint8_t index, ConnectionDelegate* delegate, SecurityProvider* security)
    : Reactor(index, delegate, security, make_poller()) {}

Reactor::Reactor(uint8_t index, ConnectionDelegate* delegate, SecurityProvider* security,
                 std::unique_ptr<IOPoller> poller)
    : index_(index), delegate_(delegate), security_(security), poller_(std::move(poller)),
      wakeup_(make_wakeup_pair()) {}

Reactor::~Reactor() {
    stop();
    // Its lookups post into this reactor; the one running is waited for.
    resolver_.reset();
    close_socket(wakeup_.receive);
    close_socket(wakeup_.send);
    // Whatever is left was never started or was added after a stop; it is
    // destroyed without reports.
    connections_.clear();
    udp_mux_.reset();
    timers_.clear();
}

void Reactor::start() {
    if (running_.exchange(true, std::memory_order_acq_rel)) return;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        running_.store(false, std::memory_order_release);
        throw;
    }
}

void Reactor::stop() {
    if (running_.exchange(false, std::memory_order_acq_rel)) wake();
    // Joining itself throws std::system_error (resource deadlock would occur).
    if (thread_.joinable()) thread_.join();
}

bool Reactor::set_udp_mux(std::unique_ptr<UdpMux> mux) {
    if (running() || !connections_.empty()) return false;
    udp_mux_ = std::move(mux);
    loop_end_hook_ = udp_mux_ ? udp_mux_->loop_end_hook() : UdpMux::LoopEndHook{};
    return true;
}

bool Reactor::on_loop_thread() const {
    return loop_thread_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

// ---- Tasks ------------------------------------------------------------------

void Reactor::wake() {
    if (!is_valid_socket(wakeup_.send)) return;
    const uint8_t one = 1;
    // A full pair already holds a wake-up, so a failed send loses nothing.
    [[maybe_unused]] ssize_t sent = ::send(socket_fd(wakeup_.send), &one, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void Reactor::post(Task task) {
    if (!running()) KVEL_DEBUG(kCategory, "Reactor " << unsigned{index_} << " post() after stop; task may not run");
    bool first = false;
    {
        std::lock_guard lock(task_mutex_);
        first = posted_.empty();
        posted_.push_back(std::move(task));
        ++posted_total_;
        open_frames_ = nullptr;
    }
    // Whoever made the queue non-empty woke the loop, and the loop drains
    // its wake-ups before it takes the queue, so later posts of the same
    // batch need no wake-up (a syscall each) of their own.
    if (first) wake();
}

void Reactor::send_frame(uint64_t id, FrameWord word, ByteView payload, uint64_t deadline, uint64_t message_id,
                         uint8_t priority, const PostedFrames::PendingCount& pending) {
    if (on_loop_thread()) {
        if (pending) pending->fetch_sub(payload.size(), std::memory_order_acq_rel);
        if (Connection* connection = lookup_connection(id)) {
            connection->send(word, payload, deadline, message_id, priority);
        }
        return;
    }
    Bytes own;
    if (payload.size() >= PostedFrames::kOwnCopyFrom) own.assign(payload.begin(), payload.end());
    bool first = false;
    {
        std::lock_guard lock(task_mutex_);
        if (open_frames_ == nullptr) {
            std::unique_ptr<PostedFrames> frames = spare_frames_ ? std::move(spare_frames_)
                                                                 : std::make_unique<PostedFrames>();
            open_frames_ = frames.get();
            first = posted_.empty();
            posted_.push_back([this, frames = std::move(frames)]() mutable {
                run_posted_frames(*frames);
                if (!frames->reset()) return;
                std::lock_guard relock(task_mutex_);
                spare_frames_ = std::move(frames);
            });
            ++posted_total_;
        }
        open_frames_->add(id, word, payload, std::move(own), deadline, message_id, priority, pending);
    }
    if (first) wake();
}

void Reactor::run_posted_frames(PostedFrames& frames) {
    Connection* connection = nullptr;
    frames.for_each(
        [&](uint64_t id, std::atomic<uint64_t>* pending, uint64_t bytes) {
            // One subtraction for the run: the senders keep writing this
            // count, so touching it for every frame would cost the loop a
            // cache miss each time. The run's bytes stay counted as queued
            // on the connection until each frame is handed over.
            if (pending != nullptr) pending->fetch_sub(bytes, std::memory_order_acq_rel);
            connection = lookup_connection(id);
            if (connection == nullptr) return false;
            connection->hold_posted_bytes(bytes);
            return true;
        },
        [&](const PostedFrames::Frame& frame) {
            connection->release_posted_bytes(frame.payload.size());
            connection->send(frame.word, frame.payload, frame.deadline, frame.message_id, frame.priority);
        });
}

uint64_t Reactor::posted_total() const {
    std::lock_guard lock(task_mutex_);
    return posted_total_;
}

void Reactor::dispatch(Task task) {
    if (on_loop_thread()) {
        task();
    } else {
        post(std::move(task));
    }
}

void Reactor::run_posted_tasks() {
    std::vector<Task> taken;
    {
        std::lock_guard lock(task_mutex_);
        taken.swap(posted_);
        open_frames_ = nullptr;
    }
    for (Task& task : taken) task();
}

// ---- Timers -----------------------------------------------------------------

uint64_t Reactor::add_timer_ns(int64_t delay_ns, Task task) {
    return timers_.add(steady_now_ns(), delay_ns, std::move(task));
}

uint64_t Reactor::add_timer(uint64_t delay_ms, Task task) {
    return add_timer_ns(static_cast<int64_t>(delay_ms) * kNsPerMs, std::move(task));
}

void Reactor::cancel_timer(uint64_t id) {
    if (id != 0) timers_.cancel(id);
}

// ---- The loop -----------------------------------------------------------------

void Reactor::run() {
    loop_thread_.store(std::this_thread::get_id(), std::memory_order_release);
    KVEL_INFO(kCategory, "Reactor " << unsigned{index_} << " started (backend: " << poller_->backend_name() << ")");

    if (is_valid_socket(wakeup_.receive)) poller_->add(wakeup_.receive, kInterestRead);
    if (udp_mux_) {
        set_socket_nonblocking(udp_mux_->socket());
        poller_->add(udp_mux_->socket(), kInterestRead);
    }
    register_listener();
    add_timer(kSweepIntervalMs, [this] { sweep_transports(); });
    add_timer(stall_check_interval_ms(), [this] { check_stalled_records(); });
    if (tick_interval_ms_ > 0) add_timer(static_cast<uint64_t>(tick_interval_ms_), [this] { tick_path_stats(); });

    std::vector<PollEvent> events(kEventsPerWait);
    while (running_.load(std::memory_order_acquire)) run_pass(events.data());

    shutdown();
    KVEL_INFO(kCategory, "Reactor " << unsigned{index_} << " stopped");
    release_spare_buffers();
    // The multiplexer went in shutdown; what its connections left in this
    // thread's caches goes now.
    if (loop_end_hook_) loop_end_hook_();
    loop_end_hook_ = {};
    loop_thread_.store(std::thread::id(), std::memory_order_release);
}

void Reactor::run_pass(PollEvent* events) {
    int64_t wait = timers_.wait_ms(steady_now_ns(), kMaxWaitMs);
    if (udp_mux_) wait = udp_mux_->next_timeout(wait);
    const int32_t count = poller_->wait(events, kEventsPerWait, static_cast<int32_t>(wait));
    // Only a reported wake-up is drained: a pass of a bulk transfer would
    // otherwise pay a failing read for nothing. A byte that comes after the
    // wait stays readable and is drained on the next pass, before that
    // pass takes the queue, so no post goes unnoticed.
    for (int32_t i = 0; i < count; ++i) {
        if (events[i].socket == wakeup_.receive) {
            drain_wakeup();
            break;
        }
    }
    run_posted_tasks();
    for (int32_t i = 0; i < count; ++i) handle_socket_event(events[i]);
    // What the reads and tasks just queued (an answer, a live frame) goes
    // out now, ahead of the share the timers and the multiplexer's service
    // give a bulk sender next: otherwise it waits in the batch while that
    // share is built and sealed.
    if (!write_list_.empty()) {
        flush_written();
        if (udp_mux_) udp_mux_->flush_batch();
    }
    timers_.run_due(steady_now_ns());
    if (udp_mux_) udp_mux_->service();
    flush_written();
    process_closes();
    if (handshake_released_ && !waiting_accepts_.empty()) admit_waiting_accepts();
    if (udp_mux_) udp_mux_->flush_batch();
}

void Reactor::drain_wakeup() {
    if (!is_valid_socket(wakeup_.receive)) return;
    uint8_t sink[64];
    while (::recv(socket_fd(wakeup_.receive), sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

void Reactor::shutdown() {
    run_posted_tasks();
    flush_written();
    process_closes();

    // Taken out first, so that nothing a delegate does from on_closed can
    // change the table under the iteration.
    auto remaining = std::move(connections_);
    connections_.clear();
    for (auto& [id, connection] : remaining) {
        const SOCKET socket = connection->transport().socket();
        if (is_valid_socket(socket)) poller_->remove(socket);
        connection->transport().close(CloseReason::ReactorShutdown);
        delegate_->on_closed(*connection, CloseReason::ReactorShutdown);
        if (is_valid_socket(socket)) close_socket(socket);
    }
    remaining.clear();
    sockets_.clear();
    pending_closes_.clear();
    write_list_.clear();
    if (udp_mux_) udp_mux_->close_all();
    timers_.clear();

    handshaking_.clear();
    handshakes_from_.clear();
    for (const WaitingAccept& waiting : waiting_accepts_) close_socket(waiting.socket);
    waiting_accepts_.clear();

    if (is_valid_socket(wakeup_.receive)) poller_->remove(wakeup_.receive);
    unregister_listener();
    // Its owner closes it and the number may come back as another socket; a
    // restart listens only on a socket given anew.
    listen_socket_ = INVALID_SOCKET;
    if (udp_mux_) {
        poller_->remove(udp_mux_->socket());
        udp_mux_.reset();
    }
}

void Reactor::handle_socket_event(const PollEvent& event) {
    if (event.socket == wakeup_.receive) return;
    if (event.socket == listen_socket_) {
        accept_pending();
        return;
    }
    if (udp_mux_ && event.socket == udp_mux_->socket()) {
        if (udp_mux_->on_readable()) wake();
        return;
    }
    auto it = sockets_.find(event.socket);
    if (it != sockets_.end()) on_io_event(it->second, event.flags);
}

void Reactor::on_io_event(uint64_t connection_id, uint32_t flags) {
    auto it = connections_.find(connection_id);
    if (it == connections_.end()) return;
    Connection& connection = *it->second;
    if (is_closing(connection.state()) || pending_closes_.count(connection_id) != 0) return;

    bool ok = true;
    bool served = false;
    if (flags & kPollFailure) {
        ok = connection.on_error_event();
        served = true;
    } else {
        if (flags & kPollReadable) {
            ok = connection.on_readable();
            served = true;
        }
        if (ok && (flags & kPollWritable)) {
            ok = connection.on_writable();
            served = true;
        }
    }
    if (served && !ok) record_close(connection_id, connection.close_reason());
}

// ---- Connections ------------------------------------------------------------

uint64_t Reactor::take_id() {
    const uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(id_mutex_);
    unclaimed_ids_.emplace(id, false);
    while (unclaimed_ids_.size() > kMaxUnclaimedIds) unclaimed_ids_.erase(unclaimed_ids_.begin());
    return id;
}

bool Reactor::claim_id(uint64_t id) {
    std::lock_guard lock(id_mutex_);
    auto it = unclaimed_ids_.find(id);
    if (it == unclaimed_ids_.end()) return false;
    const bool closed_early = it->second;
    unclaimed_ids_.erase(it);
    return closed_early;
}

Connection* Reactor::add_connection(std::unique_ptr<Transport> transport, bool outbound, uint64_t id) {
    if (connections_.count(id) != 0) {
        KVEL_WARN(kCategory, "Reactor " << unsigned{index_} << " refused a second connection under id " << id
                                        << ", which is still in use");
        return nullptr;
    }
    if (claim_id(id)) return nullptr;
    const SOCKET socket = transport->socket();
    if (is_valid_socket(socket)) {
        set_socket_nonblocking(socket);
        disable_nagle(socket);
    }
    auto owned = std::make_unique<Connection>(id, std::move(transport), outbound, this, delegate_);
    Connection* connection = owned.get();
    connections_[id] = std::move(owned);
    if (is_valid_socket(socket)) {
        sockets_[socket] = id;
        poller_->add(socket, outbound ? kInterestWrite : kInterestRead);
    }
    connection->handshake_timer_ = add_timer_ns(static_cast<int64_t>(handshake_timeout_ms_) * kNsPerMs,
                                                [this, id] { on_handshake_timeout(id); });
    return connection;
}

Connection* Reactor::lookup_connection(uint64_t id) const {
    auto it = connections_.find(id);
    return it == connections_.end() ? nullptr : it->second.get();
}

void Reactor::close_connection(uint64_t id, CloseReason reason) {
    dispatch([this, id, reason] { request_close(id, reason, false); });
}

void Reactor::close_unless_established(uint64_t id, CloseReason reason) {
    dispatch([this, id, reason] { request_close(id, reason, true); });
}

void Reactor::request_close(uint64_t id, CloseReason reason, bool unless_established) {
    auto it = connections_.find(id);
    if (it != connections_.end()) {
        if (unless_established && it->second->state() == ConnectionState::Established) return;
        record_close(id, reason);
        return;
    }
    if (id == 0) return;
    // Only ids handed out and not yet claimed are marked: a connection still
    // on its way (a dial, an adoption) then vanishes when it arrives, while
    // ids that are gone or were never handed out leave nothing behind.
    std::lock_guard lock(id_mutex_);
    auto unclaimed = unclaimed_ids_.find(id);
    if (unclaimed != unclaimed_ids_.end()) unclaimed->second = true;
}

void Reactor::flush_written() {
    for (int iteration = 0; iteration < 4 && !write_list_.empty(); ++iteration) {
        std::vector<uint64_t> ids;
        ids.swap(write_list_);
        for (uint64_t id : ids) {
            auto it = connections_.find(id);
            if (it == connections_.end()) continue;
            Connection& connection = *it->second;
            if (connection.state() != ConnectionState::Established) continue;
            if (!connection.flush()) record_close(id, connection.close_reason());
        }
    }
}

void Reactor::process_closes() {
    if (pending_closes_.empty()) return;
    std::unordered_map<uint64_t, CloseReason> taken;
    taken.swap(pending_closes_);
    for (const auto& [id, reason] : taken) finish_close(id, reason);
}

void Reactor::finish_close(uint64_t id, CloseReason reason) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    std::unique_ptr<Connection> connection = std::move(it->second);
    connections_.erase(it);

    const SOCKET socket = connection->transport().socket();
    if (is_valid_socket(socket)) {
        sockets_.erase(socket);
        poller_->remove(socket);
    }
    connection->cancel_handshake_timer();
    release_handshake(id);
    KVEL_DEBUG(kCategory, "Connection " << id << " closed (" << close_reason_name(reason) << ")");
    connection->transport().close(reason);
    delegate_->on_closed(*connection, reason);
    if (is_valid_socket(socket)) close_socket(socket);
}

// ---- Periodic work ------------------------------------------------------------

void Reactor::sweep_transports() {
    for (auto& [id, connection] : connections_) connection->transport().sweep();
    add_timer(kSweepIntervalMs, [this] { sweep_transports(); });
}

uint64_t Reactor::stall_check_interval_ms() const { return std::max<uint64_t>(1, record_stall_timeout_ms_ / 4); }

void Reactor::check_stalled_records() {
    const int64_t now = steady_now_ns();
    for (auto& [id, connection] : connections_) {
        if (is_closing(connection->state()) || pending_closes_.count(id) != 0) continue;
        if (!connection->check_progress(now)) record_close(id, connection->close_reason());
    }
    add_timer(stall_check_interval_ms(), [this] { check_stalled_records(); });
}

void Reactor::tick_path_stats() {
    std::vector<uint64_t> established;
    for (const auto& [id, connection] : connections_) {
        if (connection->state() == ConnectionState::Established) established.push_back(id);
    }
    // A delegate's handler may close or add connections; each id is looked up again.
    for (uint64_t id : established) {
        auto it = connections_.find(id);
        if (it == connections_.end() || it->second->state() != ConnectionState::Established) continue;
        const PathStats stats = it->second->path_stats();
        if (stats.established) delegate_->on_path_stats(*it->second, stats);
    }
    if (tick_interval_ms_ > 0) add_timer(static_cast<uint64_t>(tick_interval_ms_), [this] { tick_path_stats(); });
}

void Reactor::on_handshake_timeout(uint64_t id) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    Connection& connection = *it->second;
    connection.handshake_timer_ = 0;
    if (connection.state() == ConnectionState::Connecting) {
        record_close(id, CloseReason::ConnectFailed);
    } else if (connection.state() == ConnectionState::Handshaking) {
        record_close(id, CloseReason::HandshakeFailed);
    }
}

// ---- UdpMuxDelegate ------------------------------------------------------------

bool Reactor::admits_inbound() { return delegate_->admits_inbound(); }

uint64_t Reactor::accept_transport(std::unique_ptr<Transport> transport) {
    if (!delegate_->admits_inbound()) return 0;
    const uint64_t id = take_id();
    Connection* connection = add_connection(std::move(transport), false, id);
    if (connection == nullptr) return 0;
    connection->start();
    return id;
}

bool Reactor::adopt_transport(uint64_t connection_id, std::unique_ptr<Transport> transport) {
    Connection* connection = add_connection(std::move(transport), false, connection_id);
    if (connection == nullptr) return false;
    connection->start();
    return true;
}

}  // namespace libkvel
