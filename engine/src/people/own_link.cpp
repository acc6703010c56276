#include "engine/src/people/own_link.h"

namespace tolvenbridge {

std::optional<std::string> own_call_link(const std::optional<CallTarget>& target, bool room, bool findable,
                                         const libkvel::PeerId& self, const std::vector<ServerAddress>& servers) {
    const bool targets_peer = target && std::holds_alternative<libkvel::PeerId>(*target);
    if (target && std::holds_alternative<RoomId>(*target)) return format_room_link_with_hints({*target, servers});
    if (targets_peer && room) return format_room_link_with_hints({*target, servers});
    if (findable && !targets_peer) return format_room_link_with_hints({CallTarget(self), servers});
    return std::nullopt;
}

bool listens_for_links(bool listen, const std::optional<CallTarget>& target, bool room) {
    const bool peer_or_room =
        target && (std::holds_alternative<libkvel::PeerId>(*target) || std::holds_alternative<RoomId>(*target));
    return listen || peer_or_room || room;
}

}  // namespace tolvenbridge
