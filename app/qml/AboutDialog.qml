import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tolvenbridge.Call 1.0

// Names the program, its version and the system it runs on, and offers to
// copy a one-line version text.
Dialog {
    id: dialog

    required property CallController call
    required property string appVersion
    required property string systemInfo
    readonly property string versions: "Tolvenbridge " + appVersion + " \u00b7 " + systemInfo

    modal: true
    anchors.centerIn: Overlay.overlay
    width: parent ? Math.min(parent.width - 32, 420) : 420
    height: parent ? Math.min(implicitHeight, parent.height - 32) : implicitHeight
    padding: 20
    font.capitalization: Font.MixedCase

    footer: DialogButtonBox {
        Button {
            text: qsTr("Close")
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
    }

    ScrollView {
        id: scroll
        objectName: "scroll"
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            width: scroll.availableWidth
            spacing: 12

            AppLogo {
                objectName: "logo"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 140
                Layout.preferredHeight: 140
                visible: dialog.parent !== null && dialog.parent.height >= 480
                running: dialog.visible && visible
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2

                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Tolvenbridge"
                    font.pixelSize: 26
                    font.bold: true
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: qsTr("Version %1").arg(dialog.appVersion)
                    textFormat: Text.PlainText
                    font.pixelSize: 15
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: ""
                    font.pixelSize: 13
                    opacity: 0.85
                }
                Label {
                    Layout.fillWidth: true
                    text: dialog.systemInfo
                    textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    opacity: 0.6
                }
            }

            Label {
                Layout.fillWidth: true
                text: qsTr("Peer-to-peer calls and screen sharing.")
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }

            Button {
                id: copyButton
                objectName: "copyButton"

                // "Copied" as it read when clicked, until the timer. The
                // idle text is a translation binding of its own, which the
                // engine translates again at a change of language (a text
                // bound again from script would keep the language it was
                // bound in).
                property string copiedText: ""
                readonly property string idleText: qsTr("Copy version")

                Layout.alignment: Qt.AlignHCenter
                flat: true
                text: copiedText.length > 0 ? copiedText : idleText
                icon.source: "icons/copy.svg"
                onClicked: {
                    dialog.call.copy(dialog.versions)
                    copiedText = qsTr("Copied")
                    copiedTimer.restart()
                }

                Timer {
                    id: copiedTimer
                    interval: 1500
                    onTriggered: copyButton.copiedText = ""
                }
            }
        }
    }
}
