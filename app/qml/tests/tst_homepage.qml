import QtQuick
import QtQuick.Controls
import QtQuick.Window
import QtTest
import Tolvenbridge.Call
import Tolvenbridge.Bench 1.0

// The home page in a real main window: the logo's size, the profile, making
// and joining rooms, the notice line and the update banner, and what they
// make of texts from outside.
TestCase {
    id: testCase
    name: "HomePage"
    when: windowShown

    property var win: null
    property var call: null

    function init() {
        failOnWarning(/.*/)
        Bench.clearStore()
        const component = Qt.createComponent("qrc:/qt/qml/Tolvenbridge/Main.qml")
        verify(component.status === Component.Ready, component.errorString())
        win = createTemporaryObject(component, testCase, {
            appVersion: "1.18", link: "", statsEvery: 0, dataFolder: "file:///tmp", systemInfo: "test" })
        verify(win !== null)
        verify(waitForRendering(win.contentItem))
        call = Bench.findObject(win, "call")
        verify(call !== null)
        call.name = "Ann"
        win.loginSaved = true
    }

    function cleanup() {
        win = null
        call = null
    }

    function item(name) {
        const found = Bench.findObject(win, name)
        verify(found !== null, name)
        return found
    }

    // A part of the home page or of its update banner: the member list has
    // a notice line, and the settings dialog's Updates card a button and a
    // bar, of the same names.
    function homePart(name) {
        const found = Bench.findObject(item("home"), name)
        verify(found !== null, name)
        return found
    }

    function bannerPart(name) {
        const found = Bench.findObject(item("updateBanner"), name)
        verify(found !== null, name)
        return found
    }

    function methods(name) {
        return Bench.calls(call).filter(c => c.method === name).map(c => c.args)
    }

    function type(field, text) {
        mouseClick(field)
        verify(field.input.activeFocus)
        for (const ch of text)
            keyClick(ch)
    }

    function resize(width, height) {
        win.width = width
        win.height = height
        tryCompare(win.contentItem, "height", height)
        tryCompare(win.contentItem, "width", width)
    }

    function pins(count) {
        const list = []
        for (let i = 0; i < count; ++i)
            list.push({ link: "tolvenbridge://r/p" + i, title: "Room " + i })
        return list
    }

    function recents(count) {
        const list = []
        for (let i = 0; i < count; ++i)
            list.push({ link: "tolvenbridge://r/q" + i, names: ["A", "B"], left: new Date() })
        return list
    }

    function test_logo_data() {
        return [
            { tag: "610, no lists", height: 610, pins: 0, recent: 0, size: 140 },
            { tag: "500, no lists", height: 500, pins: 0, recent: 0, size: 110 },
            { tag: "610, lists over 150", height: 610, pins: 2, recent: 2, size: 84 },
            { tag: "610, one pin", height: 610, pins: 1, recent: 0 },
            { tag: "560, one pin", height: 560, pins: 1, recent: 0 },
            { tag: "500, one recent room", height: 500, pins: 0, recent: 1 },
        ]
    }

    function test_logo(data) {
        resize(940, data.height)
        call.pinnedRooms = pins(data.pins)
        call.recentRooms = recents(data.recent)
        const pinned = item("pinnedList")
        const recent = item("recentList")
        const logo = item("homeLogo")
        // The lists' columns lay out at the next polish.
        verify(waitForRendering(win.contentItem))
        const taken = pinned.taken + recent.taken
        if (data.pins + data.recent >= 4)
            verify(taken >= 150, taken)
        const size = data.size !== undefined ? data.size : Math.max(84, Math.min(140, data.height - 390 - taken))
        compare(logo.logoSize, size)
        verify(logo.running)
    }

    function test_versionChip() {
        compare(item("verLbl").text, "v1.18")
    }

    function test_editGoesBackToSignIn() {
        win.loginSaved = false
        const field = item("initialLoginField")
        field.text = ""
        type(field, "Somebody else")
        win.loginSaved = true
        verify(item("home").visible)
        compare(item("profileName").text, "Ann")
        mouseClick(item("editLogin"))
        compare(field.text, "Ann")
        compare(win.loginSaved, false)
        verify(item("signIn").visible)
        verify(!item("home").visible)
        compare(call.name, "Ann")
    }

    function test_makeRoom() {
        Bench.clearCalls(call)
        mouseClick(item("makeRoom"))
        compare(methods("create"), [[]])
    }

    function test_join_data() {
        return [
            { tag: "blanks by Join", text: "  ", how: "button", enabled: true, joined: [] },
            { tag: "blanks by Enter", text: "  ", how: "enter", enabled: true, joined: [] },
            { tag: "empty", text: "", how: "enter", enabled: false, joined: [] },
            { tag: "link by Join", text: " tolvenbridge://r/x ", how: "button", enabled: true,
              joined: [["tolvenbridge://r/x"]] },
            { tag: "link by Enter", text: " tolvenbridge://r/x ", how: "enter", enabled: true,
              joined: [["tolvenbridge://r/x"]] },
            { tag: "a script is only text", text: "Qt.quit()", how: "enter", enabled: true,
              joined: [["Qt.quit()"]] },
        ]
    }

    function test_join(data) {
        const field = item("linkField")
        type(field, data.text)
        const button = item("joinButton")
        compare(button.enabled, data.enabled)
        Bench.clearCalls(call)
        if (data.how === "button")
            mouseClick(button)
        else
            keyClick(Qt.Key_Return)
        compare(methods("join"), data.joined)
    }

    function test_fieldKeptAfterACall() {
        const field = item("linkField")
        type(field, "tolvenbridge://r/x")
        call.state = CallController.Joining
        verify(!item("home").visible)
        call.state = CallController.InRoom
        call.state = CallController.Idle
        verify(item("home").visible)
        compare(field.text, "tolvenbridge://r/x")
    }

    function test_notice() {
        const notice = homePart("notice")
        verify(!notice.visible)
        call.notice = "That is not a link to a room."
        verify(notice.visible)
        compare(notice.text, "That is not a link to a room.")
        call.notice = ""
        verify(!notice.visible)
    }

    function test_longNotice() {
        call.notice = "Someone ".repeat(200) + "x".repeat(400)
        const notice = homePart("notice")
        const home = item("home")
        tryVerify(() => notice.lineCount > 5)
        verify(notice.width <= 410, notice.width)
        const left = home.mapToItem(win.contentItem, 0, 0).x
        verify(left >= 0, left)
        verify(left + home.width <= win.width)
        verify(notice.contentWidth <= notice.width, notice.contentWidth)
    }

    function test_banner_data() {
        return [
            { tag: "offered", version: "1.19", url: "https://example.org/t.tar", notes: "Fixes", shown: true,
              detail: "Fixes", button: "Update", enabled: true },
            { tag: "no address", version: "1.19", url: "", notes: "Fixes", shown: false },
            { tag: "no version", version: "", url: "https://example.org/t.tar", notes: "Fixes", shown: false },
            { tag: "updating", version: "1.19", url: "https://example.org/t.tar", notes: "Fixes",
              status: "Downloading update…", updating: true, progress: 0.424, shown: true,
              detail: "Downloading update…", button: "42%", enabled: false },
            { tag: "failed", version: "1.19", url: "https://example.org/t.tar", notes: "Fixes",
              status: "The download failed.", updating: false, shown: true, detail: "Fixes",
              button: "Update", enabled: true },
            { tag: "no notes", version: "1.19", url: "https://example.org/t.tar", notes: "", shown: true,
              detail: "", button: "Update", enabled: true },
        ]
    }

    function test_banner(data) {
        call.updateVersion = data.version
        call.updateUrl = data.url
        call.updateNotes = data.notes
        call.updateStatus = data.status === undefined ? "" : data.status
        call.updating = !!data.updating
        call.updateProgress = data.progress === undefined ? 0 : data.progress
        const banner = item("updateBanner")
        compare(banner.visible, data.shown)
        if (!data.shown)
            return
        compare(bannerPart("updateTitle").text, "Tolvenbridge 1.19 is available")
        const detail = bannerPart("updateDetail")
        compare(detail.text, data.detail)
        compare(detail.visible, data.detail !== "")
        const button = bannerPart("updateButton")
        compare(button.text, data.button)
        compare(button.enabled, data.enabled)
        compare(bannerPart("updateProgress").visible, !!data.updating)
        Bench.clearCalls(call)
        mouseClick(button)
        compare(methods("installUpdate").length, data.enabled ? 1 : 0)
    }

    function test_hugeNotes() {
        call.updateVersion = "1.19"
        call.updateUrl = "https://example.org/t.tar"
        call.updateNotes = "Notes of a long release. ".repeat(2700).substring(0, 65536)
        verify(item("updateBanner").visible)
        verify(waitForRendering(win.contentItem))
        compare(bannerPart("updateDetail").text.length, 65536)
    }

    // Markup planted by a peer or on the way from the update server shows
    // as text and makes the client fetch nothing.
    function test_outsideTextIsPlain_data() {
        return [
            { tag: "notice", property: "notice", label: "notice" },
            { tag: "update version", property: "updateVersion", label: "updateTitle" },
            { tag: "update notes", property: "updateNotes", label: "updateDetail" },
            { tag: "update status", property: "updateStatus", label: "updateDetail", updating: true },
        ]
    }

    function test_outsideTextIsPlain(data) {
        const listener = Bench.listener()
        const planted = "<b>x</b><img src=\"http://" + listener.address + "/\">"
        call.updateVersion = "1.19"
        call.updateUrl = "https://example.org/t.tar"
        call.updateNotes = "Fixes"
        call.updating = !!data.updating
        call[data.property] = planted
        const label = homePart(data.label)
        verify(label.visible)
        verify(label.text.indexOf(planted) >= 0, label.text)
        compare(label.textFormat, Text.PlainText)
        verify(waitForRendering(win.contentItem))
        // The tags take room of their own: far wider than a bold "x".
        verify(label.contentWidth > 100, label.contentWidth)
        wait(700)
        compare(listener.connections, 0)
    }

    function test_logoRunsOnlyShown() {
        const logo = item("homeLogo")
        verify(logo.running)
        win.showMinimized()
        tryCompare(win, "visibility", Window.Minimized)
        verify(!logo.running)
        win.showNormal()
        tryCompare(win, "visibility", Window.Windowed)
        verify(logo.running)
        win.hide()
        verify(!logo.running)
        win.show()
        verify(logo.running)
        win.loginSaved = !win.loginSaved
        verify(!logo.running)
    }
}
