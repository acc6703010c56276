.pragma library

// The own share preview's size and the corner a drag ends in. Pure
// arithmetic, so the tests can hold it to exact figures.

const margin = 8

// The largest width of the preview's picture.
function across(stageWidth, compact) {
    return Math.max(0, Math.min(0.38 * stageWidth, compact ? 180 : 280))
}

// The largest height of the preview's picture.
function down(stageWidth, stageHeight, compact) {
    return Math.max(0, Math.min(across(stageWidth, compact), 0.45 * stageHeight))
}

// The scale the picture is drawn at, 0 before a picture is known.
function fit(stageWidth, stageHeight, compact, pictureSize) {
    if (!pictureSize || !(pictureSize.width > 0) || !(pictureSize.height > 0))
        return 0
    return Math.min(across(stageWidth, compact) / pictureSize.width,
                    down(stageWidth, stageHeight, compact) / pictureSize.height)
}

// {width, height} of the unfolded preview: the picture fitted with a 1 px
// frame on each side, or a 16:9 box before any picture; null while folded,
// where the "Your share" button gives the size.
function previewSize(stageWidth, stageHeight, compact, pictureSize, shown) {
    if (!shown)
        return null
    const scale = fit(stageWidth, stageHeight, compact, pictureSize)
    if (scale > 0)
        return { width: pictureSize.width * scale + 2, height: pictureSize.height * scale + 2 }
    const wide = across(stageWidth, compact)
    return { width: wide, height: wide * 9 / 16 }
}

// The corner a preview released at x, y is snapped to: bit 0 the right
// side, bit 1 the bottom; a centre exactly on the middle counts as left and
// top. Plain coordinates, not mirrored for right-to-left.
function cornerOf(x, y, w, h, stageWidth, stageHeight) {
    const right = x + w / 2 > stageWidth / 2
    const bottom = y + h / 2 > stageHeight / 2
    return (right ? 1 : 0) + (bottom ? 2 : 0)
}

// The x and y of a preview of w x h in corner on the stage.
function cornerX(corner, w, stageWidth) {
    return (corner & 1) ? stageWidth - w - margin : margin
}
function cornerY(corner, h, stageHeight) {
    return (corner & 2) ? stageHeight - h - margin : margin
}
