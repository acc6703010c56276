#include "engine/src/call/camera_choice.h"

#include <gtest/gtest.h>

#include "engine/src/call/call_testing.h"

#include <map>
#include <string>
#include <vector>

namespace tolvenbridge {
namespace {

constexpr auto member = testing::numbered_peer;

using libkvel::PeerId;


StreamDescription stream(std::string name, bool video = true, uint32_t id = 3) {
    StreamDescription d;
    d.id = id;
    d.codec = Codec::AV1;
    if (video) {
        d.format = VideoInfo{640, 360, 30, 1};
    } else {
        d.format = AudioInfo{48000, 1};
    }
    d.latency = 200000;
    d.name = std::move(name);
    return d;
}

constexpr int64_t kSecond = 1'000'000;

// The call's side of the tick: who offers a camera, when each voice last had
// sound, and who is shown; each tick applies the policy's changes as the call
// does and keeps the members it reported gone.
class CameraRoom {
public:
    explicit CameraRoom(size_t max_cameras) : choice_(max_cameras) {}

    void offer(uint8_t n) { offered_.push_back(n); }
    void heard(uint8_t n, int64_t at) { sound_[n] = at; }

    CameraChanges tick() {
        std::vector<CameraOffer> offers;
        // Offered out of id order: the policy sorts them.
        for (auto it = offered_.rbegin(); it != offered_.rend(); ++it) {
            std::optional<int64_t> last;
            if (auto s = sound_.find(*it); s != sound_.end()) last = s->second;
            offers.push_back({member(*it), stream("camera"), last});
        }
        auto changes = choice_.choose(offers, shown_);
        for (const auto& p : changes.stop) {
            shown_.erase(p);
            gone.push_back(p);
        }
        for (const auto& s : changes.start) shown_.insert(s.peer);
        return changes;
    }

    std::vector<uint8_t> shown() const {
        std::vector<uint8_t> out;
        for (const auto& p : shown_) out.push_back(p.bytes[0]);
        return out;
    }

