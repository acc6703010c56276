// The SoundPlatform over the PulseAudio client library. Every port owns a
// pa_mainloop, its context and at most one stream, all used on the thread
// that waits on the port; nothing of the library runs on threads of its own.

#include "engine/src/linux/pulse/pulse_sound.h"

#include <pulse/pulseaudio.h>

#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>

namespace tolvenbridge::pulse {

ErrorCode error_from_pulse(int err) {
    switch (err) {
        case PA_ERR_INVALID:
            return ErrorCode::InvalidArgument;
        case PA_ERR_INTERNAL:
        case PA_ERR_BADSTATE:
            return ErrorCode::Internal;
        default:
            return ErrorCode::Unavailable;
    }
}

namespace {

int64_t steady_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint32_t bytes_for(int64_t us, const pa_sample_spec& spec) {
    return static_cast<uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(us), &spec));
}

// A main loop with one context, connected to the server the library finds.
class Connection {
public:
    Connection() : loop_(pa_mainloop_new()) {
        if (loop_ == nullptr) return;
        context_ = pa_context_new(pa_mainloop_get_api(loop_), "tolvenbridge");
    }
    ~Connection() {
        if (context_ != nullptr) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_ != nullptr) pa_mainloop_free(loop_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Begins connecting; the state callback tells the rest.
    Result<void> connect(pa_context_notify_cb_t on_state, void* user) {
        if (context_ == nullptr) return ErrorCode::Internal;
        pa_context_set_state_callback(context_, on_state, user);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return error_from_pulse(pa_context_errno(context_));
        }
        return {};
    }
    // One round of the loop, waiting at most timeout_us; false when the
    // loop itself failed.
    bool iterate(int64_t timeout_us) {
        if (pa_mainloop_prepare(loop_, static_cast<int>(std::min<int64_t>(timeout_us, INT32_MAX))) < 0) return false;
        if (pa_mainloop_poll(loop_) < 0) return false;
        return pa_mainloop_dispatch(loop_) >= 0;
    }

    pa_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    int error() const { return context_ != nullptr ? pa_context_errno(context_) : PA_ERR_INTERNAL; }

private:
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

// What a server may make a players port hold: the sinks and sink inputs
// it knows of, and the changes not yet taken. Past these, further ones are
// not seen.
constexpr size_t kMostSinks = 256;
constexpr size_t kMostInputs = 1024;
constexpr size_t kMostPending = 256;

// A program's own word on its process, as a property: a decimal number
// and nothing else, else 0.
uint32_t process_of(const pa_proplist* props) {
    const char* text = props != nullptr ? pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
    if (text == nullptr) return 0;
    const char* end = text + std::strlen(text);
    uint32_t pid = 0;
    const auto [stop, ec] = std::from_chars(text, end, pid);
    return ec == std::errc() && stop == end && stop != text ? pid : 0;
}

class PulsePort final : public SoundPort {
public:
    PulsePort() = default;
    ~PulsePort() override {
        drop_stream();
        if (wake_event_ != nullptr) pa_mainloop_get_api(connection_.loop())->io_free(wake_event_);
        if (wake_fd_ >= 0) ::close(wake_fd_);
    }

    Result<void> begin() {
        if (connection_.loop() == nullptr || connection_.context() == nullptr) return ErrorCode::Internal;
        // pa_mainloop_wakeup only writes while the loop is already in poll,
        // so a wake that lands between our check and the poll would be lost
        // until the time-out; an eventfd the loop watches keeps it.
        wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_fd_ < 0) return ErrorCode::Internal;
        const pa_mainloop_api* api = pa_mainloop_get_api(connection_.loop());
        wake_event_ = api->io_new(pa_mainloop_get_api(connection_.loop()), wake_fd_, PA_IO_EVENT_INPUT, on_wake_fd, this);
        if (wake_event_ == nullptr) return ErrorCode::Internal;
        // A server that is not there shows through wait, as one that does
        // not answer does.
        if (Result<void> r = connection_.connect(on_context_state, this); !r) {
            failed_ = connection_.error() != 0 ? connection_.error() : PA_ERR_CONNECTIONREFUSED;
            last_error_ = failed_;
        }
        return {};
    }

