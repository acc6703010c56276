import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tolvenbridge
import Tolvenbridge.Call

// The first page of a first run: the name the others will see.
ColumnLayout {
    id: signIn
    objectName: "signIn"
    required property var root
    required property CallController call
    required property var quickAvatarDialog
    readonly property alias initialLoginField: initialLoginField

    anchors.centerIn: parent
    width: Math.min(parent.width - 32, 370)
    spacing: 12
    visible: call.state === CallController.Idle && !root.loginSaved

    function save() {
        const name = initialLoginField.text.trim()
        if (name === "")
            return
        call.name = name
        root.loginSaved = true
    }

    Bits.DuckGlowLogo {
        objectName: "signInLogo"
        root: signIn.root
        Layout.alignment: Qt.AlignHCenter
        logoSize: 132
        // The window's own visibility, read through the root, is not
        // followed by a binding here; the attached one is.
        running: signIn.visible && signIn.Window.visibility !== Window.Minimized
                 && signIn.Window.visibility !== Window.Hidden
    }
    Label {
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: -4
        text: "Tolvenbridge"
        font.pixelSize: 26
        font.bold: true
    }
    Label {
        Layout.alignment: Qt.AlignHCenter
        text: qsTr("Choose your login to get started")
        font.pixelSize: 13
        opacity: 0.7
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 10
        Avatar {
            id: initAvatar
            objectName: "signInAvatar"
            Layout.preferredWidth: 44
            Layout.preferredHeight: 44
            name: initialLoginField.text.trim()
            tag: initialLoginField.text.trim()
            imageSource: signIn.call.avatarUrl
            MouseArea {
                id: initAvatarHover
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: signIn.quickAvatarDialog.open()
            }
            ToolTip.visible: initAvatarHover.containsMouse
            ToolTip.text: qsTr("Click to change avatar")
        }
        Bits.RoundedInput {
            id: initialLoginField
            objectName: "initialLoginField"
            root: signIn.root
            Layout.fillWidth: true
            placeholderText: qsTr("Enter your login")
            maximumLength: 32
            text: signIn.call.name
            onAccepted: signIn.save()
        }
    }
    RoundedButton {
        objectName: "continueButton"
        Layout.fillWidth: true
        Layout.preferredHeight: 44
        icon.source: Qt.resolvedUrl("../icons/check.svg")
        font.bold: true
        highlighted: true
        enabled: initialLoginField.text.trim() !== ""
        text: qsTr("Continue")
        onClicked: signIn.save()
    }
}
