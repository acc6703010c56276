import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tolvenbridge
import Tolvenbridge.Call

// The start page of a signed-in user: a new room, a link to join, the
// controller's last word, an offered update and the rooms to come back to.
ColumnLayout {
    id: home
    objectName: "home"
    required property var root
    required property CallController call
    required property var quickAvatarDialog
    required property var signIn
    readonly property alias linkField: linkField
    readonly property alias pinnedList: lists.pinnedList
    readonly property alias recentList: lists.recentList

    anchors.centerIn: parent
    width: Math.min(parent.width - 32, 410)
    spacing: 10
    visible: call.state === CallController.Idle && root.loginSaved

    function joinTyped() {
        root.openLink(linkField.text.trim())
    }

    Bits.DuckGlowLogo {
        objectName: "homeLogo"
        root: home.root
        Layout.alignment: Qt.AlignHCenter
        logoSize: Math.max(84, Math.min(140, home.root.height - 390 - lists.pinnedList.taken
                                                 - lists.recentList.taken))
        // The window's own visibility, read through the root, is not
        // followed by a binding here; the attached one is.
        running: home.visible && home.Window.visibility !== Window.Minimized
                 && home.Window.visibility !== Window.Hidden
    }

    RowLayout {
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: -4
        spacing: 8
        Label {
            text: "Tolvenbridge"
            font.pixelSize: 26
            font.bold: true
        }
        Rectangle {
            Layout.preferredWidth: verLbl.implicitWidth + 12
            Layout.preferredHeight: 20
            Layout.alignment: Qt.AlignVCenter
            radius: 10
            color: home.root.bgCard
            border.width: 1
            border.color: home.root.borderSubtle
            Label {
                id: verLbl
                objectName: "verLbl"
                anchors.centerIn: parent
                textFormat: Text.PlainText
                text: "v" + home.root.appVersion
                font.pixelSize: 11
                opacity: 0.75
            }
        }
    }

    Rectangle {
        objectName: "profilePill"
        Layout.fillWidth: true
        Layout.preferredHeight: profilePillRow.implicitHeight + 10
        radius: 11
        color: home.root.bgCard
        border.width: 1
        border.color: home.root.borderSubtle
        RowLayout {
            id: profilePillRow
            anchors.fill: parent
            anchors.leftMargin: 10
            anchors.rightMargin: 4
            anchors.topMargin: 5
            anchors.bottomMargin: 5
            spacing: 10
            Avatar {
                objectName: "homeAvatar"
                Layout.preferredWidth: 36
                Layout.preferredHeight: 36
                name: home.call.name
                tag: home.call.name
                imageSource: home.call.avatarUrl
                MouseArea {
                    id: avatarHover
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: home.quickAvatarDialog.open()
                }
                ToolTip.visible: avatarHover.containsMouse
                ToolTip.text: qsTr("Click to change avatar")
            }
            Bits.PlainLabel {
                objectName: "profileName"
                Layout.fillWidth: true
                text: home.call.name
                font.pixelSize: 15
                font.bold: true
            }
            ToolButton {
                objectName: "editLogin"
                hoverEnabled: true
                display: AbstractButton.IconOnly
                icon.source: Qt.resolvedUrl("../icons/pencil.svg")
                icon.width: 16
                icon.height: 16
                text: qsTr("Change login")
                ToolTip.visible: hovered
                ToolTip.text: text
                onClicked: {
                    home.signIn.initialLoginField.text = home.call.name
                    home.root.loginSaved = false
                }
            }
        }
    }

    RoundedButton {
        objectName: "makeRoom"
        Layout.fillWidth: true
        Layout.preferredHeight: 44
        icon.source: Qt.resolvedUrl("../icons/plus.svg")
        font.bold: true
        font.pixelSize: 14
        highlighted: true
        text: qsTr("Make a room")
        onClicked: home.call.create()
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 6
        Bits.RoundedInput {
            id: linkField
            objectName: "linkField"
            root: home.root
            Layout.fillWidth: true
            placeholderText: qsTr("or a link to a room")
            onAccepted: {
                if (text !== "")
                    home.joinTyped()
            }
        }
        RoundedButton {
            objectName: "joinButton"
            Layout.preferredHeight: 42
            icon.source: Qt.resolvedUrl("../icons/log-in.svg")
            enabled: linkField.text !== ""
            text: qsTr("Join")
            onClicked: home.joinTyped()
        }
    }

    // Notices carry other people's names and what was typed: plain text.
    Label {
        objectName: "notice"
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        font.pixelSize: 12
        color: Material.color(Material.Orange)
        text: home.call.notice
        visible: text !== ""
    }

    // What the update check read came over plain HTTP: plain text.
    Rectangle {
        objectName: "updateBanner"
        Layout.fillWidth: true
        Layout.preferredHeight: updateCol.implicitHeight + 14
        visible: home.call.updateVersion !== "" && home.call.updateUrl !== ""
        radius: 10
        color: Qt.alpha(home.root.accentColor, 0.14)
        border.width: 1
        border.color: home.root.accentColor
        ColumnLayout {
            id: updateCol
            anchors.fill: parent
            anchors.margins: 7
            spacing: 6
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 1
                    Label {
                        objectName: "updateTitle"
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                        font.bold: true
                        font.pixelSize: 13
                        text: qsTr("Tolvenbridge %1 is available").arg(home.call.updateVersion)
                    }
                    Label {
                        objectName: "updateDetail"
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                        font.pixelSize: 11
                        opacity: 0.8
                        text: home.call.updating ? home.call.updateStatus : home.call.updateNotes
                        visible: text !== ""
                    }
                }
                Button {
                    objectName: "updateButton"
                    highlighted: true
                    font.capitalization: Font.MixedCase
                    enabled: !home.call.updating
                    text: home.call.updating ? qsTr("%1%").arg(Math.round(home.call.updateProgress * 100))
                                             : qsTr("Update")
                    onClicked: home.call.installUpdate()
                }
            }
            ProgressBar {
                objectName: "updateProgress"
                Layout.fillWidth: true
                visible: home.call.updating
                value: home.call.updateProgress
            }
        }
    }

    RoomLists {
        id: lists
        root: home.root
        call: home.call
        Layout.fillWidth: true
    }
}
