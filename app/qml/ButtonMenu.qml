import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The menu of the button it is declared in. It opens beside the button,
// never over it (a second click would land on its first item): below, or
// above when the window ends first; from the button's left edge to the
// right, or from its right edge to the left when the window ends first. It
// grows to its widest visible item, where the style's menu would elide.
Menu {
    id: menu

    font.capitalization: Font.MixedCase

    // Placed before it shows, and again once it is visible: until then
    // every item reads as hidden (an item is visible only inside a visible
    // popup), so only the second pass can tell which items are shown and
    // how wide the widest is. Both come before the first frame.
    onAboutToShow: place()
    onVisibleChanged: if (visible) place()

    function place() {
        const button = menu.parent
        const win = button ? button.Window.window : null
        if (!win)
            return
        let widest = 0
        for (let i = 0; i < menu.count; ++i) {
            const item = menu.itemAt(i)
            if (item && item.visible)
                widest = Math.max(widest, item.implicitWidth)
        }
        menu.width = Math.min(Math.max(widest + menu.leftPadding + menu.rightPadding, menu.implicitWidth),
                              win.width - 16)
        const corner = button.mapToItem(null, 0, button.height)
        menu.y = corner.y + menu.implicitHeight <= win.height - Math.max(0, menu.bottomMargin)
                ? button.height : -menu.implicitHeight
        menu.x = corner.x + menu.width <= win.width - Math.max(0, menu.rightMargin)
                ? 0 : button.width - menu.width
    }
}
