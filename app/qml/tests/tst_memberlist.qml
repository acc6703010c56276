import QtQuick
import QtQuick.Controls
import QtQuick.Window
import QtTest
import Tolvenbridge.Call
import Tolvenbridge.Bench 1.0
import "qrc:/qt/qml/Tolvenbridge/main"

// The member list of a real main window's side pane, with the fake
// controller: as wide as the pane (238 less its padding of 10 a side).
TestCase {
    id: testCase
    name: "MemberList"
    when: windowShown

    readonly property string ann: "ab12cd34" + "0".repeat(56)
    readonly property string bob: "bb00bb00" + "1".repeat(56)
    readonly property string cat: "cc00cc00" + "2".repeat(56)

    property var win: null
    property var call: null
    property var list: null

    function init() {
        failOnWarning(/.*/)
        Bench.clearStore()
        const component = Qt.createComponent("qrc:/qt/qml/Tolvenbridge/Main.qml")
        verify(component.status === Component.Ready, component.errorString())
        win = createTemporaryObject(component, testCase, {
            appVersion: "1.0", link: "", statsEvery: 0, dataFolder: "file:///tmp", systemInfo: "test" })
        verify(win !== null)
        call = Bench.findObject(win, "call")
        verify(call !== null)
        call.state = CallController.InRoom
        list = Bench.findObject(win, "memberList")
        verify(list !== null)
        verify(waitForRendering(win.contentItem))
    }

    function cleanup() {
        list = null
        call = null
        win = null
    }

    function part(parent, name) {
        const found = Bench.findObject(parent, name)
        verify(found !== null, name)
        return found
    }

    function methods(name) {
        return Bench.calls(call).filter(c => c.method === name).map(c => c.args)
    }

    function sameColor(actual, expected, what) {
        verify(Qt.colorEqual(actual, expected), what + ": " + actual + " is not " + expected)
    }

    function green(alpha) {
        return Qt.rgba(0.18, 0.84, 0.45, alpha)
    }

    // One member row, made from the defaults and what a case changes.
    function row(changes) {
        const r = { peerId: ann, name: "Ann", tag: "ANN1" }
        for (const key in changes)
            r[key] = changes[key]
        return r
    }

    // The list's delegates are its content's children, not its objects'.
    function rowOf(peerId) {
        const rows = part(list, "members").contentItem.children
        for (let i = 0; i < rows.length; ++i) {
            if (rows[i].objectName === "member:" + peerId)
                return rows[i]
        }
        return null
    }

    function memberItem(peerId) {
        tryVerify(() => rowOf(peerId) !== null, 2000, "row " + peerId)
        return rowOf(peerId)
    }

    function test_heading() {
        const heading = part(list, "heading")
        compare(heading.text, "In the room")
        verify(heading.font.bold)
        compare(heading.font.pixelSize, 11)
        // With no other members: the heading and the self row only.
        compare(part(list, "members").count, 0)
        verify(!part(list, "notice").visible)
    }

    function test_selfName_data() {
        return [
            { tag: "named", name: "Ann", text: "Ann (you)" },
            { tag: "no name", name: "", text: "Someone  (you)" },
        ]
    }

    function test_selfName(data) {
        call.name = data.name
        compare(part(list, "selfName").text, data.text)
    }

    function test_selfState_data() {
        return [
            { tag: "quiet", speaking: false, muted: false, deafened: false, lit: false, glyph: "" },
            { tag: "speaking", speaking: true, muted: false, deafened: false, lit: true, glyph: "" },
            { tag: "speaking, muted", speaking: true, muted: true, deafened: false, lit: false, glyph: "mic-off" },
            { tag: "speaking, deafened", speaking: true, muted: false, deafened: true, lit: false,
              glyph: "headphone-off" },
            { tag: "muted and deafened", speaking: false, muted: true, deafened: true, lit: false,
              glyph: "headphone-off" },
        ]
    }

    function test_selfState(data) {
        call.speaking = data.speaking
        call.muted = data.muted
        call.deafened = data.deafened
        const box = part(list, "selfBox")
        compare(box.isSpeaking, data.lit)
        compare(part(list, "selfAvatar").speaking, data.lit)
        sameColor(box.color, data.lit ? green(0.12) : "transparent", "fill")
        compare(box.border.width, data.lit ? 1 : 0)
        if (data.lit)
            sameColor(box.border.color, green(0.35), "border")
        const mute = part(list, "selfMute")
        compare(mute.visible, data.glyph !== "")
        if (data.glyph !== "")
            compare(mute.glyph, data.glyph)
    }

    function test_selfSharing() {
        const glyph = part(list, "selfSharing")
        verify(!glyph.visible)
        call.sharing = true
        verify(glyph.visible)
        compare(glyph.glyph, "screen-share")
        sameColor(glyph.color, win.accentColor, "share glyph")
        win.accentKey = "rose"
        sameColor(glyph.color, "#f43f5e", "share glyph after the accent changed")
    }

    // The state table of a member's row.
    function test_memberState_data() {
        return [
            { tag: "plain", changes: {}, badge: "", glyph: "", reconnecting: "", reset: false },
            { tag: "muted", changes: { muted: true }, badge: "", glyph: "mic-off", reconnecting: "", reset: false },
            { tag: "muted and deafened", changes: { muted: true, deafened: true }, badge: "",
              glyph: "headphone-off", reconnecting: "", reset: false },
            { tag: "reconnecting while muted", changes: { muted: true, reconnecting: true }, badge: "", glyph: "",
              reconnecting: "reconnecting…", reset: false },
            { tag: "volume 1.05", changes: { volume: 1.05 }, badge: "105%", glyph: "", reconnecting: "",
              reset: true },
            { tag: "volume 0.125 rounds up", changes: { volume: 0.125 }, badge: "13%", glyph: "",
              reconnecting: "", reset: true },
            { tag: "volume 0", changes: { volume: 0 }, badge: "0%", glyph: "", reconnecting: "", reset: true },
            { tag: "volume exactly 1", changes: { volume: 1 }, badge: "", glyph: "", reconnecting: "",
              reset: false },
            { tag: "muted here at 0.5", changes: { mutedHere: true, volume: 0.5 }, badge: "off for you", glyph: "",
              reconnecting: "", reset: true, sliderOff: true },
        ]
    }

    function test_memberState(data) {
        Bench.setMembers(call, [row(data.changes)])
        const member = memberItem(ann)
        compare(part(member, "volumeBadge").text, data.badge)
        const reconnecting = part(member, "reconnectingBadge")
        compare(reconnecting.text, data.reconnecting)
        if (data.reconnecting !== "")
            sameColor(reconnecting.color, "#ff9800", "reconnecting badge")
        const glyph = part(member, "muteGlyph")
        compare(glyph.visible, data.glyph !== "")
        if (data.glyph !== "")
            compare(glyph.glyph, data.glyph)
        compare(part(member, "reconnectingBadge").visible, true)
        openHearing(member)
        const reset = part(member, "reset")
        compare(reset.visible, data.reset)
        compare(part(member, "volume").enabled, data.sliderOff !== true)
        if (data.reset)
            verify(reset.enabled)
    }

    function test_memberSpeaking_data() {
        return [
            { tag: "speaking", speaking: true, fill: green(0.12), border: 1, opacity: 1 },
            { tag: "quiet", speaking: false, fill: "transparent", border: 0, opacity: 0.88 },
            // The model's word stands: the member's own mute does not dim it.
            { tag: "speaking while muted", speaking: true, muted: true, fill: green(0.12), border: 1, opacity: 1 },
        ]
    }

    function test_memberSpeaking(data) {
        Bench.setMembers(call, [row({ speaking: data.speaking, muted: data.muted === true })])
        const member = memberItem(ann)
        const box = part(member, "memberBox")
        sameColor(box.color, data.fill, "fill")
        compare(box.border.width, data.border)
        if (data.border > 0)
            sameColor(box.border.color, green(0.35), "border")
        compare(part(member, "name").opacity, data.opacity)
        compare(part(member, "avatar").speaking, data.speaking)
    }

    function test_memberHover() {
        Bench.setMembers(call, [row({})])
        const member = memberItem(ann)
        const box = part(member, "memberBox")
        mouseMove(member, 40, member.height / 2)
        tryVerify(() => Qt.colorEqual(box.color, Qt.rgba(1, 1, 1, 0.06)), 1000, "hovered fill")
        mouseMove(win.contentItem, 600, 500)
        tryVerify(() => Qt.colorEqual(box.color, "transparent"), 1000, "fill after leaving")
    }

    function test_memberNames_data() {
        return [
            { tag: "named, tagged", name: "Bob", memberTag: "B0B1", shown: "Bob", colourBy: "B0B1" },
            { tag: "no tag: coloured by the peer text", name: "Bob", memberTag: "", shown: "Bob",
              colourBy: "ab12cd34" },
            { tag: "no name", name: "", memberTag: "B0B1", shown: "Someone ab12cd34", colourBy: "B0B1" },
            { tag: "markup in the name", name: "<b>Bob</b>", memberTag: "", shown: "<b>Bob</b>",
              colourBy: "ab12cd34" },
        ]
    }

    function test_memberNames(data) {
        Bench.setMembers(call, [row({ name: data.name, tag: data.memberTag })])
        const member = memberItem(ann)
        compare(part(member, "name").text, data.shown)
        compare(part(member, "hearingTitle").text, data.shown + ", for you")
        const avatar = part(member, "avatar")
        compare(avatar.tag, data.colourBy)
        sameColor(avatar.color, avatar.tagColor(data.colourBy), "avatar")
    }

    // Rows follow the model: one per member, in its order, and a leaving
    // member takes their row with them.
    function test_rowsFollowModel() {
        Bench.setMembers(call, [row({}), row({ peerId: bob, name: "Bob" }), row({ peerId: cat, name: "Cat" })])
        const view = part(list, "members")
        tryCompare(view, "count", 3)
        verify(memberItem(ann).y < memberItem(bob).y)
        verify(memberItem(bob).y < memberItem(cat).y)
        compare(memberItem(bob).y - memberItem(ann).y, memberItem(ann).height + 2)
        compare(memberItem(ann).width, 218)
        Bench.setMembers(call, [row({}), row({ peerId: cat, name: "Cat" })])
        tryCompare(view, "count", 2)
        tryVerify(() => rowOf(bob) === null, 2000)
    }

    function test_watch_data() {
        return [
            { tag: "not sharing", sharing: false, watching: "", shown: false },
            { tag: "sharing", sharing: true, watching: "", shown: true, text: "Watch", enabled: true },
            { tag: "watching another", sharing: true, watching: "cd", shown: true, text: "Watch", enabled: true },
            { tag: "watched", sharing: true, watching: "ann", shown: true, text: "Watching", enabled: false },
        ]
    }

    function test_watch(data) {
        Bench.setMembers(call, [row({ sharing: data.sharing })])
        call.watching = data.watching === "ann" ? ann : data.watching
        const member = memberItem(ann)
        const button = part(member, "watchButton")
        compare(button.visible, data.shown)
        if (!data.shown)
            return
        compare(button.text, data.text)
        compare(button.enabled, data.enabled)
        verify(String(button.icon.source).endsWith(data.enabled ? "tv-minimal-play.svg" : "eye.svg"))
    }

    // The watch button takes its own click: the row's popup stays shut.
    function test_watchClick() {
        Bench.setMembers(call, [row({ sharing: true })])
        const member = memberItem(ann)
        const button = part(member, "watchButton")
        // The row laid out and drawn before the press.
        wait(50)
        Bench.clearCalls(call)
        mouseClick(button)
        compare(methods("watch"), [[ann]])
        wait(50)
        verify(!part(member, "hearing").opened)
        verify(!part(member, "hearing").visible)
    }

    function test_popupOpens_data() {
        return [
            { tag: "left button", button: Qt.LeftButton },
            { tag: "right button", button: Qt.RightButton },
        ]
    }

    function test_popupOpens(data) {
        Bench.setMembers(call, [row({}), row({ peerId: bob, name: "Bob" })])
        const member = memberItem(bob)
        const hearing = part(member, "hearing")
        mouseClick(member, 60, member.height / 2, data.button)
        tryCompare(hearing, "opened", true)
        // Directly under its own row, as wide as the row.
        compare(hearing.x, 0)
        compare(hearing.y, member.height)
        compare(hearing.width, member.width)
        compare(part(member, "hearingTitle").text, "Bob, for you")
        // Only that row's popup.
        verify(!part(memberItem(ann), "hearing").opened)
        keyClick(Qt.Key_Escape)
        tryCompare(hearing, "opened", false)
    }

    function openHearing(member) {
        const hearing = part(member, "hearing")
        mouseClick(member, 60, member.height / 2)
        tryCompare(hearing, "opened", true)
        wait(50)
        return hearing
    }

    function test_slider() {
        Bench.setMembers(call, [row({ volume: 0.5 })])
        const member = memberItem(ann)
        openHearing(member)
        const slider = part(member, "volume")
        compare(slider.from, 0)
        compare(slider.to, 2.0)
        compare(slider.value, 0.5)
        compare(part(member, "volumePercent").text, "50%")
        Bench.clearCalls(call)
        // Dragged from the left end past the right one, slowly enough that
        // every few pixels make a move.
        const y = slider.height / 2
        mousePress(slider, slider.leftPadding, y)
        for (let x = slider.leftPadding; x <= slider.width + 20; x += 7)
            mouseMove(slider, x, y)
        mouseRelease(slider, slider.width + 20, y)
        const volumes = methods("setVolume")
        verify(volumes.length > 5, "moves: " + volumes.length)
        for (const args of volumes) {
            compare(args[0], ann)
            const v = args[1]
            verify(v >= 0 && v <= 2.0, "volume " + v)
            verify(Math.abs(v * 20 - Math.round(v * 20)) < 1e-9, "not a step of 0.05: " + v)
        }
        compare(volumes[volumes.length - 1][1], 2.0)
        compare(part(member, "volumePercent").text, "200%")
        // The model reports the new volume; the badge follows.
        Bench.setMembers(call, [row({ volume: 2.0 })])
        compare(part(member, "volumeBadge").text, "200%")
    }

    function test_sliderKeys() {
        Bench.setMembers(call, [row({ volume: 1.95 })])
        const member = memberItem(ann)
        openHearing(member)
        const slider = part(member, "volume")
        slider.forceActiveFocus()
        Bench.clearCalls(call)
        keyClick(Qt.Key_Right)
        // At the top already: no move.
        keyClick(Qt.Key_Right)
        keyClick(Qt.Key_Left)
        const volumes = methods("setVolume").map(args => Math.round(args[1] * 100))
        compare(volumes, [200, 195])
    }

    function test_muteHere() {
        Bench.setMembers(call, [row({ volume: 0.5 })])
        const member = memberItem(ann)
        openHearing(member)
        Bench.clearCalls(call)
        mouseClick(part(member, "muteHere"))
        compare(methods("setMutedHere"), [[ann, true]])
        Bench.setMembers(call, [row({ volume: 0.5, mutedHere: true })])
        verify(!part(member, "volume").enabled)
        compare(part(member, "volumeBadge").text, "off for you")
        Bench.clearCalls(call)
        mouseClick(part(member, "muteHere"))
        compare(methods("setMutedHere"), [[ann, false]])
    }

    function test_reset() {
        Bench.setMembers(call, [row({ volume: 0.5 })])
        const member = memberItem(ann)
        openHearing(member)
        const reset = part(member, "reset")
        verify(reset.visible)
        Bench.clearCalls(call)
        mouseClick(reset)
        compare(methods("setVolume"), [[ann, 1]])
        compare(part(member, "volume").value, 1)
        compare(part(member, "volumePercent").text, "100%")
        // The model's next word moves the handle again.
        Bench.setMembers(call, [row({ volume: 1 })])
        verify(!reset.visible)
        Bench.setMembers(call, [row({ volume: 0.3 })])
        compare(part(member, "volume").value, 0.3)
    }

    function test_pressOutsideCloses() {
        Bench.setMembers(call, [row({})])
        const member = memberItem(ann)
        const hearing = openHearing(member)
        mouseClick(win.contentItem, 700, 500)
        tryCompare(hearing, "opened", false)
    }

    function test_notice() {
        const notice = part(list, "notice")
        verify(!notice.visible)
        const view = part(list, "members")
        const fullHeight = view.height
        call.notice = "Bob's stream is back"
        verify(notice.visible)
        compare(notice.text, "Bob's stream is back")
        // The list gives the notice its room.
        tryVerify(() => view.height < fullHeight)
        call.notice = "A notice long enough that it cannot fit on one line of a column this narrow"
        compare(notice.width, 218)
        verify(notice.lineCount > 1, "lines: " + notice.lineCount)
        verify(notice.contentWidth <= 218)
        call.notice = ""
        verify(!notice.visible)
        tryCompare(view, "height", fullHeight)
    }

    // A peer's markup in the notice shows as text and fetches nothing.
    function test_noticeMarkup() {
        const listener = Bench.listener()
        call.notice = "<b>x</b><img src=\"http://" + listener.address + "/n.png\">"
        const notice = part(list, "notice")
        wait(50)
        verify(notice.contentWidth > 60, "tags shown as text: " + notice.contentWidth)
        wait(700)
        compare(listener.connections, 0)
    }

    function test_longName() {
        Bench.setMembers(call, [row({ name: "N".repeat(300), volume: 0.5 })])
        const member = memberItem(ann)
        const name = part(member, "name")
        verify(name.truncated)
        verify(name.x + name.width <= member.width)
        // The badge keeps its place beside it.
        const badge = part(member, "volumeBadge")
        verify(badge.width > 0)
        verify(name.x + name.width <= badge.x)
        compare(part(member, "hearingTitle").text, "N".repeat(300) + ", for you")
        verify(part(member, "hearingTitle").implicitWidth > member.width)
    }

    // A picture far larger than the avatar is never decoded at its size.
    function test_hugeAvatar() {
        const source = Bench.fixturePicture("huge-member.png", 20000, 20000, "blue")
        // The member's camera tile shows the same picture: the member comes
        // first without it, so that the tile has its final size before the
        // picture arrives and each place tries the file once.
        Bench.setMembers(call, [row()])
        const member = memberItem(ann)
        const tiles = part(win, "memberTiles")
        tryVerify(() => tiles.count === 1 && tiles.itemAt(0).width > 0)
        // Refused once in the row's avatar and once in the tile.
        ignoreWarning(/exceeds the current allocation limit/)
        ignoreWarning(/exceeds the current allocation limit/)
        ignoreWarning(new RegExp("Avatar\\.qml.*Error decoding: " + source))
        ignoreWarning(new RegExp("CameraTiles\\.qml.*Error decoding: " + source))
        Bench.setMembers(call, [row({ avatar: String(source) })])
        compare(memberItem(ann), member)
        const avatar = part(member, "avatar")
        const image = part(avatar, "avatarImage")
        const side = Math.ceil(avatar.width * Screen.devicePixelRatio)
        verify(image.sourceSize.width <= side && image.sourceSize.height <= side, "decoded at " + image.sourceSize)
        tryVerify(() => image.status === Image.Error || image.status === Image.Ready, 30000)
        verify(image.implicitWidth <= side)
        verify(part(avatar, "letter").visible || avatar.hasImage)
        // Until the tile's try has ended too.
        const tileImage = part(tiles.itemAt(0), "tileAvatarImg")
        tryVerify(() => tileImage.status === Image.Error || tileImage.status === Image.Ready, 30000)
    }
}
