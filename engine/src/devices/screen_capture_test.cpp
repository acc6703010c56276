// The capture logic over a scripted display: choosing and naming sources,
// the picker, the memory converter, the change-driven capture of a screen or
// window, and the polling capture of a screen.

#include "engine/src/devices/desktop_duplication.h"
#include "engine/src/devices/devices_testing.h"
#include "engine/src/devices/graphics_capture.h"
#include "engine/src/devices/nv12_converter.h"
#include "engine/src/devices/screen_sources.h"
#include "engine/src/media/media_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

namespace tolvenbridge {
namespace {

using testing::FakeCaptureSystem;
using testing::FakeClock;
using testing::FakeFeedLog;
using testing::Rgb;

// Builds a window that can be listed: visible and its own root, with cloaked left at its default.
// Tests then spoil one property at a time.
WindowEntry client(uint64_t id, std::string program, std::string klass) {
    WindowEntry w;
    w.id = id;
    w.visible = true;
    w.own_root = true;
    w.program = std::move(program);
    w.window_class = std::move(klass);
    return w;
}

// A display with two screens and three windows; the clock is the test's.
struct Desk {
    // The callback moves the clock forward to the time it is given: with the clock at 1,000,000
    // and an event at 2,000,000 it advances by 1,000,000. The clock is declared before the system
    // so that it outlives the callback that uses it.
    FakeClock clock{1'000'000};
    FakeCaptureSystem system{[this](int64_t t) { clock.advance(t - clock.now().time_since_epoch().count()); }};

