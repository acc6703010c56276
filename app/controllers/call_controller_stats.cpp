/*
 * Samples the running call and turns the numbers into the statistics pane, the link badge, a
 * console report and log lines. startStatistics() makes the collectors from call_, so the call
 * must exist first; each output then returns early while its collector is missing. The pane and
 * the badge share one sample, which call_link() reduces to a route, a ping and a loss.
 */
#include "app/controllers/call_controller.h"

#include "app/controllers/call_controller_stats.h"
#include "app/controllers/environment.h"
#include "engine/src/call/call.h"
#include "engine/src/call/call_stats_collector.h"
#include "libkvel/core/logger.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

// The running call's statistics on three clocks: the pane and the link
// badge every second, the console every statsEvery seconds, the log every
// minute. Each stream samples a collector of its own, so each reports the
// interval since its own last sample.

namespace tolvenbridge::app {

// Picks the path to describe: the watched member's if it is among the paths, else the first. With
// no path at all it falls back on whether the first peer is relayed, and with no peer either it
// returns a default link.
CallLink call_link(const CallStats& stats, const QString& watching, int server_ping_ms,
                   std::optional<bool> first_peer_relayed) {
    CallLink link;
    if (!stats.paths.empty()) {
        const PathReport* path = &stats.paths.front();
        if (!watching.isEmpty()) {
            const std::string hex = watching.toStdString();
            for (const PathReport& p : stats.paths) {
                if (p.peer.to_hex() == hex) {
                    path = &p;
                    break;
                }
            }
        }
        link.route = path->relayed ? QStringLiteral("vps") : QStringLiteral("p2p");
        // Rounds microseconds to the nearest millisecond: 1499 gives 1, 1500 gives 2. The cap
        // keeps a huge value from overflowing the int.
        const uint64_t ms = (path->round_trip + 500) / 1000;
        link.ping_ms = static_cast<int>(std::min<uint64_t>(ms, INT32_MAX));
        // A relayed path that shows 0 takes the ping to the server instead, provided one is known;
        // a negative server ping means there is none.
        if (link.ping_ms == 0 && path->relayed && server_ping_ms >= 0) link.ping_ms = server_ping_ms;
        // NaN is caught first because clamp would let it through and lround has no defined result
        // for it. A loss of 0.014 becomes 1 percent.
        const double loss = std::isnan(path->loss) ? 0.0 : std::clamp(path->loss, 0.0, 1.0);
        link.loss_pct = static_cast<int>(std::lround(loss * 100.0));
        return link;
    }
    if (!first_peer_relayed) return link;
    if (*first_peer_relayed) {
        link.route = QStringLiteral("vps");
        link.ping_ms = std::max(server_ping_ms, 0);
    } else {
        link.route = QStringLiteral("p2p");
        link.ping_ms = 0;
    }
    return link;
}

QVariantList stats_list(const std::vector<StatsRow>& table) {
    QVariantList list;
    for (const StatsRow& section : table) {
        QVariantList rows;
        for (const auto& [label, value] : section.entries) {
            rows.append(QVariantMap{{QStringLiteral("label"), QString::fromStdString(label)},
                                    {QStringLiteral("value"), QString::fromStdString(value)}});
        }
        list.append(QVariantMap{{QStringLiteral("title"), QString::fromStdString(section.title)},
                                {QStringLiteral("quality"), QString::fromLatin1(grade_name(section.grade))},
                                {QStringLiteral("reason"), QString::fromStdString(section.reason)},
                                {QStringLiteral("rows"), rows}});
    }
    return list;
}

// An environment that supplies its own sampling takes the place of the collector for the pane, the
// console and the log alike.
CallStats CallController::sampleStats(StatsCollector& collector) {
    if (environment_->sampleStats) return environment_->sampleStats(collector);
    return collector.sample();
}

void CallController::startStatistics() {
    Clock& clock = SteadyClock::instance();
    route_stats_ = std::make_unique<StatsCollector>(*call_, clock);
    route_timer_.start();
    minute_stats_ = std::make_unique<StatsCollector>(*call_, clock);
    stats_timer_.start();
    stats_printed_ = 0;
    print_stats_.reset();
    // Zero or less turns the console report off. The setting is in seconds and the timer in
    // milliseconds, so 5 starts it with 5000.
    if (stats_every_ > 0) {
        print_stats_ = std::make_unique<StatsCollector>(*call_, clock);
        stats_print_timer_.start(stats_every_ * 1000);
    }
}

void CallController::refreshStats() {
    setAudioRoute(QStringLiteral("speaker"));
    if (!route_stats_) return;
    const CallStats sample = sampleStats(*route_stats_);
    stats_ = stats_list(stats_table(sample));
    quality_ = QString::fromLatin1(grade_name(sample.quality.grade));
    quality_reason_ = QString::fromStdString(sample.quality.reason);
    emit statsChanged();

    std::optional<bool> first_relayed;
    // The peers are asked only while the sample has no path, for instance just after someone
    // joined; once a path exists, its own relayed flag counts.
    if (sample.paths.empty() && call_) {
        const std::vector<libkvel::PeerId> peers = call_->peers();
        if (!peers.empty()) first_relayed = call_->relayed(peers.front());
    }
    const CallLink link = call_link(sample, watching_, server_ping_ms_, first_relayed);
    // The pane is announced at every tick, the badge only when its route, ping or loss differs
    // from what is shown.
    if (link == CallLink{call_route_, call_ping_ms_, call_loss_pct_}) return;
    call_route_ = link.route;
    call_ping_ms_ = link.ping_ms;
    call_loss_pct_ = link.loss_pct;
    emit callLinkChanged();
}

void CallController::printStatsReport() {
    if (!print_stats_) return;
    // Adds the interval instead of measuring time: with 5 seconds the reports are headed 5, 10,
    // 15, whatever delay the timer had.
    stats_printed_ += stats_every_;
    const std::string text = timed_report(sampleStats(*print_stats_), static_cast<uint32_t>(stats_printed_));
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushed at once, since stdout into a pipe or file is buffered and the report would otherwise
    // appear late.
    std::fflush(stdout);
}

void CallController::logStats() {
    if (!minute_stats_) return;
    // Sampled even when INFO is hidden, so the next report still covers one
    // interval.
    const CallStats sample = sampleStats(*minute_stats_);
    for (const std::string& line : call_report(sample)) KVEL_INFO("stats", line);
}

}  // namespace tolvenbridge::app