    Result<PortEvent> wait(int64_t timeout_us) override {
        const int64_t deadline = steady_us() + timeout_us;
        for (;;) {
            if (woken_.load()) return PortEvent::Stop;
            if (failed_ != 0) return error_from_pulse(failed_);
            if (gone_) {
                gone_ = false;
                return PortEvent::DeviceGone;
            }
            if (connected_) {
                connected_ = false;
                return PortEvent::Connected;
            }
            if (ready_) {
                ready_ = false;
                return PortEvent::Ready;
            }
            sweep();
            if (listing_ == 0 && !pending_.empty() && !told_players_) {
                told_players_ = true;
                return PortEvent::Players;
            }
            if (audio_) {
                audio_ = false;
                return PortEvent::Audio;
            }
            const int64_t left = deadline - steady_us();
            if (left <= 0) return PortEvent::Timeout;
            if (!connection_.iterate(left)) return ErrorCode::Internal;
        }
    }

    void wake() override {
        woken_.store(true);
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }

    Result<void> set_up(const PortSetUp& set_up) override {
        drop_stream();
        spec_ = {PA_SAMPLE_FLOAT32NE, set_up.format.rate, set_up.format.channels};
        if (!pa_sample_spec_valid(&spec_)) return fail(PA_ERR_INVALID);
        pa_channel_map& map = map_;
        if (pa_channel_map_init_extend(&map, spec_.channels, PA_CHANNEL_MAP_DEFAULT) == nullptr) {
            return fail(PA_ERR_INVALID);
        }
        frame_bytes_ = pa_frame_size(&spec_);
        if (set_up.flow == SoundFlow::Players) return watch_players(set_up);
        play_ = set_up.flow == SoundFlow::Play;
        monitor_ = set_up.flow == SoundFlow::Monitor;
        stream_ = pa_stream_new(connection_.context(), play_ ? "playback" : "capture", &spec_, &map);
        if (stream_ == nullptr) return fail(connection_.error());
        pa_stream_set_state_callback(stream_, on_stream_state, this);
        pa_stream_set_suspended_callback(stream_, on_jump, this);
        pa_stream_set_moved_callback(stream_, on_jump, this);
        pa_buffer_attr attr;
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = static_cast<uint32_t>(-1);
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(-1);
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                    PA_STREAM_INTERPOLATE_TIMING);
        if (!set_up.device.empty()) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
        int r = 0;
        if (play_) {
            attr.tlength = bytes_for(set_up.buffer_us, spec_);
            attr.minreq = bytes_for(set_up.period_us, spec_);
            flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_START_CORKED);
            pa_stream_set_write_callback(stream_, on_data, this);
            r = pa_stream_connect_playback(stream_, set_up.device.empty() ? nullptr : set_up.device.c_str(), &attr,
                                           flags, nullptr, nullptr);
        } else {
            attr.maxlength = bytes_for(set_up.buffer_us, spec_);
            attr.fragsize = bytes_for(set_up.period_us, spec_);
            std::string device = set_up.device;
            if (set_up.flow == SoundFlow::Monitor) device = device.empty() ? "@DEFAULT_MONITOR@" : device + ".monitor";
            pa_stream_set_read_callback(stream_, on_data, this);
            r = pa_stream_connect_record(stream_, device.empty() ? nullptr : device.c_str(), &attr, flags);
        }
        if (r < 0) return fail(connection_.error());
        return {};
    }

    std::string error_text() const override { return pa_strerror(last_error_); }

    int64_t period_us() const override {
        if (players_) return period_;
        const pa_buffer_attr* attr = stream_ != nullptr ? pa_stream_get_buffer_attr(stream_) : nullptr;
        if (attr == nullptr) return 0;
        return static_cast<int64_t>(pa_bytes_to_usec(play_ ? attr->minreq : attr->fragsize, &spec_));
    }

    Result<void> start() override {
        if (!play_) return {};
        pa_operation* op = pa_stream_cork(stream_, 0, nullptr, nullptr);
        if (op == nullptr) return fail(connection_.error());
        pa_operation_unref(op);
        return {};
    }

    Result<bool> read(SoundPacket& packet) override {
        if (players_) return read_players(packet);
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream_, &data, &bytes) < 0) return fail(connection_.error());
        if (bytes == 0) return false;
        peeked_ = true;
        packet.samples = static_cast<const float*>(data);
        packet.frames = bytes / frame_bytes_;
        packet.discontinuity = jumped_;
        jumped_ = false;
        packet.stamped = capture_age(stream_, bytes, packet.age_us);
        return true;
    }

    void release() override {
        if (reading_ != nullptr) {
            pa_stream_drop(reading_->stream);
            reading_ = nullptr;
            return;
        }
        if (!peeked_) return;
        peeked_ = false;
        pa_stream_drop(stream_);
    }

    Result<SoundRoom> room() override {
        const size_t writable = pa_stream_writable_size(stream_);
        if (writable == static_cast<size_t>(-1)) return fail(connection_.error());
        SoundRoom room;
        room.frames = writable / frame_bytes_;
        room.delay_us = playback_delay();
        return room;
    }

    Result<std::span<float>> buffer(uint64_t frames) override {
        void* data = nullptr;
        size_t bytes = frames * frame_bytes_;
        if (pa_stream_begin_write(stream_, &data, &bytes) < 0 || data == nullptr) return fail(connection_.error());
        writing_ = data;
        return std::span<float>(static_cast<float*>(data), bytes / frame_bytes_ * spec_.channels);
    }

    Result<void> commit(uint64_t frames) override {
        void* data = writing_;
        writing_ = nullptr;
        if (pa_stream_write(stream_, data, frames * frame_bytes_, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            return fail(connection_.error());
        }
        return {};
    }

    std::vector<SoundPlayer> players() override {
        std::vector<SoundPlayer> out(pending_.begin(), pending_.end());
        pending_.clear();
        told_players_ = false;
        return out;
    }

    Result<void> follow(uint32_t player) override {
        const auto input = inputs_.find(player);
        if (!players_ || input == inputs_.end() || recordings_.count(player) != 0) return fail(PA_ERR_NOENTITY);
        const auto sink = sinks_.find(input->second.sink);
        if (sink == sinks_.end()) return fail(PA_ERR_NOENTITY);
        pa_stream* stream = pa_stream_new(connection_.context(), "process capture", &spec_, &map_);
        if (stream == nullptr) return fail(connection_.error());
        Recording& r = recordings_[player];
        r.port = this;
        r.player = player;
        r.stream = stream;
        pa_stream_set_state_callback(stream, on_recording_state, &r);
        pa_stream_set_read_callback(stream, on_data, this);
        pa_stream_set_suspended_callback(stream, on_recording_jump, &r);
        pa_stream_set_moved_callback(stream, on_recording_jump, &r);
        // Only what this one player plays, from its sink's monitor.
        if (pa_stream_set_monitor_stream(stream, player) < 0) {
            const int err = connection_.error();
            drop_recording(player);
            return fail(err);
        }
        pa_buffer_attr attr;
        attr.maxlength = bytes_for(buffer_, spec_);
        attr.fragsize = bytes_for(period_, spec_);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                          PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream, sink->second.c_str(), &attr, flags) < 0) {
            const int err = connection_.error();
            drop_recording(player);
            return fail(err);
        }
        return {};
    }

