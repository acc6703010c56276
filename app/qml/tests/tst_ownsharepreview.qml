import QtQuick
import QtTest
import Tolvenbridge.Call
import Tolvenbridge.Bench 1.0
import "qrc:/qt/qml/Tolvenbridge/main/share_preview.js" as Preview

// The preview of the user's own share: its size for every stage and
// picture, the corner a drag ends in, the corners themselves, folding, and
// when it shows at all.
TestCase {
    id: testCase
    name: "OwnSharePreview"
    when: windowShown

    function init() {
        failOnWarning(/.*/)
        Bench.clearStore()
    }

    function test_size_data() {
        const wide = Qt.size(1920, 1080)
        const tall = Qt.size(1080, 1920)
        return [
            { tag: "800 x 500, 16:9", w: 800, h: 500, compact: false, picture: wide, width: 282, height: 159.5,
              across: 280, down: 225 },
            { tag: "800 x 500, 9:16", w: 800, h: 500, compact: false, picture: tall, width: 128.5625,
              height: 227 },
            { tag: "800 x 500, no picture yet", w: 800, h: 500, compact: false, picture: Qt.size(-1, -1),
              width: 280, height: 157.5 },
            { tag: "a picture 0 wide counts as none", w: 800, h: 500, compact: false, picture: Qt.size(0, 1080),
              width: 280, height: 157.5 },
            { tag: "400 x 160 compact, 16:9", w: 400, h: 160, compact: true, picture: wide, width: 130, height: 74,
              across: 152, down: 72 },
            { tag: "400 x 300 compact, 16:9", w: 400, h: 300, compact: true, picture: wide, width: 154,
              height: 87.5 },
            { tag: "a wide stage caps at 280", w: 2000, h: 1000, compact: false, picture: Qt.size(-1, -1),
              width: 280, height: 157.5 },
            { tag: "a compact stage caps at 180", w: 640, h: 1000, compact: true, picture: Qt.size(-1, -1),
              width: 180, height: 101.25 },
            { tag: "a stage 0 wide", w: 0, h: 0, compact: false, picture: wide, width: 0, height: 0 },
            { tag: "a stage 0 wide, no picture", w: 0, h: 0, compact: false, picture: Qt.size(-1, -1), width: 0,
              height: 0 },
        ]
    }

    function test_size(data) {
        const size = Preview.previewSize(data.w, data.h, data.compact, data.picture, true)
        compare(size.width, data.width)
        compare(size.height, data.height)
        if (data.across !== undefined) {
            compare(Preview.across(data.w, data.compact), data.across)
            compare(Preview.down(data.w, data.h, data.compact), data.down)
        }
        // Folded, the button gives the size.
        compare(Preview.previewSize(data.w, data.h, data.compact, data.picture, false), null)
    }

    function test_corner_data() {
        // A 280 x 157.5 preview on an 800 x 500 stage.
        return [
            { tag: "centre right of and below the middle", x: 400 - 140 + 1, y: 250 - 78.75 + 1, corner: 3 },
            { tag: "centre in the upper left", x: 100, y: 50, corner: 0 },
            { tag: "centre exactly at the middle", x: 400 - 140, y: 250 - 78.75, corner: 0 },
            { tag: "upper right", x: 500, y: 10, corner: 1 },
            { tag: "lower left", x: 10, y: 300, corner: 2 },
            { tag: "dragged past the stage's edges", x: 2000, y: -900, corner: 1 },
        ]
    }

    function test_corner(data) {
        compare(Preview.cornerOf(data.x, data.y, 280, 157.5, 800, 500), data.corner)
    }

    // A wide window whose stage is exactly 800 x 500: the side pane
    // collapsed, the chat pane open (290 wide at the right), the stage
    // ending 8 px above the controls bar.
    function makeMain() {
        const component = Qt.createComponent("qrc:/qt/qml/Tolvenbridge/Main.qml")
        verify(component.status === Component.Ready, component.errorString())
        const win = createTemporaryObject(component, testCase, {
            appVersion: "1.0", link: "", statsEvery: 0, dataFolder: "file:///tmp", systemInfo: "test" })
        verify(win !== null)
        part(win, "call").state = CallController.InRoom
        win.sidebarCollapsed = true
        part(win, "chatPane").shown = true
        win.width = 8 + 800 + 8 + 290
        win.height = stageHigh(win, 500)
        verify(waitForRendering(win.contentItem))
        const stage = part(win, "stage")
        tryCompare(stage, "width", 800)
        tryCompare(stage, "height", 500)
        return win
    }

    // The window's height that makes the stage height high.
    function stageHigh(win, height) {
        return 8 + height + 8 + part(win, "controls").height + 10
    }

    function part(win, name) {
        const found = Bench.findObject(win, name)
        verify(found !== null, name)
        return found
    }

    function test_shown_data() {
        return [
            { tag: "sharing", sharing: true, shown: true },
            { tag: "not sharing", sharing: false, shown: false },
            { tag: "full screen", sharing: true, full: true, shown: false },
        ]
    }

    function test_shown(data) {
        const win = makeMain()
        const call = part(win, "call")
        call.sharing = data.sharing
        if (data.full)
            win.fullScreen = true
        const preview = part(win, "ownShare")
        compare(preview.visible, data.shown)
        if (!data.shown)
            compare(call.sharePreview, null)
        if (data.full) {
            win.fullScreen = false
            verify(preview.visible, "back after full screen")
        }
    }

    function test_corners_data() {
        return [
            { tag: "0 top left", corner: 0, x: 8, y: 8 },
            { tag: "1 top right", corner: 1, x: 800 - 280 - 8, y: 8 },
            { tag: "2 bottom left", corner: 2, x: 8, y: 500 - 157.5 - 8 },
            { tag: "3 bottom right", corner: 3, x: 800 - 280 - 8, y: 500 - 157.5 - 8 },
            { tag: "3 under right-to-left", corner: 3, rtl: true, x: 800 - 280 - 8, y: 500 - 157.5 - 8 },
            { tag: "0 under right-to-left", corner: 0, rtl: true, x: 8, y: 8 },
        ]
    }

    function test_corners(data) {
        const win = makeMain()
        part(win, "call").sharing = true
        win.ownShareCorner = data.corner
        const preview = part(win, "ownShare")
        if (data.rtl)
            preview.LayoutMirroring.enabled = true
        compare(preview.width, 280)
        compare(preview.height, 157.5)
        compare(preview.x, data.x)
        compare(preview.y, data.y)
        // The corner binding follows the stage.
        win.height = stageHigh(win, 400)
        tryCompare(part(win, "stage"), "height", 400)
        compare(preview.y, data.corner & 2 ? 400 - 157.5 - 8 : 8)
    }

    // In the stage's coordinates: the preview moves under the pointer.
    function drag(stage, item, dx, dy) {
        const x = item.x + item.width / 2
        const y = item.y + item.height / 2
        mousePress(stage, x, y)
        for (let i = 1; i <= 10; ++i)
            mouseMove(stage, x + dx * i / 10, y + dy * i / 10)
        mouseRelease(stage, x + dx, y + dy)
    }

    function test_drag_data() {
        // From the default corner, bottom left, whose centre is at
        // (148, 413.25) on the 800 x 500 stage.
        return [
            { tag: "to right of and below the middle", dx: 400 - 148 + 20, dy: 0, corner: 3 },
            { tag: "into the upper left quarter", dx: 20, dy: -300, corner: 0 },
            { tag: "not across the middle", dx: 100, dy: -50, corner: 2 },
        ]
    }

    function test_drag(data) {
        const win = makeMain()
        part(win, "call").sharing = true
        const preview = part(win, "ownShare")
        compare(win.ownShareCorner, 2)
        drag(part(win, "stage"), preview, data.dx, data.dy)
        compare(win.ownShareCorner, data.corner)
        // Back in a corner, bound again.
        compare(preview.x, data.corner & 1 ? 800 - 280 - 8 : 8)
        compare(preview.y, data.corner & 2 ? 500 - 157.5 - 8 : 8)
        win.height = stageHigh(win, 400)
        tryCompare(part(win, "stage"), "height", 400)
        compare(preview.y, data.corner & 2 ? 400 - 157.5 - 8 : 8)
    }

    function test_fold() {
        const win = makeMain()
        const call = part(win, "call")
        call.sharing = true
        win.requestActivate()
        const preview = part(win, "ownShare")
        const view = part(win, "ownShareView")
        tryCompare(call, "sharePreview", view, 2000)
        mouseClick(part(win, "hideOwnShare"))
        verify(!win.ownShareShown)
        compare(call.sharePreview, null)
        const button = part(win, "showOwnShare")
        verify(button.visible)
        verify(!view.visible)
        compare(preview.width, button.implicitWidth)
        compare(preview.height, button.implicitHeight)
        verify(Qt.colorEqual(preview.color, "transparent"))
        verify(Qt.colorEqual(preview.border.color, "transparent"))
        compare(preview.x, 8)
        compare(preview.y, 500 - button.implicitHeight - 8)
        // The button cannot be dragged.
        verify(!part(win, "ownShareDrag").enabled)
        const before = { x: preview.x, y: preview.y }
        drag(part(win, "stage"), preview, 500, -300)
        compare(preview.x, before.x)
        compare(preview.y, before.y)
        compare(win.ownShareCorner, 2)
        verify(!win.ownShareShown, "a drag is no click")
        mouseClick(button)
        verify(win.ownShareShown)
        compare(preview.width, 280)
        compare(call.sharePreview, view)
    }

    function test_live_look() {
        const win = makeMain()
        part(win, "call").sharing = true
        win.requestActivate()
        tryVerify(() => win.ownShareLive)
        const preview = part(win, "ownShare")
        verify(Qt.colorEqual(preview.color, "#111214"))
        verify(Qt.colorEqual(preview.border.color, win.borderSubtle))
        verify(part(win, "ownShareLabel").visible)
        tryCompare(part(win, "ownShareRestingPanel"), "opacity", 0)
        verify(!part(win, "ownShareRestingPanel").visible)
        win.oledTheme = true
        verify(Qt.colorEqual(preview.color, "#050507"))
    }
}