    Desk() {
        // HDMI-1 sits to the right of DP-1, so its x of 1280 tells the two apart. Windows 7 and 8
        // share one program and class, and so one name, with 7 first as the topmost.
        system.screens = {{"DP-1", 0, 0, 1280, 720}, {"HDMI-1", 1280, 0, 640, 480}};
        system.clients = {client(7, "/usr/bin/editor", "Editor"), client(8, "/usr/bin/editor", "Editor"),
                          client(9, "/usr/bin/viewer", "Viewer")};
    }
};

using Received = testing::ReceivedPictures;

ScreenCaptureConfig screen_request(std::string name) {
    ScreenCaptureConfig c;
    c.screen = true;
    c.name = std::move(name);
    return c;
}

ScreenCaptureConfig window_request(std::string name) {
    ScreenCaptureConfig c;
    c.window = true;
    c.name = std::move(name);
    return c;
}

// Each row gives a request, a display and perhaps a picker, and states which source is chosen or
// how the choice fails. It also states whether the picker was asked, since a source found directly
// must not bring it up.
TEST(ScreenSourcesTest, RequestsChooseTheNamedSourceOrThePicker) {
    struct Row {
        const char* what;
        ScreenCaptureConfig config;
        bool stopped = false;
        bool supported = true;
        // There are two layers here: an empty optional means that no picker exists, while a Result
        // holding an error is a picker that ran and failed or was cancelled.
        std::optional<Result<std::string>> picker;  // none: no picker registered
        Result<std::string> expected;               // the capture's name, or the failure
        bool picker_asked = false;
    };
    // Rows that supply a picker but leave picker_asked false prove that it is not consulted, as
    // with a stop requested beforehand.
    const Row rows[] = {
        {"neither screen nor window", ScreenCaptureConfig{}, false, true, Result<std::string>("monitor:DP-1"),
         ErrorCode::InvalidArgument},
        {"a stop before the choice", screen_request("monitor:DP-1"), true, true, Result<std::string>("monitor:DP-1"),
         ErrorCode::Cancelled},
        {"a display that cannot capture", screen_request("monitor:DP-1"), false, false, std::nullopt,
         ErrorCode::Unavailable},
        {"a present screen", screen_request("monitor:HDMI-1"), false, true, std::nullopt,
         Result<std::string>("monitor:HDMI-1")},
        {"a screen name matches whole, not as a prefix", screen_request("monitor:DP"), false, true,
         Result<std::string>("monitor:DP-1"), Result<std::string>("monitor:DP-1"), true},
        {"a present window", window_request("window:/usr/bin/viewer|Viewer"), false, true, std::nullopt,
         Result<std::string>("window:/usr/bin/viewer|Viewer")},
        {"a gone window goes to the picker", window_request("window:/usr/bin/gone|Gone"), false, true,
         Result<std::string>("window:/usr/bin/editor|Editor"), Result<std::string>("window:/usr/bin/editor|Editor"),
         true},
        {"a first share goes to the picker", screen_request(""), false, true, Result<std::string>("monitor:DP-1"),
         Result<std::string>("monitor:DP-1"), true},
        {"a window name does not find a screen", screen_request("window:/usr/bin/viewer|Viewer"), false, true,
         Result<std::string>(ErrorCode::Cancelled), ErrorCode::Cancelled, true},
        {"no picker registered", screen_request("monitor:gone"), false, true, std::nullopt, ErrorCode::Unavailable},
        {"the picker names nothing present", screen_request(""), false, true, Result<std::string>("monitor:gone"),
         ErrorCode::Unavailable, true},
        {"duplication of a screen that is not there", [] {
             // With duplication, a missing screen is an invalid argument at once. The same name
             // without duplication goes towards the picker and gives Unavailable when there is
             // none.
             ScreenCaptureConfig c = screen_request("monitor:gone");
             c.use_duplication = true;
             return c;
         }(), false, true, std::nullopt, ErrorCode::InvalidArgument},
        {"duplication of a present screen", [] {
             ScreenCaptureConfig c = screen_request("monitor:DP-1");
             c.use_duplication = true;
             return c;
         }(), false, true, std::nullopt, Result<std::string>("monitor:DP-1")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Desk desk;
        desk.system.is_supported = row.supported;
        std::stop_source stop;
        if (row.stopped) stop.request_stop();
        bool asked = false;
        CapturePicker picker;
        // For a row without a picker the function object stays empty, which is how choose_capture
        // is told that none is registered.
        if (row.picker) {
            picker = [&](const ScreenCaptureConfig&, std::stop_token) {
                asked = true;
                return *row.picker;
            };
        }
        auto capture = choose_capture(row.config, stop.get_token(), desk.system, picker, desk.clock);
        ASSERT_EQ(capture.ok(), row.expected.ok());
        if (capture.ok()) {
            EXPECT_EQ(capture.value()->name(), row.expected.value());
        } else {
            EXPECT_EQ(capture.error(), row.expected.error());
        }
        EXPECT_EQ(asked, row.picker_asked);
        // A request for neither kind must be refused before the display is asked for its monitors
        // or windows, so both listing counters stay at 0.
        if (!row.config.screen && !row.config.window) {
            EXPECT_EQ(desk.system.monitor_lists + desk.system.window_lists, 0) << "enumerated before the check";
        }
    }
}

// First the choice between two windows of the same name, then each property that hides a window
// from the search, and last the names that must match nothing.
TEST(ScreenSourcesTest, WindowsAreFoundOnlyWhileListableAndTheTopmostWins) {
    Desk desk;
    const std::string editor = "window:/usr/bin/editor|Editor";
    auto found = find_window(desk.system, editor);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, 7u) << "the topmost of two windows of one program and class";

    struct Row {
        const char* what;
        void (*change)(WindowEntry&);
    };
    const Row rows[] = {
        {"hidden", [](WindowEntry& w) { w.visible = false; }},
        {"not its own root", [](WindowEntry& w) { w.own_root = false; }},
        {"on another desktop", [](WindowEntry& w) { w.cloaked = true; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Desk d;
        // Spoiling the topmost window makes the search fall through to window 8. Spoiling that one
        // too leaves no match, although both are still in the list.
        row.change(d.system.clients[0]);
        auto next = find_window(d.system, editor);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->id, 8u);
        row.change(d.system.clients[1]);
        EXPECT_FALSE(find_window(d.system, editor));
    }

    WindowEntry anonymous = client(11, "", "Editor");
    // The program must be absent rather than an empty string. Such a window gets no name, so it
    // cannot be found through "window:|Editor", the text an empty program would have produced.
    anonymous.program.reset();
    EXPECT_EQ(window_name(anonymous), "") << "a window of an unknown process";
    desk.system.clients = {anonymous};
    EXPECT_FALSE(find_window(desk.system, "window:|Editor"));
    EXPECT_FALSE(find_window(desk.system, "window:"));
    // A bare prefix names no screen, and a screen's name without its prefix is not accepted
    // either.
    EXPECT_FALSE(find_monitor(desk.system, "monitor:"));
    EXPECT_FALSE(find_monitor(desk.system, "DP-1"));
    EXPECT_EQ(find_monitor(desk.system, "monitor:HDMI-1")->x, 1280);
}

// The picker blocks until the stop reaches it through its own token, then returns a name that is
// present on the display. The result must still be Cancelled, so pick_capture has to look at the
// stop again after the picker returns.
TEST(ScreenSourcesTest, AStopCancelsAPendingPick) {
    Desk desk;
    std::stop_source stop;
    std::promise<void> picking;
    CapturePicker picker = [&](const ScreenCaptureConfig&, std::stop_token token) -> Result<std::string> {
        std::mutex m;
        std::condition_variable_any cv;
        picking.set_value();
        std::unique_lock lock(m);
        // The predicate is always false, so only the stop request ends this wait. If pick_capture
        // passed on a token not tied to the caller's stop, the test would hang here.
        cv.wait(lock, token, [] { return false; });
        // A picker that answers anyway after the stop is still cancelled.
        return std::string("monitor:DP-1");
    };
    // The pick needs its own thread. A deferred launch would not run until get(), and the wait for
    // picking below would never end.
    auto pending = std::async(std::launch::async,
                              [&] { return pick_capture(screen_request(""), stop.get_token(), desk.system, picker); });
    // Stopping only once the picker is running keeps this apart from a stop that comes before the
    // choice.
    picking.get_future().wait();
    stop.request_stop();
    auto result = pending.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), ErrorCode::Cancelled);
}

TEST(Nv12ConverterTest, SizesAndArea) {
    // A 1921 x 1081 grab whose top-left 1920 x 1080 is blue and the rest red,
    // with padding after each row.
    const uint32_t w = 1921, h = 1081;
    // 1921 * 4 + 60 = 7744 bytes per row. A converter that took the row length from the width
    // would drift by 60 bytes on each row and mix up the colours.
    const int64_t stride = w * 4 + 60;
    std::vector<uint8_t> pixels(static_cast<size_t>(stride) * h, 0);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &pixels[static_cast<size_t>(y * stride + x * 4)];
            const bool inside = x < 1920 && y < 1080;
            // Bytes are in BGRA order, so p[0] is blue and p[2] is red. The one extra column and
            // row are red, so reading them into the 1920 x 1080 picture would spoil the flat blue.
            p[0] = inside ? 255 : 0;
            p[2] = inside ? 0 : 255;
        }
    }
    const BgraImage image{pixels.data(), stride, w, h};
    struct Row {
        const char* what;
        PixelFormat format;
        uint32_t max_w, max_h;
        uint32_t want_w, want_h;  // 0: no picture
    };
    // The size is the smaller of the image and the requested area, rounded down to even for the
    // 4:2:0 formats: 4000 becomes 1921 and then 1920, 641 x 481 becomes 640 x 480, and 7 x 5
    // becomes 6 x 4. A 1 x 1 area rounds to 0, which yields no picture.
    const Row rows[] = {
        {"odd sizes round down to even", PixelFormat::NV12, w, h, 1920, 1080},
        {"BGRA keeps the odd size", PixelFormat::BGRA, w, h, 1921, 1081},
        {"the area is no larger than the image", PixelFormat::NV12, 4000, 4000, 1920, 1080},
        {"only the top-left area", PixelFormat::NV12, 641, 481, 640, 480},
        {"one pixel is no picture", PixelFormat::NV12, 1, 1, 0, 0},
        {"I420 as well", PixelFormat::I420, 7, 5, 6, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Nv12Converter converter(row.format, VideoColor{});
        auto picture = converter.convert(image, row.max_w, row.max_h, 1234);
        if (row.want_w == 0) {
            EXPECT_FALSE(picture);
            continue;
        }
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->format, row.format);
        EXPECT_EQ(picture->width, row.want_w);
        EXPECT_EQ(picture->height, row.want_h);
        EXPECT_EQ(picture->time, 1234);
        EXPECT_NE(picture->storage.size(), 0u) << "the grabbed rows are copied out, not kept";
        if (row.format == PixelFormat::NV12) {
            // Blue at BT.709 limited: Y32 U240 V118, over the whole picture.
            const auto luma = testing::plane_bytes(*picture, 0);
            const auto chroma = testing::plane_bytes(*picture, 1);
            // Y is 16 + 219 * 0.0722, about 31.8, which rounds to 32. Counting every luma byte
            // catches a single wrong pixel anywhere in the picture.
            EXPECT_EQ(std::count(luma.begin(), luma.end(), 32), static_cast<long>(luma.size()));
            EXPECT_EQ(chroma[0], 240);
            EXPECT_EQ(chroma[1], 118);
            // NV12 chroma is stored as U, V pairs, so the last U is two bytes before the end. It
            // covers the bottom right corner, next to the red edge.
            EXPECT_EQ(chroma[chroma.size() - 2], 240);
        }
    }
    EXPECT_FALSE(Nv12Converter(PixelFormat::NV12, {}).convert(BgraImage{}, 64, 64, 0)) << "no rows";
    EXPECT_FALSE(Nv12Converter(PixelFormat::YUYV, {}).convert(image, 64, 64, 0)) << "a target convert refuses";
}

