import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tolvenbridge
import Tolvenbridge.Call

// Who is in the room: a heading, the user's own row, a row per other
// member with their state and a popup for how loud this user hears them,
// and the controller's notice. Fills the width and height it is given.
ColumnLayout {
    id: list

    required property var root
    required property CallController call

    readonly property color speakingFill: Qt.rgba(0.18, 0.84, 0.45, 0.12)
    readonly property color speakingBorder: Qt.rgba(0.18, 0.84, 0.45, 0.35)
    readonly property color alarmRed: Material.color(Material.Red, Material.Shade400)

    spacing: 7

    Label {
        objectName: "heading"
        Layout.topMargin: 2
        text: qsTr("In the room")
        font.bold: true
        font.pixelSize: 11
        opacity: 0.65
    }

    Rectangle {
        id: selfBox
        objectName: "selfBox"
        readonly property bool isSpeaking: list.call.speaking && !list.call.muted && !list.call.deafened

        Layout.fillWidth: true
        implicitHeight: selfRow.implicitHeight + 4
        radius: 8
        color: isSpeaking ? list.speakingFill : "transparent"
        border.width: isSpeaking ? 1 : 0
        border.color: list.speakingBorder

        RowLayout {
            id: selfRow
            objectName: "selfRow"
            anchors.fill: parent
            anchors.leftMargin: 4
            anchors.rightMargin: 6
            anchors.topMargin: 2
            anchors.bottomMargin: 2
            spacing: 8

            Avatar {
                objectName: "selfAvatar"
                Layout.margins: 3
                name: list.call.name
                tag: list.call.name
                imageSource: list.call.avatarUrl
                speaking: selfBox.isSpeaking
            }
            Bits.PlainLabel {
                objectName: "selfName"
                Layout.fillWidth: true
                Layout.preferredWidth: 0
                font.pixelSize: 13
                text: qsTr("%1 (you)").arg(list.root.memberName(list.call.name, ""))
            }
            Bits.Glyph {
                objectName: "selfSharing"
                glyph: "screen-share"
                color: list.root.accentColor
                visible: list.call.sharing
            }
            Bits.Glyph {
                objectName: "selfMute"
                glyph: list.call.deafened ? "headphone-off" : "mic-off"
                color: list.alarmRed
                opacity: 1
                visible: list.call.deafened || list.call.muted
            }
        }
    }

    ListView {
        id: members
        objectName: "members"
        Layout.fillWidth: true
        Layout.fillHeight: true
        clip: true
        spacing: 2
        model: list.call.members

        delegate: Item {
            id: member

            required property string peerId
            required property string peer
            required property string name
            required property bool muted
            required property bool deafened
            required property bool speaking
            required property bool sharing
            required property bool reconnecting
            required property real volume
            required property bool mutedHere
            required property string tag
            required property string avatar

            readonly property string shownName: list.root.memberName(name, peer)
            readonly property bool watched: list.call.watching === peerId

            objectName: "member:" + peerId
            width: ListView.view.width
            height: memberRow.implicitHeight + 4

            // The model hands over a new volume when this user or another
            // of their windows changes it; the handle follows.
            onVolumeChanged: volumeSlider.value = volume

            Rectangle {
                objectName: "memberBox"
                anchors.fill: parent
                radius: 8
                color: member.speaking ? list.speakingFill
                     : memberHover.hovered ? Qt.rgba(1, 1, 1, 0.06) : "transparent"
                border.width: member.speaking ? 1 : 0
                border.color: list.speakingBorder
            }
            HoverHandler {
                id: memberHover
                cursorShape: Qt.PointingHandCursor
            }
            // Beneath the watch button, which takes its own presses.
            TapHandler {
                acceptedButtons: Qt.LeftButton | Qt.RightButton
                onTapped: hearing.open()
            }

            RowLayout {
                id: memberRow
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.leftMargin: 4
                anchors.rightMargin: 4
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6

                Avatar {
                    objectName: "avatar"
                    Layout.margins: 3
                    name: member.name
                    tag: member.tag !== "" ? member.tag : member.peer
                    imageSource: member.avatar
                    speaking: member.speaking
                    reconnecting: member.reconnecting
                }
                Bits.PlainLabel {
                    objectName: "name"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 0
                    font.pixelSize: 13
                    text: member.shownName
                    opacity: member.speaking ? 1 : 0.88
                }
                Bits.Badge {
                    objectName: "volumeBadge"
                    textFormat: Text.PlainText
                    text: member.mutedHere ? qsTr("off for you")
                        : member.volume !== 1 ? qsTr("%1%").arg(Math.round(member.volume * 100)) : ""
                }
                Bits.Badge {
                    objectName: "reconnectingBadge"
                    textFormat: Text.PlainText
                    color: Material.color(Material.Orange)
                    text: member.reconnecting ? qsTr("reconnecting…") : ""
                }
                Bits.Glyph {
                    objectName: "muteGlyph"
                    glyph: member.deafened ? "headphone-off" : "mic-off"
                    color: list.alarmRed
                    opacity: 1
                    visible: !member.reconnecting && (member.deafened || member.muted)
                }
                Button {
                    objectName: "watchButton"
                    visible: member.sharing
                    flat: true
                    padding: 4
                    font.pixelSize: 11
                    font.capitalization: Font.MixedCase
                    icon.source: Qt.resolvedUrl(member.watched ? "../icons/eye.svg" : "../icons/tv-minimal-play.svg")
                    icon.width: 15
                    icon.height: 15
                    text: member.watched ? qsTr("Watching") : qsTr("Watch")
                    enabled: !member.watched
                    onClicked: list.call.watch(member.peerId)
                }
            }

            Popup {
                id: hearing
                objectName: "hearing"
                x: 0
                y: member.height
                width: member.width
                padding: 10
                focus: true
                background: Rectangle {
                    color: list.root.bgCard
                    radius: 8
                    border.width: 1
                    border.color: list.root.borderSubtle
                }

                ColumnLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 4

                    Bits.PlainLabel {
                        objectName: "hearingTitle"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 0
                        font.bold: true
                        font.pixelSize: 13
                        text: qsTr("%1, for you").arg(member.shownName)
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        enabled: !member.mutedHere
                        Slider {
                            id: volumeSlider
                            objectName: "volume"
                            Layout.fillWidth: true
                            Layout.preferredWidth: 0
                            from: 0
                            to: list.call.maxVolume
                            stepSize: 0.05
                            snapMode: Slider.SnapAlways
                            value: member.volume
                            onMoved: list.call.setVolume(member.peerId, value)
                        }
                        Label {
                            objectName: "volumePercent"
                            Layout.preferredWidth: 38
                            horizontalAlignment: Text.AlignRight
                            font.pixelSize: 12
                            text: qsTr("%1%").arg(Math.round(volumeSlider.value * 100))
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        CheckBox {
                            objectName: "muteHere"
                            text: qsTr("Mute for me")
                            checked: member.mutedHere
                            onToggled: list.call.setMutedHere(member.peerId, checked)
                        }
                        Item {
                            Layout.fillWidth: true
                        }
                        Button {
                            objectName: "reset"
                            flat: true
                            font.capitalization: Font.MixedCase
                            icon.source: Qt.resolvedUrl("../icons/rotate-ccw.svg")
                            text: qsTr("Reset")
                            visible: member.volume !== 1
                            onClicked: {
                                list.call.setVolume(member.peerId, 1)
                                volumeSlider.value = 1
                            }
                        }
                    }
                }
            }
        }
    }

    Label {
        objectName: "notice"
        Layout.fillWidth: true
        Layout.preferredWidth: 0
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: Material.color(Material.Orange)
        // Carries remote stream names and people's notices.
        textFormat: Text.PlainText
        text: list.call.notice
        visible: text !== ""
    }
}