private:
    // One player followed: its own record stream on its sink's monitor.
    struct Recording {
        PulsePort* port = nullptr;
        uint32_t player = 0;
        pa_stream* stream = nullptr;
        bool jumped = false;
        bool dead = false;  // failed or ended: dropped at the next wait
    };

    // The players port: sink inputs listed now and as they come, and the
    // sinks they may play on (whose monitors record them). Ready once
    // both first lists are in.
    Result<void> watch_players(const PortSetUp& set_up) {
        players_ = true;
        period_ = set_up.period_us;
        buffer_ = set_up.buffer_us;
        pa_context* c = connection_.context();
        pa_context_set_subscribe_callback(c, on_change, this);
        const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SINK);
        pa_operation* ops[] = {pa_context_subscribe(c, mask, nullptr, nullptr),
                               pa_context_get_sink_info_list(c, on_sink_info, this),
                               pa_context_get_sink_input_info_list(c, on_input_info, this)};
        for (pa_operation* op : ops) {
            if (op == nullptr) return fail(connection_.error());
            pa_operation_unref(op);
        }
        listing_ = 2;
        return {};
    }

    Result<bool> read_players(SoundPacket& packet) {
        for (auto& [player, r] : recordings_) {
            if (r.dead || pa_stream_get_state(r.stream) != PA_STREAM_READY) continue;
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(r.stream, &data, &bytes) < 0) return fail(connection_.error());
            if (bytes == 0) continue;
            reading_ = &r;
            packet.samples = static_cast<const float*>(data);
            packet.frames = bytes / frame_bytes_;
            packet.discontinuity = r.jumped;
            r.jumped = false;
            packet.stamped = capture_age(r.stream, bytes, packet.age_us);
            packet.player = player;
            return true;
        }
        return false;
    }

    void tell(SoundPlayer player) {
        if (pending_.size() < kMostPending) pending_.push_back(player);
    }

    void drop_recording(uint32_t player) {
        const auto it = recordings_.find(player);
        if (it == recordings_.end()) return;
        if (reading_ == &it->second) {
            pa_stream_drop(it->second.stream);
            reading_ = nullptr;
        }
        close_stream(it->second.stream);
        recordings_.erase(it);
    }

    // Recordings that failed or ended go, outside the callbacks that said
    // so; the logic hears of them as gone players.
    void sweep() {
        for (auto it = recordings_.begin(); it != recordings_.end();) {
            const uint32_t player = it->first;
            const bool dead = it->second.dead;
            ++it;
            if (!dead) continue;
            drop_recording(player);
            tell({player, 0, true});
        }
    }

    // The end of one of the first lists (or of a later single answer).
    void listed(int eol) {
        if (eol < 0 && listing_ > 0) {
            failed_ = connection_.error() != 0 ? connection_.error() : PA_ERR_UNKNOWN;
            last_error_ = failed_;
            return;
        }
        if (listing_ > 0 && --listing_ == 0) ready_ = true;
    }

    static void on_recording_state(pa_stream* s, void* user) {
        auto* r = static_cast<Recording*>(user);
        const pa_stream_state_t state = pa_stream_get_state(s);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) r->dead = true;
    }
    static void on_recording_jump(pa_stream*, void* user) { static_cast<Recording*>(user)->jumped = true; }

    static void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* user) {
        auto* self = static_cast<PulsePort*>(user);
        if (eol != 0) {
            self->listed(eol);
            return;
        }
        if (info == nullptr || info->monitor_source_name == nullptr) return;
        if (self->sinks_.size() >= kMostSinks && self->sinks_.count(info->index) == 0) return;
        self->sinks_[info->index] = info->monitor_source_name;
    }

    static void on_input_info(pa_context*, const pa_sink_input_info* info, int eol, void* user) {
        auto* self = static_cast<PulsePort*>(user);
        if (eol != 0) {
            self->listed(eol);
            return;
        }
        if (info == nullptr) return;
        const auto known = self->inputs_.find(info->index);
        if (known == self->inputs_.end() && self->inputs_.size() >= kMostInputs) return;
        const uint32_t pid = process_of(info->proplist);
        // pipewire-pulse lists a new player before it plays on a sink, and
        // may name its process only in a later change: a player is told
        // once it has a sink, and again once its process is known.
        const bool placed = info->sink != PA_INVALID_INDEX;
        const bool told = known != self->inputs_.end() && known->second.told;
        const bool news = placed && (!told || (known->second.process == 0 && pid != 0));
        self->inputs_[info->index] = {info->sink, pid, told || placed};
        if (news) self->tell({info->index, pid, false});
    }

    static void on_change(pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* user) {
        auto* self = static_cast<PulsePort*>(user);
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            if (facility == PA_SUBSCRIPTION_EVENT_SINK) self->sinks_.erase(index);
            if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT && self->inputs_.erase(index) != 0) {
                self->drop_recording(index);
                self->tell({index, 0, true});
            }
            return;
        }
        // A new one, or one that moved to another sink: ask what it is now.
        pa_operation* op = facility == PA_SUBSCRIPTION_EVENT_SINK
                               ? pa_context_get_sink_info_by_index(c, index, on_sink_info, self)
                               : pa_context_get_sink_input_info(c, index, on_input_info, self);
        if (op != nullptr) pa_operation_unref(op);
    }

    // The age of the first frame of what is waiting to be read: the source's
    // latency, the time on the wire and all still buffered here. A monitor's
    // sound counts from when its sink rendered it. The library's own record
    // latency adds the sink's latency for a monitor, which an idle null
    // sink leaves at hundreds of milliseconds; it is not used. The timing
    // comes with the first update, before the port says Ready.
    bool capture_age(pa_stream* stream, size_t peeked, int64_t& age) const {
        const pa_timing_info* timing = pa_stream_get_timing_info(stream);
        if (timing == nullptr) return false;
        const size_t readable = pa_stream_readable_size(stream);
        const size_t buffered = readable == static_cast<size_t>(-1) ? peeked : std::max(readable, peeked);
        age = static_cast<int64_t>(timing->source_usec) + static_cast<int64_t>(timing->transport_usec) +
              static_cast<int64_t>(pa_bytes_to_usec(buffered, &spec_));
        return true;
    }

    // How long until a frame written now is heard: what the server still
    // holds before it (the read index moved on by the time since the last
    // update while the stream plays) and the sink's latency.
    int64_t playback_delay() const {
        const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
        if (timing == nullptr) return 0;
        int64_t read_index = timing->read_index;
        if (timing->playing) {
            const auto since = static_cast<int64_t>(pa_timeval_age(&timing->timestamp));
            read_index += static_cast<int64_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(since), &spec_));
        }
        const int64_t queued = std::max<int64_t>(0, timing->write_index - read_index);
        return static_cast<int64_t>(pa_bytes_to_usec(static_cast<uint64_t>(queued), &spec_)) +
               static_cast<int64_t>(timing->sink_usec);
    }

    ErrorCode fail(int err) {
        last_error_ = err;
        return error_from_pulse(err);
    }

    // Silences a stream's callbacks first: disconnecting calls them.
    static void close_stream(pa_stream* s) {
        pa_stream_set_state_callback(s, nullptr, nullptr);
        pa_stream_set_read_callback(s, nullptr, nullptr);
        pa_stream_set_write_callback(s, nullptr, nullptr);
        pa_stream_set_suspended_callback(s, nullptr, nullptr);
        pa_stream_set_moved_callback(s, nullptr, nullptr);
        pa_stream_disconnect(s);
        pa_stream_unref(s);
    }

    void drop_stream() {
        while (!recordings_.empty()) drop_recording(recordings_.begin()->first);
        if (stream_ == nullptr) return;
        if (peeked_) pa_stream_drop(stream_);
        peeked_ = false;
        if (writing_ != nullptr) pa_stream_cancel_write(stream_);
        writing_ = nullptr;
        close_stream(stream_);
        stream_ = nullptr;
        ready_ = audio_ = gone_ = jumped_ = false;
    }

    static void on_wake_fd(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void*) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
    }

    static void on_context_state(pa_context* c, void* user) {
        auto* self = static_cast<PulsePort*>(user);
        switch (pa_context_get_state(c)) {
            case PA_CONTEXT_READY:
                self->connected_ = true;
                break;
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED:
                self->failed_ = pa_context_errno(c) != 0 ? pa_context_errno(c) : PA_ERR_CONNECTIONTERMINATED;
                self->last_error_ = self->failed_;
                break;
            default:
                break;
        }
    }

    static void on_stream_state(pa_stream* s, void* user) {
        auto* self = static_cast<PulsePort*>(user);
        switch (pa_stream_get_state(s)) {
            case PA_STREAM_READY: {
                // Ready once the first timing update is in: stamps taken
                // before it would be off.
                pa_operation* op = pa_stream_update_timing_info(s, on_timing, self);
                if (op != nullptr) {
                    pa_operation_unref(op);
                } else {
                    self->ready_ = true;
                }
                break;
            }
            case PA_STREAM_FAILED: {
                const int err = pa_context_errno(pa_stream_get_context(s));
                self->last_error_ = err;
                // A named device that went, or never was: the stream was
                // killed or found no such entity.
                if (err == PA_ERR_KILLED || err == PA_ERR_NOENTITY) {
                    self->gone_ = true;
                } else {
                    self->failed_ = err != 0 ? err : PA_ERR_UNKNOWN;
                }
                break;
            }
            default:
                break;
        }
    }

    static void on_timing(pa_stream*, int, void* user) { static_cast<PulsePort*>(user)->ready_ = true; }
    static void on_data(pa_stream*, size_t, void* user) { static_cast<PulsePort*>(user)->audio_ = true; }
    static void on_jump(pa_stream*, void* user) { static_cast<PulsePort*>(user)->jumped_ = true; }

    Connection connection_;
    int wake_fd_ = -1;
    pa_io_event* wake_event_ = nullptr;
    std::atomic<bool> woken_{false};
    pa_stream* stream_ = nullptr;
    pa_sample_spec spec_{};
    pa_channel_map map_{};
    // The players port.
    bool players_ = false;
    int64_t period_ = 10'000, buffer_ = 40'000;
    int listing_ = -1;  // first lists still to come; -1 before any was asked
    std::map<uint32_t, std::string> sinks_;  // index: its monitor's name
    struct Input {
        uint32_t sink = 0;     // the sink it plays on
        uint32_t process = 0;  // as it says
        bool told = false;
    };
    std::map<uint32_t, Input> inputs_;  // by sink input
    std::map<uint32_t, Recording> recordings_;
    Recording* reading_ = nullptr;
    std::deque<SoundPlayer> pending_;
    bool told_players_ = false;
    size_t frame_bytes_ = 4;
    bool play_ = false;
    bool monitor_ = false;
    // Set by the callbacks during an iteration, taken by wait.
    bool connected_ = false, ready_ = false, audio_ = false, gone_ = false, jumped_ = false;
    int failed_ = 0;
    int last_error_ = 0;
    bool peeked_ = false;
    void* writing_ = nullptr;
};

