import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import Tolvenbridge.Call
import Tolvenbridge.Bench 1.0
import "qrc:/qt/qml/Tolvenbridge/main"

// The small components the main window's areas share, each placed in a
// real main window with its controller, as the areas place them.
TestCase {
    id: testCase
    name: "Bits"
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
    }

    function cleanup() {
        win = null
        call = null
    }

    function place(component, properties) {
        const initial = { root: win, x: 20, y: 20 }
        if (component === shareVolume || component === linkBadge)
            initial.call = call
        if (component === linkBadge)
            initial.stats = Bench.findObject(win, "stats")
        for (const key in properties)
            initial[key] = properties[key]
        const made = createTemporaryObject(component, win.contentItem, initial)
        verify(made !== null)
        return made
    }

    function part(made, name) {
        const found = Bench.findObject(made, name)
        verify(found !== null, name)
        return found
    }

    Component { id: signalSpy; SignalSpy {} }
    Component { id: callButton; Bits.CallButton { z: 200; iconName: "copy" } }
    Component { id: shareVolume; Bits.ShareVolume { z: 200; width: 300 } }
    Component { id: linkBadge; Bits.LinkBadge { z: 200 } }
    Component { id: glyph; Bits.Glyph { } }
    Component { id: roundedInput; Bits.RoundedInput { z: 200; width: 200; placeholderText: "Your name" } }
    Component { id: plainLabel; Bits.PlainLabel { width: 300 } }
    Component { id: duckGlowLogo; Bits.DuckGlowLogo { } }
    Component {
        id: wheelCatcher
        MouseArea {
            property int wheels: 0
            z: 150
            anchors.fill: parent
            onWheel: wheel => ++wheels
        }
    }

    function test_count_data() {
        return [
            { tag: "99", count: 99, shown: true, text: "99" },
            { tag: "100", count: 100, shown: true, text: "99+" },
            { tag: "1", count: 1, shown: true, text: "1" },
            { tag: "0", count: 0, shown: false },
            { tag: "-1", count: -1, shown: false },
        ]
    }

    function test_count(data) {
        const button = place(callButton, { count: data.count })
        const badge = part(button, "countBadge")
        compare(badge.visible, data.shown)
        if (data.shown) {
            compare(badge.children[0].text, data.text)
            verify(badge.width >= 16)
        }
    }

    function test_dot_data() {
        return [
            { tag: "transparent", dot: "transparent", shown: false },
            { tag: "grey", dot: "#808080", shown: true },
            { tag: "green", dot: "#4caf50", shown: true },
        ]
    }

    function test_dot(data) {
        const button = place(callButton, { dot: data.dot })
        const dot = part(button, "statusDot")
        compare(dot.visible, data.shown)
        compare(dot.width, 12)
        verify(Qt.colorEqual(dot.border.color, win.color))
    }

    function test_tip_data() {
        return [
            { tag: "empty", tip: "", shown: false },
            { tag: "text", tip: "Mute", shown: true },
            { tag: "markup stays text", tip: "<b>poor</b>", shown: true },
        ]
    }

    function test_tip(data) {
        const button = place(callButton, { tip: data.tip })
        const tip = part(button, "callTip")
        mouseMove(button, button.width / 2, button.height / 2)
        tryCompare(button, "hovered", true)
        if (data.shown) {
            tryCompare(tip, "opened", true)
            compare(tip.contentItem.text, data.tip)
            compare(tip.contentItem.textFormat, Text.PlainText)
        } else {
            wait(500)
            verify(!tip.visible)
        }
        compare(tip.delay, 300)
    }

    function test_alarm_data() {
        return [
            { tag: "alarm", alarm: true },
            { tag: "plain", alarm: false },
        ]
    }

    function test_alarm(data) {
        const button = place(callButton, { alarm: data.alarm })
        compare(Qt.colorEqual(button.Material.background, Material.color(Material.Red, Material.Shade700)),
                data.alarm)
        compare(button.width, 42)
    }

    function test_wheel_data() {
        return [
            { tag: "no vertical turn", volume: 1.0, dx: 120, dy: 0, result: 1.0, passedOn: true },
            { tag: "up at 2.0", volume: 2.0, dx: 0, dy: 120, result: 2.0, passedOn: false },
            { tag: "down from 0.03", volume: 0.03, dx: 0, dy: -120, result: 0, passedOn: false },
            { tag: "a small turn up is a whole step", volume: 0.5, dx: 0, dy: 15, result: 0.55, passedOn: false },
        ]
    }

    function test_wheel(data) {
        const catcher = createTemporaryObject(wheelCatcher, win.contentItem)
        const strip = place(shareVolume, {})
        call.shareVolume = data.volume
        verify(waitForRendering(win.contentItem))
        mouseWheel(strip, strip.width / 2, strip.height / 2, data.dx, data.dy)
        fuzzyCompare(call.shareVolume, data.result, 1e-9)
        compare(catcher.wheels, data.passedOn ? 1 : 0)
    }

    function test_muteLook_data() {
        return [
            { tag: "0.001 is muted", volume: 0.001, icon: "volume-x", text: "Unmute stream", percent: "0%" },
            { tag: "0", volume: 0, icon: "volume-x", text: "Unmute stream", percent: "0%" },
            { tag: "0.5", volume: 0.5, icon: "volume-2", text: "Mute stream", percent: "50%" },
            { tag: "2.0", volume: 2.0, icon: "volume-2", text: "Mute stream", percent: "200%" },
        ]
    }

    function test_muteLook(data) {
        const strip = place(shareVolume, {})
        call.shareVolume = data.volume
        const mute = part(strip, "muteButton")
        verify(String(mute.icon.source).endsWith("/icons/" + data.icon + ".svg"), String(mute.icon.source))
        compare(mute.text, data.text)
        compare(part(strip, "percent").text, data.percent)
    }

    function test_muteClick() {
        const strip = place(shareVolume, {})
        call.shareVolume = 0.4
        mouseClick(part(strip, "muteButton"))
        compare(call.shareVolume, 0)
        compare(win.lastShareVolume, 0.4)
        mouseClick(part(strip, "muteButton"))
        compare(call.shareVolume, 0.4)
    }

    function test_sliderKeepsLastAudible() {
        const strip = place(shareVolume, {})
        call.shareVolume = 1.0
        win.lastShareVolume = 0.7
        const slider = part(strip, "volumeSlider")
        verify(waitForRendering(win.contentItem))
        // Dragged to its left end.
        mousePress(slider, slider.leftPadding + slider.visualPosition * slider.availableWidth, slider.height / 2)
        mouseMove(slider, -50, slider.height / 2)
        mouseRelease(slider, -50, slider.height / 2)
        compare(call.shareVolume, 0)
        compare(win.lastShareVolume, 0.7)
        // No HUD for the slider.
        compare(win.volumeHudText, "")
    }

    function test_duckLooks_data() {
        return [
            { tag: "acting", ducking: true, active: true, fill: Qt.rgba(0.18, 0.84, 0.45, 0.28), border: "#2fd573",
              tip: "Audio Ducking ON: lowers stream sound when someone talks" },
            { tag: "on", ducking: true, active: false, fill: "accent", border: "accent",
              tip: "Audio Ducking ON: lowers stream sound when someone talks" },
            { tag: "off", ducking: false, active: false, fill: "transparent", border: "subtle",
              tip: "Audio Ducking OFF: click to auto-lower stream sound on speech" },
        ]
    }

    function test_duckLooks(data) {
        const strip = place(shareVolume, {})
        call.audioDucking = data.ducking
        call.duckingActive = data.active
        const duck = part(strip, "duckButton")
        const look = part(strip, "duckLook")
        const fill = data.fill === "accent" ? Qt.alpha(win.accentColor, 0.24) : data.fill
        const border = data.border === "accent" ? win.accentColor
                     : data.border === "subtle" ? win.borderSubtle : data.border
        verify(Qt.colorEqual(look.color, fill), String(look.color))
        verify(Qt.colorEqual(look.border.color, border), String(look.border.color))
        compare(duck.checked, data.ducking)
        compare(duck.ToolTip.text, data.tip)
        // Toggling writes the controller's switch.
        mouseClick(duck)
        compare(call.audioDucking, !data.ducking)
    }

    function test_glyph_data() {
        return [
            { tag: "empty", glyph: "", status: Image.Null },
            { tag: "paperclip", glyph: "paperclip", status: Image.Ready },
        ]
    }

    function test_glyph(data) {
        const made = createTemporaryObject(glyph, win.contentItem, { glyph: data.glyph })
        tryCompare(made, "status", data.status)
        compare(made.sourceSize.width, 15)
    }

    function test_placeholder() {
        const input = place(roundedInput, {})
        const placeholder = part(input, "placeholder")
        const edited = signalSpy.createObject(testCase, { target: input, signalName: "textEdited" })
        input.input.forceActiveFocus()
        verify(input.input.activeFocus)
        verify(placeholder.visible)
        compare(input.border.width, 1.5)
        keyClick(Qt.Key_A)
        verify(!placeholder.visible)
        compare(input.text, "a")
        compare(edited.count, 1)
        // Set from outside: no edit of the user's.
        input.text = ""
        verify(placeholder.visible)
        compare(edited.count, 1)
        input.maximumLength = 3
        compare(input.input.maximumLength, 3)
    }

    function test_linkBadge_data() {
        return [
            { tag: "p2p 59 ms 1 %", route: "p2p", ping: 59, loss: 1, online: true, server: "s:1", serverPing: 20,
              colour: Material.Green, text: "P2P · 59 ms · 1%", live: true },
            { tag: "60 ms 0 %", route: "p2p", ping: 60, loss: 0, online: true, server: "s:1", serverPing: 20,
              colour: Material.Amber, text: "P2P · 60 ms", live: true },
            { tag: "route, ping -1", route: "relay", ping: -1, loss: 0, online: true, server: "s:1", serverPing: 20,
              colour: Material.Green, text: "VPS · 20 ms", live: false },
            { tag: "server 120 ms", route: "", ping: -1, loss: 0, online: true, server: "s:1", serverPing: 120,
              colour: Material.Amber, text: "VPS · 120 ms", live: false },
            { tag: "server spaces", route: "", ping: -1, loss: 0, online: false, server: "  ", serverPing: 0,
              hidden: true },
        ]
    }

    function test_linkBadge(data) {
        call.callRoute = data.route
        call.callPingMs = data.ping
        call.callLossPct = data.loss
        call.serverOnline = data.online
        call.serverPingMs = data.serverPing
        call.server = data.server
        const badge = place(linkBadge, {})
        if (data.hidden) {
            verify(!badge.visible)
            return
        }
        verify(badge.visible)
        compare(part(badge, "linkText").text, data.text)
        verify(Qt.colorEqual(badge.statusColor, Material.color(data.colour)))
        const border = data.live ? Qt.alpha(badge.statusColor, 0.55) : win.borderSubtle
        verify(Qt.colorEqual(badge.border.color, border), String(badge.border.color))
        compare(badge.height, 26)
        compare(badge.width, part(badge, "linkText").parent.implicitWidth + 16)
    }

    function test_linkBadgeTipAndTap() {
        call.server = "s:1"
        call.serverOnline = true
        const badge = place(linkBadge, {})
        const tip = part(badge, "linkTip")
        const stats = Bench.findObject(win, "stats")
        mouseMove(badge, badge.width / 2, badge.height / 2)
        tryCompare(tip, "opened", true)
        compare(tip.contentItem.text, "Ping to VPS server (waiting for peer) · Click for stats")
        verify(!stats.shown)
        mouseClick(badge)
        verify(stats.shown)
        mouseClick(badge)
        verify(!stats.shown)
    }

    function test_plainLabelFetchesNothing() {
        const listener = Bench.listener()
        const label = createTemporaryObject(plainLabel, win.contentItem, {
            text: "<b>x</b><img src=\"http://" + listener.address + "/a.png\">" })
        verify(waitForRendering(win.contentItem))
        compare(label.textFormat, Text.PlainText)
        verify(label.implicitWidth > 100)
        wait(700)
        compare(listener.connections, 0)
    }

    function test_duckGlowLogo_data() {
        return [
            { tag: "running", running: true },
            { tag: "still", running: false },
        ]
    }

    function test_duckGlowLogo(data) {
        const logo = place(duckGlowLogo, { running: data.running, logoSize: 100 })
        compare(logo.width, 100)
        compare(part(logo, "logo").running, data.running)
    }
}
