import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tolvenbridge.Call

// Across the top of the start pages: how the server answers, and the way
// to the settings.
RowLayout {
    id: topRow
    objectName: "topRow"
    required property var root
    required property CallController call
    required property var settingsDialog

    anchors.left: parent.left
    anchors.right: parent.right
    anchors.top: parent.top
    anchors.margins: 12
    spacing: 8
    visible: call.state === CallController.Idle

    Rectangle {
        id: vpsPill
        objectName: "vpsPill"
        visible: topRow.call.server.trim() !== ""
        Layout.preferredWidth: vpsStartRow.implicitWidth + 16
        Layout.preferredHeight: 28
        radius: 14
        color: topRow.root.bgCard
        border.width: 1
        border.color: topRow.root.borderSubtle

        Row {
            id: vpsStartRow
            anchors.centerIn: parent
            spacing: 6
            Bits.Dot {
                objectName: "vpsDot"
                anchors.verticalCenter: parent.verticalCenter
                width: 7
                height: 7
                radius: 3.5
                color: !topRow.call.serverOnline ? Material.color(Material.Red)
                     : topRow.call.serverPingMs < 120 ? Material.color(Material.Green) : Material.color(Material.Amber)
            }
            Label {
                objectName: "vpsText"
                anchors.verticalCenter: parent.verticalCenter
                textFormat: Text.PlainText
                font.pixelSize: 11
                opacity: 0.9
                text: topRow.call.serverOnline ? qsTr("VPS · %1 ms").arg(topRow.call.serverPingMs) : qsTr("VPS offline")
            }
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: topRow.call.pingServer()
        }
    }

    Item {
        Layout.fillWidth: true
    }

    RoundButton {
        objectName: "settingsButton"
        flat: true
        hoverEnabled: true
        Layout.preferredWidth: 38
        Layout.preferredHeight: 38
        padding: 0
        display: AbstractButton.IconOnly
        icon.source: Qt.resolvedUrl("../icons/settings.svg")
        icon.width: 20
        icon.height: 20
        text: qsTr("Settings")
        ToolTip.visible: hovered
        ToolTip.text: text
        onClicked: topRow.settingsDialog.open()
    }
}