// A capture on the scripted display, started: of the viewer's window, or,
// polled, of DP-1.
struct Started {
    // The capture is declared last and so destroyed first, while the display, the clock and the
    // receiver it was given still exist.
    Desk desk;
    Received got;
    std::unique_ptr<ScreenCapture> capture;

    explicit Started(uint32_t fps = 0, bool polled = false) {
        ScreenCaptureConfig c = polled ? screen_request("monitor:DP-1") : window_request("window:/usr/bin/viewer|Viewer");
        c.use_duplication = polled;
        c.fps = fps;
        // No stop token and no picker are given, so the named source has to be found directly.
        auto made = choose_capture(c, {}, desk.system, {}, desk.clock);
        EXPECT_TRUE(made.ok());
        capture = std::move(made).value();
        // EXPECT is used because the ASSERT macros return from the function, which a constructor
        // does not allow.
        EXPECT_TRUE(capture->start(got.sink(), got.on_error()).ok());
    }
};
using WindowStream = Started;

struct PolledScreen : Started {
    explicit PolledScreen(uint32_t fps = 0) : Started(fps, true) {}
};

// Checks which changes are handed on at a given rate, and that the others cost no read. Pictures
// carry the time of their change, so offsets from the first one can be compared exactly.
TEST(GraphicsCaptureTest, PicturesArePacedOnTheChangesTimes) {
    struct Row {
        const char* what;
        uint32_t fps;
        int64_t step;  // between changes, microseconds
        int changes;
        std::vector<int64_t> offsets;  // of the pictures handed on, from the first change
    };
    // At 30 fps the interval is 33,333 and the tolerance a quarter of it, 8,333. The expected
    // offsets are the first changes at or after 16,667, then 50,000, 83,333 and 116,666, a grid
    // that a late picture does not shift. On the 10 ms feed that gives 20,000, 50,000 and 90,000.
    // A step of 16,666 misses the first mark by 1 and lands on 33,332, while 16,667 just meets it.
    const Row rows[] = {
        {"fps 0 hands on every change", 0, 16'667, 6, {0, 16'667, 33'334, 50'001, 66'668, 83'335}},
        {"fps 30 on 60 Hz takes every second", 30, 16'666, 8, {0, 33'332, 66'664, 99'996}},
        // A change exactly a quarter interval early is still taken.
        {"fps 30 on exactly 16667 us", 30, 16'667, 8, {0, 16'667, 50'001, 83'335, 116'669}},
        {"fps 30 on a 10 ms feed", 30, 10'000, 10, {0, 20'000, 50'000, 90'000}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        WindowStream s(row.fps);
        const int64_t start = 2'000'000;
        for (int i = 0; i < row.changes; ++i) s.desk.system.feed->push(FeedEvent::Frame, start + i * row.step);
        // The pictures and counters are compared only after the feed reports that it is drained,
        // since the capture handles the events separately from this loop.
        ASSERT_TRUE(s.desk.system.feed->drained());
        std::vector<int64_t> offsets;
        for (int64_t t : s.got.times()) offsets.push_back(t - start);
        EXPECT_EQ(offsets, row.offsets);
        EXPECT_EQ(s.desk.system.feed->grabs, static_cast<int>(row.offsets.size())) << "dropped changes are not read";
        s.capture->stop();
        EXPECT_TRUE(s.got.errors.empty());
    }
}

