#pragma once

// Test support for the call folder, for tests and benchmarks only: real
// nodes on loopback UDP, each with the media service and the file-transfer
// service and, unless a test plays the member by hand, a file exchange on a
// clock the test moves, keeping what each node's session, transfer and
// exchange reported; and frames and replayed arrival traces for the timing
// tools; and for the video publisher a clock the test moves, a source the
// test drives and fake encoders that log what they were asked.

#include "engine/src/call/call.h"
#include "engine/src/call/file_exchange.h"
#include "engine/src/call/file_id.h"
#include "engine/src/call/playout_buffer.h"
#include "engine/src/core/blake2b.h"
#include "engine/src/devices/codecs.h"
#include "engine/src/devices/devices_testing.h"
#include "engine/src/devices/video_encoder.h"
#include "engine/src/devices/video_source.h"
#include "engine/src/media/media_service.h"
#include "engine/src/media/media_testing.h"
#include "engine/src/media/session_records.h"
#include "libkvel/core/logger_testing.h"
#include "libkvel/net/reactor_test_doubles.h"
#include "libkvel/node/node.h"
#include "libkvel/node/node_testing.h"
#include "libkvel/rendezvous/rendezvous.h"
#include "libkvel/transfer/file_transfer.h"
#include "libkvel/transfer/transfer_testing.h"
#include "server/server.h"
#include "server/server_testing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>
#include <set>
#include <span>
#include <thread>

namespace tolvenbridge::testing {

inline libkvel::NodeConfig udp_loopback() {
    libkvel::NodeConfig config = libkvel::testing::loopback_node_config();
    config.enable_tcp = false;
    return config;
}

inline std::string write_file(const std::string& path, const libkvel::Bytes& bytes) {
    libkvel::create_binary_file(path.c_str(), bytes.data(), bytes.size());
    return path;
}

// An attachment for a file of these bytes.
inline ChatAttachment attachment_of(const libkvel::Bytes& bytes, std::string name) {
    ChatAttachment a;
    a.file_id = blake2b_256(bytes);
    a.name = std::move(name);
    a.size = bytes.size();
    return a;
}

struct ExchangeNodeOptions {
    bool exchange = true;  // false: the test answers for this member by hand
    libkvel::FileTransferConfig transfer;
};

// One member of the room.
class ExchangeNode {
public:
    using Done = std::pair<FileId, Result<std::string>>;

    explicit ExchangeNode(ExchangeNodeOptions options = {}) : clock(kStart) {
        node = std::make_unique<libkvel::Node>(udp_loopback());
        SessionHandlers h;
        h.file_asked = [this](const libkvel::PeerId& p, const FileId& f) {
            std::function<void(const libkvel::PeerId&, const FileId&)> hook;
            {
                std::lock_guard lock(mutex_);
                asked_.emplace_back(p, f);
                hook = on_asked;
            }
            changed_.notify_all();
            if (hook) {
                hook(p, f);
            } else if (exchange) {
                exchange->asked(p, f);
            }
        };
        h.file_not_held = [this](const libkvel::PeerId& p, const FileId& f) {
            {
                std::lock_guard lock(mutex_);
                not_held_.emplace_back(p, f);
            }
            changed_.notify_all();
            if (exchange) exchange->none(p, f);
        };
        auto media_service = std::make_unique<MediaService>(std::move(h), MediaServiceConfig{});
        media = media_service.get();
        node->add_subsystem(std::move(media_service));
        options.transfer.temp_dir = dir.file("parts");
        auto transfer_service = std::make_unique<libkvel::FileTransfer>(options.transfer);
        transfer = transfer_service.get();
        node->add_subsystem(std::move(transfer_service));
        if (options.exchange) {
            FileExchange::Handlers handlers;
            handlers.progress = [this](const FileId&, uint64_t done, uint64_t total) {
                std::lock_guard lock(mutex_);
                progress_.push_back({clock.now().time_since_epoch().count(), done, total});
            };
            handlers.done = [this](const FileId& id, Result<std::string> path) {
                std::function<void()> hook;
                {
                    std::lock_guard lock(mutex_);
                    done_.emplace_back(id, std::move(path));
                    hook = on_done;
                }
                changed_.notify_all();
                if (hook) hook();
            };
            exchange = std::make_unique<FileExchange>(
                *transfer, media->session(), clock, files(),
                [this] {
                    std::lock_guard lock(mutex_);
                    return members_;
                },
                std::move(handlers));
        }
        Presence presence;
        presence.name = "member";
        (void)media->session().set_presence(presence);
    }
    ~ExchangeNode() {
        node->stop();
        exchange.reset();
    }
    ExchangeNode(const ExchangeNode&) = delete;
    ExchangeNode& operator=(const ExchangeNode&) = delete;

