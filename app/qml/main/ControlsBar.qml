import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tolvenbridge.Call

// The floating row of call controls at the bottom of the room view. Its
// top edge and its y are read by the side pane, the chat pane and the stage.
Pane {
    id: bar

    required property var root
    required property CallController call
    required property var stats
    required property var chatPane
    required property var settingsDialog

    // "With its sound" in the share menu: the user's last choice for the
    // life of the window, never stored.
    property bool withSound: true

    readonly property string statsTip: {
        let tip = qsTr("How the call goes (Ctrl+I)")
        if (call.quality !== "")
            tip += "\n" + call.quality + (call.qualityReason !== "" ? ": " + call.qualityReason : "")
        return tip
    }

    function openAbove(menu) {
        bar.call.listDevices()
        menu.open()
    }

    // From the last camera it wraps to the first; a chosen camera the list
    // does not hold gives the second.
    function switchCamera() {
        const list = bar.call.cameraDevices
        if (list.length === 0)
            return
        let index = -1
        for (let i = 0; i < list.length; ++i) {
            if (list[i].id === bar.call.cameraDevice) {
                index = i
                break
            }
        }
        bar.call.cameraDevice = list[(Math.max(index, 0) + 1) % list.length].id
    }

    anchors.horizontalCenter: parent.horizontalCenter
    anchors.bottom: parent.bottom
    anchors.bottomMargin: root.compact ? 6 : 10
    topPadding: 5
    bottomPadding: 5
    leftPadding: 10
    rightPadding: 10
    visible: root.inRoom && !root.fullScreen
    font.capitalization: Font.MixedCase

    background: Rectangle {
        objectName: "barBackground"
        radius: 26
        color: bar.root.oledTheme ? "#0c0d11" : "#22252e"
        border.width: 1
        border.color: bar.root.borderSubtle
    }

    // Wide enough for its widest item, within the window: the style's menu
    // keeps 200 px whatever its items need.
    component BarMenu: Menu {
        id: barMenu
        width: {
            let widest = 200
            for (let i = 0; i < barMenu.count; ++i) {
                const it = barMenu.itemAt(i)
                if (it !== null)
                    widest = Math.max(widest, it.implicitWidth)
            }
            return Math.min(widest, 440, bar.root.width - 20)
        }
    }

    // A menu item that shows outside text (a device's or a program's name)
    // as written: the style's label renders markup, and an image tag in it
    // crashes the process. Very long names are cut at the item's end.
    component PlainItem: MenuItem {
        id: plainItem
        implicitWidth: Math.min(420, Math.max(implicitBackgroundWidth + leftInset + rightInset,
                                              implicitContentWidth + leftPadding + rightPadding))
        contentItem: Label {
            readonly property real indicatorPadding: plainItem.checkable && plainItem.indicator
                                                     ? plainItem.indicator.width + plainItem.spacing : 0
            leftPadding: plainItem.mirrored ? 0 : indicatorPadding
            rightPadding: plainItem.mirrored ? indicatorPadding : 0
            text: plainItem.text
            font: plainItem.font
            textFormat: Text.PlainText
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
            horizontalAlignment: Text.AlignLeft
            color: plainItem.enabled ? plainItem.Material.foreground : plainItem.Material.hintTextColor
        }
    }

    // A check mark that follows its condition: the click's own toggle is
    // undone, the item's action then changes what the condition reads.
    component Choice: PlainItem {
        id: choice
        property bool on: false
        checkable: true
        checked: on
        onToggled: checked = Qt.binding(() => choice.on)
    }

    // The frame rate first, then the latency.
    component Preset: Choice {
        property int fps: 0
        property int latency: 0
        objectName: "preset"
        on: bar.call.shareFrameRate === fps && bar.call.shareLatencyMs === latency
        onTriggered: {
            bar.call.shareFrameRate = fps
            bar.call.shareLatencyMs = latency
        }
    }

    component Bitrate: Choice {
        property int mbps: 0
        objectName: "bitrate"
        text: qsTr("%1 Mbit/s").arg(mbps)
        on: bar.call.shareBitrateMbps === mbps
        onTriggered: bar.call.shareBitrateMbps = mbps
    }

    // Hidden items of the More menu leave no gap.
    component MoreItem: MenuItem {
        height: visible ? implicitHeight : 0
    }

    component Chevron: ToolButton {
        id: chevron
        property string tip: ""
        Layout.preferredWidth: 20
        Layout.preferredHeight: 34
        Layout.leftMargin: -4
        padding: 0
        hoverEnabled: true
        display: AbstractButton.IconOnly
        icon.source: "../icons/chevron-up.svg"
        icon.width: 13
        icon.height: 13
        visible: !bar.root.mobile && !bar.root.compact
        background: Rectangle {
            radius: 8
            color: chevron.hovered ? bar.root.bgCard : "transparent"
        }
        ToolTip.visible: hovered
        ToolTip.delay: 0
        ToolTip.text: tip
    }

    component Divider: Rectangle {
        Layout.preferredWidth: 1
        Layout.preferredHeight: 22
        Layout.leftMargin: 3
        Layout.rightMargin: 3
        color: bar.root.borderSubtle
        visible: !bar.root.compact
    }

    // The device menus: a title, then the system's default and one item a
    // device; a chosen device that is gone is listed and checked.
    component DeviceMenu: BarMenu {
        id: deviceMenu
        property bool titled: true
        property bool notConnected: true
        property var devices: []
        property string chosen: ""
        signal choose(string id)

        y: -height
        x: 0

        MenuItem {
            objectName: "menuTitle"
            text: deviceMenu.title
            visible: deviceMenu.titled
            height: visible ? implicitHeight : 0
            enabled: false
            font.bold: true
        }
        MenuSeparator {
            visible: deviceMenu.titled
            height: visible ? implicitHeight : 0
        }
        Choice {
            objectName: "systemDefault"
            text: qsTr("System default")
            on: deviceMenu.chosen === ""
            onTriggered: deviceMenu.choose("")
        }
        Instantiator {
            model: deviceMenu.devices
            delegate: Choice {
                required property var modelData
                objectName: "device"
                text: modelData.missing === true && deviceMenu.notConnected
                      ? qsTr("%1 (not connected)").arg(String(modelData.name)) : String(modelData.name)
                on: deviceMenu.chosen === String(modelData.id)
                onTriggered: deviceMenu.choose(String(modelData.id))
            }
            onObjectAdded: (index, object) => deviceMenu.insertItem(3 + index, object)
            onObjectRemoved: (index, object) => deviceMenu.removeItem(object)
        }
    }

    RowLayout {
        spacing: 4

        Bits.CallButton {
            id: muteButton
            objectName: "muteButton"
            root: bar.root
            Layout.alignment: Qt.AlignVCenter
            text: bar.call.muted ? qsTr("Unmute") : qsTr("Mute")
            iconName: bar.call.muted ? "mic-off" : "mic"
            alarm: bar.call.muted
            highlighted: bar.call.pushToTalk && bar.call.pttActive
            tip: bar.call.pushToTalk
                 ? (bar.call.pttActive ? qsTr("Push-to-Talk active") : qsTr("Push-to-Talk: hold key to speak"))
                 : (bar.call.muted ? qsTr("Unmute: the others hear you again")
                                   : qsTr("Mute: the others do not hear you"))
            onClicked: bar.call.muted = !bar.call.muted

            TapHandler {
                acceptedButtons: Qt.RightButton
                enabled: !bar.root.mobile
                onTapped: bar.openAbove(desktopMicMenu)
            }

            DeviceMenu {
                id: desktopMicMenu
                objectName: "desktopMicMenu"
                title: qsTr("Microphone")
                devices: bar.call.microphoneDevices
                chosen: bar.call.microphoneDevice
                onChoose: id => bar.call.microphoneDevice = id
            }
        }
        Chevron {
            objectName: "micChevron"
            text: qsTr("Select microphone")
            tip: text
            onClicked: bar.openAbove(desktopMicMenu)
        }
        Bits.CallButton {
            id: mobileOutputButton
            objectName: "mobileOutputButton"
            root: bar.root
            Layout.alignment: Qt.AlignVCenter
            visible: bar.root.mobile
            text: qsTr("Audio output")
            iconName: bar.call.audioRoute === "bluetooth" ? "bluetooth"
                    : bar.call.audioRoute === "speaker" ? "volume-2"
                    : bar.call.audioRoute === "earpiece" ? "phone" : "headphones"
            highlighted: bar.call.audioRoute === "bluetooth"
            onClicked: bar.openAbove(mobileOutputMenu)

            DeviceMenu {
                id: mobileOutputMenu
                objectName: "mobileOutputMenu"
                titled: false
                notConnected: false
                devices: bar.call.speakerDevices
                chosen: bar.call.speakerDevice
                onChoose: id => bar.call.speakerDevice = id
            }
        }
        Bits.CallButton {
            id: deafenButton
            objectName: "deafenButton"
            root: bar.root
            Layout.alignment: Qt.AlignVCenter
            visible: !bar.root.compact
            text: bar.call.deafened ? qsTr("Undeafen") : qsTr("Deafen")
            tip: bar.call.deafened ? qsTr("Undeafen: hear the others, and be heard")
                                   : qsTr("Deafen: you hear nobody, and nobody hears you")
            iconName: bar.call.deafened ? "headphone-off" : "headphones"
            alarm: bar.call.deafened
            onClicked: bar.call.deafened = !bar.call.deafened

            TapHandler {
                acceptedButtons: Qt.RightButton
                enabled: !bar.root.mobile
                onTapped: bar.openAbove(desktopSpeakerMenu)
            }

            DeviceMenu {
                id: desktopSpeakerMenu
                objectName: "desktopSpeakerMenu"
                title: qsTr("Speaker")
                devices: bar.call.speakerDevices
                chosen: bar.call.speakerDevice
                onChoose: id => bar.call.speakerDevice = id
            }
        }
        Chevron {
            objectName: "speakerChevron"
            text: qsTr("Select audio output")
            tip: text
            onClicked: bar.openAbove(desktopSpeakerMenu)
        }
        Divider {
            objectName: "divider1"
        }
        Bits.CallButton {
            id: cameraButton
            objectName: "cameraButton"
            root: bar.root
            Layout.alignment: Qt.AlignVCenter
            visible: !bar.root.compact
            text: bar.call.camera ? qsTr("Camera off") : qsTr("Camera")
            tip: bar.call.camera ? qsTr("Turn the camera off") : qsTr("Turn the camera on")
            iconName: bar.call.camera ? "video" : "video-off"
            highlighted: bar.call.camera
            onClicked: bar.call.camera = !bar.call.camera
        }
        Bits.CallButton {
            id: shareButton
            objectName: "shareButton"
            root: bar.root
            Layout.alignment: Qt.AlignVCenter
            visible: !bar.root.compact
            text: bar.call.choosing ? qsTr("Choosing…") : bar.call.sharing ? qsTr("Sharing") : qsTr("Share")
            tip: bar.call.choosing ? qsTr("Choosing what to share: click to call it off")
               : bar.call.sharing ? qsTr("Sharing: show another, or stop") : qsTr("Share a screen or a window")
            iconName: bar.call.choosing ? "loader-circle" : "screen-share"
            highlighted: bar.call.sharing || bar.call.choosing
            onClicked: {
                if (bar.call.choosing)
                    bar.call.stopSharing()
                else if (bar.call.sharing)
                    sharingMenu.open()
                else
                    shareMenu.open()
            }

            BarMenu {
                id: shareMenu
                objectName: "shareMenu"
                y: -height
                x: 0
                onAboutToShow: {
                    if (!bar.root.mobile)
                        bar.call.listAudioApps()
                }

                MenuItem {
                    objectName: "shareScreen"
                    text: qsTr("A screen")
                    icon.source: "../icons/monitor.svg"
                    onTriggered: bar.call.share(false, bar.withSound)
                }
                MenuItem {
                    objectName: "shareWindow"
                    text: qsTr("A window")
                    icon.source: "../icons/app-window.svg"
                    visible: !bar.root.mobile
                    height: visible ? implicitHeight : 0
                    onTriggered: bar.call.share(true, bar.withSound)
                }
                MenuSeparator {}
                Choice {
                    objectName: "withSound"
                    text: qsTr("With its sound")
                    on: bar.withSound
                    onTriggered: bar.withSound = !bar.withSound
                }
                Choice {
                    objectName: "shareCursor"
                    text: qsTr("Show mouse cursor")
                    on: bar.call.shareCursor
                    onTriggered: bar.call.shareCursor = !bar.call.shareCursor
                }
                BarMenu {
                    id: audioSourceMenu
                    objectName: "audioSourceMenu"
                    title: qsTr("Audio source")
                    enabled: !bar.root.mobile && bar.withSound

                    Choice {
                        objectName: "allApplications"
                        text: qsTr("All applications")
                        on: bar.call.shareAudioPid === 0
                        onTriggered: bar.call.shareAudioPid = 0
                    }
                    Instantiator {
                        model: bar.call.audioApps
                        delegate: Choice {
                            required property var modelData
                            objectName: "audioApp"
                            text: String(modelData.name)
                            on: bar.call.shareAudioPid === Number(modelData.pid)
                            onTriggered: bar.call.shareAudioPid = Number(modelData.pid)
                        }
                        onObjectAdded: (index, object) => audioSourceMenu.insertItem(1 + index, object)
                        onObjectRemoved: (index, object) => audioSourceMenu.removeItem(object)
                    }
                }
                MenuSeparator {}
                Preset {
                    text: qsTr("Preset: Movie (30 fps · 800 ms)")
                    fps: 30
                    latency: 800
                }
                Preset {
                    text: qsTr("Preset: Balanced (60 fps · 500 ms)")
                    fps: 60
                    latency: 500
                }
                Preset {
                    text: qsTr("Preset: Gaming (60 fps · 250 ms)")
                    fps: 60
                    latency: 250
                }
                Preset {
                    text: qsTr("Preset: Ultra-low (60 fps · 120 ms)")
                    fps: 60
                    latency: 120
                }
            }

            BarMenu {
                id: sharingMenu
                objectName: "sharingMenu"
                y: -height
                x: 0

                MenuItem {
                    objectName: "anotherScreen"
                    text: qsTr("Show another screen")
                    icon.source: "../icons/monitor.svg"
                    onTriggered: bar.call.share(false, false)
                }
                MenuItem {
                    objectName: "anotherWindow"
                    text: qsTr("Show another window")
                    icon.source: "../icons/app-window.svg"
                    visible: !bar.root.mobile
                    height: visible ? implicitHeight : 0
                    onTriggered: bar.call.share(true, false)
                }
                BarMenu {
                    objectName: "bitrateMenu"
                    title: qsTr("Bitrate (%1 Mbit/s)").arg(bar.call.shareBitrateMbps)
                    Bitrate { mbps: 2 }
                    Bitrate { mbps: 4 }
                    Bitrate { mbps: 6 }
                    Bitrate { mbps: 8 }
                    Bitrate { mbps: 12 }
                }
                MenuSeparator {}
                MenuItem {
                    objectName: "stopSharing"
                    text: qsTr("Stop sharing")
                    icon.source: "../icons/screen-share-off.svg"
                    onTriggered: bar.call.stopSharing()
                }
            }
        }
        Divider {
            objectName: "divider2"
        }
        Bits.CallButton {
            id: statsButton
            objectName: "statsButton"
            root: bar.root
            Layout.alignment: Qt.AlignVCenter
            visible: !bar.root.compact
            text: qsTr("Stats")
            iconName: "activity"
            highlighted: bar.stats.shown
            dot: bar.root.qualityColor(bar.call.quality)
            tip: bar.statsTip
            onClicked: bar.stats.shown = !bar.stats.shown
        }
        Bits.CallButton {
            id: chatButton
            objectName: "chatButton"
            root: bar.root
            Layout.alignment: Qt.AlignVCenter
            text: qsTr("Chat")
            iconName: "message-square"
            highlighted: bar.chatPane.shown
            count: bar.call.chat.unread
            onClicked: bar.chatPane.shown = !bar.chatPane.shown
        }
        Bits.CallButton {
            id: settingsButton
            objectName: "settingsButton"
            root: bar.root
            Layout.alignment: Qt.AlignVCenter
            visible: !bar.root.compact
            text: qsTr("Settings")
            iconName: "settings"
            onClicked: bar.settingsDialog.open()
        }
        Bits.CallButton {
            id: moreButton
            objectName: "moreButton"
            root: bar.root
            Layout.alignment: Qt.AlignVCenter
            visible: bar.root.compact
            text: qsTr("More")
            iconName: "ellipsis"
            dot: bar.root.qualityColor(bar.call.quality)
            onClicked: moreMenu.open()

            BarMenu {
                id: moreMenu
                objectName: "moreMenu"
                y: -height
                x: moreButton.width - width
                onAboutToShow: {
                    if (bar.call.camera)
                        bar.call.listDevices()
                }

                MoreItem {
                    objectName: "moreDeafen"
                    text: bar.call.deafened ? qsTr("Undeafen") : qsTr("Deafen")
                    icon.source: bar.call.deafened ? "../icons/headphones.svg" : "../icons/headphone-off.svg"
                    onTriggered: bar.call.deafened = !bar.call.deafened
                }
                MoreItem {
                    objectName: "moreCamera"
                    text: bar.call.camera ? qsTr("Camera off") : qsTr("Camera")
                    icon.source: bar.call.camera ? "../icons/video-off.svg" : "../icons/video.svg"
                    onTriggered: bar.call.camera = !bar.call.camera
                }
                MoreItem {
                    objectName: "switchCamera"
                    text: qsTr("Switch camera")
                    icon.source: "../icons/switch-camera.svg"
                    visible: bar.call.camera && bar.call.cameraDevices.length > 1
                    onTriggered: bar.switchCamera()
                }
                MoreItem {
                    objectName: "moreShareScreen"
                    text: bar.root.mobile ? qsTr("Share the screen") : qsTr("Share a screen")
                    icon.source: bar.root.mobile ? "../icons/screen-share.svg" : "../icons/monitor.svg"
                    visible: !bar.call.sharing && !bar.call.choosing
                    onTriggered: bar.call.share(false, true)
                }
                MoreItem {
                    objectName: "moreShareWindow"
                    text: qsTr("Share a window")
                    icon.source: "../icons/app-window.svg"
                    visible: !bar.root.mobile && !bar.call.sharing && !bar.call.choosing
                    onTriggered: bar.call.share(true, true)
                }
                MoreItem {
                    objectName: "moreAnotherScreen"
                    text: qsTr("Show another screen")
                    icon.source: "../icons/monitor.svg"
                    visible: !bar.root.mobile && bar.call.sharing && !bar.call.choosing
                    onTriggered: bar.call.share(false, false)
                }
                MoreItem {
                    objectName: "moreAnotherWindow"
                    text: qsTr("Show another window")
                    icon.source: "../icons/app-window.svg"
                    visible: !bar.root.mobile && bar.call.sharing && !bar.call.choosing
                    onTriggered: bar.call.share(true, false)
                }
                MoreItem {
                    objectName: "moreStopSharing"
                    text: bar.call.choosing ? qsTr("Call off choosing") : qsTr("Stop sharing")
                    icon.source: "../icons/screen-share-off.svg"
                    visible: bar.call.sharing || bar.call.choosing
                    onTriggered: bar.call.stopSharing()
                }
                MoreItem {
                    id: moreStats
                    objectName: "moreStats"
                    text: qsTr("Stats")
                    icon.source: "../icons/activity.svg"
                    checkable: true
                    checked: bar.stats.shown
                    onToggled: {
                        bar.stats.shown = checked
                        checked = Qt.binding(() => bar.stats.shown)
                    }
                }
                MoreItem {
                    objectName: "moreSettings"
                    text: qsTr("Settings")
                    icon.source: "../icons/settings.svg"
                    onTriggered: bar.settingsDialog.open()
                }
            }
        }
        Button {
            id: leaveButton
            objectName: "leaveButton"
            Layout.alignment: Qt.AlignVCenter
            Layout.leftMargin: 4
            Layout.preferredHeight: 42
            topInset: 2
            bottomInset: 2
            hoverEnabled: true
            text: qsTr("Leave")
            icon.source: "../icons/phone-off.svg"
            display: bar.root.compact ? AbstractButton.IconOnly : AbstractButton.TextBesideIcon
            background: Rectangle {
                objectName: "leaveBackground"
                implicitWidth: 42
                implicitHeight: 38
                radius: height / 2
                color: Material.color(Material.Red, Material.Shade700)
            }
            ToolTip.visible: hovered && bar.root.compact
            ToolTip.delay: 0
            ToolTip.text: text
            onClicked: bar.call.leave()
        }
    }
}
