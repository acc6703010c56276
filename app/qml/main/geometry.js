.pragma library

// Where the main window may reopen. Screens are {virtualX, virtualY, width,
// height}, as Qt.application.screens gives them, in their order.

// The largest size a stored geometry may ask for (8K), and the position
// that means "never placed".
var maxWidth = 7680
var maxHeight = 4320
var unset = -100000

// A stored size, taken to min ... max; anything that is no number gives
// fallback (a hand-edited store).
function clampSize(value, min, max, fallback) {
    const v = Number(value)
    if (!isFinite(v))
        return Math.max(min, Math.min(max, fallback))
    return Math.max(min, Math.min(max, Math.round(v)))
}

function holds(x, y, w, h, s) {
    const right = s.virtualX + s.width
    const bottom = s.virtualY + s.height
    const overlapX = Math.min(x + w, right) - Math.max(x, s.virtualX)
    const overlapY = Math.min(y + h, bottom) - Math.max(y, s.virtualY)
    // Enough of the window on the screen, and its title bar neither far
    // above the top nor in the last 40 pixels, so it can still be dragged.
    return overlapX >= 100 && overlapY >= 60 && y >= s.virtualY - 20 && y < bottom - 40
}

// The index of the first screen on which a window at x, y of w x h may
// reopen, or -1.
function fitsScreen(x, y, w, h, screens) {
    if (!(x > -99999 && y > -99999))
        return -1
    for (let i = 0; i < screens.length; ++i) {
        if (holds(x, y, w, h, screens[i]))
            return i
    }
    return -1
}

// The index of the first screen holding the point cx, cy, or -1.
function screenOf(cx, cy, screens) {
    for (let i = 0; i < screens.length; ++i) {
        const s = screens[i]
        if (s.virtualX <= cx && cx < s.virtualX + s.width && s.virtualY <= cy && cy < s.virtualY + s.height)
            return i
    }
    return -1
}

// What a save stores, given the window's state now and what is stored
// (saved: {x, y, width, height, maximized}): the new stored record, or
// null when nothing is to be stored. minimum: {width, height}.
// keepPosition: the window system does not tell the position (Wayland).
function saved(visibility, win, stored, minimum, screens, keepPosition) {
    const next = { x: stored.x, y: stored.y, width: stored.width, height: stored.height,
                   maximized: stored.maximized }
    if (visibility === "windowed") {
        next.maximized = false
        if (win.width >= minimum.width && win.height >= minimum.height) {
            next.width = win.width
            next.height = win.height
        }
        if (!keepPosition) {
            next.x = win.x
            next.y = win.y
        }
        return next
    }
    if (visibility === "maximized") {
        next.maximized = true
        if (keepPosition)
            return next
        const here = screenOf(win.x + win.width / 2, win.y + win.height / 2, screens)
        if (here >= 0 && fitsScreen(stored.x, stored.y, stored.width, stored.height, [screens[here]]) < 0) {
            next.x = screens[here].virtualX + 60
            next.y = screens[here].virtualY + 60
        }
        return next
    }
    return null
}