    libkvel::PeerId id() const { return node->local_id(); }
    std::string files() const { return dir.file("files"); }
    MediaSession& session() { return media->session(); }

    void set_members(std::vector<libkvel::PeerId> members) {
        std::lock_guard lock(mutex_);
        members_ = std::move(members);
    }
    void set_on_asked(std::function<void(const libkvel::PeerId&, const FileId&)> hook) {
        std::lock_guard lock(mutex_);
        on_asked = std::move(hook);
    }
    void set_on_done(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        on_done = std::move(hook);
    }

    std::vector<std::pair<libkvel::PeerId, FileId>> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    std::vector<std::pair<libkvel::PeerId, FileId>> not_held() {
        std::lock_guard lock(mutex_);
        return not_held_;
    }
    struct ProgressCall {
        int64_t at;  // the exchange's clock, µs
        uint64_t done, total;
    };
    std::vector<ProgressCall> progress() {
        std::lock_guard lock(mutex_);
        return progress_;
    }
    std::vector<Done> done() {
        std::lock_guard lock(mutex_);
        return done_;
    }
    // The outcome of the fetch of id; none when it did not end in patience.
    std::optional<Result<std::string>> wait_done(const FileId& id,
                                                 std::chrono::milliseconds patience = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        std::optional<Result<std::string>> found;
        changed_.wait_for(lock, patience, [&] {
            for (const Done& d : done_) {
                if (d.first == id) found = d.second;
            }
            return found.has_value();
        });
        return found;
    }
    // Waits until pred holds for what this member was asked.
    bool wait_asked(std::function<bool(const std::vector<std::pair<libkvel::PeerId, FileId>>&)> pred,
                    std::chrono::milliseconds patience = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return pred(asked_); });
    }
    size_t times_asked(const FileId& id) {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const auto& [p, f] : asked_) n += f == id ? 1 : 0;
        return n;
    }

    libkvel::TempDir dir;
    FakeClock clock;
    std::unique_ptr<libkvel::Node> node;
    MediaService* media = nullptr;          // owned by the node
    libkvel::FileTransfer* transfer = nullptr;  // owned by the node
    std::unique_ptr<FileExchange> exchange;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<libkvel::PeerId> members_;
    std::function<void(const libkvel::PeerId&, const FileId&)> on_asked;
    std::function<void()> on_done;
    std::vector<std::pair<libkvel::PeerId, FileId>> asked_, not_held_;
    std::vector<ProgressCall> progress_;
    std::vector<Done> done_;
};

// Starts the nodes, links every pair and waits until every session has
// heard every other member's presence; each node's members are the others,
// in the order given.
inline bool start_room(const std::vector<ExchangeNode*>& nodes) {
    for (ExchangeNode* n : nodes) {
        if (!n->node->start()) return false;
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
        for (size_t k = i + 1; k < nodes.size(); ++k) {
            if (!libkvel::testing::connect_nodes(*nodes[i]->node, *nodes[k]->node, libkvel::TransportKind::udp)) {
                return false;
            }
        }
    }
    for (ExchangeNode* n : nodes) {
        std::vector<libkvel::PeerId> others;
        for (ExchangeNode* o : nodes) {
            if (o != n) others.push_back(o->id());
        }
        n->set_members(others);
        for (const libkvel::PeerId& o : others) {
            if (!libkvel::testing::wait_until([&] { return n->session().peer_presence(o).has_value(); },
                                              std::chrono::seconds(10))) {
                return false;
            }
        }
    }
    return true;
}

