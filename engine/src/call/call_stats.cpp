/*
 * Turns two snapshots into one CallStats. diff_snapshots pairs each current publication, player
 * and path with its earlier self, hands both to that kind's report function, and lets each item's
 * grade raise the call's. A report function first settles its baseline, the earlier sample or a
 * zero one when there is none or its counter went back, then takes differences, rates and a grade
 * from it. Items found only in the earlier snapshot leave no report.
 */
#include "engine/src/call/call_stats.h"

#include <algorithm>
#include <limits>

namespace tolvenbridge {
namespace {

// Counters are compared modulo 2^64: a difference is never negative.
uint64_t delta(uint64_t current, uint64_t previous) { return current - previous; }

// A zero or negative length makes every rate 0 instead of dividing by it, though seconds() still
// hands the raw length to the grades.
class Interval {
public:
    explicit Interval(int64_t us) : seconds_(static_cast<double>(us) / 1'000'000.0) {}
    double seconds() const { return seconds_; }
    double per_second(uint64_t count) const { return seconds_ > 0 ? static_cast<double>(count) / seconds_ : 0.0; }

private:
    double seconds_;
};

// Whole units, rounded down: 150,000 µs over 30 frames is 5,000. No frames gives 0 rather than a
// division by zero.
int64_t per_frame(uint64_t total, uint64_t frames) {
    return frames == 0 ? 0 : static_cast<int64_t>(total / frames);
}

// The figures the video and the sound senders share.
template <typename Sender>
void fill_rates(SenderReport& r, const Sender& now, const Sender& before, const Interval& t) {
    // Sender needs encoder, frames and bytes, which both publishers' figures have. The byte rate
    // times 8 is bit/s: 62,500 bytes in one second is 500,000.
    r.encoder = now.encoder;
    r.frame_rate = t.per_second(delta(now.frames, before.frames));
    r.bitrate = t.per_second(delta(now.bytes, before.bytes)) * 8;
}

// Raises the call's quality itself, while the receiver, feed and path reports leave that to
// diff_snapshots. before may be null, and counts as null when the slot held the other kind of
// sender.
SenderReport sender_report(const PublicationSample& now, const PublicationSample* before, const Interval& t,
                           Quality& quality) {
    static const PublicationSample kNone;
    SenderReport r;
    r.slot = now.slot;
    r.name = now.name;
    r.viewers = now.stream.viewers;
    r.relayed_viewers = now.relayed_viewers;
    if (const auto* v = std::get_if<VideoPublisherStats>(&now.sender)) {
        const auto* earlier = before ? std::get_if<VideoPublisherStats>(&before->sender) : nullptr;
        // frames tells a restarted publisher: 900 before and 40 now gives 40 encoded frames, where
        // a plain difference would wrap to a number near 2^64.
        if (earlier && earlier->frames > v->frames) earlier = nullptr;
        static const VideoPublisherStats kZero;
        const VideoPublisherStats& p = earlier ? *earlier : kZero;
        // The stream's counters follow the sender's baseline: once the sender is measured from
        // zero, resets and rate_decreases are as well.
        const OutgoingStreamStats& ps = earlier ? before->stream : kNone.stream;
        r.kind = 1;
        fill_rates(r, *v, p, t);
        r.gpu = v->gpu_pictures;
        r.width = v->width;
        r.height = v->height;
        r.line_limit = v->lines;
        r.cpu_scaled = v->scaled > p.scaled;
        r.source_rate = t.per_second(delta(v->captured, p.captured));
        r.aim = now.stream.bitrate;
        const uint64_t encoded = delta(v->frames, p.frames);
        r.encode_time = per_frame(delta(v->encode_time, p.encode_time), encoded);
        r.skipped = delta(v->skipped, p.skipped);
        r.keyframes = delta(v->key_frames, p.key_frames);
        r.dropped = delta(now.stream.resets, ps.resets);
        r.quality = grade_video_sender({.dropped = r.dropped,
                                        .failed = v->failed > p.failed,
                                        .source = delta(v->captured, p.captured),
                                        .skipped = r.skipped,
                                        .encoded = encoded,
                                        .encode_time = r.encode_time,
                                        .rate_cut = now.stream.rate_decreases > ps.rate_decreases,
                                        .seconds = t.seconds()});
    } else {
        const auto& a = std::get<AudioPublisherStats>(now.sender);
        const auto* earlier = before ? std::get_if<AudioPublisherStats>(&before->sender) : nullptr;
        if (earlier && earlier->frames > a.frames) earlier = nullptr;
        static const AudioPublisherStats kZero;
        const AudioPublisherStats& p = earlier ? *earlier : kZero;
        r.kind = 2;
        fill_rates(r, a, p, t);
        r.source_rate = t.per_second(delta(a.blocks, p.blocks));
        r.encode_time = per_frame(delta(a.encode_us, p.encode_us), delta(a.frames, p.frames));
        // For sound the publisher's dropped count is reported as skipped; r.dropped and r.aim keep
        // their zeros.
        r.skipped = delta(a.dropped, p.dropped);
        r.quality = grade_audio_sender({.skipped = r.skipped, .failed = a.failures > p.failures});
    }
    quality.raise(r.quality, "sent " + r.name);
    return r;
}

VideoReceiverReport video_report(const VideoReceiverSample& now, const VideoReceiverSample* before,
                                 const Interval& t) {
    static const VideoReceiverSample kZero;
    // The watched share can pass to another peer between snapshots, and that peer's counters have
    // nothing to do with the old ones, so the peer is compared as well as the counter.
    if (before && (before->peer != now.peer || before->player.received > now.player.received)) before = nullptr;
    const VideoReceiverSample& p = before ? *before : kZero;
    const VideoPlayerStats& vp = now.player;
    const IncomingStreamStats& s = now.stream;
    VideoReceiverReport r;
    r.peer = now.peer;
    r.decoder = vp.decoder;
    r.width = vp.width;
    r.height = vp.height;
    // The rate counts shown pictures, while decode_time below divides by received ones: 28 shown
    // of 30 received is 28 fps, and 150,000 µs / 30 is 5,000.
    r.frame_rate = t.per_second(delta(vp.shown, p.player.shown));
    r.bitrate = t.per_second(delta(s.bytes_received, p.stream.bytes_received)) * 8;
    const uint64_t received = delta(vp.received, p.player.received);
    r.decode_time = per_frame(delta(vp.decode_time, p.player.decode_time), received);
    r.frame_times = IntervalTracker::difference(vp.intervals, p.player.intervals);
    r.lost = delta(s.lost, p.stream.lost);
    // The stream's dropped count is the report's late; the report's own dropped sums the stream's
    // skipped and discarded and the player's drops.
    r.late = delta(s.dropped, p.stream.dropped);
    r.no_key = delta(s.frames_unopened, p.stream.frames_unopened);
    r.dropped = delta(s.skipped + s.discarded + vp.dropped, p.stream.skipped + p.stream.discarded + p.player.dropped);
    r.buffer = vp.delay;
    r.passing_on = s.forward_count;
    r.passing_on_bitrate = t.per_second(delta(s.forward_bytes, p.stream.forward_bytes)) * 8;
    // True when the sealed count grew in this interval. A stream that stands at 100 at both ends
    // is reported as not sealed.
    r.sealed = s.frames_sealed > p.stream.frames_sealed;
    r.quality = grade_video_receiver({.lost = r.lost,
                                      .dropped = r.dropped,
                                      .no_key = r.no_key,
                                      .failed = vp.failed > p.player.failed,
                                      .decode_time = r.decode_time,
                                      .received = received,
                                      .late = r.late,
                                      .seconds = t.seconds()});
    return r;
}

AudioReceiverReport audio_report(const libkvel::PeerId& peer, const AudioPlayerStats& now,
                                 const AudioPlayerStats* before, const Interval& t) {
    static const AudioPlayerStats kZero;
    if (before && before->frames > now.frames) before = nullptr;
    const AudioPlayerStats& p = before ? *before : kZero;
    AudioReceiverReport r;
    r.peer = peer;
    r.decoder = now.decoder;
    // Counted from what the buffer played, not from the frames counter that picks the baseline
    // above.
    r.frame_rate = t.per_second(delta(now.buffer.played, p.buffer.played));
    r.delay = now.delay;
    r.target_delay = now.target;
    r.lost = delta(now.buffer.lost, p.buffer.lost);
    r.late = delta(now.buffer.late, p.buffer.late);
    r.fec = static_cast<int64_t>(delta(now.repaired_us, p.repaired_us));
    r.made_up = static_cast<int64_t>(delta(now.concealed_us, p.concealed_us));
    r.quality = grade_audio_receiver({.failed = now.decode_failures > p.decode_failures,
                                      .made_up = r.made_up,
                                      .silent_for = now.buffer.dry_us,
                                      .seconds = t.seconds()});
    return r;
}

FeedReport feed_report(const DataPlayerStats& now, const DataPlayerStats* before, const Interval& t) {
    static const DataPlayerStats kZero;
    // received picks the baseline. A replaced player resets the counts and the bitrate; the buffer
    // is the current latency and needs no baseline.
    if (before && before->received > now.received) before = nullptr;
    const DataPlayerStats& p = before ? *before : kZero;
    FeedReport r;
    r.bitrate = t.per_second(delta(now.bytes, p.bytes)) * 8;
    r.lost = delta(now.lost, p.lost);
    r.late = delta(now.late, p.late);
    r.buffer = now.latency;
    r.quality = grade_feed({.lost = r.lost, .failed = now.write_failures > p.write_failures, .late = r.late});
    return r;
}

// Bytes queued at the estimated bandwidth, in µs; a queue too long for the
// field reads as the longest.
int64_t drain_time(uint64_t queued, uint64_t bandwidth) {
    // No estimate gives 0 instead of a division by zero. Otherwise 15,000 bytes at 12,000,000
    // bit/s take 10,000 µs; the factor 8,000,000 turns bytes into bits and seconds into µs.
    if (bandwidth == 0) return 0;
    const double us = static_cast<double>(queued) * 8'000'000.0 / static_cast<double>(bandwidth);
    // Checked before the cast, since converting a double beyond the range of int64_t is undefined;
    // 9.2e18 lies just under its maximum of about 9.22e18.
    if (us >= 9.2e18) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(us);
}

PathReport path_report(const PathSample& now, const PathSample* before, bool relayed, const Interval& t) {
    static const libkvel::PathStats kZero;
    // delivered tells a replaced path; lost, expired and repair then start from zero with it.
    if (before && before->path.delivered > now.path.delivered) before = nullptr;
    const libkvel::PathStats& p = before ? before->path : kZero;
    const libkvel::PathStats& s = now.path;
    PathReport r;
    r.peer = now.peer;
    r.round_trip = s.smoothed_rtt_us;
    r.bandwidth = s.bandwidth;
    // An app-limited estimate is a lower bound, as too little was sent to find the path's ceiling.
    r.bandwidth_exact = !s.app_limited;
    r.queue = drain_time(s.queued, s.bandwidth);
    const double lost = static_cast<double>(delta(s.lost, p.lost));
    // Loss is the lost share of delivered and lost together: 1,000 lost beside 99,000 delivered is
    // 1,000 / 100,000 = 0.01. With nothing carried it is 0.
    const double carried = static_cast<double>(delta(s.delivered, p.delivered)) + lost;
    r.loss = carried > 0 ? lost / carried : 0.0;
    r.expired = delta(s.live_expired, p.live_expired);
    r.repair = t.per_second(delta(s.repair, p.repair)) * 8;
    r.relayed = relayed;
    r.quality = grade_path({.expired = r.expired, .loss = r.loss, .queue = r.queue});
    return r;
}

// Null when the peer is new. The pointer reaches into the snapshot's map and holds while that
// entry lives.
template <typename Map>
const typename Map::mapped_type* find_in(const Map& map, const libkvel::PeerId& peer) {
    auto it = map.find(peer);
    return it == map.end() ? nullptr : &it->second;
}

template <typename T, typename Match>
const T* first_of(const std::vector<T>& items, Match match) {
    auto it = std::find_if(items.begin(), items.end(), match);
    return it == items.end() ? nullptr : &*it;
}

}  // namespace

// The order of the blocks matters: among equally bad items the first one raised gives the call its
// reason, so moving a block can change the text shown for the whole call.
CallStats diff_snapshots(const StatsSnapshot& previous, const StatsSnapshot& current) {
    CallStats c;
    c.interval = current.time - previous.time;
    const Interval t(c.interval);
    // An unknown CPU time at either end says nothing about the interval.
    if (c.interval >= 1 && previous.cpu_time && current.cpu_time) {
        // Percent of one core: 250,000 µs used in 1,000,000 µs is 25, and several busy threads can
        // pass 100.
        const auto used = static_cast<int64_t>(*current.cpu_time - *previous.cpu_time);
        c.cpu = static_cast<double>(used) * 100.0 / static_cast<double>(c.interval);
    }

    c.senders.reserve(current.publications.size());
    for (const PublicationSample& now : current.publications) {
        // Matched by slot, not by position, so a publication that ended does not shift the
        // baselines of those after it.
        const PublicationSample* before =
            first_of(previous.publications, [&](const PublicationSample& p) { return p.slot == now.slot; });
        c.senders.push_back(sender_report(now, before, t, c.quality));
    }

    if (current.pictures) {
        c.pictures = video_report(*current.pictures, previous.pictures ? &*previous.pictures : nullptr, t);
        c.quality.raise(c.pictures->quality, "pictures");
    }
    if (current.sound) {
        c.sound = audio_report(libkvel::PeerId{}, *current.sound, previous.sound ? &*previous.sound : nullptr, t);
        c.quality.raise(c.sound->quality, "sound");
    }
    c.cameras.reserve(current.cameras.size());
    for (const auto& [peer, now] : current.cameras) {
        c.cameras.push_back(video_report(now, find_in(previous.cameras, peer), t));
        c.quality.raise(c.cameras.back().quality, "camera " + peer.short_hex());
    }
    c.voices.reserve(current.voices.size());
    for (const auto& [peer, now] : current.voices) {
        c.voices.push_back(audio_report(peer, now, find_in(previous.voices, peer), t));
        c.quality.raise(c.voices.back().quality, "voice " + peer.short_hex());
    }
    if (current.feed) {
        c.feed = feed_report(*current.feed, previous.feed ? &*previous.feed : nullptr, t);
        c.quality.raise(c.feed->quality, "feed");
    }

    // The difference leaves the distances added during this interval, while together is the value
    // of the moment.
    c.apart = Histogram::difference(current.sync.skew, previous.sync.skew);
    c.together = current.sync.remote_value;
    c.in_step = grade_in_step(c.apart);
    c.quality.raise(c.in_step, "in step");

    c.paths.reserve(current.paths.size());
    for (const PathSample& now : current.paths) {
        const PathSample* before = first_of(previous.paths, [&](const PathSample& p) { return p.peer == now.peer; });
        // Read from the current snapshot alone: a path that switched during the interval is
        // reported as what it is at its end.
        const bool relayed = std::find(current.relayed.begin(), current.relayed.end(), now.peer) != current.relayed.end();
        c.paths.push_back(path_report(now, before, relayed, t));
        c.quality.raise(c.paths.back().quality, "path to " + now.peer.short_hex());
    }
    return c;
}

}  // namespace tolvenbridge
