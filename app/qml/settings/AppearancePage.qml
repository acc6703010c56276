import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Layouts
import Tolvenbridge
import Tolvenbridge.Call

// The user's name and avatar, the pure black theme and the accent.
SettingsBits.SettingsPage {
    id: page
    objectName: "appearancePage"
    required property var dialog
    required property CallController call

    SettingsBits.SettingsCard {
        dialog: page.dialog
        innerSpacing: 8
        SettingsBits.Heading { text: qsTranslate("SettingsDialog", "Profile") }
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Avatar {
                Layout.preferredWidth: 56
                Layout.preferredHeight: 56
                name: page.call.name
                tag: page.call.name
                imageSource: page.call.avatarUrl
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                TextField {
                    objectName: "nameField"
                    Layout.fillWidth: true
                    placeholderText: qsTranslate("SettingsDialog", "Your name")
                    text: page.call.name
                    maximumLength: 32
                    onTextEdited: page.call.name = text
                }
                RowLayout {
                    spacing: 6
                    Button {
                        objectName: "chooseAvatar"
                        flat: true
                        text: qsTranslate("SettingsDialog", "Choose avatar…")
                        onClicked: avatarFileDialog.open()
                    }
                    Button {
                        objectName: "removeAvatar"
                        flat: true
                        text: qsTranslate("SettingsDialog", "Remove")
                        visible: page.call.avatarUrl !== ""
                        onClicked: page.call.clearAvatar()
                    }
                }
            }
        }
        Label {
            Layout.fillWidth: true
            text: qsTranslate("SettingsDialog", "Your avatar is automatically shared with everyone in the room.")
            font.pixelSize: 11
            opacity: 0.55
            wrapMode: Text.Wrap
        }
        FileDialog {
            id: avatarFileDialog
            objectName: "avatarFileDialog"
            title: qsTranslate("SettingsDialog", "Choose avatar")
            fileMode: FileDialog.OpenFile
            nameFilters: [qsTranslate("SettingsDialog", "Images (*.png *.jpg *.jpeg *.webp *.bmp)")]
            onAccepted: page.call.setAvatarFile(selectedFile)
        }
    }

    SettingsBits.SettingsCard {
        dialog: page.dialog
        innerSpacing: 8
        SettingsBits.Heading { text: qsTranslate("SettingsDialog", "Theme") }
        SettingsBits.WrappingCheckBox {
            objectName: "oledBox"
            text: qsTranslate("SettingsDialog", "Pure black OLED theme")
            checked: page.dialog.oledTheme
            onToggled: page.dialog.oledTheme = checked
        }
        SettingsBits.Heading {
            Layout.topMargin: 2
            text: qsTranslate("SettingsDialog", "Accent color")
        }
        Flow {
            Layout.fillWidth: true
            spacing: 10
            Repeater {
                model: page.dialog.accentPalette
                Rectangle {
                    id: swatch
                    required property var modelData
                    readonly property bool chosen: page.dialog.accentKey === modelData.key
                    objectName: "swatch_" + modelData.key
                    width: 34
                    height: 34
                    radius: 17
                    color: modelData.color
                    border.width: chosen ? 3 : 1
                    border.color: chosen ? "white" : Qt.rgba(1, 1, 1, 0.2)
                    Label {
                        objectName: "check"
                        anchors.centerIn: parent
                        visible: swatch.chosen
                        text: "✓"
                        color: "white"
                        font.bold: true
                        font.pixelSize: 15
                    }
                    MouseArea {
                        objectName: "swatchArea"
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: page.dialog.accentKey = swatch.modelData.key
                    }
                    HoverHandler { id: swatchHover }
                    ToolTip.visible: swatchHover.hovered
                    ToolTip.text: modelData.name
                }
            }
        }
    }
}
