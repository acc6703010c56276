import QtQuick
import QtQuick.Window
import QtTest
import Tolvenbridge.Call
import Tolvenbridge.Bench 1.0

// The main window's tray icon on the private display: absent without a
// tray host; with trayer (the run with --tray) embedded only while a tray
// option wants it, drawn, bringing the window back as it was, its menu on
// the right click; minimising and closing into it.
TestCase {
    id: testCase
    name: "TrayWindow"
    when: windowShown

    // Qt 6.4 prints this as the icon appears over an XEmbed host, though
    // the icon is set and drawn.
    readonly property string noIcon: "QSystemTrayIcon::setVisible: No Icon set"

    function init() {
        if (!Bench.privateDisplay)
            skip("needs the private display")
        failOnWarning(/.*/)
        Bench.clearStore()
    }

    function needsHost() {
        if (!Bench.privateTray)
            skip("needs a tray host (the run with --tray)")
    }

    function makeMain() {
        const component = Qt.createComponent("qrc:/qt/qml/Tolvenbridge/Main.qml")
        verify(component.status === Component.Ready, component.errorString())
        const win = createTemporaryObject(component, null, {
            appVersion: "1.0", link: "", statsEvery: 0, dataFolder: "file:///tmp", systemInfo: "test" })
        verify(win !== null)
        verify(waitForRendering(win.contentItem))
        tryCompare(win, "geometryReady", true)
        return win
    }

    function part(win, name) {
        const found = Bench.findObject(win, name)
        verify(found !== null, name)
        return found
    }

    function run(program, args) {
        const result = Bench.runOnDisplay(program, args)
        compare(result.code, 0, program + " " + args.join(" "))
        return result.out
    }

    function windowId(win) {
        const id = Bench.windowId(win)
        verify(id !== "")
        return id
    }

    // The windows embedded in trayer's panel, each {x, y, width, height}
    // on the screen; trayer's own 1 x 1 helper is left out.
    function embedded() {
        const out = run("xwininfo", ["-name", "panel", "-children"])
        const icons = []
        const pattern = /(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)/g
        let match
        const children = out.substring(out.indexOf("child"))
        while ((match = pattern.exec(children)) !== null) {
            const icon = { width: Number(match[1]), height: Number(match[2]), x: Number(match[3]),
                           y: Number(match[4]) }
            if (icon.width > 1)
                icons.push(icon)
        }
        return icons
    }

    function showIcon(win) {
        ignoreWarning(noIcon)
        part(win, "settingsDialog").minimizeToTray = true
        tryVerify(() => embedded().length === 1, 5000, "the icon is embedded")
        return embedded()[0]
    }

    function clickIcon(icon, button) {
        run("xdotool", ["mousemove", String(icon.x + icon.width / 2), String(icon.y + icon.height / 2),
                        "click", String(button)])
    }

    function minimise(win) {
        run("xdotool", ["windowminimize", windowId(win)])
        tryCompare(win, "visible", false, 3000)
        compare(win.visibility, Window.Hidden)
    }

    Component {
        id: signalSpy
        SignalSpy {}
    }

    function test_no_host() {
        if (Bench.privateTray)
            skip("the run without a tray host")
        const win = makeMain()
        compare(part(win, "tray").available, false)
        compare(part(win, "settingsDialog").trayAvailable, false)
        part(win, "settingsDialog").minimizeToTray = true
        compare(part(win, "tray").visible, false)
    }

    function test_options_off_no_icon() {
        needsHost()
        const win = makeMain()
        const tray = part(win, "tray")
        compare(tray.available, true)
        compare(part(win, "settingsDialog").trayAvailable, true)
        compare(tray.visible, false)
        wait(300)
        compare(embedded().length, 0)
    }

    function test_icon_drawn() {
        needsHost()
        const win = makeMain()
        const icon = showIcon(win)
        verify(part(win, "tray").visible)
        // Drawn: the icon's square is not all the panel's background.
        const origin = win.contentItem.mapToGlobal(0, 0)
        const colourAt = (x, y) => Bench.screenColour(win, x - origin.x, y - origin.y)
        const panel = colourAt(icon.x - 20, icon.y + icon.height / 2)
        tryVerify(() => {
            for (let dy = 2; dy < icon.height; dy += 4) {
                for (let dx = 2; dx < icon.width; dx += 4) {
                    if (!Qt.colorEqual(colourAt(icon.x + dx, icon.y + dy), panel))
                        return true
                }
            }
            return false
        }, 3000, "the icon draws on the panel")
        // Off again: the icon goes.
        part(win, "settingsDialog").minimizeToTray = false
        tryVerify(() => embedded().length === 0, 3000)
    }

    function test_click_brings_back_data() {
        return [
            { tag: "windowed", how: "windowed", visibility: Window.Windowed },
            { tag: "maximised", how: "maximised", visibility: Window.Maximized },
            { tag: "full screen", how: "full", visibility: Window.FullScreen },
        ]
    }

    function test_click_brings_back(data) {
        needsHost()
        const win = makeMain()
        const icon = showIcon(win)
        if (data.how === "maximised")
            win.showMaximized()
        else if (data.how === "full")
            win.setCameraFullScreen("self", "Me")
        tryCompare(win, "visibility", data.visibility, 3000)
        minimise(win)
        verify(win.trayTold, "the tray told where the window went")
        clickIcon(icon, 1)
        tryCompare(win, "visible", true, 3000)
        tryCompare(win, "visibility", data.visibility, 3000)
    }

    function test_right_click_menu() {
        needsHost()
        const win = makeMain()
        const icon = showIcon(win)
        const tray = part(win, "tray")
        const shown = createTemporaryObject(signalSpy, testCase, { target: tray.menu, signalName: "aboutToShow" })
        minimise(win)
        clickIcon(icon, 3)
        tryCompare(shown, "count", 1, 3000)
        wait(300)
        compare(win.visible, false)
        run("xdotool", ["key", "Escape"])
        compare(win.visible, false)
    }

    function test_menu_entries_data() {
        return [
            { tag: "outside a room", state: CallController.Idle, muted: false,
              entries: ["Show Tolvenbridge", "-", "Quit"] },
            { tag: "in a room", state: CallController.InRoom, muted: false,
              entries: ["Show Tolvenbridge", "Mute", "Leave the room", "-", "Quit"] },
            { tag: "in a room, muted", state: CallController.InRoom, muted: true,
              entries: ["Show Tolvenbridge", "Unmute", "Leave the room", "-", "Quit"] },
        ]
    }

    function test_menu_entries(data) {
        const win = makeMain()
        const call = part(win, "call")
        call.state = data.state
        call.muted = data.muted
        const items = part(win, "tray").menu.items
        const shown = []
        for (let i = 0; i < items.length; ++i) {
            if (items[i].visible)
                shown.push(items[i].separator ? "-" : items[i].text)
        }
        compare(shown, data.entries)
        compare(part(win, "tray").tooltip, data.state === CallController.InRoom ? "Tolvenbridge: in a room"
                                                                              : "Tolvenbridge")
    }

    function test_menu_actions() {
        const win = makeMain()
        const call = part(win, "call")
        call.state = CallController.InRoom
        const items = part(win, "tray").menu.items
        items[1].triggered()
        compare(call.muted, true)
        compare(items[1].text, "Unmute")
        items[1].triggered()
        compare(call.muted, false)
        Bench.clearCalls(call)
        items[2].triggered()
        compare(Bench.calls(call).map(c => c.method), ["leave"])
        win.hide()
        items[0].triggered()
        tryCompare(win, "visible", true, 3000)
    }

    function test_minimiseToTray() {
        needsHost()
        const win = makeMain()
        showIcon(win)
        minimise(win)
        verify(win.trayTold)
        win.fromTray()
        tryCompare(win, "visible", true, 3000)
        compare(win.visibility, Window.Windowed)
        // Openbox leaves a second iconify request of xdotool's unanswered
        // here; the window's own request reaches the same handler.
        tryVerify(() => run("xprop", ["-id", windowId(win), "WM_STATE"]).indexOf("Normal") >= 0, 3000)
        win.showMinimized()
        tryCompare(win, "visible", false, 3000)
    }

    function test_closeToTray() {
        needsHost()
        const win = makeMain()
        ignoreWarning(noIcon)
        part(win, "settingsDialog").closeToTray = true
        tryVerify(() => embedded().length === 1, 5000)
        win.close()
        verify(!win.visible)
        verify(win.trayTold)
        win.fromTray()
        tryCompare(win, "visible", true, 3000)
        win.quitting = true
        win.close()
        verify(!win.visible)
    }
}
