import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import Tolvenbridge.Call
import Tolvenbridge.Bench 1.0

// The stream volume's pill in a real main window over the fake
// controller: when it shows, where it sits and what its glyph says.
TestCase {
    id: testCase
    name: "VolumeHud"
    when: windowShown

    property var win: null
    property var call: null
    property var hud: null

    function init() {
        failOnWarning(/.*/)
        Bench.clearStore()
        const component = Qt.createComponent("qrc:/qt/qml/Tolvenbridge/Main.qml")
        verify(component.status === Component.Ready, component.errorString())
        win = createTemporaryObject(component, testCase, {
            appVersion: "1.0", link: "", statsEvery: 0, dataFolder: "file:///tmp", systemInfo: "test" })
        verify(win !== null)
        call = Bench.findObject(win, "call")
        hud = Bench.findObject(win, "volumeHud")
        verify(hud !== null)
        call.state = CallController.InRoom
        verify(waitForRendering(win.contentItem))
    }

    function cleanup() {
        win = null
        call = null
        hud = null
    }

    function part(name) {
        const found = Bench.findObject(win, name)
        verify(found !== null, name)
        return found
    }

    function watch() {
        call.watched = { name: "Ann", peer: "p1", peerId: "p1" }
        call.watching = "p1"
    }

    function test_shownWhen_data() {
        return [
            { tag: "watching with a text", watching: true, text: "Stream sound: 50%", shown: true },
            { tag: "watching, no text", watching: true, text: "", shown: false },
            { tag: "a text, not watching", watching: false, text: "Stream muted", shown: false },
        ]
    }

    function test_shownWhen(data) {
        if (data.watching)
            watch()
        win.volumeHudText = data.text
        if (data.shown) {
            tryCompare(hud, "opacity", 1)
            verify(hud.visible)
            compare(part("volumeHudText").text, data.text)
            compare(part("volumeHudText").textFormat, Text.PlainText)
        } else {
            wait(250)
            verify(!hud.visible)
        }
    }

    function test_place_data() {
        return [
            { tag: "windowed", full: false, gap: 74 },
            { tag: "full screen", full: true, gap: 96 },
        ]
    }

    function test_place(data) {
        watch()
        if (data.full)
            win.setFullScreen(true)
        win.volumeHudText = "Stream sound: 100%"
        tryCompare(hud, "opacity", 1)
        tryVerify(() => win.height - (hud.y + hud.height) === data.gap)
        fuzzyCompare(hud.x + hud.width / 2, win.width / 2, 0.5)
        compare(hud.height, 34)
        compare(hud.radius, 17)
        compare(hud.width, part("volumeHudRow").implicitWidth + 24)
        compare(hud.z, 60)
    }

    function test_looks_data() {
        return [
            { tag: "plain", oled: false, fill: "#e0111318" },
            { tag: "oled", oled: true, fill: "#ee050507" },
        ]
    }

    function test_looks(data) {
        win.oledTheme = data.oled
        verify(Qt.colorEqual(hud.color, data.fill), String(hud.color))
        verify(Qt.colorEqual(hud.border.color, win.borderSubtle))
    }

    function test_glyph_data() {
        return [
            { tag: "0.001", volume: 0.001, glyph: "volume-x", colour: "red" },
            { tag: "0", volume: 0, glyph: "volume-x", colour: "red" },
            { tag: "0.002", volume: 0.002, glyph: "volume-2", colour: "accent" },
            { tag: "2.0", volume: 2.0, glyph: "volume-2", colour: "accent" },
        ]
    }

    function test_glyph(data) {
        watch()
        // The glyph follows the volume, not the text.
        win.volumeHudText = "Stream sound: 100%"
        call.shareVolume = data.volume
        const glyph = part("volumeHudGlyph")
        compare(glyph.glyph, data.glyph)
        const colour = data.colour === "red" ? Material.color(Material.Red) : win.accentColor
        verify(Qt.colorEqual(glyph.color, colour), String(glyph.color))
        compare(glyph.opacity, 1)
    }

    Component {
        id: shownLog
        Connections {
            property var seen: []
            function onVisibleChanged() {
                seen.push(target.visible)
            }
        }
    }

    function test_twoSteps() {
        watch()
        const fade = Bench.findObject(win, "volumeHudFade")
        verify(fade !== null)
        compare(fade.duration, 160)
        compare(fade.easing.type, Easing.Linear)
        // Two notches of the wheel over the full-screen chrome's volume.
        win.setFullScreen(true)
        const volume = part("chromeVolume")
        tryCompare(part("chrome"), "opacity", 1)
        const log = createTemporaryObject(shownLog, testCase, { target: hud })
        mouseWheel(volume, volume.width / 2, volume.height / 2, 0, -120)
        tryCompare(hud, "opacity", 1)
        wait(500)
        mouseWheel(volume, volume.width / 2, volume.height / 2, 0, -120)
        const second = Date.now()
        compare(part("volumeHudText").text, "Stream sound: 90%")
        tryCompare(hud, "visible", false, 3000)
        // The root clears the text 1300 ms after the last step, then the
        // pill fades.
        // A coarse timer, as the root's is, may fire up to 5 % early.
        verify(Date.now() - second >= 1300 * 0.95 + 160 - 20, Date.now() - second)
        // Shown once, hidden once: no gap between the two steps.
        compare(log.seen, [true, false])
    }

    function test_watchingEnds() {
        watch()
        win.volumeHudText = "Stream muted"
        tryCompare(hud, "opacity", 1)
        call.watching = ""
        // At once, without the fade.
        verify(!hud.visible)
        // Watching again before the text is cleared shows it again.
        watch()
        verify(hud.visible)
    }

    function test_mirrored() {
        win.LayoutMirroring.enabled = true
        watch()
        win.volumeHudText = "Stream muted"
        tryCompare(hud, "opacity", 1)
        fuzzyCompare(hud.x + hud.width / 2, win.width / 2, 0.5)
        verify(part("volumeHudGlyph").x > part("volumeHudText").x)
    }
}
