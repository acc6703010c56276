import QtQuick
import QtQuick.Controls
import QtTest
import Tolvenbridge.Call
import Tolvenbridge.Bench 1.0

// The invite row's overlays in a real main window, opened by the row's own
// buttons: the pin dialog, the QR popup and the further links.
TestCase {
    id: testCase
    name: "RoomInvitations"
    when: windowShown

    property var win: null
    property var call: null

    readonly property string roomLink: "tolvenbridge://r/one"
    readonly property var threeLinks: [roomLink, "http://[fd00::1]:7701/r/#k2", "http://192.168.1.4:7701/r/#k3"]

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
        call.state = CallController.InRoom
        call.invites = [roomLink]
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

    function resize(width) {
        win.width = width
        tryCompare(win.contentItem, "width", width)
    }

    function openPin() {
        mouseClick(item("pinButton"))
        const dialog = item("pinDialog")
        tryCompare(dialog, "opened", true)
        return dialog
    }

    function test_pinDialogWidth_data() {
        return [
            { tag: "360", width: 360, dialog: 328 },
            { tag: "372", width: 372, dialog: 340 },
            { tag: "940", width: 940, dialog: 340 },
        ]
    }

    function test_pinDialogWidth(data) {
        resize(data.width)
        compare(openPin().width, data.dialog)
    }

    function test_pinTitleKeeps32() {
        const dialog = openPin()
        const input = item("pinTitleInput")
        compare(input.text, "Our room")
        input.text = ""
        mouseClick(input)
        verify(input.input.activeFocus)
        for (const ch of "0123456789".repeat(4))
            keyClick(ch)
        compare(input.text, "0123456789".repeat(3) + "01")
    }

    function test_pinAccepted_data() {
        return [
            { tag: "OK with the proposal", text: "", how: "ok", pinned: "Our room" },
            { tag: "Return with blanks around", text: "  Team  ", how: "return", pinned: "  Team  " },
            { tag: "OK blank", text: "   ", how: "ok", pinned: "   " },
            { tag: "Return empty", text: "", how: "return", clear: true, pinned: "" },
            { tag: "OK markup", text: "<b>x</b>", how: "ok", pinned: "<b>x</b>" },
        ]
    }

    function test_pinAccepted(data) {
        const dialog = openPin()
        const input = item("pinTitleInput")
        if (data.text !== "" || data.clear)
            input.text = data.text
        Bench.clearCalls(call)
        if (data.how === "ok") {
            mouseClick(dialog.standardButton(Dialog.Ok))
        } else {
            mouseClick(input)
            keyClick(Qt.Key_Return)
        }
        tryCompare(dialog, "visible", false)
        compare(methods("pinCurrentRoom"), [[data.pinned]])
    }

    function test_pinRefused_data() {
        return [
            { tag: "Cancel", how: "cancel" },
            { tag: "Escape", how: "escape" },
            { tag: "a press outside", how: "outside" },
        ]
    }

    function test_pinRefused(data) {
        const dialog = openPin()
        Bench.clearCalls(call)
        if (data.how === "cancel")
            mouseClick(dialog.standardButton(Dialog.Cancel))
        else if (data.how === "escape")
            keyClick(Qt.Key_Escape)
        else
            mouseClick(win.contentItem, 4, 4)
        tryCompare(dialog, "visible", false)
        compare(methods("pinCurrentRoom"), [])
        compare(methods("pinRoom"), [])
        // Opened again, the field starts over.
        item("pinTitleInput").text = "Something"
        openPin()
        compare(item("pinTitleInput").text, "Our room")
    }

    function test_qr_data() {
        return [
            { tag: "room link", invites: [roomLink], modules: true },
            { tag: "no link", invites: [], modules: false },
            { tag: "4 KB link", invites: ["tolvenbridge://r/" + "k".repeat(4096)], modules: false },
        ]
    }

    function test_qr(data) {
        call.invites = data.invites
        mouseClick(item("qrButton"))
        const popup = item("inviteQr")
        tryCompare(popup, "opened", true)
        const code = item("inviteQrCode")
        compare(code.text, item("invite").link)
        compare(code.text, data.invites.length > 0 ? data.invites[0] : "")
        compare(code.width, 220)
        compare(code.height, 220)
        if (data.modules)
            verify(code.modules >= 21, code.modules)
        else
            compare(code.modules, 0)
        compare(popup.padding, 14)
        keyClick(Qt.Key_Escape)
        tryCompare(popup, "visible", false)
    }

    function openOthers() {
        mouseClick(item("moreLinks"))
        const dialog = item("otherInvites")
        tryCompare(dialog, "opened", true)
        return dialog
    }

    function shownLinks() {
        const rows = item("otherLinks")
        const links = []
        for (let i = 0; i < rows.count; ++i)
            links.push(Bench.findObject(rows.itemAt(i), "otherLink").text)
        return links
    }

    function test_otherLinks() {
        call.invites = threeLinks
        const dialog = openOthers()
        compare(shownLinks(), threeLinks.slice(1))
        const rows = item("otherLinks")
        Bench.clearCalls(call)
        for (let i = 0; i < rows.count; ++i) {
            const field = Bench.findObject(rows.itemAt(i), "otherLink")
            verify(field.readOnly)
            mouseClick(Bench.findObject(rows.itemAt(i), "copyOtherLink"))
        }
        compare(methods("copy"), [[threeLinks[1]], [threeLinks[2]]])
        verify(dialog.visible)
        // The rows follow the invites while the dialog is open.
        call.invites = [roomLink, "http://10.0.0.9:7701/r/#k9"]
        compare(shownLinks(), ["http://10.0.0.9:7701/r/#k9"])
        call.invites = threeLinks.concat(["tolvenbridge://r/" + "k".repeat(4096)])
        compare(shownLinks(), threeLinks.slice(1).concat(["tolvenbridge://r/" + "k".repeat(4096)]))
        mouseClick(dialog.standardButton(Dialog.Close))
        tryCompare(dialog, "visible", false)
    }

    function test_otherLinksWidth_data() {
        return [
            { tag: "360", width: 360, dialog: 328 },
            { tag: "472", width: 472, dialog: 440 },
            { tag: "940", width: 940, dialog: 440 },
        ]
    }

    function test_otherLinksWidth(data) {
        resize(data.width)
        call.invites = threeLinks
        compare(openOthers().width, data.dialog)
    }
}