constexpr int64_t kListLimitUs = 5'000'000;

struct Listing {
    SoundFlow flow;
    std::vector<SoundDeviceEntry> entries;
    bool done = false;
    bool ready = false;
    int failed = 0;
};

void on_list_state(pa_context* c, void* user) {
    auto* l = static_cast<Listing*>(user);
    const pa_context_state_t state = pa_context_get_state(c);
    if (state == PA_CONTEXT_READY) l->ready = true;
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        l->failed = pa_context_errno(c) != 0 ? pa_context_errno(c) : PA_ERR_CONNECTIONTERMINATED;
    }
}

std::string text_of(const char* s) { return s != nullptr ? s : ""; }

void on_source(pa_context*, const pa_source_info* info, int eol, void* user) {
    auto* l = static_cast<Listing*>(user);
    if (eol != 0) {
        l->done = true;
        return;
    }
    if (info == nullptr) return;
    l->entries.push_back({text_of(info->name), text_of(info->description), info->monitor_of_sink != PA_INVALID_INDEX});
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
    auto* l = static_cast<Listing*>(user);
    if (eol != 0) {
        l->done = true;
        return;
    }
    if (info == nullptr) return;
    l->entries.push_back({text_of(info->name), text_of(info->description), false});
}

class PulsePlatform final : public SoundPlatform {
public:
    Result<std::unique_ptr<SoundPort>> open() override {
        auto port = std::make_unique<PulsePort>();
        if (Result<void> r = port->begin(); !r) return r.error();
        return std::unique_ptr<SoundPort>(std::move(port));
    }

