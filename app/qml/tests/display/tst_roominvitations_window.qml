import QtQuick
import QtQuick.Window
import QtTest
import Tolvenbridge.Call
import Tolvenbridge.Bench 1.0

// The QR popup on the private display: what a phone's reader makes of the
// picture on the screen.
TestCase {
    id: testCase
    name: "RoomInvitationsWindow"
    when: windowShown

    function init() {
        if (!Bench.privateDisplay)
            skip("needs the private display")
        failOnWarning(/.*/)
        Bench.clearStore()
    }

    function test_qrReads_data() {
        return [
            { tag: "room link", link: "tolvenbridge://r/Xq2c8kT4bW9mZ3nR5sV7yA1dF6gH0jL" },
            { tag: "web invite", link: "http://[fd00::1]:7701/r/#Xq2c8kT4bW9mZ3nR5sV7yA1dF6gH0jL" },
        ]
    }

    function test_qrReads(data) {
        const component = Qt.createComponent("qrc:/qt/qml/Tolvenbridge/Main.qml")
        verify(component.status === Component.Ready, component.errorString())
        const win = createTemporaryObject(component, null, {
            appVersion: "1.0", link: "", statsEvery: 0, dataFolder: "file:///tmp", systemInfo: "test" })
        verify(win !== null)
        verify(waitForRendering(win.contentItem))
        const call = Bench.findObject(win, "call")
        call.state = CallController.InRoom
        call.invites = [data.link, "http://192.168.1.4:7701/r/#other"]
        const button = Bench.findObject(win, "qrButton")
        verify(waitForRendering(win.contentItem))
        mouseClick(button)
        const popup = Bench.findObject(win, "inviteQr")
        tryCompare(popup, "opened", true)
        wait(200)
        const path = Bench.saveGrab(Bench.findObject(win, "inviteQrCode"), "qr_" + data.tag.replace(" ", "_"))
        verify(path !== "")
        const zbar = Bench.runOnDisplay("zbarimg", ["--raw", "-q", path])
        compare(zbar.code, 0, zbar.out)
        compare(zbar.out, data.link + "\n")
        const zxing = Bench.runOnDisplay("ZXingReader", ["-format", "QRCode", "-bytes", path])
        compare(zxing.code, 0, zxing.out)
        compare(zxing.out, data.link)
    }
}
