import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.impl
import QtQuick.Layouts
import QtQuick.Window
import Tolvenbridge.Call
import "files.js" as Files

// One file of a chat message: a picture in its own proportions (the
// message's small preview until the whole image is held and loaded), or a
// card with the file's name, size, state and buttons. It shows what the
// map says; every change of state arrives as a new map.
Item {
    id: view

    required property CallController call
    required property var file
    property real maxWidth: 320

    readonly property bool here: file.status === "here"
    readonly property bool fetching: file.status === "fetching"
    readonly property bool unavailable: file.status === "unavailable"

    signal opened(var file)

    implicitWidth: file.image ? picture.width : card.width
    implicitHeight: file.image ? picture.height : card.implicitHeight

    // A received program or script is opened only after the user agreed:
    // the desktop's handler would run it rather than show it.
    function open() {
        if (!Files.mayRun(file.name)) {
            call.openFile(file.id)
            return
        }
        const dialog = confirmComponent.createObject(view, { title: qsTr("Open %1?").arg(file.name), fileId: file.id })
        dialog.open()
    }

    component CardButton: ToolButton {
        display: AbstractButton.IconOnly
        icon.width: 18
        icon.height: 18
        padding: 6
        Layout.preferredWidth: 34
        Layout.preferredHeight: 34
        ToolTip.visible: hovered
        ToolTip.text: text
    }

    Component {
        id: confirmComponent
        ConfirmDialog {
            property string fileId
            objectName: "confirmOpen"
            text: qsTr("It can run programs on this computer.")
            action: qsTr("Open")
            onAccepted: view.call.openFile(fileId)
            onClosed: destroy()
        }
    }

    Item {
        id: picture
        objectName: "picture"
        readonly property var box: Files.pictureBox(view.file.width, view.file.height, view.maxWidth)
        visible: view.file.image === true
        width: box.width
        height: box.height

        Rectangle {
            anchors.fill: parent
            color: Qt.rgba(1, 1, 1, 0.05)
            radius: 6
        }
        // The preview is the sender's bytes and may claim any size: it is
        // decoded no larger than the box.
        Image {
            id: preview
            objectName: "preview"
            anchors.fill: parent
            source: view.file.image && view.file.preview ? view.file.preview : ""
            fillMode: Image.Stretch
            smooth: true
            opacity: 0.85
            visible: whole.status !== Image.Ready
            sourceSize.width: picture.width * Screen.devicePixelRatio
            sourceSize.height: picture.height * Screen.devicePixelRatio
        }
        // Fitted by hand (see Files.fitted), so it decodes within the box.
        Image {
            id: whole
            objectName: "whole"
            readonly property var fit: Files.fitted(view.file.width, view.file.height, picture.width, picture.height)
            anchors.centerIn: parent
            width: fit.width
            height: fit.height
            source: view.file.image && view.here && view.file.url ? view.file.url : ""
            asynchronous: true
            fillMode: Image.Stretch
            sourceSize.width: Math.round(width * Screen.devicePixelRatio)
            sourceSize.height: Math.round(height * Screen.devicePixelRatio)
        }
        MouseArea {
            objectName: "pictureArea"
            anchors.fill: parent
            enabled: whole.status === Image.Ready
            cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
            onClicked: view.opened(view.file)
        }
        RowLayout {
            objectName: "fetchRow"
            anchors.centerIn: parent
            spacing: 6
            visible: !view.here && !view.fetching
            RoundButton {
                objectName: "pictureDownload"
                display: AbstractButton.IconOnly
                icon.source: "icons/download.svg"
                text: qsTr("Download")
                Material.background: "#8c000000"
                enabled: !view.unavailable
                ToolTip.visible: hovered
                ToolTip.text: text
                onClicked: view.call.fetchFile(view.file.id)
            }
            Label {
                objectName: "pictureSize"
                text: view.unavailable ? qsTr("Nobody in the room has it now") : view.file.size
                textFormat: Text.PlainText
                color: "white"
                style: Text.Outline
                styleColor: "#99000000"
                wrapMode: Text.Wrap
                Layout.maximumWidth: picture.width - 64
            }
        }
        Item {
            objectName: "progressLayer"
            anchors.fill: parent
            visible: view.fetching
            BusyIndicator {
                objectName: "pictureBusy"
                anchors.centerIn: parent
                running: view.fetching
            }
            ProgressBar {
                objectName: "pictureProgress"
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.margins: 6
                value: view.file.progress
                visible: view.file.progress > 0
            }
            CardButton {
                objectName: "pictureStop"
                anchors.top: parent.top
                anchors.right: parent.right
                text: qsTr("Stop")
                icon.source: "icons/x.svg"
                onClicked: view.call.stopFetching(view.file.id)
            }
        }
    }

    Pane {
        id: card
        objectName: "card"
        visible: view.file.image !== true
        width: view.maxWidth
        padding: 8
        Material.elevation: 0
        // Material 2 has no rounded scale: the card draws its own corners.
        background: Rectangle {
            color: Qt.rgba(1, 1, 1, 0.06)
            radius: 8
        }

        RowLayout {
            anchors.fill: parent
            spacing: 8
            IconImage {
                source: "icons/file.svg"
                sourceSize.width: 28
                sourceSize.height: 28
                color: view.Material.accent
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    objectName: "fileName"
                    Layout.fillWidth: true
                    text: view.file.name
                    textFormat: Text.PlainText
                    font.bold: true
                    elide: Text.ElideMiddle
                }
                Label {
                    objectName: "fileState"
                    Layout.fillWidth: true
                    text: view.unavailable ? qsTr("%1 · nobody in the room has it now").arg(view.file.size)
                        : view.file.status === "failed" ? qsTr("%1 · it did not come").arg(view.file.size)
                        : view.file.size
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    opacity: 0.6
                    elide: Text.ElideRight
                }
                ProgressBar {
                    objectName: "cardProgress"
                    Layout.fillWidth: true
                    visible: view.fetching
                    value: view.file.progress
                    indeterminate: view.file.progress === 0
                }
            }
            CardButton {
                objectName: "download"
                text: qsTr("Download")
                icon.source: "icons/download.svg"
                visible: !view.here && !view.fetching
                enabled: !view.unavailable
                onClicked: view.call.fetchFile(view.file.id)
            }
            CardButton {
                objectName: "stop"
                text: qsTr("Stop")
                icon.source: "icons/x.svg"
                visible: view.fetching
                onClicked: view.call.stopFetching(view.file.id)
            }
            CardButton {
                objectName: "open"
                text: qsTr("Open")
                icon.source: "icons/external-link.svg"
                visible: view.here
                onClicked: view.open()
            }
            CardButton {
                objectName: "show"
                text: qsTr("Show in its folder")
                icon.source: "icons/folder-open.svg"
                visible: view.here
                onClicked: view.call.showFile(view.file.id)
            }
        }
    }
}
