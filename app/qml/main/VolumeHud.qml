import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tolvenbridge.Call

// The pill that shows the watched stream's volume for a moment after the
// wheel or the stream's mute button changed it.
Rectangle {
    id: volumeHud

    required property var root
    required property CallController call

    anchors.horizontalCenter: parent.horizontalCenter
    anchors.bottom: parent.bottom
    // Clear of the full-screen chrome's bottom bar.
    anchors.bottomMargin: root.fullScreen ? 96 : 74
    width: volumeHudRow.implicitWidth + 24
    height: 34
    radius: 17
    color: root.oledTheme ? "#ee050507" : "#e0111318"
    border.width: 1
    border.color: root.borderSubtle
    z: 60
    opacity: root.volumeHudText !== "" ? 1 : 0
    // Watching ends: gone at once, whatever the text.
    visible: root.watching && opacity > 0

    Behavior on opacity {
        NumberAnimation {
            id: volumeHudFade
            objectName: "volumeHudFade"
            duration: 160
            easing.type: Easing.Linear
        }
    }

    Row {
        id: volumeHudRow
        objectName: "volumeHudRow"
        anchors.centerIn: parent
        spacing: 7

        Bits.Glyph {
            objectName: "volumeHudGlyph"
            anchors.verticalCenter: parent.verticalCenter
            // The volume now, not the text: red from the moment it is silent.
            glyph: volumeHud.call.shareVolume <= 0.001 ? "volume-x" : "volume-2"
            color: volumeHud.call.shareVolume <= 0.001 ? Material.color(Material.Red) : volumeHud.root.accentColor
            opacity: 1
        }
        Label {
            objectName: "volumeHudText"
            anchors.verticalCenter: parent.verticalCenter
            textFormat: Text.PlainText
            font.pixelSize: 12
            font.bold: true
            text: volumeHud.root.volumeHudText
        }
    }
}
