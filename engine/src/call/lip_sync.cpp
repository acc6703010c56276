#include "engine/src/call/lip_sync.h"

#include "engine/src/call/saturating.h"

#include <algorithm>

namespace tolvenbridge {

void LipSync::audio_report(int64_t m, int64_t p, int64_t delay, int64_t target) {
    const int64_t t = now();
    std::lock_guard lock(mutex_);
    sound_offset_ = sat_sub(p, m);
    sound_base_ = sat_sub(sound_offset_, delay);
    sound_target_ = target;
    sound_ = {t, true};
}

int64_t LipSync::floor_locked(int64_t t) const {
    if (!fresh(sound_, t)) return 0;
    int64_t e = enabled_ && fresh(picture_, t) ? picture_offset_ : 0;
    if (remote_.present) e = std::max(e, remote_.offset);
    return std::max<int64_t>(sat_sub(e, sound_base_), 0);
}

int64_t LipSync::audio_floor() {
    const int64_t t = now();
    std::lock_guard lock(mutex_);
    return floor_locked(t);
}

void LipSync::video_report(int64_t picture_offset) {
    const int64_t t = now();
    std::lock_guard lock(mutex_);
    picture_offset_ = picture_offset;
    picture_ = {t, true};
}

int64_t LipSync::picture_time(int64_t m, int64_t c, int64_t latency) {
    const int64_t t = now();
    std::lock_guard lock(mutex_);
    std::optional<int64_t> offset;
    if (enabled_ && fresh(sound_, t)) {
        offset = sound_offset_;
    } else if (remote_.present) {
        offset = remote_.offset;
    }
    if (!offset) return c;
    return std::clamp(sat_add(m, *offset), c, std::max(c, sat_add(c, latency)));
}

void LipSync::video_shown(int64_t m) {
    const int64_t t = now();
    std::lock_guard lock(mutex_);
    if (!fresh(sound_, t)) return;
    const int64_t skew = sat_sub(sat_sub(t, sound_offset_), m);
    skew_.add(skew == INT64_MIN ? INT64_MAX : (skew < 0 ? -skew : skew));
    skew_sum_ = sat_add(skew_sum_, skew);
}

std::optional<int64_t> LipSync::hint_locked(int64_t t) const {
    const bool picture = fresh(picture_, t);
    if (fresh(sound_, t)) {
        const int64_t sound = sat_add(sound_base_, sound_target_);
        return picture ? std::max(sound, picture_offset_) : sound;
    }
    if (picture) return picture_offset_;
    return std::nullopt;
}

std::optional<int64_t> LipSync::video_hint() {
    const int64_t t = now();
    std::lock_guard lock(mutex_);
    return hint_locked(t);
}

void LipSync::set_remote(RemoteSync remote) {
    std::lock_guard lock(mutex_);
    remote_ = remote;
}

void LipSync::reset() {
    std::lock_guard lock(mutex_);
    sound_.made = false;
    picture_.made = false;
    remote_.present = false;
}

LipSyncStats LipSync::stats() {
    const int64_t t = now();
    std::lock_guard lock(mutex_);
    LipSyncStats s;
    if (fresh(sound_, t)) s.sound_offset = sound_offset_;
    if (fresh(picture_, t)) s.picture_offset = picture_offset_;
    s.sound_floor = floor_locked(t);
    s.hint = hint_locked(t);
    if (remote_.present) s.remote_value = remote_.value;
    s.skew = skew_;
    s.mean_skew = skew_.count() == 0 ? 0 : skew_sum_ / static_cast<int64_t>(skew_.count());
    return s;
}

}  // namespace tolvenbridge
