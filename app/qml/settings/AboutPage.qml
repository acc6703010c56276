import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tolvenbridge
import Tolvenbridge.Call

// The product, its version and the system it runs on.
SettingsBits.SettingsPage {
    id: page
    objectName: "aboutPage"
    required property var dialog
    required property CallController call

    SettingsBits.SettingsCard {
        dialog: page.dialog
        innerSpacing: 10
        RowLayout {
            Layout.fillWidth: true
            spacing: 14
            AppLogo {
                objectName: "logo"
                Layout.preferredWidth: 78
                Layout.preferredHeight: 78
                running: page.dialog.visible && page.dialog.section === page.dialog.sections.length - 1
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    text: "Tolvenbridge"
                    font.pixelSize: 20
                    font.bold: true
                }
                Label {
                    objectName: "versionText"
                    text: qsTranslate("SettingsDialog", "Version %1").arg(page.dialog.appVersion)
                    font.pixelSize: 13
                    color: Material.accentColor
                }
                Label {
                    objectName: "publisher"
                    text: ""
                    font.pixelSize: 12
                    opacity: 0.85
                }
                Label {
                    Layout.fillWidth: true
                    text: page.dialog.systemInfo
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 11
                    opacity: 0.6
                }
            }
        }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            Button {
                id: copyVerBtn
                objectName: "copyVerBtn"
                flat: true
                text: qsTranslate("SettingsDialog", "Copy version")
                icon.source: "../icons/copy.svg"
                onClicked: {
                    page.call.copy("Tolvenbridge " + page.dialog.appVersion + " · " + page.dialog.systemInfo)
                    text = qsTranslate("SettingsDialog", "Copied")
                    verCopyTimer.restart()
                }
            }
            Button {
                objectName: "openLogFolder"
                flat: true
                visible: !page.dialog.mobile
                text: qsTranslate("SettingsDialog", "Open log folder")
                icon.source: "../icons/folder-open.svg"
                onClicked: Qt.openUrlExternally(page.dialog.dataFolder)
            }
        }
        Timer {
            id: verCopyTimer
            interval: 1500
            onTriggered: copyVerBtn.text = Qt.binding(() => qsTranslate("SettingsDialog", "Copy version"))
        }
    }
}
