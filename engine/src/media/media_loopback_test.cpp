// Two real nodes on loopback UDP, the path between them losing 5 % of the
// datagrams each way: a camera stream of 30 frames a second, 10 to 100 KB
// each, reaches the viewer in order and intact, and with a 200 ms budget in
// time. Sanitizer builds run many times slower: there the frames are 2 to
// 20 KB, the stream gets a hold long enough for every frame to arrive, and
// the in-time share is left out.
#include "engine/src/media/media_session.h"

#include "libkvel/net/reactor_test_doubles.h"
#include "libkvel/node/node.h"
#include "libkvel/udp/lossy_path_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace tolvenbridge {
namespace {

using libkvel::PeerId;
using std::chrono::steady_clock;

constexpr uint8_t kMediaFrameType = 11;

int64_t micros(steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// The session on a node, wired to the node's events the way the media
// service wires it, with a thread that gives up the receive buffers' gaps
// every 10 ms.
class NodeSession final : public libkvel::Subsystem, public MediaNetwork {
public:
    NodeSession(SessionHandlers handlers, MediaServiceConfig config)
        : session_(*this, SteadyClock::instance(), std::move(handlers), std::move(config)) {}
    ~NodeSession() override { stop(); }

    MediaSession& session() { return session_; }

    void attach(libkvel::NodeContext& context) override {
        network_ = &context.network;
        network_->add_timed_frame_handler(kMediaFrameType, [this](const libkvel::Peer& p, libkvel::ByteView bytes,
                                                                  steady_clock::time_point until) {
            session_.on_message(p, bytes, until == steady_clock::time_point{} ? std::nullopt
                                                                              : std::optional(micros(until)));
        });
        network_->add_connected_handler([this](const libkvel::Peer& p) { session_.on_peer_connected(p); });
        network_->add_identified_handler([this](const libkvel::Peer& p) { session_.on_peer_ready(p); });
        network_->add_closed_handler([this](const PeerId& p, libkvel::CloseReason) { session_.on_peer_closed(p); });
        network_->add_writable_handler([this](const libkvel::Peer& p) { session_.on_writable(p); });
        network_->add_path_stats_handler(
            [this](const libkvel::Peer& p, const libkvel::PathStats& s) { session_.on_path_stats(p, s); });
        network_->add_send_report_handler(kMediaFrameType, [this](const libkvel::Peer& p, uint64_t id, bool sent) {
            session_.on_delivery(p.id, id, sent);
        });
    }
    void start() override {
        running_ = true;
        ticker_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            while (running_) {
                wake_.wait_for(lock, std::chrono::milliseconds(10));
                if (!running_) break;
                lock.unlock();
                session_.expire_receive_buffers();
                lock.lock();
            }
        });
    }
    void stop() override {
        {
            std::lock_guard lock(mutex_);
            running_ = false;
        }
        wake_.notify_all();
        if (ticker_.joinable()) ticker_.join();
    }

    void send_control(const PeerId& peer, Buffer message) override {
        network_->send(peer, kMediaFrameType, {message.data(), static_cast<size_t>(message.size())}, {});
    }
    bool send_media(const PeerId& peer, Buffer packet, int64_t deadline_us, uint64_t id, uint8_t priority) override {
        return network_->send(peer, kMediaFrameType, {packet.data(), static_cast<size_t>(packet.size())},
                              {std::max<int64_t>(1, (deadline_us + 999) / 1000), id, priority});
    }
    bool can_send(const PeerId& peer) override { return network_->can_send(peer); }
    uint64_t max_message_size() const override { return 4'194'304; }
    PeerId local_id() const override { return network_ ? network_->local_id() : PeerId{}; }
    void set_peer_rate(const PeerId& peer, uint64_t rate) override { network_->set_send_rate(peer, rate); }
    bool is_relayed(const PeerId&) override { return false; }

private:
    MediaSession session_;
    libkvel::PeerNetwork* network_ = nullptr;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool running_ = false;
    std::thread ticker_;
};

libkvel::NodeConfig udp_only() {
    libkvel::NodeConfig config;
    config.bind_address = "127.0.0.1";
    config.watch_network = false;
    config.enable_tcp = false;
    return config;
}

