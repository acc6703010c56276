import QtQuick
import QtQuick.Controls
import QtQuick.Window
import QtTest
import Tolvenbridge 1.0
import Tolvenbridge.Call
import Tolvenbridge.Bench 1.0

// The chat's message row over the real chat model: its columns at two
// widths, continued rows, the name line, the text as the model escaped it
// and its links.
TestCase {
    id: testCase
    name: "MessageView"
    when: windowShown

    readonly property string ann: "ab".repeat(32)
    readonly property string bo: "cd".repeat(32)
    readonly property double start: 1767000000000
    property int serial: 0

    Component {
        id: windowComponent
        Window {
            width: 800
            height: 700
            visible: true
        }
    }
    Component { id: callComponent; CallController {} }
    Component {
        id: rowsComponent
        Column {
            id: column
            property var call
            function row(i) {
                return rows.itemAt(i)
            }
            Repeater {
                id: rows
                model: column.call.chat
                delegate: MessageView {
                    required property string name
                    width: column.width
                    call: column.call
                    shownName: name
                }
            }
        }
    }
    Component { id: messageComponent; MessageView {} }

    property var win: null
    property var call: null

    function init() {
        failOnWarning(/.*/)
        win = createTemporaryObject(windowComponent, testCase)
        verify(waitForRendering(win.contentItem))
        call = createTemporaryObject(callComponent, testCase)
        Bench.clearOpenedUrls()
    }

    function cleanup() {
        win = null
        call = null
    }

    function fileId() {
        ++serial
        return ("0".repeat(64) + serial.toString(16)).slice(-64)
    }

    // Messages {author, name, text, seconds after start, files}, shown in
    // a column of width.
    function show(width, messages) {
        for (const m of messages) {
            const files = (m.files || []).map(f => Object.assign({ id: fileId(), size: 1000, width: 0, height: 0 }, f))
            verify(Bench.addMessage(call, { author: m.author || ann, name: m.name === undefined ? "Ann" : m.name,
                                             time: start + (m.at || 0) * 1000, text: m.text || "",
                                             attachments: files }))
        }
        const column = createTemporaryObject(rowsComponent, win.contentItem, { call: call, width: width })
        verify(column !== null)
        waitForRendering(column)
        return column
    }

    function part(item, name) {
        const found = Bench.findObject(item, name)
        verify(found !== null, name)
        return found
    }

    function cards(row) {
        const body = part(row, "body")
        const found = []
        for (let i = 0; i < body.children.length; ++i) {
            if (body.children[i].hasOwnProperty("maxWidth"))
                found.push(body.children[i])
        }
        return found
    }

    function test_columns_data() {
        return [
            { tag: "300", width: 300, body: 230, card: 230 },
            { tag: "500", width: 500, body: 430, card: 320 },
        ]
    }

    function test_columns(data) {
        const column = show(data.width, [{ text: "hello", files: [{ name: "a.txt" }, { name: "b.txt" }] }])
        const row = column.row(0)
        const body = part(row, "body")
        compare(body.x, 58)
        compare(body.y, 12)
        compare(body.width, data.body)
        compare(row.height, body.implicitHeight + 12)
        const files = cards(row)
        compare(files.length, 2)
        const words = part(row, "words")
        for (let i = 0; i < files.length; ++i) {
            compare(files[i].width, data.card)
            // Each 4 below what is above it.
            const above = i === 0 ? words : files[i - 1]
            compare(files[i].y, above.y + above.height + 2 + 4)
        }
        const avatar = part(row, "avatar")
        verify(avatar.visible)
        compare([avatar.x, avatar.y, avatar.width, avatar.height], [12, 12, 36, 36])
    }

    function test_continued() {
        const column = show(400, [{ text: "first", at: 0 }, { text: "second", at: 120 },
                                  { text: "much later", at: 500 }])
        const first = column.row(0), second = column.row(1), third = column.row(2)
        verify(!first.continued)
        verify(second.continued)
        verify(!third.continued)
        verify(!part(second, "avatar").visible)
        verify(!part(second, "header").visible)
        const body = part(second, "body")
        compare(body.y, 1)
        compare(second.height, body.implicitHeight + 2)
        // The time only while hovered, in the avatar's column.
        const time = part(second, "hoverTime")
        verify(!time.visible)
        mouseMove(second, 200, second.height / 2)
        tryCompare(time, "visible", true)
        compare(time.width, 42)
        compare(time.x + time.width, body.x - 6)
        compare(time.y, body.y + 3)
        compare(time.horizontalAlignment, Text.AlignRight)
        compare(time.elide, Text.ElideLeft)
        compare(time.text, second.time)
        mouseMove(third, 200, third.height / 2)
        tryCompare(time, "visible", false)
        // A row that does not continue never shows it.
        verify(!part(third, "hoverTime").visible)
    }

    function test_longNameGivesWay() {
        const column = show(300, [{ name: "Bartholomew ".repeat(12), text: "hi" }])
        const row = column.row(0)
        const name = part(row, "nameLabel")
        const time = part(row, "timeLabel")
        verify(name.truncated)
        compare(name.elide, Text.ElideRight)
        verify(time.width >= time.implicitWidth)
        verify(time.x + time.implicitWidth <= part(row, "body").width + 0.5)
    }

    function test_longNameWithTag() {
        const row = createTemporaryObject(messageComponent, win.contentItem, {
            width: 300, call: call, shownName: "Bartholomew ".repeat(12), peer: "abababab", tag: "K7Q2",
            html: "hi", text: "hi", time: "12:34", mine: false, continued: false, attachments: [] })
        waitForRendering(row)
        const name = part(row, "nameLabel")
        const tag = part(row, "tagLabel")
        const time = part(row, "timeLabel")
        verify(name.truncated)
        verify(tag.visible)
        compare(tag.width, tag.implicitWidth)
        compare(tag.text, "K7Q2")
        verify(time.width >= time.implicitWidth)
        verify(time.x + time.implicitWidth <= part(row, "body").width + 0.5)
        // The avatar's colour comes from the tag; the name reads lighter.
        const avatar = part(row, "avatar")
        compare(avatar.tag, "K7Q2")
        // (The lightened colour is held in another colour model: compared as
        // the hexadecimal text both come to.)
        compare(String(name.color), String(Qt.lighter(avatar.color, 1.35)))
        verify(String(name.color) !== String(avatar.color))
    }

    function test_colourWithoutTag() {
        const column = show(400, [{ author: bo, name: "Bo", text: "hi" }])
        const row = column.row(0)
        compare(row.tag, "")
        verify(!part(row, "tagLabel").visible)
        const avatar = part(row, "avatar")
        compare(avatar.tag, row.peer)
        compare(row.peer, "cdcdcdcd")
        compare(String(part(row, "nameLabel").color), String(Qt.lighter(avatar.color, 1.35)))
    }

    function test_filesOnly() {
        const column = show(400, [{ text: "", files: [{ name: "a.txt" }] }])
        const row = column.row(0)
        verify(!part(row, "words").visible)
        const header = part(row, "header")
        compare(cards(row)[0].y, header.y + header.height + 2 + 4)
    }

    function test_textSelectableNotEditable() {
        const column = show(400, [{ text: "a few words to select" }])
        const words = part(column.row(0), "words")
        verify(words.readOnly)
        mouseDrag(words, 2, words.height / 2, words.width - 4, 0)
        verify(words.selectedText.length > 0, "selected " + words.selectedText)
        words.forceActiveFocus()
        keyClick(Qt.Key_X)
        keyClick(Qt.Key_Backspace)
        compare(words.getText(0, words.length), "a few words to select")
    }

    function test_links_data() {
        return [
            { tag: "http", html: "", text: "see http://example.org/a?b=1 now", at: 6, opened: ["http://example.org/a?b=1"] },
            { tag: "https", html: "", text: "https://example.org/x", at: 3, opened: ["https://example.org/x"] },
            { tag: "a file href", html: "<a href=\"file:///etc/passwd\">passwd passwd passwd</a>",
              text: "passwd passwd passwd", at: 3, opened: [] },
            { tag: "a custom scheme", html: "<a href=\"tolvenbridge://join/x\">join join join</a>",
              text: "join join join", at: 3, opened: [] },
        ]
    }

    function test_links(data) {
        let words
        if (data.html === "") {
            words = part(show(600, [{ text: data.text }]).row(0), "words")
        } else {
            const row = createTemporaryObject(messageComponent, win.contentItem, {
                width: 600, call: call, shownName: "Ann", peer: "abababab", tag: "", html: data.html,
                text: data.text, time: "12:00", mine: false, continued: false, attachments: [] })
            waitForRendering(row)
            words = part(row, "words")
        }
        const r = words.positionToRectangle(data.at)
        mouseClick(words, r.x + 1, r.y + r.height / 2)
        wait(50)
        compare(Bench.openedUrls.map(String), data.opened)
    }

    // The text is the peer's: whatever it holds shows as typed and fetches
    // nothing.
    function test_hostileText() {
        const listener = Bench.listener()
        const texts = [
            "<img src=\"http://" + listener.address + "/a.png\"> <b>bold</b> &amp; \"quotes\" 'single'",
            "javascript:alert(1) <a href=\"javascript:alert(2)\">x</a>",
            "<style>*{color:red}</style><script>x()</script>",
            "w".repeat(10000),
        ]
        const column = show(400, texts.map((t, i) => ({ text: t, at: i * 1000 })))
        for (let i = 0; i < texts.length; ++i) {
            const words = part(column.row(i), "words")
            compare(words.getText(0, words.length), texts[i])
        }
        // A 10,000-character run wraps inside the column.
        const run = part(column.row(3), "words")
        verify(run.width <= 400 - 70)
        verify(run.height > 100)
        wait(500)
        compare(listener.connections, 0)
    }
}
