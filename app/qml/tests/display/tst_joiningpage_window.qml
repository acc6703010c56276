import QtQuick
import QtQuick.Window
import QtTest
import Tolvenbridge.Call
import Tolvenbridge.Bench 1.0

// The joining page on the private display, as it looks.
TestCase {
    id: testCase
    name: "JoiningPageWindow"
    when: windowShown

    function init() {
        if (!Bench.privateDisplay)
            skip("needs the private display")
        failOnWarning(/.*/)
        Bench.clearStore()
    }

    function test_looks() {
        const component = Qt.createComponent("qrc:/qt/qml/Tolvenbridge/Main.qml")
        verify(component.status === Component.Ready, component.errorString())
        const win = createTemporaryObject(component, null, {
            appVersion: "1.18", link: "", statsEvery: 0, dataFolder: "file:///tmp", systemInfo: "test" })
        verify(win !== null)
        verify(waitForRendering(win.contentItem))
        tryCompare(win, "geometryReady", true)
        Bench.findObject(win, "call").state = CallController.Joining
        verify(Bench.findObject(win, "joining").visible)
        const picture = Bench.findObject(Bench.findObject(win, "joiningLogo"), "picture")
        picture.playing = false
        picture.currentFrame = 0
        const moved = Bench.runOnDisplay("xdotool", ["mousemove", "--window", Bench.windowId(win),
                                                     String(win.width - 3), String(win.height - 3)])
        compare(moved.code, 0)
        wait(300)
        verify(Bench.matchesGolden(win.contentItem, "joining_page", 0.01))
    }
}
