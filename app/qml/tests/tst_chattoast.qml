import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import Tolvenbridge.Call
import Tolvenbridge.Bench 1.0

// The full-screen chat toast in a real main window over the fake
// controller: which events it shows, for how long, and how it shows what
// peers wrote.
TestCase {
    id: testCase
    name: "ChatToast"
    when: windowShown

    property var win: null
    property var call: null
    property var toast: null

    function init() {
        failOnWarning(/.*/)
        Bench.clearStore()
        const component = Qt.createComponent("qrc:/qt/qml/Tolvenbridge/Main.qml")
        verify(component.status === Component.Ready, component.errorString())
        win = createTemporaryObject(component, testCase, {
            appVersion: "1.0", link: "", statsEvery: 0, dataFolder: "file:///tmp", systemInfo: "test" })
        verify(win !== null)
        call = Bench.findObject(win, "call")
        toast = Bench.findObject(win, "fsChatToast")
        verify(toast !== null)
        call.state = CallController.InRoom
        verify(waitForRendering(win.contentItem))
    }

    function cleanup() {
        win = null
        call = null
        toast = null
    }

    function part(name) {
        const found = Bench.findObject(win, name)
        verify(found !== null, name)
        return found
    }

    function fullScreen() {
        call.watched = { name: "Ann", peer: "p1", peerId: "p1" }
        call.watching = "p1"
        win.setFullScreen(true)
        verify(win.fullScreen)
    }

    function test_windowedIgnores_data() {
        return [
            { tag: "chat message", chat: true },
            { tag: "room activity", chat: false },
        ]
    }

    function test_windowedIgnores(data) {
        if (data.chat)
            call.incomingChatMessage("Ann", "hi")
        else
            call.roomActivity("Bo", "joined the room")
        verify(!toast.shown)
        compare(toast.senderName, "")
        compare(toast.bodyText, "")
        // Dropped, not kept for later.
        fullScreen()
        verify(!toast.visible)
    }

    function test_lasts_data() {
        return [
            { tag: "chat message", chat: true, who: "Ann", what: "hi", ms: 6000 },
            { tag: "room activity", chat: false, who: "Bo", what: "joined the room", ms: 3500 },
        ]
    }

    function test_lasts(data) {
        fullScreen()
        if (data.chat)
            call.incomingChatMessage(data.who, data.what)
        else
            call.roomActivity(data.who, data.what)
        const started = Date.now()
        verify(toast.shown)
        compare(part("toastSender").text, data.who)
        compare(part("toastBody").text, data.what)
        tryCompare(toast, "opacity", 1)
        verify(toast.visible)
        compare(part("fsToastTimer").interval, data.ms)
        tryCompare(toast, "shown", false, data.ms + 3000)
        // A coarse timer, as a QML Timer is, may fire up to 5 % early.
        verify(Date.now() - started >= data.ms * 0.95, Date.now() - started)
        tryCompare(toast, "visible", false, 1000)
        const fade = Bench.findObject(win, "toastFade")
        verify(fade !== null)
        compare(fade.duration, 200)
        compare(fade.easing.type, Easing.Linear)
    }

    function test_chatReplacesActivity() {
        fullScreen()
        call.roomActivity("Bo", "joined the room")
        wait(1000)
        call.incomingChatMessage("Ann", "hi")
        const arrived = Date.now()
        compare(toast.senderName, "Ann")
        compare(toast.bodyText, "hi")
        tryCompare(toast, "shown", false, 9000)
        // A coarse timer, as a QML Timer is, may fire up to 5 % early.
        verify(Date.now() - arrived >= 6000 * 0.95, Date.now() - arrived)
    }

    function test_backInFullScreen() {
        fullScreen()
        call.incomingChatMessage("Ann", "hi")
        tryCompare(toast, "opacity", 1)
        win.setFullScreen(false)
        // At once, the toast's own state kept.
        verify(!toast.visible)
        verify(toast.shown)
        win.setFullScreen(true)
        verify(toast.visible)
        compare(toast.bodyText, "hi")
        // After the timer fired, nothing until the next event.
        win.setFullScreen(false)
        tryCompare(toast, "shown", false, 9000)
        win.setFullScreen(true)
        wait(250)
        verify(!toast.visible)
    }

    function test_width_data() {
        return [
            { tag: "300", width: 300, toast: 272 },
            { tag: "348", width: 348, toast: 320 },
            { tag: "940", width: 940, toast: 320 },
        ]
    }

    function test_width(data) {
        // The window's own floor is 360; the toast's rule reaches below it.
        if (Qt.platform.pluginName === "offscreen")
            ignoreWarning("This plugin does not support propagateSizeHints()")
        win.minimumWidth = 200
        win.width = data.width
        tryCompare(win.contentItem, "width", data.width)
        compare(toast.width, data.toast)
        compare(toast.x + toast.width, win.width - 14)
        compare(toast.y, 14)
        compare(toast.z, 50)
    }

    function test_looks_data() {
        return [
            { tag: "plain", oled: false, fill: "#dd111214" },
            { tag: "oled", oled: true, fill: "#ee050507" },
        ]
    }

    function test_looks(data) {
        win.oledTheme = data.oled
        fullScreen()
        call.incomingChatMessage("Ann", "hi")
        verify(Qt.colorEqual(toast.color, data.fill), String(toast.color))
        verify(Qt.colorEqual(toast.border.color, win.borderSubtle))
        compare(toast.radius, 10)
        const sender = part("toastSender")
        verify(Qt.colorEqual(sender.color, win.accentColor), String(sender.color))
        verify(sender.font.bold)
        compare(sender.font.pixelSize, 12)
        compare(part("toastBody").font.pixelSize, 13)
        compare(toast.height, part("fsToastCol").implicitHeight + 14)
    }

    function test_mirrored() {
        win.LayoutMirroring.enabled = true
        compare(toast.x, 14)
        compare(toast.y, 14)
    }

    // What peers wrote shows as written: no markup, nothing fetched, and
    // a long text stops at three lines.
    function test_peersWords() {
        const listener = Bench.listener()
        const sender = "<b>Ann</b><img src=\"http://" + listener.address + "/a.png\">"
        const body = "<i>x</i><img src=\"http://" + listener.address + "/b.png\"> " + "word ".repeat(2000)
        fullScreen()
        call.incomingChatMessage(sender, body)
        tryCompare(toast, "opacity", 1)
        const senderLabel = part("toastSender")
        const bodyLabel = part("toastBody")
        compare(senderLabel.text, sender)
        compare(senderLabel.textFormat, Text.PlainText)
        compare(bodyLabel.textFormat, Text.PlainText)
        compare(bodyLabel.lineCount, 3)
        verify(bodyLabel.truncated)
        verify(toast.height < 100, toast.height)
        // One word of 10,000 letters wraps inside itself.
        call.incomingChatMessage("Bo", "w".repeat(10000))
        compare(bodyLabel.lineCount, 3)
        verify(bodyLabel.truncated)
        verify(toast.width <= 320)
        wait(700)
        compare(listener.connections, 0)
    }
}