// A frame with only its number and media time set.
inline EncodedFrame frame(int64_t n, int64_t t) {
    EncodedFrame f;
    f.frame_number = n;
    f.timestamp = t;
    return f;
}

// A minute of voice: 20 ms frames over a 30 ms transit with a uniform 0 to
// 40 ms delay on top, 5 % of frames lost, a burst of five frames delayed by
// up to 200 ms at 20 s (they arrive together), and the sender pausing 2 s at
// 40 s. Arrivals in arrival order.
struct JitterTrace {
    struct Arrival {
        int64_t at;
        EncodedFrame frame;
    };
    static constexpr int64_t kLength = 60'000'000;
    static constexpr int64_t kQuietFrom = 50'000'000;  // ten undisturbed seconds follow
    std::vector<Arrival> arrivals;
    // The 98.5 % quantile of the delays above the smallest, over the quiet end.
    int64_t quiet_quantile = 0;

    explicit JitterTrace(uint64_t seed) {
        std::mt19937_64 random(seed);
        std::vector<int64_t> quiet;
        int64_t number = 0;
        for (int64_t t = 0; t < kLength; t += 20'000) {
            if (t >= 40'000'000 && t < 42'000'000) continue;
            ++number;
            const int64_t jitter = static_cast<int64_t>(random() % 40'001);
            const int64_t burst = t >= 20'000'000 && t < 20'100'000 ? 200'000 - (t - 20'000'000) : 0;
            if (random() % 100 < 5) continue;
            arrivals.push_back({t + 30'000 + jitter + burst, frame(number, t)});
            if (t >= kQuietFrom) quiet.push_back(jitter);
        }
        std::stable_sort(arrivals.begin(), arrivals.end(),
                         [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
        std::sort(quiet.begin(), quiet.end());
        quiet_quantile = quiet[static_cast<size_t>(0.985 * static_cast<double>(quiet.size()))] - quiet.front();
    }

    // Plays the trace through b with a sound card that takes 10 ms every
    // 10 ms; after is called after each tick with its time.
    void play(PlayoutBuffer& b, const std::function<void(int64_t)>& after = {}) const {
        size_t next = 0;
        int64_t owed = 0;
        for (int64_t now = 0; now < kLength + 500'000; now += 10'000) {
            for (; next < arrivals.size() && arrivals[next].at <= now; ++next) b.insert(arrivals[next].frame, arrivals[next].at);
            owed += 10'000;
            while (owed > 0) {
                const PlayoutStep s = b.next(now);
                if (s.kind == PlayoutStep::kNothing) break;
                owed -= s.duration;
            }
            if (after) after(now);
        }
    }
};

// A clock the test moves; each move also runs the hooks it was given, so
// that waits timed on it look again.
class MovingClock final : public Clock {
public:
    explicit MovingClock(int64_t start = kStart) : now_(start) {}
    ClockTime now() const override { return ClockTime(std::chrono::microseconds(now_.load())); }
    int64_t us() const { return now_.load(); }
    void on_move(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        hooks_.push_back(std::move(hook));
    }
    void advance(int64_t us) {
        now_ += us;
        std::vector<std::function<void()>> hooks;
        {
            std::lock_guard lock(mutex_);
            hooks = hooks_;
        }
        for (auto& h : hooks) h();
    }

private:
    std::atomic<int64_t> now_;
    std::mutex mutex_;
    std::vector<std::function<void()>> hooks_;
};

// Polls pred on the real clock until it holds or patience runs out.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A video source the test drives: deliver runs the picture callback on the
// test's thread, finish the end callback.
class ScriptedSource final : public VideoSource {
public:
    Result<void> start(PictureSource sink, ErrorSink on_error) override {
        std::lock_guard lock(mutex_);
        ++starts;
        if (!start_result) return start_result;
        sink_ = std::move(sink);
        on_error_ = std::move(on_error);
        running_ = true;
        return {};
    }
    void stop() override {
        std::lock_guard lock(mutex_);
        running_ = false;
        sink_ = nullptr;
        on_error_ = nullptr;
    }
    void set_max_lines(unsigned lines) override {
        std::lock_guard lock(mutex_);
        max_lines.push_back(lines);
    }
    // False when the source is not running.
    bool deliver(VideoFrame picture) {
        PictureSource sink;
        {
            std::lock_guard lock(mutex_);
            if (!running_) return false;
            sink = sink_;
        }
        sink(std::move(picture));
        return true;
    }
    void finish(Result<void> result) {
        ErrorSink on_error;
        {
            std::lock_guard lock(mutex_);
            on_error = on_error_;
        }
        if (on_error) on_error(result);
    }
    std::vector<unsigned> lines_told() {
        std::lock_guard lock(mutex_);
        return max_lines;
    }
    bool running() {
        std::lock_guard lock(mutex_);
        return running_;
    }

    Result<void> start_result;
    int starts = 0;

private:
    std::mutex mutex_;
    PictureSource sink_;
    ErrorSink on_error_;
    bool running_ = false;
    std::vector<unsigned> max_lines;
};

// What the fake encoders of one test were asked and did.
struct FakeEncoderLog {
    struct Picture {
        uint8_t codec;
        uint32_t width, height;
        int64_t time;
        bool key;
        bool gpu;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<VideoEncoderConfig> asked;  // every configuration the factory was given
    std::set<uint8_t> failing;              // codecs whose encoders do not open
    bool fail_all = false;
    std::vector<Picture> pictures;
    std::vector<uint32_t> bitrates;  // set_bitrate calls
    bool hold = false;               // while set, encode waits
    bool held = false;               // an encode waits now

    std::vector<Picture> encoded() {
        std::lock_guard lock(this->mutex);
        return pictures;
    }
    std::vector<VideoEncoderConfig> configs() {
        std::lock_guard lock(this->mutex);
        return asked;
    }
    void set_hold(bool on) {
        {
            std::lock_guard lock(this->mutex);
            hold = on;
        }
        changed.notify_all();
    }
    bool wait_held() {
        std::unique_lock lock(this->mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return held; });
    }
};

// An encoder that makes one small frame per picture, numbered from 0, a key
// frame when asked and first, each delta on the frame before.
class FakeVideoEncoder final : public VideoEncoder {
public:
    FakeVideoEncoder(std::shared_ptr<FakeEncoderLog> log, const VideoEncoderConfig& config)
        : log_(std::move(log)), config_(config) {
        info_.name = "fake-" + std::to_string(config.codec);
        info_.codec = config.codec;
    }
    const VideoEncoderInfo& info() const override { return info_; }
    Result<void> encode(const VideoFrame& frame, bool key_frame, PacketCallback callback) override {
        {
            std::unique_lock lock(log_->mutex);
            log_->held = log_->hold;
            log_->changed.notify_all();
            log_->changed.wait(lock, [&] { return !log_->hold; });
            log_->held = false;
            key_frame = key_frame || next_ == 0;
            log_->pictures.push_back({config_.codec, frame.width, frame.height, frame.time, key_frame, frame.gpu != nullptr});
        }
        log_->changed.notify_all();
        if (frame.width != config_.width || frame.height != config_.height) return ErrorCode::InvalidArgument;
        EncodedFrame f;
        f.frame_number = next_++;
        f.timestamp = frame.time < 0 ? 0 : frame.time;
        f.key_frame = key_frame;
        if (!key_frame) {
            f.references[0] = f.frame_number - 1;
            f.reference_count = 1;
        }
        f.payload = media_payload(key_frame ? 400 : 100, static_cast<uint8_t>(f.frame_number));
        callback(f);
        return {};
    }
    void set_bitrate(uint32_t bits_per_second) override {
        std::lock_guard lock(log_->mutex);
        log_->bitrates.push_back(bits_per_second);
    }
    Result<void> flush(PacketCallback) override { return {}; }

private:
    std::shared_ptr<FakeEncoderLog> log_;
    VideoEncoderConfig config_;
    VideoEncoderInfo info_;
    int64_t next_ = 0;
};

// The factory of fake encoders over one log.
inline std::function<Result<std::unique_ptr<VideoEncoder>>(const VideoEncoderConfig&)> fake_encoders(
    std::shared_ptr<FakeEncoderLog> log) {
    return [log](const VideoEncoderConfig& config) -> Result<std::unique_ptr<VideoEncoder>> {
        {
            std::lock_guard lock(log->mutex);
            log->asked.push_back(config);
            if (log->fail_all || log->failing.count(config.codec) != 0) return ErrorCode::Unavailable;
        }
        return std::unique_ptr<VideoEncoder>(std::make_unique<FakeVideoEncoder>(log, config));
    };
}

// A member id whose first byte is n: members sort by n in the call's order.
inline libkvel::PeerId numbered_peer(uint8_t n) {
    libkvel::PeerId id;
    id.bytes[0] = n;
    return id;
}

// An offer of a data feed (MPEG-TS) with this id.
inline StreamDescription offered_data(uint32_t id) {
    StreamDescription d;
    d.id = id;
    d.codec = Codec::MpegTs;
    d.format = DataInfo{};
    d.latency = 500'000;
    d.name = "feed";
    return d;
}

// A sound device pulled every 10 ms by a thread of its own, as a real one
// is, with the steady clock's time; each block pulled goes to `heard`.
class PacedOutput final : public AudioOutput {
public:
    explicit PacedOutput(std::function<void(std::span<const float>)> heard = {}) : heard_(std::move(heard)) {}
    ~PacedOutput() override { stop(); }
    const AudioFormat& format() const override { return format_; }
    Result<void> start(SoundPull pull, ErrorSink) override {
        thread_ = std::jthread([this, pull = std::move(pull)](std::stop_token stop) {
            std::vector<float> block(960);
            while (!stop.stop_requested()) {
                pull(block, SteadyClock::instance().now().time_since_epoch().count());
                if (heard_) heard_(block);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        return {};
    }
    void stop() override {
        if (!thread_.joinable()) return;
        thread_.request_stop();
        thread_.join();
    }

private:
    AudioFormat format_{48'000, 2};
    std::function<void(std::span<const float>)> heard_;
    std::jthread thread_;
};

// What a call told its owner.
struct CallLog {
    mutable std::mutex mutex;
    std::vector<libkvel::PeerId> joined, left, lost;
    std::vector<ChatMessage> chats;
    std::vector<std::pair<unsigned, Result<void>>> ended;
    std::vector<std::pair<FileId, Result<std::string>>> files_done;
    // Streams played and stopped, as (member, stream id).
    std::vector<std::pair<libkvel::PeerId, uint32_t>> started, gone;

    CallHandlers handlers() {
        CallHandlers h;
        h.joined = [this](const libkvel::PeerId& p) { add(joined, p); };
        h.left = [this](const libkvel::PeerId& p) { add(left, p); };
        h.lost = [this](const libkvel::PeerId& p) { add(lost, p); };
        h.chat = [this](const ChatMessage& m) {
            std::lock_guard lock(mutex);
            chats.push_back(m);
        };
        h.sending_ended = [this](unsigned slot, Result<void> result) {
            std::lock_guard lock(mutex);
            ended.emplace_back(slot, result);
        };
        h.stream_started = [this](const libkvel::PeerId& p, const StreamDescription& d, Result<void> result) {
            std::lock_guard lock(mutex);
            if (result) started.emplace_back(p, d.id);
        };
        h.stream_gone = [this](const libkvel::PeerId& p, const StreamDescription& d) {
            std::lock_guard lock(mutex);
            gone.emplace_back(p, d.id);
        };
        h.file_done = [this](const FileId& id, Result<std::string> path) {
            std::lock_guard lock(mutex);
            files_done.emplace_back(id, std::move(path));
        };
        return h;
    }
    size_t count(const std::vector<libkvel::PeerId> CallLog::*list, const libkvel::PeerId& peer) const {
        std::lock_guard lock(mutex);
        return static_cast<size_t>(std::count((this->*list).begin(), (this->*list).end(), peer));
    }
    size_t stream_count(const std::vector<std::pair<libkvel::PeerId, uint32_t>> CallLog::*list,
                        const libkvel::PeerId& peer, uint32_t id) const {
        std::lock_guard lock(mutex);
        return static_cast<size_t>(std::count((this->*list).begin(), (this->*list).end(), std::pair{peer, id}));
    }
    size_t chat_count() const {
        std::lock_guard lock(mutex);
        return chats.size();
    }

private:
    void add(std::vector<libkvel::PeerId>& list, const libkvel::PeerId& peer) {
        std::lock_guard lock(mutex);
        list.push_back(peer);
    }
};

// A call that stays on this machine: loopback, no network watch, no DHT,
// no known and no built-in servers.
inline CallConfig loopback_call() {
    CallConfig c;
    c.bind_address = "127.0.0.1";
    c.watch_network = false;
    c.dht = false;
    c.known_server_count = 0;
    c.default_servers.clear();
    return c;
}

// The call rig: the project's server on loopback and calls of one process
// meeting in one room through it; nothing leaves the machine.
class CallRig {
public:
    using Adjust = std::function<void(CallConfig&)>;

    explicit CallRig(size_t calls, const Adjust& adjust = {}) : room(new_room_id()) {
        if (!server_) return;
        for (size_t i = 0; i < calls; ++i)
            if (!add(adjust)) return;
        started_ = true;
    }
    ~CallRig() {
        calls_.clear();
        server_.close();
    }
    CallRig(const CallRig&) = delete;
    CallRig& operator=(const CallRig&) = delete;

    bool started() const { return started_; }
    Server& server() { return *server_; }
    ServerAddress server_address() const { return {"127.0.0.1", server_.port()}; }
    // A call of this room through the rig's server.
    CallConfig room_config() const {
        CallConfig c = loopback_call();
        c.room = true;
        c.target = room;
        c.servers = {server_address()};
        return c;
    }
    // One more call; false when it did not start.
    bool add(const Adjust& adjust = {}) {
        CallConfig c = room_config();
        if (adjust) adjust(c);
        logs_.push_back(std::make_unique<CallLog>());
        auto made = Call::create(std::move(c), logs_.back()->handlers());
        if (!made) return false;
        calls_.push_back(std::move(made.value()));
        return true;
    }
    size_t size() const { return calls_.size(); }
    Call& call(size_t i) { return *calls_.at(i); }
    CallLog& log(size_t i) { return *logs_.at(i); }
    libkvel::PeerId id(size_t i) { return calls_.at(i)->node().local_id(); }
    // Ends one call; its log stays.
    void drop(size_t i) { calls_.at(i).reset(); }
    // Every call of the rig has seen every other one join.
    bool met(std::chrono::milliseconds patience = std::chrono::seconds(20)) {
        return eventually(
            [&] {
                for (size_t i = 0; i < calls_.size(); ++i)
                    for (size_t j = 0; j < calls_.size(); ++j)
                        if (i != j && calls_[i] && calls_[j] && logs_[i]->count(&CallLog::joined, id(j)) == 0) return false;
                return true;
            },
            patience);
    }

    RoomId room;

private:
    LoopbackServer server_;
    bool started_ = false;
    std::vector<std::unique_ptr<CallLog>> logs_;
    std::vector<std::unique_ptr<Call>> calls_;  // ended before the logs they write
};

// A node of the media protocol that knows a member's port but not the room:
// it dials in, watches, asks for a file, and may later register the room's
// key with the server, which then names it to the members. Tests only.
class Outsider {
public:
    explicit Outsider(std::optional<ServerAddress> server = std::nullopt) : node_(node_config()) {
        SessionHandlers h;
        h.stream_offered = [this](const libkvel::PeerId&, const StreamDescription& d) {
            std::lock_guard lock(mutex_);
            offered_.push_back(d.id);
        };
        h.frame = [this](const libkvel::PeerId&, EncodedFrame) { ++frames; };
        h.chat = [this](const ChatMessage& m) {
            std::lock_guard lock(mutex_);
            chats_.push_back(m.text);
        };
        h.file_not_held = [this](const libkvel::PeerId&, const FileId&) { ++file_answers; };
        auto media = std::make_unique<MediaService>(std::move(h), MediaServiceConfig{}, 10'000);
        media_ = media.get();
        node_.add_subsystem(std::move(media));
        if (server) {
            libkvel::RendezvousConfig r;
            r.servers = {{server->host, server->port}};
            auto rendezvous = std::make_unique<libkvel::Rendezvous>(r);
            rendezvous_ = rendezvous.get();
            node_.add_subsystem(std::move(rendezvous));
        }
        started = node_.start();
    }
    ~Outsider() { node_.stop(); }

    static libkvel::NodeConfig node_config() {
        libkvel::NodeConfig c = libkvel::testing::loopback_node_config();
        c.protocol = CallConfig{}.protocol;
        return c;
    }
    libkvel::PeerId id() const { return node_.local_id(); }
    MediaSession& session() { return media_->session(); }
    void dial(uint16_t port) { node_.dial_host("127.0.0.1", port); }
    libkvel::Node& node() { return node_; }
    void register_key(const std::string& key) { rendezvous_->set_keys({key}); }
    // Any control message, as a hostile peer writes it.
    void send(const libkvel::PeerId& to, const ControlMessage& message) {
        media_->send_control(to, encode_control(message));
    }
    bool offered(uint32_t id) {
        std::lock_guard lock(mutex_);
        return std::find(offered_.begin(), offered_.end(), id) != offered_.end();
    }
    std::vector<std::string> chats() {
        std::lock_guard lock(mutex_);
        return chats_;
    }

    bool started = false;
    std::atomic<int> frames{0};
    std::atomic<int> file_answers{0};

private:
    libkvel::Node node_;
    MediaService* media_ = nullptr;
    libkvel::Rendezvous* rendezvous_ = nullptr;
    std::mutex mutex_;
    std::vector<uint32_t> offered_;
    std::vector<std::string> chats_;
};

// A camera and a voice that run until destroyed: a picture every 40 ms,
// a 20 ms block of voiced speech every 20 ms. The sources it hands out and
// its thread share one feed: a source's stop (or its destruction with the
// publication that holds it) waits for a delivery under way and takes its
// callback away, so the thread never reaches a source or sink that is gone.
class Feeder {
    struct Feed {
        std::mutex mutex;
        PictureSource picture;
        SoundSink sound;
        int voice_starts = 0;
    };

    class Camera final : public VideoSource {
    public:
        explicit Camera(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}
        ~Camera() override { stop(); }
        Result<void> start(PictureSource sink, ErrorSink) override {
            std::lock_guard lock(feed_->mutex);
            if (feed_->picture) return ErrorCode::InvalidArgument;
            feed_->picture = std::move(sink);
            return {};
        }
        void stop() override {
            std::lock_guard lock(feed_->mutex);
            feed_->picture = nullptr;
        }
        void set_max_lines(unsigned) override {}

    private:
        std::shared_ptr<Feed> feed_;
    };

    class Voice final : public AudioSource {
    public:
        explicit Voice(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}
        ~Voice() override { stop(); }
        const AudioFormat& format() const override { return format_; }
        Result<void> start(SoundSink sink, ErrorSink) override {
            std::lock_guard lock(feed_->mutex);
            ++feed_->voice_starts;
            if (feed_->sound) return ErrorCode::InvalidArgument;
            feed_->sound = std::move(sink);
            return {};
        }
        void stop() override {
            std::lock_guard lock(feed_->mutex);
            feed_->sound = nullptr;
        }

    private:
        std::shared_ptr<Feed> feed_;
        AudioFormat format_{48'000, 1};
    };

public:
    ~Feeder() { end(); }
    std::unique_ptr<VideoSource> camera() { return std::make_unique<Camera>(feed_); }
    std::unique_ptr<AudioSource> voice() { return std::make_unique<Voice>(feed_); }
    void run() {
        thread_ = std::jthread([this](std::stop_token stop) {
            const std::vector<float> speech = voiced_speech(48'000, 1, 48'000 * 4);
            size_t at = 0;
            for (int n = 0; !stop.stop_requested(); ++n) {
                const int64_t now = SteadyClock::instance().now().time_since_epoch().count();
                {
                    std::lock_guard lock(feed_->mutex);
                    if (feed_->picture && n % 2 == 0)
                        feed_->picture(moving_picture(PixelFormat::NV12, 160, 120, n, now));
                    if (feed_->sound) {
                        feed_->sound(sound_block({48'000, 1}, std::span(speech).subspan(at, 960), now));
                        at = (at + 960) % (speech.size() - 960);
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    void end() {
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
    }
    // Starts of the voice, refused ones too.
    int voice_starts() {
        std::lock_guard lock(feed_->mutex);
        return feed_->voice_starts;
    }

private:
    std::shared_ptr<Feed> feed_ = std::make_shared<Feed>();
    std::jthread thread_;
};

}  // namespace tolvenbridge::testing

namespace tolvenbridge {

// A call built and never started: nothing is sent and no thread of its own
// runs, so rows that would reach routers or the public DHT can be read.
struct CallTestAccess {
    static std::unique_ptr<Call> build(CallConfig config, CallHandlers handlers = {}) {
        return std::unique_ptr<Call>(new Call(std::move(config), std::move(handlers)));
    }
    static std::vector<ServerAddress> known_servers(Call& call) { return call.known_servers_.known_servers(); }
    static bool holds_volume(Call& call, const libkvel::PeerId& peer) {
        std::lock_guard lock(call.players_mutex_);
        return call.volumes_.holds(peer);
    }
    static float volume_of(Call& call, const libkvel::PeerId& peer) {
        std::lock_guard lock(call.players_mutex_);
        return call.volumes_.gain_of(peer);
    }
    // The description the member's camera slot holds, and whether its
    // player is the one it was.
    static std::optional<StreamDescription> camera_description(Call& call, const libkvel::PeerId& peer) {
        std::lock_guard lock(call.players_mutex_);
        auto it = call.peer_players_.find(peer);
        if (it == call.peer_players_.end() || !it->second.camera.player) return std::nullopt;
        return it->second.camera.description;
    }
    static const void* camera_player(Call& call, const libkvel::PeerId& peer) {
        std::lock_guard lock(call.players_mutex_);
        auto it = call.peer_players_.find(peer);
        return it == call.peer_players_.end() ? nullptr : it->second.camera.player.get();
    }
    static void tick(Call& call) { call.tick(); }
    // As the server's told-of list or the call's own lookup names a peer:
    // lets a test name two linked calls to each other at moments it picks.
    static void name(Call& call, const libkvel::PeerId& peer) { call.on_named(peer); }
    // Any control message from this call's node, as a hostile member writes it.
    static void send_control(Call& call, const libkvel::PeerId& to, const ControlMessage& message) {
        call.media_service_->send_control(to, encode_control(message));
    }
    static void on_frame(Call& call, const libkvel::PeerId& peer, EncodedFrame frame) {
        call.on_frame(peer, std::move(frame));
    }
};

}  // namespace tolvenbridge
