/*
 * Checks, on snapshots filled by hand, the arithmetic that turns two sets of running counters into
 * the figures of one interval, and how a snapshot is gathered from a call. Small builders make
 * samples with a few counters set; a test puts them into a snapshot before and a snapshot now,
 * gives both to diff_snapshots and reads the report. The large table settles when earlier counters
 * are subtracted and when an item is counted from zero. Times are in microseconds, and byte
 * counters come out as bits per second. No real call runs here: the last test hands take_snapshot
 * a fake with the same accessors.
 */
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

// Snapshot times count microseconds. With one second between two snapshots, the rise of a counter
// equals its rate per second.
constexpr int64_t kSecond = 1'000'000;

// Everything but the time keeps its default, so a report made from it holds only what the test
// adds.
StatsSnapshot at(int64_t time) {
    StatsSnapshot s;
    s.time = time;
    return s;
}

// Slot 3, the same as the voice builder below, so one of each can stand for a slot whose kind
// changed between two snapshots.
PublicationSample camera(VideoPublisherStats v, OutgoingStreamStats stream = {}) {
    return PublicationSample{.slot = 3, .name = "camera", .sender = v, .stream = stream};
}

// The stream part keeps its defaults, so the bitrate expected of a voice comes from the
// publisher's own bytes.
PublicationSample voice(AudioPublisherStats a) { return PublicationSample{.slot = 3, .name = "voice", .sender = a}; }

// Shown equals received, so a frame rate comes out the same whichever of the two is used. The
// bytes belong to the stream and not to the player, so they can go on rising while the player's
// counters start again from zero.
VideoReceiverSample pictures_of(uint8_t who, uint64_t received, uint64_t bytes) {
    VideoReceiverSample s;
    s.peer = peer(who);
    s.player.received = received;
    s.player.shown = received;
    s.stream.bytes_received = bytes;
    return s;
}

// Marked established, as a path in a real snapshot would be. Loss is a share of both counters:
// lost over delivered plus lost.
PathSample path_of(uint8_t who, uint64_t delivered, uint64_t lost) {
    PathSample s;
    s.peer = peer(who);
    s.path.established = true;
    s.path.delivered = delivered;
    s.path.lost = lost;
    return s;
}

// Each row: what was there a second ago and what is there now, and the one
// figure that tells whether the earlier counters were used.
struct RestartCase {
    const char* name;
    // An item put only into now is new in the interval; one put only into before has gone.
    std::function<void(StatsSnapshot& before, StatsSnapshot& now)> fill;
    std::function<double(const CallStats&)> figure;
    // Compared as a double, so a plain count such as dropped is cast to share the column with the
    // rates.
    double expected;
};

