/*
 * Checks the grading rules from the outside: most rows fill two statistics snapshots one second
 * apart, pass them through diff_snapshots and compare the grade and reason of the whole call.
 * Small builders add one item to a snapshot, and check() runs a table of such rows. The tests
 * group the rows by kind of item, and one of them covers which item names the trouble when several
 * are bad. The last two tests call check_codec_speed and grade_name directly, without snapshots.
 */
#include "engine/src/call/call_grades.h"

#include "engine/src/call/call_stats.h"
#include "engine/src/media/media_testing.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// The cases name only the counters they move; g++ 12 warns of every field a
// designated initializer leaves to its default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tolvenbridge {
namespace {

using testing::peer;

constexpr int64_t kSecond = 1'000'000;

// A row that needs a counter's rise calls this for both snapshots; the fixed slot and name make
// the two samples describe one publication. The publisher's counters and the stream's are separate
// arguments because the rules draw on both, for example skipped from the first and resets from the
// second.
void camera_sent(StatsSnapshot& s, VideoPublisherStats v, OutgoingStreamStats stream = {}) {
    s.publications.push_back(PublicationSample{.slot = 3, .name = "camera", .sender = v, .stream = stream});
}

// Passes no stream statistics, so sound rows reach a grade through the publisher's own counters
// alone.
void voice_sent(StatsSnapshot& s, AudioPublisherStats a) {
    s.publications.push_back(PublicationSample{.slot = 4, .name = "voice", .sender = a});
}

// The samples are keyed by peer, so a second call with the same id in one snapshot replaces the
// first. The id's byte shows up in the expected label: 0xab gives "camera abababab".
void camera_of(StatsSnapshot& s, uint8_t who, VideoPlayerStats player, IncomingStreamStats stream = {}) {
    s.cameras[peer(who)] = VideoReceiverSample{.peer = peer(who), .player = player, .stream = stream};
}

// Sets established on its own copy whatever the row passed, so rows name only the counters they
// are about.
void path_to(StatsSnapshot& s, uint8_t who, libkvel::PathStats path) {
    path.established = true;
    s.paths.push_back(PathSample{.peer = peer(who), .path = path});
}

// With n equal entries the 95th percentile is that one value, which lets a row sit exactly on the
// limit of grade_in_step or 1 µs above it.
Histogram all_at(int64_t value, int n) {
    Histogram h;
    for (int i = 0; i < n; ++i) h.add(value);
    return h;
}

// One interval of one second; the grade and reason are the call's, so each
// row also checks the item's label.
struct GradeCase {
    const char* name;
    // Both snapshots arrive empty except for their times. What a row puts only into now counts as
    // having risen from zero within the interval.
    std::function<void(StatsSnapshot& before, StatsSnapshot& now)> fill;
    Grade grade;
    std::string reason;
};

// Goes through diff_snapshots rather than the grade_ functions, so a row also covers how counters
// become facts. A failed expectation does not stop the loop, and the trace tells which row it came
// from.
void check(const std::vector<GradeCase>& cases) {
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        StatsSnapshot before, now;
        // The distance of 1 s makes each count a rate as well: 30 frames are 30 a second, 33.3 ms
        // apart.
        before.time = 20 * kSecond;
        now.time = 21 * kSecond;
        row.fill(before, now);
        const CallStats c = diff_snapshots(before, now);
        // Cast to int so that a mismatch prints as plain numbers.
        EXPECT_EQ(static_cast<int>(c.quality.grade), static_cast<int>(row.grade));
        EXPECT_EQ(c.quality.reason, row.reason);
    }
}

