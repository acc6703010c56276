// The picture holders engine threads deliver to while the GUI thread binds
// views: a holder without a sink drops the frame; binding and delivering
// from two threads at once is clean (this test runs under TSan).

#include "app/controllers/pictures.h"
#include "app/controllers/controllers_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tolvenbridge::app {
namespace {

using Pictures = CallController::Pictures;
using Cameras = CallController::Cameras;

// A frame whose pixels a shared owner keeps: the owner's count shows
// whether anything still holds the frame.
VideoFrame frame_owned_by(const std::shared_ptr<int>& owner) {
    VideoFrame frame;
    frame.width = 2;
    frame.height = 2;
    frame.owner = owner;
    return frame;
}

TEST(Pictures, AFrameWithoutASinkIsDropped) {
    Pictures pictures;
    auto owner = std::make_shared<int>(0);
    pictures.deliver(frame_owned_by(owner));
    EXPECT_EQ(owner.use_count(), 1);
    // A sink bound later does not get the old frame.
    int got = 0;
    pictures.set_sink([&](VideoFrame) { ++got; });
    EXPECT_EQ(got, 0);
    pictures.deliver(frame_owned_by(owner));
    EXPECT_EQ(got, 1);
    pictures.set_sink({});
    pictures.deliver(frame_owned_by(owner));
    EXPECT_EQ(got, 1);
    EXPECT_EQ(owner.use_count(), 1);
}

TEST(Pictures, CamerasGiveEachPeerOneHolder) {
    Cameras cameras;
    const std::shared_ptr<Pictures> a = cameras.pictures("aa");
    EXPECT_EQ(cameras.pictures("aa"), a);
    EXPECT_NE(cameras.pictures("bb"), a);
}

TEST(Pictures, BindingAndDeliveringFromTwoThreadsIsClean) {
    auto pictures = std::make_shared<Pictures>();
    Cameras cameras;
    std::atomic<int> delivered{0};
    std::atomic<bool> stop{false};
    std::thread engine([&] {
        while (!stop) {
            pictures->deliver(frame_owned_by(nullptr));
            cameras.pictures("peer")->deliver(VideoFrame{});
        }
    });
    for (int i = 0; i < 2000; ++i) {
        // Each sink carries state of its own, so a race on the sink shows.
        auto count = std::make_shared<int>(0);
        pictures->set_sink([count, &delivered](VideoFrame) {
            ++*count;
            ++delivered;
        });
        cameras.pictures("peer")->set_sink([count](VideoFrame) { ++*count; });
        if (i % 2) pictures->set_sink({});
    }
    // The engine still delivers to what is bound last.
    pictures->set_sink([&delivered](VideoFrame) { ++delivered; });
    const int before = delivered;
    while (delivered == before) std::this_thread::yield();
    stop = true;
    engine.join();
    pictures->set_sink({});
}

}  // namespace
}  // namespace tolvenbridge::app
