import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// What minimising and closing the window do, and the share preview.
SettingsBits.SettingsPage {
    id: page
    objectName: "windowPage"
    required property var dialog

    SettingsBits.SettingsCard {
        dialog: page.dialog
        innerSpacing: 4
        SettingsBits.WrappingCheckBox {
            objectName: "minimizeToTrayBox"
            text: qsTranslate("SettingsDialog", "Minimize to the tray")
            enabled: page.dialog.trayAvailable && page.dialog.minimizedKnown
            checked: page.dialog.minimizeToTray
            onToggled: page.dialog.minimizeToTray = checked
        }
        SettingsBits.WrappingCheckBox {
            objectName: "closeToTrayBox"
            text: qsTranslate("SettingsDialog", "Close to the tray")
            enabled: page.dialog.trayAvailable
            checked: page.dialog.closeToTray
            onToggled: page.dialog.closeToTray = checked
        }
        Label {
            objectName: "trayNote"
            Layout.fillWidth: true
            text: page.dialog.trayAvailable
                  ? qsTranslate("SettingsDialog",
                                "The window goes, the room stays: its icon in the tray brings it back, or quits.")
                  : qsTranslate("SettingsDialog", "This desktop shows no tray icons.")
            font.pixelSize: 11
            opacity: 0.55
            wrapMode: Text.Wrap
        }
    }

    SettingsBits.SettingsCard {
        dialog: page.dialog
        innerSpacing: 4
        SettingsBits.WrappingCheckBox {
            objectName: "keepSharePreviewBox"
            text: qsTranslate("SettingsDialog", "Keep your share's preview playing in the background")
            checked: page.dialog.keepSharePreview
            onToggled: page.dialog.keepSharePreview = checked
        }
        Label {
            Layout.fillWidth: true
            text: qsTranslate("SettingsDialog", "The small picture of your share goes on while another window is in use.")
            font.pixelSize: 11
            opacity: 0.55
            wrapMode: Text.Wrap
        }
    }
}
