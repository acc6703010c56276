import QtQuick
import QtQuick.Controls
import QtTest
import Tolvenbridge.Call
import Tolvenbridge.Bench 1.0

// The joining page in a real main window: when it shows, its logo at every
// width, and Cancel.
TestCase {
    id: testCase
    name: "JoiningPage"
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

    function test_shownOnlyJoining_data() {
        return [
            { tag: "idle", state: CallController.Idle, shown: false },
            { tag: "joining", state: CallController.Joining, shown: true },
            { tag: "in a room", state: CallController.InRoom, shown: false },
        ]
    }

    function test_shownOnlyJoining(data) {
        win.loginSaved = true
        call.state = data.state
        compare(item("joining").visible, data.shown)
        compare(item("joiningLogo").running, data.shown)
        compare(item("home").visible, data.state === CallController.Idle)
        // Never beside the side pane.
        verify(!(item("joining").visible && item("side").visible))
    }

    function test_logo_data() {
        return [
            { tag: "360", width: 360 },
            { tag: "940", width: 940 },
        ]
    }

    function test_logo(data) {
        call.state = CallController.Joining
        win.width = data.width
        tryCompare(win.contentItem, "width", data.width)
        const logo = item("joiningLogo")
        compare(logo.logoSize, 144)
        compare(logo.width, 144)
    }

    function test_cancel() {
        call.state = CallController.Joining
        Bench.clearCalls(call)
        const cancel = item("cancelJoin")
        compare(cancel.text, "Cancel")
        mouseClick(cancel)
        compare(Bench.calls(call).filter(c => c.method === "leave").length, 1)
        mouseClick(cancel)
        compare(Bench.calls(call).filter(c => c.method === "leave").length, 2)
    }
}
