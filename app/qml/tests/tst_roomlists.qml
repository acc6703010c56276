import QtQuick
import QtQuick.Controls
import QtTest
import Tolvenbridge.Call
import Tolvenbridge.Bench 1.0

// The pinned and recent room lists of the home page in a real main window:
// what they show, the room they take on the home page, and what each of
// their buttons asks of the controller.
TestCase {
    id: testCase
    name: "RoomLists"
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
        call.name = "Ann"
        win.loginSaved = true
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

    function part(parent, name) {
        const found = Bench.findObject(parent, name)
        verify(found !== null, name)
        return found
    }

    function methods(name) {
        return Bench.calls(call).filter(c => c.method === name).map(c => c.args)
    }

    function rows(list, name) {
        return Array.prototype.filter.call(list.children, c => c.objectName === name)
    }

    readonly property var twoPins: [
        { link: "tolvenbridge://r/one", title: "Our room" },
        { link: "tolvenbridge://r/two", title: "<b>Team</b><img src=\"http://127.0.0.1:1/\">" },
    ]

    function test_empty() {
        const pinned = item("pinnedList")
        const recent = item("recentList")
        verify(!pinned.visible)
        verify(!recent.visible)
        compare(pinned.taken, 0)
        compare(recent.taken, 0)
        call.pinnedRooms = twoPins
        call.pinnedRooms = []
        verify(!pinned.visible)
        compare(pinned.taken, 0)
    }

    function test_pinnedCards() {
        call.pinnedRooms = twoPins
        const pinned = item("pinnedList")
        verify(waitForRendering(win.contentItem))
        verify(pinned.visible)
        compare(pinned.taken, pinned.implicitHeight + 10)
        verify(pinned.implicitHeight > 80)
        const cards = rows(pinned, "pinnedCard")
        compare(cards.length, 2)
        compare(cards.map(c => part(c, "pinnedTitle").text), ["Our room", twoPins[1].title])
        compare(part(cards[1], "pinnedTitle").textFormat, Text.PlainText)
        compare(cards[0].height, 40)
    }

    function test_pinnedActions_data() {
        return [
            { tag: "tap on the card", control: "", method: "join", args: ["tolvenbridge://r/two"] },
            { tag: "join button", control: "pinnedJoin", method: "join", args: ["tolvenbridge://r/two"] },
            { tag: "unpin button", control: "unpin", method: "unpinRoom", args: ["tolvenbridge://r/two"] },
        ]
    }

    function test_pinnedActions(data) {
        call.pinnedRooms = twoPins
        verify(waitForRendering(win.contentItem))
        const card = rows(item("pinnedList"), "pinnedCard")[1]
        Bench.clearCalls(call)
        if (data.control === "")
            mouseClick(card, card.width / 2, card.height / 2)
        else
            mouseClick(part(card, data.control))
        compare(methods(data.method), [data.args])
        // One action each: the card's own tap stays out of its buttons.
        const other = data.method === "join" ? "unpinRoom" : "join"
        compare(methods(other), [])
    }

    readonly property var threeRecent: [
        { link: "tolvenbridge://r/a", names: ["A", "B", "C", "D", "E"], left: new Date() },
        { link: "tolvenbridge://r/b", names: [], left: new Date(Date.now() - 86400000 * 3) },
        { link: "tolvenbridge://r/c", names: ["<i>Bo</i>"], left: new Date() },
    ]

    function test_recentRows() {
        call.recentRooms = threeRecent
        verify(waitForRendering(win.contentItem))
        const recent = item("recentList")
        verify(recent.visible)
        compare(recent.taken, recent.implicitHeight + 10)
        const list = rows(recent, "recent")
        compare(list.length, 3)
        compare(list.map(r => part(r, "recentNames").text),
                ["A, B, C and 2 more", "Someone without a name", "<i>Bo</i>"])
        compare(part(list[2], "recentNames").textFormat, Text.PlainText)
        compare(list.map(r => part(r, "recentLeft").text), threeRecent.map(r => win.leftWhen(r.left)))
    }

    function test_recentActions_data() {
        return [
            { tag: "click on the row", row: 0, control: "", method: "join", args: ["tolvenbridge://r/a"] },
            { tag: "join button", row: 0, control: "recentJoin", method: "join", args: ["tolvenbridge://r/a"] },
            { tag: "pin room", row: 0, control: "pinRecent", method: "pinRoom",
              args: ["tolvenbridge://r/a", "A, B, C and 2 more"] },
            { tag: "pin a room without names", row: 1, control: "pinRecent", method: "pinRoom",
              args: ["tolvenbridge://r/b", "Someone without a name"] },
            { tag: "forget", row: 2, control: "forget", method: "forgetRoom", args: ["tolvenbridge://r/c"] },
        ]
    }

    function test_recentActions(data) {
        call.recentRooms = threeRecent
        verify(waitForRendering(win.contentItem))
        const row = rows(item("recentList"), "recent")[data.row]
        Bench.clearCalls(call)
        if (data.control === "")
            mouseClick(row, 30, row.height / 2)
        else
            mouseClick(part(row, data.control))
        compare(methods(data.method), [data.args])
        for (const other of ["join", "pinRoom", "forgetRoom"]) {
            if (other !== data.method)
                compare(methods(other), [], other)
        }
    }

    function test_pinRoomFollowsThePins() {
        call.recentRooms = threeRecent
        verify(waitForRendering(win.contentItem))
        const button = part(rows(item("recentList"), "recent")[0], "pinRecent")
        verify(button.visible)
        Bench.answer(call, "isPinned", true)
        // Nothing asks again until the pins change.
        verify(button.visible)
        call.pinnedRooms = [{ link: "tolvenbridge://r/a", title: "A, B, C and 2 more" }]
        verify(!button.visible)
        Bench.answer(call, "isPinned", false)
        call.pinnedRooms = []
        verify(button.visible)
        compare(button.text, "Pin room")
    }
}
