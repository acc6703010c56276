// Delegated forwarding: a publisher hands viewers it cannot serve well
// itself to servers (or to viewers close enough), and a forwarder passes a
// stream on to the peers it was handed and reports their paths back.
#include "engine/src/media/media_session.h"

#include "libkvel/core/logger.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <tuple>

namespace tolvenbridge {
namespace {

bool is_video(const StreamDescription& d) { return std::holds_alternative<VideoInfo>(d.format); }

uint64_t difference(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// A round trip not known yet ranks as a slow one.
constexpr uint64_t kUnknownRoundTrip = 100'000;
constexpr double kLimitShare = 0.85;
constexpr double kPlanHeadroom = 0.75;

}  // namespace

void MediaSession::Subscriber::restart() {
    needs_key_frame = true;
    send_failed = false;
    capacity.reset();
    goodput.reset();
    key_frame_confirmed = false;
    awaited_key_frame.reset();
    hop_delay.reset();
}

std::vector<std::shared_ptr<MediaSession::PeerState>> MediaSession::server_peers() {
    std::vector<std::shared_ptr<PeerState>> out;
    std::shared_lock lock(tables_lock_);
    for (const auto& [id, state] : peers_)
        if (state->server.load()) out.push_back(state);
    // The table's order is arbitrary; a stable one makes the choice among
    // equal servers the same on every run.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->id.bytes < b->id.bytes; });
    return out;
}

ForwardRequest MediaSession::forward_request_for(OutgoingStream& stream, const libkvel::PeerId& forwarder) {
    ForwardRequest request;
    request.stream_id = stream.description.id;
    request.max_bitrate = stream.controller ? stream.controller->maximum() : 0;
    for (const Subscriber& s : stream.subscribers.entries)
        if (s.forwarder && s.forwarder->id == forwarder) request.peers.push_back(s.peer->id);
    return request;
}

void MediaSession::send_forward_requests(const ForwardSends& out) {
    for (const auto& [to, request] : out) send(to, request);
}

void MediaSession::drop_idle_servers(OutgoingStream& stream) {
    auto& entries = stream.subscribers.entries;
    const auto idle = std::remove_if(entries.begin(), entries.end(), [&](const Subscriber& s) {
        if (!s.peer->server.load()) return false;
        return std::none_of(entries.begin(), entries.end(),
                            [&](const Subscriber& o) { return o.forwarder && o.forwarder->id == s.peer->id; });
    });
    if (idle == entries.end()) return;
    entries.erase(idle, entries.end());
    plan_changed();
}

bool MediaSession::reassign(OutgoingStream& stream, const libkvel::PeerId& subscriber, std::shared_ptr<PeerState> to,
                            ForwardSends& out) {
    Subscriber* s = stream.subscribers.find(subscriber);
    if (s == nullptr) return false;
    const std::shared_ptr<PeerState> old = s->forwarder;
    if (old == to || (old && to && old->id == to->id)) return false;
    s->forwarder = to;
    s->restart();
    plan_changed();
    if (old) out.emplace_back(old->id, forward_request_for(stream, old->id));
    if (to) out.emplace_back(to->id, forward_request_for(stream, to->id));
    drop_idle_servers(stream);
    s = stream.subscribers.find(subscriber);
    return s != nullptr && !s->forwarder;
}

std::optional<libkvel::PeerId> MediaSession::offload_candidate(OutgoingStream& stream, const PeerState* forwarder) {
    const auto& entries = stream.subscribers.entries;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const bool served_by = forwarder == nullptr ? !it->forwarder : it->forwarder && it->forwarder->id == forwarder->id;
        if (!served_by || it->peer->server.load()) continue;
        const libkvel::PeerId& id = it->peer->id;
        const bool forwards = std::any_of(entries.begin(), entries.end(),
                                          [&](const Subscriber& o) { return o.forwarder && o.forwarder->id == id; });
        if (!forwards) return id;
    }
    return std::nullopt;
}

uint64_t MediaSession::chain_delay(OutgoingStream& stream, const libkvel::PeerId& subscriber) {
    const Subscriber* current = stream.subscribers.find(subscriber);
    if (current == nullptr) return 0;
    uint64_t sum = 0;
    size_t steps = 0;
    // The step count bounds a chain that a stale entry made circular.
    while (current->forwarder && steps < stream.subscribers.entries.size()) {
        const Subscriber* next = stream.subscribers.find(current->forwarder->id);
        if (next == nullptr) break;
        const uint64_t hop = current->hop_delay ? *current->hop_delay
                                                : difference(current->peer->path_delay.load(), next->peer->path_delay.load());
        sum += hop / 2;
        current = next;
        ++steps;
    }
    return sum + current->peer->path_delay.load() / 2;
}

std::shared_ptr<MediaSession::PeerState> MediaSession::choose_forwarder(
    OutgoingStream& stream, const libkvel::PeerId& subscriber, const std::vector<std::shared_ptr<PeerState>>& servers,
    bool may_add_server, bool delay_check, bool& added) {
    added = false;
    const Subscriber* target = stream.subscribers.find(subscriber);
    if (target == nullptr) return nullptr;
    const std::vector<libkvel::PeerId> refused = target->refused;
    const uint64_t own_figure = target->peer->path_delay.load();
    const uint64_t budget = static_cast<uint64_t>(stream.description.latency) * 3 / 4;
    auto is_refused = [&](const libkvel::PeerId& id) {
        return std::find(refused.begin(), refused.end(), id) != refused.end();
    };
    const auto& entries = stream.subscribers.entries;
    auto load_of = [&](const libkvel::PeerId& id) {
        return static_cast<size_t>(std::count_if(entries.begin(), entries.end(), [&](const Subscriber& o) {
            return o.forwarder && o.forwarder->id == id;
        }));
    };
    auto hops_of = [&](const Subscriber& c) {
        size_t hops = 0;
        const Subscriber* current = &c;
        while (current->forwarder && hops < entries.size()) {
            current = stream.subscribers.find(current->forwarder->id);
            if (current == nullptr) break;
            ++hops;
        }
        return hops;
    };

    std::shared_ptr<PeerState> best;
    std::tuple<bool, size_t, size_t, uint64_t> best_rank{};
    for (const Subscriber& c : entries) {
        const PeerState& p = *c.peer;
        if (p.id == subscriber || p.limited.load() || is_refused(p.id)) continue;
        const bool server = p.server.load();
        if (!delay_check && !server) continue;
        const size_t load = load_of(p.id);
        // A forward request carries at most this many peers: a forwarder
        // that would need more could not read what it is asked to serve.
        if (load >= kMaxForwardPeers) continue;
        if (delay_check) {
            const uint64_t d = difference(own_figure, p.path_delay.load());
            if (chain_delay(stream, p.id) + 3 * d / 2 > budget) continue;
        }
        const uint64_t round_trip = p.round_trip.load() == 0 ? kUnknownRoundTrip : p.round_trip.load();
        const auto rank = std::make_tuple(!server, hops_of(c), load, round_trip);
        if (!best || rank < best_rank) {
            best = c.peer;
            best_rank = rank;
        }
    }
    if (best && best->server.load()) return best;

    if (may_add_server) {
        for (const auto& server : servers) {
            if (stream.subscribers.find(server->id) != nullptr || server->id == subscriber || server->limited.load() ||
                is_refused(server->id))
                continue;
            if (delay_check) {
                const uint64_t figure = server->path_delay.load();
                if (3 * difference(figure, own_figure) / 2 + figure / 2 > budget) continue;
            }
            Subscriber s;
            s.peer = server;
            stream.subscribers.entries.push_back(std::move(s));
            plan_changed();
            added = true;
            return server;
        }
    }
    return delay_check ? best : nullptr;
}

void MediaSession::plan_forwarding(OutgoingStream& stream) {
    if (!config_.forwarding) return;
    ForwardSends out;
    const auto servers = server_peers();
    if (!servers.empty()) {
        std::vector<libkvel::PeerId> direct;
        {
            std::lock_guard lock(stream.mutex);
            if (!stream.controller || !is_video(stream.description)) return;
            for (const Subscriber& s : stream.subscribers.entries)
                if (!s.forwarder && !s.peer->server.load()) direct.push_back(s.peer->id);
        }
        std::erase_if(direct, [&](const libkvel::PeerId& id) { return !network_.is_relayed(id); });
        if (!direct.empty()) {
            std::lock_guard lock(stream.mutex);
            for (const libkvel::PeerId& id : direct) {
                const Subscriber* s = stream.subscribers.find(id);
                if (s == nullptr || s->forwarder) continue;
                const auto& entries = stream.subscribers.entries;
                if (std::any_of(entries.begin(), entries.end(),
                                [&](const Subscriber& o) { return o.forwarder && o.forwarder->id == id; }))
                    continue;
                bool added = false;
                auto forwarder = choose_forwarder(stream, id, servers, true, false, added);
                if (forwarder && forwarder->server.load()) reassign(stream, id, forwarder, out);
            }
        }
    }
    const std::optional<uint64_t> limit = upload_limit();
    if (limit) {
        double total = upload_plan()->upload.total;
        std::lock_guard lock(stream.mutex);
        if (stream.controller && is_video(stream.description) && total > 0) {
            const double maximum = stream.controller->maximum();
            while (kLimitShare * static_cast<double>(*limit) / total < kPlanHeadroom) {
                const auto candidate = offload_candidate(stream, nullptr);
                if (!candidate) break;
                const auto& entries = stream.subscribers.entries;
                const auto direct = std::count_if(entries.begin(), entries.end(),
                                                  [](const Subscriber& s) { return !s.forwarder; });
                bool added = false;
                auto forwarder = choose_forwarder(stream, *candidate, servers, direct > 1, true, added);
                if (!forwarder) break;
                reassign(stream, *candidate, forwarder, out);
                if (!added) total -= maximum;
                if (total <= 0) break;
            }
        }
    }
    send_forward_requests(out);
}

void MediaSession::replan_all() {
    if (!config_.forwarding) return;
    for (const auto& [id, stream] : own_streams()) plan_forwarding(*stream);
}

// ---- On the forwarder ----

void MediaSession::on_forward_request(const libkvel::PeerId& from, const ForwardRequest& request) {
    auto stream = incoming_stream(from, request.stream_id);
    if (!stream) return;
    // The reader took at most kMaxForwardPeers ids, so the work and the
    // refusals one request buys are bounded.
    std::vector<std::shared_ptr<PeerState>> targets;
    std::vector<libkvel::PeerId> refused;
    const bool no_upload = forward_upload_set_.load() && member_forward_rate() == 0;
    for (const libkvel::PeerId& id : request.peers) {
        if (id == from) continue;
        const bool seen = std::any_of(targets.begin(), targets.end(), [&](const auto& t) { return t->id == id; }) ||
                          std::find(refused.begin(), refused.end(), id) != refused.end();
        if (seen) continue;
        auto state = find_peer(id);
        // A member relays with its own upload: only to members it links to
        // anyway, only to a few, and not at all with no upload to spare.
        const bool member_may = config_.server || (state && !state->server.load() && is_member(id) &&
                                                   targets.size() < kMaxMemberForwardTargets && !no_upload);
        if (state && member_may && (!forward_check_ || forward_check_(from, id))) {
            targets.push_back(std::move(state));
        } else {
            refused.push_back(id);
        }
    }
    if (!targets.empty() && stream->serial == 0) {
        std::unique_lock lock(tables_lock_);
        if (stream->serial == 0) {
            stream->serial = next_serial_;
            next_serial_ = next_serial_ == 65'535 ? 1 : static_cast<uint16_t>(next_serial_ + 1);
            plan_changed();
        }
    }
    const int64_t at = media_now();
    bool stop = false;
    {
        std::lock_guard outer(stream->outer_mutex);
        std::lock_guard lock(stream->mutex);
        if (config_.server && targets.empty() != !stream->subscribed) {
            stream->subscribed = !targets.empty();
            stream->buffer.reset(at);
            stream->account();
            stop = targets.empty();
        }
        SubscriberList& list = stream->forward_to;
        if (!stream->subscribed) {
            list.entries.clear();
        } else {
            stream->forward_rate = request.max_bitrate;
            std::vector<Subscriber> old = std::move(list.entries);
            std::vector<Subscriber> rebuilt;
            rebuilt.reserve(targets.size());
            for (auto& target : targets) {
                // Targets are distinct, so an entry moved out is never looked at again.
                auto it = std::find_if(old.begin(), old.end(),
                                       [&](const Subscriber& s) { return s.peer && s.peer->id == target->id; });
                if (it != old.end()) {
                    rebuilt.push_back(std::move(*it));
                } else {
                    Subscriber s;
                    s.peer = std::move(target);
                    rebuilt.push_back(std::move(s));
                }
            }
            list.entries = std::move(rebuilt);
        }
        plan_changed();
    }
    if (stop) send(from, Unsubscribe{request.stream_id});
    for (const libkvel::PeerId& id : refused) send(from, ForwardRefused{request.stream_id, id});
}

void MediaSession::recheck_forwards(const libkvel::PeerId& peer) {
    if (!forward_check_) return;
    std::vector<std::pair<StreamKeyOf, std::shared_ptr<IncomingStream>>> forwarded;
    {
        std::shared_lock lock(tables_lock_);
        for (const auto& [key, stream] : incoming_)
            if (stream->serial != 0) forwarded.emplace_back(key, stream);
    }
    for (const auto& entry : forwarded) {
        // Named apart, not bound: the check's lambda below captures the key.
        const StreamKeyOf& key = entry.first;
        const std::shared_ptr<IncomingStream>& stream = entry.second;
        std::vector<libkvel::PeerId> refused;
        {
            std::lock_guard lock(stream->mutex);
            for (const Subscriber& s : stream->forward_to.entries)
                if (key.publisher == peer || s.peer->id == peer) refused.push_back(s.peer->id);
        }
        // The check takes the locks of whoever answers it: never under the stream's.
        std::erase_if(refused, [&](const libkvel::PeerId& id) { return forward_check_(key.publisher, id); });
        if (refused.empty()) continue;
        const int64_t at = media_now();
        bool stop = false;
        {
            std::lock_guard outer(stream->outer_mutex);
            std::lock_guard lock(stream->mutex);
            auto& entries = stream->forward_to.entries;
            const size_t dropped = std::erase_if(entries, [&](const Subscriber& s) {
                return std::find(refused.begin(), refused.end(), s.peer->id) != refused.end();
            });
            if (dropped != 0) plan_changed();
            if (config_.server && entries.empty() && stream->subscribed) {
                stream->subscribed = false;
                stream->buffer.reset(at);
                stop = true;
            }
        }
        if (stop) send(key.publisher, Unsubscribe{key.stream_id});
        for (const libkvel::PeerId& id : refused) send(key.publisher, ForwardRefused{key.stream_id, id});
    }
}

// ---- On the publisher ----

void MediaSession::on_forwarding_report(const libkvel::PeerId& from, const ForwardingReport& report) {
    auto stream = own_stream(report.stream_id);
    if (!stream) return;
    const int64_t at = media_now();
    std::optional<uint32_t> changed;
    bool too_slow = false;
    bool keep = false;
    {
        std::lock_guard lock(stream->mutex);
        if (!stream->controller) return;
        Subscriber* x = stream->subscribers.find(report.subscriber);
        if (x == nullptr || stream->subscribers.find(from) == nullptr || !x->forwarder || x->forwarder->id != from)
            return;
        ++stream->stats.forwarding_reports;
        if (report.send_failed) x->send_failed = true;
        const PathFigures& f = report.figures;
        x->hop_delay = f.round_trip - std::min(f.round_trip, f.round_trip_excess);
        const uint64_t budget = static_cast<uint64_t>(stream->description.latency) * 3 / 4;
        too_slow = chain_delay(*stream, report.subscriber) + 3 * *x->hop_delay / 2 > budget;
        x = stream->subscribers.find(report.subscriber);
        changed = apply_forwarded_figures(*stream, *x, f, std::nullopt, at);
        keep = x->forwarder->server.load();
    }
    if (changed) call_handler(handlers_.bitrate, report.stream_id, *changed);
    if (!too_slow) return;
    if (keep && network_.is_relayed(report.subscriber)) return;
    on_forward_refused(from, report.stream_id, report.subscriber);
}

void MediaSession::on_forward_refused(const libkvel::PeerId& from, uint32_t stream_id,
                                      const libkvel::PeerId& subscriber) {
    auto stream = own_stream(stream_id);
    if (!stream) return;
    const int64_t at = media_now();
    ForwardSends out;
    bool request = false;
    {
        std::lock_guard lock(stream->mutex);
        Subscriber* x = stream->subscribers.find(subscriber);
        if (x == nullptr || !x->forwarder || x->forwarder->id != from) return;
        // Bounded by the forwarders a subscriber can have: those among the
        // stream's subscribers and the servers, each listed once.
        if (std::find(x->refused.begin(), x->refused.end(), from) == x->refused.end()) x->refused.push_back(from);
        if (reassign(*stream, subscriber, nullptr, out)) request = allow_key_frame_request(*stream, at);
    }
    send_forward_requests(out);
    plan_forwarding(*stream);
    if (request) call_handler(handlers_.key_frame_request, stream_id);
}

void MediaSession::on_upload_limit(const libkvel::PeerId& from) {
    if (!config_.forwarding) return;
    auto state = find_peer(from);
    if (!state) return;
    const auto servers = server_peers();
    for (const auto& [id, stream] : own_streams()) {
        const std::optional<uint64_t> limit = upload_limit();
        const double total = upload_plan()->upload.total;
        ForwardSends out;
        bool request = false;
        {
            std::lock_guard lock(stream->mutex);
            if (!stream->controller || !is_video(stream->description)) continue;
            const auto candidate = offload_candidate(*stream, state.get());
            if (!candidate) continue;
            std::shared_ptr<PeerState> to;
            const double maximum = stream->controller->maximum();
            if (limit && kLimitShare * static_cast<double>(*limit) / (maximum + total) < kPlanHeadroom) {
                bool added = false;
                to = choose_forwarder(*stream, *candidate, servers, true, true, added);
                if (!to) continue;
            }
            if (reassign(*stream, *candidate, to, out)) request = allow_key_frame_request(*stream, media_now());
        }
        send_forward_requests(out);
        if (request) call_handler(handlers_.key_frame_request, id);
    }
}

}  // namespace tolvenbridge
