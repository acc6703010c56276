import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The pieces every page of the settings dialog is built from. They live
// here rather than inline in SettingsDialog: a page naming the dialog's own
// components while the dialog declares that page is a cyclic dependency.
QtObject {
    // One rounded card of a page; its children stack in a column.
    component SettingsCard: Rectangle {
        id: card
        required property var dialog
        default property alias content: cardCol.data
        property int innerSpacing: 6

        Layout.fillWidth: true
        implicitHeight: cardCol.implicitHeight + 22
        radius: 11
        color: dialog.bgCard
        border.width: 1
        border.color: dialog.borderSubtle

        ColumnLayout {
            id: cardCol
            anchors.fill: parent
            anchors.margins: 11
            spacing: card.innerSpacing
        }
    }

    component WrappingCheckBox: CheckBox {
        id: box
        Layout.fillWidth: true

        // Given to the box once made: a control's content declared in an
        // inline component crashes Qt 6.4 when it is made.
        Label {
            id: boxText
            visible: false
            text: box.text
            wrapMode: Text.Wrap
            verticalAlignment: Text.AlignVCenter
            leftPadding: box.mirrored ? 0 : box.indicator.width + box.spacing
            rightPadding: box.mirrored ? box.indicator.width + box.spacing : 0
            opacity: box.enabled ? 1 : 0.5
        }
        Component.onCompleted: {
            boxText.visible = true
            contentItem = boxText
        }
    }

    // One page of the stack: scrolls vertically only.
    component SettingsPage: ScrollView {
        id: page
        default property alias content: column.data

        contentWidth: availableWidth
        clip: true

        ColumnLayout {
            id: column
            width: page.availableWidth
            spacing: 10
        }
    }

    component Heading: Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        font.bold: true
        font.pixelSize: 13
    }
}