    Result<std::vector<SoundDeviceEntry>> devices(SoundFlow flow) override {
        Connection connection;
        Listing listing{flow, {}};
        if (Result<void> r = connection.connect(on_list_state, &listing); !r) return r.error();
        const int64_t deadline = steady_us() + kListLimitUs;
        bool asked = false;
        while (!listing.done) {
            if (listing.failed != 0) return error_from_pulse(listing.failed);
            if (listing.ready && !asked) {
                pa_operation* op = flow == SoundFlow::Play
                                       ? pa_context_get_sink_info_list(connection.context(), on_sink, &listing)
                                       : pa_context_get_source_info_list(connection.context(), on_source, &listing);
                if (op == nullptr) return error_from_pulse(connection.error());
                pa_operation_unref(op);
                asked = true;
            }
            const int64_t left = deadline - steady_us();
            if (left <= 0) return ErrorCode::Unavailable;
            if (!connection.iterate(left)) return ErrorCode::Internal;
        }
        return std::move(listing.entries);
    }

    bool enter_realtime() override {
        sched_param param{};
        param.sched_priority = sched_get_priority_min(SCHED_FIFO);
        return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }

    void leave_realtime() override {
        sched_param param{};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    }
};

}  // namespace

std::shared_ptr<SoundPlatform> platform() {
    static const std::shared_ptr<SoundPlatform> one = std::make_shared<PulsePlatform>();
    return one;
}

}  // namespace tolvenbridge::pulse
