import QtQuick
import QtQuick.Controls
import QtQuick.Window
import QtTest
import Tolvenbridge 1.0
import Tolvenbridge.Call
import Tolvenbridge.Bench 1.0
import "qrc:/qt/qml/Tolvenbridge/files.js" as Files

// The attachment card with the maps the real chat model makes: the
// picture's box, what each state shows and calls, the peer's preview
// decoded no larger than the box, and received programs opened only once
// the user agreed.
TestCase {
    id: testCase
    name: "FileView"
    when: windowShown

    readonly property string author: "ab".repeat(32)
    property int serial: 0

    Component {
        id: windowComponent
        Window {
            width: 800
            height: 600
            visible: true
        }
    }
    Component { id: callComponent; CallController {} }
    // One card per message of the chat, fed the model's first map.
    Component {
        id: cardsComponent
        Column {
            id: cards
            property var call
            property real maxWidth: 320
            function find(id) {
                for (let i = 0; i < rows.count; ++i) {
                    if (rows.itemAt(i).file.id === id)
                        return rows.itemAt(i)
                }
                return null
            }
            Repeater {
                id: rows
                model: cards.call.chat
                delegate: FileView {
                    required property var attachments
                    call: cards.call
                    file: attachments[0]
                    maxWidth: cards.maxWidth
                }
            }
        }
    }
    Component { id: fileViewComponent; FileView {} }
    Component { id: signalSpy; SignalSpy {} }

    property var win: null
    property var call: null

    function init() {
        failOnWarning(/.*/)
        win = createTemporaryObject(windowComponent, testCase)
        verify(waitForRendering(win.contentItem))
        call = createTemporaryObject(callComponent, testCase)
    }

    function cleanup() {
        win = null
        call = null
    }

    function fileId() {
        ++serial
        return ("0".repeat(64) + serial.toString(16)).slice(-64)
    }

    // A card of one attachment, sent by someone else now; state as the
    // controller would set it.
    function card(attachment, state, maxWidth) {
        const id = fileId()
        const entry = { id: id, name: "holiday.png", size: 2048, width: 0, height: 0 }
        for (const key in attachment)
            entry[key] = attachment[key]
        verify(Bench.addMessage(call, { author: author, name: "Ann", time: Date.now() + serial, text: "",
                                         attachments: [entry] }))
        if (state)
            Bench.setAttachmentState(call, id, state.status, state.path || "", state.done || 0)
        const cards = createTemporaryObject(cardsComponent, win.contentItem,
                                            { call: call, maxWidth: maxWidth === undefined ? 320 : maxWidth })
        verify(cards !== null)
        const view = cards.find(id)
        verify(view !== null)
        return view
    }

    function part(view, name) {
        const found = Bench.findObject(view, name)
        verify(found !== null, name)
        return found
    }

    function methods(name) {
        return Bench.calls(call).filter(c => c.method === name).map(c => c.args)
    }

    function test_box_data() {
        return [
            { tag: "10 x 10", width: 10, height: 10, box: [48, 48], shown: [48, 48] },
            { tag: "4000 x 3000", width: 4000, height: 3000, box: [320, 240], shown: [320, 240] },
            { tag: "100 x 2000", width: 100, height: 2000, box: [48, 240], shown: [12, 240] },
            { tag: "2000 x 100", width: 2000, height: 100, box: [320, 48], shown: [320, 16] },
            { tag: "4000 x 3000 in 230", width: 4000, height: 3000, maxWidth: 230, box: [230, 173], shown: [230, 173] },
            { tag: "width 0 is a card", width: 0, height: 300, card: 320 },
            { tag: "a card in 230", width: 0, height: 0, maxWidth: 230, card: 230 },
        ]
    }

    function test_box(data) {
        const view = card({ width: data.width, height: data.height }, null, data.maxWidth)
        const picture = part(view, "picture")
        const cardPane = part(view, "card")
        if (data.card !== undefined) {
            verify(!view.file.image)
            verify(cardPane.visible)
            verify(!picture.visible)
            compare(cardPane.width, data.card)
            compare(view.implicitWidth, data.card)
            compare(view.implicitHeight, cardPane.implicitHeight)
            return
        }
        verify(view.file.image)
        verify(picture.visible)
        verify(!cardPane.visible)
        compare([picture.width, picture.height], data.box)
        compare([view.implicitWidth, view.implicitHeight], data.box)
        // The whole image is drawn in its own proportions inside the box and
        // decoded at that size on this screen.
        const whole = part(view, "whole")
        compare([whole.width, whole.height], data.shown)
        const ratio = Screen.devicePixelRatio
        compare([whole.sourceSize.width, whole.sourceSize.height],
                [Math.round(data.shown[0] * ratio), Math.round(data.shown[1] * ratio)])
    }

    // Run again with QT_SCALE_FACTOR=2 (ctest qml_scale2_tests).
    function test_box_scale2() {
        if (Screen.devicePixelRatio !== 2)
            skip("runs at a device pixel ratio of 2")
        const view = card({ width: 4000, height: 3000 })
        const whole = part(view, "whole")
        compare([whole.sourceSize.width, whole.sourceSize.height], [640, 480])
    }

    // The preview is the sender's bytes: however large a picture it
    // declares, it is decoded at the box times the screen's ratio.
    function test_previewBounded() {
        const model = card({ width: 4000, height: 3000 })
        const file = Object.assign({}, model.file)
        file.preview = Bench.pictureDataUrl(4000, 3000, "steelblue", "JPEG")
        verify(file.preview.startsWith("data:image/jpeg;base64,"))
        const view = createTemporaryObject(fileViewComponent, win.contentItem, { call: call, file: file })
        const preview = part(view, "preview")
        tryCompare(preview, "status", Image.Ready)
        verify(preview.visible)
        const ratio = Screen.devicePixelRatio
        verify(preview.implicitWidth > 0 && preview.implicitWidth <= 320 * ratio, "decoded " + preview.implicitWidth)
        verify(preview.implicitHeight > 0 && preview.implicitHeight <= 240 * ratio,
               "decoded " + preview.implicitHeight)
    }

    function test_wholeBounded() {
        const path = Bench.fixturePicture("whole.png", 4000, 3000, "orange")
        const view = card({ width: 4000, height: 3000 }, { status: 2, path: path.toString().replace("file://", "") })
        const whole = part(view, "whole")
        tryCompare(whole, "status", Image.Ready, 10000)
        const ratio = Screen.devicePixelRatio
        verify(whole.implicitWidth <= 320 * ratio && whole.implicitHeight <= 240 * ratio,
               "decoded " + whole.implicitWidth + " x " + whole.implicitHeight)
        // The whole image replaces the preview and can be opened.
        verify(!part(view, "preview").visible)
        const spy = createTemporaryObject(signalSpy, testCase, { target: view, signalName: "opened" })
        mouseClick(part(view, "pictureArea"))
        compare(spy.count, 1)
        compare(spy.signalArguments[0][0].id, view.file.id)
    }

    // A sender may claim other proportions than the file has: the decode
    // stays within the box all the same.
    function test_wholeBoundedWhateverClaimed_data() {
        return [
            { tag: "tall file claimed wide", claimed: [4000, 3000], file: [300, 6000] },
            { tag: "narrow claim, wide file", claimed: [100, 2000], file: [3000, 400] },
        ]
    }

    function test_wholeBoundedWhateverClaimed(data) {
        const path = Bench.fixturePicture("claimed.png", data.file[0], data.file[1], "orange")
        const view = card({ width: data.claimed[0], height: data.claimed[1] },
                          { status: 2, path: path.toString().replace("file://", "") })
        const whole = part(view, "whole")
        tryCompare(whole, "status", Image.Ready, 10000)
        const picture = part(view, "picture")
        const ratio = Screen.devicePixelRatio
        verify(whole.implicitWidth <= picture.width * ratio && whole.implicitHeight <= picture.height * ratio,
               "decoded " + whole.implicitWidth + " x " + whole.implicitHeight + " for a box of " + picture.width
               + " x " + picture.height)
    }

    function test_states_data() {
        return [
            { tag: "none", state: null, card: ["download"], downloadEnabled: true, label: "%1", fetchRow: true,
              pictureLabel: "%1" },
            { tag: "fetching at 0", state: { status: 1, done: 0 }, card: ["stop"], progress: "indeterminate",
              busy: true, pictureProgress: false, label: "%1" },
            { tag: "fetching at 0.4", state: { status: 1, done: 819.2 }, card: ["stop"], progress: 0.4, busy: true,
              pictureProgress: true, label: "%1" },
            { tag: "here", state: { status: 2, path: "/tmp/nothing-here.png" }, card: ["open", "show"],
              label: "%1" },
            { tag: "failed", state: { status: 3 }, card: ["download"], downloadEnabled: true,
              label: "%1 · it did not come", fetchRow: true, pictureLabel: "%1" },
            { tag: "unavailable", state: { status: 4 }, card: ["download"], downloadEnabled: false,
              label: "%1 · nobody in the room has it now", fetchRow: true,
              pictureLabel: "Nobody in the room has it now" },
            { tag: "an unknown status shows as none", state: { status: 9 }, card: ["download"], downloadEnabled: true,
              label: "%1", fetchRow: true, pictureLabel: "%1" },
        ]
    }

    function test_states(data) {
        if (data.tag === "here") {
            // Both chats' cards show the picture, which is missing.
            ignoreWarning(/Cannot open: file:\/\/\/tmp\/nothing-here.png/)
            ignoreWarning(/Cannot open: file:\/\/\/tmp\/nothing-here.png/)
        }
        // The card face.
        const view = card({ name: "notes.txt" }, data.state)
        const size = view.file.size
        verify(size !== "")
        for (const name of ["download", "stop", "open", "show"])
            compare(part(view, name).visible, data.card.indexOf(name) >= 0, name)
        if (data.downloadEnabled !== undefined)
            compare(part(view, "download").enabled, data.downloadEnabled)
        compare(part(view, "fileState").text, data.label.arg(size))
        const bar = part(view, "cardProgress")
        compare(bar.visible, data.progress !== undefined)
        if (data.progress === "indeterminate") {
            verify(bar.indeterminate)
        } else if (data.progress !== undefined) {
            verify(!bar.indeterminate)
            // Bytes fetched over bytes, whole bytes only.
            fuzzyCompare(bar.value, data.progress, 1e-3)
        }

        // The picture face of the same state.
        const image = card({ name: "photo.jpg", width: 640, height: 480 }, data.state)
        const fetchRow = part(image, "fetchRow")
        compare(fetchRow.visible, data.fetchRow === true)
        if (data.fetchRow) {
            const expected = data.pictureLabel.indexOf("%1") >= 0 ? data.pictureLabel.arg(image.file.size)
                                                                  : data.pictureLabel
            compare(part(image, "pictureSize").text, expected)
            compare(part(image, "pictureDownload").enabled, data.downloadEnabled)
        }
        compare(part(image, "progressLayer").visible, data.busy === true)
        if (data.busy) {
            verify(part(image, "pictureBusy").running)
            verify(part(image, "pictureStop").visible)
            compare(part(image, "pictureProgress").visible, data.pictureProgress)
        }
        // Held but not loadable: the preview stays and nothing is clickable.
        if (data.tag === "here") {
            tryCompare(part(image, "whole"), "status", Image.Error)
            verify(!part(image, "pictureArea").enabled)
        }
    }

    function test_buttons_data() {
        return [
            { tag: "Download", state: null, button: "download", method: "fetchFile" },
            { tag: "Stop", state: { status: 1 }, button: "stop", method: "stopFetching" },
            { tag: "Open", state: { status: 2, path: "/tmp/report.pdf" }, button: "open", method: "openFile" },
            { tag: "Show in its folder", state: { status: 2, path: "/tmp/report.pdf" }, button: "show",
              method: "showFile" },
            { tag: "picture Download", image: true, state: null, button: "pictureDownload", method: "fetchFile" },
            { tag: "picture Stop", image: true, state: { status: 1 }, button: "pictureStop", method: "stopFetching" },
        ]
    }

    function test_buttons(data) {
        const view = card(data.image ? { name: "p.png", width: 400, height: 300 } : { name: "report.pdf" },
                          data.state)
        Bench.clearCalls(call)
        mouseClick(part(view, data.button))
        const calls = Bench.calls(call)
        compare(calls.length, 1)
        compare(calls[0].method, data.method)
        compare(calls[0].args, [view.file.id])
    }

    function test_mayRun_data() {
        return [
            { tag: "run.sh", name: "run.sh", runs: true },
            { tag: "upper case", name: "SETUP.EXE", runs: true },
            { tag: "desktop entry", name: "Files.desktop", runs: true },
            { tag: "AppImage", name: "tool.AppImage", runs: true },
            { tag: "script", name: "a.Js", runs: true },
            { tag: "package", name: "x_1.0_amd64.deb", runs: true },
            { tag: "pdf", name: "report.pdf", runs: false },
            { tag: "json is no js", name: "data.json", runs: false },
            { tag: "no dot", name: "desktop", runs: false },
            { tag: "a picture", name: "cat.png", runs: false },
            { tag: "empty", name: "", runs: false },
        ]
    }

    function test_mayRun(data) {
        compare(Files.mayRun(data.name), data.runs)
    }

    function test_openAsks_data() {
        return [
            { tag: "run.sh accepted", name: "run.sh", asks: true, answer: "acceptButton", opens: true },
            { tag: "run.sh cancelled", name: "run.sh", asks: true, answer: "cancelButton", opens: false },
            { tag: "report.pdf", name: "report.pdf", asks: false, opens: true },
        ]
    }

    function test_openAsks(data) {
        const view = card({ name: data.name }, { status: 2, path: "/tmp/" + data.name })
        Bench.clearCalls(call)
        mouseClick(part(view, "open"))
        const dialog = Bench.findObject(view, "confirmOpen")
        if (!data.asks) {
            compare(dialog, null)
            compare(methods("openFile"), [[view.file.id]])
            return
        }
        verify(dialog !== null)
        tryCompare(dialog, "opened", true)
        compare(dialog.title, "Open run.sh?")
        compare(dialog.text, "It can run programs on this computer.")
        compare(dialog.action, "Open")
        compare(methods("openFile"), [])
        mouseClick(Bench.findObject(dialog.footer, data.answer))
        tryVerify(() => Bench.findObject(view, "confirmOpen") === null)
        compare(methods("openFile"), data.opens ? [[view.file.id]] : [])
    }

    // Names are the sender's text: shown as typed, fetching nothing, and a
    // long one keeps its beginning and its ending.
    function test_hostileName() {
        const listener = Bench.listener()
        const markup = "<img src=\"http://" + listener.address + "/a.png\">"
        const view = card({ name: markup })
        const label = part(view, "fileName")
        compare(label.text, markup)
        compare(label.textFormat, Text.PlainText)
        const longName = card({ name: "a".repeat(125) + "-middle-" + "b".repeat(118) + ".pdf" })
        const longLabel = part(longName, "fileName")
        compare(longName.file.name.length, 255)
        verify(longLabel.truncated)
        compare(longLabel.elide, Text.ElideMiddle)
        verify(longLabel.width <= 320)
        wait(500)
        compare(listener.connections, 0)
    }
}
