// The server under the load of a busy evening, on loopback: 200 client
// nodes, each with a media service and a relay client, registered under 50
// room keys; 20 pairs that reach each other only through the server's relay
// and move file-transfer data (2 Mbit/s each, 16 KiB messages); and 20
// publishers whose four viewers each are relayed to them, so each publisher
// hands its viewers to the server, which forwards its 30 frames a second
// (6,000-byte frames) to the four. That shape is kept for comparison
// beside others without pairs or idle rooms: one room whose publisher the
// server forwards to 4, 16, 64, 256 or 1,000 relayed viewers (the cost per
// byte should not grow with them), and 50 rooms of a publisher and 4.
// Memory per peer is also given as the resident set's growth to the full
// load, per client.
//
// Each run forks a fresh process for the server, which forks another for
// the clients before it starts a thread: the server's process holds the
// server alone. Its CPU is the process's less its measuring thread (the
// clients' work never counts), and its memory per idle peer is the growth
// of its heap (mallinfo2: bytes in use plus mapped blocks) from the started
// server with no peer to 200 connected, registered peers that move nothing;
// the growth of its resident set (/proc/self/statm) stands beside it, which
// a fresh process makes meaningful.
//
// One run goes through four phases of kWindow each: idle (the 200 peers
// only), relayed data only, forwarded streams only, then both (the load the
// goal is set for). CPU per relayed or forwarded byte is the phase's server
// CPU less the idle phase's rate, per byte the server carried (relayed
// bytes as the relay counts them; forwarded bytes as sent to viewers);
// server_cores is the full load's CPU seconds per wall second. Frames
// within 5 ms: each frame's send time is taken at the publisher right
// before it hands the frame to its session, and each viewer compares its
// arrival with it on the same steady clock. Frames and data messages carry
// the phase they were sent in, so the share is of the frames sent in the
// full-load phase times their four viewers, counted wherever they arrived:
// a lost frame counts as late, and none is counted in two phases. The
// goals stand beside the figures (goal_*).
//
// Beside the server's cost stands the floor no forwarding can pass: the
// kernel's own CPU per byte for sending the same datagrams (full packets of
// the transport's size, a frame's worth to one viewer per sendmmsg call)
// over loopback to a socket another thread drains, measured in the same
// run once the load has stopped. The label gives the machine's load
// average as the run started, which the figures depend on.
//
// Run with --benchmark_repetitions=5 for medians.
#include <benchmark/benchmark.h>

#include "engine/src/media/media_service.h"
#include "libkvel/core/logger.h"
#include "libkvel/udp/packet.h"
#include "libkvel/node/node_testing.h"
#include "libkvel/relay/relay.h"
#include "libkvel/rendezvous/rendezvous_frames.h"
#include "server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace tolvenbridge {
namespace {

using namespace std::chrono_literals;
using libkvel::PeerId;
using Clock = std::chrono::steady_clock;

constexpr size_t kClientAddresses = 16;  // loopback addresses the clients are spread over

// What one run loads the server with. The run's processes are forked from
// the benchmark's, so both see the shape it set.
struct Shape {
    const char* name;
    size_t publishers;
    size_t viewers_each;    // relayed to their publisher, so forwarded by the server
    size_t pairs;           // relayed data
    size_t idle_rooms;
    size_t idle_room_size;
};
Shape g_shape{"today_20_rooms_of_1_and_4", 20, 4, 20, 10, 6};
const Shape& shape() { return g_shape; }
size_t viewers() { return shape().publishers * shape().viewers_each; }
size_t client_count() {
    return shape().publishers + viewers() + 2 * shape().pairs + shape().idle_rooms * shape().idle_room_size;
}

constexpr uint32_t kStream = 3;  // the camera's slot
constexpr size_t kFrameBytes = 6000;
constexpr int64_t kFramePeriodUs = 33'333;
constexpr int64_t kKeyEvery = 60;
constexpr uint8_t kDataType = 4;  // file-transfer frames, which no service of the clients takes
constexpr size_t kDataMessage = 16384;
constexpr int64_t kDataPeriodUs = 65'536;  // 16 KiB every 65.5 ms: 2 Mbit/s a pair
constexpr int64_t kOnTimeUs = 5000;
constexpr auto kWindow = 5s;
constexpr auto kWarmUp = 1s;

// Client i: publishers first, then their viewers, the pairs' two ends, and
// the idle rooms.
size_t first_viewer() { return shape().publishers; }
size_t first_pair() { return first_viewer() + viewers(); }
size_t first_idle() { return first_pair() + 2 * shape().pairs; }

size_t room_of(size_t i) {
    if (i < first_viewer()) return i;
    if (i < first_pair()) return (i - first_viewer()) / shape().viewers_each;
    if (i < first_idle()) return shape().publishers + (i - first_pair()) / 2;
    return shape().publishers + shape().pairs + (i - first_idle()) / shape().idle_room_size;
}

// The server holds at most 64 registrations of one key (its assembly's
// bound), so a larger room's viewers register under parts of its key, 63
// to a part, and its publisher under every part: each viewer still shares
// a key with its publisher, which is what the forwarding asks.
constexpr size_t kViewersPerKey = 63;
std::vector<std::string> keys_of(size_t i) {
    const std::string room = "room " + std::to_string(room_of(i));
    if (i >= first_viewer() && i < first_pair()) {
        return {room + " part " + std::to_string((i - first_viewer()) % shape().viewers_each / kViewersPerKey)};
    }
    if (i < first_viewer()) {
        std::vector<std::string> keys;
        for (size_t part = 0; part * kViewersPerKey < std::max<size_t>(shape().viewers_each, 1); ++part)
            keys.push_back(room + " part " + std::to_string(part));
        return keys;
    }
    return {room};
}
size_t registrations() {
    size_t n = 0;
    for (size_t i = 0; i < client_count(); ++i) n += keys_of(i).size();
    return n;
}

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

uint64_t clock_ns(clockid_t id) {
    timespec t{};
    ::clock_gettime(id, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(t.tv_nsec);
}

size_t heap_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

size_t thread_count() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "Threads:") {
            size_t n = 0;
            in >> n;
            return n;
        }
    }
    return 0;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return "load " + one + " " + five + " " + fifteen + ", " + std::to_string(std::thread::hardware_concurrency()) +
           " cores";
}

