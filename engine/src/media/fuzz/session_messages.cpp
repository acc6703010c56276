// A member's session fed arbitrary messages from three connected peers, one
// of them greeted as a server: whatever they send, the session must hold no
// more chat history, clock samples and offered streams than its bounds, and
// read nothing past each message (the sanitizers watch an exact-size copy).
// It publishes a stream of its own and subscribes to every stream offered,
// so that subscriptions, key-frame requests, keys and media packets reach
// their handlers. Input: repeated [sender byte, length byte, that many
// message bytes].

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "engine/src/media/media_session.h"

namespace {

using namespace tolvenbridge;

class Clockwork final : public Clock {
public:
    ClockTime now() const override { return ClockTime(std::chrono::microseconds(now_)); }
    int64_t now_ = 1'000'000'000;
};

class Sink final : public MediaNetwork {
public:
    void send_control(const libkvel::PeerId&, Buffer) override {}
    bool send_media(const libkvel::PeerId&, Buffer, int64_t, uint64_t, uint8_t) override { return true; }
    bool can_send(const libkvel::PeerId&) override { return true; }
    uint64_t max_message_size() const override { return 4'194'304; }
    libkvel::PeerId local_id() const override {
        libkvel::PeerId id;
        id.bytes.fill(0xaa);
        return id;
    }
    void set_peer_rate(const libkvel::PeerId&, uint64_t) override {}
    bool is_relayed(const libkvel::PeerId&) override { return false; }
};

libkvel::PeerId sender(uint8_t n) {
    libkvel::PeerId id;
    id.bytes.fill(static_cast<uint8_t>(n % 3 + 1));
    return id;
}

libkvel::Peer link_of(const libkvel::PeerId& id) {
    libkvel::Peer p;
    p.id = id;
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr uint64_t kHistory = 8;
    Sink network;
    Clockwork clock;
    MediaServiceConfig config;
    config.chat_history = kHistory;
    MediaSession session(network, clock, {}, config);
    for (uint8_t n = 0; n < 3; ++n) {
        session.on_peer_connected(link_of(sender(n)));
        session.report_playout_delay(sender(n), 100'000);
    }
    session.on_control(sender(2), ServerHello{});
    StreamDescription own;
    own.id = 1;
    own.codec = Codec::H264;
    own.format = VideoInfo{640, 360, 30, 1};
    own.latency = 200'000;
    if (!session.publish(own).ok()) std::abort();

    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t from = data[at];
        const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        at += 2;
        const std::unique_ptr<uint8_t[]> exact(new uint8_t[length]);
        std::copy(data + at, data + at + length, exact.get());
        at += length;
        session.on_message(link_of(sender(from)), {exact.get(), length}, std::nullopt);
        clock.now_ += 1'000;
        if (session.chat_history().size() > kHistory) std::abort();
        const auto offered = session.incoming_streams();
        if (offered.size() > 3 * MediaSession::kMaxOfferedStreams) std::abort();
        for (const auto& stream : offered) (void)session.subscribe(stream.publisher, stream.description.id);
        for (uint8_t n = 0; n < 3; ++n) {
            if (session.clock_samples(sender(n)) > MediaSession::kMaxClockSamples) std::abort();
        }
    }
    return 0;
}
