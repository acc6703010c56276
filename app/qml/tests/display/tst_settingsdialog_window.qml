import QtQuick
import QtQuick.Window
import QtTest
import Tolvenbridge.Bench 1.0

// The main window's settings dialog as the screen shows it: its background
// is the window's surface colour, in both themes.
TestCase {
    id: testCase
    name: "SettingsDialogWindow"
    when: windowShown

    function init() {
        if (!Bench.privateDisplay)
            skip("needs the private display")
        failOnWarning(/.*/)
        Bench.clearStore()
    }

    function test_background_data() {
        return [
            { tag: "plain", oled: false },
            { tag: "oled", oled: true },
        ]
    }

    function test_background(data) {
        const component = Qt.createComponent("qrc:/qt/qml/Tolvenbridge/Main.qml")
        verify(component.status === Component.Ready, component.errorString())
        const win = createTemporaryObject(component, null, {
            appVersion: "1.0", link: "", statsEvery: 0, dataFolder: "file:///tmp", systemInfo: "test" })
        verify(win !== null)
        verify(waitForRendering(win.contentItem))
        win.oledTheme = data.oled
        const dialog = Bench.findObject(win, "settingsDialog")
        dialog.open()
        tryCompare(dialog, "opened", true)
        // Inside the border, left of the section list, below the title.
        const x = Math.round(dialog.x + 8)
        const y = Math.round(dialog.y + dialog.height / 2)
        tryVerify(() => Qt.colorEqual(Bench.screenColour(win, x, y), win.bgSurface), 3000,
                  String(Bench.screenColour(win, x, y)) + " for " + String(win.bgSurface))
    }
}
