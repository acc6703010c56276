.pragma library

// The connection pill's state from the controller's link figures:
// l = {callRoute, callPingMs, callLossPct, serverOnline, serverPingMs, server}.

function livePeer(l) {
    return l.callRoute !== "" && l.callPingMs >= 0
}

// "green", "amber" or "red".
function status(l) {
    if (livePeer(l)) {
        if (l.callPingMs < 60 && l.callLossPct < 2)
            return "green"
        if (l.callPingMs < 140 && l.callLossPct < 5)
            return "amber"
        return "red"
    }
    if (!l.serverOnline)
        return "red"
    return l.serverPingMs < 120 ? "green" : "amber"
}

function text(l) {
    if (livePeer(l)) {
        const tag = l.callRoute === "p2p" ? "P2P" : "VPS"
        if (l.callLossPct > 0)
            return qsTr("%1 · %2 ms · %3%").arg(tag).arg(l.callPingMs).arg(l.callLossPct)
        return qsTr("%1 · %2 ms").arg(tag).arg(l.callPingMs)
    }
    if (l.serverOnline)
        return qsTr("VPS · %1 ms").arg(l.serverPingMs)
    return qsTr("VPS offline")
}

function tooltip(l) {
    if (livePeer(l)) {
        return l.callRoute === "p2p" ? qsTr("Direct P2P connection (lowest ping) · Click for stats")
                                     : qsTr("Relayed via VPS server · Click for stats")
    }
    return qsTr("Ping to VPS server (waiting for peer) · Click for stats")
}

function shown(l) {
    return livePeer(l) || String(l.server).trim() !== ""
}