// The sending thread's CPU per byte for `seconds` of frames sent as full
// datagrams over loopback with sendmmsg; 0 when the sockets could not be made.
double loopback_floor_ns_per_byte(double seconds) {
    constexpr size_t kPerFrame = (kFrameBytes + libkvel::udp::kDatagramSize - 1) / libkvel::udp::kDatagramSize;
    // The sender waits while this many datagrams are not drained yet, so
    // that the floor is of datagrams delivered, not of those dropped at a
    // full receive buffer.
    constexpr uint64_t kAhead = 256;
    const int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct Closer {
        int a, b;
        ~Closer() {
            if (a >= 0) ::close(a);
            if (b >= 0) ::close(b);
        }
    } closer{rx, tx};
    if (rx < 0 || tx < 0) return 0;
    const int buffer = 4 << 20;
    ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (::bind(rx, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::getsockname(rx, reinterpret_cast<sockaddr*>(&at), &length) != 0 ||
        ::connect(tx, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        return 0;
    }
    std::atomic<uint64_t> drained{0};
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        std::array<std::array<uint8_t, 2048>, 32> bufs;
        std::array<iovec, 32> iov;
        std::array<mmsghdr, 32> msgs{};
        for (size_t i = 0; i < bufs.size(); ++i) {
            iov[i] = iovec{bufs[i].data(), bufs[i].size()};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        while (!stop.load()) {
            pollfd p{rx, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            const int n = ::recvmmsg(rx, msgs.data(), static_cast<unsigned>(msgs.size()), MSG_DONTWAIT, nullptr);
            if (n > 0) drained.fetch_add(static_cast<uint64_t>(n));
        }
    });
    std::array<uint8_t, libkvel::udp::kDatagramSize> payload{};
    std::array<iovec, kPerFrame> iov;
    std::array<mmsghdr, kPerFrame> msgs{};
    for (size_t i = 0; i < kPerFrame; ++i) {
        iov[i] = iovec{payload.data(), payload.size()};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    uint64_t sent = 0;
    uint64_t busy_ns = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (sent > drained.load() + kAhead) {
            std::this_thread::yield();
            continue;
        }
        const uint64_t before = clock_ns(CLOCK_THREAD_CPUTIME_ID);
        const int n = ::sendmmsg(tx, msgs.data(), static_cast<unsigned>(msgs.size()), 0);
        busy_ns += clock_ns(CLOCK_THREAD_CPUTIME_ID) - before;
        if (n > 0) sent += static_cast<uint64_t>(n);
    }
    stop = true;
    drain.join();
    const double bytes = static_cast<double>(sent) * static_cast<double>(libkvel::udp::kDatagramSize);
    return bytes > 0 ? static_cast<double>(busy_ns) / bytes : 0;
}

size_t resident_bytes() {
    std::ifstream in("/proc/self/statm");
    size_t pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// ---- Between the two processes: one-byte commands, fixed records back ----

enum Command : char {
    kLink = 'L',       // relay the pairs and the viewers, publish, subscribe; answers a Status
    kRelayOn = 'R',
    kRelayOff = 'r',
    kForwardOn = 'F',
    kForwardOff = 'f',
    kNextEpoch = 'E',  // what is sent from now on counts in the next epoch; answers its number
    kFigures = 'S',    // answers with Figures
    kQuit = 'Q',
};

struct Hello {
    uint16_t port = 0;
    PeerId server;
};

constexpr uint32_t kEpochs = 12;
constexpr size_t kDelayBuckets = 64;

// What the clients sent in one epoch, and what of it arrived so far.
struct Epoch {
    uint64_t frames_sent = 0;       // by the publishers, each owed to every viewer of its room
    uint64_t frames_received = 0;   // by the viewers
    uint64_t frames_on_time = 0;    // of those, within kOnTimeUs of their send
    uint64_t data_sent = 0;         // bytes the pairs queued
    uint64_t data_received = 0;
    uint64_t sends_refused = 0;     // data messages a full queue turned away
    std::array<uint64_t, kDelayBuckets> delay_ms{};  // frames by whole milliseconds of delay, the last one open
};

struct Figures {
    std::array<Epoch, kEpochs> epochs{};
};

struct Status {
    bool ok = false;
    char what[160] = {};
};

struct Results {
    Status status;
    double cpu_ns_per_relayed_byte = 0;
    double cpu_ns_per_forwarded_byte = 0;
    double server_cores = 0;
    double server_cores_idle = 0;
    double bytes_per_idle_peer = 0;
    double rss_per_idle_peer = 0;
    double rss_per_peer_loaded = 0;  // the growth of the resident set to the full load
    double frames_within_5ms = 0;
    double frames_delivered = 0;
    double frame_p50_ms = 0;
    double frame_p99_ms = 0;
    double relayed_MBps = 0;
    double forwarded_MBps = 0;
    double data_delivered = 0;
    double data_refused = 0;
    double threads = 0;                // the server's, under the full load
    double floor_ns_per_byte = 0;      // the kernel's, for the same datagrams
};

static_assert(std::is_trivially_copyable_v<Hello> && std::is_trivially_copyable_v<Figures> &&
              std::is_trivially_copyable_v<Results>);

bool write_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool read_all(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

Status status(bool ok, const char* what) {
    Status s;
    s.ok = ok;
    std::snprintf(s.what, sizeof s.what, "%s", what);
    return s;
}

using libkvel::testing::wait_until;

// ---- The clients' process ----

class Clients {
public:
    explicit Clients(const Hello& hello) : server_(hello.server) {
        for (size_t i = 0; i < client_count(); ++i) clients_.push_back(make_client(i));
        for (Client& c : clients_) {
            if (!c.node->start()) std::_Exit(3);
        }
        server_address_ = libkvel::Address::from_host_port("127.0.0.1", hello.port);
    }

    ~Clients() {
        quit_ = true;
        if (relay_pacer_.joinable()) relay_pacer_.join();
        if (frame_pacer_.joinable()) frame_pacer_.join();
        for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) it->node->stop();
    }

    // Every client connected to the server and registered its room's key.
    Status connect() {
        // Every client dials at once, as they would when the server comes
        // back; the server's admission lets a crowd in together.
        for (Client& c : clients_) c.node->dial(server_address_, libkvel::TransportKind::udp, libkvel::UdpDialOptions{});
        const bool up = wait_until([&] { return all_reached(); }, 20s + std::chrono::seconds(client_count() / 20));
        if (!up) {
            const auto reached = std::count_if(clients_.begin(), clients_.end(),
                                               [&](const Client& c) { return c.node->find_peer(server_).has_value(); });
            return status(false, ("only " + std::to_string(reached) + " clients reached the server").c_str());
        }
        for (size_t i = 0; i < client_count(); ++i) {
            for (const std::string& key : keys_of(i)) {
                const libkvel::Bytes frame = libkvel::rendezvous::write_key_frame(libkvel::rendezvous::Kind::Register,
                                                                                  libkvel::rendezvous::key_hash(key));
                if (!clients_[i].node->send(server_, libkvel::rendezvous::kFrameType, frame, {})) {
                    return status(false, "a registration was not sent");
                }
            }
        }
        return status(true, "");
    }

    // Pairs and viewers relayed through the server; streams published and
    // subscribed to.
    Status link() {
        std::vector<std::pair<size_t, size_t>> circuits;
        for (size_t p = 0; p < shape().pairs; ++p) circuits.emplace_back(first_pair() + 2 * p, first_pair() + 2 * p + 1);
        for (size_t v = 0; v < viewers(); ++v) circuits.emplace_back(v / shape().viewers_each, first_viewer() + v);
        const auto relayed = [&](size_t from, size_t to) {
            const auto info = clients_[from].node->find_peer(id(to));
            const auto back = clients_[to].node->find_peer(id(from));
            return info && back && info->transport == 2 && back->transport == 2;
        };
        // A requester's opens are admitted a few a second: ask again for those
        // not up yet.
        const bool up = wait_until(
            [&] {
                bool all = true;
                // The server admits 8 requests a second from one peer, and
                // a search is a way query and an open: a publisher asks for
                // 4 viewers a round, or its queries would use up the opens'
                // places round after round.
                std::vector<size_t> asked(client_count(), 0);
                for (const auto& [from, to] : circuits) {
                    if (relayed(from, to)) continue;
                    all = false;
                    if (asked[from]++ < 4) clients_[from].relay->reach(id(to));
                }
                if (!all) std::this_thread::sleep_for(1s);
                return all;
            },
            60s + std::chrono::seconds(shape().viewers_each / 2));
        if (!up) return status(false, "a circuit through the server did not come up");

        StreamDescription camera;
        camera.id = kStream;
        camera.codec = Codec::H264;
        camera.format = VideoInfo{1280, 720, 30, 1};
        camera.latency = 400'000;
        camera.name = "camera";
        for (size_t p = 0; p < shape().publishers; ++p) {
            // With a rate range the session plans the stream's upload, and so its forwarding.
            if (!clients_[p].media->session().publish(camera, RateRange{200'000, 1'500'000, 2'500'000}).ok()) {
                return status(false, "publish failed");
            }
        }
        for (size_t v = 0; v < viewers(); ++v) {
            MediaSession& session = clients_[first_viewer() + v].media->session();
            const PeerId publisher = id(v / shape().viewers_each);
            const bool offered = wait_until(
                [&] {
                    for (const IncomingStreamInfo& s : session.incoming_streams()) {
                        if (s.publisher == publisher && s.description.id == kStream) return true;
                    }
                    return false;
                },
                20s);
            if (!offered) return status(false, "a viewer was not offered its publisher's stream");
            if (!session.subscribe(publisher, kStream).ok()) return status(false, "subscribe failed");
        }
        relay_pacer_ = std::thread([this] { pace_data(); });
        frame_pacer_ = std::thread([this] { pace_frames(); });
        return status(true, "");
    }

    void set_relaying(bool on) { relaying_ = on; }
    void set_forwarding(bool on) { forwarding_ = on; }

    // Epochs past the last count in the last.
    uint32_t next_epoch() {
        const uint32_t now = epoch_.load();
        if (now + 1 < kEpochs) epoch_.store(now + 1);
        return epoch_.load();
    }

    Figures figures() const {
        Figures f;
        for (size_t e = 0; e < kEpochs; ++e) {
            const Tally& t = tallies_[e];
            Epoch& out = f.epochs[e];
            out.frames_sent = t.frames_sent.load();
            out.frames_received = t.frames_received.load();
            out.frames_on_time = t.frames_on_time.load();
            out.data_sent = t.data_sent.load();
            out.data_received = t.data_received.load();
            out.sends_refused = t.sends_refused.load();
            for (size_t i = 0; i < kDelayBuckets; ++i) out.delay_ms[i] = t.delay_ms[i].load();
        }
        return f;
    }

private:
    struct Client {
        std::unique_ptr<libkvel::Node> node;
        MediaService* media = nullptr;
        libkvel::Relay* relay = nullptr;
    };

    PeerId id(size_t i) const { return clients_[i].node->local_id(); }

    bool all_reached() const {
        return std::all_of(clients_.begin(), clients_.end(),
                           [&](const Client& c) { return c.node->find_peer(server_).has_value(); });
    }

    Client make_client(size_t i) {
        libkvel::NodeConfig config = libkvel::testing::loopback_node_config();
        config.enable_listen = false;  // like a client behind a NAT: only the server is reached straight
        // From homes of their own: the server budgets what one address holds.
        config.bind_address = "127.0.0." + std::to_string(10 + i % kClientAddresses);
        config.protocol = kDefaultProtocol;
        Client c;
        c.node = std::make_unique<libkvel::Node>(config);
        SessionHandlers handlers;
        if (i >= first_viewer() && i < first_pair()) {
            const size_t publisher = (i - first_viewer()) / shape().viewers_each;
            handlers.frame = [this, publisher](const PeerId&, EncodedFrame frame) { on_frame(publisher, frame); };
        }
        MediaServiceConfig media;
        media.forwarding = i < first_viewer();  // publishers hand relayed viewers to the server
        auto service = std::make_unique<MediaService>(std::move(handlers), media);
        c.media = service.get();
        c.node->add_subsystem(std::move(service));
        libkvel::RelayConfig relay;
        relay.upgrade_direct = false;  // no hole punching here: the relayed stay relayed
        if (i < first_viewer()) {
            relay.max_opened = std::max<uint64_t>(relay.max_opened, shape().viewers_each);
            // The server admits a few opens a second; searches it turned
            // away are asked again at the next round, not a minute later.
            relay.retry_after_ms = 500;
        }
        auto relay_service = std::make_unique<libkvel::Relay>(relay);
        c.relay = relay_service.get();
        c.node->add_subsystem(std::move(relay_service));
        if (i >= first_pair() && i < first_idle() && (i - first_pair()) % 2 == 1) {
            // The first byte of a message is the epoch it was sent in.
            c.node->add_frame_handler(kDataType, [this](const libkvel::Peer&, libkvel::ByteView bytes) {
                if (!bytes.empty() && bytes[0] < kEpochs) tallies_[bytes[0]].data_received += bytes.size();
            });
        }
        return c;
    }

    void on_frame(size_t publisher, const EncodedFrame& frame) {
        const int64_t sent = sent_at_[publisher][static_cast<size_t>(frame.frame_number) % kKept].load();
        const int64_t delay = now_us() - (sent >> 4);
        Tally& t = tallies_[static_cast<size_t>(sent & 15) % kEpochs];
        ++t.frames_received;
        if (delay <= kOnTimeUs) ++t.frames_on_time;
        ++t.delay_ms[std::min<size_t>(static_cast<size_t>(std::max<int64_t>(delay, 0) / 1000), kDelayBuckets - 1)];
    }

    // Publisher p's frames go out at its own offset in the frame period, as
    // unsynchronised cameras would.
    void pace_frames() {
        const Clock::time_point start = Clock::now();
        const int64_t slot_us = kFramePeriodUs / static_cast<int64_t>(shape().publishers);
        std::vector<int64_t> next_frame(shape().publishers);
        for (uint64_t slot = 0; !quit_; ++slot) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<int64_t>(slot) * slot_us));
            if (!forwarding_) continue;
            const size_t p = slot % shape().publishers;
            const int64_t n = next_frame[p]++;
            EncodedFrame frame;
            frame.frame_number = n;
            frame.timestamp = n * kFramePeriodUs;
            frame.key_frame = n % kKeyEvery == 0;
            if (!frame.key_frame) {
                frame.references[0] = n - 1;
                frame.reference_count = 1;
            }
            Buffer payload = Buffer::allocate(kFrameBytes, kMediaHeadroom);
            std::memset(payload.extend(kFrameBytes), static_cast<int>(n & 0xff), kFrameBytes);
            const uint32_t epoch = epoch_.load();
            sent_at_[p][static_cast<size_t>(n) % kKept].store(now_us() << 4 | epoch);
            if (clients_[p].media->session().send_frame(kStream, frame, std::move(payload)).ok()) {
                ++tallies_[epoch].frames_sent;
            }
        }
    }

    void pace_data() {
        const Clock::time_point start = Clock::now();
        if (shape().pairs == 0) return;
        const int64_t slot_us = kDataPeriodUs / static_cast<int64_t>(shape().pairs);
        libkvel::Bytes message(kDataMessage, 0x5a);
        for (uint64_t slot = 0; !quit_; ++slot) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<int64_t>(slot) * slot_us));
            if (!relaying_) continue;
            const size_t p = slot % shape().pairs;
            libkvel::Node& from = *clients_[first_pair() + 2 * p].node;
            const PeerId to = id(first_pair() + 2 * p + 1);
            const uint32_t epoch = epoch_.load();
            message[0] = static_cast<uint8_t>(epoch);
            if (from.can_send(to) && from.send(to, kDataType, message, {})) {
                tallies_[epoch].data_sent += message.size();
            } else {
                ++tallies_[epoch].sends_refused;
            }
        }
    }

    struct Tally {
        std::atomic<uint64_t> frames_sent{0};
        std::atomic<uint64_t> frames_received{0};
        std::atomic<uint64_t> frames_on_time{0};
        std::atomic<uint64_t> data_sent{0};
        std::atomic<uint64_t> data_received{0};
        std::atomic<uint64_t> sends_refused{0};
        std::array<std::atomic<uint64_t>, kDelayBuckets> delay_ms{};
    };
    static_assert(kEpochs <= 16, "a send time keeps its epoch in 4 bits");
    static constexpr size_t kKept = 256;  // send times kept per publisher: 8 s of frames

    PeerId server_;
    libkvel::Address server_address_;
    std::vector<Client> clients_;
    // Per publisher and frame number: microseconds of the send, shifted left
    // by 4, with the epoch in the low bits.
    std::vector<std::array<std::atomic<int64_t>, kKept>> sent_at_{shape().publishers};
    std::atomic<bool> quit_{false};
    std::atomic<bool> relaying_{false};
    std::atomic<bool> forwarding_{false};
    std::atomic<uint32_t> epoch_{0};
    std::array<Tally, kEpochs> tallies_{};
    std::thread relay_pacer_;
    std::thread frame_pacer_;
};

