/*
 * Checks the slot rules, the choice of share and target, the log text and the share-limit timing
 * with tables of cases. The helpers build one description per kind, and open_call gives a state in
 * which each kind finds a slot, so a slot case changes just what it is about. The timing table
 * differs: its rows share one ShareLimitStep and must run in order.
 */
#include "engine/src/call/stream_slots.h"

#include <gtest/gtest.h>

#include "engine/src/call/call_testing.h"

#include <functional>

namespace tolvenbridge {
namespace {

constexpr auto member = testing::numbered_peer;

using libkvel::PeerId;


// The base of the other two helpers: sound() and data() take its result and replace the format, so
// the latency is common to all three.
StreamDescription video(std::string name, uint32_t id = 3, Codec codec = Codec::H264) {
    StreamDescription d;
    d.id = id;
    d.codec = codec;
    d.format = VideoInfo{1280, 720, 30, 1};
    d.latency = 200000;
    d.name = std::move(name);
    return d;
}

StreamDescription sound(std::string name) {
    StreamDescription d = video(std::move(name), 4, Codec::Opus);
    // Assigning the format switches the variant from video to sound, and that is what the slot
    // rules look at; the codec has no part in their choice.
    d.format = AudioInfo{48000, 1};
    return d;
}

StreamDescription data() {
    StreamDescription d = video("feed", 5, Codec::MpegTs);
    // A default DataInfo is enough, since the rules test only that the format is neither video nor
    // sound and do not compare the name "feed".
    d.format = DataInfo{};
    return d;
}

// Every sink and output given, every slot free, the share wanted.
SlotState open_call() {
    SlotState s;
    s.camera_sink = s.share_sink = s.output = s.feed_output = true;
    // With six as the bound, the cases below set cameras_playing to 5, which still leaves room,
    // and to 6, which does not.
    s.max_cameras = 6;
    s.share_wanted = s.link_peer = true;
    return s;
}

// Rows with an empty change show what kind and name alone decide. The others alter the open state
// to show that a condition blocks the slot or, as with a voice and share_wanted, has no say.
TEST(StreamSlot, ByKindNameAndWhatTheCallHolds) {
    struct Case {
        const char* name;
        StreamDescription description;
        std::function<void(SlotState&)> change;
        StreamSlot slot;
    } cases[] = {
        {"a camera", video("camera"), {}, StreamSlot::camera},
        {"a camera without a camera sink", video("camera"), [](SlotState& s) { s.camera_sink = false; },
         StreamSlot::none},
        {"a camera at the bound is left to the tick", video("camera"), [](SlotState& s) { s.cameras_playing = 6; },
         StreamSlot::none},
        {"a camera just under the bound", video("camera"), [](SlotState& s) { s.cameras_playing = 5; },
         StreamSlot::camera},
        {"no bound on cameras", video("camera"),
         [](SlotState& s) {
             // With a bound of 0, 40 < 0 is false, so the camera gets its slot only through the
             // separate test for 0.
             s.max_cameras = 0;
             s.cameras_playing = 40;
         },
         StreamSlot::camera},
        {"a member's second camera", video("camera"), [](SlotState& s) { s.member_camera = true; },
         StreamSlot::none},
        {"a name in another case is a share", video("Camera"), {}, StreamSlot::share_video},
        {"a screen", video("screen"), {}, StreamSlot::share_video},
        {"a screen nobody wants", video("screen"), [](SlotState& s) { s.share_wanted = false; }, StreamSlot::none},
        {"a second screen", video("window"), [](SlotState& s) { s.share_video_free = false; }, StreamSlot::none},
        {"a screen without a share sink", video("screen"), [](SlotState& s) { s.share_sink = false; },
         StreamSlot::none},
        {"a picture named voice is a share", video("voice"), {}, StreamSlot::share_video},
        {"a voice", sound("voice"), {}, StreamSlot::voice},
        {"a voice with no output", sound("voice"), [](SlotState& s) { s.output = false; }, StreamSlot::none},
        {"a member's second voice", sound("voice"), [](SlotState& s) { s.member_voice = true; }, StreamSlot::none},
        {"a voice plays whoever is watched", sound("voice"), [](SlotState& s) { s.share_wanted = false; },
         StreamSlot::voice},
        {"a share sound", sound("sound"), {}, StreamSlot::share_sound},
        {"a sound named camera is a share sound", sound("camera"), {}, StreamSlot::share_sound},
        {"a share sound nobody wants", sound("sound"), [](SlotState& s) { s.share_wanted = false; },
         StreamSlot::none},
        {"a second share sound", sound("sound"), [](SlotState& s) { s.share_sound_free = false; }, StreamSlot::none},
        {"a data stream", data(), {}, StreamSlot::data},
        {"a data stream of another peer than the target", data(), [](SlotState& s) { s.link_peer = false; },
         StreamSlot::none},
        {"a second data stream", data(), [](SlotState& s) { s.data_free = false; }, StreamSlot::none},
        {"a data stream without a data output", data(), [](SlotState& s) { s.feed_output = false; },
         StreamSlot::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SlotState s = open_call();
        // Calling an empty std::function throws std::bad_function_call, so rows without a change
        // skip it.
        if (c.change) c.change(s);
        EXPECT_EQ(stream_slot(c.description, s), c.slot);
    }
}

// Names are compared exactly, so "Voice" is not the member's own stream; data is ruled out by its
// format, whatever its name.
TEST(IsShareStream, PicturesAndSoundsOtherThanTheMembersOwn) {
    struct Case {
        const char* name;
        StreamDescription description;
        bool share;
    } cases[] = {
        {"a screen", video("screen"), true},
        {"a share sound", sound("sound"), true},
        {"a camera", video("camera"), false},
        {"a voice", sound("voice"), false},
        {"a sound named camera", sound("camera"), false},
        {"a picture named Voice", video("Voice"), true},
        {"data", data(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_share_stream(c.description), c.share);
    }
}

// Each row asks about member a, with b as the rival. Rows that set several sources prove the
// order: b's screen playing keeps a out even though a is the target.
TEST(WantsShareOf, TheChoiceThenThePlayingShareThenTheTarget) {
    const PeerId a = member(1), b = member(2);
    // In {true, none} this means that a choice was made and it is nobody, unlike the default
    // WatchChoice, where no choice was made yet.
    const std::optional<PeerId> none;
    struct Case {
        const char* name;
        WatchChoice choice;
        std::optional<PeerId> video, sound, target;
        bool wants_a;
    } cases[] = {
        {"before any choice anyone", {}, none, none, none, true},
        {"the chosen member", {true, a}, none, none, none, true},
        {"another chosen member", {true, b}, none, none, none, false},
        {"nobody chosen", {true, none}, none, none, none, false},
        {"the choice wins over the playing share", {true, a}, b, b, b, true},
        {"the member whose screen plays", {}, a, none, none, true},
        {"not while another's screen plays", {}, b, none, a, false},
        {"the member whose share sound plays", {}, none, a, b, true},
        {"not while another's share sound plays", {}, none, b, none, false},
        {"the target peer", {}, none, none, a, true},
        {"not another than the target peer", {}, none, none, b, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wants_share_of(a, c.choice, c.video, c.sound, c.target), c.wants_a);
    }
    EXPECT_TRUE(is_link_peer(a, none));
    EXPECT_TRUE(is_link_peer(a, a));
    EXPECT_FALSE(is_link_peer(a, b));
}

TEST(StreamText, NamesTheStreamForTheLog) {
    StreamDescription unnamed = sound("");
    unnamed.id = 12;
    // The newline would start a second log line that reads like a real error. 0x7f lies above the
    // 0x20 bound and needs its own test in stream_text, and codec 77 brings out the text for an
    // unknown codec.
    StreamDescription odd = video("cam\nERROR fake\x7f", 9, static_cast<Codec>(77));
    struct Case {
        const char* name;
        StreamDescription description;
        std::string text;
    } cases[] = {
        {"a camera", video("camera"), "camera 3 (H.264, 1280x720)"},
        {"an unnamed sound", unnamed, "stream 12 (Opus)"},
        {"data", data(), "feed 5 (MPEG-TS)"},
        {"a member's control characters and an unknown codec", odd, "cam?ERROR fake? 9 (an unknown codec, 1280x720)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stream_text(c.description), c.text);
    }
}

// The step counts from 0 and each pass moves its mark. Missed intervals are not made up: after the
// pass at 1,000,000, the next row is only 1 µs later and is refused.
TEST(ShareLimitStep, RunsOncePerHundredMilliseconds) {
    ShareLimitStep step;
    struct Tick {
        int64_t now;
        bool due;
    } ticks[] = {
        {50'000, false},     // less than 100 ms after the start
        {100'000, true},     // exactly 100 ms passes
        {199'999, false},
        {200'000, true},
        {1'000'000, true},
        {1'000'001, false},
    };
    for (const auto& t : ticks) {
        SCOPED_TRACE(t.now);
        EXPECT_EQ(step.due(t.now), t.due);
    }
}

}  // namespace
}  // namespace tolvenbridge
