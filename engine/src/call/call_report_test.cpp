/*
 * Checks the log and pane texts against values worked out by hand. Two cases pass busy_second, a
 * pair of snapshots run through diff_snapshots, to call_report and stats_table, so they cover the
 * differences and grades as well as the wording, and a mismatch there may come from either side.
 * The others fill a CallStats directly or call the small helpers, for edges such as an empty call,
 * the timed prefix and the cut of long lines.
 */
#include "engine/src/call/call_report.h"

#include "engine/src/media/media_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

// The cases name only the counters they move; g++ 12 warns of every field a
// designated initializer leaves to its default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tolvenbridge {
namespace {

using testing::peer;

// Stamps from 0 whose spacing alternates between the given intervals.
IntervalTracker spaced(std::vector<int64_t> pattern, int intervals) {
    // The first stamp opens no interval, so 60 intervals take 61 stamps: {16'000, 18'000} gives 0,
    // 16,000, 34,000 and so on, thirty gaps of each length. The pattern must not be empty, as the
    // index is taken modulo its size.
    IntervalTracker t;
    int64_t time = 0;
    t.add(time);
    for (int i = 0; i < intervals; ++i) t.add(time += pattern[static_cast<size_t>(i) % pattern.size()]);
    return t;
}

// One second of a call with one of every item, each figure chosen so the
// lines can be checked by hand.
CallStats busy_second() {
    // The snapshots lie 1,000,000 µs apart, so each difference is already a rate per second, and
    // 250,000 µs of CPU time makes 25%. An item set in now alone is measured from zero.
    StatsSnapshot before, now;
    before.time = 60'000'000;
    now.time = 61'000'000;
    before.cpu_time = 10'000'000;
    now.cpu_time = 10'250'000;

    // 500,000 bytes are 4,000,000 bits, shown as 4.00 Mbit/s beside the aim of 4.50; 60 * 4'500 µs
    // over 60 frames is 4.50 ms each.
    now.publications.push_back(PublicationSample{
        .slot = 1,
        .name = "screen",
        .sender = VideoPublisherStats{.captured = 60, .frames = 60, .key_frames = 1, .bytes = 500'000,
                                      .encode_time = 60 * 4'500, .width = 1920, .height = 1080,
                                      .encoder = "h264_nvenc", .gpu_pictures = true},
        .stream = {.viewers = 3, .bitrate = 4'500'000},
        .relayed_viewers = 1});
    // One skipped picture makes this sender fair. 62,500 bytes give 500.0 kbit/s, and the stream
    // sets no bitrate, so the aim is 0. The limit of 360 lines and the scaling show in the pane's
    // Size but not in the log line.
    now.publications.push_back(PublicationSample{
        .slot = 3,
        .name = "camera",
        .sender = VideoPublisherStats{.captured = 30, .skipped = 1, .frames = 29, .bytes = 62'500,
                                      .encode_time = 29 * 2'000, .width = 640, .height = 480, .lines = 360,
                                      .scaled = 3, .encoder = "libx264"},
        .stream = {.viewers = 2}});
    now.publications.push_back(PublicationSample{
        .slot = 4,
        .name = "voice",
        .sender = AudioPublisherStats{.blocks = 50, .frames = 50, .bytes = 8'000, .encode_us = 50 * 800,
                                      .encoder = "opus"},
        .stream = {.viewers = 2}});

    // With no earlier pictures, 60 sealed frames are growth from zero, hence "sealed". The 750,000
    // bytes received are 6.00 Mbit/s and the 250,000 forwarded are 2.00.
    now.pictures = VideoReceiverSample{
        .peer = peer(0x22),
        .player = {.received = 60, .shown = 60, .decode_time = 60 * 3'000, .delay = 120'000,
                   .intervals = spaced({16'000, 18'000}, 60), .width = 1920, .height = 1080, .decoder = "h264"},
        .stream = {.bytes_received = 750'000, .forward_count = 2, .forward_bytes = 250'000, .frames_sealed = 60}};

    before.cameras[peer(0xab)] = VideoReceiverSample{
        .peer = peer(0xab),
        .player = {.received = 100, .shown = 100, .decode_time = 100'000},
        .stream = {.bytes_received = 1'000'000, .frames_sealed = 100}};
    // Measured against the earlier sample: 28 shown, 30 received, 150,000 µs of decoding or 5.00
    // ms a frame, 62,500 bytes or 500.0 kbit/s. The stream's dropped count appears as late, and
    // frames_sealed standing still at 100 reads as not sealed.
    now.cameras[peer(0xab)] = VideoReceiverSample{
        .peer = peer(0xab),
        .player = {.received = 130, .shown = 128, .decode_time = 250'000, .delay = 40'000,
                   .intervals = spaced({33'000}, 30), .width = 640, .height = 480, .decoder = "h264"},
        .stream = {.bytes_received = 1'062'500, .dropped = 1, .lost = 2, .frames_sealed = 100}};

    before.sound = AudioPlayerStats{.frames = 500, .buffer = {.played = 500}};
    now.sound = AudioPlayerStats{.frames = 550, .buffer = {.played = 550}, .delay = 60'000, .target = 50'000,
                                 .decoder = "opus"};
    // The 30,000 µs concealed in one second make the voice poor; the lost and late counts are
    // printed but play no part in an audio grade.
    now.voices[peer(0x66)] = AudioPlayerStats{.frames = 50, .buffer = {.played = 50, .late = 2, .lost = 1},
                                              .repaired_us = 20'000, .concealed_us = 30'000, .delay = 80'000,
                                              .target = 60'000, .decoder = "opus"};
    now.feed = DataPlayerStats{.received = 100, .late = 3, .bytes = 125'000, .latency = 500'000};

    // Nineteen of the twenty distances are 20 ms, so the 95th percentile still falls among them
    // and the single 150 ms shows in the maximum alone.
    for (int i = 0; i < 19; ++i) now.sync.skew.add(20'000);
    now.sync.skew.add(150'000);
    now.sync.remote_value = 250'000;

    // Delivered grows by 99,000 with 1,000 lost, a loss of 1,000 / 100,000 or 1.0%. The 15,000
    // queued bytes take 10 ms at 12,000,000 bit/s, and 12,500 repair bytes make 100.0 kbit/s.
    const libkvel::PathStats straight_before{.established = true, .delivered = 1'000'000};
    before.paths.push_back(PathSample{.peer = peer(0xcd), .path = straight_before});
    const libkvel::PathStats straight{.established = true, .bandwidth = 12'000'000, .smoothed_rtt_us = 25'300,
                                      .queued = 15'000, .delivered = 1'099'000, .lost = 1'000, .repair = 12'500};
    now.paths.push_back(PathSample{.peer = peer(0xcd), .path = straight});
    // app_limited makes the bandwidth a lower bound, printed with ">=", and the two expired frames
    // make the path poor. The list in now.relayed, not the path's own figures, marks it as
    // relayed.
    const libkvel::PathStats relayed{.established = true, .bandwidth = 900'000, .smoothed_rtt_us = 80'000,
                                     .live_expired = 2, .app_limited = true};
    now.paths.push_back(PathSample{.peer = peer(0xef), .path = relayed});
    now.relayed.push_back(peer(0xef));
    return diff_snapshots(before, now);
}

// Camera abababab, voice 66666666 and path efefefef are all poor; the call's line names the
// camera, the first of them that diff_snapshots raises. Reordering the raises there would change
// the last line here.
TEST(CallReportTest, EveryItemsLine) {
    const std::vector<std::string> expected = {
        "sent screen     1920x1080 h264_nvenc (GPU)   60 fps (source  60)  4.00 Mbit/s (aim 4.50 Mbit/s)  encode  "
        "4.50 ms  viewers 3 (1 relayed)  skipped 0  keyframes 1  dropped 0  good",
        "sent camera     640x480 libx264   29 fps (source  30)  500.0 kbit/s (aim 0.0 kbit/s)  encode  2.00 ms  "
        "viewers 2  skipped 1  keyframes 0  dropped 0  fair: pictures skipped",
        "sent voice      opus   50 fps  64.0 kbit/s  encode  0.80 ms  viewers 2  dropped 0  good",
        "pictures        1920x1080 h264   60 fps  6.00 Mbit/s  decode  3.00 ms  frame  16.1 ms (p95  18.0, max  18.0, "
        "jitter  2.0)  buffer 120 ms  lost 0  late 0  dropped 0  passing on to 2 at 2.00 Mbit/s  sealed  good",
        "camera abababab 640x480 h264   28 fps  500.0 kbit/s  decode  5.00 ms  frame  33.0 ms (p95  33.0, max  33.0, "
        "jitter  0.0)  buffer  40 ms  lost 2  late 1  dropped 0  poor: frames lost",
        "sound           opus   50 fps  delay  60 ms (target  50)  lost 0  late 0  fec    0 ms  concealed    0 ms  good",
        "voice 66666666  opus   50 fps  delay  80 ms (target  60)  lost 1  late 2  fec   20 ms  concealed   30 ms  "
        "poor: sound made up for frames that never came",
        "feed            1.00 Mbit/s  lost 0  late 3  buffer 500 ms  fair: frames came late",
        "in step         20.5 ms apart (p95 20.5, max 150.0)",
        "together        every viewer at 250 ms",
        "path cdcdcdcd   rtt  25.3 ms  bandwidth 12.00 Mbit/s  queue   10 ms  loss  1.0%  expired 0  repair 100.0 "
        "kbit/s  good",
        "path efefefef   relayed  rtt  80.0 ms  bandwidth >= 900.0 kbit/s  queue    0 ms  loss  0.0%  expired 2  "
        "repair 0.0 kbit/s  poor: frames expired: the path carries less than is sent",
        "call            cpu  25%  poor: camera abababab: frames lost",
    };
    const std::vector<std::string> lines = call_report(busy_second());
    // Stops the case on a wrong count, since the loop would index past the end of expected if
    // there were more lines than planned.
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << "line " << i;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// The same second as rows: the call moves to the front, and "in step" and "together" share one
// row, so thirteen lines become twelve rows. The pane also leaves out an aim of 0, which the log
// prints.
TEST(CallReportTest, EveryItemsRow) {
    struct Row {
        std::string title;
        Grade grade;
        std::string reason;
        Entries entries;
    };
    const std::vector<Row> expected = {
        {"Call", Grade::poor, "camera abababab: frames lost", {{"CPU", "25%"}}},
        {"Sent: screen",
         Grade::good,
         "",
         {{"Size", "1920x1080"},
          {"Encoder", "h264_nvenc (GPU)"},
          {"Frame rate", "60 fps (source 60)"},
          {"Bitrate", "4.00 Mbit/s (aim 4.50 Mbit/s)"},
          {"Encode", "4.5 ms"},
          {"Skipped, keyframes, dropped", "0, 1, 0"},
          {"Viewers", "3 (1 relayed)"}}},
        {"Sent: camera",
         Grade::fair,
         "pictures skipped",
         {{"Size", "640x480 (at most 360 lines, scaled by the CPU)"},
          {"Encoder", "libx264"},
          {"Frame rate", "29 fps (source 30)"},
          {"Bitrate", "500.0 kbit/s"},
          {"Encode", "2.0 ms"},
          {"Skipped, keyframes, dropped", "1, 0, 0"},
          {"Viewers", "2"}}},
        {"Sent: voice",
         Grade::good,
         "",
         {{"Encoder", "opus"},
          {"Frame rate", "50 fps"},
          {"Bitrate", "64.0 kbit/s"},
          {"Encode", "0.8 ms"},
          {"Dropped", "0"},
          {"Viewers", "2"}}},
        {"Pictures",
         Grade::good,
         "",
         {{"Size", "1920x1080"},
          {"Decoder", "h264"},
          {"Frame rate", "60 fps"},
          {"Bitrate", "6.00 Mbit/s"},
          {"Decode", "3.0 ms"},
          {"Frame time", "16.1 ms (p95 18.0, max 18.0)"},
          {"Frame jitter", "2.0 ms"},
          {"Buffer", "120.0 ms"},
          {"Lost, late, dropped", "0, 0, 0"},
          {"End to end", "sealed"},
          {"Passing on to", "2 viewers at 2.00 Mbit/s"}}},
        {"Camera of abababab",
         Grade::poor,
         "frames lost",
         {{"Size", "640x480"},
          {"Decoder", "h264"},
          {"Frame rate", "28 fps"},
          {"Bitrate", "500.0 kbit/s"},
          {"Decode", "5.0 ms"},
          {"Frame time", "33.0 ms (p95 33.0, max 33.0)"},
          {"Frame jitter", "0.0 ms"},
          {"Buffer", "40.0 ms"},
          {"Lost, late, dropped", "2, 1, 0"},
          {"End to end", "not sealed"}}},
        {"Sound",
         Grade::good,
         "",
         {{"Decoder", "opus"},
          {"Frame rate", "50 fps"},
          {"Delay", "60 ms (target 50)"},
          {"Lost, late", "0, 0"},
          {"Recovered by FEC", "0.0 ms"},
          {"Made up", "0.0 ms"}}},
        {"Voice of 66666666",
         Grade::poor,
         "sound made up for frames that never came",
         {{"Decoder", "opus"},
          {"Frame rate", "50 fps"},
          {"Delay", "80 ms (target 60)"},
          {"Lost, late", "1, 2"},
          {"Recovered by FEC", "20.0 ms"},
          {"Made up", "30.0 ms"}}},
        {"Feed",
         Grade::fair,
         "frames came late",
         {{"Bitrate", "1.00 Mbit/s"}, {"Lost, late", "0, 3"}, {"Buffer", "500.0 ms"}}},
        {"In step",
         Grade::good,
         "",
         {{"Apart", "20.5 ms (p95 20.5, max 150.0)"}, {"Every viewer at", "250.0 ms"}}},
        {"Path to cdcdcdcd",
         Grade::good,
         "",
         {{"Way", "straight"},
          {"Round trip", "25.3 ms"},
          {"Bandwidth", "12.00 Mbit/s"},
          {"Queue", "10.0 ms"},
          {"Loss", "1.0%"},
          {"Expired", "0"},
          {"Repair", "100.0 kbit/s"}}},
        {"Path to efefefef",
         Grade::poor,
         "frames expired: the path carries less than is sent",
         {{"Way", "relayed by a server"},
          {"Round trip", "80.0 ms"},
          {"Bandwidth", ">= 900.0 kbit/s"},
          {"Queue", "0.0 ms"},
          {"Loss", "0.0%"},
          {"Expired", "2"},
          {"Repair", "0.0 kbit/s"}}},
    };
    const std::vector<StatsRow> rows = stats_table(busy_second());
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].title);
        EXPECT_EQ(rows[i].title, expected[i].title);
        EXPECT_EQ(static_cast<int>(rows[i].grade), static_cast<int>(expected[i].grade));
        EXPECT_EQ(rows[i].reason, expected[i].reason);
        EXPECT_EQ(rows[i].entries, expected[i].entries);
    }
}

// A default CallStats holds no items, so only the call itself remains: no in-step line or row
// appears while apart is empty and together is unset. 7.4 is printed as 7%.
TEST(CallReportTest, ACallWithNothingButItsOwnFigures) {
    CallStats c;
    c.cpu = 7.4;
    EXPECT_EQ(call_report(c), std::vector<std::string>{"call            cpu   7%  good"});
    const std::vector<StatsRow> rows = stats_table(c);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].title, "Call");
    EXPECT_EQ(rows[0].entries, (Entries{{"CPU", "7%"}}));

    // A shared delay alone is enough for the in-step row, which then follows the call with a
    // single entry.
    c.together = 90'000;
    const std::vector<StatsRow> with_delay = stats_table(c);
    ASSERT_EQ(with_delay.size(), 2u);
    EXPECT_EQ(with_delay[1].entries, (Entries{{"Every viewer at", "90.0 ms"}})) << "no Apart without a distance";
}

// Seconds are padded to four places, so "[  62s] " is eight characters, as wide as the later
// lines' indent, and the lines align.
TEST(CallReportTest, TimedReportPrefixesOnlyTheFirstLine) {
    CallStats c;
    c.paths.push_back(PathReport{.peer = peer(1)});
    EXPECT_EQ(timed_report(c, 62),
              "[  62s] path 01010101   rtt   0.0 ms  bandwidth 0.0 kbit/s  queue    0 ms  loss  0.0%  expired 0  "
              "repair 0.0 kbit/s  good\n"
              "        call            cpu   0%  good\n");
    // "[12345s] " takes nine characters, one more than the indent, so the first line starts one
    // column further right than the rest.
    const std::string wide = timed_report(c, 12345);
    EXPECT_EQ(wide.substr(0, 13), "[12345s] path") << "five digits widen the first prefix";
    EXPECT_NE(wide.find("good\n        call            cpu"), std::string::npos) << "the later lines stay at eight";
}

// Zero counts drop their text: no relayed viewers means no brackets after "viewers 3", and a
// receiver that passes on to nobody says nothing of it.
TEST(CallReportTest, SendersAndReceiversEdges) {
    CallStats c;
    c.senders.push_back(SenderReport{.name = "screen", .kind = 1, .viewers = 3});
    c.cameras.push_back(VideoReceiverReport{.peer = peer(2)});
    const std::vector<std::string> lines = call_report(c);
    EXPECT_NE(lines[0].find("(aim 0.0 kbit/s)"), std::string::npos) << "no aim still prints one in the log";
    EXPECT_NE(lines[0].find("viewers 3  skipped"), std::string::npos);
    EXPECT_EQ(lines[1].find("passing on"), std::string::npos);
    const std::vector<StatsRow> rows = stats_table(c);
    // rows[0] is the call, so the sender is 1 and the camera 2. Bitrate is the fourth entry, after
    // Size, Encoder and Frame rate; a new entry before it would move the index.
    EXPECT_EQ(rows[1].entries[3], (std::pair<std::string, std::string>{"Bitrate", "0.0 kbit/s"}));
    for (const auto& [name, value] : rows[2].entries) EXPECT_NE(name, "Passing on to");
}

// "sent " and a name of 600 characters pass the limit before any figure is written, so the line
// keeps its front and loses every figure.
TEST(CallReportTest, ALongLineIsCut) {
    CallStats c;
    c.senders.push_back(SenderReport{.name = std::string(600, 'n'), .kind = 2});
    const std::vector<std::string> lines = call_report(c);
    EXPECT_EQ(lines[0].size(), 511u);
    EXPECT_EQ(lines[0].substr(0, 8), "sent nnn");
}

TEST(CallReportTest, TextHelpers) {
    // 999,999 stays in kbit/s although it prints as 1000.0, because the unit is chosen from the
    // value before rounding.
    const std::vector<std::pair<double, std::string>> bitrates = {
        {0, "0.0 kbit/s"},
        {999'999, "1000.0 kbit/s"},
        {1'000'000, "1.00 Mbit/s"},
        {64'000, "64.0 kbit/s"},
    };
    for (const auto& [bits, text] : bitrates) EXPECT_EQ(format_bitrate(bits), text) << bits;
    // 1e300 bit/s is 1e294 Mbit/s, far more digits than fit; one of the 32 bytes goes to the
    // terminating zero, which leaves 31 characters.
    EXPECT_EQ(format_bitrate(1e300).size(), 31u) << "cut to its 32-byte buffer";
    EXPECT_EQ(quality_text(Quality{Grade::fair, "frames came late"}), "fair: frames came late");
    EXPECT_EQ(quality_text(Quality{}), "good");
    // A number outside the named grades still gives a text, and that text is "good".
    EXPECT_EQ(quality_text(Quality{static_cast<Grade>(7), ""}), "good");
    EXPECT_EQ(format_ms(-1'500), "-1.5 ms");
}

}  // namespace
}  // namespace tolvenbridge
