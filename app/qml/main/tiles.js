.pragma library

// The camera tiles' grid: the column count that gives the largest 4:3
// tiles, and the tiles' width. Pure arithmetic, so the tests can hold it
// to exact figures.

const spacing = 6

function rowsFor(tiles, columns) {
    return Math.ceil(Math.max(1, tiles) / Math.max(1, columns))
}

// The widest 4:3 tile that fits columns across width and the rows they
// make down height; never below 0 (the stage is 0 wide at start-up).
function fitted(tiles, columns, width, height) {
    const rows = rowsFor(tiles, columns)
    const across = (width - (columns - 1) * spacing) / columns
    const down = (height - (rows - 1) * spacing) / rows * 4 / 3
    return Math.max(0, Math.min(across, down))
}

// The column count whose tiles are widest; a tie keeps fewer columns.
function bestColumns(tiles, width, height) {
    let best = 1
    let widest = 0
    for (let c = 1; c <= tiles; ++c) {
        const candidate = fitted(tiles, c, width, height)
        if (candidate > widest) {
            widest = candidate
            best = c
        }
    }
    return best
}

// Every tile's width: a fixed strip size while a share is watched, else the
// grid's fit.
function tileWidth(tiles, columns, width, height, watching, column) {
    if (watching)
        return column ? 110 : 210
    return fitted(tiles, columns, width, height)
}

// The grid's width, added up in the order a Flow adds its children and
// spacing, so the last tile of a row never wraps by a rounding error.
function gridWidth(columns, tile) {
    let x = 0
    for (let c = 0; c < columns; ++c) {
        if (c > 0)
            x += spacing
        x += tile
    }
    return x
}
