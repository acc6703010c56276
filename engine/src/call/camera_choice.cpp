#include "engine/src/call/camera_choice.h"

#include <algorithm>
#include <span>

#include "engine/src/call/metrics.h"

namespace tolvenbridge {

bool is_camera_stream(const StreamDescription& description) {
    return description.format.index() == 0 && description.name == "camera";
}

CameraChanges CameraChoice::choose(const std::vector<CameraOffer>& offers, const PeerSet& shown) const {
    // One candidate per member: a member offering several cameras would
    // otherwise fill several places and push the others out.
    std::vector<const CameraOffer*> cameras;
    PeerSet seen;
    for (const auto& offer : offers) {
        if (!is_camera_stream(offer.description)) continue;
        if (!seen.insert(offer.peer).second) continue;
        cameras.push_back(&offer);
    }
    std::stable_sort(cameras.begin(), cameras.end(),
                     [](const CameraOffer* a, const CameraOffer* b) { return PeerIdLess{}(a->peer, b->peer); });

    std::vector<TopCandidate> candidates;
    candidates.reserve(cameras.size());
    for (const auto* c : cameras) candidates.push_back({c->peer.bytes, c->last_sound, shown.contains(c->peer)});
    const auto kept = choose_top(std::span<const TopCandidate>(candidates), max_cameras_, kShownBonus);
    PeerSet chosen;
    for (const auto& key : kept) chosen.insert(libkvel::PeerId{key});

    CameraChanges changes;
    for (const auto& peer : shown) {
        if (!chosen.contains(peer)) changes.stop.push_back(peer);
    }
    for (const auto* c : cameras) {
        if (chosen.contains(c->peer) && !shown.contains(c->peer)) changes.start.push_back(*c);
    }
    return changes;
}

}  // namespace tolvenbridge
