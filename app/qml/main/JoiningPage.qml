import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvenbridge.Call

// All the window shows while a link is being joined.
ColumnLayout {
    id: joining
    objectName: "joining"
    required property var root
    required property CallController call

    anchors.centerIn: parent
    spacing: 10
    visible: call.state === CallController.Joining

    Bits.DuckGlowLogo {
        objectName: "joiningLogo"
        root: joining.root
        Layout.alignment: Qt.AlignHCenter
        logoSize: Math.min(joining.root.width - 48, 144)
        running: joining.visible
    }
    Label {
        Layout.alignment: Qt.AlignHCenter
        text: qsTr("Joining the room…")
    }
    Button {
        objectName: "cancelJoin"
        Layout.alignment: Qt.AlignHCenter
        flat: true
        font.capitalization: Font.MixedCase
        icon.source: Qt.resolvedUrl("../icons/x.svg")
        text: qsTr("Cancel")
        onClicked: joining.call.leave()
    }
}
