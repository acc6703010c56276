import QtQuick
import QtQuick.Window
import QtTest
import Tolvenbridge.Call
import Tolvenbridge.Bench 1.0

// The full-screen chrome under a real window manager and a real pointer
// (xdotool on the private display): the pointer resting on its controls
// keeps it, leaving them lets it go, and the screen shows which.
TestCase {
    id: testCase
    name: "FullScreenChromeWindow"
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
        return win
    }

    function run(program, args) {
        const result = Bench.runOnDisplay(program, args)
        compare(result.code, 0, program + " " + args.join(" "))
        return result.out
    }

    function pointTo(win, x, y) {
        const at = win.contentItem.mapToGlobal(x, y)
        run("xdotool", ["mousemove", String(Math.round(at.x)), String(Math.round(at.y))])
    }

    // The top bar's gradient darkens the white picture under it.
    function topIsDark(win) {
        return Bench.screenColour(win, win.width / 2, 4).hslLightness < 0.5
    }

    function test_pointerOnLeaveFullScreen() {
        const win = makeMain()
        const call = Bench.findObject(win, "call")
        const chrome = Bench.findObject(win, "chrome")
        const hover = Bench.findObject(chrome, "controlsHover")
        call.state = CallController.InRoom
        call.watched = { name: "Ann", peer: "p1", peerId: "p1" }
        call.watching = "p1"
        win.setFullScreen(true)
        tryCompare(win, "visibility", Window.FullScreen, 3000)
        tryVerify(() => win.width === win.screen.width && win.height === win.screen.height, 3000)
        // The stage's picture: the logo names its own picture alike.
        verify(Bench.feed(Bench.findObject(Bench.findObject(win, "stage"), "picture"), win.width, win.height, "white"))
        tryVerify(() => topIsDark(win), 3000)

        const button = Bench.findObject(chrome, "leaveFullScreen")
        const centre = button.mapToItem(win.contentItem, button.width / 2, button.height / 2)
        pointTo(win, centre.x, centre.y)
        tryCompare(hover, "hovered", true, 3000)
        const lastMove = Date.now()
        chrome.wake()
        wait(5000)
        verify(Date.now() - lastMove >= 5000)
        verify(!chrome.awake)
        verify(chrome.shown)
        verify(topIsDark(win))

        // Off the controls, onto the picture, whose pointer areas wake the
        // chrome on every move.
        pointTo(win, win.width / 2, win.height / 2)
        tryCompare(hover, "hovered", false, 3000)
        chrome.wake()
        const off = Date.now()
        tryVerify(() => !topIsDark(win), 5000)
        // A coarse timer, as a QML Timer is, may fire up to 5 % early.
        verify(Date.now() - off >= 2500 * 0.95, Date.now() - off)
        tryCompare(chrome, "visible", false, 1000)
        const top = Bench.screenColour(win, win.width / 2, 4)
        verify(top.hslLightness > 0.9, String(top))
        win.setFullScreen(false)
        tryCompare(win, "visibility", Window.Windowed, 3000)
    }
}
