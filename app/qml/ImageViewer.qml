import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Window
import Tolvenbridge.Call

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

            // The map's size is the sender's claim: it sizes the box, and
            // the picture is decoded no larger than the box on this screen.
            Image {
                id: image
                objectName: "image"
                anchors.centerIn: parent
                width: Math.min(area.width, (Number(viewer.file.width) || 0) / Screen.devicePixelRatio)
                height: Math.min(area.height, (Number(viewer.file.height) || 0) / Screen.devicePixelRatio)
                source: viewer.visible && viewer.file.url ? viewer.file.url : ""
                asynchronous: true
                fillMode: Image.PreserveAspectFit
                sourceSize.width: width * Screen.devicePixelRatio
                sourceSize.height: height * Screen.devicePixelRatio

                // Takes the clicks on the picture itself, so only a click
                // beside it reaches the closing area.
                MouseArea {
                    objectName: "pictureArea"
                    x: (image.width - image.paintedWidth) / 2
                    y: (image.height - image.paintedHeight) / 2
                    width: image.paintedWidth
                    height: image.paintedHeight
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
                onClicked: viewer.call.openFile(viewer.file.id)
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
