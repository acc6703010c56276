import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Window
import Tolvenbridge.Call
import "files.js" as Files

// One picture of the chat whole, over the window: as large as it fits and
// never beyond its own pixels, its name and what can be done with it along
// the top. A click beside the picture, Close or Escape closes it. The
// picture is loaded only while the viewer shows, so closing releases it.
Popup {
    id: viewer

    required property CallController call
    property var file: ({})

    function show(image) {
        file = image
        saved.text = ""
        open()
    }

    // A picture's name is the sender's word: one named like a program is
    // opened only after the user agreed, as a card's Open asks.
    function openFile() {
        if (!Files.mayRun(file.name)) {
            call.openFile(file.id)
            return
        }
        const dialog = confirmComponent.createObject(viewer.contentItem, {
            title: qsTr("Open %1?").arg(file.name), fileId: file.id })
        dialog.open()
    }

    Component {
        id: confirmComponent
        ConfirmDialog {
            property string fileId
            objectName: "confirmOpen"
            text: qsTr("It can run programs on this computer.")
            action: qsTr("Open")
            onAccepted: viewer.call.openFile(fileId)
            onClosed: destroy()
        }
    }

    function save() {
        const path = call.saveFile(file.id)
        saved.text = path !== "" ? qsTr("Saved among the downloads") : ""
    }

    parent: Overlay.overlay
    x: 0
    y: 0
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    padding: 0
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape

    background: Rectangle {
        color: "#e0000000"
    }

    Item {
        anchors.fill: parent

        MouseArea {
            objectName: "closingArea"
            anchors.fill: parent
            onClicked: viewer.close()
        }

        Item {
            id: area
            objectName: "area"
            anchors.fill: parent
            anchors.leftMargin: 24
            anchors.rightMargin: 24
            anchors.bottomMargin: 24
            anchors.topMargin: bar.height + 16

            // The map's size is the sender's claim: it sizes the box (one
            // pixel of the picture on one of the screen, at most the area)
            // and the picture is fitted into it by hand (see Files.fitted),
            // so it is decoded no larger than it is shown.
            Image {
                id: image
                objectName: "image"
                readonly property real naturalWidth: (Number(viewer.file.width) || 0) / Screen.devicePixelRatio
                readonly property real naturalHeight: (Number(viewer.file.height) || 0) / Screen.devicePixelRatio
                readonly property var fit: Files.fitted(viewer.file.width, viewer.file.height,
                                                        Math.min(area.width, naturalWidth),
                                                        Math.min(area.height, naturalHeight))
                anchors.centerIn: parent
                width: fit.width
                height: fit.height
                source: viewer.visible && viewer.file.url ? viewer.file.url : ""
                asynchronous: true
                fillMode: Image.Stretch
                sourceSize.width: Math.round(width * Screen.devicePixelRatio)
                sourceSize.height: Math.round(height * Screen.devicePixelRatio)

                // Takes the clicks on the picture itself, so only a click
                // beside it reaches the closing area.
                MouseArea {
                    objectName: "pictureArea"
                    anchors.fill: parent
                }
            }
        }

        BusyIndicator {
            objectName: "busy"
            anchors.centerIn: parent
            running: image.status === Image.Loading
        }

        RowLayout {
            id: bar
            objectName: "bar"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 8
            spacing: 4

            Label {
                objectName: "name"
                Layout.fillWidth: true
                Layout.leftMargin: 8
                text: viewer.file.name === undefined ? "" : viewer.file.name
                textFormat: Text.PlainText
                font.bold: true
                color: "white"
                elide: Text.ElideMiddle
            }
            Label {
                id: saved
                objectName: "saved"
                textFormat: Text.PlainText
                color: "white"
                opacity: 0.7
                elide: Text.ElideLeft
                Layout.maximumWidth: viewer.width / 3
            }
            ToolButton {
                objectName: "save"
                text: qsTr("Save")
                font.capitalization: Font.MixedCase
                icon.source: "icons/download.svg"
                onClicked: viewer.save()
            }
            ToolButton {
                objectName: "open"
                text: qsTr("Open")
                display: AbstractButton.IconOnly
                icon.source: "icons/external-link.svg"
                ToolTip.visible: hovered
                ToolTip.text: text
                onClicked: viewer.openFile()
            }
            ToolButton {
                objectName: "close"
                text: qsTr("Close")
                display: AbstractButton.IconOnly
                icon.source: "icons/x.svg"
                ToolTip.visible: hovered
                ToolTip.text: text
                onClicked: viewer.close()
            }
        }
    }
}
