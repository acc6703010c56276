#pragma once
// The media session on a node: a node service that feeds the session the
// node's events on the media frame type and ticks it from a thread of its
// own, and the session's way of sending on that node.
#include "engine/src/media/media_session.h"
#include "libkvel/node/peer_network.h"
#include "libkvel/node/subsystem.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace tolvenbridge {

class MediaService final : public libkvel::Subsystem, public MediaNetwork {
public:
    static constexpr uint8_t kFrameType = 11;
    static constexpr uint64_t kMaxMessageSize = 4'194'304;

    // tick_interval: µs between two ticks of the session; 0 ticks without
    // waiting. Both programs use 10,000.
    MediaService(SessionHandlers handlers, const MediaServiceConfig& config, uint64_t tick_interval = 10'000);
    // Stops the tick thread first.
    ~MediaService() override;
    MediaService(const MediaService&) = delete;
    MediaService& operator=(const MediaService&) = delete;

    // The session, for the service's whole life; it guards itself.
    MediaSession& session() { return session_; }

    // Which targets a publisher may have this node forward its streams to;
    // unset allows every connected peer. Set it before the node starts.
    void set_forward_check(std::function<bool(const libkvel::PeerId& publisher, const libkvel::PeerId& target)> check);

    void attach(libkvel::NodeContext& context) override;
    // A second start while running does nothing.
    void start() override;
    // A second stop does nothing. From the tick thread itself it throws
    // std::system_error (resource deadlock would occur).
    void stop() override;

    void send_control(const libkvel::PeerId& peer, Buffer message) override;
    bool send_media(const libkvel::PeerId& peer, Buffer packet, int64_t deadline_us, uint64_t message_id,
                    uint8_t priority) override;
    bool can_send(const libkvel::PeerId& peer) override;
    uint64_t max_message_size() const override { return kMaxMessageSize; }
    libkvel::PeerId local_id() const override;
    void set_peer_rate(const libkvel::PeerId& peer, uint64_t bits_per_second) override;
    bool is_relayed(const libkvel::PeerId& peer) override;

    // The node's deadline of a live message in ms: rounded up, at least 1.
    static int64_t deadline_ms(int64_t deadline_us);

private:
    void run();

    const uint64_t tick_interval_;
    // Set once in attach, before any reactor runs; read without a lock.
    libkvel::PeerNetwork* network_ = nullptr;
    MediaSession session_;
    std::atomic<bool> running_{false};
    std::mutex tick_mutex_;
    std::condition_variable tick_wake_;
    std::thread ticker_;
    std::atomic<std::thread::id> tick_id_{};
};

}  // namespace tolvenbridge
