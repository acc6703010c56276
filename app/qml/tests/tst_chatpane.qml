import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Window
import QtTest
import Tolvenbridge.Call
import Tolvenbridge.Bench 1.0

// The chat pane in the main window: when it shows and where, reading,
// following the newest message, the draft's files, its keys and the Send
// button, and the window's shortcuts around it.
TestCase {
    id: testCase
    name: "ChatPane"
    when: windowShown

    readonly property string ann: "ab".repeat(32)
    readonly property string me: "ee".repeat(32)
    property double clock: 1767000000000

    property var win: null
    property var call: null
    property var pane: null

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
        pane = Bench.findObject(win, "chatPane")
        verify(call !== null && pane !== null)
        Bench.clearOpenedUrls()
    }

    function cleanup() {
        win = null
        call = null
        pane = null
    }

    function part(name) {
        const found = Bench.findObject(pane, name)
        verify(found !== null, name)
        return found
    }

    // A row's cards are its items' children, not its own objects.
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

    function methods(name) {
        return Bench.calls(call).filter(c => c.method === name).map(c => c.args)
    }

    function say(text, fields) {
        clock += 400000
        const message = { author: ann, name: "Ann", time: clock, text: text }
        for (const key in fields)
            message[key] = fields[key]
        verify(Bench.addMessage(call, message))
    }

    function open() {
        call.state = CallController.InRoom
        pane.shown = true
        verify(pane.visible)
        waitForRendering(pane)
    }

    function test_visible_data() {
        return [
            { tag: "in a room, shown", state: CallController.InRoom, shown: true, visible: true },
            { tag: "in a room, not shown", state: CallController.InRoom, shown: false, visible: false },
            { tag: "joining", state: CallController.Joining, shown: true, visible: false },
            { tag: "idle", state: CallController.Idle, shown: true, visible: false },
            { tag: "full screen", state: CallController.InRoom, shown: true, full: true, visible: false },
        ]
    }

    function test_visible(data) {
        call.state = data.state
        pane.shown = data.shown
        if (data.full)
            win.setCameraFullScreen("self", "Me")
        compare(pane.visible, data.visible)
        // The wish outlives the room and full screen.
        win.setFullScreen(false)
        call.state = CallController.InRoom
        compare(pane.visible, data.shown)
    }

    function test_geometry_data() {
        return [
            { tag: "940", width: 940, paneWidth: 290, border: true, gap: 8 },
            { tag: "680", width: 680, paneWidth: 290, border: true, gap: 8 },
            { tag: "679 is compact", width: 679, paneWidth: 679, border: false, gap: 4 },
        ]
    }

    function test_geometry(data) {
        win.width = data.width
        open()
        compare(pane.width, data.paneWidth)
        compare(pane.x + pane.width, win.width)
        compare(pane.y, 0)
        const controls = Bench.findObject(win, "controls")
        compare(pane.y + pane.height, controls.y - data.gap)
        compare(part("border").visible, data.border)
    }

    function test_nothingSaid() {
        open()
        const label = part("nothingSaid")
        verify(label.visible)
        say("hello")
        tryVerify(() => !label.visible)
    }

    function test_reading() {
        const chat = call.chat
        verify(!chat.reading)
        open()
        compare(chat.reading, win.active)
        if (!win.active)
            skip("the offscreen window is not active here")
        verify(chat.reading)
        pane.shown = false
        verify(!chat.reading)
        // Others' messages count while the pane is hidden, and are read once
        // it shows again.
        say("one")
        say("two")
        say("three")
        compare(chat.unread, 3)
        pane.shown = true
        compare(chat.unread, 0)
    }

    function test_openingShowsTheEnd() {
        call.state = CallController.InRoom
        for (let i = 0; i < 60; ++i)
            say("message " + i)
        pane.shown = true
        const messages = part("messages")
        tryVerify(() => messages.atYEnd && messages.contentHeight > messages.height)
        tryVerify(() => part("draft").activeFocus)
        // Scrolled away, closed and opened again: at the end once more.
        // (The wheel's own part is tested in test_following.)
        messages.positionViewAtBeginning()
        messages.following = false
        verify(!messages.atYEnd)
        mouseClick(part("closeChat"))
        verify(!pane.shown)
        pane.shown = true
        tryVerify(() => messages.atYEnd && messages.following)
        // And it follows the next message again.
        say("next")
        tryVerify(() => messages.itemAtIndex(60) !== null && messages.atYEnd)
    }

    function test_following() {
        open()
        const messages = part("messages")
        for (let i = 0; i < 40; ++i)
            say("message " + i)
        tryVerify(() => messages.atYEnd && messages.contentHeight > messages.height)
        // At the end: a new row scrolls into view.
        say("newest")
        tryVerify(() => messages.count === 41 && messages.itemAtIndex(40) !== null && messages.atYEnd)
        compare(messages.itemAtIndex(40).text, "newest")
        // The user scrolls up to read older rows: the view stays.
        mouseWheel(messages, messages.width / 2, messages.height / 2, 0, 120 * 5)
        tryVerify(() => !messages.following && !messages.moving)
        const y = messages.contentY
        say("while reading")
        wait(50)
        compare(messages.contentY, y)
        // Scrolled back to the very end, it follows again.
        mouseWheel(messages, messages.width / 2, messages.height / 2, 0, -120 * 100)
        tryVerify(() => messages.atYEnd && messages.following && !messages.moving)
        say("after")
        tryVerify(() => messages.atYEnd)
    }

    function test_manyRowsScrollOnce() {
        open()
        const messages = part("messages")
        let scrolls = 0
        const counter = () => ++scrolls
        messages.contentYChanged.connect(counter)
        for (let i = 0; i < 100; ++i)
            say("row " + i)
        compare(scrolls, 0)
        tryVerify(() => messages.atYEnd && messages.count === 100 && messages.itemAtIndex(99) !== null, 5000,
                  "at the end")
        wait(50)
        messages.contentYChanged.disconnect(counter)
        // One scroll at the end of the pass, not one per row: the view's own
        // move to its end, the step over the bottom margin and the settling
        // of the rows' estimated heights at most (the view may also move its
        // origin instead).
        verify(scrolls <= 3, "scrolled " + scrolls + " times")
    }

    // Rows whose text wraps grow once laid out at the list's width: the
    // list still ends at the newest.
    function test_followingWrappedRows() {
        open()
        const messages = part("messages")
        for (let i = 0; i < 300; ++i)
            say("message " + i + " with enough words in it to wrap over two or three lines of the pane")
        tryVerify(() => messages.count === 300 && messages.atYEnd && messages.itemAtIndex(299) !== null)
        verify(messages.following)
        const last = messages.itemAtIndex(299)
        const bottom = last.mapToItem(messages, 0, last.height).y
        verify(bottom <= messages.height + 0.5 && bottom >= messages.height - messages.bottomMargin - 0.5,
               "the newest ends at " + bottom + " of " + messages.height)
    }

    function test_names_data() {
        return [
            { tag: "own, named", mine: true, own: "Me", name: "Me", shown: "Me" },
            { tag: "own, unnamed", mine: true, own: "", name: "", shown: "You" },
            { tag: "another", mine: false, own: "Me", name: "Ann", shown: "Ann" },
            { tag: "another, unnamed", mine: false, own: "Me", name: "", shown: "Someone abababab" },
        ]
    }

    function test_names(data) {
        call.name = data.own
        open()
        say("hi", { mine: data.mine, name: data.name, author: data.mine ? me : ann })
        const messages = part("messages")
        tryVerify(() => messages.itemAtIndex(0) !== null)
        const row = messages.itemAtIndex(0)
        compare(row.shownName, data.shown)
        compare(row.width, messages.width)
        compare(row.call, call)
    }

    function test_pictureOpensTheViewer() {
        open()
        const id = "12".repeat(32)
        say("", { attachments: [{ id: id, name: "cat.png", size: 3000, width: 64, height: 48 }] })
        const path = Bench.fixturePicture("cat.png", 64, 48, "purple")
        Bench.setAttachmentState(call, id, 2, path.toString().replace("file://", ""), 3000)
        const messages = part("messages")
        tryVerify(() => messages.itemAtIndex(0) !== null)
        const area = within(messages.itemAtIndex(0), "pictureArea")
        verify(area !== null)
        tryCompare(area, "enabled", true)
        mouseClick(area)
        const viewer = Bench.findObject(win, "imageViewer")
        tryCompare(viewer, "opened", true)
        compare(viewer.file.id, id)
        viewer.close()
    }

    function draftFile(key, fields) {
        const entry = { key: key, name: "file" + key + ".txt", size: "1.0 KiB", image: false, url: "", ready: true }
        for (const k in fields)
            entry[k] = fields[k]
        return entry
    }

    function chips() {
        const found = []
        const flow = part("draftFiles")
        for (let i = 0; i < flow.children.length; ++i) {
            if (flow.children[i].objectName === "chip")
                found.push(flow.children[i])
        }
        return found
    }

    function test_chips() {
        open()
        verify(!part("draftFiles").visible)
        const picture = Bench.fixturePicture("chip.png", 400, 300, "red")
        call.draftFiles = [
            draftFile(1, { name: "photo.png", image: true, url: picture.toString() }),
            draftFile(2, { name: "notes.txt" }),
            draftFile(3, { name: "big.iso", ready: false, size: "" }),
            draftFile(4, { name: "a name far too long to fit into the chip at all.txt" }),
        ]
        call.draftReady = false
        verify(part("draftFiles").visible)
        const made = chips()
        compare(made.length, 4)
        const thumbnail = Bench.findObject(made[0], "chipThumbnail")
        verify(thumbnail.visible)
        compare([thumbnail.sourceSize.width, thumbnail.sourceSize.height], [56, 56])
        compare(thumbnail.fillMode, Image.PreserveAspectCrop)
        verify(thumbnail.asynchronous)
        verify(!Bench.findObject(made[0], "chipGlyph").visible)
        verify(Bench.findObject(made[1], "chipGlyph").visible)
        verify(!Bench.findObject(made[1], "chipBusy").running)
        compare(Bench.findObject(made[1], "chipSize").text, "1.0 KiB")
        verify(Bench.findObject(made[2], "chipBusy").running)
        verify(!Bench.findObject(made[2], "chipGlyph").visible)
        compare(Bench.findObject(made[2], "chipSize").text, "Getting it ready…")
        const longName = Bench.findObject(made[3], "chipName")
        compare(longName.width, 140)
        verify(longName.truncated)
        compare(made[1].height, 40)
        Bench.clearCalls(call)
        mouseClick(Bench.findObject(made[1], "chipRemove"))
        compare(methods("removeDraftFile"), [[2]])
    }

    function test_attachDialog_data() {
        return [
            { tag: "accepted", accept: true },
            { tag: "cancelled", accept: false },
        ]
    }

    function test_attachDialog(data) {
        open()
        const dialog = part("attachDialog")
        compare(dialog.title, "Attach files")
        compare(dialog.fileMode, FileDialog.OpenFiles)
        mouseClick(part("attach"))
        tryCompare(dialog, "visible", true)
        Bench.clearCalls(call)
        part("closeChat").forceActiveFocus()
        if (data.accept)
            dialog.accept()
        else
            dialog.reject()
        tryCompare(dialog, "visible", false)
        const attached = methods("attachFiles")
        if (data.accept) {
            compare(attached.length, 1)
            compare(attached[0][0].map(String), dialog.selectedFiles.map(String))
            tryVerify(() => part("draft").activeFocus)
        } else {
            compare(attached, [])
            verify(!part("draft").activeFocus)
        }
    }

    function test_keys_data() {
        return [
            { tag: "Shift+Return breaks the line", text: "a", key: Qt.Key_Return, modifiers: Qt.ShiftModifier,
              says: [], after: "a\n" },
            { tag: "Return sends, refused: the text stays", text: "a", key: Qt.Key_Return, answer: false,
              says: [["a"]], after: "a" },
            { tag: "Return sends, sent: cleared", text: "a", key: Qt.Key_Return, answer: true, says: [["a"]],
              after: "" },
            { tag: "Enter sends", text: "b", key: Qt.Key_Enter, modifiers: Qt.KeypadModifier, answer: true,
              says: [["b"]], after: "" },
            { tag: "Ctrl+Return sends", text: "c", key: Qt.Key_Return, modifiers: Qt.ControlModifier, answer: true,
              says: [["c"]], after: "" },
            { tag: "Return in an empty draft", text: "", key: Qt.Key_Return, answer: false, says: [[""]],
              after: "" },
            { tag: "Return with only ready files", text: "", files: true, key: Qt.Key_Return, answer: true,
              says: [[""]], after: "" },
        ]
    }

    function test_keys(data) {
        open()
        const draft = part("draft")
        if (data.files) {
            call.draftFiles = [draftFile(1, {})]
            call.draftReady = true
        }
        if (data.answer !== undefined)
            Bench.answer(call, "say", data.answer)
        draft.text = data.text
        draft.cursorPosition = draft.length
        verify(draft.activeFocus)
        Bench.clearCalls(call)
        keyClick(data.key, data.modifiers || Qt.NoModifier)
        compare(methods("say"), data.says)
        compare(draft.text, data.after)
    }

    function test_composingReturnDoesNotSend() {
        open()
        const draft = part("draft")
        Bench.answer(call, "say", true)
        Bench.clearCalls(call)
        Bench.inputMethod(draft, "ni", "")
        verify(draft.inputMethodComposing)
        keyClick(Qt.Key_Return)
        compare(methods("say"), [])
        Bench.inputMethod(draft, "", "你")
        verify(!draft.inputMethodComposing)
        compare(draft.text.indexOf("你") >= 0, true)
        keyClick(Qt.Key_Return)
        compare(methods("say").length, 1)
    }

    Component {
        id: clipboardSetter
        TextEdit {
            visible: false
        }
    }

    function test_paste_data() {
        return [
            { tag: "the clipboard became files", attached: true, after: "x" },
            { tag: "plain text", attached: false, after: "xpasted words" },
        ]
    }

    function test_paste(data) {
        const setter = createTemporaryObject(clipboardSetter, testCase, { text: "pasted words" })
        setter.selectAll()
        setter.copy()
        open()
        const draft = part("draft")
        draft.text = "x"
        draft.cursorPosition = 1
        Bench.answer(call, "attachClipboard", data.attached)
        Bench.clearCalls(call)
        keyClick(Qt.Key_V, Qt.ControlModifier)
        compare(methods("attachClipboard"), [[]])
        compare(draft.text, data.after)
    }

    function test_sendButton_data() {
        return [
            { tag: "spaces and a line break", text: "  \n", files: [], ready: true, enabled: false },
            { tag: "one character", text: "x", files: [], ready: true, enabled: true },
            { tag: "ready files only", text: "", files: [1, 2], ready: true, enabled: true },
            { tag: "a file getting ready", text: "x", files: [1], ready: false, enabled: false },
            { tag: "nothing", text: "", files: [], ready: true, enabled: false },
        ]
    }

    function test_sendButton(data) {
        open()
        const draft = part("draft")
        const button = part("sendButton")
        call.draftFiles = data.files.map(key => draftFile(key, { ready: data.ready }))
        call.draftReady = data.ready
        draft.text = data.text
        compare(button.ready, data.enabled)
        compare(button.enabled, data.enabled)
        const colour = data.enabled ? button.Material.accent : button.Material.hintTextColor
        verify(Qt.colorEqual(button.icon.color, colour), String(button.icon.color))
        if (data.enabled) {
            Bench.answer(call, "say", true)
            Bench.clearCalls(call)
            mouseClick(button)
            compare(methods("say"), [[data.text]])
            compare(draft.text, "")
        }
    }

    function watch() {
        call.watched = { name: "Ann", peer: "abababab", peerId: ann }
        call.watching = ann
    }

    function test_shortcuts_data() {
        return [
            { tag: "F in the draft types f", state: CallController.InRoom, watch: true, focus: "draft",
              keys: [[Qt.Key_F]], text: "f", fullScreen: false },
            { tag: "Ctrl+I in the draft", state: CallController.InRoom, focus: "draft",
              keys: [[Qt.Key_I, Qt.ControlModifier]], stats: true, text: "" },
            { tag: "Ctrl+I twice", state: CallController.InRoom, keys: [[Qt.Key_I, Qt.ControlModifier],
                                                                          [Qt.Key_I, Qt.ControlModifier]],
              stats: false },
            { tag: "Ctrl+I outside a room", state: CallController.Idle, keys: [[Qt.Key_I, Qt.ControlModifier]],
              stats: false },
            { tag: "F outside a room", state: CallController.Idle, watch: true, keys: [[Qt.Key_F]],
              fullScreen: false },
            { tag: "F, nothing watched", state: CallController.InRoom, keys: [[Qt.Key_F]], fullScreen: false },
            { tag: "F while watching enters", state: CallController.InRoom, watch: true, keys: [[Qt.Key_F]],
              fullScreen: true },
            { tag: "F again leaves", state: CallController.InRoom, watch: true, keys: [[Qt.Key_F], [Qt.Key_F]],
              fullScreen: false },
            { tag: "F leaves a camera", state: CallController.InRoom, camera: true, keys: [[Qt.Key_F]],
              fullScreen: false },
            { tag: "Escape leaves a camera", state: CallController.InRoom, camera: true, keys: [[Qt.Key_Escape]],
              fullScreen: false },
            { tag: "Escape leaves a share", state: CallController.InRoom, watch: true,
              keys: [[Qt.Key_F], [Qt.Key_Escape]], fullScreen: false },
        ]
    }

    function test_shortcuts(data) {
        call.state = data.state
        if (data.watch)
            watch()
        if (data.camera) {
            win.setCameraFullScreen("self", "Me")
            verify(win.fullScreen)
        }
        if (data.focus === "draft") {
            pane.shown = true
            part("draft").forceActiveFocus()
            verify(part("draft").activeFocus)
        } else {
            win.contentItem.forceActiveFocus()
        }
        const stats = Bench.findObject(win, "stats")
        for (const key of data.keys)
            keyClick(key[0], key[1] || Qt.NoModifier)
        if (data.fullScreen !== undefined)
            compare(win.fullScreen, data.fullScreen)
        if (data.stats !== undefined)
            compare(stats.shown, data.stats)
        if (data.text !== undefined)
            compare(part("draft").text, data.text)
    }

    Component {
        id: escapeCatcher
        Item {
            property int escapes: 0
            focus: true
            Keys.onEscapePressed: ++escapes
        }
    }

    function test_escapeWindowedReachesTheFocus() {
        call.state = CallController.InRoom
        const catcher = createTemporaryObject(escapeCatcher, win.contentItem)
        catcher.forceActiveFocus()
        verify(catcher.activeFocus)
        keyClick(Qt.Key_Escape)
        compare(catcher.escapes, 1)
    }
}
