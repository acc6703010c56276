// The session's periodic work and a server's forwarding.
//
// tick: one MediaSession::tick with 64 peers, 16 subscribed incoming
// streams and 4 own streams that every peer watches; "of_period" is the
// share of the 10 ms between two ticks that one tick takes.
//
// server_forward: a server-role session passes sealed 10 KB video packets
// of 4 streams on to the viewers each stream was delegated, through
// on_message as the node hands them over. The network double copies each
// packet once per viewer, as the node's send does, and keeps nothing. A
// viewer-stream at 30 frames a second costs 30 x (time per packet / viewers)
// of a core each second, so "viewer_streams_per_core" is
// viewers / (30 x time per packet); "p99_us" is the 99th percentile of the
// time from a packet's arrival to its last send. The reference figure is a
// C++ SFU worker's 500 consumers per core.

#include "engine/src/media/media_session.h"
#include "engine/src/media/media_testing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

using namespace tolvenbridge;
using libkvel::PeerId;
using testing::camera;
using testing::link_of;
using testing::media_payload;
using testing::video_frame;

PeerId numbered(uint32_t n, uint8_t tag) {
    PeerId id;
    id.bytes.fill(tag);
    std::memcpy(id.bytes.data(), &n, sizeof n);
    return id;
}

// Takes everything; a copy per media send stands for the node's own.
class SinkNetwork final : public MediaNetwork {
public:
    explicit SinkNetwork(PeerId self, bool copy) : self_(self), copy_(copy) {}
    void send_control(const PeerId&, Buffer m) override { controls.push_back(std::move(m)); }
    bool send_media(const PeerId&, Buffer packet, int64_t, uint64_t, uint8_t) override {
        ++sends;
        if (copy_) {
            scratch_.assign(packet.data(), packet.data() + packet.size());
            benchmark::DoNotOptimize(scratch_.data());
        }
        return true;
    }
    bool can_send(const PeerId&) override { return true; }
    uint64_t max_message_size() const override { return 4'194'304; }
    PeerId local_id() const override { return self_; }
    void set_peer_rate(const PeerId&, uint64_t) override {}
    bool is_relayed(const PeerId&) override { return false; }

    std::vector<Buffer> controls;
    uint64_t sends = 0;

private:
    PeerId self_;
    bool copy_;
    std::vector<uint8_t> scratch_;
};

StreamDescription stream(uint32_t id) {
    StreamDescription d = camera();
    d.id = id;
    return d;
}

void BM_Tick(benchmark::State& state) {
    SinkNetwork network(numbered(0, 0xa1), false);
    MediaSession session(network, SteadyClock::instance(), {}, MediaServiceConfig{});
    for (uint32_t s = 1; s <= 4; ++s)
        if (!session.publish(stream(s), RateRange{100'000, 1'000'000, 2'000'000}).ok()) state.SkipWithError("publish");
    std::vector<PeerId> peers;
    for (uint32_t i = 0; i < 64; ++i) {
        peers.push_back(numbered(i + 1, 0xb0));
        session.on_peer_connected(link_of(peers.back()));
        for (uint32_t s = 1; s <= 4; ++s) session.on_control(peers.back(), Subscribe{s});
        session.report_playout_delay(peers.back(), 100'000);
    }
    for (uint32_t i = 0; i < 16; ++i) {
        session.on_control(peers[i], stream(100 + i));
        if (!session.subscribe(peers[i], 100 + i).ok()) state.SkipWithError("subscribe");
    }
    for (auto _ : state) session.tick();
    state.counters["of_period"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-2,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Tick)->Name("tick/64_peers_16_in_4_own")->Unit(benchmark::kMicrosecond);

// range(0): viewers per stream.
void BM_ServerForward(benchmark::State& state) {
    constexpr uint32_t kStreams = 4;
    constexpr size_t kPacketsPerStream = 64;
    const uint32_t viewers = static_cast<uint32_t>(state.range(0));
    const PeerId publisher_id = numbered(0, 0xa1);

    // Packets as the publisher sealed them.
    struct Capture final : MediaNetwork {
        std::vector<Buffer> packets;
        void send_control(const PeerId&, Buffer) override {}
        bool send_media(const PeerId&, Buffer p, int64_t, uint64_t, uint8_t) override {
            packets.push_back(std::move(p));
            return true;
        }
        bool can_send(const PeerId&) override { return true; }
        uint64_t max_message_size() const override { return 4'194'304; }
        PeerId local_id() const override { return numbered(0, 0xa1); }
        void set_peer_rate(const PeerId&, uint64_t) override {}
        bool is_relayed(const PeerId&) override { return false; }
    } capture;
    MediaSession publisher(capture, SteadyClock::instance(), {}, MediaServiceConfig{});
    const PeerId server_id = numbered(0, 0xe1);
    publisher.on_peer_connected(link_of(server_id));
    const Buffer payload = media_payload(10'000, 0x5a);
    for (uint32_t s = 1; s <= kStreams; ++s) {
        if (!publisher.publish(stream(s)).ok()) state.SkipWithError("publish");
        publisher.on_control(server_id, Subscribe{s});
        for (size_t n = 0; n < kPacketsPerStream; ++n)
            if (!publisher.send_frame(s, video_frame(static_cast<int64_t>(n), n == 0), payload).ok())
                state.SkipWithError("seal");
    }

    SinkNetwork network(server_id, true);
    MediaSession server(network, SteadyClock::instance(), {}, testing::server_config());
    server.on_peer_connected(link_of(publisher_id));
    std::vector<PeerId> targets;
    for (uint32_t v = 0; v < viewers; ++v) {
        targets.push_back(numbered(v + 1, 0xb0));
        server.on_peer_connected(link_of(targets.back()));
    }
    for (uint32_t s = 1; s <= kStreams; ++s) {
        server.on_control(publisher_id, stream(s));
        server.on_control(publisher_id, ForwardRequest{s, 2'000'000, targets});
    }
    // The key frames first, so that every viewer takes the deltas.
    for (uint32_t s = 0; s < kStreams; ++s) {
        const Buffer& key = capture.packets[s * kPacketsPerStream];
        server.on_message(link_of(publisher_id), testing::view_of(key), std::nullopt);
    }

    std::vector<int64_t> took;
    took.reserve(1 << 16);
    size_t next = 0;
    const uint64_t sends_before = network.sends;
    for (auto _ : state) {
        const size_t s = next % kStreams;
        const size_t n = 1 + (next / kStreams) % (kPacketsPerStream - 1);
        ++next;
        const Buffer& packet = capture.packets[s * kPacketsPerStream + n];
        const auto t0 = std::chrono::steady_clock::now();
        server.on_message(link_of(publisher_id), testing::view_of(packet), std::nullopt);
        const auto t1 = std::chrono::steady_clock::now();
        if (took.size() < took.capacity()) took.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    }
    if (network.sends - sends_before != static_cast<uint64_t>(state.iterations()) * viewers)
        state.SkipWithError("a viewer was not sent to");
    std::sort(took.begin(), took.end());
    const double p99 = took.empty() ? 0 : static_cast<double>(took[took.size() * 99 / 100]) / 1000.0;
    state.counters["p99_us"] = p99;
    state.counters["viewer_streams_per_core"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * viewers / 30.0, benchmark::Counter::kIsRate);
    state.counters["reference_sfu"] = 500;
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(viewers) * 10'000);
}
BENCHMARK(BM_ServerForward)->Name("server_forward/10KB")->ArgName("viewers")->Arg(1)->Arg(8)->Arg(32)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
