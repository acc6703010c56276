import QtQuick
import QtQuick.Controls.Material
import QtTest
import "qrc:/qt/qml/Tolvenbridge/main/geometry.js" as Geometry
import "qrc:/qt/qml/Tolvenbridge/main/texts.js" as Texts
import "qrc:/qt/qml/Tolvenbridge/main/link.js" as Link

// The main window's pure helpers: where it may reopen, what a save keeps,
// and the texts and colours made from what peers and the store give.
TestCase {
    id: testCase
    name: "MainHelpers"

    readonly property var one: [{ virtualX: 0, virtualY: 0, width: 1920, height: 1080 }]
    readonly property var two: [{ virtualX: 0, virtualY: 0, width: 1920, height: 1080 },
                                { virtualX: 1920, virtualY: 0, width: 1280, height: 1024 }]

    function test_fitsScreen_data() {
        return [
            { tag: "15 px above the top is used", x: 100, y: -15, screens: one, index: 0 },
            { tag: "20 px above the top is used", x: 100, y: -20, screens: one, index: 0 },
            { tag: "25 px above the top is not", x: 100, y: -25, screens: one, index: -1 },
            { tag: "30 px above the only screen's bottom is not", x: 100, y: 1050, screens: one, index: -1 },
            { tag: "41 px above the bottom would be, but too little overlaps", x: 100, y: 1039, screens: one, index: -1 },
            { tag: "overlap 99 x 60 refused", x: 1920 - 99, y: 1080 - 60 - 0, w: 940, h: 610, screens: one, index: -1 },
            { tag: "overlap 100 x 59 refused", x: 1920 - 100, y: 1080 - 59, w: 940, h: 610, screens: one, index: -1 },
            { tag: "overlap 100 x 60 taken", x: 1920 - 100, y: 1080 - 60, w: 940, h: 610, screens: one, index: 0 },
            { tag: "the second of two screens", x: 2100, y: 100, screens: two, index: 1 },
            { tag: "across two screens: the first that holds it", x: 1500, y: 100, screens: two, index: 0 },
            { tag: "left of every screen", x: -2000, y: 100, screens: two, index: -1 },
            { tag: "unset position", x: Geometry.unset, y: Geometry.unset, screens: one, index: -1 },
            { tag: "a removed monitor's place", x: 4000, y: 100, screens: two, index: -1 },
            { tag: "no screens at all", x: 100, y: 100, screens: [], index: -1 },
        ]
    }

    function test_fitsScreen(data) {
        compare(Geometry.fitsScreen(data.x, data.y, data.w || 940, data.h || 610, data.screens), data.index)
    }

    function test_screenOf_data() {
        return [
            { tag: "first", cx: 0, cy: 0, index: 0 },
            { tag: "right edge belongs to the next", cx: 1920, cy: 10, index: 1 },
            { tag: "below the second", cx: 2000, cy: 1024, index: -1 },
            { tag: "left of all", cx: -1, cy: 10, index: -1 },
        ]
    }

    function test_screenOf(data) {
        compare(Geometry.screenOf(data.cx, data.cy, two), data.index)
    }

    function test_clampSize_data() {
        return [
            { tag: "10000 wide", value: 10000, min: 360, max: 7680, fallback: 940, result: 7680 },
            { tag: "200 wide", value: 200, min: 360, max: 7680, fallback: 940, result: 360 },
            { tag: "100 high", value: 100, min: 460, max: 4320, fallback: 610, result: 460 },
            { tag: "100000 wide", value: 100000, min: 360, max: 7680, fallback: 940, result: 7680 },
            { tag: "text", value: "abc", min: 360, max: 7680, fallback: 940, result: 940 },
            { tag: "in range", value: 1000, min: 360, max: 7680, fallback: 940, result: 1000 },
        ]
    }

    function test_clampSize(data) {
        compare(Geometry.clampSize(data.value, data.min, data.max, data.fallback), data.result)
    }

    readonly property var storedOnFirst: ({ x: 200, y: 150, width: 1000, height: 700, maximized: false })
    readonly property var minimum: ({ width: 360, height: 460 })

    function test_saved_data() {
        return [
            { tag: "windowed", state: "windowed", win: { x: 30, y: 40, width: 800, height: 600 },
              keep: false, result: { x: 30, y: 40, width: 800, height: 600, maximized: false } },
            { tag: "windowed 300 x 500 keeps the stored size", state: "windowed",
              win: { x: 30, y: 40, width: 300, height: 500 },
              keep: false, result: { x: 30, y: 40, width: 1000, height: 700, maximized: false } },
            { tag: "windowed where the position is unknown", state: "windowed",
              win: { x: 0, y: 0, width: 800, height: 600 },
              keep: true, result: { x: 200, y: 150, width: 800, height: 600, maximized: false } },
            { tag: "maximised on screen 2, stored on screen 1", state: "maximized",
              win: { x: 1920, y: 0, width: 1280, height: 1024 },
              keep: false, result: { x: 1980, y: 60, width: 1000, height: 700, maximized: true } },
            { tag: "maximised on the stored screen", state: "maximized",
              win: { x: 0, y: 0, width: 1920, height: 1080 },
              keep: false, result: { x: 200, y: 150, width: 1000, height: 700, maximized: true } },
            { tag: "minimised", state: "", win: { x: 0, y: 0, width: 800, height: 600 }, keep: false, result: null },
        ]
    }

    function test_saved(data) {
        compare(Geometry.saved(data.state, data.win, storedOnFirst, minimum, two, data.keep), data.result)
    }

    function test_memberName_data() {
        return [
            { tag: "one space stays", name: " ", peer: "ab12cd34", result: " " },
            { tag: "empty", name: "", peer: "ab12cd34", result: "Someone ab12cd34" },
            { tag: "markup unchanged", name: "<b>x</b>", peer: "p", result: "<b>x</b>" },
            { tag: "missing", name: undefined, peer: "p", result: "Someone p" },
        ]
    }

    function test_memberName(data) {
        compare(Texts.memberName(data.name, data.peer), data.result)
    }

    function test_recentNames_data() {
        return [
            { tag: "none", names: [], result: "Someone without a name" },
            { tag: "three", names: ["A", "B", "C"], result: "A, B, C" },
            { tag: "one", names: ["A"], result: "A" },
            { tag: "four", names: ["A", "B", "C", "D"], result: "A, B, C and 1 more" },
            { tag: "five", names: ["A", "B", "C", "D", "E"], result: "A, B, C and 2 more" },
        ]
    }

    function test_recentNames(data) {
        compare(Texts.recentNames(data.names), data.result)
    }

    // Runs under TZ=Europe/Berlin: 2024-03-31 has 23 hours, 2024-10-27 25.
    function test_leftWhen_data() {
        return [
            { tag: "earlier today", left: new Date(2024, 5, 10, 8, 15), now: new Date(2024, 5, 10, 20, 0), day: "today" },
            { tag: "23:59 seen at 00:01", left: new Date(2024, 5, 9, 23, 59), now: new Date(2024, 5, 10, 0, 1), day: "yesterday" },
            { tag: "23:59 seen at 00:01 on 2024-03-31", left: new Date(2024, 2, 30, 23, 59), now: new Date(2024, 2, 31, 0, 1), day: "yesterday" },
            { tag: "23:59 on 2024-03-31 seen next day", left: new Date(2024, 2, 31, 23, 59), now: new Date(2024, 3, 1, 0, 1), day: "yesterday" },
            { tag: "23:59 seen at 00:01 on 2024-10-27", left: new Date(2024, 9, 26, 23, 59), now: new Date(2024, 9, 27, 0, 1), day: "yesterday" },
            { tag: "23:59 on 2024-10-27 seen next day", left: new Date(2024, 9, 27, 23, 59), now: new Date(2024, 9, 28, 0, 1), day: "yesterday" },
            { tag: "two days back", left: new Date(2024, 5, 8, 23, 59), now: new Date(2024, 5, 10, 0, 1), day: "" },
            { tag: "tomorrow", left: new Date(2024, 5, 11, 9, 0), now: new Date(2024, 5, 10, 23, 0), day: "" },
        ]
    }

    function test_leftWhen(data) {
        // The clock changes must be where the test thinks they are.
        compare(new Date(2024, 2, 31, 12).getTimezoneOffset(), -120)
        compare(new Date(2024, 2, 30, 12).getTimezoneOffset(), -60)
        const time = data.left.toLocaleTimeString(Qt.locale(), Locale.ShortFormat)
        const whole = data.left.toLocaleString(Qt.locale(), Locale.ShortFormat)
        const expected = data.day === "" ? "left " + whole : "left " + data.day + " at " + time
        compare(Texts.leftWhen(data.left, data.now), expected)
    }

    function test_qualityColor_data() {
        return [
            { tag: "good", quality: "good", colour: Material.color(Material.Green) },
            { tag: "fair", quality: "fair", colour: Material.color(Material.Amber) },
            { tag: "poor", quality: "poor", colour: Material.color(Material.Red) },
            { tag: "Good", quality: "Good", colour: "#4e5058" },
            { tag: "empty", quality: "", colour: "#4e5058" },
        ]
    }

    function test_qualityColor(data) {
        verify(Qt.colorEqual(Texts.qualityColor(data.quality), data.colour), Texts.qualityColor(data.quality))
    }

    function link(route, ping, loss, online, serverPing, server) {
        return { callRoute: route, callPingMs: ping, callLossPct: loss, serverOnline: online,
                 serverPingMs: serverPing, server: server }
    }

    function test_link_data() {
        return [
            { tag: "p2p 59 ms 1 %", l: link("p2p", 59, 1, true, 30, "s"), live: true, status: "green",
              text: "P2P · 59 ms · 1%", tip: "Direct P2P connection (lowest ping) · Click for stats", shown: true },
            { tag: "p2p 60 ms 0 %", l: link("p2p", 60, 0, true, 30, "s"), live: true, status: "amber",
              text: "P2P · 60 ms", tip: "Direct P2P connection (lowest ping) · Click for stats", shown: true },
            { tag: "p2p 59 ms 2 %", l: link("p2p", 59, 2, true, 30, "s"), live: true, status: "amber",
              text: "P2P · 59 ms · 2%", tip: "Direct P2P connection (lowest ping) · Click for stats", shown: true },
            { tag: "140 ms", l: link("relay", 140, 0, true, 30, "s"), live: true, status: "red",
              text: "VPS · 140 ms", tip: "Relayed via VPS server · Click for stats", shown: true },
            { tag: "5 %", l: link("p2p", 10, 5, true, 30, "s"), live: true, status: "red",
              text: "P2P · 10 ms · 5%", tip: "Direct P2P connection (lowest ping) · Click for stats", shown: true },
            { tag: "route with ping -1, server online", l: link("p2p", -1, 0, true, 40, "s"), live: false,
              status: "green", text: "VPS · 40 ms", tip: "Ping to VPS server (waiting for peer) · Click for stats",
              shown: true },
            { tag: "route with ping -1, server offline", l: link("p2p", -1, 0, false, 40, "s"), live: false,
              status: "red", text: "VPS offline", tip: "Ping to VPS server (waiting for peer) · Click for stats",
              shown: true },
            { tag: "server 120 ms", l: link("", 5, 0, true, 120, "s"), live: false, status: "amber",
              text: "VPS · 120 ms", tip: "Ping to VPS server (waiting for peer) · Click for stats", shown: true },
            { tag: "server blank, no live peer", l: link("", -1, 0, false, 0, "  "), live: false, status: "red",
              text: "VPS offline", tip: "Ping to VPS server (waiting for peer) · Click for stats", shown: false },
            { tag: "server blank, live peer", l: link("p2p", 20, 0, true, 0, ""), live: true, status: "green",
              text: "P2P · 20 ms", tip: "Direct P2P connection (lowest ping) · Click for stats", shown: true },
        ]
    }

    function test_link(data) {
        compare(Link.livePeer(data.l), data.live)
        compare(Link.status(data.l), data.status)
        compare(Link.text(data.l), data.text)
        compare(Link.tooltip(data.l), data.tip)
        compare(Link.shown(data.l), data.shown)
    }
}
