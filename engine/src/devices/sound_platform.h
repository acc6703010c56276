#pragma once

// What the sound streams of sound_streams.h need of a sound system, one
// operation at a time, so that the stream logic (worker thread, waits,
// time stamps, silence, fall-backs, the one on_error) is the same over the
// real server layer and over a scripted stand-in in tests.
//
// A port is one connection to the sound system carrying one stream. It is
// made and used on the stream's worker thread only; wake() is the single
// operation another thread may call.

#include "engine/src/core/result.h"
#include "engine/src/devices/audio_frame.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tolvenbridge {

// Why a wait came back.
enum class PortEvent : uint8_t {
    Stop,         // wake() was called
    Connected,    // the connection to the sound system is up: set_up may follow
    Ready,        // the stream set up is running and its timing is known
    Audio,        // the stream has data to read or room to fill
    Timeout,      // nothing happened within the time asked for
    DeviceGone,   // the stream's device was removed (or never was there)
    Players,      // players came or went: players() tells which
};

enum class SoundFlow : uint8_t {
    Record,   // from a source (a microphone)
    Monitor,  // what a sink (a speaker) plays
    Play,     // to a sink
    // No stream of its own: the port watches the players (other programs'
    // playback streams) and records those it is told to follow.
    Players,
};

// A playback stream of some program, as the sound system lists it.
struct SoundPlayer {
    uint32_t id = 0;
    // The process the program says it is; 0 when it says nothing. Its
    // word only: nothing proves it.
    uint32_t process_id = 0;
    bool gone = false;  // it ended (and so did its recording, if followed)
};

struct PortSetUp {
    SoundFlow flow = SoundFlow::Record;
    // The device's name; empty follows the system's default. A named stream
    // stays on its device and ends when the device goes.
    std::string device;
    AudioFormat format;
    // The block period the caller asked for: capture deliveries come this far
    // apart.
    int64_t period_us = 10'000;
    // The whole buffer: capture at most this much held, playback this much
    // queued ahead.
    int64_t buffer_us = 40'000;
};

// One block read from a capture stream. samples is null for a gap the
// system left, to be delivered as silence.
struct SoundPacket {
    const float* samples = nullptr;
    uint64_t frames = 0;
    bool discontinuity = false;  // the stream jumped: stamp afresh
    // How long ago the first frame was captured, in microseconds, when the
    // system knew it; else the packet is taken to end now.
    bool stamped = false;
    int64_t age_us = 0;
    // Flow Players: the followed player it was recorded from.
    uint32_t player = 0;
};

// The room in a playback stream's buffer.
struct SoundRoom {
    uint64_t frames = 0;
    // Microseconds from now until the first frame written now is heard.
    int64_t delay_us = 0;
};

class SoundPort {
public:
    virtual ~SoundPort() = default;

    // Worker thread. Runs the sound system's work until something happens,
    // for at most timeout_us. A failure is the connection's or stream's
    // error; Stop wins over any other event.
    virtual Result<PortEvent> wait(int64_t timeout_us) = 0;
    // Any thread, any time while the port exists: the current wait, or the
    // next one, returns Stop.
    virtual void wake() = 0;

    // After Connected: creates the stream (asynchronously; Ready or
    // DeviceGone follows from wait). A failure leaves its text in
    // error_text(); set_up may be called again, for another device.
    virtual Result<void> set_up(const PortSetUp& set_up) = 0;
    // The last failure as the sound system words it.
    virtual std::string error_text() const = 0;
    // After Ready: the period deliveries come at, in microseconds.
    virtual int64_t period_us() const = 0;
    // After Ready: lets the stream run (a playback stream waits for its
    // first fill before it plays).
    virtual Result<void> start() = 0;

    // Capture, after Ready: the next packet, false when none is waiting.
    // The packet's samples stay valid until release().
    virtual Result<bool> read(SoundPacket& packet) = 0;
    virtual void release() = 0;

    // Playback, after Ready: the free room, a buffer of frames to write
    // into (at most the room), and handing the written frames over.
    virtual Result<SoundRoom> room() = 0;
    virtual Result<std::span<float>> buffer(uint64_t frames) = 0;
    virtual Result<void> commit(uint64_t frames) = 0;

    // Flow Players, after Ready: the players that came or went since the
    // last call, in order; the port holds a bounded number between calls.
    virtual std::vector<SoundPlayer> players() = 0;
    // Records what a listed player plays, in the set-up's format; read()
    // then gives its packets too, marked with its id. A failure leaves the
    // other recordings running.
    virtual Result<void> follow(uint32_t player) = 0;
};

// A device as the sound system lists it.
struct SoundDeviceEntry {
    std::string name;         // the system's name, as PortSetUp::device takes it
    std::string description;  // may be empty
    bool monitor = false;     // a source that records a sink's output
};

class SoundPlatform {
public:
    virtual ~SoundPlatform() = default;
    // Begins a connection; Connected (or a failure) follows from the port's
    // wait. Any thread; the port then belongs to that thread.
    virtual Result<std::unique_ptr<SoundPort>> open() = 0;
    // The sources (record) or sinks (play), in the system's order, on the
    // caller's thread.
    virtual Result<std::vector<SoundDeviceEntry>> devices(SoundFlow flow) = 0;
    // Worker thread: real-time scheduling where the process may have it;
    // a refusal is no error. leave_realtime undoes what enter_realtime got.
    virtual bool enter_realtime() = 0;
    virtual void leave_realtime() = 0;
};

}  // namespace tolvenbridge