StreamDescription camera_of(int64_t latency) {
    StreamDescription d;
    d.id = 1;
    d.codec = Codec::H264;
    d.format = VideoInfo{1280, 720, 30, 1};
    d.latency = latency;
    d.name = "camera";
    return d;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kTimingHolds = false;
#else
constexpr bool kTimingHolds = true;
#endif

TEST(MediaLoopbackTest, FramesArriveInTimeOverALossyPath) {
    constexpr int64_t kLatency = kTimingHolds ? 200'000 : 5'000'000;
    constexpr int kFrames = 150;  // five seconds
    constexpr int kKeyEvery = 60;

    std::mutex mutex;
    std::map<int64_t, int64_t> sent_at, arrived_at;
    std::map<int64_t, size_t> sent_size;
    std::vector<int64_t> arrival_order;
    int damaged = 0;
    std::atomic<bool> offered{false}, key_wanted{false};

    SessionHandlers publisher_handlers;
    publisher_handlers.key_frame_request = [&](uint32_t) { key_wanted = true; };
    SessionHandlers viewer_handlers;
    viewer_handlers.stream_offered = [&](const PeerId&, const StreamDescription&) { offered = true; };
    viewer_handlers.frame = [&](const PeerId&, EncodedFrame frame) {
        const int64_t now = micros(steady_clock::now());
        const uint8_t fill = static_cast<uint8_t>(frame.frame_number);
        const uint8_t* data = frame.payload.data();
        const bool intact = std::all_of(data, data + frame.payload.size(), [&](uint8_t b) { return b == fill; });
        std::lock_guard lock(mutex);
        arrived_at.emplace(frame.frame_number, now);
        arrival_order.push_back(frame.frame_number);
        auto size = sent_size.find(frame.frame_number);
        if (!intact || size == sent_size.end() || size->second != static_cast<size_t>(frame.payload.size())) ++damaged;
    };

    libkvel::Node a(udp_only());
    libkvel::Node b(udp_only());
    auto publisher_service = std::make_unique<NodeSession>(std::move(publisher_handlers), MediaServiceConfig{});
    auto viewer_service = std::make_unique<NodeSession>(std::move(viewer_handlers), MediaServiceConfig{});
    MediaSession& publisher = publisher_service->session();
    MediaSession& viewer = viewer_service->session();
    a.add_subsystem(std::move(publisher_service));
    b.add_subsystem(std::move(viewer_service));
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());

    libkvel::udp::LossyPath path(b.listen_port(), {0.05, 5'000, 0, 7});
    ASSERT_TRUE(a.dial(libkvel::Address::from_host_port("127.0.0.1", path.front_port()), libkvel::TransportKind::udp,
                       libkvel::UdpDialOptions{}));
    ASSERT_TRUE(libkvel::testing::wait_until([&] { return a.find_peer(b.local_id()) && b.find_peer(a.local_id()); },
                                    std::chrono::seconds(10)));
    ASSERT_TRUE(publisher.publish(camera_of(kLatency)).ok());
    ASSERT_TRUE(libkvel::testing::wait_until([&] { return offered.load(); }, std::chrono::seconds(10)));
    ASSERT_TRUE(viewer.subscribe(a.local_id(), 1).ok());
    ASSERT_TRUE(libkvel::testing::wait_until([&] { return !publisher.stream_viewers(1).empty(); }, std::chrono::seconds(10)));

    std::mt19937 random(11);
    // Instrumented nodes move a fifth of the bytes: a full queue would drop
    // frames by design, which is not what this test is about.
    std::uniform_int_distribution<size_t> size(kTimingHolds ? 10'000 : 2'000, kTimingHolds ? 100'000 : 20'000);
    const auto start = steady_clock::now();
    for (int64_t n = 0; n < kFrames; ++n) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(n * 1'000'000 / 30));
        const bool key = n % kKeyEvery == 0 || key_wanted.exchange(false);
        EncodedFrame frame;
        frame.frame_number = n;
        frame.timestamp = n * 33'333;
        frame.key_frame = key;
        if (!key) {
            frame.references[0] = n - 1;
            frame.reference_count = 1;
        }
        const size_t bytes = size(random);
        Buffer payload = Buffer::allocate(bytes, kMediaHeadroom);
        std::fill_n(payload.extend(bytes), bytes, static_cast<uint8_t>(n));
        {
            std::lock_guard lock(mutex);
            sent_at.emplace(n, micros(steady_clock::now()));
            sent_size.emplace(n, bytes);
        }
        ASSERT_TRUE(publisher.send_frame(1, frame, std::move(payload)).ok());
    }
    if (kTimingHolds) {
        std::this_thread::sleep_for(std::chrono::microseconds(2 * kLatency));
    } else {
        libkvel::testing::wait_until(
            [&] {
                std::lock_guard lock(mutex);
                return arrived_at.size() == static_cast<size_t>(kFrames);
            },
            std::chrono::seconds(60));
    }

    int in_time = 0;
    int64_t worst = 0;
    {
        std::lock_guard lock(mutex);
        for (const auto& [n, t] : arrived_at) {
            const int64_t delay = t - sent_at.at(n);
            worst = std::max(worst, delay);
            if (delay <= kLatency) ++in_time;
        }
    }
    const double share = static_cast<double>(in_time) / kFrames;
    RecordProperty("in_time_percent", static_cast<int>(share * 100));
    const auto report = [&] {
        return ::testing::Message() << in_time << " of " << kFrames << " in time; " << arrived_at.size()
                                    << " arrived; the slowest took " << worst << " µs; the path dropped "
                                    << path.dropped() << " of " << path.forwarded() + path.dropped();
    };
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(std::is_sorted(arrival_order.begin(), arrival_order.end()) &&
                    std::adjacent_find(arrival_order.begin(), arrival_order.end()) == arrival_order.end())
            << "frames out of order or repeated";
        EXPECT_EQ(damaged, 0) << "frames whose payload differs from the one sent";
        EXPECT_FALSE(arrival_order.empty());
        if (kTimingHolds) {
            EXPECT_GE(share, 0.95) << report();
        } else {
            EXPECT_EQ(arrived_at.size(), static_cast<size_t>(kFrames)) << report();
        }
    }
    const auto stats = viewer.incoming_stream_stats(a.local_id(), 1);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->frames_unopened, 0u);
    std::printf("in time %d of %d, arrived %zu, slowest %lld us, dropped %llu of %llu datagrams\n", in_time,
                kFrames, arrived_at.size(), static_cast<long long>(worst),
                static_cast<unsigned long long>(path.dropped()),
                static_cast<unsigned long long>(path.forwarded() + path.dropped()));
    a.stop();
    b.stop();
}

}  // namespace
}  // namespace tolvenbridge
