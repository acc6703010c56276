// A whole call between processes on this machine: the server program on
// loopback, side A (call-demo sharing the counter window with its
// program's sound, a test-pattern camera and a voice from its microphone)
// and side B (call-demo joining A's room by its link, playing into its own
// sink and recording what it is shown), a third call-demo that dials A's
// port without the room, and the leave. Every process is started here and
// ended by its own id.

#include <gtest/gtest.h>

#include "engine/src/call/e2e/e2e_testing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace tolvenbridge {
namespace {

using namespace std::chrono_literals;
using testing::CallSound;
using testing::GroupProcess;

const std::string kDemo = TB_CALL_DEMO;

// The 64 hex digits after "<word> ".
std::string id_in(const std::optional<std::string>& line) {
    static const std::regex id("[a-z]+ ([0-9a-f]{64}).*");
    std::smatch m;
    if (!line || !std::regex_match(*line, m, id)) return {};
    return m[1].str();
}

// Whether a folder holds nothing (a missing folder holds nothing too).
bool empty_folder(const std::string& path) {
    std::error_code ec;
    return !std::filesystem::exists(path, ec) || std::filesystem::is_empty(path, ec);
}

// The rows of "stats stream ..." lines a process printed about one
// publisher's stream: its counters by name.
struct StreamFigures {
    bool seen = false;
    bool subscribed = false;
    uint64_t received = 0, delivered = 0, unopened = 0;
};
StreamFigures last_figures(const GroupProcess& p, const std::string& publisher, const std::string& name) {
    StreamFigures f;
    static const std::regex row(
        "stats stream ([0-9a-f]{64}) [0-9]+ (\\S+) subscribed ([01]) received ([0-9]+) delivered ([0-9]+) "
        "sealed [0-9]+ unopened ([0-9]+)");
    for (const std::string& line : p.lines("stats stream ")) {
        std::smatch m;
        if (!std::regex_match(line, m, row) || m[1].str() != publisher || m[2].str() != name) continue;
        f.seen = true;
        f.subscribed = m[3].str() == "1";
        f.received = std::stoull(m[4].str());
        f.delivered = std::stoull(m[5].str());
        f.unopened = std::stoull(m[6].str());
    }
    return f;
}

// The statistics table rows a process printed for its intervals, from the
// interval that began `warm_up` intervals in (the first picture's key frame
// and the rate's climb are graded too); each row "TITLE | GRADE | REASON",
// grouped by interval.
std::vector<std::vector<std::string>> table_rows(const GroupProcess& p, size_t warm_up) {
    std::vector<std::vector<std::string>> intervals;
    bool in_rows = false;
    for (const std::string& line : p.lines("stats interval ")) {
        const bool row = line.rfind("stats interval row ", 0) == 0;
        if (row && !in_rows) intervals.emplace_back();
        if (row) intervals.back().push_back(line.substr(19));
        in_rows = row;
    }
    intervals.erase(intervals.begin(), intervals.begin() + static_cast<int64_t>(std::min(warm_up, intervals.size())));
    return intervals;
}

// The lip-sync skews a process printed, each interval's or the whole call's
// ("interval" or "call"): p95 in µs and the number of measures.
std::vector<std::pair<int64_t, uint64_t>> printed_skews(const GroupProcess& p, const std::string& which) {
    const std::regex skew("stats " + which + " skew p95 ([0-9]+) us of ([0-9]+)");
    std::vector<std::pair<int64_t, uint64_t>> out;
    for (const std::string& line : p.lines("stats " + which + " skew ")) {
        std::smatch m;
        if (std::regex_match(line, m, skew)) out.emplace_back(std::stoll(m[1].str()), std::stoull(m[2].str()));
    }
    return out;
}

// The test's output folder, kept after the run for a person to look at.
std::string output_folder() {
    const std::string folder = TB_E2E_OUTPUT;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return folder;
}

// How long the call runs once B is shown the share, and the counters that
// covers at 30 a second (a second less, for the first and last pictures).
constexpr auto kCallTime = std::chrono::seconds(62);
constexpr uint32_t kCallFrames = 60 * e2e::kCounterFps;
// speech_match of A's voice in B's sink: above what another speech reaches
// (0.5 in the setup's own tests), below what the voice reached in runs (0.96).
constexpr double kSpeechMatch = 0.7;

// The whole setup; the test skips with the reason when a part cannot start.
class WholeCall : public ::testing::Test {
protected:
    void SetUp() override {
        if (!scene_.why().empty()) GTEST_SKIP() << scene_.why();
    }
    std::unique_ptr<GroupProcess> demo(const std::string& side, std::vector<std::string> args) {
        return scene_.demo(side, std::move(args));
    }
    std::string file(const std::string& name) const { return scene_.file(name); }

