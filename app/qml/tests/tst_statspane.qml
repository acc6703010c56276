import QtQuick
import QtQuick.Controls
import QtQuick.Window
import QtTest
import Tolvenbridge.Call
import Tolvenbridge.Bench 1.0

// The statistics pane in the main window with the fake controller: what it
// lists, where it sits and how large it grows in both layouts, when it
// shows, and that nothing a peer writes into it renders as markup.
TestCase {
    id: testCase
    name: "StatsPane"
    when: windowShown

    property var win: null
    property var call: null
    property var pane: null
    property var stage: null

    function init() {
        failOnWarning(/.*/)
        Bench.clearStore()
        Bench.clearOpenedUrls()
        const component = Qt.createComponent("qrc:/qt/qml/Tolvenbridge/Main.qml")
        verify(component.status === Component.Ready, component.errorString())
        win = createTemporaryObject(component, testCase, {
            appVersion: "1.0", link: "", statsEvery: 0, dataFolder: "file:///tmp/tolvenbridge-data",
            systemInfo: "test" })
        verify(win !== null)
        call = Bench.findObject(win, "call")
        verify(call !== null)
        pane = Bench.findObject(win, "stats")
        stage = Bench.findObject(win, "stage")
        verify(pane !== null && stage !== null)
        call.state = CallController.InRoom
        pane.shown = true
        verify(waitForRendering(win.contentItem))
    }

    function cleanup() {
        pane = null
        stage = null
        call = null
        win = null
    }

    function part(parent, name) {
        const found = Bench.findObject(parent, name)
        verify(found !== null, name)
        return found
    }

    // Every object of that name under parent, in the order they are laid out.
    function all(parent, name) {
        const found = []
        const walk = item => {
            for (let i = 0; i < item.children.length; ++i) {
                const child = item.children[i]
                if (child.objectName === name && child.visible)
                    found.push(child)
                walk(child)
            }
        }
        walk(parent)
        return found.sort((a, b) => a.mapToItem(pane, 0, 0).y - b.mapToItem(pane, 0, 0).y)
    }

    function sameColor(actual, expected, what) {
        verify(Qt.colorEqual(actual, expected), what + ": " + actual + " is not " + expected)
    }

    // The stage as the tests place it, in place of what its area does.
    function placeStage(x, y, width, height) {
        stage.anchors.left = undefined
        stage.anchors.right = undefined
        stage.anchors.top = undefined
        stage.x = x
        stage.y = y
        stage.width = width
        stage.height = height
    }

    function sections(count, rowsEach, reason) {
        const list = []
        for (let s = 0; s < count; ++s) {
            const rows = []
            for (let r = 0; r < rowsEach; ++r)
                rows.push({ label: "Label " + r, value: "value " + s + "." + r })
            list.push({ title: "Section " + s, quality: ["good", "fair", "poor"][s % 3],
                        reason: reason === undefined ? "" : reason, rows: rows })
        }
        return list
    }

    function test_measuring() {
        call.stats = []
        const measuring = part(pane, "measuring")
        const button = part(pane, "openLogFolder")
        compare(measuring.text, "Measuring…")
        verify(measuring.visible)
        verify(button.visible)
        compare(all(pane, "section").length, 0)
        compare(pane.height, measuring.height + 8 + button.height + 20)
        call.stats = sections(1, 2)
        verify(!measuring.visible)
    }

    function test_sections_data() {
        return [
            { tag: "good, no reason", quality: "good", reason: "", colour: "#4caf50" },
            { tag: "fair with a reason", quality: "fair", reason: "High loss", colour: "#ffc107" },
            { tag: "poor with a reason", quality: "poor", reason: "Relayed, 400 ms", colour: "#f44336" },
        ]
    }

    function test_sections(data) {
        call.stats = [{ title: "Call", quality: data.quality, reason: data.reason,
                        rows: [{ label: "Route", value: "direct" }, { label: "Ping", value: "12 ms" }] }]
        const section = all(pane, "section")[0]
        sameColor(part(section, "dot").color, data.colour, "dot")
        compare(part(section, "title").text, "Call")
        verify(part(section, "title").font.bold)
        const reason = part(section, "reason")
        compare(reason.visible, data.reason !== "")
        const rows = all(section, "statRow")
        compare(rows.length, 2)
        compare(part(rows[0], "label").text, "Route")
        compare(part(rows[0], "value").text, "direct")
        compare(part(rows[1], "value").text, "12 ms")
        compare(part(rows[1], "value").font.family, "monospace")
        const head = part(section, "sectionHead")
        if (data.reason === "") {
            // The rows follow the title straight away.
            compare(rows[0].y, head.y + head.height + 2)
        } else {
            compare(reason.text, data.reason)
            sameColor(reason.color, data.colour, "reason")
            compare(reason.y, head.y + head.height + 2)
            compare(rows[0].y, reason.y + reason.height + 2)
        }
    }

    // Each replaced list shows whole, in its order, whether sections and
    // rows grow, shrink or keep their number.
    function test_replaced() {
        const texts = () => all(pane, "section").map(section => ({
            title: all(section, "title")[0].text,
            reason: all(section, "reason").length === 0 ? "" : all(section, "reason")[0].text,
            rows: all(section, "statRow").map(row => all(row, "label")[0].text + "=" + all(row, "value")[0].text)
        }))
        call.stats = sections(3, 2)
        compare(texts().length, 3)
        compare(texts()[2], { title: "Section 2", reason: "", rows: ["Label 0=value 2.0", "Label 1=value 2.1"] })
        call.stats = [{ title: "Only", quality: "poor", reason: "Lost", rows: [{ label: "A", value: "1" }] }]
        compare(texts(), [{ title: "Only", reason: "Lost", rows: ["A=1"] }])
        sameColor(all(pane, "dot")[0].color, "#f44336", "dot")
        call.stats = [{ title: "Only", quality: "good", reason: "",
                        rows: [{ label: "A", value: "2" }, { label: "B", value: "3" }, { label: "C", value: "4" }] },
                      { title: "Next", quality: "fair", reason: "", rows: [] }]
        compare(texts(), [{ title: "Only", reason: "", rows: ["A=2", "B=3", "C=4"] },
                          { title: "Next", reason: "", rows: [] }])
        sameColor(all(pane, "dot")[0].color, "#4caf50", "dot")
        call.stats = []
        compare(texts(), [])
        verify(part(pane, "measuring").visible)
    }

    function test_wide_data() {
        return [
            { tag: "wide stage", stageWidth: 600, width: 390 },
            { tag: "stage of 406", stageWidth: 406, width: 390 },
            { tag: "stage of 405", stageWidth: 405, width: 389 },
            { tag: "stage of 300", stageWidth: 300, width: 284 },
        ]
    }

    function test_wide(data) {
        placeStage(238, 0, data.stageWidth, 540)
        call.stats = sections(1, 2)
        compare(pane.x, 246)
        compare(pane.y, 8)
        compare(pane.width, data.width)
        const column = part(pane, "statsColumn")
        // Once the section's rows are laid out.
        tryVerify(() => all(pane, "statRow").length === 2 && all(pane, "statRow")[1].y > 0)
        tryVerify(() => column.implicitHeight > part(pane, "openLogFolder").height + 8 + 30)
        compare(pane.height, column.implicitHeight + 20)
    }

    function test_wideCapped() {
        placeStage(238, 0, 500, 400)
        call.stats = sections(12, 8, "A reason")
        tryCompare(pane, "height", 400 - 16)
        checkScrolls()
    }

    function test_compact() {
        win.width = 500
        tryCompare(win, "compact", true)
        placeStage(0, 0, 500, 280)
        const controls = part(win, "controls")
        // The bar's top as the test moves it, in place of its anchor.
        controls.anchors.bottom = undefined
        controls.y = 540
        call.stats = sections(1, 2)
        compare(pane.x, 8)
        compare(pane.y, 8)
        compare(pane.width, 484)
        tryVerify(() => pane.height === part(pane, "statsColumn").implicitHeight + 20)
        call.stats = sections(12, 8)
        tryCompare(pane, "height", 540 - 16)
        controls.y = 300
        tryCompare(pane, "height", 300 - 16)
        checkScrolls()
    }

    // Content longer than the card scrolls up and down, never sideways.
    function checkScrolls() {
        const view = part(pane, "statsView")
        const flick = view.contentItem
        verify(flick.contentHeight > flick.height, "content " + flick.contentHeight + " in " + flick.height)
        verify(flick.contentWidth <= flick.width, "content " + flick.contentWidth + " wide in " + flick.width)
        flick.contentY = flick.contentHeight - flick.height
        verify(flick.contentY > 0)
        mouseDrag(flick, flick.width / 2, flick.height / 2, -150, 0)
        compare(flick.contentX, 0)
    }

    function test_longValue() {
        placeStage(238, 0, 500, 540)
        call.stats = [{ title: "Call", quality: "good", reason: "",
                        rows: [{ label: "Path", value: "v".repeat(2000) }] }]
        const value = all(pane, "value")[0]
        tryVerify(() => value.lineCount > 10, 1000, "lines " + value.lineCount)
        verify(value.mapToItem(pane, value.width, 0).x <= pane.width - 10)
        tryCompare(pane, "height", 540 - 16)
        checkScrolls()
    }

    function test_visibility_data() {
        return [
            { tag: "in a room, shown", state: CallController.InRoom, shown: true, visible: true },
            { tag: "in a room, not shown", state: CallController.InRoom, shown: false, visible: false },
            { tag: "joining, shown", state: CallController.Joining, shown: true, visible: false },
            { tag: "idle, shown", state: CallController.Idle, shown: true, visible: false },
            { tag: "full screen, shown", state: CallController.InRoom, shown: true, fullScreen: true,
              visible: true },
        ]
    }

    function test_visibility(data) {
        call.state = data.state
        pane.shown = data.shown
        if (data.fullScreen)
            win.setCameraFullScreen("self", "Me")
        compare(pane.visible, data.visible)
        // Leaving the room keeps the wish for the next one.
        compare(pane.shown, data.shown)
    }

    function test_openLogFolder() {
        call.stats = sections(1, 1)
        mouseClick(part(pane, "openLogFolder"))
        compare(Bench.openedUrls.length, 1)
        compare(String(Bench.openedUrls[0]), "file:///tmp/tolvenbridge-data")
    }

    function test_oled() {
        sameColor(pane.color, "#e6111214", "card")
        win.oledTheme = true
        sameColor(pane.color, "#ee050507", "OLED card")
        sameColor(pane.border.color, win.borderSubtle, "border")
    }

    // A peer's words in any text of the pane show as they are and fetch
    // nothing.
    function test_markup_data() {
        return [
            { tag: "title", key: "title", name: "title" },
            { tag: "reason", key: "reason", name: "reason" },
            { tag: "label", key: "label", name: "label" },
            { tag: "value", key: "value", name: "value" },
        ]
    }

    function test_markup(data) {
        placeStage(238, 0, 600, 540)
        const listener = Bench.listener()
        const planted = "<b>x</b><img src=\"http://" + listener.address + "/" + data.key + ".png\">"
        const section = { title: "Call", quality: "fair", reason: "Loss", rows: [{ label: "Route", value: "direct" }] }
        if (data.key === "label" || data.key === "value")
            section.rows[0][data.key] = planted
        else
            section[data.key] = planted
        call.stats = [section]
        wait(50)
        const text = all(pane, data.name)[0]
        compare(text.text, planted)
        verify(text.contentWidth > 60 || text.lineCount > 1, "tags shown as text: " + text.contentWidth)
        wait(700)
        compare(listener.connections, 0)
    }
}
