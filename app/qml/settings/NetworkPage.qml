import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tolvenbridge.Call

// The server, routing through it, its test, and updates from it.
SettingsBits.SettingsPage {
    id: page
    objectName: "networkPage"
    required property var dialog
    required property CallController call

    readonly property bool serverSet: call.server.trim() !== ""

    SettingsBits.SettingsCard {
        dialog: page.dialog
        innerSpacing: 8
        SettingsBits.Heading { text: qsTranslate("SettingsDialog", "Server") }
        TextField {
            objectName: "serverField"
            Layout.fillWidth: true
            placeholderText: qsTranslate("SettingsDialog", "None: HOST or HOST:PORT")
            text: page.call.server
            // The controller checks the address; the field hands it over
            // as it stands.
            onTextEdited: page.call.server = text
        }
        SettingsBits.WrappingCheckBox {
            objectName: "forceServerBox"
            text: qsTranslate("SettingsDialog", "Always route through VPS only (hide IP; higher ping)")
            enabled: page.serverSet
            checked: page.call.forceServer
            onToggled: page.call.forceServer = checked
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            Button {
                objectName: "testServer"
                flat: true
                text: qsTranslate("SettingsDialog", "Test server")
                icon.source: "../icons/activity.svg"
                enabled: page.serverSet
                onClicked: page.call.testServer()
            }
            // The controller's words, which can carry what a server sent:
            // shown as they stand, never as markup.
            Label {
                objectName: "serverStatus"
                Layout.fillWidth: true
                visible: page.call.serverStatus !== ""
                text: page.call.serverStatus
                textFormat: Text.PlainText
                font.pixelSize: 12
                opacity: 0.85
                wrapMode: Text.Wrap
            }
        }
    }

    SettingsBits.SettingsCard {
        dialog: page.dialog
        innerSpacing: 8
        SettingsBits.Heading { text: qsTranslate("SettingsDialog", "Updates") }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            Button {
                objectName: "checkUpdates"
                flat: true
                text: qsTranslate("SettingsDialog", "Check for updates")
                icon.source: "../icons/refresh-cw.svg"
                enabled: page.serverSet && !page.call.updating
                onClicked: page.call.checkUpdates(true)
            }
            Label {
                objectName: "updateStatus"
                Layout.fillWidth: true
                visible: page.call.updateStatus !== ""
                text: page.call.updateStatus
                textFormat: Text.PlainText
                font.pixelSize: 12
                opacity: 0.85
                wrapMode: Text.Wrap
            }
            Button {
                objectName: "updateButton"
                highlighted: true
                visible: page.call.updateUrl !== ""
                enabled: !page.call.updating
                text: page.call.updating
                      ? qsTranslate("SettingsDialog", "%1%").arg(Math.round(page.call.updateProgress * 100))
                      : qsTranslate("SettingsDialog", "Update")
                onClicked: page.call.installUpdate()
            }
        }
        ProgressBar {
            objectName: "updateProgress"
            Layout.fillWidth: true
            visible: page.call.updating
            from: 0
            to: 1
            value: page.call.updateProgress
        }
        Label {
            Layout.fillWidth: true
            text: qsTranslate("SettingsDialog", "By default, rooms meet privately on your VPS and switch to direct P2P for the lowest ping, falling back to VPS automatically behind strict NAT. Updates download directly from your VPS with SHA-256 verification.")
            font.pixelSize: 11
            opacity: 0.55
            wrapMode: Text.Wrap
        }
    }
}
