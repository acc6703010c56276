import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tolvenbridge.Call
import "choices.js" as Choices

// How the user's own share is captured and encoded.
SettingsBits.SettingsPage {
    id: page
    objectName: "sharingPage"
    required property var dialog
    required property CallController call

    // Linux captures one program's sound too, as Windows does.
    readonly property bool appAudio: Qt.platform.os === "windows" || Qt.platform.os === "linux"
    readonly property var apps: [{ pid: 0, name: qsTranslate("SettingsDialog", "All applications") }]
        .concat(call.audioApps || [])
    readonly property var qualities: [
        { key: "shareSize", heading: qsTranslate("SettingsDialog", "Resolution"), entries: [
            { value: "auto", name: qsTranslate("SettingsDialog", "Automatic") },
            { value: "original", name: qsTranslate("SettingsDialog", "As the screen has it") },
            { value: "1440", name: "1440p" },
            { value: "1080", name: "1080p" },
            { value: "720", name: "720p" }] },
        { key: "shareFrameRate", heading: qsTranslate("SettingsDialog", "Frame rate"), entries: [
            { value: 60, name: qsTranslate("SettingsDialog", "60 frames a second") },
            { value: 30, name: qsTranslate("SettingsDialog", "30 frames a second") }] },
        { key: "shareLatencyMs", heading: qsTranslate("SettingsDialog", "Streaming buffer"), entries: [
            { value: 120, name: qsTranslate("SettingsDialog", "Ultra-low latency (120 ms — P2P / fast network)") },
            { value: 250, name: qsTranslate("SettingsDialog", "Low latency (250 ms — games)") },
            { value: 500, name: qsTranslate("SettingsDialog", "Balanced (500 ms — recommended for VPS)") },
            { value: 800, name: qsTranslate("SettingsDialog", "Smooth (800 ms — movies and series)") }] },
        { key: "shareBitrateMbps", heading: qsTranslate("SettingsDialog", "Maximum bitrate"), entries: [
            { value: 2, name: qsTranslate("SettingsDialog", "2 Mbit/s (mobile / saver)") },
            { value: 4, name: qsTranslate("SettingsDialog", "4 Mbit/s (lightweight)") },
            { value: 6, name: qsTranslate("SettingsDialog", "6 Mbit/s (balanced)") },
            { value: 8, name: qsTranslate("SettingsDialog", "8 Mbit/s (high quality)") },
            { value: 12, name: qsTranslate("SettingsDialog", "12 Mbit/s (maximum)") }] },
        { key: "shareCodec", heading: qsTranslate("SettingsDialog", "Video codec"), entries: [
            { value: "auto", name: qsTranslate("SettingsDialog", "Automatic (AV1)") },
            { value: "h265", name: qsTranslate("SettingsDialog", "H.265 (HEVC)") },
            { value: "h264", name: qsTranslate("SettingsDialog", "H.264 (lowest viewer CPU)") }] }
    ]

    SettingsBits.SettingsCard {
        dialog: page.dialog
        innerSpacing: 6
        SettingsBits.WrappingCheckBox {
            objectName: "shareCursorBox"
            text: qsTranslate("SettingsDialog", "Show mouse cursor while sharing")
            checked: page.call.shareCursor
            onToggled: page.call.shareCursor = checked
        }
        ColumnLayout {
            objectName: "appAudioBlock"
            Layout.fillWidth: true
            spacing: 4
            visible: page.appAudio
            RowLayout {
                Layout.fillWidth: true
                SettingsBits.Heading { text: qsTranslate("SettingsDialog", "Application audio source") }
                ToolButton {
                    objectName: "refreshApps"
                    display: AbstractButton.IconOnly
                    icon.source: "../icons/refresh-cw.svg"
                    ToolTip.visible: hovered
                    ToolTip.text: qsTranslate("SettingsDialog", "Refresh running apps")
                    onClicked: page.call.listAudioApps()
                }
            }
            ComboBox {
                id: appBox
                objectName: "appBox"
                Layout.fillWidth: true
                model: page.apps
                textRole: "name"
                valueRole: "pid"
                currentIndex: Choices.indexOf(page.apps, "pid", page.call.shareAudioPid)
                // Window titles of other programs.
                delegate: PlainEntry { box: appBox }
                onActivated: index => {
                    page.call.shareAudioPid = page.apps[index].pid
                    currentIndex = Qt.binding(() => Choices.indexOf(page.apps, "pid", page.call.shareAudioPid))
                }
            }
            Label {
                Layout.fillWidth: true
                text: qsTranslate("SettingsDialog", "Capture sound from one specific app (e.g. player or game) so system notifications stay private. Taken by the next share.")
                font.pixelSize: 11
                opacity: 0.55
                wrapMode: Text.Wrap
            }
        }
    }

    SettingsBits.SettingsCard {
        dialog: page.dialog
        innerSpacing: 6
        Repeater {
            model: page.qualities
            ColumnLayout {
                id: quality
                required property var modelData
                required property int index
                Layout.fillWidth: true
                Layout.topMargin: index > 0 ? 4 : 0
                spacing: 6
                SettingsBits.Heading { text: quality.modelData.heading }
                ComboBox {
                    objectName: quality.modelData.key + "Box"
                    Layout.fillWidth: true
                    model: quality.modelData.entries
                    textRole: "name"
                    valueRole: "value"
                    currentIndex: Choices.indexOf(quality.modelData.entries, "value", page.call[quality.modelData.key])
                    onActivated: index => {
                        page.call[quality.modelData.key] = quality.modelData.entries[index].value
                        currentIndex = Qt.binding(() => Choices.indexOf(quality.modelData.entries, "value",
                                                                         page.call[quality.modelData.key]))
                    }
                }
            }
        }
    }
}
