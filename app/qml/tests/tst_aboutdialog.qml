import QtQuick
import QtQuick.Controls
import QtQuick.Window
import QtTest
import Tolvenbridge 1.0
import Tolvenbridge.Call 1.0
import Tolvenbridge.Bench 1.0

TestCase {
    id: testCase
    name: "AboutDialog"
    when: windowShown

    readonly property string systemInfo: "Qt 6.4.2 \u00b7 Debian GNU/Linux 12 (bookworm) \u00b7 x86_64"

    Component {
        id: windowComponent
        Window {
            property alias dialog: dialog
            property alias call: call
            width: 1000
            height: 700
            visible: true
            CallController { id: call }
            Item {
                anchors.fill: parent
                AboutDialog {
                    id: dialog
                    call: call
                    appVersion: "1.18"
                    systemInfo: testCase.systemInfo
                }
            }
        }
    }

    function openIn(width, height) {
        const win = createTemporaryObject(windowComponent, testCase, { width: width, height: height })
        verify(win !== null)
        verify(waitForRendering(win.contentItem))
        win.dialog.open()
        tryCompare(win.dialog, "opened", true)
        return win
    }

    function part(dialog, name) {
        const found = Bench.findObject(dialog, name)
        verify(found !== null, name)
        return found
    }

    function cleanup() {
        Bench.translate({})
    }

    function test_logo_data() {
        return [
            { tag: "479 high: hidden and still", height: 479, shown: false },
            { tag: "480 high: shown and playing", height: 480, shown: true },
        ]
    }

    function test_logo(data) {
        const win = openIn(1000, data.height)
        const logo = part(win.dialog, "logo")
        compare(logo.visible, data.shown)
        compare(logo.running, data.shown)
        compare(Bench.findObject(logo, "picture").playing, data.shown)
        if (data.shown) {
            compare(logo.width, 140)
            compare(logo.height, 140)
        }
        win.dialog.close()
        tryCompare(win.dialog, "visible", false)
        verify(!logo.running, "not running while the dialog is closed")
    }

    function test_size_data() {
        return [
            { tag: "400 wide keeps 16 on each side", width: 400, height: 900, dialogWidth: 368 },
            { tag: "1000 wide", width: 1000, height: 900, dialogWidth: 420 },
        ]
    }

    function test_size(data) {
        const win = openIn(data.width, data.height)
        compare(win.dialog.width, data.dialogWidth)
        compare(win.dialog.height, Math.min(win.dialog.implicitHeight, data.height - 32))
        compare(win.dialog.padding, 20)
        verify(win.dialog.modal)
    }

    // The dialog never stands taller than its parent less 32; what does
    // not fit then scrolls, vertically only.
    function test_short_parent_scrolls_data() {
        return [
            { tag: "300 high", height: 300 },
            { tag: "200 high: the content no longer fits", height: 200 },
        ]
    }

    function test_short_parent_scrolls(data) {
        const win = openIn(1000, data.height)
        verify(win.dialog.height <= data.height - 32, "height " + win.dialog.height)
        const flick = part(win.dialog, "scroll").contentItem
        // As wide as the view: nothing to scroll sideways.
        compare(flick.contentWidth, flick.width)
        if (win.dialog.implicitHeight <= data.height - 32)
            return
        verify(flick.contentHeight > flick.height, "the content is taller than the view")
        flick.contentY = flick.contentHeight - flick.height
        verify(flick.contentY > 0)
    }

    function test_texts() {
        const win = openIn(1000, 700)
        compare(win.dialog.versions, "Tolvenbridge 1.18 \u00b7 " + systemInfo)
        compare(part(win.dialog, "copyButton").text, "Copy version")
    }

    function test_copy_twice() {
        const win = openIn(1000, 700)
        const button = part(win.dialog, "copyButton")
        const expected = "Tolvenbridge 1.18 \u00b7 " + systemInfo
        Bench.clearCalls(win.call)
        mouseClick(button)
        compare(button.text, "Copied")
        wait(1000)
        compare(button.text, "Copied")
        mouseClick(button)
        const second = Date.now()
        wait(1300)
        if (Date.now() - second < 1450)
            compare(button.text, "Copied", "the second click restarted the timer")
        tryCompare(button, "text", "Copy version", 2000 - (Date.now() - second) + 1000)
        const calls = Bench.calls(win.call)
        compare(calls.length, 2)
        for (const call of calls) {
            compare(call.method, "copy")
            compare(call.args, [expected])
        }
    }

    // A language change while "Copied" shows leaves it until the timer;
    // the restored text is in the new language and follows the next change.
    function test_language_change_while_copied() {
        const win = openIn(1000, 700)
        const button = part(win.dialog, "copyButton")
        mouseClick(button)
        compare(button.text, "Copied")
        Bench.translate({ AboutDialog: { "Copy version": "Version kopieren", "Copied": "Kopiert" } })
        compare(button.text, "Copied")
        tryCompare(button, "text", "Version kopieren", 3000)
        Bench.translate({})
        compare(button.text, "Copy version")
    }
}
