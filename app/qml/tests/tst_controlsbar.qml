import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import Tolvenbridge.Call
import Tolvenbridge.Bench 1.0

// The room's controls bar in a real main window over the fake controller:
// which controls show at which width, what each says and does, and the
// menus above the buttons with the names devices and programs give.
TestCase {
    id: testCase
    name: "ControlsBar"
    when: windowShown

    property var win: null
    property var call: null
    property var bar: null

    function init() {
        failOnWarning(/.*/)
        Bench.clearStore()
        const component = Qt.createComponent("qrc:/qt/qml/Tolvenbridge/Main.qml")
        verify(component.status === Component.Ready, component.errorString())
        win = createTemporaryObject(component, testCase, {
            appVersion: "1.0", link: "", statsEvery: 0, dataFolder: "file:///tmp", systemInfo: "test" })
        verify(win !== null)
        call = Bench.findObject(win, "call")
        bar = Bench.findObject(win, "controls")
        verify(bar !== null)
        call.state = CallController.InRoom
        verify(waitForRendering(win.contentItem))
    }

    function cleanup() {
        win = null
        call = null
        bar = null
    }

    // The bar's own part by that name first, since other areas of the
    // window name their parts alike (the stream volume's mute button), then
    // the window's (the panes, the settings dialog).
    function part(name) {
        const found = Bench.findObject(bar, name) || Bench.findObject(win, name)
        verify(found !== null, name)
        return found
    }

    function methods(name) {
        return Bench.calls(call).filter(c => c.method === name).map(c => c.args)
    }

    function callNames() {
        return Bench.calls(call).map(c => c.method)
    }

    // The menu's items, hidden ones left out; for a closed menu, those
    // that would show.
    function items(menu) {
        const list = []
        for (let i = 0; i < menu.count; ++i) {
            const it = menu.itemAt(i)
            if ((it.visible || !menu.visible) && it.height > 0)
                list.push(it)
        }
        return list
    }

    function texts(menu) {
        return items(menu).filter(it => it.text !== undefined && it.text !== "").map(it => it.text)
    }

    function menuItem(menu, name) {
        for (let i = 0; i < menu.count; ++i) {
            if (menu.itemAt(i).objectName === name)
                return menu.itemAt(i)
        }
        verify(false, "no " + name + " in " + menu.objectName)
    }

    function itemText(menu, text) {
        for (let i = 0; i < menu.count; ++i) {
            if (menu.itemAt(i).text === text)
                return menu.itemAt(i)
        }
        verify(false, "no \"" + text + "\" in " + menu.objectName)
    }

    function opened(menu) {
        tryCompare(menu, "opened", true)
        return menu
    }

    function choose(menu, it) {
        verify(it.enabled, it.text)
        mouseClick(it)
        tryCompare(menu, "visible", false)
    }

    function hover(control) {
        mouseMove(control, control.width / 2, control.height / 2)
        tryCompare(control, "hovered", true)
    }

    function iconOf(button) {
        return String(button.icon.source).replace(/.*\/icons\//, "").replace(".svg", "")
    }

    function test_shownWhen_data() {
        return [
            { tag: "idle", state: CallController.Idle, shown: false },
            { tag: "joining", state: CallController.Joining, shown: false },
            { tag: "in a room", state: CallController.InRoom, shown: true },
            { tag: "full screen", state: CallController.InRoom, full: true, shown: false },
        ]
    }

    function test_shownWhen(data) {
        call.state = data.state
        if (data.full)
            win.setCameraFullScreen("self", "Me")
        compare(bar.visible, data.shown)
        if (data.full) {
            win.setFullScreen(false)
            verify(bar.visible)
        }
    }

    function test_layout_data() {
        const all = ["muteButton", "micChevron", "mobileOutputButton", "deafenButton", "speakerChevron", "divider1",
                     "cameraButton", "shareButton", "divider2", "statsButton", "chatButton", "settingsButton",
                     "moreButton", "leaveButton"]
        return [
            { tag: "679", width: 679, all: all, shown: ["muteButton", "chatButton", "moreButton", "leaveButton"],
              display: AbstractButton.IconOnly, tip: true, margin: 6 },
            { tag: "680", width: 680, all: all,
              shown: ["muteButton", "micChevron", "deafenButton", "speakerChevron", "divider1", "cameraButton",
                      "shareButton", "divider2", "statsButton", "chatButton", "settingsButton", "leaveButton"],
              display: AbstractButton.TextBesideIcon, tip: false, margin: 10 },
        ]
    }

    function test_layout(data) {
        win.width = data.width
        verify(waitForRendering(win.contentItem))
        for (const name of data.all)
            compare(part(name).visible, data.shown.indexOf(name) >= 0, name)
        // Left to right in the table's order.
        for (let i = 1; i < data.shown.length; ++i)
            verify(part(data.shown[i - 1]).x < part(data.shown[i]).x, data.shown[i])
        const leave = part("leaveButton")
        compare(leave.display, data.display)
        compare(leave.text, "Leave")
        hover(leave)
        compare(leave.ToolTip.visible, data.tip)
        if (data.tip)
            compare(leave.ToolTip.text, "Leave")
        compare(bar.height, 52)
        compare(win.height - bar.y - bar.height, data.margin)
        fuzzyCompare(bar.x + bar.width / 2, win.width / 2, 0.5)
    }

    function test_mirrored() {
        win.LayoutMirroring.enabled = true
        verify(waitForRendering(win.contentItem))
        const order = ["muteButton", "deafenButton", "cameraButton", "statsButton", "chatButton", "leaveButton"]
        for (let i = 1; i < order.length; ++i)
            verify(part(order[i - 1]).x > part(order[i]).x, order[i])
    }

    function test_looks_data() {
        return [
            { tag: "plain", oled: false, fill: "#22252e" },
            { tag: "oled", oled: true, fill: "#0c0d11" },
        ]
    }

    function test_looks(data) {
        win.oledTheme = data.oled
        const background = part("barBackground")
        compare(background.radius, 26)
        verify(Qt.colorEqual(background.color, data.fill), String(background.color))
        verify(Qt.colorEqual(background.border.color, win.borderSubtle))
        compare(bar.height, 52)
        const leave = part("leaveBackground")
        compare(leave.radius, leave.height / 2)
        verify(Qt.colorEqual(leave.color, Material.color(Material.Red, Material.Shade700)))
    }

    function test_microphone_data() {
        return [
            { tag: "on", muted: false, ptt: false, held: false, text: "Mute", icon: "mic", alarm: false,
              lit: false, tip: "Mute: the others do not hear you" },
            { tag: "muted", muted: true, ptt: false, held: false, text: "Unmute", icon: "mic-off", alarm: true,
              lit: false, tip: "Unmute: the others hear you again" },
            { tag: "push-to-talk", muted: false, ptt: true, held: false, text: "Mute", icon: "mic", alarm: false,
              lit: false, tip: "Push-to-Talk: hold key to speak" },
            { tag: "push-to-talk held", muted: false, ptt: true, held: true, text: "Mute", icon: "mic",
              alarm: false, lit: true, tip: "Push-to-Talk active" },
            { tag: "held without push-to-talk", muted: false, ptt: false, held: true, text: "Mute", icon: "mic",
              alarm: false, lit: false, tip: "Mute: the others do not hear you" },
        ]
    }

    function test_microphone(data) {
        call.muted = data.muted
        call.pushToTalk = data.ptt
        call.pttActive = data.held
        const button = part("muteButton")
        compare(button.text, data.text)
        compare(iconOf(button), data.icon)
        compare(button.alarm, data.alarm)
        compare(button.highlighted, data.lit)
        compare(button.tip, data.tip)
        mouseClick(button)
        compare(call.muted, !data.muted)
        mouseClick(button)
        compare(call.muted, data.muted)
    }

    function test_deviceMenuOpeners_data() {
        return [
            { tag: "microphone right click", opener: "muteButton", right: true, menu: "desktopMicMenu",
              button: "muteButton" },
            { tag: "microphone chevron", opener: "micChevron", menu: "desktopMicMenu", button: "muteButton",
              tip: "Select microphone" },
            { tag: "deafen right click", opener: "deafenButton", right: true, menu: "desktopSpeakerMenu",
              button: "deafenButton" },
            { tag: "speaker chevron", opener: "speakerChevron", menu: "desktopSpeakerMenu", button: "deafenButton",
              tip: "Select audio output" },
        ]
    }

    function test_deviceMenuOpeners(data) {
        const opener = part(data.opener)
        const menu = part(data.menu)
        Bench.clearCalls(call)
        if (data.tip) {
            hover(opener)
            compare(opener.ToolTip.text, data.tip)
            verify(opener.ToolTip.visible)
        }
        mouseClick(opener, opener.width / 2, opener.height / 2, data.right ? Qt.RightButton : Qt.LeftButton)
        opened(menu)
        compare(callNames(), ["listDevices"])
        compare(call.muted, false)
        compare(call.deafened, false)
        // Above its own button, its left edge on the button's.
        compare(menu.parent, part(data.button))
        compare(menu.y, -menu.height)
        compare(menu.x, 0)
        menu.close()
    }

    function test_deviceMenu_data() {
        const devices = [{ id: "a", name: "Desk mic" }, { id: "b", name: "Headset" },
                         { id: "gone", name: "Old one", missing: true }]
        return [
            { tag: "microphone default", menu: "desktopMicMenu", list: "microphoneDevices",
              chosen: "microphoneDevice", title: "Microphone", devices: devices, value: "",
              texts: ["Microphone", "System default", "Desk mic", "Headset", "Old one (not connected)"],
              checked: ["System default"], pick: "Headset", writes: "b" },
            { tag: "microphone missing one", menu: "desktopMicMenu", list: "microphoneDevices",
              chosen: "microphoneDevice", title: "Microphone", devices: devices, value: "gone",
              texts: ["Microphone", "System default", "Desk mic", "Headset", "Old one (not connected)"],
              checked: ["Old one (not connected)"], pick: "System default", writes: "" },
            { tag: "speaker", menu: "desktopSpeakerMenu", list: "speakerDevices", chosen: "speakerDevice",
              title: "Speaker", devices: devices, value: "a",
              texts: ["Speaker", "System default", "Desk mic", "Headset", "Old one (not connected)"],
              checked: ["Desk mic"], pick: "System default", writes: "" },
            { tag: "speaker missing one picked", menu: "desktopSpeakerMenu", list: "speakerDevices",
              chosen: "speakerDevice", title: "Speaker", devices: devices, value: "",
              texts: ["Speaker", "System default", "Desk mic", "Headset", "Old one (not connected)"],
              checked: ["System default"], pick: "Old one (not connected)", writes: "gone" },
        ]
    }

    function test_deviceMenu(data) {
        call[data.list] = data.devices
        call[data.chosen] = data.value
        const menu = part(data.menu)
        menu.open()
        opened(menu)
        compare(texts(menu), data.texts)
        const title = menuItem(menu, "menuTitle")
        verify(!title.enabled)
        verify(title.font.bold)
        compare(items(menu).filter(it => it.checked).map(it => it.text), data.checked)
        choose(menu, itemText(menu, data.pick))
        compare(call[data.chosen], data.writes)
        // The mark follows the controller, not the click.
        menu.open()
        opened(menu)
        compare(items(menu).filter(it => it.checked).map(it => it.text), [data.pick])
        call[data.chosen] = "nothing of the list"
        compare(items(menu).filter(it => it.checked).length, 0)
        menu.close()
    }

    // Device names and window titles come from outside: shown as written,
    // fetching nothing, and an image tag in them must not bring the
    // process down.
    function test_outsideNames() {
        const listener = Bench.listener()
        const image = "<img src=\"http://" + listener.address + "/x.png\">"
        const longName = "M".repeat(300)
        const names = ["<img src=\"x.png\">", image, "<b>mic</b>", longName]
        call.microphoneDevices = names.map((name, i) => ({ id: "d" + i, name: name }))
        call.microphoneDevice = "d1"
        call.microphoneDevices = call.microphoneDevices.concat([{ id: "d9", name: "<b>gone</b>", missing: true }])
        call.audioApps = names.map((name, i) => ({ name: name, pid: 100 + i }))
        const mic = part("desktopMicMenu")
        mouseClick(part("micChevron"))
        opened(mic)
        const shown = items(mic).slice(3)
        compare(shown.map(it => it.contentItem.text), names.concat(["<b>gone</b> (not connected)"]))
        for (const it of shown)
            compare(it.contentItem.textFormat, Text.PlainText)
        // The long one is cut at the item's end; the menu stays on screen.
        verify(shown[3].contentItem.truncated)
        verify(mic.width <= win.width)
        mic.close()
        tryCompare(mic, "visible", false)

        const shareMenu = part("shareMenu")
        mouseClick(part("shareButton"))
        opened(shareMenu)
        const source = part("audioSourceMenu")
        source.open()
        opened(source)
        const apps = items(source).slice(1)
        compare(apps.map(it => it.contentItem.text), names)
        for (const it of apps)
            compare(it.contentItem.textFormat, Text.PlainText)
        choose(source, apps[2])
        compare(call.shareAudioPid, 102)
        wait(700)
        compare(listener.connections, 0)
    }

    function test_deafenAndCamera_data() {
        return [
            { tag: "hearing", button: "deafenButton", property: "deafened", on: false, text: "Deafen",
              tip: "Deafen: you hear nobody, and nobody hears you", icon: "headphones", alarm: false, lit: false },
            { tag: "deafened", button: "deafenButton", property: "deafened", on: true, text: "Undeafen",
              tip: "Undeafen: hear the others, and be heard", icon: "headphone-off", alarm: true, lit: false },
            { tag: "camera off", button: "cameraButton", property: "camera", on: false, text: "Camera",
              tip: "Turn the camera on", icon: "video-off", alarm: false, lit: false },
            { tag: "camera on", button: "cameraButton", property: "camera", on: true, text: "Camera off",
              tip: "Turn the camera off", icon: "video", alarm: false, lit: true },
        ]
    }

    function test_deafenAndCamera(data) {
        call[data.property] = data.on
        const button = part(data.button)
        compare(button.text, data.text)
        compare(button.tip, data.tip)
        compare(iconOf(button), data.icon)
        compare(button.alarm, data.alarm)
        compare(button.highlighted, data.lit)
        mouseClick(button)
        compare(call[data.property], !data.on)
    }

    function test_shareButton_data() {
        return [
            { tag: "idle", sharing: false, choosing: false, text: "Share", icon: "screen-share", lit: false,
              tip: "Share a screen or a window", menu: "shareMenu", calls: ["listAudioApps"] },
            { tag: "sharing", sharing: true, choosing: false, text: "Sharing", icon: "screen-share", lit: true,
              tip: "Sharing: show another, or stop", menu: "sharingMenu", calls: [] },
            { tag: "choosing", sharing: false, choosing: true, text: "Choosing…", icon: "loader-circle",
              lit: true, tip: "Choosing what to share: click to call it off", calls: ["stopSharing"] },
            { tag: "choosing while sharing", sharing: true, choosing: true, text: "Choosing…",
              icon: "loader-circle", lit: true, tip: "Choosing what to share: click to call it off",
              calls: ["stopSharing"] },
        ]
    }

    function test_shareButton(data) {
        call.sharing = data.sharing
        call.choosing = data.choosing
        const button = part("shareButton")
        compare(button.text, data.text)
        compare(button.tip, data.tip)
        compare(iconOf(button), data.icon)
        compare(button.highlighted, data.lit)
        Bench.clearCalls(call)
        mouseClick(button)
        if (data.menu) {
            const menu = opened(part(data.menu))
            compare(menu.y, -menu.height)
            compare(menu.x, 0)
            menu.close()
        } else {
            wait(300)
            verify(!part("shareMenu").visible)
            verify(!part("sharingMenu").visible)
        }
        compare(callNames(), data.calls)
    }

    function openShareMenu() {
        const menu = part("shareMenu")
        mouseClick(part("shareButton"))
        return opened(menu)
    }

    function test_shareMenuShares_data() {
        return [
            { tag: "a screen with sound", item: "shareScreen", sound: true, args: [false, true] },
            { tag: "a window with sound", item: "shareWindow", sound: true, args: [true, true] },
            { tag: "a screen without sound", item: "shareScreen", sound: false, args: [false, false] },
            { tag: "a window without sound", item: "shareWindow", sound: false, args: [true, false] },
        ]
    }

    function test_shareMenuShares(data) {
        let menu = openShareMenu()
        compare(texts(menu).slice(0, 2), ["A screen", "A window"])
        if (!data.sound) {
            choose(menu, menuItem(menu, "withSound"))
            menu = openShareMenu()
        }
        compare(menuItem(menu, "withSound").checked, data.sound)
        compare(part("audioSourceMenu").enabled, data.sound)
        verify(menuItem(menu, "withSound").text === "With its sound")
        Bench.clearCalls(call)
        choose(menu, menuItem(menu, data.item))
        compare(methods("share"), [data.args])
    }

    function test_withSoundLasts() {
        let menu = openShareMenu()
        choose(menu, menuItem(menu, "withSound"))
        verify(!bar.withSound)
        call.state = CallController.Idle
        verify(!bar.visible)
        call.state = CallController.InRoom
        menu = openShareMenu()
        verify(!menuItem(menu, "withSound").checked)
        verify(!part("audioSourceMenu").enabled)
        // Not a stored setting.
        compare(Bench.storedValue("share/withSound"), undefined)
        choose(menu, menuItem(menu, "withSound"))
        verify(bar.withSound)
    }

    function test_shareCursor_data() {
        return [
            { tag: "shown", cursor: true },
            { tag: "hidden", cursor: false },
        ]
    }

    function test_shareCursor(data) {
        call.shareCursor = data.cursor
        const menu = openShareMenu()
        const it = menuItem(menu, "shareCursor")
        compare(it.text, "Show mouse cursor")
        compare(it.checked, data.cursor)
        choose(menu, it)
        compare(call.shareCursor, !data.cursor)
        compare(it.checked, !data.cursor)
    }

    function test_audioSource_data() {
        const apps = [{ name: "Player", pid: 41 }, { name: "Browser", pid: 42 }]
        return [
            { tag: "all", pid: 0, apps: apps, checked: ["All applications"], pick: "Browser", writes: 42 },
            { tag: "one", pid: 41, apps: apps, checked: ["Player"], pick: "All applications", writes: 0 },
            { tag: "a gone program", pid: 77, apps: apps, checked: [], pick: "Player", writes: 41 },
            { tag: "no programs", pid: 0, apps: [], checked: ["All applications"], pick: "All applications",
              writes: 0 },
        ]
    }

    function test_audioSource(data) {
        call.audioApps = data.apps
        call.shareAudioPid = data.pid
        openShareMenu()
        const source = part("audioSourceMenu")
        source.open()
        opened(source)
        compare(texts(source), ["All applications"].concat(data.apps.map(a => a.name)))
        compare(items(source).filter(it => it.checked).map(it => it.text), data.checked)
        choose(source, itemText(source, data.pick))
        compare(call.shareAudioPid, data.writes)
    }

    function test_presets_data() {
        const names = ["Preset: Movie (30 fps · 800 ms)", "Preset: Balanced (60 fps · 500 ms)",
                       "Preset: Gaming (60 fps · 250 ms)", "Preset: Ultra-low (60 fps · 120 ms)"]
        return [
            { tag: "30/500 to gaming", fps: 30, latency: 500, checked: [], pick: names[2], to: [60, 250],
              order: ["fps", "latency"], names: names },
            { tag: "balanced to movie", fps: 60, latency: 500, checked: [names[1]], pick: names[0], to: [30, 800],
              order: ["fps", "latency"], names: names },
            { tag: "gaming to ultra-low", fps: 60, latency: 250, checked: [names[2]], pick: names[3],
              to: [60, 120], order: ["latency"], names: names },
        ]
    }

    Component {
        id: orderLog
        Connections {
            property var seen: []
            function onShareFrameRateChanged() {
                seen.push("fps")
            }
            function onShareLatencyMsChanged() {
                seen.push("latency")
            }
        }
    }

    function test_presets(data) {
        call.shareFrameRate = data.fps
        call.shareLatencyMs = data.latency
        const menu = openShareMenu()
        const presets = items(menu).filter(it => it.objectName === "preset")
        compare(presets.map(it => it.text), data.names)
        // The menu is as wide as its longest item.
        for (const it of presets)
            verify(!it.contentItem.truncated, it.text)
        compare(presets.filter(it => it.checked).map(it => it.text), data.checked)
        const log = createTemporaryObject(orderLog, testCase, { target: call })
        choose(menu, itemText(menu, data.pick))
        compare([call.shareFrameRate, call.shareLatencyMs], data.to)
        compare(log.seen, data.order)
        compare(presets.filter(it => it.checked).map(it => it.text), [data.pick])
    }

    function openSharingMenu() {
        call.sharing = true
        const menu = part("sharingMenu")
        mouseClick(part("shareButton"))
        return opened(menu)
    }

    function test_sharingMenu_data() {
        return [
            { tag: "another screen", item: "Show another screen", calls: [["share", [false, false]]] },
            { tag: "another window", item: "Show another window", calls: [["share", [true, false]]] },
            { tag: "stop", item: "Stop sharing", calls: [["stopSharing", []]] },
        ]
    }

    function test_sharingMenu(data) {
        const menu = openSharingMenu()
        compare(texts(menu), ["Show another screen", "Show another window", "Bitrate (6 Mbit/s)", "Stop sharing"])
        Bench.clearCalls(call)
        choose(menu, itemText(menu, data.item))
        compare(Bench.calls(call).map(c => [c.method, c.args]), data.calls)
    }

    function test_bitrate() {
        call.shareBitrateMbps = 6
        openSharingMenu()
        const bitrate = part("bitrateMenu")
        bitrate.open()
        opened(bitrate)
        compare(texts(bitrate), ["2 Mbit/s", "4 Mbit/s", "6 Mbit/s", "8 Mbit/s", "12 Mbit/s"])
        compare(items(bitrate).filter(it => it.checked).map(it => it.text), ["6 Mbit/s"])
        choose(bitrate, itemText(bitrate, "12 Mbit/s"))
        compare(call.shareBitrateMbps, 12)
        compare(bitrate.title, "Bitrate (12 Mbit/s)")
        compare(items(bitrate).filter(it => it.checked).map(it => it.text), ["12 Mbit/s"])
    }

    function test_statsButton_data() {
        return [
            { tag: "no quality", quality: "", reason: "", colour: "grey", tip: "How the call goes (Ctrl+I)" },
            { tag: "poor with a reason", quality: "poor", reason: "R", colour: "poor",
              tip: "How the call goes (Ctrl+I)\npoor: R" },
            { tag: "poor", quality: "poor", reason: "", colour: "poor", tip: "How the call goes (Ctrl+I)\npoor" },
            { tag: "good", quality: "good", reason: "", colour: "good", tip: "How the call goes (Ctrl+I)\ngood" },
            { tag: "a reason alone", quality: "", reason: "R", colour: "grey", tip: "How the call goes (Ctrl+I)" },
        ]
    }

    function test_statsButton(data) {
        call.quality = data.quality
        call.qualityReason = data.reason
        const button = part("statsButton")
        const stats = part("stats")
        const colour = win.qualityColor(data.colour === "grey" ? "" : data.colour)
        verify(Qt.colorEqual(button.dot, colour), String(button.dot))
        verify(button.dot.a > 0)
        compare(button.tip, data.tip)
        compare(button.text, "Stats")
        compare(iconOf(button), "activity")
        verify(!button.highlighted)
        mouseClick(button)
        verify(stats.shown)
        verify(button.highlighted)
        mouseClick(button)
        verify(!stats.shown)
    }

    // The reason comes from the link's figures: markup in it is text, and
    // nothing it names is fetched.
    function test_statsTipMarkup() {
        const listener = Bench.listener()
        call.quality = "poor"
        call.qualityReason = "<b>r</b><img src=\"http://" + listener.address + "/a.png\">"
        const button = part("statsButton")
        hover(button)
        const tip = Bench.findObject(button, "callTip")
        tryCompare(tip, "opened", true)
        compare(tip.contentItem.text, "How the call goes (Ctrl+I)\npoor: " + call.qualityReason)
        compare(tip.contentItem.textFormat, Text.PlainText)
        wait(700)
        compare(listener.connections, 0)
    }

    function test_chatAndSettings() {
        const button = part("chatButton")
        const chatPane = part("chatPane")
        compare(button.text, "Chat")
        compare(button.tip, "Chat")
        compare(iconOf(button), "message-square")
        compare(button.count, 0)
        const author = "ab".repeat(32)
        for (let i = 0; i < 3; ++i)
            verify(Bench.addMessage(call, { author: author, name: "Ann", time: 1000 + i, text: "m" + i, mine: false }))
        compare(call.chat.unread, 3)
        compare(button.count, 3)
        mouseClick(button)
        verify(chatPane.shown)
        verify(button.highlighted)
        mouseClick(button)
        verify(!chatPane.shown)
        const settingsDialog = part("settingsDialog")
        verify(!settingsDialog.opened)
        mouseClick(part("settingsButton"))
        tryCompare(settingsDialog, "opened", true)
    }

    function openMore() {
        if (win.width !== 600) {
            win.width = 600
            verify(waitForRendering(win.contentItem))
        }
        const button = part("moreButton")
        verify(button.visible)
        const menu = part("moreMenu")
        mouseClick(button)
        opened(menu)
        // Its right edge on the button's.
        compare(menu.x, button.width - menu.width)
        compare(menu.y, -menu.height)
        return menu
    }

    function test_moreItems_data() {
        return [
            { tag: "idle", texts: ["Deafen", "Camera", "Share a screen", "Share a window", "Stats", "Settings"] },
            { tag: "deafened, camera on", deafened: true, camera: true, cameras: 1,
              texts: ["Undeafen", "Camera off", "Share a screen", "Share a window", "Stats", "Settings"],
              icons: { moreDeafen: "headphones", moreCamera: "video-off" } },
            { tag: "two cameras", camera: true, cameras: 2,
              texts: ["Deafen", "Camera off", "Switch camera", "Share a screen", "Share a window", "Stats",
                      "Settings"], icons: { moreDeafen: "headphone-off", moreCamera: "video-off" } },
            { tag: "two cameras, camera off", camera: false, cameras: 2,
              texts: ["Deafen", "Camera", "Share a screen", "Share a window", "Stats", "Settings"],
              icons: { moreCamera: "video" } },
            { tag: "sharing", sharing: true,
              texts: ["Deafen", "Camera", "Show another screen", "Show another window", "Stop sharing", "Stats",
                      "Settings"] },
            { tag: "choosing", choosing: true, texts: ["Deafen", "Camera", "Call off choosing", "Stats", "Settings"] },
            { tag: "choosing while sharing", sharing: true, choosing: true,
              texts: ["Deafen", "Camera", "Call off choosing", "Stats", "Settings"] },
        ]
    }

    function test_moreItems(data) {
        call.deafened = !!data.deafened
        call.camera = !!data.camera
        call.sharing = !!data.sharing
        call.choosing = !!data.choosing
        const list = []
        for (let i = 0; i < (data.cameras || 0); ++i)
            list.push({ id: "c" + i, name: "Camera " + i })
        call.cameraDevices = list
        Bench.clearCalls(call)
        const menu = openMore()
        compare(texts(menu), data.texts)
        compare(methods("listDevices").length, data.camera ? 1 : 0)
        // Hidden items leave no gap.
        let height = 0
        for (const it of items(menu))
            height += it.height
        compare(menu.contentItem.contentHeight, height)
        for (const name in data.icons || {})
            compare(iconOf(menuItem(menu, name)), data.icons[name])
        menu.close()
    }

    function test_moreActions_data() {
        return [
            { tag: "deafen", item: "moreDeafen", property: "deafened", value: true },
            { tag: "camera", item: "moreCamera", property: "camera", value: true },
            { tag: "a screen", item: "moreShareScreen", calls: [["share", [false, true]]] },
            { tag: "a window", item: "moreShareWindow", calls: [["share", [true, true]]] },
            { tag: "another screen", sharing: true, item: "moreAnotherScreen", calls: [["share", [false, false]]] },
            { tag: "another window", sharing: true, item: "moreAnotherWindow", calls: [["share", [true, false]]] },
            { tag: "stop sharing", sharing: true, item: "moreStopSharing", calls: [["stopSharing", []]] },
            { tag: "call off choosing", choosing: true, item: "moreStopSharing", calls: [["stopSharing", []]] },
            // The settings dialog lists the devices and programs as it shows.
            { tag: "settings", item: "moreSettings", calls: [["listDevices", []], ["listAudioApps", []]],
              opened: true },
        ]
    }

    function test_moreActions(data) {
        call.sharing = !!data.sharing
        call.choosing = !!data.choosing
        const menu = openMore()
        Bench.clearCalls(call)
        choose(menu, menuItem(menu, data.item))
        if (data.property)
            compare(call[data.property], data.value)
        if (data.calls)
            compare(Bench.calls(call).map(c => [c.method, c.args]), data.calls)
        const settingsDialog = part("settingsDialog")
        if (data.opened)
            tryCompare(settingsDialog, "opened", true)
        else
            verify(!settingsDialog.visible)
    }

    function test_moreStats() {
        const stats = part("stats")
        let menu = openMore()
        let it = menuItem(menu, "moreStats")
        verify(!it.checked)
        choose(menu, it)
        verify(stats.shown)
        menu = openMore()
        verify(it.checked)
        choose(menu, it)
        verify(!stats.shown)
        stats.shown = true
        verify(it.checked)
    }

    function test_switchCamera_data() {
        const three = [{ id: "c1", name: "One" }, { id: "c2", name: "Two" }, { id: "c3", name: "Three" }]
        return [
            { tag: "third to first", list: three, chosen: "c3", next: "c1" },
            { tag: "first to second", list: three, chosen: "c1", next: "c2" },
            { tag: "missing to second", list: three, chosen: "gone", next: "c2" },
            { tag: "default to second", list: three, chosen: "", next: "c2" },
            { tag: "two wrap", list: three.slice(0, 2), chosen: "c2", next: "c1" },
        ]
    }

    function test_switchCamera(data) {
        call.camera = true
        call.cameraDevices = data.list
        call.cameraDevice = data.chosen
        const menu = openMore()
        choose(menu, menuItem(menu, "switchCamera"))
        compare(call.cameraDevice, data.next)
    }

    function test_leave_data() {
        return [
            { tag: "wide", width: 940 },
            { tag: "compact", width: 600 },
        ]
    }

    function test_leave(data) {
        if (win.width !== data.width) {
            win.width = data.width
            verify(waitForRendering(win.contentItem))
        }
        Bench.clearCalls(call)
        mouseClick(part("leaveButton"))
        compare(callNames(), ["leave"])
    }
}