// A window's change that came too early is held, not lost. It is read once a whole interval has
// passed without a newer change: red came at 10,000, so it falls due at 10,000 + 33,333 = 43,333,
// which a timeout at 43,000 misses and one at 43,400 meets.
TEST(GraphicsCaptureTest, AnEarlyChangeIsReadWhenDueAndShowsTheNewestImage) {
    WindowStream s(30);
    auto& feed = *s.desk.system.feed;
    feed.edit([](FakeFeedLog& f) { f.colours = {{255, 255, 255}, {0, 0, 255}, {255, 0, 0}}; });
    ASSERT_TRUE(feed.drained());
    const int64_t start = 2'000'000;
    feed.push(FeedEvent::Frame, start);             // due: white
    feed.push(FeedEvent::Frame, start + 5'000);     // early: blue
    feed.push(FeedEvent::Frame, start + 10'000);    // early: red, the newest, and then no change
    feed.push(FeedEvent::Timeout, start + 17'000);  // due, but another change may yet come
    feed.push(FeedEvent::Timeout, start + 43'000);  // less than an interval after red
    feed.push(FeedEvent::Timeout, start + 43'400);  // an interval after red: read
    ASSERT_TRUE(feed.drained());
    EXPECT_NE(std::count(feed.timeouts.begin(), feed.timeouts.end(), GraphicsCapture::kHeldWaitUs), 0)
        << "a held change is looked at again soon";
    s.capture->stop();
    // The held picture carries the time at which it was read, 43,400, and not the 10,000 of the
    // change that caused it.
    ASSERT_EQ(s.got.times(), (std::vector<int64_t>{start, start + 43'400}));
    // Red at BT.709 limited has a V of 240.
    EXPECT_EQ(testing::plane_bytes(s.got.pictures[1], 1)[1], 240);
    EXPECT_EQ(feed.grabs, 2) << "early changes are not read";
}

// An idle stream must still wake to see whether its window exists. No single wait may therefore
// exceed the check interval, and none may be negative, which could mean an endless wait.
TEST(GraphicsCaptureTest, TheWindowIsCheckedEvery200Ms) {
    WindowStream s;
    ASSERT_TRUE(s.desk.system.feed->drained());
    s.capture->stop();
    ASSERT_FALSE(s.desk.system.feed->timeouts.empty());
    for (int64_t t : s.desk.system.feed->timeouts) {
        EXPECT_GE(t, 0);
        EXPECT_LE(t, GraphicsCapture::kWindowCheckUs);
    }
}

// A window can end by its closing event, by failing the periodic check, or by both at once. Each
// way must report exactly one end, through the error callback but with a success value.
TEST(GraphicsCaptureTest, TheEndOfTheWindowEndsTheStreamOnce) {
    struct Row {
        const char* what;
        bool closed_event;
        bool vanished;
    };
    const Row rows[] = {
        {"the closing event", true, false},
        {"the 200 ms check", false, true},
        {"both", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        WindowStream s;
        ASSERT_TRUE(s.desk.system.feed->drained());
        if (row.vanished) {
            s.desk.system.feed->exists = false;
            // Moving the clock by a full check interval makes the next existence check due without
            // waiting in real time.
            s.desk.clock.advance(GraphicsCapture::kWindowCheckUs);
        }
        if (row.closed_event) s.desk.system.feed->push(FeedEvent::Closed);
        // Changes after the end are not handed on.
        s.desk.system.feed->push(FeedEvent::Frame);
        ASSERT_TRUE(s.got.wait_errors(1));
        // Further checks and events have their chance before the count.
        s.desk.clock.advance(1'000'000);
        s.desk.system.feed->push(FeedEvent::Closed);
        // A real pause gives the capture time to report a second end if it wrongly would; the test
        // clock cannot show that nothing happens.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(s.got.errors.size(), 1u);
        EXPECT_TRUE(s.got.errors[0].ok()) << "success";
        // The count is fixed only where the closing event alone ends the stream, because that
        // event is queued ahead of the change.
        if (row.closed_event && !row.vanished) {
            EXPECT_EQ(s.got.picture_count(), 0u);
        }
        // An ended stream is still there until a stop.
        EXPECT_EQ(s.capture->start(s.got.sink(), s.got.on_error()).error(), ErrorCode::InvalidArgument);
        // The end by itself does not free the capture for another start. The stop does: it
        // destroys the feed, after which the same capture can start again with the same receiver.
        s.capture->stop();
        EXPECT_TRUE(s.desk.system.feed->destroyed);
        EXPECT_TRUE(s.capture->start(s.got.sink(), s.got.on_error()).ok()) << "a new start after the stop";
        s.capture->stop();
    }
}

// The refused start must leave the running stream untouched: the next change still reaches the
// first receiver, the second gets nothing, and no second feed has been opened.
TEST(GraphicsCaptureTest, ASecondStartIsRefusedAndTheStreamGoesOn) {
    WindowStream s;
    Received other;
    EXPECT_EQ(s.capture->start(other.sink(), other.on_error()).error(), ErrorCode::InvalidArgument);
    s.desk.system.feed->push(FeedEvent::Frame, 3'000'000);
    ASSERT_TRUE(s.desk.system.feed->drained());
    EXPECT_EQ(s.got.picture_count(), 1u);
    EXPECT_EQ(other.picture_count(), 0u);
    EXPECT_EQ(s.desk.system.opened.size(), 1u);
}

// A read that fails is final for the stream, and its own code reaches the error callback, unlike a
// closed window, which reports success.
TEST(GraphicsCaptureTest, AFailedReadEndsTheStreamWithItsCode) {
    WindowStream s;
    s.desk.system.feed->edit([](FakeFeedLog& f) { f.grab_result = ErrorCode::Unavailable; });
    s.desk.system.feed->push(FeedEvent::Frame);
    ASSERT_TRUE(s.got.wait_errors(1));
    // Reads work again from here, so a stream that had survived the failure would deliver the next
    // change. A picture count of 0 shows that it really ended.
    s.desk.system.feed->edit([](FakeFeedLog& f) { f.grab_result = {}; });
    s.desk.system.feed->push(FeedEvent::Frame);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(s.got.errors[0].error(), ErrorCode::Unavailable);
    EXPECT_EQ(s.got.picture_count(), 0u);
}

TEST(GraphicsCaptureTest, StopEndsAWaitAtOnceAndNothingComesAfter) {
    WindowStream s;
    ASSERT_TRUE(s.desk.system.feed->drained());
    s.capture->stop();
    // The count is taken after stop() returns, so anything delivered later would show up as a
    // difference. A requested stop is not reported as an error either.
    const size_t before = s.got.picture_count();
    s.desk.system.feed->push(FeedEvent::Frame);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(s.got.picture_count(), before);
    EXPECT_TRUE(s.got.errors.empty());
    EXPECT_TRUE(s.desk.system.feed->destroyed);
    s.capture->stop();  // stopping a stopped capture does nothing

    Desk desk;
    desk.system.open_result = ErrorCode::Unavailable;
    // Choosing succeeds even though the screen cannot be opened. Without duplication, the failure
    // appears only at start().
    auto made = choose_capture(screen_request("monitor:DP-1"), {}, desk.system, {}, desk.clock);
    ASSERT_TRUE(made.ok());
    Received got;
    EXPECT_EQ(made.value()->start(got.sink(), got.on_error()).error(), ErrorCode::Unavailable)
        << "a screen that cannot be read";
}

TEST(DuplicationTest, OpeningRefusesOtherNamesAndUnreadableScreens) {
    Desk desk;
    const ScreenCaptureConfig c;
    // These cover a bare prefix, an absent screen, a window's name, a screen without its prefix,
    // and an empty name. Each is a fault in the request, so the code differs from that of a screen
    // that exists but cannot be read.
    for (const char* name : {"monitor:", "monitor:gone", "window:/usr/bin/viewer|Viewer", "DP-1", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(open_duplication(name, c, desk.system, desk.clock).error(), ErrorCode::InvalidArgument);
    }
    desk.system.open_result = ErrorCode::Unavailable;
    EXPECT_EQ(open_duplication("monitor:DP-1", c, desk.system, desk.clock).error(), ErrorCode::Unavailable);
    // Only some failures to open refuse the capture. Unavailable is passed on to the caller, while
    // Internal is taken as passing and still gives a capture that can be started later.
    desk.system.open_result = ErrorCode::Internal;
    EXPECT_TRUE(open_duplication("monitor:DP-1", c, desk.system, desk.clock).ok()) << "a passing failure";
}

// The polled screen reads a held change as soon as it is due, without waiting for an interval of
// quiet as the window stream does. After a picture at 0 the next is due at 25,000 - 8,333 =
// 16,667, so the timeout at 16,000 does nothing and the one at 17,000 reads red.
TEST(DuplicationTest, AnEarlyChangeIsReadWhenDueAndShowsTheNewestImage) {
    PolledScreen s(30);
    auto& feed = *s.desk.system.feed;
    feed.edit([](FakeFeedLog& f) {
        f.colours = {{255, 255, 255}, {0, 0, 255}, {255, 0, 0}};
        // The feed's image is larger than the screen here, and the picture must still be cut to
        // 1280 x 720.
        f.width = 1300;  // more than the screen's 1280 x 720
        f.height = 730;
    });
    ASSERT_TRUE(feed.drained());
    const int64_t start = 2'000'000;
    feed.push(FeedEvent::Frame, start);           // due: white
    feed.push(FeedEvent::Frame, start + 5'000);   // early: blue
    feed.push(FeedEvent::Frame, start + 10'000);  // early: red, the newest
    feed.push(FeedEvent::Timeout, start + 16'000);  // not yet due: 25000 less the 8333 tolerance
    feed.push(FeedEvent::Timeout, start + 17'000);  // due
    ASSERT_TRUE(feed.drained());
    s.capture->stop();
    ASSERT_EQ(s.got.times(), (std::vector<int64_t>{start, start + 17'000}));
    // Red at BT.709 limited has a V of 240.
    EXPECT_EQ(testing::plane_bytes(s.got.pictures[1], 1)[1], 240);
    EXPECT_EQ(feed.grabs, 2) << "early changes are not read";
    EXPECT_EQ(s.got.pictures[0].width, 1280u) << "the screen's size";
    EXPECT_EQ(s.got.pictures[0].height, 720u);
}

TEST(DuplicationTest, AScreenGoneForFiveSecondsEndsTheCapture) {
    PolledScreen s;
    auto& system = s.desk.system;
    ASSERT_TRUE(system.feed->drained());
    {
        // The capture looks through the screens from its own thread, so the list is changed under
        // the system's mutex.
        std::lock_guard lock(system.mutex);
        system.screens.erase(system.screens.begin());
    }
    system.feed->push(FeedEvent::Closed);
    // Each attempt to reopen lists the monitors, so this counter shows how often the capture has
    // tried.
    auto reopenings = [&] {
        std::lock_guard lock(system.mutex);
        return system.monitor_lists;
    };
    // Waits for n more attempts, for at most 2000 sleeps of 1 ms. Asking for two means that at
    // least one began after this call, and so saw the clock as it stands now.
    auto wait_reopenings = [&](int n) {
        const int target = reopenings() + n;
        for (int i = 0; i < 2000 && reopenings() < target; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return reopenings() >= target;
    };
    // The capture must have noticed the loss before the clock moves, or its five seconds would be
    // counted from a later time.
    ASSERT_TRUE(wait_reopenings(2));
    s.desk.clock.advance(4'900'000);
    ASSERT_TRUE(wait_reopenings(2));
    EXPECT_TRUE(s.got.errors.empty()) << "gone for less than 5 s";
    s.desk.clock.advance(200'000);
    ASSERT_TRUE(s.got.wait_errors(1));
    EXPECT_TRUE(s.got.errors[0].ok());
    // As with a closed window, the ended capture refuses a new start until it has been stopped.
    EXPECT_EQ(s.capture->start(s.got.sink(), s.got.on_error()).error(), ErrorCode::InvalidArgument);
    s.capture->stop();
}

TEST(DuplicationTest, AScreenBackWithinFiveSecondsGoesOn) {
    PolledScreen s;
    auto& system = s.desk.system;
    ASSERT_TRUE(system.feed->drained());
    // Copied before the erase so that the very same screen can be put back later.
    const MonitorArea kept = system.screens[0];
    {
        std::lock_guard lock(system.mutex);
        system.screens.erase(system.screens.begin());
    }
    system.feed->push(FeedEvent::Closed);
    // Real time for the capture to notice the loss while the clock stands still. The 4 s that
    // follow then count as time without the screen, still under the limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s.desk.clock.advance(4'000'000);
    {
        std::lock_guard lock(system.mutex);
        system.screens.push_back(kept);
    }
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard lock(system.mutex);
            // Waiting for the third opening makes sure that the capture is reading the screen
            // again before the clock moves on.
            if (system.opened.size() >= 3) break;  // the probe, the first open, the reopening
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // This brings the clock to 6 s after the loss. Had the reopening not cleared the time of the
    // loss, the capture would end here instead of handing on the next change.
    s.desk.clock.advance(2'000'000);
    system.feed->push(FeedEvent::Frame);
    ASSERT_TRUE(system.feed->drained());
    EXPECT_EQ(s.got.picture_count(), 1u);
    EXPECT_TRUE(s.got.errors.empty());
    s.capture->stop();
}

}  // namespace
}  // namespace tolvenbridge
