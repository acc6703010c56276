import QtQuick
import QtQuick.Controls
import QtQuick.Window
import QtTest
import Tolvenbridge 1.0
import Tolvenbridge.Bench 1.0

TestCase {
    id: testCase
    name: "ConfirmDialog"
    when: windowShown

    Component {
        id: windowComponent
        Window {
            property alias dialog: dialog
            width: 1000
            height: 600
            visible: true
            Item {
                anchors.fill: parent
                ConfirmDialog {
                    id: dialog
                    title: "Remove the room?"
                    text: "It leaves your list."
                    action: "Remove"
                }
            }
        }
    }

    function makeWindow(width) {
        const win = createTemporaryObject(windowComponent, testCase, { width: width })
        verify(win !== null)
        verify(waitForRendering(win.contentItem))
        return win
    }

    function button(dialog, name) {
        const found = Bench.findObject(dialog.footer, name)
        verify(found !== null, name)
        return found
    }

    function test_width_data() {
        return [
            { tag: "300 keeps 24 on each side", width: 300, dialog: 252 },
            { tag: "468 is the first at full width", width: 468, dialog: 420 },
            { tag: "1000", width: 1000, dialog: 420 },
        ]
    }

    function test_width(data) {
        const win = makeWindow(data.width)
        compare(win.dialog.parent, win.dialog.Overlay.overlay)
        compare(win.dialog.width, data.dialog)
        win.dialog.open()
        tryCompare(win.dialog, "opened", true)
        // Centred in the overlay.
        compare(win.dialog.x, Math.round((data.width - data.dialog) / 2))
        verify(win.dialog.modal)
    }

    function test_buttons_data() {
        return [
            { tag: "accept", button: "acceptButton", signal: "accepted" },
            { tag: "cancel", button: "cancelButton", signal: "rejected" },
        ]
    }

    function test_buttons(data) {
        const win = makeWindow(1000)
        const accepted = signalSpy.createObject(testCase, { target: win.dialog, signalName: "accepted" })
        const rejected = signalSpy.createObject(testCase, { target: win.dialog, signalName: "rejected" })
        win.dialog.open()
        tryCompare(win.dialog, "opened", true)
        compare(button(win.dialog, "cancelButton").text, "Cancel")
        compare(button(win.dialog, "acceptButton").text, "Remove")
        mouseClick(button(win.dialog, data.button))
        tryCompare(win.dialog, "visible", false)
        compare(accepted.count, data.signal === "accepted" ? 1 : 0)
        compare(rejected.count, data.signal === "rejected" ? 1 : 0)
        accepted.destroy()
        rejected.destroy()
    }

    Component {
        id: signalSpy
        SignalSpy {}
    }

    function test_empty_action() {
        const win = makeWindow(1000)
        win.dialog.action = ""
        win.dialog.open()
        tryCompare(win.dialog, "opened", true)
        const accept = button(win.dialog, "acceptButton")
        compare(accept.text, "")
        verify(accept.visible)
        compare(accept.DialogButtonBox.buttonRole, DialogButtonBox.AcceptRole)
    }

    // Title and text as typed: no markup read, no picture fetched.
    function test_markup_literal() {
        const listener = Bench.listener()
        const markup = "<b>Gone</b><img src=\"http://" + listener.address + "/x.png\">"
        const win = makeWindow(1000)
        win.dialog.title = markup
        win.dialog.text = markup
        win.dialog.open()
        tryCompare(win.dialog, "opened", true)
        compare(win.dialog.header.text, markup)
        compare(win.dialog.header.textFormat, Text.PlainText)
        compare(win.dialog.contentChildren[0].text, markup)
        compare(win.dialog.contentChildren[0].textFormat, Text.PlainText)
        wait(700)
        compare(listener.connections, 0)
    }
}
