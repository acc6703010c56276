import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tolvenbridge.Call

// The overlay over a full-screen share or camera: what is shown on top, the
// controls that matter while watching at the bottom. It fades out when the
// pointer rests, unless the pointer is on those controls; the middle is
// left empty so presses reach the picture beneath.
Item {
    id: chrome

    required property var root
    required property CallController call
    required property var stats

    property bool awake: true
    readonly property bool shown: awake || controlsHover.hovered
    readonly property bool compact: root.compact

    function wake() {
        awake = true
        stillTimer.restart()
    }

    anchors.fill: parent
    opacity: shown ? 1 : 0
    // Ending full screen hides it at once: visible follows the window, the
    // fade only the pointer.
    visible: root.fullScreen && opacity > 0

    Behavior on opacity {
        NumberAnimation {
            id: chromeFade
            objectName: "chromeFade"
            duration: 250
            easing.type: Easing.Linear
        }
    }

    Timer {
        id: stillTimer
        objectName: "stillTimer"
        interval: 2500
        onTriggered: chrome.awake = false
    }

    Rectangle {
        id: topBar
        objectName: "topBar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: 60
        gradient: Gradient {
            GradientStop { position: 0; color: "#cc000000" }
            GradientStop { position: 1; color: "transparent" }
        }

        RowLayout {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 14
            spacing: 10

            Bits.PlainLabel {
                objectName: "chromeTitle"
                Layout.fillWidth: true
                font.pixelSize: 15
                text: chrome.root.fullScreenCamera === "self" ? qsTr("Your camera")
                    : chrome.root.cameraFullScreen ? qsTr("%1's camera").arg(chrome.root.fullScreenName)
                    : qsTr("%1's share").arg(chrome.root.fullScreenName)
            }
            Bits.LinkBadge {
                objectName: "chromeBadge"
                root: chrome.root
                call: chrome.call
                stats: chrome.stats
            }
        }
    }

    Rectangle {
        id: bottomBar
        objectName: "bottomBar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 88
        gradient: Gradient {
            GradientStop { position: 0; color: "transparent" }
            GradientStop { position: 1; color: "#cc000000" }
        }

        // Anchored by its bottom: the compact layout's three rows grow past
        // the gradient upward.
        GridLayout {
            id: grid
            objectName: "chromeGrid"
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 12
            width: chrome.compact ? chrome.root.width - 24 : implicitWidth
            columns: chrome.compact ? 2 : 6
            columnSpacing: 8
            rowSpacing: 5
            // Half the grid for each cell of the compact layout. Qt 6.4
            // shares a grid's spare width by the cells' preferred widths,
            // margins included, so a preferred width of 1 for every cell
            // would give the columns with a margin the larger share.
            readonly property real half: (width - columnSpacing) / 2

            HoverHandler {
                id: controlsHover
                objectName: "controlsHover"
            }

            Button {
                objectName: "chromeMute"
                Layout.fillWidth: chrome.compact
                Layout.preferredWidth: chrome.compact ? grid.half : -1
                font.capitalization: Font.MixedCase
                text: chrome.call.muted ? qsTr("Unmute") : qsTr("Mute")
                icon.source: chrome.call.muted ? "../icons/mic-off.svg" : "../icons/mic.svg"
                Material.background: chrome.call.muted ? Material.color(Material.Red, Material.Shade700) : undefined
                onClicked: chrome.call.muted = !chrome.call.muted
            }
            Button {
                objectName: "chromeDeafen"
                Layout.fillWidth: chrome.compact
                Layout.preferredWidth: chrome.compact ? grid.half : -1
                font.capitalization: Font.MixedCase
                text: chrome.call.deafened ? qsTr("Undeafen") : qsTr("Deafen")
                icon.source: chrome.call.deafened ? "../icons/headphone-off.svg" : "../icons/headphones.svg"
                Material.background: chrome.call.deafened ? Material.color(Material.Red, Material.Shade700)
                                                          : undefined
                onClicked: chrome.call.deafened = !chrome.call.deafened
            }
            // The dot's cell: in the compact layout it takes half the row,
            // like every cell, with the dot in its middle.
            Item {
                objectName: "chromeQualityCell"
                Layout.leftMargin: 6
                Layout.fillWidth: chrome.compact
                Layout.fillHeight: true
                Layout.preferredWidth: chrome.compact ? grid.half - 6 : qualityDot.implicitWidth
                implicitHeight: qualityDot.implicitHeight

                Bits.Dot {
                    id: qualityDot
                    objectName: "chromeQualityDot"
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.horizontalCenter: chrome.compact ? parent.horizontalCenter : undefined
                    anchors.left: chrome.compact ? undefined : parent.left
                    color: chrome.root.qualityColor(chrome.call.quality)

                    HoverHandler {
                        id: fullQualityHover
                        objectName: "fullQualityHover"
                    }
                    // The reason comes from the link's figures, which a peer
                    // shapes: shown as plain text, fetching nothing.
                    ToolTip {
                        id: qualityTip
                        objectName: "chromeQualityTip"
                        visible: fullQualityHover.hovered && chrome.call.quality !== ""
                        delay: 0
                        contentItem: Label {
                            textFormat: Text.PlainText
                            text: chrome.call.quality + (chrome.call.qualityReason !== ""
                                                         ? ": " + chrome.call.qualityReason : "")
                        }
                    }
                }
            }
            Bits.ShareVolume {
                objectName: "chromeVolume"
                root: chrome.root
                call: chrome.call
                visible: !chrome.root.cameraFullScreen
                Layout.leftMargin: 6
                Layout.fillWidth: chrome.compact
                Layout.preferredWidth: chrome.compact ? grid.half - 6 : -1
            }
            Button {
                objectName: "stopWatching"
                visible: !chrome.root.cameraFullScreen
                Layout.leftMargin: chrome.compact ? 0 : 6
                Layout.fillWidth: chrome.compact
                Layout.preferredWidth: chrome.compact ? grid.half : -1
                font.capitalization: Font.MixedCase
                text: qsTr("Stop watching")
                icon.source: "../icons/eye-off.svg"
                onClicked: {
                    chrome.root.setFullScreen(false)
                    chrome.call.watch("")
                }
            }
            Button {
                objectName: "leaveFullScreen"
                Layout.fillWidth: chrome.compact
                Layout.preferredWidth: chrome.compact ? grid.half : -1
                font.capitalization: Font.MixedCase
                highlighted: true
                hoverEnabled: true
                text: qsTr("Leave full screen")
                icon.source: "../icons/minimize.svg"
                ToolTip.visible: hovered
                ToolTip.text: qsTr("Esc, F, or a double click")
                onClicked: chrome.root.setFullScreen(false)
            }
        }
    }
}
