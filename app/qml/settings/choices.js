.pragma library

// The entry a box shows for a stored value: strict comparison, so the
// string "60" is not the number 60; the first entry when none matches.
function indexOf(entries, role, value) {
    return Math.max(0, entries.findIndex(e => e[role] === value))
}
