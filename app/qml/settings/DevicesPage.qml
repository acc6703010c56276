import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tolvenbridge.Call
import "choices.js" as Choices

// Sound and camera devices, sound processing, the noise gate with the
// microphone test, and push-to-talk.
SettingsBits.SettingsPage {
    id: page
    objectName: "devicesPage"
    required property var dialog
    required property CallController call

    readonly property var pttKeys: [
        { value: "ralt", name: qsTranslate("SettingsDialog", "Right Alt") },
        { value: "rctrl", name: qsTranslate("SettingsDialog", "Right Ctrl") },
        { value: "caps", name: qsTranslate("SettingsDialog", "Caps Lock") },
        { value: "v", name: qsTranslate("SettingsDialog", "Key V") },
        { value: "xbutton1", name: qsTranslate("SettingsDialog", "Mouse side button 1") },
        { value: "xbutton2", name: qsTranslate("SettingsDialog", "Mouse side button 2") }
    ]

    SettingsBits.SettingsCard {
        dialog: page.dialog
        innerSpacing: 8
        DeviceChoice {
            objectName: "microphoneChoice"
            label: qsTranslate("SettingsDialog", "Microphone")
            devices: page.call.microphoneDevices
            chosen: page.call.microphoneDevice
            onPicked: id => page.call.microphoneDevice = id
        }
        DeviceChoice {
            objectName: "speakerChoice"
            label: qsTranslate("SettingsDialog", "Speaker")
            devices: page.call.speakerDevices
            chosen: page.call.speakerDevice
            onPicked: id => page.call.speakerDevice = id
        }
        DeviceChoice {
            objectName: "cameraChoice"
            label: qsTranslate("SettingsDialog", "Camera")
            devices: page.call.cameraDevices
            chosen: page.call.cameraDevice
            defaultName: qsTranslate("SettingsDialog", "The first there is")
            onPicked: id => page.call.cameraDevice = id
        }
        RowLayout {
            Layout.fillWidth: true
            Label {
                Layout.fillWidth: true
                text: qsTranslate("SettingsDialog", "The system's default follows the device the system is set to.")
                font.pixelSize: 11
                opacity: 0.6
                wrapMode: Text.Wrap
            }
            Button {
                objectName: "lookAgain"
                flat: true
                text: qsTranslate("SettingsDialog", "Look again")
                icon.source: "../icons/refresh-cw.svg"
                onClicked: page.call.listDevices()
            }
        }
    }

    SettingsBits.SettingsCard {
        dialog: page.dialog
        innerSpacing: 2
        SettingsBits.Heading { text: qsTranslate("SettingsDialog", "Audio & microphone processing") }
        Repeater {
            model: [
                { key: "audioDucking", text: qsTranslate("SettingsDialog", "Lower stream volume while someone speaks (Audio Ducking)") },
                { key: "noiseSuppression", text: qsTranslate("SettingsDialog", "Noise suppression") },
                { key: "echoCancellation", text: qsTranslate("SettingsDialog", "Echo cancellation") },
                { key: "gainControl", text: qsTranslate("SettingsDialog", "Automatic gain control") },
                { key: "voiceLowLatency", text: qsTranslate("SettingsDialog", "Ultra-low voice latency (10 ms Opus frames)") },
                { key: "soundEffects", text: qsTranslate("SettingsDialog", "Notification sounds (join, leave, chat)") }
            ]
            SettingsBits.WrappingCheckBox {
                required property var modelData
                objectName: modelData.key + "Box"
                text: modelData.text
                checked: page.call[modelData.key]
                onToggled: page.call[modelData.key] = checked
            }
        }
        Label {
            Layout.fillWidth: true
            text: qsTranslate("SettingsDialog", "Voice is sent at 64 kbit/s Opus fullband. Processing toggles apply on next room join.")
            font.pixelSize: 11
            opacity: 0.55
            wrapMode: Text.Wrap
        }
    }

    SettingsBits.SettingsCard {
        dialog: page.dialog
        innerSpacing: 6
        SettingsBits.Heading { text: qsTranslate("SettingsDialog", "Noise gate & microphone test") }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Slider {
                objectName: "gateSlider"
                Layout.fillWidth: true
                from: 0
                to: 1
                stepSize: 0.02
                value: page.call.noiseGate
                onMoved: page.call.noiseGate = value
            }
            Label {
                objectName: "gateText"
                Layout.preferredWidth: 42
                horizontalAlignment: Text.AlignRight
                font.pixelSize: 12
                text: page.call.noiseGate < 0.01
                      ? qsTranslate("SettingsDialog", "Off")
                      : qsTranslate("SettingsDialog", "%1%").arg(Math.round(page.call.noiseGate * 100))
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            Rectangle {
                id: track
                objectName: "levelTrack"
                Layout.fillWidth: true
                Layout.preferredHeight: 10
                radius: 5
                color: page.dialog.oledTheme ? "#060608" : "#1a1c20"
                clip: true
                Rectangle {
                    objectName: "levelBar"
                    anchors.left: parent.left
                    anchors.top: parent.top
                    anchors.bottom: parent.bottom
                    radius: 5
                    width: Math.max(0, Math.min(track.width, track.width * page.call.micLevel))
                    // Green: the voice would pass the gate.
                    color: page.call.micLevel >= page.call.noiseGate ? Material.color(Material.Green)
                                                                     : Material.color(Material.Amber)
                }
                Rectangle {
                    objectName: "gateMarker"
                    visible: page.call.noiseGate > 0.01
                    width: 2
                    height: track.height
                    color: "white"
                    opacity: 0.85
                    x: track.width * page.call.noiseGate - 1
                }
            }
            Button {
                objectName: "micTest"
                flat: true
                text: page.call.testingMic ? qsTranslate("SettingsDialog", "Stop test")
                                           : qsTranslate("SettingsDialog", "Test microphone")
                enabled: page.call.state === CallController.Idle || page.call.testingMic
                onClicked: page.call.toggleMicTest()
            }
        }
    }

    SettingsBits.SettingsCard {
        dialog: page.dialog
        innerSpacing: 4
        visible: !page.dialog.mobile
        SettingsBits.Heading { text: qsTranslate("SettingsDialog", "Push-to-Talk & hotkeys") }
        SettingsBits.WrappingCheckBox {
            objectName: "pushToTalkBox"
            text: qsTranslate("SettingsDialog", "Push-to-Talk (hold key to speak)")
            checked: page.call.pushToTalk
            onToggled: page.call.pushToTalk = checked
        }
        ComboBox {
            id: keyBox
            objectName: "pttKeyBox"
            Layout.fillWidth: true
            enabled: page.call.pushToTalk
            model: page.pttKeys
            textRole: "name"
            valueRole: "value"
            currentIndex: Choices.indexOf(page.pttKeys, "value", page.call.pttKey)
            onActivated: index => {
                page.call.pttKey = page.pttKeys[index].value
                currentIndex = Qt.binding(() => Choices.indexOf(page.pttKeys, "value", page.call.pttKey))
            }
        }
        Label {
            objectName: "hotkeyNote"
            Layout.fillWidth: true
            // No global hotkeys are registered on Wayland.
            visible: !Qt.platform.pluginName.startsWith("wayland")
            text: qsTranslate("SettingsDialog", "Global hotkeys in any app/game: Ctrl+Shift+M (mute), Ctrl+Shift+D (deafen).")
            font.pixelSize: 11
            opacity: 0.55
            wrapMode: Text.Wrap
        }
    }
}
