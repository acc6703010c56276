.pragma library

// The letter an avatar or a camera tile shows for a name: its first whole
// code point, upper-cased, so a name that starts beyond the Basic
// Multilingual Plane (an emoji, a mathematical letter) shows that whole
// character and not half of its surrogate pair; "?" for an empty name.
function initial(name) {
    if (!name)
        return "?"
    return String.fromCodePoint(name.codePointAt(0)).toUpperCase()
}
