/*
 * Turns one interval's facts about each item of a call into a grade with a reason. Every grade_
 * function starts from a good Quality and puts its rules in a fixed order through poor() and
 * fair(), so that order decides which reason is kept when several rules hold. A poor rule still
 * replaces an earlier fair reason. No state is kept between calls, and raise() folds the results
 * into one Quality.
 */
#include "engine/src/call/call_grades.h"

#include <limits>

namespace tolvenbridge {

std::string_view grade_name(Grade grade) {
    switch (static_cast<uint8_t>(grade)) {
        case 1: return "fair";
        case 2: return "poor";
        default: return "good";
    }
}

void Quality::poor(std::string_view why) {
    if (grade == Grade::poor) return;
    grade = Grade::poor;
    reason = why;
}

void Quality::fair(std::string_view why) {
    if (grade != Grade::good) return;
    grade = Grade::fair;
    reason = why;
}

void Quality::raise(const Quality& item, std::string_view label) {
    if (static_cast<uint8_t>(item.grade) <= static_cast<uint8_t>(grade)) return;
    grade = item.grade;
    reason.assign(label);
    reason += ": ";
    reason += item.reason;
}

void check_codec_speed(Quality& quality, int64_t mean_us, uint64_t frames, double seconds, std::string_view coder) {
    if (frames == 0 || mean_us == 0) return;
    const double rate = seconds > 0 ? static_cast<double>(frames) / seconds : 0.0;
    // Without a positive interval the rate is 0 and the spacing infinite, so neither comparison
    // below can hold. For 30 frames in 1 s the spacing is 33.3 ms: a mean of 20 ms is over the
    // half and fair, 40 ms is poor.
    const double frame_interval = rate > 0 ? 1.0 / rate : std::numeric_limits<double>::infinity();
    const double mean = static_cast<double>(mean_us) / 1'000'000.0;
    if (mean > frame_interval) {
        quality.poor(std::string(coder) + " slower than the frames come");
    } else if (mean > frame_interval * 0.5) {
        quality.fair(std::string(coder) + " near its limit");
    }
}

Quality grade_video_sender(const VideoSenderFacts& f) {
    Quality q;
    if (f.dropped != 0) q.poor("frames dropped: the path is full");
    if (f.failed) q.poor("the encoder failed");
    // Of 30 pictures, 3 skipped is not above a tenth and stays fair; 4 is poor. With no source
    // pictures there is no share to take, so skips are then only fair.
    const bool falls_behind =
        f.source != 0 && static_cast<double>(f.skipped) > 0.1 * static_cast<double>(f.source);
    if (falls_behind) {
        q.poor("pictures skipped: the encoder falls behind");
    } else if (f.skipped != 0) {
        q.fair("pictures skipped");
    }
    // The larger count sets the rate: with 30 pictures but 15 encoded in 1 s, the encoder is held
    // to 33.3 ms, not 66.7 ms.
    check_codec_speed(q, f.encode_time, f.source > f.encoded ? f.source : f.encoded, f.seconds, "the encoder");
    if (f.rate_cut) q.fair("bitrate cut to the path");
    return q;
}

Quality grade_audio_sender(const AudioSenderFacts& f) {
    Quality q;
    if (f.skipped != 0) q.poor("sound dropped: the encoder falls behind");
    if (f.failed) q.poor("the encoder failed");
    return q;
}

Quality grade_video_receiver(const VideoReceiverFacts& f) {
    Quality q;
    if (f.lost != 0) q.poor("frames lost");
    if (f.dropped != 0) q.poor("frames dropped");
    if (f.no_key != 0) q.poor("frames it has no key for");
    if (f.failed) q.poor("frames failed to decode");
    check_codec_speed(q, f.decode_time, f.received, f.seconds, "the decoder");
    if (f.late != 0) q.fair("frames came late");
    return q;
}

Quality grade_audio_receiver(const AudioReceiverFacts& f) {
    Quality q;
    if (f.failed) q.poor("frames failed to decode");
    // 20,000 µs in 1 s is exactly 0.02, so only fair. Testing seconds first guards the division.
    const bool mostly_made_up =
        f.seconds > 0 && static_cast<double>(f.made_up) / 1'000'000.0 / f.seconds > 0.02;
    if (mostly_made_up) {
        q.poor("sound made up for frames that never came");
    } else if (f.made_up > 0) {
        q.fair("some sound made up");
    }
    if (f.silent_for > 1'000'000) q.poor("no sound came for over a second");
    return q;
}

Quality grade_feed(const FeedFacts& f) {
    Quality q;
    if (f.lost != 0) q.poor("frames lost");
    if (f.failed) q.poor("the output failed");
    if (f.late != 0) q.fair("frames came late");
    return q;
}

Quality grade_in_step(const Histogram& apart) {
    Quality q;
    if (apart.percentile(0.95) > 100'000) q.fair("sound and pictures apart");
    return q;
}

Quality grade_path(const PathFacts& f) {
    Quality q;
    if (f.expired != 0) q.poor("frames expired: the path carries less than is sent");
    if (f.loss > 0.02) q.fair("the path loses packets");
    if (f.queue > 100'000) q.fair("a queue builds up");
    return q;
}

}  // namespace tolvenbridge
