import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tolvenbridge.Call

// The room's pane: its title, the way to pass the room on, and below them
// the room's invitations and people.
Pane {
    id: side
    objectName: "side"
    required property var root
    required property CallController call
    required property var controls
    required property var stage
    readonly property alias invite: invite
    readonly property alias pinDialog: invitations.pinDialog
    readonly property alias pinTitleInput: invitations.pinTitleInput
    readonly property alias inviteQr: invitations.inviteQr
    readonly property alias otherInvites: invitations.otherInvites

    visible: root.sidebarShown
    anchors.left: parent.left
    anchors.top: root.compact ? stage.bottom : parent.top
    anchors.bottom: controls.top
    anchors.bottomMargin: root.compact ? 4 : 8
    width: root.compact ? root.width : 238
    padding: 10

    background: Rectangle {
        color: side.root.bgSurface
        Rectangle {
            objectName: "sideBorder"
            visible: !side.root.compact
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            anchors.right: parent.right
            width: 1
            color: side.root.borderSubtle
        }
    }

    ColumnLayout {
        id: column
        anchors.fill: parent
        spacing: 7

        RowLayout {
            Layout.fillWidth: true
            spacing: 6
            Bits.PlainLabel {
                Layout.fillWidth: true
                text: qsTr("Room")
                font.pixelSize: 16
                font.bold: true
            }
            ToolButton {
                objectName: "hideSide"
                visible: !side.root.compact
                Layout.preferredWidth: 28
                Layout.preferredHeight: 28
                padding: 0
                hoverEnabled: true
                display: AbstractButton.IconOnly
                icon.source: Qt.resolvedUrl("../icons/x.svg")
                icon.width: 15
                icon.height: 15
                text: qsTr("Hide sidebar")
                ToolTip.visible: hovered
                ToolTip.text: text
                onClicked: side.root.sidebarCollapsed = true
            }
        }

        RowLayout {
            id: invite
            objectName: "invite"
            readonly property string link: side.call.invites.length > 0 ? side.call.invites[0] : ""
            property bool copied: false
            Layout.fillWidth: true
            spacing: 4

            Timer {
                id: copiedShown
                objectName: "copiedShown"
                interval: 1500
                onTriggered: invite.copied = false
            }

            RoundedButton {
                objectName: "inviteButton"
                Layout.fillWidth: true
                Layout.preferredHeight: 34
                topInset: 2
                bottomInset: 2
                font.pixelSize: 12
                font.bold: true
                highlighted: true
                icon.source: Qt.resolvedUrl(invite.copied ? "../icons/check.svg" : "../icons/copy.svg")
                icon.width: 15
                icon.height: 15
                text: invite.copied ? qsTr("Copied") : qsTr("Invite")
                onClicked: {
                    side.call.copy(invite.link)
                    invite.copied = true
                    copiedShown.restart()
                }
            }
            ToolButton {
                id: pinButton
                objectName: "pinButton"
                readonly property bool pinned: side.call.currentRoomPinned
                visible: invite.link !== ""
                Layout.preferredWidth: 34
                Layout.preferredHeight: 34
                padding: 0
                hoverEnabled: true
                display: AbstractButton.IconOnly
                icon.source: Qt.resolvedUrl("../icons/pin.svg")
                icon.width: 15
                icon.height: 15
                icon.color: pinned ? side.root.accentColor : Material.foreground
                text: pinned ? qsTr("Unpin room") : qsTr("Pin room for 1-click join")
                ToolTip.visible: hovered
                ToolTip.text: text
                background: Rectangle {
                    objectName: "pinLook"
                    radius: 8
                    border.width: 1
                    border.color: pinButton.pinned ? side.root.accentColor : side.root.borderSubtle
                    color: pinButton.pinned ? Qt.alpha(side.root.accentColor, 0.18)
                         : pinButton.hovered ? side.root.bgCard : "transparent"
                }
                onClicked: {
                    if (pinned) {
                        side.call.unpinRoom(invite.link)
                        return
                    }
                    invitations.pinTitleInput.text = qsTr("Our room")
                    invitations.pinDialog.open()
                }
            }
            ToolButton {
                id: qrButton
                objectName: "qrButton"
                Layout.preferredWidth: 34
                Layout.preferredHeight: 34
                padding: 0
                hoverEnabled: true
                display: AbstractButton.IconOnly
                icon.source: Qt.resolvedUrl("../icons/qr-code.svg")
                icon.width: 16
                icon.height: 16
                text: qsTr("Show it as a QR code")
                ToolTip.visible: hovered
                ToolTip.text: text
                background: Rectangle {
                    radius: 8
                    border.width: 1
                    border.color: side.root.borderSubtle
                    color: qrButton.hovered ? side.root.bgCard : "transparent"
                }
                onClicked: invitations.inviteQr.open()
            }
            ToolButton {
                objectName: "moreLinks"
                visible: side.call.invites.length > 1
                Layout.preferredWidth: 30
                Layout.preferredHeight: 34
                padding: 0
                hoverEnabled: true
                display: AbstractButton.IconOnly
                icon.source: Qt.resolvedUrl("../icons/ellipsis.svg")
                icon.width: 15
                icon.height: 15
                text: qsTr("Links for the same network")
                ToolTip.visible: hovered
                ToolTip.text: text
                onClicked: invitations.otherInvites.open()
            }
        }

        RoomInvitations {
            id: invitations
            root: side.root
            call: side.call
            invite: invite
        }

        // Holds the head at the pane's top while nothing after it fills the
        // column; an item declared after it takes its place.
        Item {
            id: filler
            visible: column.children[column.children.length - 1] === filler
            Layout.fillHeight: true
        }

        // The member list follows the invitations.
        MemberList {
            objectName: "memberList"
            root: side.root
            call: side.call
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
    }
}
