#pragma once

// Captures on the private display: made once the source is listed, and a
// window resized as fast as a user dragging its corner, captured all the
// while: the share must go on, and its pictures must take the sizes the
// window takes (run briefly with the folder's tests and for long in the
// slow suite).

// GoogleTest comes before Xlib, whose macros (None, Bool) would break it.
#include <gtest/gtest.h>

#include "engine/src/linux/x11/x11_capture.h"
#include "engine/src/linux/x11/x11_testing.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace tolvenbridge::testing {

// What the share hands on, kept small: a long run makes many pictures.
struct SizesSeen {
    std::mutex mutex;
    std::condition_variable cv;
    std::set<std::pair<uint32_t, uint32_t>> sizes;
    std::pair<uint32_t, uint32_t> last{0, 0};
    size_t pictures = 0;
    std::vector<Result<void>> errors;

    PictureSource sink() {
        return [this](VideoFrame f) {
            std::lock_guard lock(mutex);
            last = {f.width, f.height};
            sizes.insert(last);
            ++pictures;
            cv.notify_all();
        };
    }
    ErrorSink on_error() {
        return [this](Result<void> r) {
            std::lock_guard lock(mutex);
            errors.push_back(r);
            cv.notify_all();
        };
    }
};

// A capture of what the config names, made once the window manager lists
// it (a new window takes a moment); null when it never is.
inline std::unique_ptr<ScreenCapture> capture_once_listed(const TestDisplay& display, const ScreenCaptureConfig& config) {
    for (int i = 0; i < 300; ++i) {
        if (auto made = make_screen_capture_on(display.name(), config, {}); made.ok()) return std::move(made).value();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
}

inline void resize_keeps_share(const TestDisplay& display, std::chrono::milliseconds length) {
    TestWindow window(display, {"--class", "Wobbly", "--colour", "ffffff", "--size", "320x240"});
    ASSERT_NE(window.id(), 0u);
    const std::string name = "window:" + std::filesystem::canonical(TestWindow::program()).string() + "|Wobbly";
    ScreenCaptureConfig config;
    config.window = true;
    config.name = name;
    std::unique_ptr<ScreenCapture> capture = capture_once_listed(display, config);
    ASSERT_TRUE(capture);
    SizesSeen seen;
    ASSERT_TRUE(capture->start(seen.sink(), seen.on_error()).ok());

    // Growing and shrinking in turn, so that a read at a stale size is too
    // large for the window as often as it is too small.
    const std::vector<std::pair<uint32_t, uint32_t>> cycle = {{200, 150}, {640, 480}, {260, 180}, {480, 360},
                                                              {320, 240}, {400, 300}, {220, 160}, {560, 420}};
    std::set<std::pair<uint32_t, uint32_t>> taken(cycle.begin(), cycle.end());
    taken.insert({320, 240});
    const auto end = std::chrono::steady_clock::now() + length;
    size_t resizes = 0;
    while (std::chrono::steady_clock::now() < end) {
        const auto& [w, h] = cycle[resizes++ % cycle.size()];
        ASSERT_TRUE(window.command("resize " + std::to_string(w) + " " + std::to_string(h)));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard lock(seen.mutex);
        if (!seen.errors.empty()) break;
    }
    const std::pair<uint32_t, uint32_t> final_size{520, 280};
    taken.insert(final_size);
    ASSERT_TRUE(window.command("resize 520 280"));
    std::unique_lock lock(seen.mutex);
    seen.cv.wait_for(lock, std::chrono::seconds(10),
                     [&] { return !seen.errors.empty() || seen.last == final_size; });
    EXPECT_TRUE(seen.errors.empty()) << "the share ended after " << resizes << " resizes";
    EXPECT_EQ(seen.last, final_size) << "the pictures follow the window to its last size";
    EXPECT_GE(seen.sizes.size(), 3u) << "sizes seen between";
    for (const auto& size : seen.sizes) {
        EXPECT_TRUE(taken.count(size)) << "a picture of " << size.first << "x" << size.second
                                       << ", a size the window never had";
    }
    lock.unlock();
    capture->stop();
}

}  // namespace tolvenbridge::testing