    testing::CallScene scene_;
};

TEST_F(WholeCall, TwoProcessesMeetThroughTheServerAndLeaveCleanly) {
    std::vector<std::string> a_args = scene_.a_args();
    a_args.insert(a_args.end(), {"--chat", "hello from A", "--stats", "2", "--log", file("a.log")});
    std::unique_ptr<GroupProcess> a = demo("a", a_args);
    ASSERT_TRUE(a->started());
    const std::string a_id = id_in(a->wait_line("call "));
    ASSERT_FALSE(a_id.empty()) << "A did not start: " << libkvel::read_text(a->output());
    const std::optional<std::string> link = a->wait_line("link ");
    ASSERT_TRUE(link);
    for (const char* own : {"stream own 1 share ok", "stream own 2 sound ok", "stream own 3 camera ok",
                            "stream own 4 voice ok"}) {
        EXPECT_TRUE(a->wait_line(own, 10s)) << own << " missing:\n" << libkvel::read_text(a->output());
    }

    // What B's sink carries, from before B plays anything.
    testing::SinkRecording heard(CallSound::monitor(CallSound::kPlaybackB), file("b-sink.wav"));
    ASSERT_TRUE(heard.ok()) << "parecord cannot record B's sink";
    const std::string screenshot = output_folder() + "/b-share.ppm";
    std::filesystem::remove(screenshot);
    std::unique_ptr<GroupProcess> b =
        demo("b", {link->substr(5), "--speaker", CallSound::kPlaybackB, "--record", file("b"), "--screenshot",
                   screenshot, "--stats", "2", "--log", file("b.log")});
    ASSERT_TRUE(b->started());
    const std::string b_id = id_in(b->wait_line("call "));
    ASSERT_FALSE(b_id.empty()) << "B did not start: " << libkvel::read_text(b->output());
    EXPECT_TRUE(a->wait_line("joined " + b_id, 20s)) << "A never saw B join";
    EXPECT_TRUE(b->wait_line("joined " + a_id, 20s)) << "B never saw A join";
    EXPECT_TRUE(b->wait_line("chat " + a_id + " hello from A", 10s)) << "A's chat did not reach B";

    // The call runs a minute from B's first picture of the share.
    const auto first_picture = std::chrono::steady_clock::now() + 30s;
    while (b->lines("stats pictures share 0 ").size() == b->lines("stats pictures share ").size() &&
           std::chrono::steady_clock::now() < first_picture) {
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(kCallTime);
    heard.stop();

    // B leaves, A tells of it; both end with 0 and leave nothing behind.
    b->signal(SIGTERM);
    EXPECT_EQ(b->wait_exit(20s), 0) << libkvel::read_text(b->output());
    EXPECT_TRUE(a->wait_line("left " + b_id, 20s)) << "A did not report B's leave";
    a->signal(SIGTERM);
    EXPECT_EQ(a->wait_exit(20s), 0) << libkvel::read_text(a->output());
    for (GroupProcess* p : {a.get(), b.get()}) {
        SCOPED_TRACE(p->output());
        EXPECT_FALSE(p->group_alive()) << "a process it started still runs";
        const std::vector<std::string> threads = p->lines("threads ");
        ASSERT_EQ(threads.size(), 1u);
        EXPECT_EQ(threads[0], "threads 1") << "threads still ran once its call was gone";
    }
    EXPECT_TRUE(empty_folder(file("a-tmp")));
    EXPECT_TRUE(empty_folder(file("b-tmp")));

    // What each side printed and logged stays beside the screenshot.
    for (const char* kept : {"a.out", "b.out", "a.log", "b.log"}) {
        std::error_code ec;
        std::filesystem::copy_file(file(kept), output_folder() + "/" + kept,
                                   std::filesystem::copy_options::overwrite_existing, ec);
    }

    // B was shown the window: its counter rises, no gap over 200 ms.
    testing::Y4mPictures pictures(file("b/share.y4m"));
    ASSERT_TRUE(pictures.ok()) << "B recorded no share";
    testing::CounterTrack track;
    while (std::optional<VideoFrame> p = pictures.next()) track.add(*p);
    ASSERT_FALSE(track.counters.empty()) << track.unread << " pictures, none reads";
    EXPECT_TRUE(track.rises());
    EXPECT_LE(track.longest_gap(), 6u) << "a gap of " << track.longest_gap() << " frames at 30 a second";
    const uint32_t span = (track.counters.back() - track.counters.front()) % e2e::kCounterModulus;
    EXPECT_GE(span, kCallFrames) << "the counters cover " << span << " frames";
    EXPECT_LE(track.unread, track.counters.size() / 100) << "pictures that do not read";
    // The screenshot is of the share: it carries a counter too.
    const std::optional<VideoFrame> shot = testing::read_ppm(screenshot);
    ASSERT_TRUE(shot) << "no screenshot at " << screenshot;
    EXPECT_TRUE(e2e::read_counter(*shot)) << "the screenshot at " << screenshot << " carries no counter";

    // B's sink carries A's tone (the window's program's sound) and A's voice.
    const std::optional<testing::Sound> sink = testing::read_wav(heard.file());
    const std::optional<testing::Sound> speech = testing::read_wav(scene_.speech());
    ASSERT_TRUE(sink && speech);
    const double tone = testing::tone_share(sink->mono, 440), voice = testing::speech_match(*sink, *speech);
    std::printf("B's sink: the tone in %.2f of its blocks, A's voice matched %.2f\n", tone, voice);
    EXPECT_GT(tone, 0.5);
    EXPECT_GT(voice, kSpeechMatch);

    // B's statistics grade every item at least fair, from the first interval.
    const std::vector<std::vector<std::string>> tables = table_rows(*b, 0);
    EXPECT_GE(tables.size(), 30u) << "B printed too few statistics tables";
    for (const std::vector<std::string>& table : tables) {
        EXPECT_FALSE(table.empty());
        for (const std::string& row : table) EXPECT_EQ(row.find(" | poor | "), std::string::npos) << row;
    }
    // Sound and pictures keep together over the whole call, and in every
    // interval from the first that heard the share's sound: B's sound
    // device first asks late, and that must not leave them apart.
    const std::vector<std::pair<int64_t, uint64_t>> whole = printed_skews(*b, "call");
    ASSERT_FALSE(whole.empty()) << "B printed no whole-call skew";
    EXPECT_GT(whole.back().second, 0u) << "the call measured no skew";
    EXPECT_LE(whole.back().first, 100'000) << "the whole call's skew";
    const std::vector<std::pair<int64_t, uint64_t>> skews = printed_skews(*b, "interval");
    const auto first = std::find_if(skews.begin(), skews.end(), [](const auto& s) { return s.second > 0; });
    ASSERT_NE(first, skews.end()) << "no interval measured a skew";
    for (auto i = first; i != skews.end(); ++i) {
        EXPECT_GT(i->second, 0u) << "interval " << (i - skews.begin()) << " measured no skew";
        EXPECT_LE(i->first, 100'000) << "interval " << (i - skews.begin());
    }

    // Their logs tell of nothing gone wrong.
    for (const std::string& log : {file("a.log"), file("b.log")}) {
        for (const std::string& w : testing::warnings_in(log)) ADD_FAILURE() << log << ": " << w;
    }
}

// A process that dials A's port directly, without the room, is linked but
// not admitted: it sees A's offers and asks for them, but gets no frame, no
// key, no chat and no picture, while B, a member, gets the chat.
TEST_F(WholeCall, AThirdProcessDialingAMemberGetsNoKeyChatOrPicture) {
    std::unique_ptr<GroupProcess> a =
        demo("a", {"--server", scene_.server().address(), "--share",
                   testing::CounterWindow::share_name(testing::CallScene::kWindow), "--camera", "--chat",
                   "hello from A", "--log", file("a.log")});
    ASSERT_TRUE(a->started());
    const std::optional<std::string> started = a->wait_line("call ");
    const std::string a_id = id_in(started);
    ASSERT_FALSE(a_id.empty()) << "A did not start: " << libkvel::read_text(a->output());
    const std::string a_port = started->substr(started->rfind(' ') + 1);
    const std::optional<std::string> link = a->wait_line("link ");
    ASSERT_TRUE(link);
    ASSERT_TRUE(a->wait_line("stream own 1 share ok", 10s)) << libkvel::read_text(a->output());

    std::unique_ptr<GroupProcess> b = demo("b", {link->substr(5), "--log", file("b.log")});
    const std::string b_id = id_in(b->wait_line("call "));
    ASSERT_FALSE(b_id.empty()) << libkvel::read_text(b->output());
    ASSERT_TRUE(b->wait_line("chat " + a_id + " hello from A", 20s)) << "the member got no chat";

    std::unique_ptr<GroupProcess> c =
        demo("c", {"tolvenbridge://127.0.0.1:" + a_port, "--seconds", "10", "--stats", "2", "--log", file("c.log")});
    const std::string c_id = id_in(c->wait_line("call "));
    ASSERT_FALSE(c_id.empty()) << libkvel::read_text(c->output());
    EXPECT_EQ(c->wait_exit(30s), 0) << libkvel::read_text(c->output());

    // The link was real: the third saw A as its target and A's offers.
    EXPECT_FALSE(c->lines("joined " + a_id).empty()) << libkvel::read_text(c->output());
    EXPECT_TRUE(last_figures(*c, a_id, "window").seen) << "no offer of A's share reached the third";
    EXPECT_TRUE(c->lines("chat ").empty()) << "the third got A's chat";
    // It watched A's share and camera, but A serves no subscription of a
    // peer that is no member: not even sealed frames came.
    for (const char* name : {"window", "camera"}) {
        SCOPED_TRACE(name);
        const StreamFigures f = last_figures(*c, a_id, name);
        EXPECT_TRUE(f.subscribed) << "the third did not watch it";
        EXPECT_EQ(f.unopened, 0u) << "A sent its frames to the third";
        EXPECT_EQ(f.delivered, 0u) << "frames were opened by the third";
    }
    const std::vector<std::string> pictures = c->lines("stats pictures share 0 other-size 0 camera 0 chats 0");
    EXPECT_FALSE(pictures.empty()) << libkvel::read_text(c->output());
    EXPECT_TRUE(a->lines("joined " + c_id).empty()) << "A admitted the third";

    std::error_code ec;
    std::filesystem::copy_file(c->output(), output_folder() + "/c.out", std::filesystem::copy_options::overwrite_existing,
                               ec);

    b->signal(SIGTERM);
    a->signal(SIGTERM);
    EXPECT_EQ(b->wait_exit(20s), 0);
    EXPECT_EQ(a->wait_exit(20s), 0);
}

}  // namespace
}  // namespace tolvenbridge
