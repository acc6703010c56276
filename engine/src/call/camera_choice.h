#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/src/media/peer_order.h"
#include "engine/src/media/session_records.h"
#include "libkvel/crypto/peer_id.h"

// Which members' cameras a call decodes when more are offered than it may
// show. The call's maintenance tick gathers what the session offers and what
// its players heard, asks this policy, and applies the changes itself: the
// policy holds no players and no lock, so it runs alone on a fake clock.
namespace tolvenbridge {

// One stream a member offers now, with when that member's voice last had
// sound (steady clock, µs), absent when it has no voice player or was never
// heard.
struct CameraOffer {
    libkvel::PeerId peer;
    StreamDescription description;
    std::optional<int64_t> last_sound;
};

struct CameraChanges {
    // Members whose camera player goes: shown now but not chosen, in id order.
    // Each is logged as stopped and reported as gone by the call.
    std::vector<libkvel::PeerId> stop;
    // Chosen cameras without a player yet, in id order; the call plays each.
    std::vector<CameraOffer> start;

    bool empty() const { return stop.empty() && start.empty(); }
};

class CameraChoice {
public:
    // A shown camera counts its member's last sound this much later, so a
    // member on screen is displaced only by one heard more than 2 s after it.
    static constexpr int64_t kShownBonus = 2'000'000;

    // 0 puts no bound on the cameras decoded.
    explicit CameraChoice(size_t max_cameras) : max_cameras_(max_cameras) {}

    // `offers` may hold every stream the session offers: only video streams
    // named "camera" take part, one per member (a member's second camera
    // offer is passed over). `shown` holds the members that have a camera
    // player now, offered or not; a shown member whose camera is no longer
    // offered is stopped.
    CameraChanges choose(const std::vector<CameraOffer>& offers, const PeerSet& shown) const;

    size_t max_cameras() const { return max_cameras_; }

private:
    size_t max_cameras_;
};

// True for a video description named exactly "camera".
bool is_camera_stream(const StreamDescription& description);

}  // namespace tolvenbridge
