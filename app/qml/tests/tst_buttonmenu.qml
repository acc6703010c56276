import QtQuick
import QtQuick.Controls
import QtQuick.Window
import QtTest
import Tolvenbridge 1.0

// Placement of ButtonMenu beside its button, in windows of their own so
// that the window's size is the test's.
TestCase {
    id: testCase
    name: "ButtonMenu"
    when: windowShown

    Component {
        id: windowComponent
        Window {
            id: win
            property alias button: button
            property alias menu: menu
            property alias wide: wide
            property var placed: null
            width: 400
            height: 300
            visible: true
            Button {
                id: button
                width: 80
                height: 40
                text: "Menu"
                ButtonMenu {
                    id: menu
                    MenuItem { text: "Open" }
                    MenuItem { text: "Rename" }
                    MenuItem { id: wide; visible: false; text: "A very long item that is wider than the style's menu" }
                }
                // Where the menu stands once open.
                Connections {
                    target: menu
                    function onOpened() { win.placed = { x: menu.x, y: menu.y, width: menu.width } }
                }
            }
        }
    }

    function makeWindow(width, height) {
        const win = createTemporaryObject(windowComponent, testCase, { width: width, height: height })
        verify(win !== null)
        verify(waitForRendering(win.contentItem))
        return win
    }

    function show(win) {
        win.menu.open()
        tryCompare(win.menu, "opened", true)
        const placed = win.placed
        win.menu.close()
        tryCompare(win.menu, "visible", false)
        return placed
    }

    function test_corners_data() {
        return [
            { tag: "top-left: below, to the right", x: 0, y: 0, below: true, right: true },
            { tag: "top-right: below, to the left", x: 320, y: 0, below: true, right: false },
            { tag: "bottom-left: above, to the right", x: 0, y: 260, below: false, right: true },
            { tag: "bottom-right: above, to the left", x: 320, y: 260, below: false, right: false },
        ]
    }

    function test_corners(data) {
        const win = makeWindow(400, 300)
        win.button.x = data.x
        win.button.y = data.y
        const placed = show(win)
        compare(placed.y, data.below ? win.button.height : -win.menu.implicitHeight)
        compare(placed.x, data.right ? 0 : win.button.width - placed.width)
    }

    function test_narrow_window_caps_width() {
        const win = makeWindow(200, 300)
        win.wide.visible = true
        const placed = show(win)
        verify(placed.width <= 184, "width " + placed.width)
        compare(placed.width, 184)
    }

    function test_hidden_item_does_not_widen() {
        const win = makeWindow(400, 300)
        const narrow = show(win).width
        compare(narrow, win.menu.implicitWidth)
        win.wide.visible = true
        const wide = show(win).width
        verify(wide > narrow, "a visible wide item widens the menu: " + wide + " vs " + narrow)
        compare(wide, Math.min(win.wide.implicitWidth + win.menu.leftPadding + win.menu.rightPadding, 400 - 16))
        win.wide.visible = false
        compare(show(win).width, narrow)
    }

    // No room below or above: it opens above all the same, and the popup
    // then fits itself in from the window's top (had it opened below, it
    // would stand on the window's bottom edge instead).
    function test_too_tall_opens_above() {
        const win = makeWindow(400, 120)
        win.button.y = 40
        const placed = show(win)
        verify(win.menu.implicitHeight > 40 && win.menu.implicitHeight > 120 - 80, "the menu is taller than both spaces")
        compare(placed.y, -win.button.y)
    }

    Component {
        id: looseComponent
        Button {
            width: 80
            height: 40
            property alias menu: looseMenu
            ButtonMenu {
                id: looseMenu
                MenuItem { text: "Open" }
            }
        }
    }

    // A button in no window: the handler leaves the menu as it was.
    function test_button_in_no_window() {
        const button = createTemporaryObject(looseComponent, null)
        verify(button !== null)
        const before = { x: button.menu.x, y: button.menu.y, width: button.menu.width }
        button.menu.aboutToShow()
        compare(button.menu.x, before.x)
        compare(button.menu.y, before.y)
        compare(button.menu.width, before.width)
    }
}
