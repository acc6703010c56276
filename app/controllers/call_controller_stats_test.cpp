// The statistics of a running call: the pane's rows and the link badge on
// the one-second tick, the console report and the minute's log, over
// figures the test gives and over a real call's collectors.

#include "app/controllers/call_controller_stats.h"
#include "app/controllers/call_rig_testing.h"
#include "engine/src/call/call_stats_collector.h"
#include "libkvel/core/logger_testing.h"
#include "libkvel/crypto/peer_id.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTimer>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>

namespace tolvenbridge::app {
namespace {

using testing::ControllerRig;
using testing::RigMember;
using testing::settle;
using State = CallController::State;

// Sixty-four copies of one hex digit form a whole id, so peer('b') is the same member as the
// string of 64 'b' that the table below watches. The result is dereferenced unchecked, so the
// digit has to be a hex digit.
libkvel::PeerId peer(char digit) { return *libkvel::PeerId::from_hex(std::string(64, digit)); }

// Round trips are in microseconds and loss is a fraction: 12'400 and 0.031 come out as 12 ms and 3
// percent on the badge. Fields not set here keep the defaults of PathReport.
PathReport path(char digit, uint64_t round_trip, double loss, bool relayed) {
    PathReport p;
    p.peer = peer(digit);
    p.round_trip = round_trip;
    p.loss = loss;
    p.relayed = relayed;
    return p;
}

// The ping is rounded, so 400 µs gives 0 ms and 1500 µs gives 2, and the loss is held to 0..100,
// so 1.3 gives 100. A relayed path with a round trip of 0 takes the server's ping instead, and a
// server ping of -1 then becomes 0. That leaves -1 for the case with no member at all.
TEST(CallLinkTest, FromThePathsOrTheFirstMember) {
    const QString b = QString(64, QLatin1Char('b'));
    const struct {
        const char* what;
        std::vector<PathReport> paths;
        QString watching;
        int server_ping;
        std::optional<bool> first_relayed;
        CallLink want;
    } rows[] = {
        {"a direct 400 µs", {path('a', 400, 0, false)}, {}, 30, {}, {"p2p", 0, 0}},
        {"rounded to the nearest ms", {path('a', 1500, 0.004, false)}, {}, 30, {}, {"p2p", 2, 0}},
        {"relayed without a round trip", {path('a', 0, 0, true)}, {}, 30, {}, {"vps", 30, 0}},
        {"relayed, server not measured", {path('a', 0, 0, true)}, {}, -1, {}, {"vps", 0, 0}},
        {"loss above 1", {path('a', 2000, 1.3, false)}, {}, 30, {}, {"p2p", 2, 100}},
        {"loss below 0", {path('a', 2000, -0.5, false)}, {}, 30, {}, {"p2p", 2, 0}},
        {"the watched member's path",
         {path('a', 10'000, 0, false), path('b', 40'000, 0.25, true)}, b, 30, {}, {"vps", 40, 25}},
        {"a watched member without a path: the first",
         {path('a', 10'000, 0, false)}, b, 30, {}, {"p2p", 10, 0}},
        {"no paths, the first member relayed", {}, {}, 25, true, {"vps", 25, 0}},
        {"no paths, relayed, server not measured", {}, {}, -1, true, {"vps", 0, 0}},
        {"no paths, the first member direct", {}, {}, 25, false, {"p2p", 0, 0}},
        {"no members", {}, {}, 25, {}, {"", -1, 0}},
    };
    for (const auto& row : rows) {
        CallStats stats;
        stats.paths = row.paths;
        const CallLink got = call_link(stats, row.watching, row.server_ping, row.first_relayed);
        // Compared field by field instead of through operator==, so that a failure names both the
        // field and the row.
        EXPECT_EQ(got.route, row.want.route) << row.what;
        EXPECT_EQ(got.ping_ms, row.want.ping_ms) << row.what;
        EXPECT_EQ(got.loss_pct, row.want.loss_pct) << row.what;
    }
}

TEST(StatsListTest, SectionsWithTheirGradesAndRows) {
    StatsRow call{"Call", Grade::fair, "the network: loss", {{"cpu", "12 %"}, {"interval", "1000 ms"}}};
    StatsRow path{"Path", Grade::poor, "loss", {}};
    const QVariantList list = stats_list({call, path});
    ASSERT_EQ(list.size(), 2);
    const QVariantMap first = list[0].toMap();
    EXPECT_EQ(first.value("title").toString(), "Call");
    EXPECT_EQ(first.value("quality").toString(), "fair");
    EXPECT_EQ(first.value("reason").toString(), "the network: loss");
    const QVariantList rows = first.value("rows").toList();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[1].toMap().value("label").toString(), "interval");
    EXPECT_EQ(rows[1].toMap().value("value").toString(), "1000 ms");
    EXPECT_EQ(list[1].toMap().value("quality").toString(), "poor");
    EXPECT_TRUE(list[1].toMap().value("rows").toList().isEmpty());
}

// A controller alone in a room of its own, whose collectors' samples are
// the test's figures (or, with real, the collectors' own).
class Stats : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(rig.ready()); }
    // The hook returns a copy of the given figures as they are at the call, so a test sets them
    // before it fires a timer. With real set, the collector is sampled and its interval noted. The
    // sample count goes up in both cases, which lets a test prove that something did not sample.
    RigMember& alone(bool real = false) {
        RigMember& m = rig.add([this, real](CallController::Environment& env) {
            env.sampleStats = [this, real](StatsCollector& collector) {
                ++samples;
                if (!real) return given;
                CallStats s = collector.sample();
                intervals.push_back(s.interval);
                return s;
            };
        });
        return m;
    }
    // Emits the timer's timeout by name, so the handler runs now and not after a second or a
    // minute. A stopped timer fires this way too. The assertions return only from this helper: a
    // missing name fails the test, but the caller goes on.
    static void fire(CallController& c, const char* timer) {
        QTimer* t = c.findChild<QTimer*>(QLatin1String(timer));
        ASSERT_TRUE(t);
        ASSERT_TRUE(QMetaObject::invokeMethod(t, "timeout"));
    }
    ControllerRig rig;
    CallStats given;
    int samples = 0;
    std::vector<int64_t> intervals;
};

TEST_F(Stats, TheTickShowsTheSampleAndSignalsALinkChangeOnce) {
    RigMember& a = alone();
    given.interval = 1'000'000;
    given.paths = {path('a', 12'400, 0.031, false)};
    given.quality.grade = Grade::poor;
    given.quality.reason = "path: loss";
    a->create();
    ASSERT_EQ(a->state(), State::InRoom);
    ASSERT_TRUE(a.controller->findChild<QTimer*>("routeTimer")->isActive());
    ASSERT_TRUE(a.controller->findChild<QTimer*>("statsTimer")->isActive());

    // The spies start after create(), so signals sent on entering the room are not counted.
    QSignalSpy stats(a.controller.get(), &CallController::statsChanged);
    QSignalSpy link(a.controller.get(), &CallController::callLinkChanged);
    fire(*a.controller, "routeTimer");
    EXPECT_EQ(stats.count(), 1);
    EXPECT_EQ(link.count(), 1);
    EXPECT_EQ(a->quality(), "poor");
    EXPECT_EQ(a->qualityReason(), "path: loss");
    const QVariantList rows = a->stats();
    ASSERT_FALSE(rows.isEmpty());
    const std::vector<StatsRow> table = stats_table(given);
    EXPECT_EQ(rows[0].toMap().value("title").toString().toStdString(), table.front().title);
    EXPECT_EQ(a->callRoute(), "p2p");
    EXPECT_EQ(a->callPingMs(), 12);
    EXPECT_EQ(a->callLossPct(), 3);
    EXPECT_EQ(a->audioRoute(), "speaker");

    // The same figures again: the pane is told, the badge is not.
    fire(*a.controller, "routeTimer");
    EXPECT_EQ(stats.count(), 2);
    EXPECT_EQ(link.count(), 1);

    a->leave();
    EXPECT_EQ(stats.count(), 3);
    EXPECT_EQ(link.count(), 2);
    EXPECT_TRUE(a->stats().isEmpty());
    EXPECT_EQ(a->callRoute(), "");
    EXPECT_EQ(a->callPingMs(), -1);
}

TEST_F(Stats, AloneWithoutPathsTheBadgeIsEmptyAndLeavingAnEmptyPaneSaysNothing) {
    RigMember& a = alone();
    a->create();
    QSignalSpy link(a.controller.get(), &CallController::callLinkChanged);
    QSignalSpy stats(a.controller.get(), &CallController::statsChanged);
    // Without paths or members call_link gives an empty route, -1 and 0, which equals the badge's
    // starting value, so no change is signalled.
    fire(*a.controller, "routeTimer");
    EXPECT_EQ(link.count(), 0) << "no members: an empty route and -1, as before";
    EXPECT_EQ(a->callRoute(), "");
    EXPECT_EQ(a->callPingMs(), -1);
    stats.clear();

    RigMember& b = alone();
    b->create();
    QSignalSpy b_stats(b.controller.get(), &CallController::statsChanged);
    QSignalSpy b_link(b.controller.get(), &CallController::callLinkChanged);
    b->leave();
    EXPECT_EQ(b_stats.count(), 0);
    EXPECT_EQ(b_link.count(), 0);
}

// Standard output on a pipe while `during` runs; what was written.
std::string standard_output(const std::function<void()>& during) {
    // Text already buffered has to leave before descriptor 1 is moved, or it would end up in the
    // pipe. Nothing reads until the callback returns, so its output has to fit in the pipe's
    // buffer.
    std::fflush(stdout);
    int fds[2];
    if (pipe(fds) != 0) return {};
    const int saved = dup(1);
    dup2(fds[1], 1);
    // Descriptor 1 is now the only write end. Restoring it below closes that one, and the read
    // loop then gets 0 and ends; with this copy open it would wait forever.
    close(fds[1]);
    during();
    // Flushed while descriptor 1 is still the pipe, or the captured text would go to the real
    // output.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return text;
}

TEST_F(Stats, TheConsoleReportCountsItsSecondsAndStopsAtZero) {
    RigMember& a = alone();
    given.paths = {path('a', 12'400, 0.031, false)};
    a->setStatsEvery(5);
    a->create();
    QTimer* timer = a.controller->findChild<QTimer*>("statsPrintTimer");
    ASSERT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 5000);
    const std::string text = standard_output([&] {
        fire(*a.controller, "statsPrintTimer");
        fire(*a.controller, "statsPrintTimer");
    });
    // A report prints one line for each line of call_report, so two reports hold twice as many
    // line ends.
    ASSERT_EQ(call_report(given).size() * 2, static_cast<size_t>(std::count(text.begin(), text.end(), '\n')))
        << text;
    // rfind from position 0 can match only at the start, so this tests a prefix. The label adds up
    // the set interval, 5 and then 10, although the timer is fired by hand.
    EXPECT_EQ(text.rfind("[   5s] ", 0), 0u) << text;
    EXPECT_NE(text.find("\n        "), std::string::npos) << "later lines are indented by eight blanks";
    EXPECT_NE(text.find("\n[  10s] "), std::string::npos) << text;

    a->setStatsEvery(-3);
    EXPECT_EQ(a->statsEvery(), 0);
    EXPECT_FALSE(timer->isActive());
    const int before = samples;
    // Fired by hand although stopped: at 0 the handler itself neither prints nor samples.
    EXPECT_EQ(standard_output([&] { fire(*a.controller, "statsPrintTimer"); }), "");
    EXPECT_EQ(samples, before);
}

TEST_F(Stats, TheMinuteLogWritesEachReportAndSamplesAlsoWhenHidden) {
    RigMember& a = alone(true);
    a->create();
    const std::vector<std::string> lines = call_report(CallStats{});
    ASSERT_FALSE(lines.empty());
    {
        // At Warn the report's lines are held back, but the sample is still taken, which starts a
        // new interval.
        libkvel::LogCapture log(libkvel::LogLevel::Warn);
        const auto start = std::chrono::steady_clock::now();
        fire(*a.controller, "statsTimer");
        EXPECT_EQ(log.count("[stats]"), 0u) << log.text();
        libkvel::Logger::instance().set_level(libkvel::LogLevel::Info);
        // msleep runs no event loop, so the one-second tick cannot add a sample between the two
        // reports.
        QThread::msleep(50);
        fire(*a.controller, "statsTimer");
        const auto window = std::chrono::steady_clock::now() - start;
        ASSERT_EQ(intervals.size(), 2u);
        // The window opened just before the first sample and closes after the second, so it
        // contains the second interval whole. Had the hidden report skipped its sample, that
        // interval would reach back before the start and exceed the window.
        EXPECT_LE(intervals[1], std::chrono::duration_cast<std::chrono::microseconds>(window).count())
            << "the report after the hidden one covers only its own interval";
        const size_t one = log.count("[stats]");
        EXPECT_GE(one, 1u) << log.text();
        fire(*a.controller, "statsTimer");
        EXPECT_EQ(log.count("[stats]"), one * 2) << "two reports of the same lines";
    }
}

}  // namespace
}  // namespace tolvenbridge::app
