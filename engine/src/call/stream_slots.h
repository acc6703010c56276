#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/src/media/session_records.h"
#include "libkvel/crypto/peer_id.h"

// Which of the call's player slots takes an offered stream, whose share the
// call plays, and how a stream reads in the call's log lines. The call reads
// its slots under the players mutex and asks these pure rules.
namespace tolvenbridge {

enum class StreamSlot : uint8_t {
    none,         // not played: no sink or output for it, or its slot is taken
    camera,       // the member's camera
    share_video,  // the watched member's screen or window
    voice,        // the member's voice
    share_sound,  // the watched member's share sound
    data,         // the call's one data stream
};

// What the call holds when a stream is offered.
struct SlotState {
    bool camera_sink = false;  // the owner gave a camera sink
    bool share_sink = false;
    bool output = false;       // a sound output (the mixer)
    bool feed_output = false;  // a data output
    size_t max_cameras = 0;    // 0: no bound on cameras played on offer
    size_t cameras_playing = 0;
    bool member_camera = false;  // the offering member has a camera player
    bool member_voice = false;   // and a voice player
    bool share_video_free = true;
    bool share_sound_free = true;
    bool data_free = true;
    bool share_wanted = false;  // wants_share_of the offering member
    bool link_peer = false;     // is_link_peer of the offering member
};

// The slot for a stream by its kind and exact name: "camera" and "voice" are
// the member's own, other video and sound are shares, anything else is data.
// A camera at the bound is left to the tick.
StreamSlot stream_slot(const StreamDescription& description, const SlotState& state);

// A screen, window or share sound: video or sound named neither "camera" nor
// "voice". The streams offered again to the share slots when a share ends or
// the watch choice changes.
bool is_share_stream(const StreamDescription& description);

// The owner's choice of whose share to watch: unchosen at first; once chosen
// it stays chosen, an empty member meaning nobody.
struct WatchChoice {
    bool chosen = false;
    std::optional<libkvel::PeerId> member;
};

// Whether a member's share may be played: the chosen member only (nobody when
// nobody was chosen); before a choice, the member whose share already plays,
// else the target peer when the call targets one, else anyone.
bool wants_share_of(const libkvel::PeerId& peer, const WatchChoice& choice,
                    const std::optional<libkvel::PeerId>& share_video_peer,
                    const std::optional<libkvel::PeerId>& share_sound_peer,
                    const std::optional<libkvel::PeerId>& target_peer);

// False only when the call targets another peer.
bool is_link_peer(const libkvel::PeerId& peer, const std::optional<libkvel::PeerId>& target_peer);

// "camera 3 (H.264, 1280x720)": the name ("stream" when empty), the id, the
// codec and a picture's size. The name is a member's text and goes into log
// lines, so control characters in it come out as '?'.
std::string stream_text(const StreamDescription& description);

// The share-limit step runs at most once in 100 ms of the call's clock (µs);
// exactly 100 ms after the last passes.
class ShareLimitStep {
public:
    static constexpr int64_t kInterval = 100'000;
    bool due(int64_t now);

private:
    int64_t last_ = 0;
};

}  // namespace tolvenbridge