[[noreturn]] void run_clients(int in, int out) {
    Hello hello;
    if (!read_all(in, &hello, sizeof hello)) std::_Exit(0);
    {
        Clients clients(hello);
        Status s = clients.connect();
        write_all(out, &s, sizeof s);
        char command = 0;
        while (read_all(in, &command, 1) && command != kQuit) {
            switch (command) {
                case kLink:
                    s = clients.link();
                    write_all(out, &s, sizeof s);
                    break;
                case kRelayOn: clients.set_relaying(true); break;
                case kRelayOff: clients.set_relaying(false); break;
                case kForwardOn: clients.set_forwarding(true); break;
                case kForwardOff: clients.set_forwarding(false); break;
                case kNextEpoch: {
                    const uint32_t e = clients.next_epoch();
                    write_all(out, &e, sizeof e);
                    break;
                }
                case kFigures: {
                    const Figures f = clients.figures();
                    write_all(out, &f, sizeof f);
                    break;
                }
                default: break;
            }
        }
    }
    std::_Exit(0);
}

// ---- The server's process ----

// A forked child that runs `body(in, out)` and ends with it; two pipes lead
// to it. Forks while this process runs no thread but the caller's, so the
// child inherits no lock another thread held.
class Child {
public:
    using Body = void (*)(int in, int out);

