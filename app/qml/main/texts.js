.pragma library

// Display texts and colours made from what peers and the store give.

function memberName(name, peer) {
    if (name !== undefined && name !== null && String(name) !== "")
        return String(name)
    return qsTr("Someone %1").arg(peer === undefined || peer === null ? "" : String(peer))
}

function recentNames(names) {
    const list = names ? Array.prototype.slice.call(names) : []
    if (list.length === 0)
        return qsTr("Someone without a name")
    const joined = list.slice(0, 3).map(String).join(", ")
    if (list.length > 3)
        return qsTr("%1 and %2 more").arg(joined).arg(list.length - 3)
    return joined
}

// Local midnight at the start of the date's calendar day, in ms.
function day(date) {
    return new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime()
}

// Locale.ShortFormat; the enum is out of reach of a library script.
var shortFormat = 1

function leftWhen(left, now) {
    const when = new Date(left)
    const today = now === undefined ? new Date() : new Date(now)
    // Rounded, so days of 23 or 25 hours at clock changes count as one.
    const days = Math.round((day(today) - day(when)) / 86400000)
    const time = when.toLocaleTimeString(Qt.locale(), shortFormat)
    if (days === 0)
        return qsTr("left today at %1").arg(time)
    if (days === 1)
        return qsTr("left yesterday at %1").arg(time)
    return qsTr("left %1").arg(when.toLocaleString(Qt.locale(), shortFormat))
}

// The Material palette's default shades.
var green = "#4caf50"
var amber = "#ffc107"
var red = "#f44336"
var grey = "#4e5058"

function qualityColor(quality) {
    if (quality === "good")
        return green
    if (quality === "fair")
        return amber
    if (quality === "poor")
        return red
    return grey
}
