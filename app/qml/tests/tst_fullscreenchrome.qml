import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtTest
import Tolvenbridge.Call
import Tolvenbridge.Bench 1.0

// The full-screen chrome in a real main window over the fake controller:
// when it shows and fades, what its title says, how its grid of controls
// is laid out in each case, and what the controls do.
TestCase {
    id: testCase
    name: "FullScreenChrome"
    when: windowShown

    property var win: null
    property var call: null
    property var chrome: null

    function init() {
        failOnWarning(/.*/)
        Bench.clearStore()
        const component = Qt.createComponent("qrc:/qt/qml/Tolvenbridge/Main.qml")
        verify(component.status === Component.Ready, component.errorString())
        win = createTemporaryObject(component, testCase, {
            appVersion: "1.0", link: "", statsEvery: 0, dataFolder: "file:///tmp", systemInfo: "test" })
        verify(win !== null)
        call = Bench.findObject(win, "call")
        chrome = Bench.findObject(win, "chrome")
        verify(chrome !== null)
        call.state = CallController.InRoom
        verify(waitForRendering(win.contentItem))
    }

    function cleanup() {
        win = null
        call = null
        chrome = null
    }

    // The chrome's own part by that name first, since the stage names its
    // "Stop watching" alike, then the window's.
    function part(name) {
        const found = Bench.findObject(chrome, name) || Bench.findObject(win, name)
        verify(found !== null, name)
        return found
    }

    // A part of the controls bar.
    function barPart(name) {
        const found = Bench.findObject(Bench.findObject(win, "controls"), name)
        verify(found !== null, name)
        return found
    }

    function watchShare(name) {
        call.watched = { name: name, peer: "p1", peerId: "p1" }
        call.watching = "p1"
        win.setFullScreen(true)
        verify(win.fullScreen)
        tryCompare(chrome, "opacity", 1)
    }

    function enter(how) {
        if (how === "share")
            watchShare("Ann")
        else if (how === "camera")
            win.setCameraFullScreen("p2", "Ann")
        else
            win.setCameraFullScreen("self", "Me")
        verify(win.fullScreen)
        tryCompare(chrome, "opacity", 1)
    }

    // Under the window, as the layout placed it.
    function placed(item) {
        return item.mapToItem(win.contentItem, 0, 0)
    }

    function test_shownOnlyInFullScreen() {
        verify(!chrome.visible)
        watchShare("Ann")
        verify(chrome.visible)
        tryVerify(() => chrome.width === win.width && chrome.height === win.height)
        // Gone at once, no fade.
        win.setFullScreen(false)
        verify(!chrome.visible)
        // The next spell wakes it again.
        chrome.awake = false
        win.setFullScreen(true)
        verify(chrome.awake)
        tryVerify(() => chrome.visible)
    }

    function test_title_data() {
        return [
            { tag: "own camera", how: "self", title: "Your camera" },
            { tag: "a member's camera", how: "camera", title: "Ann's camera" },
            { tag: "a share", how: "share", title: "Ann's share" },
        ]
    }

    function test_title(data) {
        enter(data.how)
        const title = part("chromeTitle")
        compare(title.text, data.title)
        compare(title.textFormat, Text.PlainText)
        compare(title.font.pixelSize, 15)
        compare(part("topBar").height, 60)
        compare(part("bottomBar").height, 88)
    }

    function test_titleMarkupStaysText() {
        const listener = Bench.listener()
        const name = "<b>Ann</b><img src=\"http://" + listener.address + "/a.png\">"
        watchShare(name)
        const title = part("chromeTitle")
        compare(title.text, name + "'s share")
        compare(title.textFormat, Text.PlainText)
        wait(700)
        compare(listener.connections, 0)
    }

    function test_grid_data() {
        return [
            { tag: "wide share", how: "share", width: 940,
              rows: [["chromeMute", "chromeDeafen", "chromeQualityCell", "chromeVolume", "stopWatching",
                      "leaveFullScreen"]] },
            { tag: "wide camera", how: "camera", width: 940,
              rows: [["chromeMute", "chromeDeafen", "chromeQualityCell", "leaveFullScreen"]] },
            { tag: "compact share", how: "share", width: 600,
              rows: [["chromeMute", "chromeDeafen"], ["chromeQualityCell", "chromeVolume"],
                     ["stopWatching", "leaveFullScreen"]] },
            { tag: "compact camera", how: "self", width: 600,
              rows: [["chromeMute", "chromeDeafen"], ["chromeQualityCell", "leaveFullScreen"]] },
        ]
    }

    // The offscreen screen is 800 wide and a full-screen window takes it
    // whole: the width is set first and full screen is the window's state
    // alone here.
    function test_grid(data) {
        win.width = data.width
        tryCompare(win, "width", data.width)
        win.fullScreenName = "Ann"
        win.fullScreenCamera = data.how === "share" ? "" : data.how === "self" ? "self" : "p2"
        win.fullScreen = true
        chrome.wake()
        tryCompare(chrome, "opacity", 1)
        const grid = part("chromeGrid")
        waitForItemPolished(grid)
        const all = ["chromeMute", "chromeDeafen", "chromeQualityCell", "chromeVolume", "stopWatching",
                     "leaveFullScreen"]
        const shown = [].concat.apply([], data.rows)
        for (const name of all)
            compare(part(name).visible, shown.indexOf(name) >= 0, name)
        compare(grid.columns, data.width < 680 ? 2 : 6)
        if (data.width < 680)
            compare(grid.width, win.width - 24)
        // Each row left to right, the rows from the top down.
        let lastTop = -1
        for (const row of data.rows) {
            const cells = row.map(part)
            const top = placed(cells[0]).y - (cells[0].height / 2)
            for (let i = 1; i < cells.length; ++i)
                verify(placed(cells[i - 1]).x < placed(cells[i]).x, row[i])
            verify(top > lastTop, row[0])
            lastTop = top + cells[0].height / 2
        }
        // Anchored by its bottom, 12 px above the window's.
        compare(placed(grid).y + grid.height, win.height - 12)
        fuzzyCompare(placed(grid).x + grid.width / 2, win.width / 2, 0.5)
        if (data.width < 680) {
            // The two columns share the width alike.
            for (const row of data.rows)
                compare(part(row[0]).width + part(row[0]).Layout.leftMargin,
                        part(row[1]).width + part(row[1]).Layout.leftMargin, row[0])
            // The dot in the middle of its cell.
            const dot = part("chromeQualityDot")
            compare(dot.x + dot.width / 2, dot.parent.width / 2)
        }
    }

    function test_mirrored() {
        win.LayoutMirroring.enabled = true
        enter("share")
        const grid = part("chromeGrid")
        waitForItemPolished(grid)
        verify(placed(part("chromeMute")).x > placed(part("leaveFullScreen")).x)
        verify(placed(part("chromeTitle")).x > placed(part("chromeBadge")).x || !part("chromeBadge").visible)
    }

    function test_fades() {
        const fade = Bench.findObject(win, "chromeFade")
        verify(fade !== null)
        compare(fade.duration, 250)
        compare(fade.easing.type, Easing.Linear)
        const still = part("stillTimer")
        compare(still.interval, 2500)
        enter("share")
        chrome.wake()
        const started = Date.now()
        verify(chrome.awake)
        verify(still.running)
        tryCompare(chrome, "awake", false, 5000)
        // A coarse timer, as a QML Timer is, may fire up to 5 % early.
        verify(Date.now() - started >= 2500 * 0.95)
        verify(!chrome.shown)
        // It fades out, then is gone.
        tryCompare(chrome, "visible", false, 1000)
        compare(chrome.opacity, 0)
        // A wake brings it back.
        chrome.wake()
        verify(chrome.shown)
        tryCompare(chrome, "opacity", 1)
    }

    function test_wakeRestarts() {
        enter("share")
        const started = Date.now()
        chrome.wake()
        wait(1500)
        chrome.wake()
        const again = Date.now()
        tryCompare(chrome, "awake", false, 5000)
        // A coarse timer, as a QML Timer is, may fire up to 5 % early.
        verify(Date.now() - again >= 2500 * 0.95)
        verify(Date.now() - started >= 1500 + 2500 * 0.95)
    }

    function test_pointerOnGridKeepsIt() {
        enter("share")
        const grid = part("chromeGrid")
        waitForItemPolished(grid)
        // In a gap of the grid, between two cells.
        const deafen = part("chromeDeafen")
        const gap = deafen.mapToItem(grid, deafen.width + 4, deafen.height / 2)
        mouseMove(grid, gap.x, gap.y)
        tryCompare(part("controlsHover"), "hovered", true)
        chrome.wake()
        wait(5200)
        verify(!chrome.awake)
        verify(chrome.shown)
        verify(chrome.visible)
        compare(chrome.opacity, 1)
        // Off the grid: shown follows awake again.
        mouseMove(win.contentItem, win.width / 2, win.height / 2)
        tryCompare(chrome, "shown", false)
        tryCompare(chrome, "visible", false, 1000)
    }

    function test_muteAndDeafen_data() {
        return [
            { tag: "mute", name: "chromeMute", property: "muted", texts: ["Mute", "Unmute"],
              icons: ["mic", "mic-off"] },
            { tag: "deafen", name: "chromeDeafen", property: "deafened", texts: ["Deafen", "Undeafen"],
              icons: ["headphones", "headphone-off"] },
        ]
    }

    function test_muteAndDeafen(data) {
        enter("share")
        const button = part(data.name)
        const red = Material.color(Material.Red, Material.Shade700)
        compare(button.text, data.texts[0])
        verify(String(button.icon.source).endsWith("/icons/" + data.icons[0] + ".svg"))
        verify(!Qt.colorEqual(button.Material.background, red))
        mouseClick(button)
        compare(call[data.property], true)
        compare(button.text, data.texts[1])
        verify(String(button.icon.source).endsWith("/icons/" + data.icons[1] + ".svg"))
        verify(Qt.colorEqual(button.Material.background, red))
        // The bar shows the same once full screen ends.
        win.setFullScreen(false)
        const bar = barPart(data.name === "chromeMute" ? "muteButton" : "deafenButton")
        verify(bar.alarm)
        compare(bar.text, data.texts[1])
    }

    Component {
        id: fullScreenLog
        Connections {
            property var seen: []
            function onFullScreenChanged() {
                seen.push(Bench.calls(testCase.call).length)
            }
        }
    }

    function test_stopWatching() {
        enter("share")
        Bench.clearCalls(call)
        const log = createTemporaryObject(fullScreenLog, testCase, { target: win })
        mouseClick(part("stopWatching"))
        verify(!win.fullScreen)
        compare(Bench.calls(call).map(c => [c.method, c.args]), [["watch", [""]]])
        // Full screen ended before the controller was asked.
        compare(log.seen, [0])
    }

    function test_leaveFullScreen() {
        enter("share")
        const button = part("leaveFullScreen")
        verify(button.highlighted)
        mouseMove(button, button.width / 2, button.height / 2)
        tryCompare(button, "hovered", true)
        compare(button.ToolTip.text, "Esc, F, or a double click")
        tryVerify(() => button.ToolTip.visible)
        Bench.clearCalls(call)
        mouseClick(button)
        verify(!win.fullScreen)
        verify(!chrome.visible)
        compare(Bench.calls(call).length, 0)
        compare(call.watching, "p1")
    }

    function test_qualityDot_data() {
        return [
            { tag: "poor with a reason", quality: "poor", reason: "R", tip: "poor: R" },
            { tag: "poor", quality: "poor", reason: "", tip: "poor" },
            { tag: "none", quality: "", reason: "R" },
            { tag: "markup", quality: "poor", reason: "<b>r</b><img src=\"http://LISTENER/a.png\">",
              tip: "poor: <b>r</b><img src=\"http://LISTENER/a.png\">" },
        ]
    }

    function test_qualityDot(data) {
        const listener = Bench.listener()
        call.quality = data.quality
        call.qualityReason = data.reason.replace("LISTENER", listener.address)
        enter("share")
        const dot = part("chromeQualityDot")
        verify(Qt.colorEqual(dot.color, win.qualityColor(data.quality)), String(dot.color))
        const tip = part("chromeQualityTip")
        mouseMove(dot, dot.width / 2, dot.height / 2)
        tryCompare(part("fullQualityHover"), "hovered", true)
        if (data.tip) {
            tryCompare(tip, "visible", true)
            compare(tip.contentItem.text, data.tip.replace("LISTENER", listener.address))
            compare(tip.contentItem.textFormat, Text.PlainText)
        } else {
            wait(300)
            verify(!tip.visible)
        }
        wait(500)
        compare(listener.connections, 0)
    }
}
