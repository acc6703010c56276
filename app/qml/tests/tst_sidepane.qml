import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtTest
import Tolvenbridge.Call
import Tolvenbridge.Bench 1.0

// The side pane's place and head in a real main window: both layouts, the
// hide button, and the invite row's buttons.
TestCase {
    id: testCase
    name: "SidePane"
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
        call.state = CallController.InRoom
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

    function test_layout_data() {
        return [
            { tag: "679", width: 679, collapsed: false, shown: true, paneWidth: 679, hide: false, border: false },
            { tag: "679 collapsed", width: 679, collapsed: true, shown: true, paneWidth: 679, hide: false,
              border: false },
            { tag: "940", width: 940, collapsed: false, shown: true, paneWidth: 238, hide: true, border: true },
            { tag: "940 collapsed", width: 940, collapsed: true, shown: false },
        ]
    }

    function test_layout(data) {
        resize(data.width)
        win.sidebarCollapsed = data.collapsed
        const side = item("side")
        compare(side.visible, data.shown)
        if (!data.shown)
            return
        compare(side.width, data.paneWidth)
        compare(side.x, 0)
        compare(side.padding, 10)
        compare(item("hideSide").visible, data.hide)
        compare(item("sideBorder").visible, data.border)
        const stage = item("stage")
        const controls = item("controls")
        const top = side.mapToItem(win.contentItem, 0, 0).y
        const bottom = top + side.height
        compare(top, win.compact ? stage.mapToItem(win.contentItem, 0, stage.height).y : 0)
        compare(bottom, controls.mapToItem(win.contentItem, 0, 0).y - (win.compact ? 4 : 8))
        if (!win.compact) {
            // The head keeps to the pane's top whatever room is left below.
            const invite = item("invite")
            verify(waitForRendering(win.contentItem))
            verify(invite.mapToItem(side, 0, 0).y < 60, invite.mapToItem(side, 0, 0).y)
        }
    }

    // The member list follows the invitations and fills the rest of the
    // pane, in place of the item that holds the head up without it.
    function test_columnHoldsAFillingItem() {
        resize(940)
        const side = item("side")
        const list = item("memberList")
        // The pane's own column, which holds the head, the filler and the list.
        const column = list.parent
        compare(column.parent, side.contentItem)
        const filler = Bench.findObject(side, "filler")
        verify(filler !== null && filler.parent === column, "filler")
        verify(list.visible)
        verify(!filler.visible)
        compare(column.children[column.children.length - 1], list)
        verify(waitForRendering(win.contentItem))
        const invite = item("invite")
        const below = invite.mapToItem(column, 0, invite.height).y + 7
        compare(list.y, below)
        compare(list.width, column.width)
        compare(list.height, column.height - below)
        verify(invite.mapToItem(side, 0, 0).y < 60)
    }

    function test_hide() {
        resize(940)
        const hide = item("hideSide")
        compare(hide.text, "Hide sidebar")
        mouseClick(hide)
        compare(win.sidebarCollapsed, true)
        verify(!item("side").visible)
    }

    function test_invites_data() {
        return [
            { tag: "none", invites: [], copied: "", pin: false, more: false },
            { tag: "one", invites: ["tolvenbridge://r/one"], copied: "tolvenbridge://r/one", pin: true,
              more: false },
            { tag: "two", invites: ["tolvenbridge://r/one", "http://[fd00::1]:7701/r/#k"],
              copied: "tolvenbridge://r/one", pin: true, more: true },
        ]
    }

    function test_invites(data) {
        resize(940)
        call.invites = data.invites
        const invite = item("invite")
        compare(invite.link, data.copied)
        compare(item("pinButton").visible, data.pin)
        compare(item("moreLinks").visible, data.more)
        verify(item("qrButton").visible)
        const button = item("inviteButton")
        verify(button.visible)
        compare(button.text, "Invite")
        Bench.clearCalls(call)
        mouseClick(button)
        compare(methods("copy"), [[data.copied]])
        compare(button.text, "Copied")
        verify(invite.copied)
    }

    function test_copiedLasts() {
        call.invites = ["tolvenbridge://r/one"]
        const invite = item("invite")
        const button = item("inviteButton")
        mouseClick(button)
        wait(1000)
        verify(invite.copied)
        mouseClick(button)
        const second = Date.now()
        wait(1200)
        compare(button.text, "Copied")
        tryCompare(invite, "copied", false, 1000)
        verify(Date.now() - second >= 1500)
        compare(button.text, "Invite")
        compare(methods("copy").length, 2)
    }

    function test_pinButton_data() {
        return [
            { tag: "pinned", pinned: true, tip: "Unpin room", unpinned: [["tolvenbridge://r/one"]], dialog: false },
            { tag: "not pinned", pinned: false, tip: "Pin room for 1-click join", unpinned: [], dialog: true },
        ]
    }

    function test_pinButton(data) {
        call.invites = ["tolvenbridge://r/one"]
        call.currentRoomPinned = data.pinned
        const pin = item("pinButton")
        compare(pin.text, data.tip)
        const look = item("pinLook")
        verify(Qt.colorEqual(look.border.color, data.pinned ? win.accentColor : win.borderSubtle))
        const input = item("pinTitleInput")
        input.text = "Earlier title"
        Bench.clearCalls(call)
        mouseClick(pin)
        compare(methods("unpinRoom"), data.unpinned)
        const dialog = item("pinDialog")
        compare(dialog.visible, data.dialog)
        if (data.dialog) {
            compare(input.text, "Our room")
            tryCompare(dialog, "opened", true)
            dialog.close()
            tryCompare(dialog, "visible", false)
        }
        compare(methods("pinCurrentRoom"), [])
    }

    function test_qrAndMoreOpen() {
        resize(940)
        call.invites = ["tolvenbridge://r/one", "tolvenbridge://r/two"]
        mouseClick(item("qrButton"))
        const qr = item("inviteQr")
        tryCompare(qr, "opened", true)
        qr.close()
        tryCompare(qr, "visible", false)
        mouseClick(item("moreLinks"))
        const more = item("otherInvites")
        tryCompare(more, "opened", true)
        more.close()
        tryCompare(more, "visible", false)
    }
}
