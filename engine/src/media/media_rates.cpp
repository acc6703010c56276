// Rate adaptation on the session: path samples in, bitrates and per-peer
// send rates out.
#include "engine/src/media/media_session.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>

namespace tolvenbridge {
namespace {

// A node's rate is only moved when it changes by more than this share, so
// that samples that wobble do not reconfigure the node's pacing each time.
constexpr double kRateHysteresis = 0.05;
// Share of the upload limit that the encoders are planned to fill. The per-peer send rates divide
// the whole limit, which leaves them some room above the encoders.
constexpr double kLimitShare = 0.85;

// An empty value means no figure is known, not zero, so it never wins over a known one.
template <typename T>
std::optional<T> smaller(std::optional<T> a, std::optional<T> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

uint64_t rate_of(double x) { return x <= 0 ? 0 : x >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(std::llround(x)); }

}  // namespace

std::optional<uint64_t> MediaSession::upload_limit() {
    std::lock_guard lock(plan_mutex_);
    return upload_limit_;
}

// Returns a cached, read-only plan that callers can keep using without a lock. It is rebuilt once
// `plan_version_` has moved past the version it was built from.
std::shared_ptr<const MediaSession::UploadPlan> MediaSession::upload_plan() {
    // Read before the inputs: a change that lands while the plan is built
    // leaves it marked older than that change, so the next call builds again.
    const uint64_t version = plan_version_.load(std::memory_order_acquire);
    {
        std::lock_guard lock(plan_mutex_);
        if (plan_ && plan_built_ == version) return plan_;
    }
    // Built without `plan_mutex_`, because the build takes the table lock and each stream's mutex
    // in turn. Two threads may therefore build at once, and each returns its own result.
    std::shared_ptr<const UploadPlan> made = build_upload_plan();
    std::lock_guard lock(plan_mutex_);
    // A slower build of older inputs does not replace a newer plan.
    if (!plan_ || plan_built_ <= version) {
        plan_ = made;
        plan_built_ = version;
    }
    return made;
}

// Adds up what this node would upload if every stream ran at its maximum, in total and per peer,
// and notes which streams lead to which peer. Using maximums rather than current rates keeps the
// plan steady while bitrates adapt. Streams of 1,000,000 and 500,000 to one peer give that peer
// 1,500,000.
std::shared_ptr<const MediaSession::UploadPlan> MediaSession::build_upload_plan() {
    std::vector<std::pair<uint32_t, std::shared_ptr<OutgoingStream>>> own;
    std::vector<std::pair<StreamKeyOf, std::shared_ptr<IncomingStream>>> forwarded;
    {
        std::shared_lock lock(tables_lock_);
        own.assign(streams_.begin(), streams_.end());
        for (const auto& [key, stream] : incoming_)
            if (stream->serial != 0) forwarded.emplace_back(key, stream);
    }
    auto made = std::make_shared<UploadPlan>();
    PlannedUpload& plan = made->upload;
    for (const auto& [id, stream] : own) {
        std::lock_guard lock(stream->mutex);
        if (!stream->controller) continue;
        const double rate = stream->controller->maximum();
        for (const Subscriber& s : stream->subscribers.entries) {
            // Routes hold weak references, so a cached plan does not keep a closed stream alive.
            made->routes[s.peer->id].own.emplace_back(id, stream);
            // The route is recorded, but another node does this upload, so it adds nothing to the
            // totals.
            if (s.forwarder) continue;
            plan.total += rate;
            plan.peers[s.peer->id] += rate;
        }
    }
    for (const auto& [key, stream] : forwarded) {
        std::lock_guard lock(stream->mutex);
        const double rate = stream->forward_rate;
        for (const Subscriber& s : stream->forward_to.entries) {
            made->routes[s.peer->id].passed.emplace_back(key, stream);
            plan.total += rate;
            plan.peers[s.peer->id] += rate;
        }
    }
    return made;
}

Result<void> MediaSession::set_rate_range(uint32_t id, const RateRange& rates) {
    if (!rates.valid()) return ErrorCode::InvalidArgument;
    auto stream = own_stream(id);
    if (!stream) return ErrorCode::InvalidArgument;
    std::optional<uint32_t> changed;
    ForwardSends out;
    {
        std::lock_guard lock(stream->mutex);
        if (!stream->controller) return ErrorCode::InvalidArgument;
        const uint32_t before = stream->controller->current();
        changed = stream->controller->set_range(rates.minimum, rates.start, rates.maximum);
        // The maximum feeds the upload plan, so the cached plan is outdated even when the current
        // bitrate did not move.
        plan_changed();
        if (changed) ++(*changed < before ? stream->stats.rate_decreases : stream->stats.rate_increases);
        // Forwarders plan their upload by the stream's maximum.
        std::vector<libkvel::PeerId> forwarders;
        // One forwarder can serve several subscribers but needs a single request: subscribers
        // behind A, A and B lead to two.
        for (const Subscriber& s : stream->subscribers.entries) {
            if (!s.forwarder) continue;
            const libkvel::PeerId& f = s.forwarder->id;
            if (std::find(forwarders.begin(), forwarders.end(), f) == forwarders.end()) forwarders.push_back(f);
        }
        for (const libkvel::PeerId& f : forwarders) out.emplace_back(f, forward_request_for(*stream, f));
    }
    // Requests and the bitrate handler wait until the stream's mutex is released.
    send_forward_requests(out);
    if (changed) call_handler(handlers_.bitrate, id, *changed);
    return {};
}

// Brings each own stream that has subscribers under its part of a new upload limit. With a limit
// of 4,000,000 and a planned total of 6,800,000 the factor is 0.5, so a stream with a maximum of
// 2,000,000 is capped at 1,000,000.
void MediaSession::scale_bitrates(double factor) {
    for (const auto& [id, stream] : own_streams()) {
        std::optional<uint32_t> changed;
        {
            std::lock_guard lock(stream->mutex);
            if (!stream->controller || stream->subscribers.entries.empty()) continue;
            const uint32_t before = stream->controller->current();
            changed = stream->controller->cap(rate_of(factor * stream->controller->maximum()));
            if (changed) ++(*changed < before ? stream->stats.rate_decreases : stream->stats.rate_increases);
        }
        if (changed) call_handler(handlers_.bitrate, id, *changed);
    }
}

// Divides the upload limit among the peers in proportion to what is planned for each. With a limit
// of 6,000,000 and plans of 1,000,000 and 2,000,000, the peers get 2,000,000 and 4,000,000.
void MediaSession::apply_peer_rates(const std::shared_ptr<const UploadPlan>& current, std::optional<uint64_t> limit) {
    const PlannedUpload& plan = current->upload;
    std::vector<std::pair<libkvel::PeerId, uint64_t>> calls;
    {
        std::lock_guard lock(plan_mutex_);
        // The shares follow from the plan and the limit alone: with both as
        // they were last applied, every peer's rate stands, and walking all
        // of them on each peer's sample would cost the square of the peers.
        if (rates_plan_ == current && rates_limit_ == limit) return;
        rates_plan_ = current;
        rates_limit_ = limit;
        // With a single peer there is nothing to divide, so shares need at least two.
        const bool sharing = limit && plan.total > 0 && plan.peers.size() >= 2;
        if (sharing) {
            for (const auto& [peer, planned] : plan.peers) {
                const uint64_t rate = rate_of(static_cast<double>(*limit) * planned / plan.total);
                auto it = peer_rates_.find(peer);
                if (it != peer_rates_.end()) {
                    const double old = static_cast<double>(it->second);
                    // The comparison is with the rate last applied, not the one last computed, so
                    // a slow drift adds up until it passes the threshold. From 1,000,000, a new
                    // rate of 1,040,000 is ignored and 1,060,000 is applied.
                    if (std::fabs(static_cast<double>(rate) - old) <= kRateHysteresis * old) continue;
                }
                peer_rates_[peer] = rate;
                calls.emplace_back(peer, rate);
            }
        }
        // Peers that left the plan, or all of them once sharing ends, are sent 0 once and
        // forgotten, so later calls do not repeat it.
        for (auto it = peer_rates_.begin(); it != peer_rates_.end();) {
            if (sharing && plan.peers.count(it->first) != 0) {
                ++it;
                continue;
            }
            calls.emplace_back(it->first, 0);
            it = peer_rates_.erase(it);
        }
    }
    // The calls were collected under the lock and are made after it is released.
    for (const auto& [peer, rate] : calls) network_.set_peer_rate(peer, rate);
}

void MediaSession::on_path_stats(const libkvel::Peer& link, const libkvel::PathStats& stats) {
    const libkvel::PeerId& peer = link.id;
    const int64_t at = now();
    auto state = find_peer(peer);
    if (!state) return;

    // Samples from before the path is established are not stored, so the round trip can stay 0,
    // which the sending side reads as unknown.
    if (stats.established) state->round_trip.store(stats.smoothed_rtt_us);
    PathFigures figures;
    {
        std::lock_guard lock(state->path_mutex);
        figures = state->path.update(stats, at);
    }
    // The delay is the round trip without its excess: 80,000 with an excess of 30,000 gives
    // 50,000. The inner minimum keeps the subtraction from wrapping when the excess is the larger.
    if (stats.established)
        state->path_delay.store(static_cast<uint32_t>(std::min<uint64_t>(
            figures.round_trip - std::min(figures.round_trip, figures.round_trip_excess), UINT32_MAX)));

    // `routes` points into this plan, so it must not be used once `current` is replaced further
    // down.
    std::shared_ptr<const UploadPlan> current = upload_plan();
    const auto routes = current->routes.find(peer);
    if (routes == current->routes.end()) return;
    // What goes to this peer, and whether any of it is held up on the way.
    std::vector<std::pair<uint32_t, std::shared_ptr<OutgoingStream>>> kept;
    double planned_here = 0;
    bool peer_congested = false;
    for (const auto& [id, weak] : routes->second.own) {
        auto stream = weak.lock();
        if (!stream) continue;
        std::lock_guard lock(stream->mutex);
        if (!stream->controller) continue;
        // The plan can be older than the subscriber list, so the subscription is checked again
        // under the stream's mutex.
        const Subscriber* s = stream->subscribers.find(peer);
        if (s == nullptr) continue;
        planned_here += stream->controller->maximum();
        // The whole path is judged here, since one stream in trouble marks the peer as congested
        // for the upload limit. Each stream is judged by its own share later.
        if (s->send_failed || congested(figures, static_cast<uint64_t>(stream->description.latency)))
            peer_congested = true;
        // Moving the pointer does not move the stream: `kept` now keeps it alive, and with it the
        // mutex that `lock` still holds.
        kept.emplace_back(id, std::move(stream));
    }
    // Streams this node passes on to the peer: their publishers hear how
    // the path is doing.
    std::vector<std::pair<StreamKeyOf, std::shared_ptr<IncomingStream>>> passed_here;
    for (const auto& [key, weak] : routes->second.passed) {
        auto stream = weak.lock();
        if (!stream) continue;
        std::lock_guard lock(stream->mutex);
        const Subscriber* s = stream->forward_to.find(peer);
        if (s == nullptr) continue;
        planned_here += stream->forward_rate;
        if (s->send_failed || congested(figures, static_cast<uint64_t>(stream->description.latency)))
            peer_congested = true;
        passed_here.emplace_back(key, std::move(stream));
    }
    if (kept.empty() && passed_here.empty()) return;

    const PlannedUpload* plan = &current->upload;
    bool new_limit = false;
    std::optional<uint64_t> old_limit, limit;
    {
        // The limit is copied out under the lock so that the rest of this call works with one
        // value. An announced 0 stands for no limit, which is how the forwarding budget reads it.
        std::lock_guard lock(plan_mutex_);
        old_limit = upload_.limit();
        new_limit = upload_.update(peer, figures, peer_congested, plan->peers.size(), at);
        limit = upload_.limit();
        upload_limit_ = limit;
        announced_limit_.store(limit.value_or(0));
    }
    // Peers hear about a new limit and about one that was lifted, since members may forward only
    // while the publisher has a limit announced. Only a new limit leads to replanning, after which
    // the plan has to be fetched again.
    if (new_limit || (old_limit && !limit)) {
        const Buffer notice = encode_control(UploadLimit{limit});
        for (const auto& p : peer_ids()) network_.send_control(p, notice);
        if (new_limit) {
            replan_all();
            current = upload_plan();
            plan = &current->upload;
        }
    }
    const bool scaling = limit && plan->total > 0 && plan->peers.size() >= 2;
    const double factor = scaling ? static_cast<double>(*limit) * kLimitShare / plan->total : 0;
    // A new limit concerns the whole upload, so all own streams are scaled at once, not just those
    // that go to this peer.
    if (new_limit && scaling) scale_bitrates(factor);
    apply_peer_rates(current, limit);

    for (const auto& [id, stream] : kept) {
        std::optional<uint32_t> changed;
        {
            std::lock_guard lock(stream->mutex);
            Subscriber* s = stream->subscribers.find(peer);
            // The stream was unlocked in between, so the subscriber may be gone. One served by a
            // forwarder is skipped, because this path does not carry its frames.
            if (s == nullptr || s->forwarder || !stream->controller) continue;
            BitrateController& controller = *stream->controller;
            const double maximum = controller.maximum();
            // Each stream is credited with its part of the path, by maximum: one of 1,000,000
            // among 4,000,000 planned to this peer gets a quarter of the figures.
            const PathFigures share = scaled(figures, planned_here > 0 ? maximum / planned_here : 0);
            s->capacity = share.capacity;
            s->goodput = share.goodput;
            if (scaling) {
                const uint64_t cap = rate_of(factor * maximum);
                s->capacity = std::min(s->capacity.value_or(cap), cap);
            }
            // A failed send counts once: it forces the decrease path for this sample and is then
            // cleared.
            const bool failed = s->send_failed;
            s->send_failed = false;
            const uint32_t before = controller.current();
            if (failed || congested(share, controller.latency())) {
                changed = controller.decrease(at, share);
            } else {
                // One encoder feeds all subscribers, so a single congested path is enough to lower
                // the rate, while an increase is bounded by the smallest figures among all of
                // them. Subscribers without figures yet do not hold it back.
                std::optional<uint64_t> capacity, goodput;
                for (const Subscriber& other : stream->subscribers.entries) {
                    capacity = smaller(capacity, other.capacity);
                    goodput = smaller(goodput, other.goodput);
                }
                changed = controller.increase(at, capacity, goodput);
            }
            if (changed) ++(*changed < before ? stream->stats.rate_decreases : stream->stats.rate_increases);
        }
        if (changed) call_handler(handlers_.bitrate, id, *changed);
    }

    // This node does not run the encoder of a stream it passes on, so it adjusts nothing itself
    // and sends the publisher the stream's share of the path figures.
    for (const auto& [key, stream] : passed_here) {
        ForwardingReport report;
        {
            std::lock_guard lock(stream->mutex);
            Subscriber* s = stream->forward_to.find(peer);
            if (s == nullptr) continue;
            const double rate = stream->forward_rate;
            report.figures = scaled(figures, planned_here > 0 ? rate / planned_here : 0);
            if (scaling) {
                const uint64_t cap = rate_of(factor * rate);
                report.figures.capacity = std::min(report.figures.capacity.value_or(cap), cap);
            }
            // The failure moves into the report and is cleared here, so the publisher hears of it
            // once.
            report.send_failed = s->send_failed;
            s->send_failed = false;
        }
        report.stream_id = key.stream_id;
        report.subscriber = peer;
        send(key.publisher, report);
    }
}

// Does for a subscriber behind a forwarder what the own-stream loop in `on_path_stats` does for a
// direct one, using figures already scaled to the stream. It takes no lock, so the caller must
// hold the stream's mutex. The new rate is returned, not announced, which lets the caller notify
// the handler after unlocking.
std::optional<uint32_t> MediaSession::apply_forwarded_figures(OutgoingStream& stream, Subscriber& s,
                                                              PathFigures figures, std::optional<uint64_t> cap,
                                                              int64_t at) {
    if (!stream.controller) return std::nullopt;
    // A cap lowers the reported capacity, or stands in for it when the report has none.
    if (cap) figures.capacity = std::min(figures.capacity.value_or(*cap), *cap);
    s.capacity = figures.capacity;
    s.goodput = figures.goodput;
    const bool failed = s.send_failed;
    s.send_failed = false;
    BitrateController& controller = *stream.controller;
    const uint32_t before = controller.current();
    std::optional<uint32_t> changed;
    // Congestion on this one path lowers the shared bitrate, while an increase has to suit every
    // subscriber with known figures, direct or forwarded.
    if (failed || congested(figures, controller.latency())) {
        changed = controller.decrease(at, figures);
    } else {
        std::optional<uint64_t> capacity, goodput;
        for (const Subscriber& other : stream.subscribers.entries) {
            capacity = smaller(capacity, other.capacity);
            goodput = smaller(goodput, other.goodput);
        }
        changed = controller.increase(at, capacity, goodput);
    }
    if (changed) ++(*changed < before ? stream.stats.rate_decreases : stream.stats.rate_increases);
    return changed;
}

}  // namespace tolvenbridge
