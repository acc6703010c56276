import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tolvenbridge.Call
import Tolvenbridge.Video

// The room's main area: the watched share with its bar of controls over it
// (wide window) or below it (compact), the camera tiles, the preview of the
// user's own share, and in camera full screen the one camera shown.
Item {
    id: stage

    required property var root
    required property CallController call
    required property Item side
    required property Item controls
    required property var chrome
    required property Item chatPane
    required property var stats

    readonly property alias picture: picture
    readonly property alias fullCamera: fullCamera
    readonly property alias ownCamera: cameras.ownCamera
    readonly property alias ownShare: ownShare
    readonly property alias ownShareView: ownShare.ownShareView
    readonly property alias cameras: cameras
    readonly property alias shareRow: shareRow
    readonly property bool camerasBeside: root.watching && root.cameraTiles > 0 && !root.fullScreen && !root.compact
    readonly property bool column: root.compact && !root.fullScreen

    readonly property real margin: root.fullScreen ? 0 : 8

    visible: root.inRoom
    anchors.left: root.fullScreen || root.compact || !root.sidebarShown ? parent.left : side.right
    anchors.right: chatPane.visible && !root.compact ? chatPane.left : parent.right
    anchors.top: parent.top
    anchors.leftMargin: margin
    anchors.rightMargin: margin
    anchors.topMargin: margin
    height: root.fullScreen ? parent.height
          : !column ? controls.y - 16
          : root.watching ? cameras.y + (cameras.visible ? cameras.height : 0)
          : Math.max(120, (controls.y - 16) * 0.45)

    Rectangle {
        id: reopenPill
        objectName: "reopenPill"
        z: 10
        implicitWidth: reopenRow.implicitWidth + 16
        implicitHeight: 32
        radius: 16
        color: reopenHover.hovered ? stage.root.bgCard : Qt.rgba(stage.root.bgSurface.r, stage.root.bgSurface.g, stage.root.bgSurface.b, 0.88)
        border.width: 1
        border.color: stage.root.borderSubtle
        visible: !stage.root.compact && !stage.root.fullScreen && stage.root.sidebarCollapsed

        RowLayout {
            id: reopenRow
            anchors.centerIn: parent
            spacing: 6
            Bits.Glyph {
                glyph: "users"
            }
            Label {
                objectName: "reopenCount"
                text: String(cameras.memberTiles.count + 1)
                font.pixelSize: 12
                font.bold: true
            }
        }
        HoverHandler {
            id: reopenHover
            cursorShape: Qt.PointingHandCursor
        }
        TapHandler {
            onTapped: stage.root.sidebarCollapsed = false
        }
        ToolTip.visible: reopenHover.hovered
        ToolTip.text: qsTr("Show participants")
    }

    Bits.LinkBadge {
        objectName: "stageBadge"
        z: 10
        root: stage.root
        call: stage.call
        stats: stage.stats
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 2
        visible: !stage.root.fullScreen && (livePeer || stage.call.server.trim() !== "")
    }

    VideoView {
        id: picture
        objectName: "picture"
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.right: stage.camerasBeside ? cameras.left : parent.right
        anchors.rightMargin: stage.camerasBeside ? 8 : 0
        height: stage.column ? stage.width * 9 / 16 : stage.height
        visible: stage.root.watching && !stage.root.cameraFullScreen
    }

    MouseArea {
        id: pictureArea
        objectName: "pictureArea"
        anchors.fill: picture
        hoverEnabled: true
        enabled: stage.root.watching
        acceptedButtons: Qt.LeftButton
        cursorShape: stage.root.fullScreen && !stage.chrome.shown ? Qt.BlankCursor : Qt.ArrowCursor

        function activity() {
            if (stage.root.fullScreen)
                stage.chrome.wake()
            else
                shareBarWake.wake()
        }

        onEntered: activity()
        onPressed: activity()
        onPositionChanged: activity()
        onDoubleClicked: stage.root.setFullScreen(!stage.root.fullScreen)
        onWheel: wheel => {
            if (wheel.angleDelta.y === 0) {
                wheel.accepted = false
                return
            }
            stage.root.stepShareVolume(wheel.angleDelta.y > 0 ? 0.05 : -0.05)
            wheel.accepted = true
        }
    }

    Item {
        id: fullCamera
        objectName: "fullCamera"
        readonly property bool pictureWide: {
            const first = children.length > 0 ? children[0] : null
            if (!first || first.pictureSize === undefined)
                return true
            const size = first.pictureSize
            return size.width >= size.height
        }
        anchors.fill: parent
        visible: stage.root.cameraFullScreen
    }

    MouseArea {
        id: fullCameraArea
        objectName: "fullCameraArea"
        anchors.fill: fullCamera
        hoverEnabled: true
        enabled: stage.root.cameraFullScreen
        cursorShape: stage.chrome.shown ? Qt.ArrowCursor : Qt.BlankCursor
        onEntered: stage.chrome.wake()
        onPressed: stage.chrome.wake()
        onPositionChanged: stage.chrome.wake()
        onDoubleClicked: stage.root.setFullScreen(false)
    }

    Item {
        id: shareBarWake
        objectName: "shareBarWake"
        property bool awake: false
        readonly property bool shown: stage.column || awake || shareBarHover.hovered

        function wake() {
            awake = true
            shareBarTimer.restart()
        }

        Timer {
            id: shareBarTimer
            objectName: "shareBarTimer"
            interval: 2200
            onTriggered: shareBarWake.awake = false
        }
    }

    Rectangle {
        id: shareRow
        objectName: "shareRow"
        z: 5
        y: stage.column ? picture.y + picture.height + 6 : 8
        x: picture.x + (picture.width - width) / 2
        width: stage.column ? stage.width : Math.max(0, Math.min(picture.width - 16, shareGrid.implicitWidth + 18))
        height: shareGrid.implicitHeight + 10
        radius: stage.column ? 10 : 20
        color: stage.column ? stage.root.bgCard : "#d412141a"
        border.width: 1
        border.color: stage.column ? stage.root.borderSubtle : "#2fffffff"
        opacity: shareBarWake.shown ? 1 : 0
        visible: stage.root.watching && !stage.root.fullScreen && opacity > 0

        Behavior on opacity {
            NumberAnimation {
                id: shareBarFade
                objectName: "shareBarFade"
                duration: 180
                easing.type: Easing.Linear
            }
        }

        HoverHandler {
            id: shareBarHover
            objectName: "shareBarHover"
        }

        GridLayout {
            id: shareGrid
            objectName: "shareGrid"
            anchors.centerIn: parent
            width: stage.column ? shareRow.width - 12 : implicitWidth
            columns: stage.column ? 2 : 4
            columnSpacing: 6
            rowSpacing: 4

            ToolButton {
                objectName: "stopWatching"
                text: qsTr("Stop watching")
                icon.source: "../icons/eye-off.svg"
                icon.width: 16
                icon.height: 16
                font.capitalization: Font.MixedCase
                display: stage.column ? AbstractButton.TextBesideIcon : AbstractButton.IconOnly
                hoverEnabled: true
                Layout.fillWidth: stage.column
                ToolTip.visible: hovered
                ToolTip.text: qsTr("Stop watching")
                onClicked: stage.call.watch("")
            }
            ToolButton {
                objectName: "fullScreenButton"
                text: qsTr("Full screen")
                icon.source: "../icons/maximize.svg"
                icon.width: 16
                icon.height: 16
                font.capitalization: Font.MixedCase
                display: stage.column ? AbstractButton.TextBesideIcon : AbstractButton.IconOnly
                hoverEnabled: true
                Layout.fillWidth: stage.column
                ToolTip.visible: hovered
                ToolTip.text: qsTr("Full screen (F / double click)")
                onClicked: stage.root.setFullScreen(true)
            }
            ToolButton {
                objectName: "pipButton"
                text: qsTr("PiP")
                icon.source: "../icons/minimize.svg"
                icon.width: 16
                icon.height: 16
                font.capitalization: Font.MixedCase
                visible: stage.root.mobile
                Layout.fillWidth: stage.column
                onClicked: stage.root.enterPipRequested()
            }
            Bits.ShareVolume {
                objectName: "shareVolume"
                root: stage.root
                call: stage.call
                Layout.columnSpan: stage.column ? 2 : 1
                Layout.fillWidth: stage.column
                Layout.leftMargin: stage.column ? 0 : 4
            }
        }
    }

    Label {
        objectName: "stageNotice"
        z: 1
        anchors.horizontalCenter: parent.horizontalCenter
        y: 48
        padding: 8
        text: stage.root.stageNotice
        textFormat: Text.PlainText
        visible: text !== "" && !stage.root.watching
        background: Rectangle {
            color: "#e6111214"
            radius: 8
        }
    }

    Label {
        objectName: "emptyHint"
        anchors.centerIn: parent
        width: Math.max(0, Math.min(stage.width - 36, 380))
        text: qsTr("Everyone here hears everyone. Share a screen or turn a camera on, and the others see it.")
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        opacity: 0.6
        visible: !stage.root.watching && cameras.memberTiles.count === 0 && !stage.call.camera && !stage.call.sharing
    }

    CameraTiles {
        id: cameras
        objectName: "cameras"
        root: stage.root
        call: stage.call
        stage: stage
        shareRow: shareRow
        fullCamera: fullCamera
    }

    OwnSharePreview {
        id: ownShare
        objectName: "ownShare"
        root: stage.root
        call: stage.call
        stage: stage
    }
}
