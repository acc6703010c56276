import QtQuick
import QtQuick.Window
import QtTest
import Tolvenbridge.Bench 1.0

// The sign-in page on the private display: as it looks, and a minimised
// window that stops the logo and draws nothing.
TestCase {
    id: testCase
    name: "SignInPageWindow"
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
            appVersion: "1.18", link: "", statsEvery: 0, dataFolder: "file:///tmp", systemInfo: "test" })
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

    // The logo's walk stopped on its first picture, the pointer off every
    // control: a picture that is the same on every run.
    function still(win, logoName) {
        const picture = Bench.findObject(Bench.findObject(win, logoName), "picture")
        verify(picture !== null)
        picture.playing = false
        picture.currentFrame = 0
        run("xdotool", ["mousemove", "--window", Bench.windowId(win), String(win.width - 3), String(win.height - 3)])
        wait(300)
    }

    function test_looks() {
        const win = makeMain()
        compare(win.width, 940)
        compare(win.height, 610)
        verify(Bench.findObject(win, "signIn").visible)
        still(win, "signInLogo")
        verify(Bench.matchesGolden(win.contentItem, "signin_page", 0.01))
    }

    function test_minimisedStops() {
        const win = makeMain()
        const logo = Bench.findObject(win, "signInLogo")
        verify(logo.running)
        let frames = 0
        const count = function() { ++frames }
        win.frameSwapped.connect(count)
        run("xdotool", ["windowminimize", Bench.windowId(win)])
        tryCompare(win, "visibility", Window.Minimized, 3000)
        verify(!logo.running)
        const picture = Bench.findObject(logo, "picture")
        verify(!picture.playing)
        // What was on its way when the window went.
        wait(200)
        frames = 0
        wait(2000)
        win.frameSwapped.disconnect(count)
        compare(frames, 0)
    }
}
