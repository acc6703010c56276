// The media path of a session. send_frame against the number of viewers,
// for a 200 KB key frame and a 5 KB delta frame: the network double counts
// the packets it is handed and the distinct packets among them, so a run
// that seals more than once per frame fails; "ns/viewer" is the time of one
// frame spread over its viewers. The receive path takes sealed packets of
// one stream through on_message, opening, the receive buffer and the frame
// handler.

#include "engine/src/media/media_session.h"
#include "engine/src/media/media_testing.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using namespace tolvenbridge;
using libkvel::PeerId;
using testing::camera;
using testing::link_of;
using testing::peer;

constexpr int64_t kKiB = 1024;

// Takes everything and keeps nothing but counts.
class CountingNetwork final : public MediaNetwork {
public:
    void send_control(const PeerId&, Buffer) override {}
    bool send_media(const PeerId&, Buffer packet, int64_t, uint64_t, uint8_t) override {
        ++sends;
        if (packet.data() != last_packet) {
            ++packets;
            last_packet = packet.data();
            held = std::move(packet);  // keeps the block, so its address is not reused
        }
        return true;
    }
    bool can_send(const PeerId&) override { return true; }
    uint64_t max_message_size() const override { return 4'194'304; }
    PeerId local_id() const override { return peer(0xa1); }
    void set_peer_rate(const PeerId&, uint64_t) override {}
    bool is_relayed(const PeerId&) override { return false; }

    uint64_t sends = 0;
    uint64_t packets = 0;

private:
    const uint8_t* last_packet = nullptr;
    Buffer held;
};

// range(0): viewers; range(1): payload bytes; range(2): 1 for key frames.
void BM_SendFrame(benchmark::State& state) {
    const int64_t viewers = state.range(0);
    const bool key = state.range(2) != 0;
    CountingNetwork network;
    MediaSession session(network, SteadyClock::instance(), {}, MediaServiceConfig{});
    if (!session.publish(camera()).ok()) state.SkipWithError("publish");
    for (int64_t i = 0; i < viewers; ++i) {
        const PeerId viewer = peer(static_cast<uint8_t>(i + 1));
        session.on_peer_connected(link_of(viewer));
        session.on_control(viewer, Subscribe{camera().id});
    }
    const Buffer payload = testing::media_payload(static_cast<size_t>(state.range(1)), 0x5a);
    int64_t n = 0;
    // Every viewer starts at a key frame; delta frames follow it.
    if (!session.send_frame(camera().id, testing::video_frame(n++, true), payload).ok()) state.SkipWithError("send");
    network.sends = network.packets = 0;
    for (auto _ : state) {
        if (!session.send_frame(camera().id, testing::video_frame(n++, key), payload).ok()) state.SkipWithError("send");
    }
    const double frames = static_cast<double>(state.iterations());
    if (network.packets != static_cast<uint64_t>(state.iterations()) ||
        network.sends != static_cast<uint64_t>(state.iterations() * viewers))
        state.SkipWithError("not one sealed packet per frame for every viewer");
    state.counters["seals/frame"] = benchmark::Counter(static_cast<double>(network.packets) / frames);
    state.counters["sends/frame"] = benchmark::Counter(static_cast<double>(network.sends) / frames);
    state.counters["ns/viewer"] = benchmark::Counter(
        static_cast<double>(state.iterations() * viewers),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetBytesProcessed(state.iterations() * state.range(1));
}
BENCHMARK(BM_SendFrame)
    ->Name("send_frame/key_200KB")
    ->ArgNames({"viewers", "bytes", "key"})
    ->ArgsProduct({{1, 8, 32, 64}, {200 * kKiB}, {1}});
BENCHMARK(BM_SendFrame)
    ->Name("send_frame/delta_5KB")
    ->ArgNames({"viewers", "bytes", "key"})
    ->ArgsProduct({{1, 8, 32, 64}, {5 * kKiB}, {0}});

// range(0): payload bytes. Key frames of one stream, sealed beforehand by a
// publishing session; a batch is replayed after the viewer resubscribes.
void BM_ReceiveFrame(benchmark::State& state) {
    const uint64_t bytes = static_cast<uint64_t>(state.range(0));
    const size_t batch = bytes > 64 * kKiB ? 256 : 4096;
    const PeerId viewer_id = peer(0xb1);
    const PeerId publisher_id = peer(0xa1);

    // The packets as the publisher sealed them, captured from its network.
    struct Capture final : MediaNetwork {
        std::vector<Buffer> packets;
        std::vector<Buffer> controls;
        void send_control(const PeerId&, Buffer m) override { controls.push_back(std::move(m)); }
        bool send_media(const PeerId&, Buffer p, int64_t, uint64_t, uint8_t) override {
            packets.push_back(std::move(p));
            return true;
        }
        bool can_send(const PeerId&) override { return true; }
        uint64_t max_message_size() const override { return 4'194'304; }
        PeerId local_id() const override { return peer(0xa1); }
        void set_peer_rate(const PeerId&, uint64_t) override {}
        bool is_relayed(const PeerId&) override { return false; }
    } capture;
    MediaSession sealing(capture, SteadyClock::instance(), {}, MediaServiceConfig{});
    if (!sealing.publish(camera()).ok()) state.SkipWithError("publish");
    sealing.on_peer_connected(link_of(viewer_id));
    sealing.on_control(viewer_id, Subscribe{camera().id});
    const Buffer payload = testing::media_payload(bytes, 0x5a);
    for (size_t i = 0; i < batch; ++i)
        if (!sealing.send_frame(camera().id, testing::video_frame(static_cast<int64_t>(i), true), payload).ok())
            state.SkipWithError("seal");

    uint64_t delivered = 0;
    SessionHandlers handlers;
    handlers.frame = [&delivered](const PeerId&, EncodedFrame f) {
        ++delivered;
        benchmark::DoNotOptimize(f.payload.data());
    };
    CountingNetwork viewing;
    MediaSession viewer(viewing, SteadyClock::instance(), std::move(handlers), MediaServiceConfig{});
    viewer.on_peer_connected(link_of(publisher_id));
    viewer.on_control(publisher_id, camera());
    for (const Buffer& control : capture.controls)
        viewer.on_message(link_of(publisher_id), {control.data(), static_cast<size_t>(control.size())}, std::nullopt);
    if (!viewer.subscribe(publisher_id, camera().id).ok()) state.SkipWithError("subscribe");

    size_t next = 0;
    for (auto _ : state) {
        if (next == capture.packets.size()) {
            state.PauseTiming();
            viewer.unsubscribe(publisher_id, camera().id);
            (void)viewer.subscribe(publisher_id, camera().id);
            next = 0;
            state.ResumeTiming();
        }
        const Buffer& packet = capture.packets[next++];
        viewer.on_message(link_of(publisher_id), {packet.data(), static_cast<size_t>(packet.size())}, std::nullopt);
    }
    if (delivered != static_cast<uint64_t>(state.iterations())) state.SkipWithError("a frame was not delivered");
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReceiveFrame)->Name("receive_frame")->ArgName("bytes")->Arg(5 * kKiB)->Arg(200 * kKiB);

}  // namespace

BENCHMARK_MAIN();
