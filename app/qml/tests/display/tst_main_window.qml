import QtQuick
import QtQuick.Window
import QtTest
import Tolvenbridge.Bench 1.0

// The main window under a real window manager (openbox on the private
// display): its size, title and colours, the geometry it comes back with,
// full screen set and left through the window manager, also when the
// window manager ends it. The tray: tst_tray_window.qml.
TestCase {
    id: testCase
    name: "MainWindow"
    when: windowShown

    function init() {
        if (!Bench.privateDisplay)
            skip("needs the private display")
        failOnWarning(/.*/)
        Bench.clearStore()
    }

    function makeMain() {
        const component = Qt.createComponent("qrc:/qt/qml/Tolvenbridge/Main.qml")
        verify(component.status === Component.Ready, component.errorString())
        // No parent: a window made inside the test's window would be its
        // transient child.
        const win = createTemporaryObject(component, null, {
            appVersion: "1.0", link: "", statsEvery: 0, dataFolder: "file:///tmp", systemInfo: "test" })
        verify(win !== null)
        verify(waitForRendering(win.contentItem))
        tryCompare(win, "geometryReady", true)
        return win
    }

    function run(program, args) {
        const result = Bench.runOnDisplay(program, args)
        compare(result.code, 0, program + " " + args.join(" "))
        return result.out
    }


    function xwininfo(win, field) {
        const out = run("xwininfo", ["-id", windowId(win)])
        const match = out.match(new RegExp(field + ":\\s*(-?\\d+)"))
        verify(match !== null, field + " in " + out)
        return Number(match[1])
    }

    function windowId(win) {
        const id = Bench.windowId(win)
        verify(id !== "")
        return id
    }

    function states(win) {
        return run("xprop", ["-id", windowId(win), "_NET_WM_STATE"])
    }

    function colour(win) {
        // Away from every edge and from anything the areas might draw.
        return Bench.screenColour(win, 5, win.height - 5)
    }

    function test_looks_data() {
        return [
            { tag: "plain", oled: false, full: false, colour: "#16181d" },
            { tag: "oled", oled: true, full: false, colour: "#000000" },
            { tag: "full screen", oled: false, full: true, colour: "#000000" },
        ]
    }

    function test_looks(data) {
        const win = makeMain()
        compare(xwininfo(win, "Width"), 940)
        compare(xwininfo(win, "Height"), 610)
        const name = run("xprop", ["-id", windowId(win), "WM_NAME"])
        verify(name.indexOf("\"Tolvenbridge\"") >= 0, name)
        win.oledTheme = data.oled
        if (data.full) {
            win.setCameraFullScreen("self", "Me")
            tryCompare(win, "visibility", Window.FullScreen)
        }
        tryVerify(() => Qt.colorEqual(colour(win), data.colour), 3000, String(colour(win)))
    }

    function test_storedPlaceComesBack() {
        Bench.store("window/x", 200)
        Bench.store("window/y", 150)
        Bench.store("window/width", 1000)
        Bench.store("window/height", 700)
        const win = makeMain()
        tryCompare(win, "x", 200)
        compare(win.y, 150)
        compare(xwininfo(win, "Absolute upper-left X"), 200)
        compare(xwininfo(win, "Absolute upper-left Y"), 150)
        compare(xwininfo(win, "Width"), 1000)
        compare(xwininfo(win, "Height"), 700)
    }

    function test_storedMaximisedAndFullScreen() {
        Bench.store("window/maximized", true)
        const win = makeMain()
        tryCompare(win, "visibility", Window.Maximized, 3000)
        tryVerify(() => states(win).indexOf("_NET_WM_STATE_MAXIMIZED_VERT") >= 0, 3000)
        win.setCameraFullScreen("self", "Me")
        tryVerify(() => states(win).indexOf("_NET_WM_STATE_FULLSCREEN") >= 0, 3000)
        win.setFullScreen(false)
        tryCompare(win, "visibility", Window.Maximized, 3000)
        tryVerify(() => states(win).indexOf("_NET_WM_STATE_FULLSCREEN") < 0, 3000)
        verify(states(win).indexOf("_NET_WM_STATE_MAXIMIZED_VERT") >= 0)
    }

    function test_windowManagerLeavesFullScreen() {
        const win = makeMain()
        win.setCameraFullScreen("self", "Me")
        tryCompare(win, "visibility", Window.FullScreen, 3000)
        tryVerify(() => states(win).indexOf("_NET_WM_STATE_FULLSCREEN") >= 0, 3000)
        // Settled, so the window manager's answer is the last word.
        wait(300)
        verify(Bench.askLeaveFullScreen(win))
        tryCompare(win, "fullScreen", false, 3000)
        compare(win.fullScreenCamera, "")
        compare(win.visibility, Window.Windowed)
    }
}
