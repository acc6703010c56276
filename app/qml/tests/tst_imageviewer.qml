import QtQuick
import QtQuick.Controls
import QtQuick.Window
import QtTest
import Tolvenbridge 1.0
import Tolvenbridge.Call
import Tolvenbridge.Bench 1.0

// The image viewer over a window: the picture's box on screens of either
// ratio, what closes it and what does not, saving, and what it holds while
// closed.
TestCase {
    id: testCase
    name: "ImageViewer"
    when: windowShown

    Component {
        id: windowComponent
        Window {
            property alias viewer: viewer
            width: 1200
            height: 900
            visible: true
            CallController { id: call }
            ImageViewer {
                id: viewer
                call: call
            }
        }
    }

    property var win: null
    property var viewer: null

    function init() {
        failOnWarning(/.*/)
        win = createTemporaryObject(windowComponent, testCase)
        verify(waitForRendering(win.contentItem))
        viewer = win.viewer
    }

    function cleanup() {
        win = null
        viewer = null
    }

    function part(name) {
        const found = Bench.findObject(viewer, name)
        verify(found !== null, name)
        return found
    }

    function picture(name, width, height) {
        return { id: "cd".repeat(32), name: name, width: width, height: height, image: true, status: "here",
                 url: Bench.fixturePicture(name, width, height, "teal").toString() }
    }

    function showLoaded(file) {
        viewer.show(file)
        tryCompare(viewer, "opened", true)
        tryCompare(part("image"), "status", Image.Ready, 10000)
        return part("image")
    }

    function test_box_data() {
        return [
            { tag: "800 x 600 at 1", ratio: 1, width: 800, height: 600, box: [800, 600], decoded: [800, 600] },
            { tag: "1000 x 800 at 2", ratio: 2, width: 1000, height: 800, box: [500, 400], decoded: [1000, 800] },
        ]
    }

    function test_box(data) {
        if (Screen.devicePixelRatio !== data.ratio)
            skip("runs at a device pixel ratio of " + data.ratio)
        const image = showLoaded(picture("p.png", data.width, data.height))
        const area = part("area")
        compare([image.width, image.height], data.box)
        compare([image.sourceSize.width, image.sourceSize.height], data.decoded)
        compare([image.implicitWidth, image.implicitHeight], data.decoded)
        // Centred in the area.
        compare(image.x, (area.width - image.width) / 2)
        compare(image.y, (area.height - image.height) / 2)
        compare(area.width, 1200 - 48)
        compare(area.y, part("bar").height + 16)
    }

    function test_largerIsFitted() {
        const image = showLoaded(picture("wide.png", 4000, 1000))
        const area = part("area")
        compare(image.width, area.width)
        compare(image.height, Math.round(area.width / 4))
        // Decoded at the size shown on this screen, never at the file's.
        const ratio = Screen.devicePixelRatio
        compare([image.implicitWidth, image.implicitHeight],
                [Math.round(image.width * ratio), Math.round(image.height * ratio)])

        // On the picture: stays open. Beside it, where the area is empty:
        // closes.
        mouseClick(image, image.width / 2, image.height / 2)
        wait(50)
        verify(viewer.visible)
        mouseClick(area, area.width / 2, 10)
        tryCompare(viewer, "visible", false)
    }

    function test_closes_data() {
        return [
            { tag: "Escape", how: "escape" },
            { tag: "Close", how: "close" },
            { tag: "beside the picture", how: "beside" },
        ]
    }

    function test_closes(data) {
        const call = Bench.findObject(win, "call")
        showLoaded(picture("small.png", 200, 100))
        Bench.clearCalls(call)
        if (data.how === "escape")
            keyClick(Qt.Key_Escape)
        else if (data.how === "close")
            mouseClick(part("close"))
        else
            mouseClick(part("closingArea"), 30, 300)
        tryCompare(viewer, "visible", false)
        // Nothing saved or opened, and the picture let go.
        compare(Bench.calls(call), [])
        compare(String(part("image").source), "")
    }

    function test_save_data() {
        return [
            { tag: "saved", path: "/home/ann/Downloads/p (1).png", shows: "Saved among the downloads" },
            { tag: "not saved", path: "", shows: "" },
        ]
    }

    function test_save(data) {
        const call = Bench.findObject(win, "call")
        const file = picture("p.png", 300, 200)
        showLoaded(file)
        Bench.answer(call, "saveFile", data.path)
        mouseClick(part("save"))
        compare(Bench.calls(call).filter(c => c.method === "saveFile").map(c => c.args), [[file.id]])
        compare(part("saved").text, data.shows)
        // The next showing starts without it.
        viewer.close()
        tryCompare(viewer, "visible", false)
        viewer.show(file)
        compare(part("saved").text, "")
    }

    function test_open() {
        const call = Bench.findObject(win, "call")
        const file = picture("p.png", 300, 200)
        showLoaded(file)
        Bench.clearCalls(call)
        mouseClick(part("open"))
        compare(Bench.calls(call), [{ method: "openFile", args: [file.id] }])
        verify(viewer.visible)
    }

    // A picture named like a program opens only once the user agreed.
    function test_openAsks_data() {
        return [
            { tag: "run.desktop accepted", name: "run.desktop", asks: true, answer: "acceptButton", opens: true },
            { tag: "run.desktop cancelled", name: "run.desktop", asks: true, answer: "cancelButton", opens: false },
            { tag: "photo.jpg", name: "photo.jpg", asks: false, opens: true },
        ]
    }

    function test_openAsks(data) {
        const call = Bench.findObject(win, "call")
        const file = picture(data.name, 300, 200)
        viewer.show(file)
        tryCompare(viewer, "opened", true)
        Bench.clearCalls(call)
        mouseClick(part("open"))
        const dialog = Bench.findObject(viewer.contentItem, "confirmOpen")
        if (!data.asks) {
            compare(dialog, null)
            compare(Bench.calls(call), [{ method: "openFile", args: [file.id] }])
            return
        }
        verify(dialog !== null)
        tryCompare(dialog, "opened", true)
        compare(dialog.title, "Open " + data.name + "?")
        compare(Bench.calls(call), [])
        mouseClick(Bench.findObject(dialog.footer, data.answer))
        tryVerify(() => Bench.findObject(viewer.contentItem, "confirmOpen") === null)
        compare(Bench.calls(call), data.opens ? [{ method: "openFile", args: [file.id] }] : [])
    }

    function test_noUrl() {
        viewer.show({ id: "cd".repeat(32), name: "far.png", width: 640, height: 480, image: true, status: "none",
                      url: "" })
        tryCompare(viewer, "opened", true)
        const image = part("image")
        compare(String(image.source), "")
        compare(image.status, Image.Null)
        compare(part("name").text, "far.png")
    }

    function test_sourceOnlyWhileShown() {
        const file = picture("p.png", 300, 200)
        compare(String(part("image").source), "")
        showLoaded(file)
        compare(String(part("image").source), file.url)
        viewer.close()
        tryCompare(viewer, "visible", false)
        compare(String(part("image").source), "")
    }

    // The sender's name and claimed size: shown as typed, fetching nothing;
    // a claimed size beyond the window only fills the area.
    function test_hostileMap() {
        const listener = Bench.listener()
        const name = "<img src=\"http://" + listener.address + "/a.png\">" + "x".repeat(300) + ".png"
        const file = picture("claims.png", 100, 100)
        file.name = name
        file.width = 100000
        file.height = 100000
        viewer.show(file)
        tryCompare(viewer, "opened", true)
        const label = part("name")
        compare(label.text, name)
        verify(label.truncated)
        compare(label.elide, Text.ElideMiddle)
        const image = part("image")
        const area = part("area")
        const side = Math.min(area.width, area.height)
        compare([image.width, image.height], [side, side])
        const ratio = Screen.devicePixelRatio
        compare([image.sourceSize.width, image.sourceSize.height], [Math.round(side * ratio), Math.round(side * ratio)])
        tryCompare(image, "status", Image.Ready, 10000)
        // The file is smaller than it claimed: decoded at its own size.
        compare([image.implicitWidth, image.implicitHeight], [100, 100])
        wait(300)
        compare(listener.connections, 0)
    }
}