    bool start(Body body) {
        int down[2], up[2];
        if (::pipe2(down, O_CLOEXEC) != 0) return false;
        if (::pipe2(up, O_CLOEXEC) != 0) return false;
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(down[1]);
            ::close(up[0]);
            body(down[0], up[1]);
            std::_Exit(0);
        }
        ::close(down[0]);
        ::close(up[1]);
        to_ = down[1];
        from_ = up[0];
        return true;
    }
    ~Child() {
        if (pid_ <= 0) return;
        tell(kQuit);
        ::close(to_);
        const auto end = Clock::now() + 20s;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() >= end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        ::close(from_);
    }
    bool tell(char command) { return write_all(to_, &command, 1); }
    template <typename T>
    bool send(const T& value) {
        return write_all(to_, &value, sizeof value);
    }
    template <typename T>
    bool receive(T& value) {
        return read_all(from_, &value, sizeof value);
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

void clients_body(int in, int out) { run_clients(in, out); }

// The server's CPU: the whole process's less the measuring thread.
uint64_t server_cpu_ns() { return clock_ns(CLOCK_PROCESS_CPUTIME_ID) - clock_ns(CLOCK_THREAD_CPUTIME_ID); }

struct Sample {
    Clock::time_point at;
    uint64_t cpu_ns = 0;
    uint64_t relayed = 0;
    uint64_t forwarded = 0;
};

Sample sample(const Server& server) {
    Sample s;
    s.at = Clock::now();
    s.cpu_ns = server_cpu_ns();
    const ServerStats stats = server_stats(server);
    s.relayed = stats.relay ? stats.relay->relayed_bytes : 0;
    s.forwarded = stats.forwarding ? stats.forwarding->forwarded_bytes : 0;
    return s;
}

struct Phase {
    double seconds = 0;
    double cpu_ns = 0;
    double relayed = 0;
    double forwarded = 0;
    uint32_t epoch = 0;  // what the clients sent meanwhile
};

Phase measure(const Server& server, Child& clients) {
    Phase p;
    if (!clients.tell(kNextEpoch) || !clients.receive(p.epoch)) return p;
    const Sample a = sample(server);
    std::this_thread::sleep_for(kWindow);
    uint32_t after = 0;
    clients.tell(kNextEpoch);
    clients.receive(after);
    const Sample b = sample(server);
    p.seconds = std::chrono::duration<double>(b.at - a.at).count();
    p.cpu_ns = static_cast<double>(b.cpu_ns - a.cpu_ns);
    p.relayed = static_cast<double>(b.relayed - a.relayed);
    p.forwarded = static_cast<double>(b.forwarded - a.forwarded);
    return p;
}

// The delay under which a share q of the epoch's received frames arrived,
// in whole milliseconds (the upper edge of its bucket).
double delay_percentile_ms(const Epoch& e, double q) {
    uint64_t total = 0;
    for (uint64_t n : e.delay_ms) total += n;
    if (total == 0) return 0;
    const auto rank = static_cast<uint64_t>(std::ceil(static_cast<double>(total) * q));
    uint64_t seen = 0;
    for (size_t i = 0; i < e.delay_ms.size(); ++i) {
        seen += e.delay_ms[i];
        if (seen >= rank) return static_cast<double>(i + 1);
    }
    return static_cast<double>(e.delay_ms.size());
}

Results failed(const std::string& what) {
    Results r;
    r.status = status(false, what.c_str());
    return r;
}

// One run, from the empty server to the full load.
Results load_server() {
    libkvel::Logger::instance().set_level(libkvel::LogLevel::Error);
    Child clients;
    if (!clients.start(clients_body)) return failed("no client process");
    ServerOptions options;
    options.bind = "127.0.0.1";
    options.port = 0;
    // Every relayed viewer and pair holds a circuit, and one address holds
    // at most an eighth of the table: a room's publisher asks for all its
    // viewers' circuits from its one address.
    options.max_relayed = std::max<uint64_t>(128, 8 * (viewers() + shape().pairs));
    options.max_relayed_per_peer = std::max<uint64_t>(8, shape().viewers_each);
    Result<std::unique_ptr<Server>> made = make_server(options);
    if (!made.ok()) return failed("the server did not start");
    Server& server = *made.value();
    struct Closer {
        Server& server;
        ~Closer() { close_server(server); }
    } closer{server};
    const size_t heap_started = heap_in_use();
    const size_t resident_started = resident_bytes();
    Hello hello;
    hello.port = server_port(server);
    hello.server = server_node_id(server);
    Status s;
    if (!clients.send(hello) || !clients.receive(s)) return failed("the clients did not connect");
    if (!s.ok) return failed(s.what);
    const bool registered = wait_until(
        [&] {
            const ServerStats stats = server_stats(server);
            return stats.peers == client_count() && stats.rendezvous && stats.rendezvous->registered == registrations();
        },
        30s);
    if (!registered) return failed("the server does not hold every client registered: " + stats_line(server_stats(server)));
    // The greetings of the media sessions and the rendezvous lists settle.
    std::this_thread::sleep_for(1s);
    const double heap_idle = static_cast<double>(heap_in_use()) - static_cast<double>(heap_started);
    const double resident_idle = static_cast<double>(resident_bytes()) - static_cast<double>(resident_started);
    const Phase idle = measure(server, clients);

    if (!clients.tell(kLink) || !clients.receive(s)) return failed("the clients did not link");
    if (!s.ok) return failed(s.what);
    const bool forwarding = wait_until(
        [&] {
            const ServerStats stats = server_stats(server);
            return stats.forwarding && stats.forwarding->forwarding == shape().publishers &&
                   stats.forwarding->receivers == viewers() && stats.relay &&
                   stats.relay->relaying == shape().pairs + viewers();
        },
        30s);
    if (!forwarding) return failed("the server does not forward and relay as planned: " + stats_line(server_stats(server)));

    clients.tell(kRelayOn);
    std::this_thread::sleep_for(kWarmUp);
    const Phase relayed = measure(server, clients);
    clients.tell(kRelayOff);
    clients.tell(kForwardOn);
    std::this_thread::sleep_for(kWarmUp);
    const Phase forwarded = measure(server, clients);
    clients.tell(kRelayOn);
    std::this_thread::sleep_for(kWarmUp);
    const Phase full = measure(server, clients);
    const size_t threads = thread_count();
    const double resident_loaded = static_cast<double>(resident_bytes()) - static_cast<double>(resident_started);
    clients.tell(kRelayOff);
    clients.tell(kForwardOff);
    // The last frames and messages of the full load arrive.
    std::this_thread::sleep_for(500ms);
    Figures figures;
    if (!clients.tell(kFigures) || !clients.receive(figures)) return failed("no figures from the clients");

    // The viewers are relayed to their publishers: frames that took the
    // circuits instead of the forwarding would be measured as forwarded.
    if (forwarded.relayed > 0.01 * forwarded.forwarded) {
        return failed("frames went through the relay circuits, not the forwarding");
    }
    const double idle_rate = idle.cpu_ns / idle.seconds;  // CPU ns per wall second
    const auto per_byte = [&](const Phase& p, double bytes) {
        return bytes > 0 ? (p.cpu_ns - idle_rate * p.seconds) / bytes : 0.0;
    };
    const Epoch& load = figures.epochs[full.epoch];
    const double owed = static_cast<double>(load.frames_sent * shape().viewers_each);
    Results r;
    r.status = status(true, "");
    // Without pairs the relay carries only the viewers' few control bytes.
    r.cpu_ns_per_relayed_byte = shape().pairs > 0 ? per_byte(relayed, relayed.relayed) : 0;
    r.cpu_ns_per_forwarded_byte = per_byte(forwarded, forwarded.forwarded);
    r.server_cores = full.cpu_ns / 1e9 / full.seconds;
    r.server_cores_idle = idle.cpu_ns / 1e9 / idle.seconds;
    r.bytes_per_idle_peer = heap_idle / client_count();
    r.rss_per_idle_peer = resident_idle / client_count();
    r.rss_per_peer_loaded = resident_loaded / client_count();
    r.frames_within_5ms = owed > 0 ? static_cast<double>(load.frames_on_time) / owed : 0;
    r.frames_delivered = owed > 0 ? static_cast<double>(load.frames_received) / owed : 0;
    r.frame_p50_ms = delay_percentile_ms(load, 0.50);
    r.frame_p99_ms = delay_percentile_ms(load, 0.99);
    r.relayed_MBps = full.relayed / 1e6 / full.seconds;
    r.forwarded_MBps = full.forwarded / 1e6 / full.seconds;
    r.data_delivered =
        load.data_sent > 0 ? static_cast<double>(load.data_received) / static_cast<double>(load.data_sent) : 0;
    r.data_refused = static_cast<double>(load.sends_refused);
    // Less the one measuring.
    r.threads = static_cast<double>(threads > 0 ? threads - 1 : 0);
    r.floor_ns_per_byte = loopback_floor_ns_per_byte(2.0);
    return r;
}

void server_body(int, int out) {
    const Results r = load_server();
    write_all(out, &r, sizeof r);
}

void BM_ServerUnderLoad(benchmark::State& state, Shape run) {
    g_shape = run;
    // The server's process may end as soon as it has written its results,
    // before the quit command reaches its pipe: a write to a pipe nobody
    // reads must fail, not kill the benchmark with its figures.
    ::signal(SIGPIPE, SIG_IGN);
    state.SetLabel(load_average());
    for (auto _ : state) {
        Results r;
        {
            Child server;
            if (!server.start(server_body) || !server.receive(r)) r = failed("the server's process ended early");
        }
        if (!r.status.ok) {
            state.SkipWithError(r.status.what);
            return;
        }
        state.counters["cpu_ns_per_relayed_byte"] = r.cpu_ns_per_relayed_byte;
        state.counters["cpu_ns_per_forwarded_byte"] = r.cpu_ns_per_forwarded_byte;
        state.counters["server_cores"] = r.server_cores;
        state.counters["server_cores_idle"] = r.server_cores_idle;
        state.counters["goal_cores"] = 1;
        state.counters["bytes_per_idle_peer"] = r.bytes_per_idle_peer;
        state.counters["rss_per_idle_peer"] = r.rss_per_idle_peer;
        state.counters["rss_per_peer_loaded"] = r.rss_per_peer_loaded;
        state.counters["goal_bytes_per_idle_peer"] = 65536;
        state.counters["frames_within_5ms"] = r.frames_within_5ms;
        state.counters["frames_delivered"] = r.frames_delivered;
        state.counters["frame_p50_ms"] = r.frame_p50_ms;
        state.counters["frame_p99_ms"] = r.frame_p99_ms;
        state.counters["relayed_MBps"] = r.relayed_MBps;
        state.counters["forwarded_MBps"] = r.forwarded_MBps;
        state.counters["data_delivered"] = r.data_delivered;
        state.counters["data_refused"] = r.data_refused;
        state.counters["server_threads"] = r.threads;
        state.counters["floor_ns_per_byte"] = r.floor_ns_per_byte;
        state.SetIterationTime(std::chrono::duration<double>(kWindow).count());
    }
}
// Today's shape first, for comparison; then one room whose publisher the
// server forwards to ever more viewers, where the cost per byte should not
// grow with them; then many small rooms.
const Shape kShapes[] = {
    {"today_20_rooms_of_1_and_4", 20, 4, 20, 10, 6},
    {"one_room_4_viewers", 1, 4, 0, 0, 0},
    {"one_room_16_viewers", 1, 16, 0, 0, 0},
    {"one_room_64_viewers", 1, 64, 0, 0, 0},
    {"one_room_256_viewers", 1, 256, 0, 0, 0},
    {"one_room_1000_viewers", 1, 1000, 0, 0, 0},
    {"50_rooms_of_1_and_4", 50, 4, 0, 0, 0},
};

}  // namespace
}  // namespace tolvenbridge

int main(int argc, char** argv) {
    for (const tolvenbridge::Shape& shape : tolvenbridge::kShapes) {
        benchmark::RegisterBenchmark((std::string("BM_ServerUnderLoad/") + shape.name).c_str(),
                                     tolvenbridge::BM_ServerUnderLoad, shape)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
