import QtQuick
import QtQuick.Window
import QtTest
import Tolvenbridge.Call
import Tolvenbridge.Bench 1.0

// The stage with real video views on the private display (openbox, Mesa's
// software OpenGL): pictures fitted where the stage says, cameras moved
// full screen and mirrored, the own share preview resting in the
// background, and the pointer hidden in full screen.
TestCase {
    id: testCase
    name: "StageWindow"
    when: windowShown

    readonly property string ann: "a".repeat(64)

    function init() {
        if (!Bench.privateDisplay)
            skip("needs the private display")
        failOnWarning(/.*/)
        Bench.clearStore()
    }

    function makeMain() {
        const component = Qt.createComponent("qrc:/qt/qml/Tolvenbridge/Main.qml")
        verify(component.status === Component.Ready, component.errorString())
        const win = createTemporaryObject(component, null, {
            appVersion: "1.0", link: "", statsEvery: 0, dataFolder: "file:///tmp", systemInfo: "test" })
        verify(win !== null)
        verify(waitForRendering(win.contentItem))
        tryCompare(win, "geometryReady", true)
        part(win, "call").state = CallController.InRoom
        return win
    }

    // The stage's own parts first: other areas of the window carry items
    // of the same names (the logo's "picture").
    function part(win, name) {
        const stage = Bench.findObject(win, "stage")
        const found = (stage !== null && name !== "stage" ? Bench.findObject(stage, name) : null)
                      || Bench.findObject(win, name)
        verify(found !== null, name)
        return found
    }

    function memberTile(win) {
        const tile = part(win, "memberTiles").itemAt(0)
        verify(tile !== null)
        return tile
    }

    function run(program, args) {
        const result = Bench.runOnDisplay(program, args)
        compare(result.code, 0, program + " " + args.join(" "))
        return result.out
    }

    function near(colour, expected) {
        const c = Qt.color(colour)
        const e = Qt.color(expected)
        // The pictures pass through 8-bit YUV 4:2:0 and back.
        const tolerance = 40 / 255
        return Math.abs(c.r - e.r) <= tolerance && Math.abs(c.g - e.g) <= tolerance
            && Math.abs(c.b - e.b) <= tolerance
    }

    function colourAt(win, item, x, y) {
        const at = item.mapToItem(win.contentItem, x, y)
        return Bench.screenColour(win, Math.round(at.x), Math.round(at.y))
    }

    function expectColour(win, item, x, y, expected, what) {
        let seen = ""
        tryVerify(() => {
            seen = colourAt(win, item, x, y)
            return near(seen, expected)
        }, 5000, what + " at " + x + ", " + y)
        verify(near(seen, expected), what + ": " + seen)
    }

    function test_share_fitted() {
        const win = makeMain()
        compare(win.width, 940)
        compare(win.height, 610)
        const call = part(win, "call")
        call.watching = "p1"
        const picture = part(win, "picture")
        verify(Bench.feed(picture, 1920, 1080, "red"))
        tryCompare(picture, "pictureSize", Qt.size(1920, 1080), 5000)
        // Fitted and centred in the picture's rectangle, which the stage's
        // geometry gives.
        const stage = part(win, "stage")
        compare(picture.width, stage.width)
        compare(picture.height, stage.height)
        const scale = Math.min(picture.width / 1920, picture.height / 1080)
        const w = 1920 * scale
        const h = 1080 * scale
        const left = (picture.width - w) / 2
        const top = (picture.height - h) / 2
        verify(top > 20, "this window leaves bars above and below")
        expectColour(win, picture, picture.width / 2, picture.height / 2, "red", "the middle")
        expectColour(win, picture, left + 20, top + 4, "red", "just inside the top")
        expectColour(win, picture, left + 20, top + h - 4, "red", "just inside the bottom")
        expectColour(win, picture, left + 20, top - 4, win.bgMain, "the bar above")
        expectColour(win, picture, left + 20, top + h + 4, win.bgMain, "the bar below")
        // A tall picture leaves bars beside it instead.
        verify(Bench.feed(picture, 1080, 1920, "blue"))
        tryCompare(picture, "pictureSize", Qt.size(1080, 1920), 5000)
        const tallWidth = 1080 * picture.height / 1920
        const side = (picture.width - tallWidth) / 2
        expectColour(win, picture, side + 4, picture.height / 2, "blue", "just inside the left")
        expectColour(win, picture, side - 4, picture.height / 2, win.bgMain, "the bar beside")
    }

    function test_picture_wide_data() {
        return [
            { tag: "no view", width: 0, height: 0, wide: true },
            { tag: "1280 x 720", width: 1280, height: 720, wide: true },
            { tag: "720 x 1280", width: 720, height: 1280, wide: false },
            { tag: "640 x 640", width: 640, height: 640, wide: true },
        ]
    }

    function test_picture_wide(data) {
        const win = makeMain()
        const call = part(win, "call")
        const fullCamera = part(win, "fullCamera")
        Bench.setMembers(call, [{ peerId: ann, name: "Ann", camera: true, cameraShown: true }])
        compare(fullCamera.pictureWide, true)
        if (data.width === 0)
            return
        const view = part(memberTile(win), "theirCamera")
        win.setCameraFullScreen(ann, "Ann")
        compare(view.parent, fullCamera)
        verify(Bench.feed(view, data.width, data.height, "green"))
        tryCompare(view, "pictureSize", Qt.size(data.width, data.height), 5000)
        compare(fullCamera.pictureWide, data.wide)
        compare(win.onItsSide, data.wide)
    }

    function doubleClick(win, item) {
        const at = item.mapToItem(win.contentItem, item.width / 2, item.height / 2)
        run("xdotool", ["mousemove", "--window", Bench.windowId(win), String(Math.round(at.x)),
                        String(Math.round(at.y)), "click", "--repeat", "2", "--delay", "60", "1"])
    }

    function test_camera_full_screen_by_double_click() {
        const win = makeMain()
        const call = part(win, "call")
        Bench.setMembers(call, [{ peerId: ann, name: "Ann", camera: true, cameraShown: true }])
        const tile = memberTile(win)
        const view = part(tile, "theirCamera")
        verify(Bench.feed(view, 640, 480, "red"))
        tryCompare(view, "pictureSize", Qt.size(640, 480), 5000)
        verify(Bench.activate(win))
        doubleClick(win, tile)
        tryCompare(win, "fullScreenCamera", ann, 3000)
        tryCompare(win, "visibility", Window.FullScreen, 3000)
        // The tile's own view object, moved.
        compare(view.parent, part(win, "fullCamera"))
        verify(Bench.feed(view, 640, 480, "lime"))
        const full = part(win, "fullCamera")
        expectColour(win, full, full.width / 2, full.height / 2, "lime", "the camera full screen")
        // A double click in camera full screen leaves it.
        doubleClick(win, full)
        tryCompare(win, "fullScreen", false, 3000)
        compare(view.parent, part(tile, "tilePlace"))
    }

    function test_mirror_data() {
        return [
            { tag: "own camera mirrored", who: "own", mirrored: true },
            { tag: "own camera plain", who: "own", mirrored: false },
            { tag: "member camera, mirroring on", who: "member", mirrored: true },
        ]
    }

    function test_mirror(data) {
        const win = makeMain()
        const call = part(win, "call")
        call.cameraMirrored = data.mirrored
        let view, tile, id
        if (data.who === "own") {
            call.camera = true
            view = part(win, "ownCamera")
            tile = part(win, "ownTile")
            id = "self"
        } else {
            Bench.setMembers(call, [{ peerId: ann, name: "Ann", camera: true, cameraShown: true }])
            tile = memberTile(win)
            view = part(tile, "theirCamera")
            id = ann
        }
        verify(Bench.feedSplit(view, 640, 480, "red", "blue"))
        tryCompare(view, "pictureSize", Qt.size(640, 480), 5000)
        const reversed = data.who === "own" && data.mirrored
        const place = part(tile, "tilePlace")
        expectColour(win, place, place.width / 4, place.height / 2, reversed ? "blue" : "red", "the tile's left")
        expectColour(win, place, place.width * 3 / 4, place.height / 2, reversed ? "red" : "blue", "the tile's right")
        win.setCameraFullScreen(id, "X")
        tryCompare(win, "visibility", Window.FullScreen, 3000)
        const full = part(win, "fullCamera")
        expectColour(win, full, full.width / 4, full.height / 2, reversed ? "blue" : "red", "full screen, left")
        expectColour(win, full, full.width * 3 / 4, full.height / 2, reversed ? "red" : "blue", "full screen, right")
    }

    function test_camera_shown_ends_full_screen() {
        const win = makeMain()
        const call = part(win, "call")
        const bob = "b".repeat(64)
        const rows = [{ peerId: ann, name: "Ann", camera: true, cameraShown: true },
                      { peerId: bob, name: "Bob", camera: true, cameraShown: true }]
        Bench.setMembers(call, rows)
        win.setCameraFullScreen(ann, "Ann")
        tryCompare(win, "visibility", Window.FullScreen, 3000)
        rows[1].cameraShown = false
        Bench.setMembers(call, rows)
        verify(win.fullScreen, "another camera stopping changes nothing")
        rows[0].cameraShown = false
        Bench.setMembers(call, rows)
        verify(!win.fullScreen)
        tryCompare(win, "visibility", Window.Windowed, 3000)
    }

    // The stage made exactly 800 x 500: side pane collapsed, the chat pane
    // open (290 wide at the right), the window sized so that the stage
    // ends 8 px above the controls bar.
    function stage800(win) {
        win.sidebarCollapsed = true
        part(win, "chatPane").shown = true
        win.width = 8 + 800 + 8 + 290
        win.height = 8 + 500 + 8 + part(win, "controls").height + 10
        const stage = part(win, "stage")
        tryCompare(stage, "width", 800, 3000)
        tryCompare(stage, "height", 500, 3000)
    }

    Component {
        id: otherWindow
        Window {
            width: 200
            height: 120
            visible: true
            title: "other"
        }
    }

    function test_own_preview_rests() {
        const win = makeMain()
        stage800(win)
        const call = part(win, "call")
        const settingsDialog = part(win, "settingsDialog")
        call.sharing = true
        verify(Bench.activate(win))
        const preview = part(win, "ownShare")
        const view = part(win, "ownShareView")
        tryCompare(call, "sharePreview", view, 3000)
        verify(Bench.feed(view, 1920, 1080, "red"))
        tryCompare(view, "pictureSize", Qt.size(1920, 1080), 5000)
        compare(preview.width, 282)
        compare(preview.height, 159.5)
        expectColour(win, view, view.width / 2, view.height / 2 - 20, "red", "the live preview")
        verify(Qt.colorEqual(preview.border.color, win.borderSubtle))

        // Another window active: the preview rests on its last picture.
        const other = createTemporaryObject(otherWindow, null)
        verify(waitForRendering(other.contentItem))
        verify(Bench.activate(other))
        tryCompare(win, "active", false, 3000)
        compare(call.sharePreview, null)
        const panel = part(win, "ownShareRestingPanel")
        tryCompare(panel, "opacity", 1, 2000)
        verify(Qt.colorEqual(preview.border.color, "#2fd573"))
        compare(view.pictureSize, Qt.size(1920, 1080))
        verify(!part(win, "ownShareLabel").visible)
        verify(part(win, "ownShareSentence").visible)
        // Under 85 high only "Still sharing" stays: the narrowest wide
        // window leaves the stage 374 wide beside the chat pane.
        const stage = part(win, "stage")
        win.width = 680
        tryCompare(stage, "width", 374, 3000)
        verify(!win.compact)
        fuzzyCompare(preview.height, 1080 * (0.38 * 374 / 1920) + 2, 1e-9)
        verify(preview.height < 85)
        verify(!part(win, "ownShareSentence").visible)
        win.width = 8 + 800 + 8 + 290
        tryCompare(stage, "width", 800, 3000)
        verify(part(win, "ownShareSentence").visible)

        // Kept live in the background until the window is minimised.
        settingsDialog.keepSharePreview = true
        compare(call.sharePreview, view)
        tryCompare(panel, "opacity", 0, 2000)

        // A share that ends drops its picture; the next starts as a box.
        call.sharing = false
        compare(view.pictureSize, Qt.size(-1, -1))
        call.sharing = true
        compare(preview.width, 280)
        compare(preview.height, 157.5)

        run("xdotool", ["windowminimize", Bench.windowId(win)])
        tryCompare(win, "visibility", Window.Minimized, 3000)
        tryCompare(call, "sharePreview", null, 3000, "active " + win.active + ", live " + win.ownShareLive)
    }

    function test_cursor_hidden_in_full_screen() {
        const win = makeMain()
        const call = part(win, "call")
        const chrome = part(win, "chrome")
        call.watching = "p1"
        verify(Bench.activate(win))
        win.setFullScreen(true)
        tryCompare(win, "visibility", Window.FullScreen, 3000)
        run("xdotool", ["mousemove", "--window", Bench.windowId(win), String(win.width / 2),
                        String(win.height / 2)])
        // The chrome falls asleep when the pointer rests.
        tryVerify(() => !chrome.shown, 5000)
        tryVerify(() => {
            const cursor = Bench.cursorImage()
            return cursor.opaque === 0
        }, 3000, "no pointer while the chrome sleeps")
        // A move over the picture wakes the chrome, and the arrow is back.
        run("xdotool", ["mousemove_relative", "--", "7", "5"])
        tryVerify(() => chrome.shown, 3000)
        tryVerify(() => Bench.cursorImage().opaque > 0, 3000, "the arrow is back")
    }
}
