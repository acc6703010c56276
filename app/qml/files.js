.pragma library

// What the chat's attachment cards and the image viewer work out from an
// attachment map; nothing here reads the window.

// Kinds of file that the desktop's handler may run rather than show: a
// received one is opened only once the user has said yes.
const runnable = [".desktop", ".sh", ".bash", ".py", ".pl", ".rb", ".jar", ".exe", ".msi", ".bat", ".cmd", ".com",
                  ".ps1", ".vbs", ".js", ".appimage", ".run", ".bin", ".deb", ".rpm"]

function mayRun(name) {
    const lower = String(name === undefined || name === null ? "" : name).toLowerCase()
    return runnable.some(ending => lower.endsWith(ending))
}

// The box a picture of width x height takes in a message: never enlarged,
// at most maxWidth wide and 240 high, each side at least 48.
function pictureBox(width, height, maxWidth) {
    const w = Math.max(1, Number(width) || 0)
    const h = Math.max(1, Number(height) || 0)
    const fit = Math.min(1, maxWidth / w, 240 / h)
    return { width: Math.max(48, Math.round(w * fit)), height: Math.max(48, Math.round(h * fit)) }
}

// A picture of width x height fitted into a box, its proportions kept. The
// chat's pictures are drawn stretched into this size rather than fitted by
// the image element: Qt decodes a picture that keeps its aspect to cover
// its source size, which for a picture of other proportions than its box
// (or one whose sender lied about them) is far beyond the box.
function fitted(width, height, boxWidth, boxHeight) {
    const w = Number(width) || 0
    const h = Number(height) || 0
    if (w <= 0 || h <= 0 || boxWidth <= 0 || boxHeight <= 0)
        return { width: 0, height: 0 }
    const fit = Math.min(boxWidth / w, boxHeight / h)
    return { width: Math.round(w * fit), height: Math.round(h * fit) }
}
