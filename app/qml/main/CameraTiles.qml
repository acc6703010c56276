import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Window
import Tolvenbridge.Call
import Tolvenbridge.Video
import "../initial.js" as Initial
import "tiles.js" as Tiles

// Every member of the room as a 4:3 card, the user's own last: a centred
// grid while nothing is watched, a strip beside the watched share (wide) or
// below its bar (compact) while something is, with only live cameras. A
// camera's view moves into the stage's fullCamera for full screen and back;
// it is never made anew, so the controller's hold on it stays.
Flow {
    id: cameras

    required property var root
    required property CallController call
    required property Item stage
    required property Item shareRow
    required property Item fullCamera

    readonly property alias ownCamera: ownCamera
    readonly property alias memberTiles: memberTiles
    readonly property alias ownTile: ownTile
    readonly property int tiles: memberTiles.count + 1
    readonly property int columns: Tiles.bestColumns(tiles, stage.width, stage.height)
    readonly property real tileWidth: Tiles.tileWidth(tiles, columns, stage.width, stage.height, root.watching,
                                                      stage.column)

    spacing: Tiles.spacing
    visible: !root.fullScreen
             && (root.watching ? root.cameraTiles > 0 : memberTiles.count > 0 || call.camera)
    width: !root.watching ? Tiles.gridWidth(columns, tileWidth) : stage.column ? stage.width : tileWidth
    x: !root.watching ? (stage.width - width) / 2 : stage.column ? 0 : stage.width - width
    y: !root.watching ? (stage.height - height) / 2 : stage.column ? shareRow.y + shareRow.height + 6 : 0

    component Tile: Rectangle {
        id: tile

        required property var root
        default property alias content: holder.data
        readonly property Item place: holder
        property string cameraId: ""
        property string caption: ""
        property string named: caption
        property url avatarImage: ""
        property bool ringed: false
        property bool showing: false
        property string note: ""

        function openFullScreen() {
            root.setCameraFullScreen(cameraId, named)
        }

        color: root.oledTheme ? "#050507" : "#111318"
        radius: 10
        border.color: ringed ? "#2fd573" : root.borderSubtle
        border.width: ringed ? 2.5 : 1
        clip: true

        onShowingChanged: {
            if (!showing)
                root.cameraGone(cameraId)
        }

        Rectangle {
            id: disc
            objectName: "tileDisc"
            readonly property real side: 0.42 * Math.min(tile.width, tile.height)
            anchors.centerIn: parent
            width: side
            height: side
            radius: side / 2
            color: tileAvatarImg.status === Image.Ready ? "transparent" : tile.root.bgCard
            visible: !tile.showing

            Image {
                id: tileAvatarImg
                objectName: "tileAvatarImg"
                anchors.fill: parent
                // Not before the disc has its size: a load without a
                // source size decodes the whole picture.
                source: disc.side > 0 ? tile.avatarImage : ""
                fillMode: Image.PreserveAspectCrop
                // A small file may declare a huge picture: decode no more
                // than the disc shows.
                sourceSize.width: Math.ceil(disc.side * Screen.devicePixelRatio)
                sourceSize.height: Math.ceil(disc.side * Screen.devicePixelRatio)
                asynchronous: true
                smooth: true
                mipmap: true
                visible: status === Image.Ready
            }
            Label {
                objectName: "tileInitial"
                anchors.centerIn: parent
                visible: tileAvatarImg.status !== Image.Ready
                text: Initial.initial(tile.named)
                textFormat: Text.PlainText
                font.bold: true
                font.pixelSize: Math.max(1, Math.floor(0.45 * disc.width))
            }
        }

        Item {
            id: holder
            objectName: "tilePlace"
            anchors.fill: parent
            anchors.margins: 3
            visible: tile.showing
        }

        HoverHandler {
            id: tileHover
        }
        TapHandler {
            objectName: "tileTap"
            enabled: tile.showing
            onDoubleTapped: tile.openFullScreen()
        }

        Rectangle {
            objectName: "tileMaximize"
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.margins: 6
            width: 26
            height: 26
            radius: 13
            color: maximizeHover.hovered ? "#cc000000" : "#99000000"
            visible: tile.showing && (tileHover.hovered || tile.root.mobile)

            Bits.Glyph {
                anchors.centerIn: parent
                glyph: "maximize"
                color: "white"
                opacity: 1
            }
            HoverHandler {
                id: maximizeHover
                cursorShape: Qt.PointingHandCursor
            }
            TapHandler {
                onTapped: tile.openFullScreen()
            }
            ToolTip.visible: maximizeHover.hovered
            ToolTip.text: qsTr("Full screen")
        }

        Label {
            objectName: "tileCaption"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: 6
            text: tile.caption
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pixelSize: 11
            style: Text.Outline
            styleColor: "#000000"
        }

        Label {
            objectName: "tileNote"
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.margins: 6
            text: tile.note
            textFormat: Text.PlainText
            visible: text !== ""
            opacity: 0.7
            font.pixelSize: 11
        }
    }

    Repeater {
        id: memberTiles
        objectName: "memberTiles"
        model: cameras.call.members

        delegate: Tile {
            id: memberTile

            required property string peerId
            required property string peer
            required property string name
            required property string avatar
            required property bool camera
            required property bool cameraShown
            required property bool speaking

            objectName: "memberTile"
            root: cameras.root
            width: cameras.tileWidth
            height: width * 3 / 4
            visible: !cameras.root.watching || cameraShown
            caption: cameras.root.memberName(name, peer)
            avatarImage: avatar
            cameraId: peerId
            ringed: speaking
            showing: cameraShown
            note: camera && !cameraShown ? qsTr("camera hidden") : ""

            VideoView {
                id: theirCamera
                objectName: "theirCamera"
                parent: cameras.root.fullScreenCamera === memberTile.peerId ? cameras.fullCamera
                                                                            : memberTile.place
                anchors.fill: parent
            }

            Component.onCompleted: cameras.call.setCameraView(peerId, theirCamera)
            Component.onDestruction: {
                cameras.root.cameraGone(peerId)
                cameras.call.setCameraView(peerId, null)
            }
        }
    }

    Tile {
        id: ownTile
        objectName: "ownTile"
        root: cameras.root
        width: cameras.tileWidth
        height: width * 3 / 4
        visible: !cameras.root.watching || cameras.call.camera
        caption: qsTr("You")
        named: cameras.call.name
        avatarImage: cameras.call.avatarUrl
        cameraId: "self"
        ringed: cameras.call.speaking
        showing: cameras.call.camera

        VideoView {
            id: ownCamera
            objectName: "ownCamera"
            parent: cameras.root.fullScreenCamera === "self" ? cameras.fullCamera : ownTile.place
            anchors.fill: parent
            transform: Scale {
                objectName: "ownMirror"
                origin.x: ownCamera.width / 2
                xScale: cameras.call.cameraMirrored ? -1 : 1
            }
        }
    }
}
