import QtQuick
import QtQuick.Controls
import QtQuick.Window
import QtTest
import Tolvenbridge.Call
import Tolvenbridge.Bench 1.0

// The main window as a whole: its start from the store, where it reopens
// and what it saves, links from outside, the global hotkeys, the share's
// volume, full screen, the file drop and loading in every layout.
TestCase {
    id: testCase
    name: "Main"
    when: windowShown

    function init() {
        failOnWarning(/.*/)
        Bench.clearStore()
    }

    function makeMain(properties) {
        const component = Qt.createComponent("qrc:/qt/qml/Tolvenbridge/Main.qml")
        verify(component.status === Component.Ready, component.errorString())
        const initial = { appVersion: "1.0", link: "", statsEvery: 0, dataFolder: "file:///tmp", systemInfo: "test" }
        for (const key in properties)
            initial[key] = properties[key]
        const win = createTemporaryObject(component, testCase, initial)
        verify(win !== null)
        verify(waitForRendering(win.contentItem))
        return win
    }

    function callOf(win) {
        const call = Bench.findObject(win, "call")
        verify(call !== null)
        return call
    }

    function item(win, name) {
        const found = Bench.findObject(win, name)
        verify(found !== null, name)
        return found
    }

    function methods(call, name) {
        return Bench.calls(call).filter(c => c.method === name).map(c => c.args)
    }

    function test_restore_data() {
        return [
            { tag: "width 10000", stored: { savedWidth: 10000 }, width: 7680, height: 610, kept: true },
            { tag: "width 200", stored: { savedWidth: 200 }, width: 360, height: 610, kept: true },
            { tag: "height 100", stored: { savedHeight: 100 }, width: 940, height: 460, kept: true },
            { tag: "a stored place on the screen", stored: { savedX: 100, savedY: 50, savedWidth: 500,
                                                              savedHeight: 470 },
              width: 500, height: 470, x: 100, y: 50 },
            { tag: "-100000 keeps the window system's place", stored: { savedX: -100000, savedY: -100000 },
              width: 940, height: 610, kept: true },
            { tag: "off every screen keeps the window system's place", stored: { savedX: 5000, savedY: 50 },
              width: 940, height: 610, kept: true },
        ]
    }

    function test_restore(data) {
        const win = makeMain({})
        const before = { x: win.x, y: win.y }
        for (const key in data.stored)
            win[key] = data.stored[key]
        win.geometryReady = false
        win.restoreWindowGeometry()
        compare(win.width, data.width)
        compare(win.height, data.height)
        if (data.kept) {
            compare(win.x, before.x)
            compare(win.y, before.y)
        } else {
            compare(win.x, data.x)
            compare(win.y, data.y)
        }
        // The restore's own moves are not saved back.
        compare(win.savedWidth, data.stored.savedWidth === undefined ? 940 : data.stored.savedWidth)
        tryCompare(win, "geometryReady", true)
    }

    function test_save_data() {
        return [
            { tag: "windowed", how: "windowed", saves: true },
            { tag: "in the first 250 ms", how: "early", saves: false },
            { tag: "in full screen", how: "fullScreen", saves: false },
            { tag: "minimised", how: "minimised", saves: false },
        ]
    }

    function test_save(data) {
        const win = makeMain({})
        if (data.how !== "early")
            tryCompare(win, "geometryReady", true)
        else
            verify(!win.geometryReady)
        if (data.how === "fullScreen")
            win.setCameraFullScreen("self", "Me")
        if (data.how === "minimised") {
            win.showMinimized()
            tryCompare(win, "visibility", Window.Minimized)
        }
        win.x = 40
        win.y = 30
        win.width = 700
        win.height = 500
        // The window system reports the new geometry with its next events.
        wait(100)
        if (data.saves) {
            tryCompare(win, "savedX", 40)
            compare(win.savedY, 30)
            compare(win.savedWidth, 700)
            compare(win.savedHeight, 500)
            compare(win.savedMaximized, false)
            // The store follows.
            tryVerify(() => Bench.storedValue("window/width") == 700)
        } else {
            compare(win.savedX, -100000)
            compare(win.savedY, -100000)
            compare(win.savedWidth, 940)
            compare(win.savedHeight, 610)
        }
    }

    function test_handEditedStore_data() {
        return [
            { tag: "width abc", key: "window/width", value: "abc", property: "width", expected: 940 },
            { tag: "width 100000", key: "window/width", value: 100000, property: "width", expected: 7680 },
            { tag: "unknown accent", key: "appearance/accentKey", value: "<img src=\"http://127.0.0.1:1/x\">",
              property: "accentColor", expected: "#14b8a6" },
            { tag: "corner 99", key: "ownShareCorner", value: 99, property: "ownShareCorner", expected: 3 },
            { tag: "corner -1", key: "ownShareCorner", value: -1, property: "ownShareCorner", expected: 3 },
            { tag: "corner 1", key: "ownShareCorner", value: 1, property: "ownShareCorner", expected: 1 },
            { tag: "stored share volume 0.05", key: "shareVolume", value: 0.05, property: "lastShareVolume",
              expected: 1.0 },
            { tag: "stored share volume 0.3", key: "shareVolume", value: 0.3, property: "lastShareVolume",
              expected: 0.3 },
            { tag: "oled theme", key: "appearance/oledTheme", value: true, property: "bgMain",
              expected: "#000000" },
        ]
    }

    function test_handEditedStore(data) {
        Bench.store(data.key, data.value)
        const win = makeMain({})
        if (data.property === "accentColor" || data.property === "bgMain")
            verify(Qt.colorEqual(win[data.property], data.expected), String(win[data.property]))
        else
            compare(win[data.property], data.expected)
    }

    function test_firstRunWritesEveryKey() {
        const win = makeMain({})
        const keys = ["name", "server", "shareVolume", "ownShareCorner", "ownShareShown",
                      "window/minimizeToTray", "window/closeToTray", "window/keepSharePreview", "window/x",
                      "window/y", "window/width", "window/height", "window/maximized", "window/sidebarCollapsed",
                      "appearance/oledTheme", "appearance/accentKey", "profile/loginSaved"]
        for (const key of keys)
            verify(Bench.storedValue(key) !== undefined, key)
        compare(Number(Bench.storedValue("window/x")), -100000)
        compare(String(Bench.storedValue("appearance/accentKey")), "teal")
    }

    // A second window over the same store, as the next run of the program.
    function test_secondRun() {
        let win = makeMain({})
        const call = callOf(win)
        call.name = "Ann"
        call.server = "example.org:4000"
        call.shareVolume = 0.35
        win.ownShareCorner = 1
        win.ownShareShown = false
        win.sidebarCollapsed = true
        win.accentKey = "rose"
        win.oledTheme = true
        win.loginSaved = true
        win.savedHeight = 700
        const settingsDialog = Bench.findObject(win, "settingsDialog")
        settingsDialog.closeToTray = true
        win.destroy()
        wait(0)
        win = makeMain({})
        const again = callOf(win)
        compare(again.name, "Ann")
        compare(again.server, "example.org:4000")
        compare(again.shareVolume, 0.35)
        compare(win.lastShareVolume, 0.35)
        compare(win.ownShareCorner, 1)
        compare(win.ownShareShown, false)
        compare(win.sidebarCollapsed, true)
        compare(win.accentKey, "rose")
        compare(win.oledTheme, true)
        compare(win.loginSaved, true)
        compare(win.height, 700)
        compare(Bench.findObject(win, "settingsDialog").closeToTray, true)
        compare(String(Bench.storedValue("profile/loginSaved")), "true")
    }

    function test_commandLineLink() {
        const win = makeMain({ link: "tolvenbridge://room/abc" })
        compare(methods(callOf(win), "join"), [["tolvenbridge://room/abc"]])
    }

    function test_openLink_data() {
        return [
            { tag: "empty", state: CallController.Idle, link: "", result: true, join: [] },
            { tag: "idle", state: CallController.Idle, link: "x", result: true, join: [["x"]] },
            { tag: "in a room, no room link", state: CallController.InRoom, link: "https://example.org",
              roomLink: false, result: false, join: [] },
            { tag: "joining, no room link", state: CallController.Joining, link: "https://example.org",
              roomLink: false, result: false, join: [] },
            { tag: "this room", state: CallController.InRoom, link: "tolvenbridge://here", roomLink: true,
              thisRoom: true, result: true, join: [] },
            { tag: "another room", state: CallController.InRoom, link: "tolvenbridge://there", roomLink: true,
              thisRoom: false, result: true, join: [], dialog: true },
        ]
    }

    function test_openLink(data) {
        const win = makeMain({})
        const call = callOf(win)
        call.state = data.state
        Bench.answer(call, "isRoomLink", !!data.roomLink)
        Bench.answer(call, "isThisRoom", !!data.thisRoom)
        Bench.clearCalls(call)
        compare(win.openLink(data.link), data.result)
        compare(methods(call, "join"), data.join)
        const dialog = item(win, "leaveForLink")
        compare(dialog.visible, !!data.dialog)
        if (data.dialog)
            compare(dialog.link, data.link)
    }

    function test_openLinkFromTray() {
        const win = makeMain({})
        // The offscreen platform cannot raise a window; the window system can.
        if (Qt.platform.pluginName === "offscreen")
            ignoreWarning("This plugin does not support raise()")
        win.hide()
        verify(!win.visible)
        verify(win.openLink(""))
        verify(win.visible)
        compare(win.visibility, Window.Windowed)
    }

    function test_leaveForLinkAnswers_data() {
        return [
            { tag: "leave and join", button: "leaveAndJoin", joined: [["tolvenbridge://there"]] },
            { tag: "stay", button: "stay", joined: [] },
        ]
    }

    function test_leaveForLinkAnswers(data) {
        const win = makeMain({})
        const call = callOf(win)
        call.state = CallController.InRoom
        Bench.answer(call, "isRoomLink", true)
        Bench.answer(call, "isThisRoom", false)
        verify(win.openLink("tolvenbridge://there"))
        const dialog = item(win, "leaveForLink")
        tryCompare(dialog, "opened", true)
        compare(dialog.width, 380)
        mouseClick(item(dialog.footer, data.button))
        tryCompare(dialog, "visible", false)
        compare(methods(call, "joinInstead"), data.joined)
    }

    function test_hotkeys_data() {
        return [
            { tag: "1 in a room", state: CallController.InRoom, id: 1, muted: true, deafened: false },
            { tag: "2 in a room", state: CallController.InRoom, id: 2, muted: false, deafened: true },
            { tag: "3 in a room", state: CallController.InRoom, id: 3, muted: false, deafened: false },
            { tag: "1 joining", state: CallController.Joining, id: 1, muted: false, deafened: false },
            { tag: "2 idle", state: CallController.Idle, id: 2, muted: false, deafened: false },
        ]
    }

    function test_hotkeys(data) {
        const win = makeMain({})
        const call = callOf(win)
        call.state = data.state
        win.onGlobalHotkey(data.id)
        compare(call.muted, data.muted)
        compare(call.deafened, data.deafened)
        // A second press flips back.
        win.onGlobalHotkey(data.id)
        compare(call.muted, false)
        compare(call.deafened, false)
    }

    function test_volume_data() {
        return [
            { tag: "+0.05 at 2.0", volume: 2.0, step: 0.05, result: 2.0, hud: "Stream sound: 200%", last: 2.0 },
            { tag: "-0.05 at 0.05", volume: 0.05, step: -0.05, last0: 0.05, result: 0, hud: "Stream muted",
              last: 0.05 },
            { tag: "-0.05 at 0.15", volume: 0.15, step: -0.05, result: 0.1, hud: "Stream sound: 10%", last: 0.1 },
            { tag: "-0.05 at 0.03", volume: 0.03, step: -0.05, last0: 0.5, result: 0, hud: "Stream muted",
              last: 0.5 },
            { tag: "+0.05 at 0.97", volume: 0.97, step: 0.05, result: 1.0, hud: "Stream sound: 100%", last: 1.0 },
            { tag: "toggle at 0, last 0.05", volume: 0, toggle: true, last0: 0.05, result: 1.0,
              hud: "Stream sound: 100%", last: 0.05 },
            { tag: "toggle at 0, last 0.3", volume: 0, toggle: true, last0: 0.3, result: 0.3,
              hud: "Stream sound: 30%", last: 0.3 },
            { tag: "toggle at 0.7", volume: 0.7, toggle: true, last0: 1.0, result: 0, hud: "Stream muted",
              last: 0.7 },
        ]
    }

    function test_volume(data) {
        const win = makeMain({})
        const call = callOf(win)
        call.shareVolume = data.volume
        if (data.last0 !== undefined)
            win.lastShareVolume = data.last0
        if (data.toggle)
            win.toggleShareMute()
        else
            win.stepShareVolume(data.step)
        compare(call.shareVolume, data.result)
        compare(win.volumeHudText, data.hud)
        fuzzyCompare(win.lastShareVolume, data.last, 1e-9)
    }

    function test_volumeHudEnds() {
        const win = makeMain({})
        win.stepShareVolume(0.05)
        wait(800)
        win.stepShareVolume(0.05)
        wait(800)
        // 1600 ms after the first step, 800 after the last.
        compare(win.volumeHudText, "Stream sound: 110%")
        tryCompare(win, "volumeHudText", "", 1000)
        compare(item(win, "volumeHudTimer").interval, 1300)
    }

    function watch(call, peer, name) {
        call.watched = { name: name, peer: peer.substring(0, 8), peerId: peer }
        call.watching = peer
    }

    function test_fullScreen_data() {
        return [
            { tag: "share unwatched", steps: ["share"], fullScreen: false, camera: "" },
            { tag: "share watched", steps: ["watch", "share"], fullScreen: true, of: "p1", name: "Ann", camera: "" },
            { tag: "camera self unwatched", steps: ["self"], fullScreen: true, of: "", name: "Me", camera: "self" },
            { tag: "camera during share", steps: ["watch", "share", "camera"], fullScreen: true, of: "",
              name: "Bo", camera: "p2" },
            { tag: "another camera gone", steps: ["camera", "goneOther"], fullScreen: true, of: "", name: "Bo",
              camera: "p2" },
            { tag: "this camera gone", steps: ["camera", "goneThis"], fullScreen: false, camera: "" },
            { tag: "camera then a watch change", steps: ["camera", "watch", "watchOther"], fullScreen: true,
              of: "", name: "Bo", camera: "p2" },
            { tag: "watched share renamed", steps: ["watch", "share", "rename"], fullScreen: true, of: "p1",
              name: "Annie", camera: "" },
            { tag: "leave", steps: ["watch", "share", "leave"], fullScreen: false, camera: "" },
            { tag: "window system leaves camera", steps: ["camera", "system"], fullScreen: false, camera: "" },
            { tag: "window system leaves share", steps: ["watch", "share", "system"], fullScreen: false,
              camera: "" },
        ]
    }

    function test_fullScreen(data) {
        const win = makeMain({})
        const call = callOf(win)
        const chrome = item(win, "chrome")
        for (const step of data.steps) {
            // Asleep before each step, so a step that wakes it shows.
            chrome.awake = false
            const wakes = step === "self" || step === "camera" || (step === "share" && call.watching !== "")
            if (step === "watch") {
                watch(call, "p1", "Ann")
            } else if (step === "watchOther") {
                watch(call, "p3", "Cy")
            } else if (step === "rename") {
                call.watched = { name: "Annie", peer: "p1", peerId: "p1" }
            } else if (step === "share") {
                win.setFullScreen(true)
            } else if (step === "self") {
                win.setCameraFullScreen("self", "Me")
            } else if (step === "camera") {
                win.setCameraFullScreen("p2", "Bo")
            } else if (step === "goneOther") {
                win.cameraGone("p9")
            } else if (step === "goneThis") {
                win.cameraGone("p2")
            } else if (step === "leave") {
                win.setFullScreen(false)
            } else if (step === "system") {
                tryCompare(win, "visibility", Window.FullScreen)
                win.showNormal()
                tryCompare(win, "fullScreen", false)
            }
            compare(chrome.awake, wakes, step)
        }
        compare(win.fullScreen, data.fullScreen)
        compare(win.fullScreenCamera, data.camera)
        if (data.fullScreen) {
            compare(win.fullScreenOf, data.of)
            compare(win.fullScreenName, data.name)
            tryCompare(win, "visibility", Window.FullScreen)
            compare(win.color, "#000000")
        } else {
            tryCompare(win, "visibility", Window.Windowed)
        }
        compare(win.stageNotice, "")
    }

    function test_passesThroughWindowed() {
        const win = makeMain({})
        const call = callOf(win)
        win.showMaximized()
        tryCompare(win, "visibility", Window.Maximized)
        watch(call, "p1", "Ann")
        win.setFullScreen(true)
        tryCompare(win, "visibility", Window.FullScreen)
        win.setCameraFullScreen("p2", "Bo")
        compare(win.windowedVisibility, Window.Maximized)
        win.setFullScreen(false)
        tryCompare(win, "visibility", Window.Maximized)
    }

    function test_watchedShareEnds_data() {
        return [
            { tag: "stops", next: "" },
            { tag: "another chosen", next: "p3" },
        ]
    }

    function test_watchedShareEnds(data) {
        const win = makeMain({})
        const call = callOf(win)
        watch(call, "p1", "<b>Ann</b>")
        win.setFullScreen(true)
        verify(win.fullScreen)
        call.watching = data.next
        verify(!win.fullScreen)
        compare(win.stageNotice, "<b>Ann</b> stopped sharing")
        const timer = item(win, "stageNoticeTimer")
        verify(timer.running)
        compare(timer.interval, 5000)
        wait(4500)
        compare(win.stageNotice, "<b>Ann</b> stopped sharing")
        tryCompare(win, "stageNotice", "", 1500)
    }

    function test_drop_data() {
        return [
            { tag: "files in a room", state: CallController.InRoom,
              mime: { "text/uri-list": "file:///tmp/a.txt\r\nfile:///tmp/b.png\r\n" }, shows: true },
            { tag: "text in a room", state: CallController.InRoom, mime: { "text/plain": "hello" }, shows: false },
            { tag: "files outside a room", state: CallController.Idle,
              mime: { "text/uri-list": "file:///tmp/a.txt\r\n" }, shows: false },
            { tag: "files while joining", state: CallController.Joining,
              mime: { "text/uri-list": "file:///tmp/a.txt\r\n" }, shows: false },
        ]
    }

    function test_drop(data) {
        const win = makeMain({})
        const call = callOf(win)
        call.state = data.state
        const overlay = item(win, "dropOverlay")
        const chatPane = item(win, "chatPane")
        Bench.clearCalls(call)
        Bench.dragEnter(win, Qt.point(100, 100), data.mime)
        Bench.dragMove(win, Qt.point(200, 150))
        compare(overlay.visible, data.shows)
        const action = Bench.dragDrop(win, Qt.point(200, 150))
        verify(!overlay.visible)
        const attached = methods(call, "attachFiles")
        if (data.shows) {
            compare(action, Qt.CopyAction)
            compare(attached.length, 1)
            compare(attached[0][0].map(String), ["file:///tmp/a.txt", "file:///tmp/b.png"])
            verify(chatPane.shown)
        } else {
            compare(action, 0)
            compare(attached.length, 0)
            verify(!chatPane.shown)
        }
    }

    function test_dragLeaves() {
        const win = makeMain({})
        callOf(win).state = CallController.InRoom
        const overlay = item(win, "dropOverlay")
        Bench.dragEnter(win, Qt.point(100, 100), { "text/uri-list": "file:///tmp/a.txt\r\n" })
        verify(overlay.visible)
        Bench.dragLeave(win)
        verify(!overlay.visible)
        verify(!item(win, "chatPane").shown)
    }

    function test_load_data() {
        const rows = []
        for (const width of [360, 537, 538, 679, 680, 940]) {
            for (const state of [CallController.Idle, CallController.Joining, CallController.InRoom])
                rows.push({ tag: width + " state " + state, width: width, state: state })
        }
        rows.push({ tag: "full screen", width: 940, state: CallController.InRoom, full: "share" })
        rows.push({ tag: "camera full screen", width: 940, state: CallController.InRoom, full: "camera" })
        return rows
    }

    function test_load(data) {
        const win = makeMain({})
        const call = callOf(win)
        win.width = data.width
        call.state = data.state
        if (data.full === "share") {
            watch(call, "p1", "Ann")
            win.setFullScreen(true)
        } else if (data.full === "camera") {
            win.setCameraFullScreen("self", "Me")
        }
        // Warnings of the new layout fail the test (init).
        wait(50)
        compare(win.compact, data.width < 680)
        compare(win.inRoom, data.state === CallController.InRoom)
        compare(win.sidebarShown, data.state === CallController.InRoom && !data.full)
    }

    function test_looks_data() {
        return [
            { tag: "teal", key: "teal", oled: false, accent: "#14b8a6", bg: "#16181d" },
            { tag: "rose", key: "rose", oled: false, accent: "#f43f5e", bg: "#16181d" },
            { tag: "unknown", key: "pink", oled: false, accent: "#14b8a6", bg: "#16181d" },
            { tag: "inherited name", key: "toString", oled: false, accent: "#14b8a6", bg: "#16181d" },
            { tag: "oled", key: "emerald", oled: true, accent: "#10b981", bg: "#000000" },
        ]
    }

    function test_looks(data) {
        const win = makeMain({})
        win.accentKey = data.key
        win.oledTheme = data.oled
        verify(Qt.colorEqual(win.accentColor, data.accent), String(win.accentColor))
        verify(Qt.colorEqual(win.bgMain, data.bg), String(win.bgMain))
        verify(Qt.colorEqual(win.color, data.bg), String(win.color))
        compare(win.title, "Tolvenbridge")
        compare(win.minimumWidth, 360)
        compare(win.minimumHeight, 460)
    }
}
