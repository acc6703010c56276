import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import Tolvenbridge.Call
import Tolvenbridge.Bench 1.0

// The idle top row in a real main window: when it shows, what the server
// pill says of the last measurement, and where its two buttons lead.
TestCase {
    id: testCase
    name: "TopRow"
    when: windowShown

    property var win: null
    property var call: null

    function init() {
        failOnWarning(/.*/)
        Bench.clearStore()
        const component = Qt.createComponent("qrc:/qt/qml/Tolvenbridge/Main.qml")
        verify(component.status === Component.Ready, component.errorString())
        win = createTemporaryObject(component, testCase, {
            appVersion: "1.0", link: "", statsEvery: 0, dataFolder: "file:///tmp", systemInfo: "test" })
        verify(win !== null)
        verify(waitForRendering(win.contentItem))
        call = Bench.findObject(win, "call")
        verify(call !== null)
    }

    function cleanup() {
        win = null
        call = null
    }

    function item(name) {
        const found = Bench.findObject(win, name)
        verify(found !== null, name)
        return found
    }

    function methods(name) {
        return Bench.calls(call).filter(c => c.method === name).map(c => c.args)
    }

    function test_shownOnlyIdle_data() {
        return [
            { tag: "idle, signed out", state: CallController.Idle, loginSaved: false, shown: true },
            { tag: "idle, signed in", state: CallController.Idle, loginSaved: true, shown: true },
            { tag: "joining", state: CallController.Joining, loginSaved: true, shown: false },
            { tag: "in a room", state: CallController.InRoom, loginSaved: true, shown: false },
        ]
    }

    function test_shownOnlyIdle(data) {
        win.loginSaved = data.loginSaved
        call.state = data.state
        compare(item("topRow").visible, data.shown)
    }

    function test_pill_data() {
        return [
            { tag: "no server", server: "", online: true, ping: 20, shown: false },
            { tag: "blank server", server: "  ", online: true, ping: 20, shown: false },
            { tag: "offline", server: "example.org", online: false, ping: -1, shown: true,
              colour: Material.Red, text: "VPS offline" },
            { tag: "119 ms", server: "example.org", online: true, ping: 119, shown: true,
              colour: Material.Green, text: "VPS · 119 ms" },
            { tag: "120 ms", server: "example.org:7700", online: true, ping: 120, shown: true,
              colour: Material.Amber, text: "VPS · 120 ms" },
            { tag: "1 ms", server: "example.org", online: true, ping: 1, shown: true,
              colour: Material.Green, text: "VPS · 1 ms" },
        ]
    }

    function test_pill(data) {
        call.server = data.server
        call.serverPingMs = data.ping
        call.serverOnline = data.online
        const pill = item("vpsPill")
        compare(pill.visible, data.shown)
        if (!data.shown)
            return
        const text = item("vpsText")
        compare(text.text, data.text)
        compare(text.textFormat, Text.PlainText)
        verify(Qt.colorEqual(item("vpsDot").color, Material.color(data.colour)), String(item("vpsDot").color))
        // The row lays out at the next polish.
        const row = Bench.findObject(win, "vpsStartRow")
        tryVerify(() => pill.width === row.implicitWidth + 16 && row.implicitWidth >= text.implicitWidth + 13,
                  1000, pill.width + " " + row.implicitWidth)
        compare(pill.height, 28)
    }

    function test_buttons() {
        call.server = "example.org"
        Bench.clearCalls(call)
        const pill = item("vpsPill")
        tryVerify(() => pill.width > 0)
        mouseClick(pill)
        compare(methods("pingServer"), [[]])
        const settingsDialog = item("settingsDialog")
        compare(settingsDialog.opened, false)
        const gear = item("settingsButton")
        compare(gear.text, "Settings")
        mouseClick(gear)
        tryCompare(settingsDialog, "opened", true)
        settingsDialog.close()
        tryCompare(settingsDialog, "visible", false)
        compare(methods("pingServer").length, 1)
        // The gear sits at the row's right end, 12 from the window's edge.
        compare(gear.mapToItem(win.contentItem, gear.width, 0).x, win.width - 12)
    }
}
