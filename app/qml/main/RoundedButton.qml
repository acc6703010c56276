import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A button with the small rounded corners the start pages and the invite
// row use. Material here has no corner scale of its own, so the button
// draws its background in the style's button colours.
Button {
    id: button
    hoverEnabled: true
    font.capitalization: Font.MixedCase
    background: Rectangle {
        implicitWidth: 64
        implicitHeight: button.Material.buttonHeight
        radius: 8
        color: !button.enabled ? button.Material.buttonDisabledColor
             : button.highlighted ? button.Material.highlightedButtonColor : button.Material.buttonColor
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: button.Material.rippleColor
            visible: button.enabled && (button.down || button.hovered || button.visualFocus)
        }
    }
}
