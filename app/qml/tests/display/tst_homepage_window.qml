import QtQuick
import QtQuick.Window
import QtTest
import Tolvenbridge.Bench 1.0

// The home page on the private display, with two pins, two recent rooms
// and an update on offer, as it looks.
TestCase {
    id: testCase
    name: "HomePageWindow"
    when: windowShown

    function init() {
        if (!Bench.privateDisplay)
            skip("needs the private display")
        failOnWarning(/.*/)
        Bench.clearStore()
    }

    function run(program, args) {
        const result = Bench.runOnDisplay(program, args)
        compare(result.code, 0, program + " " + args.join(" "))
        return result.out
    }

    function test_looks() {
        const component = Qt.createComponent("qrc:/qt/qml/Tolvenbridge/Main.qml")
        verify(component.status === Component.Ready, component.errorString())
        const win = createTemporaryObject(component, null, {
            appVersion: "1.18", link: "", statsEvery: 0, dataFolder: "file:///tmp", systemInfo: "test" })
        verify(win !== null)
        verify(waitForRendering(win.contentItem))
        tryCompare(win, "geometryReady", true)
        const call = Bench.findObject(win, "call")
        call.name = "Ann"
        call.server = "example.org"
        call.serverOnline = true
        call.serverPingMs = 42
        call.pinnedRooms = [{ link: "tolvenbridge://r/one", title: "Our room" },
                            { link: "tolvenbridge://r/two", title: "Friday games" }]
        // Days long past: the text does not move with today's date.
        call.recentRooms = [{ link: "tolvenbridge://r/a", names: ["Ann", "Bo", "Cy", "Di"],
                              left: new Date(2024, 2, 3, 18, 30) },
                            { link: "tolvenbridge://r/b", names: [], left: new Date(2024, 2, 1, 9, 5) }]
        call.updateVersion = "1.19"
        call.updateUrl = "https://example.org/tolvenbridge-1.19.tar"
        call.updateNotes = "Faster joining and clearer sound."
        win.loginSaved = true
        verify(Bench.findObject(win, "home").visible)
        const picture = Bench.findObject(Bench.findObject(win, "homeLogo"), "picture")
        picture.playing = false
        picture.currentFrame = 0
        run("xdotool", ["mousemove", "--window", Bench.windowId(win), String(win.width - 3), String(win.height - 3)])
        wait(300)
        verify(Bench.matchesGolden(win.contentItem, "home_page", 0.01))
    }
}
