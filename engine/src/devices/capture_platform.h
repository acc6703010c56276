#pragma once

// What screen and window capture needs of the windowing system, so that the
// capture logic (screen_sources.h, graphics_capture.h, desktop_duplication.h)
// runs over a real display or over a scripted one in tests.

#include "engine/src/core/result.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvenbridge {

// A screen: its bare name (as "DP-1") and its rectangle on the desktop.
struct MonitorArea {
    std::string name;
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// A top-level window as the enumeration sees it.
struct WindowEntry {
    uint64_t id = 0;
    bool visible = false;   // shown, not minimised
    bool own_root = false;  // a top-level client, not a child or transient
    bool cloaked = false;   // on another virtual desktop
    std::string title;
    // The owning program's executable path; none when the process is not
    // known or cannot be read.
    std::optional<std::string> program;
    // The owning process as the window tells it (_NET_WM_PID); none when
    // the window does not say.
    std::optional<uint32_t> pid;
    std::string window_class;
};

// BGRA rows borrowed from the feed: valid until the feed's next grab or its
// end. The A byte means nothing.
struct BgraImage {
    const uint8_t* data = nullptr;
    int64_t stride = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

enum class FeedEvent : uint8_t {
    Timeout,  // nothing new within the wait, or woken
    Frame,    // the content changed since the last grab
    Closed,   // the window closed (or the screen left)
};

// One open source of pictures: a screen's rectangle or a window. Used from
// one capture thread, except wake.
class CaptureFeed {
public:
    virtual ~CaptureFeed() = default;
    // Blocks up to timeout_us for the next event.
    virtual FeedEvent wait(int64_t timeout_us) = 0;
    // Ends a pending or the next wait early, with Timeout. Any thread.
    virtual void wake() = 0;
    // The content now, at its current size; with cursor the pointer is drawn
    // in. Unavailable when it cannot be read.
    virtual Result<BgraImage> grab(bool cursor) = 0;
    // Whether the window (or screen) still exists.
    virtual bool exists() = 0;
};

// The display: its screens and windows, and feeds on them. Any thread; each
// call asks the display afresh.
class CaptureSystem {
public:
    virtual ~CaptureSystem() = default;
    // Whether windows and screens can be captured here at all.
    virtual bool supported() = 0;
    // In the display's own order.
    virtual std::vector<MonitorArea> monitors() = 0;
    // Topmost first.
    virtual std::vector<WindowEntry> windows() = 0;
    // Unavailable when the area cannot be read (as one beyond the screen).
    virtual Result<std::unique_ptr<CaptureFeed>> open_monitor(const MonitorArea& area) = 0;
    virtual Result<std::unique_ptr<CaptureFeed>> open_window(uint64_t id) = 0;
};

}  // namespace tolvenbridge
