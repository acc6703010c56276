import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.impl
import QtQuick.Layouts
import Tolvenbridge
import Tolvenbridge.Call
import "link.js" as Link

// The small components the main window's areas share. They live here
// rather than inline in Main: an area naming Main's own components while
// Main declares that area is a cyclic dependency.
QtObject {
    component Dot: Rectangle {
        implicitWidth: 9
        implicitHeight: 9
        radius: 4.5
    }

    // Names and titles come from peers: markup in them shows literally and
    // fetches nothing.
    component PlainLabel: Label {
        textFormat: Text.PlainText
        elide: Text.ElideRight
    }

    component Badge: Label {
        font.pixelSize: 11
        opacity: 0.7
    }

    component Glyph: IconImage {
        property string glyph: ""
        source: glyph === "" ? "" : Qt.resolvedUrl("../icons/" + glyph + ".svg")
        sourceSize.width: 15
        sourceSize.height: 15
        color: Material.foreground
        opacity: 0.85
    }

    component LinkBadge: Rectangle {
        id: badge
        required property var root
        required property CallController call
        required property var stats
        readonly property var link: ({
            callRoute: call.callRoute, callPingMs: call.callPingMs, callLossPct: call.callLossPct,
            serverOnline: call.serverOnline, serverPingMs: call.serverPingMs, server: call.server
        })
        readonly property bool livePeer: Link.livePeer(link)
        readonly property color statusColor: {
            const s = Link.status(link)
            return Material.color(s === "green" ? Material.Green : s === "amber" ? Material.Amber : Material.Red)
        }
        readonly property string text: Link.text(link)
        readonly property string tip: Link.tooltip(link)

        visible: Link.shown(link)
        implicitWidth: content.implicitWidth + 16
        implicitHeight: 26
        Layout.preferredWidth: implicitWidth
        Layout.minimumWidth: implicitWidth
        Layout.preferredHeight: 26
        radius: 13
        color: hover.hovered ? root.bgCard : Qt.alpha(root.bgSurface, 0.90)
        border.width: 1
        border.color: livePeer ? Qt.alpha(statusColor, 0.55) : root.borderSubtle

        Row {
            id: content
            anchors.centerIn: parent
            spacing: 6
            Dot {
                anchors.verticalCenter: parent.verticalCenter
                width: 7
                height: 7
                radius: 3.5
                color: badge.statusColor
            }
            Label {
                objectName: "linkText"
                anchors.verticalCenter: parent.verticalCenter
                textFormat: Text.PlainText
                font.pixelSize: 11
                font.bold: true
                opacity: 0.95
                text: badge.text
            }
        }
        HoverHandler {
            id: hover
            cursorShape: Qt.PointingHandCursor
        }
        TapHandler {
            onTapped: badge.stats.shown = !badge.stats.shown
        }
        ToolTip {
            id: linkTip
            objectName: "linkTip"
            visible: hover.hovered
            delay: 0
        }
        Label {
            id: linkTipText
            visible: false
            textFormat: Text.PlainText
            text: badge.tip
        }
        Component.onCompleted: linkTip.contentItem = linkTipText
    }

    component RoundedInput: Rectangle {
        id: box
        required property var root
        property alias text: input.text
        property alias maximumLength: input.maximumLength
        property string placeholderText: ""
        readonly property alias input: input
        signal accepted()
        signal textEdited()

        implicitHeight: 42
        radius: 10
        color: root.bgCard
        border.width: input.activeFocus ? 1.5 : 1
        border.color: input.activeFocus ? root.accentColor : root.borderSubtle

        TextInput {
            id: input
            anchors.fill: parent
            anchors.leftMargin: 13
            anchors.rightMargin: 13
            verticalAlignment: TextInput.AlignVCenter
            color: box.Material.foreground
            font.pixelSize: 14
            selectionColor: Qt.alpha(box.root.accentColor, 0.45)
            selectedTextColor: "white"
            clip: true
            selectByMouse: true
            onAccepted: box.accepted()
            onTextEdited: box.textEdited()
        }
        Label {
            objectName: "placeholder"
            anchors.fill: parent
            anchors.leftMargin: 13
            anchors.rightMargin: 13
            verticalAlignment: Text.AlignVCenter
            color: box.Material.hintTextColor
            font: input.font
            elide: Text.ElideRight
            textFormat: Text.PlainText
            text: box.placeholderText
            visible: input.text === ""
        }
    }

    component DuckGlowLogo: Item {
        id: duck
        required property var root
        property bool running: true
        property real logoSize: 132
        implicitWidth: logoSize
        implicitHeight: logoSize
        Rectangle {
            anchors.centerIn: parent
            width: duck.logoSize * 1.18
            height: width
            radius: width / 2
            color: Qt.alpha(duck.root.accentColor, 0.08)
        }
        Rectangle {
            anchors.centerIn: parent
            width: duck.logoSize * 0.86
            height: width
            radius: width / 2
            color: Qt.alpha(duck.root.accentColor, 0.16)
        }
        AppLogo {
            objectName: "logo"
            anchors.fill: parent
            running: duck.running
        }
    }

    component ShareVolume: RowLayout {
        id: strip
        required property var root
        required property CallController call
        spacing: 4

        ToolButton {
            id: mute
            objectName: "muteButton"
            readonly property bool muted: strip.call.shareVolume <= 0.001
            implicitWidth: 28
            implicitHeight: 28
            padding: 0
            hoverEnabled: true
            display: AbstractButton.IconOnly
            icon.source: Qt.resolvedUrl(muted ? "../icons/volume-x.svg" : "../icons/volume-2.svg")
            icon.width: 16
            icon.height: 16
            icon.color: muted ? Material.color(Material.Red) : Material.foreground
            text: muted ? qsTr("Unmute stream") : qsTr("Mute stream")
            ToolTip.visible: hovered
            ToolTip.text: text
            onClicked: strip.root.toggleShareMute()
        }
        Slider {
            id: slider
            objectName: "volumeSlider"
            Layout.fillWidth: true
            Layout.preferredWidth: 112
            from: 0
            to: strip.call.maxVolume
            stepSize: 0.05
            value: strip.call.shareVolume
            onMoved: {
                if (value > 0.001)
                    strip.root.lastShareVolume = value
                strip.call.shareVolume = value
            }
        }
        Label {
            objectName: "percent"
            Layout.preferredWidth: 34
            font.pixelSize: 12
            text: qsTr("%1%").arg(Math.round(slider.value * 100))
        }
        ToolButton {
            id: duckToggle
            objectName: "duckButton"
            checkable: true
            hoverEnabled: true
            checked: strip.call.audioDucking
            text: qsTr("Duck")
            font.pixelSize: 11
            font.capitalization: Font.MixedCase
            padding: 6
            topInset: 4
            bottomInset: 4
            onToggled: strip.call.audioDucking = checked
            ToolTip.visible: hovered
            ToolTip.text: strip.call.audioDucking
                          ? qsTr("Audio Ducking ON: lowers stream sound when someone talks")
                          : qsTr("Audio Ducking OFF: click to auto-lower stream sound on speech")
            // Beneath the style's own background (its ripple): a control's
            // background declared in an inline component crashes Qt 6.4.
            Rectangle {
                objectName: "duckLook"
                z: -1
                anchors.fill: parent
                anchors.topMargin: duckToggle.topInset
                anchors.bottomMargin: duckToggle.bottomInset
                radius: 12
                border.width: 1
                color: strip.call.duckingActive ? Qt.rgba(0.18, 0.84, 0.45, 0.28)
                     : strip.call.audioDucking ? Qt.alpha(strip.root.accentColor, 0.24) : "transparent"
                border.color: strip.call.duckingActive ? "#2fd573"
                            : strip.call.audioDucking ? strip.root.accentColor : strip.root.borderSubtle
            }
        }

        WheelHandler {
            objectName: "wheel"
            target: null
            orientation: Qt.Vertical
            acceptedDevices: PointerDevice.Mouse | PointerDevice.TouchPad
            // A turn without a vertical part is left to what lies beneath.
            onWheel: event => {
                if (event.angleDelta.y === 0) {
                    event.accepted = false
                    return
                }
                strip.root.stepShareVolume(event.angleDelta.y > 0 ? 0.05 : -0.05)
            }
        }
    }

    component CallButton: RoundButton {
        id: button
        required property var root
        property string iconName: ""
        property string tip: text
        property bool alarm: false
        property int count: 0
        property color dot: "transparent"

        Layout.preferredWidth: 42
        Layout.preferredHeight: 42
        // The tip needs hovering wherever the platform turns it off.
        hoverEnabled: true
        implicitWidth: 42
        implicitHeight: 42
        topInset: 2
        bottomInset: 2
        leftInset: 2
        rightInset: 2
        display: AbstractButton.IconOnly
        icon.source: iconName === "" ? "" : Qt.resolvedUrl("../icons/" + iconName + ".svg")
        icon.width: 19
        icon.height: 19
        Material.background: alarm ? Material.color(Material.Red, Material.Shade700) : undefined

        // The tip can carry a peer's words (the quality reason): a plain
        // label, as a ToolTip's own renders markup and fetches images.
        // Given to the tooltip once made: a control's content declared in
        // an inline component crashes Qt 6.4 when it is made.
        ToolTip {
            id: callTip
            objectName: "callTip"
            visible: button.hovered && button.tip !== ""
            delay: 300
        }
        Label {
            id: callTipText
            visible: false
            textFormat: Text.PlainText
            text: button.tip
        }
        Component.onCompleted: callTip.contentItem = callTipText
        Rectangle {
            objectName: "countBadge"
            anchors.top: parent.top
            anchors.right: parent.right
            visible: button.count > 0
            height: 16
            width: Math.max(16, countLabel.implicitWidth + 7)
            radius: 8
            color: Material.color(Material.Red)
            Label {
                id: countLabel
                anchors.centerIn: parent
                text: button.count > 99 ? "99+" : String(button.count)
                font.pixelSize: 10
                font.bold: true
                color: "white"
            }
        }
        Dot {
            objectName: "statusDot"
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.margins: 2
            visible: button.dot.a > 0
            width: 12
            height: 12
            radius: 6
            color: button.dot
            border.width: 2
            border.color: button.root.color
        }
    }
}
