import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tolvenbridge.Call

// The invite row's overlays: pinning the room under a name, its link as a
// QR code, and its further links. They live on the window's overlay layer
// and take no room in the pane.
Item {
    id: invitations
    required property var root
    required property CallController call
    required property var invite
    readonly property alias pinDialog: pinDialog
    readonly property alias pinTitleInput: pinTitleInput
    readonly property alias inviteQr: inviteQr
    readonly property alias otherInvites: otherInvites

    visible: false

    Dialog {
        id: pinDialog
        objectName: "pinDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        width: Math.min(invitations.root.width - 32, 340)
        title: qsTr("Pin room")
        standardButtons: Dialog.Ok | Dialog.Cancel
        // As typed: the controller trims it and stands in for a blank name.
        onAccepted: invitations.call.pinCurrentRoom(pinTitleInput.text)

        ColumnLayout {
            width: pinDialog.availableWidth
            spacing: 8
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                font.pixelSize: 12
                opacity: 0.75
                text: qsTr("Save this room on the start screen to rejoin in one click.")
            }
            Bits.RoundedInput {
                id: pinTitleInput
                objectName: "pinTitleInput"
                root: invitations.root
                Layout.fillWidth: true
                placeholderText: qsTr("Room name")
                maximumLength: 32
                onAccepted: pinDialog.accept()
            }
        }
    }

    Popup {
        id: inviteQr
        objectName: "inviteQr"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        // Escape reaches only a popup that holds the focus.
        focus: true
        padding: 14

        Column {
            spacing: 8
            QrCode {
                objectName: "inviteQrCode"
                anchors.horizontalCenter: parent.horizontalCenter
                width: 220
                height: 220
                text: invitations.invite.link
            }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(implicitWidth, 220)
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                textFormat: Text.PlainText
                font.pixelSize: 12
                opacity: 0.7
                text: qsTr("Point a phone's camera at it to join the room there.")
            }
        }
    }

    Dialog {
        id: otherInvites
        objectName: "otherInvites"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        width: Math.min(invitations.root.width - 32, 440)
        title: qsTr("Links for the same network")
        standardButtons: Dialog.Close

        ColumnLayout {
            width: otherInvites.availableWidth
            spacing: 8
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                opacity: 0.7
                text: qsTr("Direct LAN links for someone on the same Wi-Fi.")
            }
            Repeater {
                objectName: "otherLinks"
                // A new list on every change of the invites: the rows follow
                // while the dialog is open.
                model: invitations.call.invites.slice(1)
                delegate: RowLayout {
                    id: linkRow
                    required property string modelData
                    Layout.fillWidth: true
                    TextField {
                        objectName: "otherLink"
                        Layout.fillWidth: true
                        readOnly: true
                        selectByMouse: true
                        font.pixelSize: 12
                        text: linkRow.modelData
                    }
                    ToolButton {
                        objectName: "copyOtherLink"
                        hoverEnabled: true
                        display: AbstractButton.IconOnly
                        icon.source: Qt.resolvedUrl("../icons/copy.svg")
                        text: qsTr("Copy the link")
                        ToolTip.visible: hovered
                        ToolTip.text: text
                        onClicked: invitations.call.copy(linkRow.modelData)
                    }
                }
            }
        }
    }
}
