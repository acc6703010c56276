import QtQuick
import QtQuick.Window
import QtTest
import Tolvenbridge.Call
import Tolvenbridge.Bench 1.0

// The chat pane under a real window manager: messages that come while
// another window has the focus stay unread, a paste from the X clipboard
// reaches the controller, and a picture turns whole on screen once it is
// held, and opens in the viewer.
TestCase {
    id: testCase
    name: "ChatPaneWindow"
    when: windowShown

    readonly property string ann: "ab".repeat(32)
    property double clock: 1767000000000

    property var win: null
    property var call: null
    property var pane: null

    Component {
        id: otherComponent
        Window {
            width: 200
            height: 150
            x: 600
            y: 400
            visible: true
            title: "another program"
        }
    }

    function init() {
        if (!Bench.privateDisplay)
            skip("needs the private display")
        failOnWarning(/.*/)
        Bench.clearStore()
        const component = Qt.createComponent("qrc:/qt/qml/Tolvenbridge/Main.qml")
        verify(component.status === Component.Ready, component.errorString())
        win = createTemporaryObject(component, null, {
            appVersion: "1.0", link: "", statsEvery: 0, dataFolder: "file:///tmp", systemInfo: "test" })
        verify(win !== null)
        verify(waitForRendering(win.contentItem))
        call = Bench.findObject(win, "call")
        pane = Bench.findObject(win, "chatPane")
        call.state = CallController.InRoom
        pane.shown = true
        verify(Bench.activate(win))
        tryCompare(win, "active", true, 3000)
    }

    function cleanup() {
        win = null
        call = null
        pane = null
    }

    function run(program, args) {
        const result = Bench.runOnDisplay(program, args)
        compare(result.code, 0, program + " " + args.join(" "))
        return result.out
    }

    function say(text, fields) {
        clock += 400000
        const message = { author: ann, name: "Ann", time: clock, text: text }
        for (const key in fields)
            message[key] = fields[key]
        verify(Bench.addMessage(call, message))
    }

    // The chat button shows the chat's unread count (the controls bar's
    // own tests show it): here the count itself.
    function test_unreadWhileAnotherWindowIsActive() {
        const chat = call.chat
        verify(chat.reading)
        const other = createTemporaryObject(otherComponent, null)
        verify(waitForRendering(other.contentItem))
        verify(Bench.activate(other))
        tryCompare(win, "active", false, 3000)
        verify(pane.visible)
        verify(!chat.reading)
        say("one")
        say("two")
        say("three")
        compare(chat.unread, 3)
        verify(Bench.activate(win))
        tryCompare(chat, "reading", true, 3000)
        compare(chat.unread, 0)
    }

    function test_pasteFilesFromTheClipboard() {
        const draft = Bench.findObject(pane, "draft")
        tryVerify(() => draft.activeFocus, 3000)
        Bench.answer(call, "attachClipboard", true)
        Bench.clearCalls(call)
        // A file manager's copy: a list of file URLs and nothing else. xclip
        // serves it until it has been read once.
        run("sh", ["-c", "printf 'file:///tmp/a.txt\\r\\n' | xclip -selection clipboard -t text/uri-list -loops 1"
                   + " >/dev/null 2>&1"])
        run("xdotool", ["key", "--window", Bench.windowId(win), "ctrl+v"])
        tryVerify(() => Bench.calls(call).some(c => c.method === "attachClipboard"), 3000)
        wait(100)
        compare(draft.text, "")
        // Read once, which also ends the xclip that served it.
        compare(run("xclip", ["-selection", "clipboard", "-o", "-t", "text/uri-list"]).trim(), "file:///tmp/a.txt")
    }

    function within(item, name) {
        if (item.objectName === name)
            return item
        for (let i = 0; i < item.children.length; ++i) {
            const found = within(item.children[i], name)
            if (found !== null)
                return found
        }
        return null
    }

    function test_pictureTurnsWhole() {
        const id = "34".repeat(32)
        say("", { attachments: [{ id: id, name: "red.png", size: 5000, width: 200, height: 150 }] })
        const messages = Bench.findObject(pane, "messages")
        tryVerify(() => messages.itemAtIndex(0) !== null, 3000)
        const picture = within(messages.itemAtIndex(0), "picture")
        verify(picture !== null)
        const centre = picture.mapToItem(win.contentItem, picture.width / 2, picture.height / 2)
        const before = Bench.screenColour(win, centre.x, centre.y)
        verify(before.r < 0.5, String(before))
        const path = Bench.fixturePicture("red.png", 200, 150, "#ff0000")
        Bench.setAttachmentState(call, id, 2, path.toString().replace("file://", ""), 5000)
        tryVerify(() => {
            const c = Bench.screenColour(win, centre.x, centre.y)
            return c.r > 0.9 && c.g < 0.1 && c.b < 0.1
        }, 5000, "the whole picture on screen")
        const area = within(messages.itemAtIndex(0), "pictureArea")
        verify(area.enabled)
        mouseClick(area)
        const viewer = Bench.findObject(win, "imageViewer")
        tryCompare(viewer, "opened", true, 3000)
        compare(viewer.file.id, id)
        viewer.close()
        tryCompare(viewer, "visible", false, 3000)
    }
}
