import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tolvenbridge.Call
import Tolvenbridge.Video
import "share_preview.js" as Preview

// The user's own share, small in a corner of the stage: draggable to any
// corner, foldable to a button, resting under a panel while the window is
// in the background (the controller then hands the view nothing).
Rectangle {
    id: ownShare

    required property var root
    required property CallController call
    required property Item stage

    readonly property alias ownShareView: ownShareView
    readonly property real margin: Preview.margin
    readonly property real across: Preview.across(stage.width, root.compact)
    readonly property real down: Preview.down(stage.width, stage.height, root.compact)
    readonly property size shownSize: ownShareView.pictureSize
    readonly property real fit: Preview.fit(stage.width, stage.height, root.compact, shownSize)
    readonly property bool unfolded: root.ownShareShown
    readonly property bool live: unfolded && root.ownShareLive
    readonly property var boxSize: Preview.previewSize(stage.width, stage.height, root.compact, shownSize,
                                                       unfolded)

    // Corner bindings, set again after every drag.
    function place() {
        x = Qt.binding(() => Preview.cornerX(root.ownShareCorner, width, stage.width))
        y = Qt.binding(() => Preview.cornerY(root.ownShareCorner, height, stage.height))
    }

    visible: call.sharing && !root.fullScreen && !root.mobile
    z: 2
    width: boxSize ? boxSize.width : showOwnShare.implicitWidth
    height: boxSize ? boxSize.height : showOwnShare.implicitHeight
    radius: 8
    clip: true
    color: !unfolded ? "transparent" : root.oledTheme ? "#050507" : "#111214"
    border.color: !unfolded ? "transparent" : live ? root.borderSubtle : "#2fd573"

    Component.onCompleted: place()

    VideoView {
        id: ownShareView
        objectName: "ownShareView"
        anchors.fill: parent
        anchors.margins: 1
        visible: ownShare.unfolded
    }

    Connections {
        target: ownShare.call
        function onSharingChanged() {
            if (!ownShare.call.sharing)
                ownShareView.clear()
        }
    }

    Rectangle {
        id: restingPanel
        objectName: "ownShareRestingPanel"
        anchors.fill: parent
        anchors.margins: 1
        radius: 7
        color: "#b4111214"
        opacity: ownShare.unfolded && !ownShare.live ? 1 : 0
        visible: opacity > 0
        Behavior on opacity {
            NumberAnimation {
                objectName: "restingFade"
                duration: 180
            }
        }

        ColumnLayout {
            id: ownShareResting
            objectName: "ownShareResting"
            anchors.centerIn: parent
            width: restingPanel.width - 20
            spacing: 4

            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                spacing: 6
                Rectangle {
                    width: 9
                    height: 9
                    radius: width / 2
                    color: "#2fd573"
                }
                Label {
                    text: qsTr("Still sharing")
                    font.bold: true
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                    Layout.maximumWidth: ownShareResting.width - 16
                }
            }
            Label {
                objectName: "ownShareSentence"
                Layout.fillWidth: true
                text: qsTr("Only this preview is paused. The others still see your share.")
                font.pixelSize: 11
                opacity: 0.9
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                visible: ownShare.height >= 85
            }
        }
    }

    Label {
        objectName: "ownShareLabel"
        anchors.left: parent.left
        anchors.bottom: parent.bottom
        anchors.leftMargin: 6
        anchors.bottomMargin: 6
        text: qsTr("Your share")
        font.pixelSize: 11
        style: Text.Outline
        styleColor: "#000000"
        visible: ownShare.live
    }

    ToolButton {
        id: hideButton
        objectName: "hideOwnShare"
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.topMargin: 4
        anchors.rightMargin: 4
        width: 24
        height: 24
        padding: 0
        hoverEnabled: true
        display: AbstractButton.IconOnly
        icon.source: "../icons/eye-off.svg"
        icon.width: 13
        icon.height: 13
        visible: ownShare.unfolded
        background: Rectangle {
            radius: width / 2
            color: hideButton.hovered ? "#e6111214" : "#99111214"
        }
        ToolTip.visible: hovered
        ToolTip.text: qsTr("Hide your share")
        onClicked: ownShare.root.ownShareShown = false
    }

    Button {
        id: showOwnShare
        objectName: "showOwnShare"
        text: qsTr("Your share")
        icon.source: "../icons/eye.svg"
        font.capitalization: Font.MixedCase
        visible: !ownShare.unfolded
        onClicked: ownShare.root.ownShareShown = true
    }

    DragHandler {
        id: drag
        objectName: "ownShareDrag"
        target: ownShare
        enabled: ownShare.unfolded
        onActiveChanged: {
            if (active)
                return
            ownShare.root.ownShareCorner = Preview.cornerOf(ownShare.x, ownShare.y, ownShare.width, ownShare.height,
                                                            ownShare.stage.width, ownShare.stage.height)
            ownShare.place()
        }
    }
}
