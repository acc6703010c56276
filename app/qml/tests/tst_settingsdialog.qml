import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Window
import QtTest
import Tolvenbridge 1.0
import Tolvenbridge.Call 1.0
import Tolvenbridge.Language 1.0
import Tolvenbridge.Bench 1.0

// The settings dialog over the fake controller and the real Language: its
// frame, every page's controls and what they write, and names from devices,
// programs and servers shown as plain text.
TestCase {
    id: testCase
    name: "SettingsDialog"
    when: windowShown

    Component {
        id: windowComponent
        Window {
            id: win
            property alias dialog: dialog
            property alias call: call
            property bool trayAvailable: true
            property bool minimizedKnown: true
            property bool oledTheme: false
            property string accentKey: "teal"
            readonly property color accentColor: dialog.accentPalette.find(a => a.key === accentKey) !== undefined
                ? dialog.accentPalette.find(a => a.key === accentKey).color : "#14b8a6"
            readonly property color bgMain: oledTheme ? "#000000" : "#16181d"
            width: 1000
            height: 700
            visible: true
            CallController { id: call }
            SettingsDialog {
                id: dialog
                call: call
                trayAvailable: win.trayAvailable
                minimizedKnown: win.minimizedKnown
                appVersion: "1.18"
                systemInfo: "Debian 12 \u00b7 x86_64"
                dataFolder: "file:///tmp/tolvenbridge-data"
                oledTheme: win.oledTheme
                accentKey: win.accentKey
                onOledThemeChanged: win.oledTheme = oledTheme
                onAccentKeyChanged: win.accentKey = accentKey
            }
        }
    }

    function init() {
        failOnWarning(/.*/)
        Bench.clearOpenedUrls()
    }

    function cleanup() {
        Language.chosen = ""
    }

    function make(properties) {
        const win = createTemporaryObject(windowComponent, testCase, properties || {})
        verify(win !== null)
        verify(waitForRendering(win.contentItem))
        return win
    }

    function openIn(properties) {
        const win = make(properties)
        win.dialog.open()
        tryCompare(win.dialog, "opened", true)
        return win
    }

    function openOn(section, properties) {
        const win = openIn(properties)
        win.dialog.section = section
        return win
    }

    // Also among the items a Repeater made, which have no QObject parent.
    function part(root, name) {
        let found = Bench.findObject(root, name)
        if (found === null)
            found = itemNamed(root.contentItem ? root.contentItem : root, name)
        verify(found !== null, name)
        return found
    }

    function itemNamed(item, name) {
        if (!item || !item.children)
            return null
        if (item.objectName === name)
            return item
        for (let i = 0; i < item.children.length; ++i) {
            const found = itemNamed(item.children[i], name)
            if (found !== null)
                return found
        }
        return null
    }

    function methods(call, name) {
        return Bench.calls(call).filter(c => c.method === name).map(c => c.args)
    }

    // Scrolls item's page so that item shows.
    function reveal(item) {
        let view = item.parent
        while (view && (view.contentY === undefined || view.contentHeight === undefined))
            view = view.parent
        if (view) {
            const at = item.mapToItem(view.contentItem, 0, 0)
            view.contentY = Math.max(0, Math.min(at.y - 10, view.contentHeight - view.height))
        }
    }

    function click(item) {
        reveal(item)
        mouseClick(item)
    }

    // Picks entry index of box through its popup, as the user does.
    function pick(box, index) {
        reveal(box)
        box.popup.open()
        tryCompare(box.popup, "opened", true)
        const view = box.popup.contentItem
        view.positionViewAtIndex(index, ListView.Contain)
        const item = view.itemAtIndex(index)
        verify(item !== null, "entry " + index)
        mouseClick(item)
        tryCompare(box.popup, "visible", false)
    }

    function names(box) {
        return box.model.map(e => e[box.textRole])
    }

    function spy(target, signalName) {
        return createTemporaryObject(signalSpy, testCase, { target: target, signalName: signalName })
    }

    Component {
        id: signalSpy
        SignalSpy {}
    }

    // Frame

    function test_size_data() {
        return [
            { tag: "537: tabs", width: 537, height: 600, dialogWidth: 519, dialogHeight: 580, narrow: true },
            { tag: "538: list", width: 538, height: 700, dialogWidth: 520, dialogHeight: 520, narrow: false },
            { tag: "538 low", width: 538, height: 500, dialogWidth: 520, dialogHeight: 464, narrow: false },
            { tag: "700", width: 700, height: 700, dialogWidth: 620, dialogHeight: 520, narrow: false },
            { tag: "1000", width: 1000, height: 700, dialogWidth: 620, dialogHeight: 520, narrow: false },
        ]
    }

    function test_size(data) {
        const win = openIn({ width: data.width, height: data.height })
        compare(win.dialog.width, data.dialogWidth)
        compare(win.dialog.height, data.dialogHeight)
        compare(win.dialog.narrow, data.narrow)
        compare(part(win.dialog, "tabs").visible, data.narrow)
        compare(part(win.dialog, "sectionList").visible, !data.narrow)
        verify(win.dialog.modal)
        fuzzyCompare(win.dialog.x, (data.width - data.dialogWidth) / 2, 0.5)
    }

    function test_sections() {
        const win = openIn()
        compare(win.dialog.sections, ["Devices", "Sharing", "Network", "Appearance", "Language", "Window", "About"])
        compare(win.dialog.sectionIcons, ["headphones", "screen-share", "globe", "user", "languages", "app-window",
                                          "info"])
        const list = part(win.dialog, "sectionList")
        for (let i = 0; i < 7; ++i) {
            const row = list.itemAtIndex(i)
            compare(row.text, win.dialog.sections[i])
            compare(String(row.icon.source), "qrc:/qt/qml/Tolvenbridge/icons/" + win.dialog.sectionIcons[i] + ".svg")
            verify(Bench.readFrames(row.icon.source).width > 0, "icon " + win.dialog.sectionIcons[i])
        }
    }

    function test_choosing_section_data() {
        return [
            { tag: "list", width: 1000, section: 4 },
            { tag: "tabs", width: 500, section: 2 },
        ]
    }

    function test_choosing_section(data) {
        const win = openIn({ width: data.width })
        const pages = part(win.dialog, "pages")
        if (data.width < 538) {
            const tabs = part(win.dialog, "tabs")
            const tab = tabs.itemAt(data.section)
            tabs.contentItem.positionViewAtIndex(data.section, ListView.Contain)
            click(tab)
            compare(tabs.currentIndex, data.section)
        } else {
            const list = part(win.dialog, "sectionList")
            click(list.itemAtIndex(data.section))
            compare(list.currentIndex, data.section)
        }
        compare(win.dialog.section, data.section)
        compare(pages.currentIndex, data.section)
        // Reopened on the section shown last.
        win.dialog.close()
        tryCompare(win.dialog, "visible", false)
        win.dialog.open()
        tryCompare(win.dialog, "opened", true)
        compare(win.dialog.section, data.section)
        compare(pages.currentIndex, data.section)
    }

    function test_show_and_hide() {
        const win = make()
        win.dialog.open()
        compare(Bench.calls(win.call).map(c => c.method), ["listDevices", "listAudioApps"])
        tryCompare(win.dialog, "opened", true)
        Bench.clearCalls(win.call)
        click(part(win.dialog, "closeButton"))
        tryCompare(win.dialog, "visible", false)
        compare(Bench.calls(win.call).map(c => c.method), ["stopMicTest"])
    }

    function test_background_follows_palette() {
        const win = openIn()
        win.dialog.bgSurface = "#123456"
        compare(part(win.dialog, "settingsBackground").color, Qt.color("#123456"))
    }

    // Devices

    function test_device_boxes_data() {
        return [
            { tag: "microphone", choice: "microphoneChoice", list: "microphoneDevices", chosen: "microphoneDevice",
              first: "System default" },
            { tag: "speaker", choice: "speakerChoice", list: "speakerDevices", chosen: "speakerDevice",
              first: "System default" },
            { tag: "camera", choice: "cameraChoice", list: "cameraDevices", chosen: "cameraDevice",
              first: "The first there is" },
        ]
    }

    function test_device_boxes(data) {
        const win = openIn()
        const box = part(part(win.dialog, data.choice), "deviceBox")
        compare(names(box), [data.first])
        win.call[data.list] = [{ id: "a", name: "Alpha", missing: false }, { id: "b", name: "Beta", missing: false },
                               { id: "gone", name: "Old one", missing: true }]
        win.call[data.chosen] = "gone"
        compare(names(box), [data.first, "Alpha", "Beta", "Old one (not connected)"])
        compare(box.currentIndex, 3)
        const written = spy(win.call, data.chosen + "Changed")
        // A new list keeps the choice and writes nothing.
        win.call[data.list] = [{ id: "b", name: "Beta", missing: false }]
        compare(box.currentIndex, 0)
        compare(win.call[data.chosen], "gone")
        compare(written.count, 0)
        win.call[data.list] = [{ id: "a", name: "Alpha", missing: false }, { id: "b", name: "Beta", missing: false }]
        win.call[data.chosen] = "b"
        compare(box.currentIndex, 2)
        written.clear()
        pick(box, 1)
        compare(win.call[data.chosen], "a")
        pick(box, 0)
        compare(win.call[data.chosen], "")
        compare(written.count, 2)
        compare(box.currentIndex, 0)
        // Set from elsewhere after a pick: the box follows.
        win.call[data.chosen] = "b"
        compare(box.currentIndex, 2)
    }

    function test_look_again() {
        const win = openIn()
        Bench.clearCalls(win.call)
        click(part(win.dialog, "lookAgain"))
        compare(methods(win.call, "listDevices"), [[]])
    }

    // Fault: names from devices and other programs' windows in a popup:
    // markup in one crashes Qt 6.4 unless it is shown as plain text.
    function test_names_stay_plain_data() {
        const devices = [{ id: "1", name: "<img src=\"x.png\">", missing: false },
                         { id: "2", name: "<b>mic</b>", missing: false }]
        return [
            { tag: "microphone", section: 0, choice: "microphoneChoice", list: "microphoneDevices", rows: devices },
            { tag: "speaker", section: 0, choice: "speakerChoice", list: "speakerDevices", rows: devices },
            { tag: "camera", section: 0, choice: "cameraChoice", list: "cameraDevices", rows: devices },
            { tag: "application", section: 1, box: "appBox", list: "audioApps",
              rows: [{ pid: 7, name: "<img src=\"x.png\">" }, { pid: 8, name: "<b>mic</b>" }] },
        ]
    }

    function test_names_stay_plain(data) {
        const w = openOn(data.section)
        w.call[data.list] = data.rows
        const box = data.choice ? part(part(w.dialog, data.choice), "deviceBox") : part(w.dialog, data.box)
        box.popup.open()
        tryCompare(box.popup, "opened", true)
        const view = box.popup.contentItem
        tryVerify(() => view.itemAtIndex(2) !== null, 3000, "the entries are made")
        // Drawn too: the crash came as the entries were drawn or made.
        wait(50)
        for (const index of [1, 2]) {
            const label = view.itemAtIndex(index).contentItem
            compare(label.text, data.rows[index - 1].name)
            compare(label.textFormat, Text.PlainText)
        }
        box.popup.close()
        tryCompare(box.popup, "visible", false)
    }

    function test_processing_boxes_data() {
        return ["audioDucking", "noiseSuppression", "echoCancellation", "gainControl", "voiceLowLatency",
                "soundEffects"].map(key => ({ tag: key, key: key }))
    }

    function test_processing_boxes(data) {
        const w = openIn()
        const box = part(w.dialog, data.key + "Box")
        w.call[data.key] = false
        compare(box.checked, false)
        box.toggle()
        box.toggled()
        compare(w.call[data.key], true)
        w.call[data.key] = false
        compare(box.checked, false)
    }

    function test_gate_data() {
        return [
            { tag: "0", gate: 0, text: "Off", marker: false },
            { tag: "0.02", gate: 0.02, text: "2%", marker: true },
            { tag: "1", gate: 1, text: "100%", marker: true },
        ]
    }

    function test_gate(data) {
        const w = openIn()
        w.call.noiseGate = data.gate
        compare(part(w.dialog, "gateText").text, data.text)
        const marker = part(w.dialog, "gateMarker")
        const track = part(w.dialog, "levelTrack")
        compare(marker.visible, data.marker)
        if (data.marker)
            fuzzyCompare(marker.x, track.width * data.gate - 1, 0.001)
        if (data.gate === 1)
            fuzzyCompare(marker.x + marker.width, track.width + 1, 0.001)
    }

    function test_gate_slider_writes() {
        const w = openIn()
        const slider = part(w.dialog, "gateSlider")
        click(slider, slider.leftPadding + slider.availableWidth * 0.5, slider.height / 2)
        fuzzyCompare(w.call.noiseGate, 0.5, 0.021)
    }

    function test_level_data() {
        return [
            { tag: "above the track", level: 1.5, gate: 0.5, full: true, green: true },
            { tag: "equal to the gate", level: 0.3, gate: 0.3, green: true },
            { tag: "below the gate", level: 0.2, gate: 0.3, green: false },
        ]
    }

    function test_level(data) {
        const w = openIn()
        w.call.noiseGate = data.gate
        w.call.micLevel = data.level
        const bar = part(w.dialog, "levelBar")
        const track = part(w.dialog, "levelTrack")
        verify(track.width > 0)
        if (data.full)
            compare(bar.width, track.width)
        else
            fuzzyCompare(bar.width, track.width * data.level, 0.001)
        compare(bar.color, data.green ? w.dialog.Material.color(Material.Green) : w.dialog.Material.color(Material.Amber))
    }

    function test_mic_test_button_data() {
        return [
            { tag: "idle", state: CallController.Idle, testing: false, enabled: true, text: "Test microphone" },
            { tag: "joining", state: CallController.Joining, testing: false, enabled: false, text: "Test microphone" },
            { tag: "in a room", state: CallController.InRoom, testing: false, enabled: false, text: "Test microphone" },
            { tag: "in a room, testing", state: CallController.InRoom, testing: true, enabled: true, text: "Stop test" },
        ]
    }

    function test_mic_test_button(data) {
        const w = openIn()
        w.call.state = data.state
        w.call.testingMic = data.testing
        const button = part(w.dialog, "micTest")
        compare(button.enabled, data.enabled)
        compare(button.text, data.text)
        if (!data.enabled)
            return
        Bench.clearCalls(w.call)
        click(button)
        compare(methods(w.call, "toggleMicTest"), [[]])
    }

    function test_push_to_talk() {
        const w = openIn()
        w.call.pushToTalk = false
        w.call.pttKey = "x"
        const keys = part(w.dialog, "pttKeyBox")
        compare(keys.enabled, false)
        compare(keys.currentText, "Right Alt")
        compare(w.call.pttKey, "x")
        w.call.pttKey = "caps"
        compare(keys.currentText, "Caps Lock")
        const box = part(w.dialog, "pushToTalkBox")
        box.toggle()
        box.toggled()
        compare(w.call.pushToTalk, true)
        compare(keys.enabled, true)
        pick(keys, 4)
        compare(w.call.pttKey, "xbutton1")
        compare(keys.currentText, "Mouse side button 1")
        verify(part(w.dialog, "hotkeyNote").visible)
    }

    // Sharing

    function test_share_cursor() {
        const w = openOn(1)
        const box = part(w.dialog, "shareCursorBox")
        w.call.shareCursor = true
        verify(box.checked)
        box.toggle()
        box.toggled()
        compare(w.call.shareCursor, false)
    }

    function test_applications() {
        const w = openOn(1)
        verify(part(w.dialog, "appAudioBlock").visible)
        const box = part(w.dialog, "appBox")
        compare(names(box), ["All applications"])
        w.call.audioApps = [{ pid: 11, name: "Player" }, { pid: 12, name: "Game" }]
        compare(names(box), ["All applications", "Player", "Game"])
        pick(box, 2)
        compare(w.call.shareAudioPid, 12)
        compare(box.currentText, "Game")
        // The controller drops a process that is gone.
        w.call.audioApps = [{ pid: 11, name: "Player" }]
        w.call.shareAudioPid = 0
        compare(box.currentText, "All applications")
        Bench.clearCalls(w.call)
        click(part(w.dialog, "refreshApps"))
        compare(methods(w.call, "listAudioApps"), [[]])
    }

    function test_quality_picks_data() {
        return [
            { tag: "1440p", key: "shareSize", index: 2, value: "1440" },
            { tag: "60 frames", key: "shareFrameRate", start: 30, index: 0, value: 60 },
            { tag: "800 ms", key: "shareLatencyMs", index: 3, value: 800 },
            { tag: "12 Mbit/s", key: "shareBitrateMbps", index: 4, value: 12 },
            { tag: "H.264", key: "shareCodec", index: 2, value: "h264" },
        ]
    }

    function test_quality_picks(data) {
        const w = openOn(1)
        if (data.start !== undefined)
            w.call[data.key] = data.start
        const box = part(w.dialog, data.key + "Box")
        pick(box, data.index)
        verify(w.call[data.key] === data.value, data.key + " = " + JSON.stringify(w.call[data.key]))
        compare(box.currentIndex, data.index)
    }

    function test_quality_unknown_data() {
        return [
            { tag: "size 2160", key: "shareSize", value: "2160", first: "Automatic" },
            { tag: "size as a number", key: "shareSize", value: "1440 ", first: "Automatic" },
            { tag: "45 frames", key: "shareFrameRate", value: 45, first: "60 frames a second" },
            { tag: "300 ms", key: "shareLatencyMs", value: 300, first: "Ultra-low latency (120 ms — P2P / fast network)" },
            { tag: "5 Mbit/s", key: "shareBitrateMbps", value: 5, first: "2 Mbit/s (mobile / saver)" },
            { tag: "vp9", key: "shareCodec", value: "vp9", first: "Automatic (AV1)" },
        ]
    }

    function test_quality_unknown(data) {
        const w = openOn(1)
        const box = part(w.dialog, data.key + "Box")
        const written = spy(w.call, data.key + "Changed")
        w.call[data.key] = data.value
        compare(written.count, 1)
        compare(box.currentIndex, 0)
        compare(box.currentText, data.first)
        compare(w.call[data.key], data.value)
        compare(written.count, 1)
    }

    // Network

    function test_server_field() {
        const w = openOn(2)
        w.call.server = "example.org:4000"
        const field = part(w.dialog, "serverField")
        compare(field.text, "example.org:4000")
        field.forceActiveFocus()
        field.selectAll()
        keyClick(Qt.Key_Delete)
        compare(w.call.server, "")
        keyClick(Qt.Key_A)
        compare(w.call.server, "a")
        keyClick(Qt.Key_B)
        compare(w.call.server, "ab")
    }

    function test_server_set_data() {
        return [
            { tag: "empty", server: "", set: false },
            { tag: "spaces", server: "  ", set: false },
            { tag: "a host", server: "vps.example.org", set: true },
        ]
    }

    function test_server_set(data) {
        const w = openOn(2)
        w.call.server = data.server
        compare(part(w.dialog, "forceServerBox").enabled, data.set)
        compare(part(w.dialog, "testServer").enabled, data.set)
        compare(part(w.dialog, "checkUpdates").enabled, data.set)
        if (!data.set)
            return
        Bench.clearCalls(w.call)
        click(part(w.dialog, "testServer"))
        click(part(w.dialog, "checkUpdates"))
        compare(Bench.calls(w.call).map(c => [c.method, c.args]), [["testServer", []], ["checkUpdates", [true]]])
        const force = part(w.dialog, "forceServerBox")
        force.toggle()
        force.toggled()
        compare(w.call.forceServer, true)
    }

    function test_status_labels() {
        const w = openOn(2)
        const server = part(w.dialog, "serverStatus")
        const update = part(w.dialog, "updateStatus")
        verify(!server.visible)
        verify(!update.visible)
        w.call.serverStatus = "Reachable"
        w.call.updateStatus = "Up to date"
        verify(server.visible)
        verify(update.visible)
    }

    // Fault: the controller's status words can carry what a server sent.
    function test_status_plain() {
        const w = openOn(2)
        const listener = Bench.listener()
        const markup = "<b>x</b><img src=\"http://" + listener.address + "/a.png\">"
        w.call.serverStatus = markup
        w.call.updateStatus = markup
        for (const name of ["serverStatus", "updateStatus"]) {
            const label = part(w.dialog, name)
            compare(label.textFormat, Text.PlainText)
            compare(label.text, markup)
        }
        wait(700)
        compare(listener.connections, 0)
    }

    function test_updating() {
        const w = openOn(2)
        w.call.server = "vps.example.org"
        const button = part(w.dialog, "updateButton")
        const bar = part(w.dialog, "updateProgress")
        compare(button.visible, false)
        w.call.updateUrl = "https://vps.example.org/tolvenbridge.tar"
        verify(button.visible)
        compare(button.text, "Update")
        verify(button.enabled)
        verify(!bar.visible)
        Bench.clearCalls(w.call)
        click(button)
        compare(methods(w.call, "installUpdate"), [[]])
        w.call.updating = true
        w.call.updateProgress = 0.424
        compare(button.text, "42%")
        verify(!button.enabled)
        verify(bar.visible)
        fuzzyCompare(bar.value, 0.424, 0.0001)
        verify(!part(w.dialog, "checkUpdates").enabled)
        w.call.updateUrl = ""
        verify(!button.visible)
    }

    // Appearance

    function test_name_field() {
        const w = openOn(3)
        w.call.name = "Ann"
        const field = part(w.dialog, "nameField")
        compare(field.text, "Ann")
        field.forceActiveFocus()
        field.cursorPosition = field.length
        keyClick(Qt.Key_B)
        compare(w.call.name, "Annb")
        field.selectAll()
        for (let i = 0; i < 40; ++i)
            keyClick(Qt.Key_X)
        compare(field.length, 32)
        compare(w.call.name, "x".repeat(32))
        // Markup and odd letters reach the controller unchanged.
        field.clear()
        field.insert(0, "<b>é</b>")
        field.textEdited()
        compare(w.call.name, "<b>é</b>")
    }

    function test_avatar() {
        const w = openOn(3)
        const remove = part(w.dialog, "removeAvatar")
        verify(!remove.visible)
        w.call.avatarUrl = Bench.fixturePicture("avatar.png", 8, 8, "blue")
        verify(remove.visible)
        Bench.clearCalls(w.call)
        click(remove)
        compare(methods(w.call, "clearAvatar"), [[]])
        const files = part(w.dialog, "avatarFileDialog")
        compare(files.fileMode, 0)
        compare(files.nameFilters, ["Images (*.png *.jpg *.jpeg *.webp *.bmp)"])
        const picture = Bench.fixturePicture("me.png", 8, 8, "red")
        files.selectedFile = picture
        files.accepted()
        compare(methods(w.call, "setAvatarFile"), [[picture]])
    }

    function test_oled() {
        const w = openOn(3)
        const box = part(w.dialog, "oledBox")
        verify(!box.checked)
        box.toggle()
        box.toggled()
        compare(w.oledTheme, true)
        compare(w.bgMain, Qt.color("#000000"))
    }

    function test_accent_data() {
        return [
            { tag: "rose", key: "rose", marked: "rose", colour: "#f43f5e" },
            { tag: "unknown", key: "plaid", marked: "" },
        ]
    }

    function test_accent(data) {
        const w = openOn(3)
        if (data.key === "rose")
            click(part(w.dialog, "swatch_rose"))
        else
            w.dialog.accentKey = data.key
        compare(w.accentKey, data.key)
        for (const accent of w.dialog.accentPalette) {
            const swatch = part(w.dialog, "swatch_" + accent.key)
            const marked = accent.key === data.marked
            compare(swatch.border.width, marked ? 3 : 1, accent.key)
            if (marked)
                compare(swatch.border.color, Qt.color("white"))
            compare(part(swatch, "check").visible, marked, accent.key)
            compare(part(swatch, "check").text, "✓")
        }
        if (data.colour)
            compare(w.accentColor, Qt.color(data.colour))
    }

    // The main window's own instance: its theme and accent follow the
    // dialog's choice at once, and the dialog its palette.
    function test_main_window_theme() {
        const component = Qt.createComponent("qrc:/qt/qml/Tolvenbridge/Main.qml")
        verify(component.status === Component.Ready, component.errorString())
        const main = createTemporaryObject(component, testCase, { appVersion: "1.18", link: "", statsEvery: 0,
                                                                  dataFolder: "file:///tmp", systemInfo: "test" })
        verify(main !== null)
        verify(waitForRendering(main.contentItem))
        const dialog = part(main, "settingsDialog")
        compare(dialog.trayAvailable, false)
        compare(dialog.minimizedKnown, true)
        compare(dialog.appVersion, "1.18")
        dialog.open()
        tryCompare(dialog, "opened", true)
        dialog.section = 3
        click(part(dialog, "oledBox"))
        compare(main.oledTheme, true)
        compare(main.bgMain, Qt.color("#000000"))
        compare(dialog.bgSurface, main.bgSurface)
        compare(part(dialog, "settingsBackground").color, main.bgSurface)
        click(part(dialog, "swatch_rose"))
        compare(main.accentKey, "rose")
        compare(main.accentColor, Qt.color("#f43f5e"))
        dialog.close()
        tryCompare(dialog, "visible", false)
    }

    // Language

    function test_language_first_entry_data() {
        return [
            { tag: "the system's", chosen: "", first: "The system's (English)" },
            { tag: "de", chosen: "de", first: "The system's (Deutsch)" },
        ]
    }

    // The first entry names the language in use, as the module names it.
    function test_language_first_entry(data) {
        const w = openOn(4)
        const box = part(w.dialog, "languageBox")
        verify(Language.languages.some(l => l.code === "de"), "the built-in catalogues are there")
        Language.chosen = data.chosen
        compare(Language.current, data.chosen === "" ? "en" : data.chosen)
        compare(box.model[0].name, data.first)
        compare(box.model.slice(1), Language.languages)
    }

    function test_language_pick() {
        const w = openOn(4)
        const box = part(w.dialog, "languageBox")
        compare(box.currentIndex, 0)
        const de = Language.languages.findIndex(l => l.code === "de") + 1
        // Activated rather than picked in the popup: the popup would draw
        // scripts the tests' fonts lack.
        box.activated(de)
        compare(Language.chosen, "de")
        compare(box.currentIndex, de)
        box.activated(0)
        compare(Language.chosen, "")
        compare(box.currentIndex, 0)
    }

    // Window and about

    function test_tray_boxes_data() {
        return [
            { tag: "tray", tray: true, minimized: true, minimize: true, close: true,
              note: "The window goes, the room stays: its icon in the tray brings it back, or quits." },
            { tag: "no tray", tray: false, minimized: true, minimize: false, close: false,
              note: "This desktop shows no tray icons." },
            { tag: "no minimised state", tray: true, minimized: false, minimize: false, close: true,
              note: "The window goes, the room stays: its icon in the tray brings it back, or quits." },
        ]
    }

    function test_tray_boxes(data) {
        const w = openOn(5, { trayAvailable: data.tray, minimizedKnown: data.minimized })
        w.dialog.minimizeToTray = true
        const minimize = part(w.dialog, "minimizeToTrayBox")
        const close = part(w.dialog, "closeToTrayBox")
        compare(minimize.enabled, data.minimize)
        compare(close.enabled, data.close)
        verify(minimize.checked, "keeps showing the stored state")
        compare(part(w.dialog, "trayNote").text, data.note)
        verify(part(w.dialog, "keepSharePreviewBox").enabled)
        if (data.close) {
            close.toggle()
            close.toggled()
            compare(w.dialog.closeToTray, true)
        }
        const keep = part(w.dialog, "keepSharePreviewBox")
        keep.toggle()
        keep.toggled()
        compare(w.dialog.keepSharePreview, true)
    }

    function test_logo_runs_on_about_only() {
        const w = openOn(0)
        const logo = part(w.dialog, "logo")
        verify(!logo.running)
        w.dialog.section = 6
        verify(logo.running)
        w.dialog.close()
        tryCompare(w.dialog, "visible", false)
        verify(!logo.running)
        w.dialog.open()
        tryCompare(w.dialog, "opened", true)
        verify(logo.running)
        w.dialog.section = 5
        verify(!logo.running)
    }

    function test_copy_version() {
        const w = openOn(6)
        const button = part(w.dialog, "copyVerBtn")
        compare(button.text, "Copy version")
        Bench.clearCalls(w.call)
        click(button)
        compare(button.text, "Copied")
        wait(1000)
        click(button)
        compare(methods(w.call, "copy"), [["Tolvenbridge 1.18 \u00b7 Debian 12 \u00b7 x86_64"],
                                          ["Tolvenbridge 1.18 \u00b7 Debian 12 \u00b7 x86_64"]])
        wait(1000)
        compare(button.text, "Copied")
        tryCompare(button, "text", "Copy version", 1500)
        // Bound again: it follows a language change.
        Bench.translate({ SettingsDialog: { "Copy version": "Version kopieren" } })
        compare(button.text, "Version kopieren")
        Bench.translate({})
    }

    function test_about_texts() {
        const w = openOn(6)
        compare(part(w.dialog, "versionText").text, "Version 1.18")
        compare(part(w.dialog, "publisher").text, "")
        click(part(w.dialog, "openLogFolder"))
        compare(Bench.openedUrls.map(String), ["file:///tmp/tolvenbridge-data"])
    }
}