    std::vector<PeerId> gone;

private:
    CameraChoice choice_;
    std::vector<uint8_t> offered_;
    std::map<uint8_t, int64_t> sound_;
    PeerSet shown_;
};

std::vector<uint8_t> numbers(const std::vector<PeerId>& ids) {
    std::vector<uint8_t> out;
    for (const auto& p : ids) out.push_back(p.bytes[0]);
    return out;
}

std::vector<uint8_t> started(const CameraChanges& c) {
    std::vector<uint8_t> out;
    for (const auto& s : c.start) out.push_back(s.peer.bytes[0]);
    return out;
}

TEST(CameraChoice, FourCamerasUnderSixAreAllKeptTickAfterTick) {
    CameraRoom room(6);
    for (uint8_t n = 1; n <= 4; ++n) room.offer(n);
    room.heard(2, 5 * kSecond);
    auto first = room.tick();
    EXPECT_EQ(started(first), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_TRUE(first.stop.empty());
    for (int64_t t = 6; t < 12; ++t) {
        room.heard(static_cast<uint8_t>(1 + t % 4), t * kSecond);
        EXPECT_TRUE(room.tick().empty()) << "tick at " << t << " s";
    }
    EXPECT_TRUE(room.gone.empty());
}

// Seven members offer cameras, six are shown (the first six by id, nobody
// heard yet), and then the voices below are heard before the next tick.
TEST(CameraChoice, TheSeventhVoiceDisplacesOnlyANeverHeardOrTwoSecondsOlderCamera) {
    struct Case {
        const char* name;
        std::map<uint8_t, int64_t> sound;  // member -> last sound, µs
        std::vector<uint8_t> stop;
    } cases[] = {
        {"a shown member never heard goes first",
         {{1, 10 * kSecond}, {2, 10 * kSecond}, {3, 10 * kSecond}, {4, 10 * kSecond}, {5, 10 * kSecond},
          {7, 10 * kSecond + 1}},
         {6}},
        {"among several never heard the last by id goes", {{7, kSecond}}, {6}},
        {"the oldest heard more than 2 s earlier goes",
         {{1, 11 * kSecond}, {2, 11 * kSecond}, {3, 10 * kSecond}, {4, 11 * kSecond}, {5, 11 * kSecond},
          {6, 11 * kSecond}, {7, 12 * kSecond + 1}},
         {3}},
        {"exactly 2 s more recent is not enough",
         {{1, 11 * kSecond}, {2, 11 * kSecond}, {3, 10 * kSecond}, {4, 11 * kSecond}, {5, 11 * kSecond},
          {6, 11 * kSecond}, {7, 12 * kSecond}},
         {}},
        {"within 2 s nobody moves",
         {{1, 10 * kSecond}, {2, 10 * kSecond}, {3, 10 * kSecond}, {4, 10 * kSecond}, {5, 10 * kSecond},
          {6, 10 * kSecond}, {7, 11 * kSecond}},
         {}},
        {"a silent seventh takes nobody's place", {{1, kSecond}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CameraRoom room(6);
        for (uint8_t n = 1; n <= 7; ++n) room.offer(n);
        ASSERT_EQ(started(room.tick()), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
        for (const auto& [n, at] : c.sound) room.heard(n, at);
        auto changes = room.tick();
        EXPECT_EQ(numbers(changes.stop), c.stop);
        EXPECT_EQ(numbers(room.gone), c.stop);
        EXPECT_EQ(started(changes), c.stop.empty() ? std::vector<uint8_t>{} : std::vector<uint8_t>{7});
        EXPECT_EQ(room.shown().size(), 6u);
    }
}

TEST(CameraChoice, ADroppedCameraComesBackOnlyTwoSecondsAfterTheShownOnes) {
    CameraRoom room(6);
    for (uint8_t n = 1; n <= 7; ++n) room.offer(n);
    room.heard(1, 10 * kSecond);
    for (uint8_t n = 2; n <= 6; ++n) room.heard(n, 12 * kSecond);
    room.tick();
    room.heard(7, 12 * kSecond + kSecond / 2);
    ASSERT_EQ(numbers(room.tick().stop), std::vector<uint8_t>{1});

    struct Step {
        int64_t talks_at;
        std::vector<uint8_t> stop;
    } steps[] = {
        {13 * kSecond, {}},      // within the 2 s the shown ones are credited
        {14 * kSecond, {}},      // level with the least recent shown one
        {14 * kSecond + 1, {6}},  // past it: the last of the tied shown ones goes
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.talks_at);
        room.heard(1, s.talks_at);
        auto changes = room.tick();
        EXPECT_EQ(numbers(changes.stop), s.stop);
        EXPECT_EQ(started(changes), s.stop.empty() ? std::vector<uint8_t>{} : std::vector<uint8_t>{1});
    }
    EXPECT_EQ(room.shown(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 7}));
}

TEST(CameraChoice, OnlyCameraStreamsTakePartOncePerMember) {
    const PeerSet nobody;
    struct Case {
        const char* name;
        std::vector<CameraOffer> offers;
        size_t max;
        std::vector<uint8_t> start;
    } cases[] = {
        {"a screen is no camera", {{member(1), stream("screen"), 5}, {member(2), stream("camera"), {}}}, 1, {2}},
        {"a sound named camera is no camera", {{member(1), stream("camera", false), 5}}, 1, {}},
        {"the name compares exactly", {{member(1), stream("Camera"), 5}, {member(2), stream("camera "), 5}}, 1, {}},
        {"a member offering many cameras holds one place",
         {{member(1), stream("camera", true, 3), 9}, {member(1), stream("camera", true, 4), 9},
          {member(1), stream("camera", true, 5), 9}, {member(2), stream("camera"), {}},
          {member(3), stream("camera"), {}}},
         2,
         {1, 2}},
        {"no bound keeps every camera",
         {{member(3), stream("camera"), {}}, {member(1), stream("camera"), {}}, {member(2), stream("camera"), 1}},
         0,
         {1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto changes = CameraChoice(c.max).choose(c.offers, nobody);
        EXPECT_EQ(started(changes), c.start);
        EXPECT_TRUE(changes.stop.empty());
    }
    // The first offer of the member is the one played.
    auto many = CameraChoice(2).choose(cases[3].offers, nobody);
    ASSERT_FALSE(many.start.empty());
    EXPECT_EQ(many.start[0].description.id, 3u);
}

TEST(CameraChoice, AShownCameraNoLongerOfferedIsStopped) {
    PeerSet shown{member(1), member(2)};
    auto changes = CameraChoice(6).choose({{member(2), stream("camera"), {}}, {member(3), stream("camera"), {}}}, shown);
    EXPECT_EQ(numbers(changes.stop), std::vector<uint8_t>{1});
    EXPECT_EQ(started(changes), std::vector<uint8_t>{3});
}

}  // namespace
}  // namespace tolvenbridge