// encode_time is a total over the frames, so rows write it as frames times µs per frame. 30 *
// 20'000 over 30 frames is 20 ms each, between the 16.7 ms half spacing and the full 33.3 ms,
// hence fair. In the row with 15 frames encoded the mean is 20 ms too, and only the source's 30
// pictures make it fair; at 15 a second the half spacing would be 33.3 ms.
TEST(GradeTest, OwnVideoPublication) {
    check({
        {"30 pictures, 3 skipped: exactly a tenth is only fair",
         [](auto&, auto& n) { camera_sent(n, {.captured = 30, .skipped = 3, .frames = 27}); }, Grade::fair,
         "sent camera: pictures skipped"},
        {"30 pictures, 4 skipped: the encoder falls behind",
         [](auto&, auto& n) { camera_sent(n, {.captured = 30, .skipped = 4, .frames = 26}); }, Grade::poor,
         "sent camera: pictures skipped: the encoder falls behind"},
        {"pictures skipped while the source gave none",
         [](auto& b, auto& n) {
             // captured stands at 30 in both snapshots, so the interval has 0 source pictures and
             // 2 skipped ones. The rule for falling behind needs source pictures, which leaves the
             // fair one.
             camera_sent(b, {.captured = 30, .frames = 30});
             camera_sent(n, {.captured = 30, .skipped = 2, .frames = 30});
         },
         Grade::fair, "sent camera: pictures skipped"},
        {"20 ms per frame at 30 frames a second is near the limit",
         [](auto&, auto& n) { camera_sent(n, {.captured = 30, .frames = 30, .encode_time = 30 * 20'000}); },
         Grade::fair, "sent camera: the encoder near its limit"},
        {"16 ms per frame at 30 frames a second is fine",
         [](auto&, auto& n) { camera_sent(n, {.captured = 30, .frames = 30, .encode_time = 30 * 16'000}); },
         Grade::good, ""},
        {"40 ms per frame at 30 frames a second is slower than they come",
         [](auto&, auto& n) { camera_sent(n, {.captured = 30, .frames = 30, .encode_time = 30 * 40'000}); },
         Grade::poor, "sent camera: the encoder slower than the frames come"},
        {"the source's rate counts when fewer frames were encoded",
         [](auto&, auto& n) { camera_sent(n, {.captured = 30, .frames = 15, .encode_time = 15 * 20'000}); },
         Grade::fair, "sent camera: the encoder near its limit"},
        {"frames dropped by a full path",
         [](auto& b, auto& n) {
             // resets goes from 4 to 5, and that rise of one is what the rule for dropped frames
             // sees.
             camera_sent(b, {.frames = 10}, {.resets = 4});
             camera_sent(n, {.frames = 40}, {.resets = 5});
         },
         Grade::poor, "sent camera: frames dropped: the path is full"},
        {"viewers waiting for a key frame are no drop",
         [](auto& b, auto& n) {
             // waiting rises by 5 and the item must stay good, so this counter may not be added to
             // the dropped frames.
             camera_sent(b, {.frames = 10}, {.waiting = 4});
             camera_sent(n, {.frames = 40}, {.waiting = 9});
         },
         Grade::good, ""},
        {"the encoder failed",
         [](auto& b, auto& n) {
             camera_sent(b, {.frames = 10, .failed = 1});
             camera_sent(n, {.frames = 40, .failed = 2});
         },
         Grade::poor, "sent camera: the encoder failed"},
        {"failures before the interval are old news",
         [](auto& b, auto& n) {
             // The total is 2 on both sides, so nothing rose and the failure rule stays quiet.
             camera_sent(b, {.frames = 10, .failed = 2});
             camera_sent(n, {.frames = 40, .failed = 2});
         },
         Grade::good, ""},
        {"a restarted publisher's failures count from zero",
         [](auto& b, auto& n) {
             // The totals go down, frames from 100 to 30 and failures from 5 to 1. The lower total
             // is then taken as the interval's own count, so its one failure grades the item poor.
             camera_sent(b, {.frames = 100, .failed = 5});
             camera_sent(n, {.frames = 30, .failed = 1});
         },
         Grade::poor, "sent camera: the encoder failed"},
        {"the first serious rule names the trouble",
         [](auto& b, auto& n) {
             // Three serious rules hold at once: a reset, a failure, and 9 of 30 pictures skipped
             // where a tenth is 3. grade_video_sender asks about drops first, so that reason
             // stays.
             camera_sent(b, {.frames = 10, .failed = 1}, {.resets = 1});
             camera_sent(n, {.captured = 30, .skipped = 9, .frames = 31, .failed = 2}, {.resets = 2});
         },
         Grade::poor, "sent camera: frames dropped: the path is full"},
        {"a bitrate cut",
         [](auto& b, auto& n) {
             camera_sent(b, {.frames = 10}, {.rate_decreases = 1});
             camera_sent(n, {.frames = 40}, {.rate_decreases = 2});
         },
         Grade::fair, "sent camera: bitrate cut to the path"},
        {"a milder rule does not rename a fair item",
         [](auto& b, auto& n) {
             // 1 of 30 skipped is under a tenth and gives fair. The bitrate rule runs last and
             // finds the item already graded.
             camera_sent(b, {.frames = 10}, {.rate_decreases = 1});
             camera_sent(n, {.captured = 30, .skipped = 1, .frames = 39}, {.rate_decreases = 2});
         },
         Grade::fair, "sent camera: pictures skipped"},
    });
}

// A sound publication has only serious rules, so no row here expects fair. AudioSenderFacts
// carries no encoding time, so encode_us in the last row has no rule to reach.
TEST(GradeTest, OwnSoundPublication) {
    check({
        {"sound dropped before the encoder",
         [](auto&, auto& n) { voice_sent(n, {.blocks = 50, .dropped = 1, .frames = 49}); }, Grade::poor,
         "sent voice: sound dropped: the encoder falls behind"},
        {"the encoder failed",
         [](auto& b, auto& n) {
             voice_sent(b, {.frames = 10, .failures = 3});
             voice_sent(n, {.frames = 60, .failures = 4});
         },
         Grade::poor, "sent voice: the encoder failed"},
        {"all well", [](auto&, auto& n) { voice_sent(n, {.blocks = 50, .frames = 50, .encode_us = 50 * 900}); },
         Grade::good, ""},
    });
}

// Mind which dropped is meant. The stream's skipped and discarded and the player's dropped all
// count as dropped frames and are poor, while the stream's own dropped stands for late frames and
// is only fair.
TEST(GradeTest, ReceivedVideo) {
    check({
        {"frames lost", [](auto&, auto& n) { camera_of(n, 0xab, {.received = 30}, {.lost = 1}); }, Grade::poor,
         "camera abababab: frames lost"},
        {"frames the session skipped",
         [](auto&, auto& n) { camera_of(n, 0xab, {.received = 30}, {.skipped = 1}); }, Grade::poor,
         "camera abababab: frames dropped"},
        {"frames the session discarded",
         [](auto&, auto& n) { camera_of(n, 0xab, {.received = 30}, {.discarded = 1}); }, Grade::poor,
         "camera abababab: frames dropped"},
        {"frames the player dropped", [](auto&, auto& n) { camera_of(n, 0xab, {.received = 30, .dropped = 2}); },
         Grade::poor, "camera abababab: frames dropped"},
        {"frames it has no key for",
         [](auto&, auto& n) { camera_of(n, 0xab, {.received = 30}, {.frames_unopened = 1}); }, Grade::poor,
         "camera abababab: frames it has no key for"},
        {"frames failed to decode",
         [](auto& b, auto& n) {
             camera_of(b, 0xab, {.received = 10, .failed = 1});
             camera_of(n, 0xab, {.received = 40, .failed = 2});
         },
         Grade::poor, "camera abababab: frames failed to decode"},
        {"the decoder slower than frames come",
         [](auto&, auto& n) { camera_of(n, 0xab, {.received = 30, .decode_time = 30 * 40'000}); }, Grade::poor,
         "camera abababab: the decoder slower than the frames come"},
        {"the decoder near its limit",
         [](auto&, auto& n) { camera_of(n, 0xab, {.received = 30, .decode_time = 30 * 20'000}); }, Grade::fair,
         "camera abababab: the decoder near its limit"},
        {"the session's late frames", [](auto&, auto& n) { camera_of(n, 0xab, {.received = 30}, {.dropped = 1}); },
         Grade::fair, "camera abababab: frames came late"},
        {"lost outranks late",
         [](auto&, auto& n) { camera_of(n, 0xab, {.received = 30}, {.dropped = 1, .lost = 1}); }, Grade::poor,
         "camera abababab: frames lost"},
        {"the watched share",
         [](auto&, auto& n) {
             // The watched share is a single sample beside the cameras, so its label is "pictures"
             // with no id, although the sample names a peer.
             n.pictures = VideoReceiverSample{.peer = peer(2), .player = {.received = 30}, .stream = {.lost = 3}};
         },
         Grade::poor, "pictures: frames lost"},
    });
}

// concealed_us is measured against the interval: 20,000 µs of 1 s is exactly 2 % and fair, one µs
// more is poor. dry_us feeds the silence rule, which reads a current length instead of a rise.
TEST(GradeTest, ReceivedSound) {
    // The rows capture this local lambda by reference, which holds because check() runs them
    // before the test returns.
    const auto voice = [](StatsSnapshot& s, AudioPlayerStats a) { s.voices[peer(0x66)] = a; };
    check({
        {"frames failed to decode",
         [&](auto& b, auto& n) {
             voice(b, {.frames = 10, .decode_failures = 1});
             voice(n, {.frames = 60, .decode_failures = 2});
         },
         Grade::poor, "voice 66666666: frames failed to decode"},
        {"exactly 2 % made up is only some",
         [&](auto&, auto& n) { voice(n, {.frames = 50, .concealed_us = 20'000}); }, Grade::fair,
         "voice 66666666: some sound made up"},
        {"over 2 % made up", [&](auto&, auto& n) { voice(n, {.frames = 50, .concealed_us = 20'001}); }, Grade::poor,
         "voice 66666666: sound made up for frames that never came"},
        {"5 % made up", [&](auto&, auto& n) { voice(n, {.frames = 50, .concealed_us = 50'000}); }, Grade::poor,
         "voice 66666666: sound made up for frames that never came"},
        {"made up before the interval is old news",
         [&](auto& b, auto& n) {
             // Equal totals leave 0 µs for the interval; read as a whole, 50,000 µs would be 5 %
             // and poor.
             voice(b, {.frames = 10, .concealed_us = 50'000});
             voice(n, {.frames = 60, .concealed_us = 50'000});
         },
         Grade::good, ""},
        {"exactly a second without sound",
         [&](auto&, auto& n) { voice(n, {.frames = 50, .buffer = {.dry_us = 1'000'000}}); }, Grade::good, ""},
        {"over a second without sound",
         [&](auto&, auto& n) { voice(n, {.frames = 50, .buffer = {.dry_us = 1'000'001}}); }, Grade::poor,
         "voice 66666666: no sound came for over a second"},
        {"the watched share's sound",
         [](auto&, auto& n) { n.sound = AudioPlayerStats{.frames = 50, .buffer = {.dry_us = 3'000'000}}; },
         Grade::poor, "sound: no sound came for over a second"},
    });
}

// Loss is lost over delivered and lost together: 2 of 100 is exactly 0.02 and still good. The
// queue's time is queued bytes times 8 over the bandwidth in bits per second, so 12,500 at
// 1,000,000 is 100,000 µs and good, while 12,501 is 100,008 µs and fair.
TEST(GradeTest, FeedInStepAndPaths) {
    check({
        {"feed frames lost", [](auto&, auto& n) { n.feed = DataPlayerStats{.received = 9, .lost = 1}; }, Grade::poor,
         "feed: frames lost"},
        {"feed output failed",
         [](auto& b, auto& n) {
             b.feed = DataPlayerStats{.received = 9, .write_failures = 1};
             n.feed = DataPlayerStats{.received = 19, .write_failures = 2};
         },
         Grade::poor, "feed: the output failed"},
        {"feed frames late", [](auto&, auto& n) { n.feed = DataPlayerStats{.received = 9, .late = 1}; }, Grade::fair,
         "feed: frames came late"},
        {"every distance exactly 100 ms", [](auto&, auto& n) { n.sync.skew = all_at(100'000, 20); }, Grade::good, ""},
        {"every distance 100.001 ms", [](auto&, auto& n) { n.sync.skew = all_at(100'001, 20); }, Grade::fair,
         "in step: sound and pictures apart"},
        {"distances recorded before the interval",
         [](auto& b, auto& n) { b.sync.skew = n.sync.skew = all_at(300'000, 20); }, Grade::good, ""},
        {"expired frames outrank loss",
         [](auto&, auto& n) { path_to(n, 0xcd, {.delivered = 97, .lost = 3, .live_expired = 1}); }, Grade::poor,
         "path to cdcdcdcd: frames expired: the path carries less than is sent"},
        {"3 % loss and a 150 ms queue",
         [](auto&, auto& n) {
             // 3 of 100 lost and 18,750 bytes, or 150 ms, are both fair. grade_path asks about
             // loss before the queue, so the loss is named.
             path_to(n, 0xcd, {.bandwidth = 1'000'000, .queued = 18'750, .delivered = 97, .lost = 3});
         },
         Grade::fair, "path to cdcdcdcd: the path loses packets"},
        {"exactly 2 % loss", [](auto&, auto& n) { path_to(n, 0xcd, {.delivered = 98, .lost = 2}); }, Grade::good, ""},
        {"exactly a 100 ms queue",
         [](auto&, auto& n) { path_to(n, 0xcd, {.bandwidth = 1'000'000, .queued = 12'500}); }, Grade::good, ""},
        {"a queue just over 100 ms",
         [](auto&, auto& n) { path_to(n, 0xcd, {.bandwidth = 1'000'000, .queued = 12'501}); }, Grade::fair,
         "path to cdcdcdcd: a queue builds up"},
    });
}

// raise() takes only a strictly worse grade, so between equals the item raised first wins. These
// rows therefore pin the order in which items are raised: own publications before cameras, cameras
// by id, voices before paths.
TEST(GradeTest, TheCallNamesItsFirstWorstItem) {
    check({
        {"a poor sender before a poor camera",
         [](auto&, auto& n) {
             voice_sent(n, {.dropped = 1});
             camera_of(n, 0x01, {.received = 30}, {.lost = 1});
         },
         Grade::poor, "sent voice: sound dropped: the encoder falls behind"},
        {"a fair sender before a poor camera",
         [](auto& b, auto& n) {
             // The sender comes first but is only fair, so the poor camera after it takes over
             // both grade and reason.
             camera_sent(b, {.frames = 10}, {.rate_decreases = 1});
             camera_sent(n, {.frames = 40}, {.rate_decreases = 2});
             camera_of(n, 0x01, {.received = 30}, {.lost = 1});
         },
         Grade::poor, "camera 01010101: frames lost"},
        {"two poor cameras, in id order",
         [](auto&, auto& n) {
             // Added with the higher id first, so the expected name can only come from ordering by
             // id. The two cameras have different troubles, which also ties the reason to the
             // right one.
             camera_of(n, 0x02, {.received = 30}, {.frames_unopened = 1});
             camera_of(n, 0x01, {.received = 30}, {.lost = 1});
         },
         Grade::poor, "camera 01010101: frames lost"},
        {"a fair path after a fair voice",
         [](auto&, auto& n) {
             // 1 µs is enough for fair, being above 0 and far below 2 %. Loss has no serious
             // level, so even 10 % is fair and cannot displace the voice.
             n.voices[peer(0x66)] = AudioPlayerStats{.frames = 50, .concealed_us = 1};
             path_to(n, 0xcd, {.delivered = 90, .lost = 10});
         },
         Grade::fair, "voice 66666666: some sound made up"},
    });
}

// Direct calls allow inputs such as an interval of 0 s or a negative mean, which passes the check
// for zero but lies below both limits. 120 frames in 2 s come 16.7 ms apart, so 10 ms is over the
// 8.3 ms half and 17 ms over the whole.
TEST(GradeTest, CodecSpeedNeedsFramesAndTime) {
    struct Case {
        const char* name;
        int64_t mean;
        uint64_t frames;
        double seconds;
        Grade grade;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"no frames", 50'000, 0, 1.0, Grade::good, ""},
        {"no time spent", 0, 30, 1.0, Grade::good, ""},
        {"no interval: frames come infinitely far apart", 50'000, 30, 0.0, Grade::good, ""},
        {"a negative mean is never slow", -50'000, 30, 1.0, Grade::good, ""},
        {"at 60 frames a second, 10 ms is near", 10'000, 120, 2.0, Grade::fair, "the decoder near its limit"},
        {"at 60 frames a second, 17 ms is slow", 17'000, 120, 2.0, Grade::poor, "the decoder slower than the frames come"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Quality q;
        check_codec_speed(q, row.mean, row.frames, row.seconds, "the decoder");
        EXPECT_EQ(static_cast<int>(q.grade), static_cast<int>(row.grade));
        EXPECT_EQ(q.reason, row.reason);
    }
    // 40 ms is over the 33.3 ms spacing, so the check does reach poor(), which must leave an
    // already poor item alone.
    Quality poor;
    poor.poor("frames lost");
    check_codec_speed(poor, 40'000, 30, 1.0, "the decoder");
    EXPECT_EQ(poor.reason, "frames lost") << "a later serious rule keeps the first reason";
}

TEST(GradeTest, GradeNames) {
    // 3 and 255 match no enumerator, but the enum's fixed underlying type makes the cast valid,
    // and both fall to the default name.
    const std::vector<std::pair<uint8_t, std::string_view>> cases = {
        {0, "good"}, {1, "fair"}, {2, "poor"}, {3, "good"}, {255, "good"}};
    // int{value} makes the message show a number; a uint8_t would be streamed as a character.
    for (const auto& [value, name] : cases) EXPECT_EQ(grade_name(static_cast<Grade>(value)), name) << int{value};
}

}  // namespace
}  // namespace tolvenbridge
