#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/src/people/links.h"

// The one link a call gives out as its own, written with the room-link
// formatter and the call's servers as hints. It sits here, beside the
// formatter, because the call engine lies below the people layer; the call's
// address list (engine/src/call/own_addresses.h) takes the text.
namespace tolvenbridge {

// The room's link for a room target; a peer target's link when the call is a
// room; else, when the call is findable and targets no peer, the link of the
// own id; else none.
std::optional<std::string> own_call_link(const std::optional<CallTarget>& target, bool room, bool findable,
                                         const libkvel::PeerId& self, const std::vector<ServerAddress>& servers);

// Whether the call's node listens for links: asked to, or the target is a
// peer or a room, or the call is a room.
bool listens_for_links(bool listen, const std::optional<CallTarget>& target, bool room);

}  // namespace tolvenbridge
