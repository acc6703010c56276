/*
 * Picks the player slot for an offered stream, decides whose share and data may play, and builds a
 * stream's log text. The format settles the kind first and the name only splits that kind, so a
 * picture named "voice" is still a share. Apart from ShareLimitStep nothing here keeps state, so
 * an answer is only as fresh as the values passed in.
 */
#include "engine/src/call/stream_slots.h"

#include "engine/src/call/saturating.h"

namespace tolvenbridge {

// The case numbers are positions in the format variant: 0 is video, 1 is sound, the rest is data.
// Reordering its alternatives would send streams to the wrong slots.
StreamSlot stream_slot(const StreamDescription& description, const SlotState& s) {
    switch (description.format.index()) {
        case 0:
            if (description.name == "camera") {
                const bool room = s.max_cameras == 0 || s.cameras_playing < s.max_cameras;
                return s.camera_sink && room && !s.member_camera ? StreamSlot::camera : StreamSlot::none;
            }
            return s.share_sink && s.share_video_free && s.share_wanted ? StreamSlot::share_video : StreamSlot::none;
        case 1:
            if (description.name == "voice") {
                return s.output && !s.member_voice ? StreamSlot::voice : StreamSlot::none;
            }
            return s.output && s.share_sound_free && s.share_wanted ? StreamSlot::share_sound : StreamSlot::none;
        default:
            return s.feed_output && s.data_free && s.link_peer ? StreamSlot::data : StreamSlot::none;
    }
}

bool is_share_stream(const StreamDescription& description) {
    const size_t kind = description.format.index();
    return (kind == 0 || kind == 1) && description.name != "voice" && description.name != "camera";
}

bool wants_share_of(const libkvel::PeerId& peer, const WatchChoice& choice,
                    const std::optional<libkvel::PeerId>& share_video_peer,
                    const std::optional<libkvel::PeerId>& share_sound_peer,
                    const std::optional<libkvel::PeerId>& target_peer) {
    // The first source that is set decides alone: with b's screen playing and a as the target, a
    // is refused.
    if (choice.chosen) return choice.member && *choice.member == peer;
    if (share_video_peer) return *share_video_peer == peer;
    if (share_sound_peer) return *share_sound_peer == peer;
    if (target_peer) return *target_peer == peer;
    return true;
}

bool is_link_peer(const libkvel::PeerId& peer, const std::optional<libkvel::PeerId>& target_peer) {
    return !target_peer || *target_peer == peer;
}

std::string stream_text(const StreamDescription& d) {
    std::string out;
    if (d.name.empty()) {
        out = "stream";
    } else {
        for (char c : d.name) {
            // Where char is signed, a UTF-8 byte such as 0xC3 would be -61, below 0x20, and come
            // out as '?'.
            const auto b = static_cast<unsigned char>(c);
            out.push_back(b < 0x20 || b == 0x7f ? '?' : c);
        }
    }
    out += ' ';
    out += std::to_string(d.id);
    out += " (";
    out += codec_name(d.codec);
    if (const auto* v = std::get_if<VideoInfo>(&d.format)) {
        out += ", ";
        out += std::to_string(v->width);
        out += 'x';
        out += std::to_string(v->height);
    }
    out += ')';
    return out;
}

bool ShareLimitStep::due(int64_t now) {
    if (sat_sub(now, last_) < kInterval) return false;
    // A refused call leaves last_ alone: after a pass at 100,000, 199,999 is refused and 200,000
    // still passes.
    last_ = now;
    return true;
}

}  // namespace tolvenbridge
