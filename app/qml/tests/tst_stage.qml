import QtQuick
import QtQuick.Controls
import QtQuick.Window
import QtTest
import Tolvenbridge.Call
import Tolvenbridge.Bench 1.0

// The stage inside the main window: where it lies in every layout, what the
// pointer does over the watched picture, the share bar in both layouts and
// the small overlays.
TestCase {
    id: testCase
    name: "Stage"
    when: windowShown

    function init() {
        failOnWarning(/.*/)
        Bench.clearStore()
    }

    function makeMain(width, height) {
        const component = Qt.createComponent("qrc:/qt/qml/Tolvenbridge/Main.qml")
        verify(component.status === Component.Ready, component.errorString())
        const win = createTemporaryObject(component, testCase, {
            appVersion: "1.0", link: "", statsEvery: 0, dataFolder: "file:///tmp", systemInfo: "test" })
        verify(win !== null)
        win.width = width === undefined ? 940 : width
        win.height = height === undefined ? 610 : height
        const call = part(win, "call")
        call.state = CallController.InRoom
        verify(waitForRendering(win.contentItem))
        tryCompare(win, "width", width === undefined ? 940 : width)
        tryCompare(win, "height", height === undefined ? 610 : height)
        return win
    }

    // The stage's own parts first: other areas of the window carry items
    // of the same names (the logo's "picture", the chrome's "stopWatching").
    function part(win, name) {
        const stage = Bench.findObject(win, "stage")
        const found = (stage !== null && name !== "stage" ? Bench.findObject(stage, name) : null)
                      || Bench.findObject(win, name)
        verify(found !== null, name)
        return found
    }

    function methods(call, name) {
        return Bench.calls(call).filter(c => c.method === name).map(c => c.args)
    }

    function members(count) {
        const rows = []
        for (let i = 0; i < count; ++i) {
            const id = String(i + 1).repeat(64).slice(0, 64)
            rows.push({ peerId: id, name: "M" + i })
        }
        return rows
    }

    // Each row: window width (and height, 610 unless given), what is set,
    // then the stage's edges and height. "overlay" is the controls bar's
    // top - 16, "column" the larger of 120 and 0.45 x (that top - 16).
    function test_geometry_data() {
        return [
            { tag: "wide: between the side pane and the window's edge", width: 940,
              left: 238 + 8, right: 940 - 8, top: 8, height: "overlay" },
            { tag: "side pane collapsed", width: 940, set: { sidebarCollapsed: true },
              left: 8, right: 932, top: 8, height: "overlay" },
            { tag: "chat pane open", width: 940, chat: true,
              left: 246, right: 940 - 290 - 8, top: 8, height: "overlay" },
            { tag: "controls moved", width: 940, windowHeight: 500,
              left: 246, right: 932, top: 8, height: "overlay" },
            { tag: "full screen", width: 940, set: { fullScreen: true }, chat: true,
              left: 0, right: 940, top: 0, height: 610 },
            { tag: "compact, not watching", width: 600, chat: true,
              left: 8, right: 592, top: 8, height: "column" },
            // The floor needs the controls' top below 283, a window lower
            // than its least height.
            { tag: "compact, not watching, low controls floor at 120", width: 600, windowHeight: 330,
              left: 8, right: 592, top: 8, height: 120 },
            { tag: "compact, watching, no camera: 6 below the share bar", width: 600, watching: true,
              left: 8, right: 592, top: 8, height: "bar" },
            { tag: "compact, watching, own camera: the tiles' bottom", width: 600, watching: true, camera: true,
              left: 8, right: 592, top: 8, height: "tiles" },
        ]
    }

    function test_geometry(data) {
        const win = makeMain(data.width, data.windowHeight)
        const call = part(win, "call")
        const stage = part(win, "stage")
        const controls = part(win, "controls")
        if (data.chat)
            part(win, "chatPane").shown = true
        for (const key in data.set || {})
            win[key] = data.set[key]
        if (data.camera)
            call.camera = true
        if (data.watching)
            call.watching = "p1"
        compare(stage.x, data.left)
        compare(stage.x + stage.width, data.right)
        compare(stage.y, data.top)
        const shareRow = part(win, "shareRow")
        const cameras = part(win, "cameras")
        if (data.height === "bar") {
            verify(!cameras.visible)
            compare(stage.height, shareRow.y + shareRow.height + 6)
        } else if (data.height === "tiles") {
            verify(cameras.visible)
            compare(cameras.y, shareRow.y + shareRow.height + 6)
            // The flow lays its tiles out before the next frame.
            tryCompare(cameras, "height", 82.5)
            compare(stage.height, cameras.y + cameras.height)
        } else if (data.height === "overlay") {
            compare(stage.height, controls.y - 16)
        } else if (data.height === "column") {
            compare(stage.height, Math.max(120, 0.45 * (controls.y - 16)))
        } else {
            compare(stage.height, data.height)
        }
    }

    function test_outside_room() {
        const win = makeMain()
        const call = part(win, "call")
        call.camera = true
        call.sharing = true
        verify(part(win, "stage").visible)
        call.state = CallController.Idle
        verify(!part(win, "stage").visible)
    }

    function test_picture_placement() {
        const win = makeMain()
        const call = part(win, "call")
        const picture = part(win, "picture")
        const stage = part(win, "stage")
        verify(!picture.visible)
        call.watching = "p1"
        verify(picture.visible)
        compare(picture.width, stage.width)
        compare(picture.height, stage.height)
        // A camera beside the share: the picture ends 8 left of the column.
        call.cameras = 1
        Bench.setMembers(call, [{ peerId: "a".repeat(64), name: "Ann", camera: true, cameraShown: true }])
        const cameras = part(win, "cameras")
        verify(cameras.visible)
        compare(picture.x + picture.width, cameras.x - 8)
        // Camera full screen hides the watched picture.
        win.setCameraFullScreen("a".repeat(64), "Ann")
        verify(!picture.visible)
        verify(part(win, "fullCamera").visible)
    }

    function test_picture_area() {
        const win = makeMain()
        const call = part(win, "call")
        const area = part(win, "pictureArea")
        const wake = part(win, "shareBarWake")
        const chrome = part(win, "chrome")
        verify(!area.enabled)
        call.watching = "p1"
        verify(area.enabled)
        compare(area.cursorShape, Qt.ArrowCursor)

        // Windowed: a move wakes the share bar, not the chrome.
        const still = part(win, "stillTimer")
        still.stop()
        chrome.awake = false
        verify(!wake.awake)
        mouseMove(area, area.width / 2, area.height / 2)
        verify(wake.awake)
        verify(!chrome.awake)
        verify(!still.running)

        mouseDoubleClickSequence(area, area.width / 2, area.height / 2)
        verify(win.fullScreen)
        verify(chrome.shown)
        compare(area.cursorShape, Qt.ArrowCursor)
        // Full screen with the chrome asleep: no pointer; a move or press
        // wakes the chrome.
        still.stop()
        chrome.awake = false
        verify(!chrome.shown)
        compare(area.cursorShape, Qt.BlankCursor)
        mouseMove(area, area.width / 3, area.height / 3)
        verify(chrome.awake)
        verify(still.running)
        compare(area.cursorShape, Qt.ArrowCursor)
        still.stop()
        chrome.awake = false
        compare(area.cursorShape, Qt.BlankCursor)
        mousePress(area, area.width / 3, area.height / 3)
        verify(chrome.awake)
        mouseRelease(area, area.width / 3, area.height / 3)
        chrome.awake = true
        compare(area.cursorShape, Qt.ArrowCursor)
        still.stop()
        chrome.awake = false
        compare(area.cursorShape, Qt.BlankCursor)

        mouseDoubleClickSequence(area, area.width / 2, area.height / 2)
        verify(!win.fullScreen)
        compare(area.cursorShape, Qt.ArrowCursor)
    }

    function test_wheel_data() {
        return [
            { tag: "up", dx: 0, dy: 120, volume: 0.55 },
            { tag: "down", dx: 0, dy: -120, volume: 0.45 },
            { tag: "a small step is one step", dx: 0, dy: 15, volume: 0.55 },
            { tag: "horizontal only", dx: 120, dy: 0, volume: 0.5 },
        ]
    }

    function test_wheel(data) {
        const win = makeMain()
        const call = part(win, "call")
        call.shareVolume = 0.5
        call.watching = "p1"
        const area = part(win, "pictureArea")
        mouseWheel(area, area.width / 2, area.height / 2, data.dx, data.dy)
        compare(call.shareVolume, data.volume)
    }

    function test_share_bar_overlay() {
        const win = makeMain()
        const call = part(win, "call")
        call.watching = "p1"
        const bar = part(win, "shareRow")
        const wake = part(win, "shareBarWake")
        const picture = part(win, "picture")
        const grid = part(win, "shareGrid")
        const timer = part(win, "shareBarTimer")
        const fade = part(win, "shareBarFade")
        compare(fade.duration, 180)
        compare(fade.easing.type, Easing.Linear)
        compare(timer.interval, 2200)
        verify(!timer.repeat)

        // Hidden until the pointer moves over the picture.
        compare(bar.opacity, 0)
        verify(!bar.visible)
        mouseMove(picture, 20, picture.height - 20)
        verify(wake.shown)
        tryCompare(bar, "opacity", 1, 1000)
        compare(bar.y, 8)
        compare(bar.radius, 20)
        compare(bar.width, Math.min(picture.width - 16, grid.implicitWidth + 18))
        compare(bar.x + bar.width / 2, picture.x + picture.width / 2)
        compare(grid.columns, 4)
        const stop = part(win, "stopWatching")
        const full = part(win, "fullScreenButton")
        compare(stop.display, AbstractButton.IconOnly)
        compare(full.display, AbstractButton.IconOnly)
        compare(stop.ToolTip.text, "Stop watching")
        compare(full.ToolTip.text, "Full screen (F / double click)")
        verify(!part(win, "pipButton").visible)

        // Kept while hovered, even after the wake ran out.
        mouseMove(bar, 4, bar.height / 2)
        timer.stop()
        wake.awake = false
        verify(wake.shown)
        compare(bar.opacity, 1)
        // Left: it fades.
        mouseMove(picture, 20, picture.height - 20)
        timer.stop()
        wake.awake = false
        tryCompare(bar, "opacity", 0, 1000)
        verify(!bar.visible)

        // A wake runs out after 2200 ms.
        mouseMove(picture, 30, picture.height - 30)
        verify(wake.awake)
        verify(timer.running)
        tryCompare(wake, "awake", false, 4000)

        // Its buttons.
        mouseMove(picture, 20, picture.height - 20)
        tryCompare(bar, "opacity", 1, 1000)
        mouseClick(stop)
        compare(methods(call, "watch"), [[""]])
        mouseClick(full)
        verify(win.fullScreen)
        verify(!bar.visible)
    }

    function test_share_bar_narrow() {
        // The side pane and the chat pane leave the picture 156 wide.
        const win = makeMain(700)
        part(win, "chatPane").shown = true
        const call = part(win, "call")
        call.watching = "p1"
        const bar = part(win, "shareRow")
        const picture = part(win, "picture")
        compare(picture.width, 700 - 290 - 8 - 246)
        verify(part(win, "shareGrid").implicitWidth + 18 > picture.width - 16)
        compare(bar.width, picture.width - 16)
    }

    function test_share_bar_column() {
        const win = makeMain(679)
        const call = part(win, "call")
        call.watching = "p1"
        const bar = part(win, "shareRow")
        const picture = part(win, "picture")
        const stage = part(win, "stage")
        compare(picture.height, stage.width * 9 / 16)
        tryCompare(bar, "opacity", 1, 1000)
        verify(bar.visible)
        compare(bar.y, picture.y + picture.height + 6)
        compare(bar.x, 0)
        compare(bar.width, stage.width)
        compare(bar.radius, 10)
        compare(part(win, "shareGrid").columns, 2)
        const stop = part(win, "stopWatching")
        const full = part(win, "fullScreenButton")
        const volume = part(win, "shareVolume")
        compare(stop.display, AbstractButton.TextBesideIcon)
        compare(full.display, AbstractButton.TextBesideIcon)
        // Two buttons side by side, then the volume row across both.
        compare(stop.y, full.y)
        verify(full.x > stop.x)
        verify(volume.y >= stop.y + stop.height)
        compare(volume.width, part(win, "shareGrid").width)
        // No pointer activity needed, and no timer hides it.
        mouseClick(stop)
        compare(methods(call, "watch"), [[""]])
        mouseClick(full)
        verify(win.fullScreen)
    }

    function test_pill_data() {
        return [
            { tag: "wide, collapsed", width: 940, collapsed: true, shown: true },
            { tag: "wide, side pane shown", width: 940, collapsed: false, shown: false },
            { tag: "compact", width: 600, collapsed: true, shown: false },
            { tag: "full screen", width: 940, collapsed: true, full: true, shown: false },
        ]
    }

    function test_pill(data) {
        const win = makeMain(data.width)
        const call = part(win, "call")
        Bench.setMembers(call, members(2))
        win.sidebarCollapsed = data.collapsed
        if (data.full)
            win.fullScreen = true
        const pill = part(win, "reopenPill")
        compare(pill.visible, data.shown)
        compare(part(win, "reopenCount").text, "3")
        if (!data.shown)
            return
        compare(pill.x, 0)
        compare(pill.y, 0)
        const stage = part(win, "stage")
        compare(stage.x, 8)
        mouseClick(pill)
        verify(!win.sidebarCollapsed)
        compare(stage.x, 246)
    }

    function test_badge_data() {
        return [
            { tag: "no server, no peer", server: "", full: false, shown: false },
            { tag: "blank server", server: "   ", full: false, shown: false },
            { tag: "a server", server: "host:7700", full: false, shown: true },
            { tag: "a server, full screen", server: "host:7700", full: true, shown: false },
        ]
    }

    function test_badge(data) {
        const win = makeMain()
        const call = part(win, "call")
        call.server = data.server
        if (data.full)
            win.fullScreen = true
        const badge = part(win, "stageBadge")
        compare(badge.visible, data.shown)
        if (data.shown) {
            const stage = part(win, "stage")
            compare(badge.y, 2)
            compare(badge.x + badge.width, stage.width - 2)
        }
    }

    function test_notice_data() {
        return [
            { tag: "text, nothing watched", text: "<b>Ann</b> stopped sharing", watching: "", shown: true },
            { tag: "no text", text: "", watching: "", shown: false },
            { tag: "text, another share watched", text: "Ann stopped sharing", watching: "p2", shown: false },
        ]
    }

    function test_notice(data) {
        const win = makeMain()
        const call = part(win, "call")
        win.stageNotice = data.text
        call.watching = data.watching
        const notice = part(win, "stageNotice")
        compare(notice.visible, data.shown)
        compare(notice.textFormat, Text.PlainText)
        compare(notice.text, data.text)
        compare(notice.y, 48)
    }

    function test_hint_data() {
        return [
            { tag: "alone", shown: true },
            { tag: "a member", members: 1, shown: false },
            { tag: "camera on", camera: true, shown: false },
            { tag: "sharing", sharing: true, shown: false },
            { tag: "watching", watching: "p1", shown: false },
            { tag: "narrow stage", width: 360, shown: true },
        ]
    }

    function test_hint(data) {
        const win = makeMain(data.width)
        const call = part(win, "call")
        Bench.setMembers(call, members(data.members || 0))
        call.camera = data.camera === true
        call.sharing = data.sharing === true
        call.watching = data.watching || ""
        const hint = part(win, "emptyHint")
        const stage = part(win, "stage")
        compare(hint.visible, data.shown)
        compare(hint.width, Math.min(stage.width - 36, 380))
        compare(hint.opacity, 0.6)
        compare(hint.x + hint.width / 2, stage.width / 2)
    }

    // What the window reads of the stage.
    function test_window_links() {
        const win = makeMain()
        const call = part(win, "call")
        compare(call.video, part(win, "picture"))
        compare(call.preview, part(win, "ownCamera"))
        compare(call.sharePreview, null)
        call.sharing = true
        win.requestActivate()
        tryCompare(call, "sharePreview", part(win, "ownShareView"), 2000)
        compare(part(win, "fullCamera").pictureWide, true)
    }
}
