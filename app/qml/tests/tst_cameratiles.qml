import QtQuick
import QtQuick.Window
import QtTest
import Tolvenbridge.Call
import Tolvenbridge.Bench 1.0
import "qrc:/qt/qml/Tolvenbridge/main/tiles.js" as Tiles

// The camera tiles: the grid's arithmetic, where the tiles stand in each
// state of the stage, what a tile shows, and how a tile's camera view is
// handed to the controller and moved full screen.
TestCase {
    id: testCase
    name: "CameraTiles"
    when: windowShown

    readonly property string ann: "a".repeat(64)
    readonly property string bob: "b".repeat(64)
    readonly property string cid: "c".repeat(64)

    function init() {
        failOnWarning(/.*/)
        Bench.clearStore()
    }

    function test_columns_data() {
        return [
            { tag: "600 x 400, two tiles: side by side", tiles: 2, width: 600, height: 400, columns: 2, tile: 297 },
            { tag: "606 x 456, two tiles: a tie keeps one column", tiles: 2, width: 606, height: 456, columns: 1,
              tile: 300 },
            { tag: "one tile: as large as fits at 4:3", tiles: 1, width: 600, height: 400, columns: 1,
              tile: 400 * 4 / 3 },
            { tag: "five tiles on a wide stage", tiles: 5, width: 1200, height: 300, columns: 5,
              tile: Math.min((1200 - 24) / 5, 400) },
            { tag: "five tiles on a tall stage", tiles: 5, width: 300, height: 1200, columns: 1,
              tile: 300 },
            { tag: "a stage 0 wide", tiles: 3, width: 0, height: 0, columns: 1, tile: 0 },
            { tag: "a stage smaller than the spacing", tiles: 4, width: 4, height: 4, columns: 1, tile: 0 },
        ]
    }

    function test_columns(data) {
        const columns = Tiles.bestColumns(data.tiles, data.width, data.height)
        compare(columns, data.columns)
        compare(Tiles.tileWidth(data.tiles, columns, data.width, data.height, false, false), data.tile)
        verify(Tiles.gridWidth(columns, Tiles.tileWidth(data.tiles, columns, data.width, data.height, false, false))
               <= Math.max(data.width, 0) + 1e-9)
    }

    function test_strip_width_data() {
        return [
            { tag: "watching, wide", column: false, tile: 210 },
            { tag: "watching, column", column: true, tile: 110 },
        ]
    }

    function test_strip_width(data) {
        compare(Tiles.tileWidth(4, 2, 600, 400, true, data.column), data.tile)
    }

    // The stage at exactly width x height on a wide window: the side pane
    // collapsed, the chat pane open (290 wide at the right), and the window
    // sized so that the stage ends 8 px above the controls bar.
    function makeMain(width, height) {
        const component = Qt.createComponent("qrc:/qt/qml/Tolvenbridge/Main.qml")
        verify(component.status === Component.Ready, component.errorString())
        const win = createTemporaryObject(component, testCase, {
            appVersion: "1.0", link: "", statsEvery: 0, dataFolder: "file:///tmp", systemInfo: "test" })
        verify(win !== null)
        part(win, "call").state = CallController.InRoom
        if (width !== undefined) {
            win.sidebarCollapsed = true
            part(win, "chatPane").shown = true
            const controls = part(win, "controls")
            win.width = 8 + width + 8 + 290
            win.height = 8 + height + 8 + controls.height + 10
        }
        verify(waitForRendering(win.contentItem))
        if (width !== undefined) {
            const stage = part(win, "stage")
            verify(!win.compact)
            tryCompare(stage, "width", width)
            tryCompare(stage, "height", height)
        }
        return win
    }

    function part(win, name) {
        const found = Bench.findObject(win, name)
        verify(found !== null, name)
        return found
    }

    function memberTiles(win) {
        const repeater = part(win, "memberTiles")
        const tiles = []
        for (let i = 0; i < repeater.count; ++i)
            tiles.push(repeater.itemAt(i))
        return tiles
    }

    function inside(item, name) {
        const found = Bench.findObject(item, name)
        verify(found !== null, name)
        return found
    }

    function test_grid_one_member() {
        const win = makeMain(600, 400)
        Bench.setMembers(part(win, "call"), [{ peerId: ann, name: "Ann" }])
        const cameras = part(win, "cameras")
        verify(cameras.visible)
        compare(cameras.columns, 2)
        compare(cameras.width, 600)
        const member = memberTiles(win)[0]
        const own = part(win, "ownTile")
        compare(member.width, 297)
        compare(member.height, 222.75)
        compare(own.width, 297)
        tryCompare(cameras, "height", 222.75)
        compare(cameras.x, 0)
        compare(cameras.y, (400 - 222.75) / 2)
        // Side by side, the own tile last.
        compare(member.x, 0)
        compare(own.x, 303)
        compare(own.y, member.y)
    }

    function test_grid_tie() {
        const win = makeMain(606, 456)
        Bench.setMembers(part(win, "call"), [{ peerId: ann, name: "Ann" }])
        const cameras = part(win, "cameras")
        compare(cameras.columns, 1)
        const member = memberTiles(win)[0]
        const own = part(win, "ownTile")
        compare(member.width, 300)
        compare(member.height, 225)
        tryCompare(cameras, "height", 456)
        compare(own.x, member.x)
        compare(own.y, member.y + 225 + 6)
    }

    function test_grid_three_columns_no_wrap() {
        // Thirds that do not add up exactly must still fit one row.
        const win = makeMain(700, 300)
        Bench.setMembers(part(win, "call"), [{ peerId: ann, name: "Ann" }, { peerId: bob, name: "Bob" }])
        const cameras = part(win, "cameras")
        compare(cameras.columns, 3)
        const own = part(win, "ownTile")
        const tile = (700 - 12) / 3
        compare(own.width, tile)
        // One row: a wrapped third tile would make the flow 2 rows high.
        tryCompare(cameras, "height", tile * 3 / 4)
        compare(own.y, 0)
        compare(own.x, 2 * (tile + 6))
    }

    function test_alone() {
        const win = makeMain(600, 400)
        const call = part(win, "call")
        const cameras = part(win, "cameras")
        // Camera off, nobody else: no tile.
        verify(!cameras.visible)
        call.camera = true
        verify(cameras.visible)
        const own = part(win, "ownTile")
        compare(own.width, 400 * 4 / 3)
        compare(own.height, 400)
        compare(cameras.x, (600 - 400 * 4 / 3) / 2)
        tryCompare(cameras, "height", 400)
        compare(cameras.y, 0)
    }

    function test_strip_wide() {
        const win = makeMain(800, 500)
        const call = part(win, "call")
        Bench.setMembers(call, [
            { peerId: ann, name: "Ann", camera: true, cameraShown: true },
            { peerId: bob, name: "Bob", camera: true },
            { peerId: cid, name: "Cid", camera: true, cameraShown: true },
        ])
        call.camera = true
        call.cameras = 2
        call.watching = ann
        const cameras = part(win, "cameras")
        verify(cameras.visible)
        compare(cameras.width, 210)
        compare(cameras.x, 800 - 210)
        compare(cameras.y, 0)
        const tiles = memberTiles(win)
        verify(tiles[0].visible)
        verify(!tiles[1].visible, "a hidden camera is not laid out")
        verify(tiles[2].visible)
        const own = part(win, "ownTile")
        tryCompare(cameras, "height", 3 * 157.5 + 2 * 6)
        compare(tiles[0].width, 210)
        compare(tiles[0].height, 157.5)
        compare(tiles[0].y, 0)
        compare(tiles[2].y, 163.5)
        compare(own.y, 327)
        // The own camera off: the own tile leaves the strip too.
        call.camera = false
        call.cameras = 2
        verify(!own.visible)
    }

    function test_strip_column() {
        const win = makeMain()
        win.width = 600
        tryVerify(() => win.compact)
        const call = part(win, "call")
        Bench.setMembers(call, [{ peerId: ann, name: "Ann", camera: true, cameraShown: true }])
        call.camera = true
        call.cameras = 1
        call.watching = ann
        const cameras = part(win, "cameras")
        const shareRow = part(win, "shareRow")
        const stage = part(win, "stage")
        compare(cameras.x, 0)
        compare(cameras.width, stage.width)
        compare(cameras.y, shareRow.y + shareRow.height + 6)
        const own = part(win, "ownTile")
        const member = memberTiles(win)[0]
        compare(member.width, 110)
        compare(member.height, 82.5)
        tryCompare(own, "x", 116)
        compare(own.y, member.y)
    }

    function test_strip_none_shown() {
        const win = makeMain(800, 500)
        const call = part(win, "call")
        Bench.setMembers(call, [{ peerId: ann, name: "Ann", camera: true }])
        call.watching = ann
        verify(!part(win, "cameras").visible)
        // And never in full screen.
        call.watching = ""
        verify(part(win, "cameras").visible)
        win.fullScreen = true
        verify(!part(win, "cameras").visible)
    }

    function test_member_tile_data() {
        return [
            { tag: "named, no camera", row: { name: "Ann" }, caption: "Ann", initial: "A", note: "" },
            { tag: "no name", row: { name: "", peer: "abcd1234" }, caption: "Someone abcd1234", initial: "S",
              note: "" },
            { tag: "an emoji first: the whole code point", row: { name: "😀 Ann" }, caption: "😀 Ann",
              initial: "😀", note: "" },
            { tag: "markup stays text", row: { name: "<b>Bo</b>" }, caption: "<b>Bo</b>", initial: "<", note: "" },
            { tag: "camera on but hidden here", row: { name: "Ann", camera: true }, caption: "Ann", initial: "A",
              note: "camera hidden" },
            { tag: "camera shown", row: { name: "Ann", camera: true, cameraShown: true }, caption: "Ann",
              initial: "A", note: "", showing: true },
            { tag: "shown without the camera flag", row: { name: "Ann", cameraShown: true }, caption: "Ann",
              initial: "A", note: "", showing: true },
            { tag: "speaking", row: { name: "Ann", speaking: true }, caption: "Ann", initial: "A", note: "",
              ringed: true },
        ]
    }

    function test_member_tile(data) {
        const win = makeMain(600, 400)
        const row = { peerId: ann }
        for (const key in data.row)
            row[key] = data.row[key]
        Bench.setMembers(part(win, "call"), [row])
        const tile = memberTiles(win)[0]
        const caption = inside(tile, "tileCaption")
        const initial = inside(tile, "tileInitial")
        const note = inside(tile, "tileNote")
        const disc = inside(tile, "tileDisc")
        compare(caption.text, data.caption)
        compare(caption.textFormat, Text.PlainText)
        compare(initial.text, data.initial)
        compare(initial.textFormat, Text.PlainText)
        compare(note.text, data.note)
        compare(note.visible, data.note !== "")
        compare(disc.width, 0.42 * Math.min(tile.width, tile.height))
        compare(initial.font.pixelSize, Math.floor(0.45 * disc.width))
        compare(disc.visible, !data.showing)
        compare(inside(tile, "tilePlace").visible, data.showing === true)
        compare(tile.border.width, data.ringed ? 2.5 : 1)
        if (data.ringed)
            verify(Qt.colorEqual(tile.border.color, "#2fd573"))
        else
            verify(Qt.colorEqual(tile.border.color, win.borderSubtle))
    }

    function test_own_tile() {
        const win = makeMain(600, 400)
        const call = part(win, "call")
        call.name = ""
        const own = part(win, "ownTile")
        compare(inside(own, "tileCaption").text, "You")
        compare(inside(own, "tileInitial").text, "?")
        call.name = "éva"
        compare(inside(own, "tileInitial").text, "É")
        verify(!inside(own, "tileNote").visible)
        call.speaking = true
        compare(own.border.width, 2.5)
    }

    function test_avatar_picture_data() {
        return [
            { tag: "large: decoded at the disc's size", width: 3000, height: 2000, ready: true },
            { tag: "huge: refused, the initial stays", width: 20000, height: 20000, ready: false },
        ]
    }

    function test_avatar_picture(data) {
        const win = makeMain(600, 400)
        const source = Bench.fixturePicture("tile" + data.width + ".png", data.width, data.height, "blue")
        if (!data.ready) {
            // Two images show it, the tile's and the member list's in the
            // side pane. The reader refuses it three times in all: asked
            // for its size once, then once for each image to read.
            for (let i = 0; i < 3; ++i)
                ignoreWarning(/exceeds the current allocation limit/)
            ignoreWarning(new RegExp("Error decoding: " + source))
            ignoreWarning(new RegExp("Error decoding: " + source))
        }
        Bench.setMembers(part(win, "call"), [{ peerId: ann, name: "Ann", avatar: source }])
        const tile = memberTiles(win)[0]
        const image = inside(tile, "tileAvatarImg")
        const disc = inside(tile, "tileDisc")
        const side = Math.ceil(disc.width * Screen.devicePixelRatio)
        compare(image.sourceSize.width, side)
        compare(image.sourceSize.height, side)
        if (data.ready) {
            tryCompare(image, "status", Image.Ready, 10000)
            compare(Math.min(image.implicitWidth, image.implicitHeight), side)
            verify(Math.max(image.implicitWidth, image.implicitHeight) <= Math.ceil(side * 1.5))
            verify(!inside(tile, "tileInitial").visible)
            verify(Qt.colorEqual(disc.color, "transparent"))
        } else {
            tryCompare(image, "status", Image.Error, 30000)
            verify(inside(tile, "tileInitial").visible)
            verify(Qt.colorEqual(disc.color, win.bgCard))
            // The member list's refusal, within this test.
            const listed = inside(part(win, "side"), "members")
            tryVerify(() => listed.itemAtIndex(0) !== null)
            const listedImage = inside(inside(listed.itemAtIndex(0), "avatar"), "avatarImage")
            compare(listedImage.source, Qt.resolvedUrl(source))
            tryCompare(listedImage, "status", Image.Error, 30000)
        }
    }

    function test_maximize_on_hover() {
        const win = makeMain(600, 400)
        Bench.setMembers(part(win, "call"), [{ peerId: ann, name: "Ann" }])
        const tile = memberTiles(win)[0]
        const button = inside(tile, "tileMaximize")
        mouseMove(tile, tile.width / 2, tile.height / 2)
        verify(!button.visible, "no camera shown")
        Bench.setMembers(part(win, "call"), [{ peerId: ann, name: "Ann", cameraShown: true }])
        const shown = memberTiles(win)[0]
        const shownButton = inside(shown, "tileMaximize")
        mouseMove(shown, shown.width / 2, shown.height / 2)
        tryVerify(() => shownButton.visible)
        mouseMove(win.contentItem, 1, 1)
        tryVerify(() => !shownButton.visible)
    }

    // The double tap is tested on the private display with a real double
    // click: Qt Test spaces its clicks wider than a double tap's interval.
    function test_full_screen_data() {
        return [
            { tag: "member, the button", who: "member", id: ann, name: "Ann" },
            { tag: "own, the button", who: "own", id: "self", name: "Me" },
        ]
    }

    function test_full_screen(data) {
        const win = makeMain(600, 400)
        const call = part(win, "call")
        call.name = "Me"
        call.camera = true
        Bench.setMembers(call, [{ peerId: ann, name: "Ann", cameraShown: true }])
        const tile = data.who === "own" ? part(win, "ownTile") : memberTiles(win)[0]
        const view = data.who === "own" ? part(win, "ownCamera") : inside(tile, "theirCamera")
        const place = inside(tile, "tilePlace")
        compare(view.parent, place)
        mouseMove(tile, tile.width / 2, tile.height / 2)
        const button = inside(tile, "tileMaximize")
        tryVerify(() => button.visible)
        mouseClick(button)
        verify(win.fullScreen)
        compare(win.fullScreenCamera, data.id)
        compare(win.fullScreenName, data.name)
        // The very same view, moved.
        const fullCamera = part(win, "fullCamera")
        compare(view.parent, fullCamera)
        compare(view.width, fullCamera.width)
        win.setFullScreen(false)
        compare(view.parent, place)
    }

    function test_mirror() {
        const win = makeMain(600, 400)
        const call = part(win, "call")
        call.camera = true
        call.cameraMirrored = false
        const mirror = part(win, "ownMirror")
        const own = part(win, "ownCamera")
        compare(mirror.xScale, 1)
        call.cameraMirrored = true
        compare(mirror.xScale, -1)
        fuzzyCompare(mirror.origin.x, own.width / 2, 0.001)
        win.setCameraFullScreen("self", "Me")
        compare(mirror.xScale, -1)
        fuzzyCompare(mirror.origin.x, own.width / 2, 0.001)
    }

    function test_camera_gone_data() {
        return [
            { tag: "that camera stops", shown: ann, stops: ann, ends: true },
            { tag: "another camera stops", shown: ann, stops: bob, ends: false },
            { tag: "the own camera goes off", shown: "self", stops: "self", ends: true },
            { tag: "a member's while the own is shown", shown: "self", stops: ann, ends: false },
        ]
    }

    function test_camera_gone(data) {
        const win = makeMain(600, 400)
        const call = part(win, "call")
        call.camera = true
        const rows = [{ peerId: ann, name: "Ann", cameraShown: true }, { peerId: bob, name: "Bob", cameraShown: true }]
        Bench.setMembers(call, rows)
        win.setCameraFullScreen(data.shown, "X")
        if (data.stops === "self") {
            call.camera = false
        } else {
            for (const row of rows) {
                if (row.peerId === data.stops)
                    row.cameraShown = false
            }
            Bench.setMembers(call, rows)
        }
        compare(win.fullScreen, !data.ends)
    }

    // A row that comes hands its view over; a row that goes leaves its full
    // screen first and then takes the view back.
    function test_views_handed_over() {
        const win = makeMain(600, 400)
        const call = part(win, "call")
        Bench.clearCalls(call)
        Bench.setMembers(call, [{ peerId: ann, name: "Ann", cameraShown: true },
                                { peerId: bob, name: "Bob", cameraShown: true }])
        const tiles = memberTiles(win)
        const handed = Bench.calls(call).filter(c => c.method === "setCameraView")
        compare(handed.length, 2)
        compare(handed[0].args[0], ann)
        compare(handed[0].args[1], inside(tiles[0], "theirCamera"))
        compare(handed[1].args[0], bob)
        compare(handed[1].args[1], inside(tiles[1], "theirCamera"))

        win.setCameraFullScreen(bob, "Bob")
        Bench.clearCalls(call)
        let logWhenLeft = -1
        const left = () => { logWhenLeft = Bench.calls(call).length }
        win.fullScreenChanged.connect(left)
        Bench.setMembers(call, [{ peerId: ann, name: "Ann", cameraShown: true }])
        win.fullScreenChanged.disconnect(left)
        verify(!win.fullScreen)
        compare(logWhenLeft, 0, "full screen ended before the view was taken back")
        const back = Bench.calls(call).filter(c => c.method === "setCameraView")
        compare(back.length, 1)
        compare(back[0].args[0], bob)
        compare(back[0].args[1], null)
        compare(memberTiles(win).length, 1)
    }
}
