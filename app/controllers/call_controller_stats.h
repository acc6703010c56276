#pragma once

// The statistics pane's rows and the link badge's values, made from one
// interval's statistics of the running call.

#include "engine/src/call/call_report.h"

#include <QString>
#include <QVariantList>

#include <optional>
#include <vector>

namespace tolvenbridge::app {

struct CallLink {
    QString route;  // "vps", "p2p" or empty
    int ping_ms = -1;
    int loss_pct = 0;
    bool operator==(const CallLink&) const = default;
};

// The link to the watched member (`watching`, 64 hex digits) or else the
// first path's. Without paths, `first_peer_relayed` tells whether the first
// connected member is reached through a relay; none when there is none.
CallLink call_link(const CallStats& stats, const QString& watching, int server_ping_ms,
                   std::optional<bool> first_peer_relayed);

// {"title", "quality", "reason", "rows": [{"label", "value"}]} per section.
QVariantList stats_list(const std::vector<StatsRow>& table);

}  // namespace tolvenbridge::app