TEST(DiffSnapshotsTest, MeasuresAReplacedItemFromZero) {
    // Over one second, 250'000 bytes give 250'000 * 8 = 2'000'000 bits per second, the value
    // expected by the rows that use this.
    const auto sent_bitrate = [](const CallStats& c) { return c.senders.at(0).bitrate; };
    const std::vector<RestartCase> cases = {
        {"a publisher running on is measured from its previous counters",
         [](auto& b, auto& n) {
             // Frames rise from 300 to 330, so the earlier bytes are subtracted and 250'000
             // remain. Counted from zero, the bitrate would read 82'000'000.
             b.publications.push_back(camera({.frames = 300, .bytes = 10'000'000}));
             n.publications.push_back(camera({.frames = 330, .bytes = 10'250'000}));
         },
         sent_bitrate, 2'000'000},
        {"a publisher restarted in the same slot (frames went back) is measured from zero",
         [](auto& b, auto& n) {
             // Frames fell from 300 to 30, which marks a new publisher. Subtracting would take
             // 10'000'000 bytes from 250'000.
             b.publications.push_back(camera({.frames = 300, .bytes = 10'000'000}));
             n.publications.push_back(camera({.frames = 30, .bytes = 250'000}));
         },
         sent_bitrate, 2'000'000},
        {"a slot that changed from video to sound is measured from zero",
         [](auto& b, auto& n) {
             // Frames rise here, from 10 to 50, so the counter alone would not show the change;
             // the different kind of sender has to.
             b.publications.push_back(camera({.frames = 10, .bytes = 10'000'000}));
             n.publications.push_back(voice({.frames = 50, .bytes = 250'000}));
         },
         sent_bitrate, 2'000'000},
        {"a publication new in this interval is measured from zero",
         [](auto&, auto& n) { n.publications.push_back(voice({.frames = 50, .bytes = 250'000})); }, sent_bitrate,
         2'000'000},
        {"the restarted publisher's stream drops count from zero too",
         [](auto& b, auto& n) {
             // The stream's resets follow what the publisher's frames decided: 2 are reported,
             // where 2 - 7 would be no count at all.
             b.publications.push_back(camera({.frames = 300}, {.resets = 7}));
             n.publications.push_back(camera({.frames = 30}, {.resets = 2}));
         },
         [](const CallStats& c) { return static_cast<double>(c.senders.at(0).dropped); }, 2},
        {"the same sharer is measured from its previous counters",
         [](auto& b, auto& n) {
             b.pictures = pictures_of(1, 100, 1'000'000);
             n.pictures = pictures_of(1, 160, 1'250'000);
         },
         [](const CallStats& c) { return c.pictures->bitrate; }, 2'000'000},
        {"a share that switched to another sharer is measured from zero though its counters are higher",
         [](auto& b, auto& n) {
             // Received rises from 100 to 500, so only the peer tells the two sharers apart. From
             // zero the rate is 1'250'000 * 8 = 10'000'000; subtracting the first sharer's bytes
             // would give 2'000'000.
             b.pictures = pictures_of(1, 100, 1'000'000);
             n.pictures = pictures_of(2, 500, 1'250'000);
         },
         [](const CallStats& c) { return c.pictures->bitrate; }, 10'000'000},
        {"the same sharer whose player was made again (received went back) is measured from zero",
         [](auto& b, auto& n) {
             // The bytes rose while received fell from 100 to 50, so the player's counter decides.
             // The frame rate is then 50 in one second, not 50 - 100.
             b.pictures = pictures_of(1, 100, 1'000'000);
             n.pictures = pictures_of(1, 50, 1'250'000);
         },
         [](const CallStats& c) { return c.pictures->frame_rate; }, 50},
        {"a camera whose player was made again is measured from zero",
         [](auto& b, auto& n) {
             b.cameras[peer(4)] = pictures_of(4, 100, 1'000'000);
             n.cameras[peer(4)] = pictures_of(4, 30, 250'000);
         },
         [](const CallStats& c) { return c.cameras.at(0).bitrate; }, 2'000'000},
        {"a camera is compared with the same member's camera",
         [](auto& b, auto& n) {
             // Member 4 is gone by the second snapshot, so member 5 becomes the first camera. Its
             // own counters give 40 - 10 = 30; matching by position would set 40 against member
             // 4's 100.
             b.cameras[peer(4)] = pictures_of(4, 100, 1'000'000);
             b.cameras[peer(5)] = pictures_of(5, 10, 0);
             n.cameras[peer(5)] = pictures_of(5, 40, 250'000);
         },
         [](const CallStats& c) { return c.cameras.at(0).frame_rate; }, 30},
        {"a sound player made again is measured from zero",
         [](auto& b, auto& n) {
             b.sound = AudioPlayerStats{.frames = 500, .buffer = {.played = 500}};
             n.sound = AudioPlayerStats{.frames = 50, .buffer = {.played = 50}};
         },
         [](const CallStats& c) { return c.sound->frame_rate; }, 50},
        {"a voice is compared with the same member's voice",
         [](auto& b, auto& n) {
             // Both counters rise by 50. From zero they would give 550 or 500, so 50 shows that
             // the earlier sample of member 6 was found.
             b.voices[peer(6)] = AudioPlayerStats{.frames = 500, .buffer = {.played = 450}};
             n.voices[peer(6)] = AudioPlayerStats{.frames = 550, .buffer = {.played = 500}};
         },
         [](const CallStats& c) { return c.voices.at(0).frame_rate; }, 50},
        {"a feed player made again is measured from zero",
         [](auto& b, auto& n) {
             // Received fell from 900 to 100, so all 125'000 bytes belong to this interval:
             // 125'000 * 8 = 1'000'000.
             b.feed = DataPlayerStats{.received = 900, .bytes = 9'000'000};
             n.feed = DataPlayerStats{.received = 100, .bytes = 125'000};
         },
         [](const CallStats& c) { return c.feed->bitrate; }, 1'000'000},
        {"a path is compared with its previous counters",
         [](auto& b, auto& n) {
             // In the interval 9'000 were delivered and 1'000 lost, so loss is 1'000 / 10'000 =
             // 0.1. Over the whole life of the path it would be 1'001'000 / 2'010'000, close to
             // one half.
             b.paths.push_back(path_of(7, 1'000'000, 1'000'000));
             n.paths.push_back(path_of(7, 1'009'000, 1'001'000));
         },
         [](const CallStats& c) { return c.paths.at(0).loss; }, 0.1},
        {"a path whose delivered counter went back is measured from zero",
         [](auto& b, auto& n) {
             // From zero, 1'000 lost beside 3'000 delivered is 1'000 / 4'000 = 0.25.
             b.paths.push_back(path_of(7, 1'000'000, 1'000'000));
             n.paths.push_back(path_of(7, 3'000, 1'000));
         },
         [](const CallStats& c) { return c.paths.at(0).loss; }, 0.25},
        {"a path is compared with the same peer's path, not the one in its place",
         [](auto& b, auto& n) {
             // Peer 8 stands first before and is gone now, so peer 7 moves up from second place.
             // Compared by position, it would be set against 500 delivered and none lost, and loss
             // would come out near 0.5.
             b.paths.push_back(path_of(8, 500, 0));
             b.paths.push_back(path_of(7, 1'000'000, 1'000'000));
             n.paths.push_back(path_of(7, 1'009'000, 1'001'000));
         },
         [](const CallStats& c) { return c.paths.at(0).loss; }, 0.1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The earlier time is not zero, so an interval taken from the later time alone would show
        // as wrong figures.
        StatsSnapshot before = at(5 * kSecond), now = at(6 * kSecond);
        row.fill(before, now);
        EXPECT_DOUBLE_EQ(row.figure(diff_snapshots(before, now)), row.expected);
    }
}

TEST(DiffSnapshotsTest, TurnsCountersIntoTheIntervalsFigures) {
    // Two seconds rather than one, so a rate that was not divided by the interval would differ
    // from the expected figure.
    StatsSnapshot before = at(10 * kSecond), now = at(12 * kSecond);  // two seconds
    before.publications.push_back(PublicationSample{
        .slot = 1,
        .name = "screen",
        .sender = VideoPublisherStats{.captured = 100, .skipped = 4, .frames = 90, .key_frames = 2, .bytes = 1'000'000,
                                      .encode_time = 90'000, .scaled = 5},
        .stream = {.viewers = 1, .resets = 3, .bitrate = 1'000'000, .rate_decreases = 1}});
    // The rises are 120 captured, 110 frames and 500'000 bytes: 60 and 55 per second, and 500'000
    // * 8 / 2 = 2'000'000 bits per second. Viewers, the stream's bitrate, the lines and the
    // encoder's name are states, not counters, and are taken from this later sample as they stand.
    now.publications.push_back(PublicationSample{
        .slot = 1,
        .name = "screen",
        .sender = VideoPublisherStats{.captured = 220, .skipped = 6, .frames = 200, .key_frames = 3, .bytes = 1'500'000,
                                      .encode_time = 200'000, .width = 1920, .height = 1080, .lines = 1080,
                                      .scaled = 5, .encoder = "h264_nvenc", .gpu_pictures = true},
        .stream = {.viewers = 3, .resets = 3, .bitrate = 2'500'000, .rate_decreases = 1},
        .relayed_viewers = 1});
    before.publications.push_back(
        PublicationSample{.slot = 4, .name = "voice", .sender = AudioPublisherStats{.blocks = 100, .frames = 100}});
    // 200 blocks and 100 frames over two seconds give 100 and 50 per second. The 40'000 bytes give
    // 40'000 * 8 / 2 = 160'000, and 30'000 microseconds over 100 frames a mean of 300.
    now.publications.push_back(PublicationSample{
        .slot = 4,
        .name = "voice",
        .sender = AudioPublisherStats{.blocks = 300, .dropped = 0, .frames = 200, .bytes = 40'000, .encode_us = 30'000,
                                      .encoder = "opus"},
        .stream = {.viewers = 2}});

    VideoReceiverSample cam_before, cam_now;
    cam_before.peer = cam_now.peer = peer(0xab);
    cam_before.player = {.received = 100, .shown = 95, .dropped = 1, .decode_time = 100'000};
    // Lost and frames_unopened are 1 both here and later, so the report must show 0 for lost and
    // no_key and not the running totals.
    cam_before.stream = {.bytes_received = 500'000, .dropped = 2, .skipped = 1, .discarded = 1, .lost = 1,
                         .forward_bytes = 0, .frames_sealed = 100, .frames_unopened = 1};
    cam_now.player = {.received = 160, .shown = 155, .dropped = 2, .decode_time = 220'000, .delay = 80'000,
                      .width = 640, .height = 480, .decoder = "h264"};
    // Five pictures, at 0 to 132'000, leave four gaps of 33'000: the count of 4 and the maximum
    // expected below.
    for (int64_t t = 0; t <= 4 * 33'000; t += 33'000) cam_now.player.intervals.add(t);
    // The rises here are 3 dropped, 2 skipped and 1 discarded; with the 1 dropped by the player,
    // the report's dropped is 2 + 1 + 1 = 4. The 250'000 bytes passed on make 1'000'000 bits per
    // second over the two seconds.
    cam_now.stream = {.bytes_received = 750'000, .dropped = 5, .skipped = 3, .discarded = 2, .lost = 1,
                      .forward_count = 2, .forward_bytes = 250'000, .frames_sealed = 160, .frames_unopened = 1};
    before.cameras[cam_before.peer] = cam_before;
    now.cameras[cam_now.peer] = cam_now;

    // There is no earlier sample of this path, so it counts from zero. The queue is the time its
    // bytes need at the estimated bandwidth: 50'000 * 8 / 8'000'000 s is 50'000 microseconds.
    // Repair is 25'000 * 8 / 2 = 100'000 bits per second.
    PathSample path_now = path_of(0xcd, 2'000'000, 0);
    path_now.path.smoothed_rtt_us = 25'000;
    path_now.path.bandwidth = 8'000'000;
    path_now.path.queued = 50'000;
    path_now.path.live_expired = 4;
    path_now.path.repair = 25'000;
    // An estimate made while the sender had too little to send is only a lower bound, so
    // bandwidth_exact is expected to be false.
    path_now.path.app_limited = true;
    now.paths.push_back(path_now);
    now.relayed.push_back(peer(0xcd));
    now.sync.remote_value = 180'000;

    const CallStats c = diff_snapshots(before, now);
    EXPECT_EQ(c.interval, 2 * kSecond);

    ASSERT_EQ(c.senders.size(), 2u);
    const SenderReport& screen = c.senders[0];
    EXPECT_EQ(screen.kind, 1);
    EXPECT_EQ(screen.encoder, "h264_nvenc");
    EXPECT_TRUE(screen.gpu);
    EXPECT_EQ(screen.line_limit, 1080u);
    EXPECT_FALSE(screen.cpu_scaled) << "the scaled counter did not rise";
    EXPECT_DOUBLE_EQ(screen.source_rate, 60);
    EXPECT_DOUBLE_EQ(screen.frame_rate, 55);
    EXPECT_DOUBLE_EQ(screen.bitrate, 2'000'000);
    EXPECT_EQ(screen.aim, 2'500'000u);
    EXPECT_EQ(screen.encode_time, 1000) << "110 ms over 110 frames";
    EXPECT_EQ(screen.skipped, 2u);
    EXPECT_EQ(screen.keyframes, 1u);
    EXPECT_EQ(screen.dropped, 0u);
    EXPECT_EQ(screen.viewers, 3u);
    EXPECT_EQ(screen.relayed_viewers, 1u);
    const SenderReport& v = c.senders[1];
    EXPECT_EQ(v.kind, 2);
    EXPECT_EQ(v.encoder, "opus");
    EXPECT_DOUBLE_EQ(v.source_rate, 100);
    EXPECT_DOUBLE_EQ(v.frame_rate, 50);
    EXPECT_DOUBLE_EQ(v.bitrate, 160'000);
    EXPECT_EQ(v.encode_time, 300);
    EXPECT_EQ(v.aim, 0u);
    EXPECT_EQ(v.viewers, 2u);

    ASSERT_EQ(c.cameras.size(), 1u);
    const VideoReceiverReport& cam = c.cameras[0];
    EXPECT_EQ(cam.peer, peer(0xab));
    EXPECT_DOUBLE_EQ(cam.frame_rate, 30);
    EXPECT_DOUBLE_EQ(cam.bitrate, 1'000'000);
    EXPECT_EQ(cam.decode_time, 2000);
    EXPECT_EQ(cam.frame_times.intervals().count(), 4u);
    EXPECT_EQ(cam.frame_times.intervals().max(), 33'000);
    EXPECT_EQ(cam.lost, 0u);
    EXPECT_EQ(cam.late, 3u) << "the session's dropped are the late ones";
    EXPECT_EQ(cam.dropped, 4u) << "skipped, discarded and the player's drops";
    EXPECT_EQ(cam.no_key, 0u);
    EXPECT_EQ(cam.buffer, 80'000);
    EXPECT_EQ(cam.passing_on, 2u);
    EXPECT_DOUBLE_EQ(cam.passing_on_bitrate, 1'000'000);
    EXPECT_TRUE(cam.sealed);

    ASSERT_EQ(c.paths.size(), 1u);
    const PathReport& p = c.paths[0];
    EXPECT_EQ(p.round_trip, 25'000u);
    EXPECT_EQ(p.bandwidth, 8'000'000u);
    EXPECT_FALSE(p.bandwidth_exact);
    EXPECT_EQ(p.queue, 50'000);
    EXPECT_DOUBLE_EQ(p.loss, 0);
    EXPECT_EQ(p.expired, 4u);
    EXPECT_DOUBLE_EQ(p.repair, 100'000);
    EXPECT_TRUE(p.relayed);

    EXPECT_EQ(c.together, 180'000);
    EXPECT_EQ(c.apart.count(), 0u);
    EXPECT_EQ(c.in_step.grade, Grade::good);
}

TEST(DiffSnapshotsTest, AZeroOrNegativeIntervalGivesNoRates) {
    // The later snapshot is taken at the same moment as the earlier one, then a second before it.
    // Dividing by such an interval would give infinite or negative rates, so 0 is expected
    // instead.
    for (int64_t later : {int64_t{5} * kSecond, int64_t{4} * kSecond}) {
        StatsSnapshot before = at(5 * kSecond), now = at(later);
        before.cpu_time = 1'000;
        now.cpu_time = 900'000;
        // The mean encode time divides by frames: (400 - 100) / (40 - 10) = 10, whatever the
        // interval is.
        before.publications.push_back(camera({.captured = 10, .frames = 10, .bytes = 100, .encode_time = 100}));
        now.publications.push_back(camera({.captured = 40, .frames = 40, .bytes = 5'000, .encode_time = 400}));
        const CallStats c = diff_snapshots(before, now);
        EXPECT_EQ(c.cpu, 0.0);
        EXPECT_EQ(c.senders.at(0).frame_rate, 0.0);
        EXPECT_EQ(c.senders.at(0).bitrate, 0.0);
        EXPECT_EQ(c.senders.at(0).encode_time, 10) << "a mean per frame needs no time";
    }
}

// A snapshot whose CPU time could not be read says nothing of the
// intervals on either side of it: counted as 0 it made the one before show
// a large negative share and the one after a share of centuries.
TEST(DiffSnapshotsTest, AnUnknownCpuTimeGivesNoShare) {
    struct Case {
        const char* name;
        std::optional<uint64_t> before, now;
        double cpu;
    };
    // The share is CPU time over wall time in percent: 500'000 of 1'000'000 microseconds is 50,
    // and 2'000'000 is 200, so it is not capped at one core.
    const std::vector<Case> cases = {
        {"both known", 40'000'000, 40'500'000, 50.0},
        {"two cores busy", 40'000'000, 42'000'000, 200.0},
        {"unknown now", 40'000'000, std::nullopt, 0.0},
        {"unknown before", std::nullopt, 40'500'000, 0.0},
        {"unknown at both ends", std::nullopt, std::nullopt, 0.0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        StatsSnapshot before = at(100 * kSecond), now = at(101 * kSecond);
        before.cpu_time = row.before;
        now.cpu_time = row.now;
        EXPECT_DOUBLE_EQ(diff_snapshots(before, now).cpu, row.cpu);
    }
}

TEST(DiffSnapshotsTest, PathQueueAndLossEdges) {
    struct Case {
        const char* name;
        uint64_t bandwidth, queued;
        int64_t queue;
    };
    // For the middle row, 1'000 bytes are 8'000 bits, and at 3'000'000 bits per second they need
    // 2'666.67 microseconds, cut to 2'666. In the last row the product does not fit 64 bits and
    // must not wrap round to a short queue.
    const std::vector<Case> cases = {
        {"no estimate gives no queue", 0, 1'000'000, 0},
        {"truncated toward zero", 3'000'000, 1'000, 2'666},
        {"a queue too long for the field reads as the longest", 1, UINT64_MAX, INT64_MAX},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        StatsSnapshot before = at(0), now = at(kSecond);
        // Delivered and lost are both zero, so loss would be 0 / 0 if it were simply divided.
        PathSample p = path_of(1, 0, 0);
        p.path.bandwidth = row.bandwidth;
        p.path.queued = row.queued;
        now.paths.push_back(p);
        const CallStats c = diff_snapshots(before, now);
        EXPECT_EQ(c.paths.at(0).queue, row.queue);
        EXPECT_EQ(c.paths.at(0).loss, 0.0) << "nothing carried, nothing lost";
    }
}

// Stands in for the call: what its statistics accessors give.
struct FakeCall {
    // Given back by peers() in just this order, which the snapshot's paths are checked against.
    std::vector<libkvel::PeerId> members;
    std::map<libkvel::PeerId, libkvel::PathStats, PeerOrder> paths;
    std::vector<libkvel::PeerId> through_relay;
    LipSyncStats sync;

    // The fixed results differ from one another: one publication, a sound of 3 frames, no
    // pictures. That shows whether each checked field was filled from its own accessor.
    std::vector<PublicationSample> publication_samples() { return {camera({.frames = 1})}; }
    std::optional<VideoReceiverSample> shared_video_sample() { return std::nullopt; }
    std::optional<AudioPlayerStats> shared_sound_stats() { return AudioPlayerStats{.frames = 3}; }
    std::map<libkvel::PeerId, VideoReceiverSample, PeerOrder> camera_samples() { return {}; }
    std::map<libkvel::PeerId, AudioPlayerStats, PeerOrder> voice_stats() { return {}; }
    std::optional<DataPlayerStats> feed_stats() { return std::nullopt; }
    LipSyncStats sync_stats() { return sync; }
    std::vector<libkvel::PeerId> peers() { return members; }
    // Empty for a peer the test gave no path, which is a different case from a path that exists
    // but is not established.
    std::optional<libkvel::PathStats> path_stats(const libkvel::PeerId& p) {
        auto it = paths.find(p);
        if (it == paths.end()) return std::nullopt;
        return it->second;
    }
    bool relayed(const libkvel::PeerId& p) {
        return std::find(through_relay.begin(), through_relay.end(), p) != through_relay.end();
    }
};

// Two of the four members remain: peer 1 has a path that is not established and peer 5 has none.
// The others stay as peers() listed them, 9 before 3, and are not sorted by id.
TEST(TakeSnapshotTest, KeepsOnlyEstablishedPathsInPeerOrder) {
    FakeCall call;
    call.members = {peer(9), peer(1), peer(5), peer(3)};
    call.paths[peer(9)] = {.established = true, .bandwidth = 9};
    call.paths[peer(1)] = {.established = false, .bandwidth = 1};  // not established
    call.paths[peer(3)] = {.established = true, .bandwidth = 3};  // peer(5) has none
    call.through_relay = {peer(1), peer(3), peer(5)};
    call.sync.remote_value = 70'000;

    const StatsSnapshot s = take_snapshot(call, 42);
    EXPECT_EQ(s.time, 42);
    // The time is the argument passed in, but the CPU time is read during the snapshot, so only
    // its presence can be checked.
    EXPECT_TRUE(s.cpu_time.has_value());
    ASSERT_EQ(s.paths.size(), 2u);
    EXPECT_EQ(s.paths[0].peer, peer(9));
    EXPECT_EQ(s.paths[1].peer, peer(3));
    EXPECT_EQ(s.paths[1].path.bandwidth, 3u);
    EXPECT_EQ(s.relayed, std::vector<libkvel::PeerId>{peer(3)}) << "relayed peers without a live path are left out";
    EXPECT_EQ(s.publications.size(), 1u);
    EXPECT_EQ(s.sound->frames, 3u);
    EXPECT_FALSE(s.pictures.has_value());
    EXPECT_EQ(s.sync.remote_value, 70'000);
}

}  // namespace
}  // namespace tolvenbridge
