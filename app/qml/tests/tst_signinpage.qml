import QtQuick
import QtQuick.Controls
import QtQuick.Window
import QtTest
import Tolvenbridge.Call
import Tolvenbridge.Bench 1.0

// The sign-in page in a real main window: when it shows, which names it
// takes and how it stores them, its avatar, and its width.
TestCase {
    id: testCase
    name: "SignInPage"
    when: windowShown

    property var win: null
    property var call: null

    function init() {
        failOnWarning(/.*/)
        Bench.clearStore()
        const component = Qt.createComponent("qrc:/qt/qml/Tolvenbridge/Main.qml")
        verify(component.status === Component.Ready, component.errorString())
        win = createTemporaryObject(component, testCase, {
            appVersion: "1.0", link: "", statsEvery: 0, dataFolder: "file:///tmp", systemInfo: "test" })
        verify(win !== null)
        verify(waitForRendering(win.contentItem))
        call = Bench.findObject(win, "call")
        verify(call !== null)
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

    function type(field, text) {
        mouseClick(field)
        verify(field.input.activeFocus)
        for (const ch of text)
            keyClick(ch)
    }

    function test_firstRun() {
        compare(win.loginSaved, false)
        verify(item("signIn").visible)
        verify(!item("home").visible)
        verify(item("signInLogo").running)
        compare(item("signInLogo").logoSize, 132)
    }

    function test_blankNames_data() {
        return [
            { tag: "empty", text: "" },
            { tag: "blanks", text: "   " },
        ]
    }

    function test_blankNames(data) {
        call.name = "Old"
        const field = item("initialLoginField")
        field.text = ""
        type(field, data.text)
        compare(field.text, data.text)
        const button = item("continueButton")
        verify(!button.enabled)
        mouseClick(button)
        keyClick(Qt.Key_Return)
        compare(call.name, "Old")
        compare(win.loginSaved, false)
        verify(item("signIn").visible)
    }

    function test_save_data() {
        return [
            { tag: "Continue", how: "button" },
            { tag: "Enter", how: "enter" },
        ]
    }

    function test_save(data) {
        const field = item("initialLoginField")
        type(field, "  Ann  ")
        const avatar = item("signInAvatar")
        compare(avatar.name, "Ann")
        compare(avatar.tag, "Ann")
        verify(Qt.colorEqual(avatar.color, avatar.tagColor("Ann")))
        verify(item("continueButton").enabled)
        if (data.how === "button")
            mouseClick(item("continueButton"))
        else
            keyClick(Qt.Key_Return)
        compare(call.name, "Ann")
        compare(win.loginSaved, true)
        verify(!item("signIn").visible)
        verify(item("home").visible)
        tryVerify(() => String(Bench.storedValue("profile/loginSaved")) === "true")
    }

    function test_fieldFollowsTheName() {
        call.name = "Bo"
        compare(item("initialLoginField").text, "Bo")
    }

    function test_keeps32() {
        const field = item("initialLoginField")
        field.text = ""
        type(field, "abcdefghij".repeat(4))
        compare(field.text, "abcdefghij".repeat(3) + "ab")
    }

    function test_markupNameIsPlain() {
        call.name = "<b>x</b>"
        compare(item("initialLoginField").text, "<b>x</b>")
        compare(item("signInAvatar").name, "<b>x</b>")
    }

    function test_avatarOpensTheDialog() {
        const dialog = item("quickAvatarDialog")
        verify(!dialog.visible)
        mouseClick(item("signInAvatar"))
        tryCompare(dialog, "visible", true)
        dialog.close()
        tryCompare(dialog, "visible", false)
    }

    function test_width_data() {
        return [
            { tag: "401", width: 401, column: 369 },
            { tag: "402", width: 402, column: 370 },
            { tag: "940", width: 940, column: 370 },
        ]
    }

    function test_width(data) {
        win.width = data.width
        // The window's content follows with the resize event.
        tryCompare(win.contentItem, "width", data.width)
        compare(item("signIn").width, data.column)
    }

    function test_logoRunsOnlyShown() {
        const logo = item("signInLogo")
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
