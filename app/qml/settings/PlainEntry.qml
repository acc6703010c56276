import QtQuick
import QtQuick.Controls

// An entry of a box whose names come from outside (devices, other
// programs' windows): plain text, as markup in a popup item can crash
// Qt 6.4 and fetches the images it names.
ItemDelegate {
    id: entry
    required property var modelData
    required property int index
    required property var box

    width: ListView.view ? ListView.view.width : implicitWidth
    highlighted: box.highlightedIndex === index
    contentItem: Label {
        objectName: "entryText"
        text: entry.modelData[entry.box.textRole]
        textFormat: Text.PlainText
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
    }
}
