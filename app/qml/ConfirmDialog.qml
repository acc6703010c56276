import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// Asks before something that is not undone at a click: the title is the
// question, the text what follows, the accept button what it does. Title
// and text are shown as plain text, so markup in them reads as typed.
Dialog {
    id: dialog

    property alias text: said.text
    property string action: ""

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: parent ? Math.min(parent.width - 48, 420) : 420
    modal: true
    font.capitalization: Font.MixedCase

    // The style's own header reads markup in the title; this one does not.
    header: Label {
        text: dialog.title
        visible: dialog.title.length > 0
        textFormat: Text.PlainText
        elide: Label.ElideRight
        font.bold: true
        font.pixelSize: 20
        padding: 24
        bottomPadding: 0
    }

    footer: DialogButtonBox {
        Button {
            objectName: "cancelButton"
            text: qsTr("Cancel")
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        Button {
            objectName: "acceptButton"
            text: dialog.action
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }

    Label {
        id: said
        width: dialog.availableWidth
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
    }
}
