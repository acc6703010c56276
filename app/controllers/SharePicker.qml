import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The share picker's window: the request's screens or windows, one row
// each. Labels are other programs' titles: shown as plain text.
Window {
    id: picker

    required property var choices
    required property bool windows
    // The chosen source's name; empty until a row is chosen.
    property string chosen: ""

    function choose(name) {
        chosen = name
        close()
    }

    title: windows ? qsTr("Share a window") : qsTr("Share a screen")
    width: 420
    height: 360
    minimumWidth: 280
    minimumHeight: 200
    flags: Qt.Dialog
    color: "#1e2026"

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8

        Label {
            Layout.fillWidth: true
            color: "#e6e6e6"
            text: picker.windows ? qsTr("Choose the window to share.") : qsTr("Choose the screen to share.")
            wrapMode: Text.WordWrap
        }

        ListView {
            id: list
            objectName: "choices"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: picker.choices
            delegate: ItemDelegate {
                required property var modelData
                width: ListView.view.width
                contentItem: Label {
                    text: modelData.label
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: "#e6e6e6"
                }
                onClicked: picker.choose(modelData.name)
            }
        }

        Label {
            visible: picker.choices.length === 0
            color: "#a0a0a0"
            text: qsTr("There is nothing to share.")
        }

        Button {
            Layout.alignment: Qt.AlignRight
            text: qsTr("Cancel")
            onClicked: picker.close()
        }
    }
}
