import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tolvenbridge.Call

// The rooms to come back to in one click, at the foot of the home page:
// those pinned under a title, and the last ones left.
Column {
    id: lists
    required property var root
    required property CallController call
    readonly property alias pinnedList: pinnedList
    readonly property alias recentList: recentList
    // The home page's spacing, which each shown list adds to the page.
    readonly property real pageSpacing: 10

    spacing: pageSpacing

    // The cards are kept and given the new entries in place: making five
    // cards anew on every change of the pins costs several milliseconds.
    ListModel {
        id: pinnedModel
    }
    function syncPins() {
        const pins = call.pinnedRooms
        while (pinnedModel.count > pins.length)
            pinnedModel.remove(pinnedModel.count - 1)
        for (let i = 0; i < pins.length; ++i) {
            const entry = { link: String(pins[i].link ?? ""), title: String(pins[i].title ?? "") }
            if (i < pinnedModel.count)
                pinnedModel.set(i, entry)
            else
                pinnedModel.append(entry)
        }
    }
    Connections {
        target: lists.call
        function onPinnedRoomsChanged() {
            lists.syncPins()
        }
    }
    Component.onCompleted: syncPins()
    // Not from the lists' own visible, which follows this one's.
    visible: call.pinnedRooms.length > 0 || call.recentRooms.length > 0

    Column {
        id: pinnedList
        objectName: "pinnedList"
        readonly property real taken: visible ? implicitHeight + lists.pageSpacing : 0
        width: lists.width
        spacing: 4
        visible: lists.call.pinnedRooms.length > 0

        Label {
            text: qsTr("Pinned rooms")
            font.pixelSize: 11
            opacity: 0.65
        }
        Repeater {
            model: pinnedModel
            delegate: Rectangle {
                id: pinnedCard
                objectName: "pinnedCard"
                required property string link
                required property string title
                width: pinnedList.width
                height: 40
                radius: 10
                border.width: 1
                border.color: Qt.alpha(lists.root.accentColor, 0.45)
                color: Qt.alpha(lists.root.accentColor, pinnedHover.hovered ? 0.20 : 0.10)

                HoverHandler {
                    id: pinnedHover
                    cursorShape: Qt.PointingHandCursor
                }
                // Beneath the buttons, which take their own presses.
                MouseArea {
                    objectName: "pinnedTap"
                    anchors.fill: parent
                    onClicked: lists.root.openLink(pinnedCard.link)
                }
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 10
                    anchors.rightMargin: 4
                    spacing: 8
                    Bits.Glyph {
                        glyph: "pin"
                        color: lists.root.accentColor
                        opacity: 1
                    }
                    Bits.PlainLabel {
                        objectName: "pinnedTitle"
                        Layout.fillWidth: true
                        text: pinnedCard.title
                        font.pixelSize: 13
                        font.bold: true
                    }
                    ToolButton {
                        objectName: "pinnedJoin"
                        Layout.preferredWidth: 30
                        Layout.preferredHeight: 30
                        padding: 0
                        hoverEnabled: true
                        highlighted: true
                        display: AbstractButton.IconOnly
                        icon.source: Qt.resolvedUrl("../icons/log-in.svg")
                        icon.width: 15
                        icon.height: 15
                        text: qsTr("Join")
                        ToolTip.visible: hovered
                        ToolTip.text: text
                        onClicked: lists.root.openLink(pinnedCard.link)
                    }
                    ToolButton {
                        objectName: "unpin"
                        Layout.preferredWidth: 28
                        Layout.preferredHeight: 28
                        padding: 0
                        hoverEnabled: true
                        display: AbstractButton.IconOnly
                        icon.source: Qt.resolvedUrl("../icons/x.svg")
                        icon.width: 14
                        icon.height: 14
                        text: qsTr("Unpin")
                        ToolTip.visible: hovered
                        ToolTip.text: text
                        onClicked: lists.call.unpinRoom(pinnedCard.link)
                    }
                }
            }
        }
    }

    Column {
        id: recentList
        objectName: "recentList"
        readonly property real taken: visible ? implicitHeight + lists.pageSpacing : 0
        width: lists.width
        spacing: 2
        visible: lists.call.recentRooms.length > 0

        Label {
            text: qsTr("Recent rooms")
            font.pixelSize: 11
            opacity: 0.6
        }
        Repeater {
            model: lists.call.recentRooms
            delegate: ItemDelegate {
                id: recent
                objectName: "recent"
                required property var modelData
                readonly property string names: lists.root.recentNames(modelData.names)
                width: recentList.width
                leftPadding: 8
                rightPadding: 2
                topPadding: 3
                bottomPadding: 3
                hoverEnabled: true
                onClicked: lists.root.openLink(modelData.link)
                background: Rectangle {
                    radius: 8
                    color: recent.hovered ? lists.root.bgCard : "transparent"
                }
                contentItem: RowLayout {
                    spacing: 8
                    Bits.Glyph {
                        glyph: "history"
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 0
                        Bits.PlainLabel {
                            objectName: "recentNames"
                            Layout.fillWidth: true
                            text: recent.names
                            font.pixelSize: 13
                        }
                        Bits.PlainLabel {
                            objectName: "recentLeft"
                            Layout.fillWidth: true
                            text: lists.root.leftWhen(recent.modelData.left)
                            font.pixelSize: 10
                            opacity: 0.6
                        }
                    }
                    ToolButton {
                        objectName: "pinRecent"
                        hoverEnabled: true
                        // Asked again whenever the pins change, which the
                        // answer depends on.
                        visible: {
                            lists.call.pinnedRooms
                            return !lists.call.isPinned(recent.modelData.link)
                        }
                        display: AbstractButton.IconOnly
                        icon.source: Qt.resolvedUrl("../icons/pin.svg")
                        icon.width: 15
                        icon.height: 15
                        text: qsTr("Pin room")
                        ToolTip.visible: hovered
                        ToolTip.text: text
                        onClicked: lists.call.pinRoom(recent.modelData.link, recent.names)
                    }
                    ToolButton {
                        objectName: "recentJoin"
                        hoverEnabled: true
                        highlighted: true
                        display: AbstractButton.IconOnly
                        icon.source: Qt.resolvedUrl("../icons/log-in.svg")
                        text: qsTr("Join")
                        ToolTip.visible: hovered
                        ToolTip.text: text
                        onClicked: lists.root.openLink(recent.modelData.link)
                    }
                    ToolButton {
                        objectName: "forget"
                        hoverEnabled: true
                        display: AbstractButton.IconOnly
                        icon.source: Qt.resolvedUrl("../icons/x.svg")
                        text: qsTr("Forget")
                        ToolTip.visible: hovered
                        ToolTip.text: text
                        onClicked: lists.call.forgetRoom(recent.modelData.link)
                    }
                }
            }
        }
    }
}
