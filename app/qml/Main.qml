import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.impl
import QtQuick.Dialogs
import QtQuick.Layouts
import Qt.labs.platform as Platform
import Qt.labs.settings
import Tolvenbridge.Call
import Tolvenbridge.Video
import "main/geometry.js" as Geometry
import "main/texts.js" as Texts

ApplicationWindow {
    id: root

    required property string appVersion
    required property string link
    required property int statsEvery
    required property url dataFolder
    required property string systemInfo

    readonly property bool inRoom: call.state === CallController.InRoom
    readonly property bool watching: call.watching !== ""
    readonly property int cameraTiles: (call.camera ? 1 : 0) + call.cameras
    readonly property bool compact: width < 680
    readonly property bool mobile: Qt.platform.os === "android"
    readonly property color accentColor: accents.hasOwnProperty(accentKey) ? accents[accentKey] : accents.teal
    readonly property color bgMain: oledTheme ? "#000000" : "#16181d"
    readonly property color bgSurface: oledTheme ? "#070709" : "#1e2026"
    readonly property color bgCard: oledTheme ? "#0f1015" : "#262932"
    readonly property color borderSubtle: oledTheme ? "#1f222b" : "#353945"
    readonly property bool sidebarShown: inRoom && !fullScreen && (compact || !sidebarCollapsed)
    readonly property bool ownShareLive: root.active
        || (settingsDialog.keepSharePreview && visibility !== Window.Minimized && visibility !== Window.Hidden)
    readonly property bool cameraFullScreen: fullScreen && fullScreenCamera !== ""
    readonly property bool onItsSide: fullScreen && (!cameraFullScreen || stage.fullCamera.pictureWide)
    readonly property bool pipAllowed: mobile && inRoom && (watching || cameraTiles > 0)

    property bool oledTheme: false
    property string accentKey: "teal"
    property bool loginSaved: false
    property bool sidebarCollapsed: false
    property int ownShareCorner: 2
    property bool ownShareShown: true
    property bool fullScreen: false
    property string fullScreenOf: ""
    property string fullScreenName: ""
    property string fullScreenCamera: ""
    property int windowedVisibility: Window.Windowed
    property string stageNotice: ""
    property int shownVisibility: Window.Windowed
    property bool trayTold: false
    property bool quitting: false
    property int savedX: Geometry.unset
    property int savedY: Geometry.unset
    property int savedWidth: 940
    property int savedHeight: 610
    property bool savedMaximized: false
    property bool geometryReady: false
    property real lastShareVolume: 1.0
    property string volumeHudText: ""

    readonly property var accents: ({
        teal: "#14b8a6", cyan: "#06b6d4", indigo: "#6366f1", violet: "#a855f7",
        rose: "#f43f5e", amber: "#f59e0b", emerald: "#10b981"
    })
    // On Wayland a client can neither place itself nor learn where it is.
    readonly property bool positionUnknown: Qt.platform.pluginName.startsWith("wayland")

    signal toBackground()
    signal enterPipRequested()

    width: 940
    height: 610
    minimumWidth: 360
    minimumHeight: 460
    visible: true
    title: "Tolvenbridge"
    color: fullScreen ? "black" : bgMain
    Material.theme: Material.Dark
    Material.background: bgMain
    Material.accent: accentColor
    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    CallController {
        id: call
        video: stage.picture
        preview: stage.ownCamera
        sharePreview: stage.ownShare.visible && root.ownShareShown && root.ownShareLive ? stage.ownShareView : null
        statsEvery: root.statsEvery
    }

    Timer {
        id: geometryReadyTimer
        interval: 250
        onTriggered: root.geometryReady = true
    }
    Timer {
        id: volumeHudTimer
        interval: 1300
        onTriggered: root.volumeHudText = ""
    }

    function onGlobalHotkey(id) {
        if (!inRoom)
            return
        if (id === 1)
            call.muted = !call.muted
        else if (id === 2)
            call.deafened = !call.deafened
    }

    function hudText(volume) {
        return volume <= 0.001 ? qsTr("Stream muted") : qsTr("Stream sound: %1%").arg(Math.round(volume * 100))
    }

    function stepShareVolume(delta) {
        // Rounded before clamping, so 0.15 - 0.05 is exactly 0.1.
        const next = Math.max(0, Math.min(call.maxVolume, Math.round((call.shareVolume + delta) * 20) / 20))
        if (next > 0.001)
            lastShareVolume = next
        call.shareVolume = next
        volumeHudText = hudText(next)
        volumeHudTimer.restart()
    }

    function toggleShareMute() {
        if (call.shareVolume > 0.001) {
            lastShareVolume = call.shareVolume
            call.shareVolume = 0
            volumeHudText = hudText(0)
        } else {
            const back = lastShareVolume > 0.05 ? lastShareVolume : 1.0
            call.shareVolume = back
            volumeHudText = hudText(back)
        }
        volumeHudTimer.restart()
    }

    function screenList() {
        const list = []
        const screens = Qt.application.screens
        for (let i = 0; i < screens.length; ++i) {
            list.push({ virtualX: screens[i].virtualX, virtualY: screens[i].virtualY,
                        width: screens[i].width, height: screens[i].height })
        }
        return list
    }

    function restoreWindowGeometry() {
        if (mobile)
            return
        const w = Geometry.clampSize(savedWidth, minimumWidth, Geometry.maxWidth, 940)
        const h = Geometry.clampSize(savedHeight, minimumHeight, Geometry.maxHeight, 610)
        width = w
        height = h
        if (!positionUnknown && Geometry.fitsScreen(savedX, savedY, w, h, screenList()) >= 0) {
            x = savedX
            y = savedY
        }
        if (savedMaximized)
            Qt.callLater(root.showMaximized)
        geometryReadyTimer.start()
    }

    function saveWindowGeometry() {
        if (mobile || !geometryReady || fullScreen)
            return
        const state = visibility === Window.Windowed ? "windowed"
                    : visibility === Window.Maximized ? "maximized" : ""
        const next = Geometry.saved(state, { x: x, y: y, width: width, height: height },
                                    { x: savedX, y: savedY, width: savedWidth, height: savedHeight,
                                      maximized: savedMaximized },
                                    { width: minimumWidth, height: minimumHeight }, screenList(), positionUnknown)
        if (next === null)
            return
        savedMaximized = next.maximized
        savedWidth = next.width
        savedHeight = next.height
        savedX = next.x
        savedY = next.y
    }

    function openLink(link) {
        if (!visible)
            fromTray()
        if (link === "")
            return true
        if (call.state !== CallController.Idle) {
            if (!call.isRoomLink(link))
                return false
            if (call.isThisRoom(link))
                return true
            leaveForLink.link = link
            leaveForLink.open()
            return true
        }
        call.join(link)
        return true
    }

    function watchedName() {
        const w = call.watched
        return memberName(w.name === undefined ? "" : w.name, w.peer === undefined ? "" : w.peer)
    }

    function setFullScreen(on) {
        if (on === fullScreen || (on && !watching))
            return
        if (on) {
            windowedVisibility = visibility
            fullScreenOf = call.watching
            fullScreenName = watchedName()
            fullScreenCamera = ""
            fullScreen = true
            showFullScreen()
            chrome.wake()
        } else {
            fullScreen = false
            fullScreenCamera = ""
            visibility = windowedVisibility
        }
    }

    function setCameraFullScreen(id, name) {
        if (fullScreen)
            setFullScreen(false)
        windowedVisibility = visibility
        fullScreenOf = ""
        fullScreenName = name
        fullScreenCamera = id
        fullScreen = true
        showFullScreen()
        chrome.wake()
    }

    function cameraGone(id) {
        if (cameraFullScreen && fullScreenCamera === id)
            setFullScreen(false)
    }

    function stepBack() {
        if (fullScreen) {
            setFullScreen(false)
            return true
        }
        if (chatPane.shown) {
            chatPane.shown = false
            return true
        }
        if (stats.shown) {
            stats.shown = false
            return true
        }
        if (call.state !== CallController.Idle) {
            toBackground()
            return true
        }
        return false
    }

    function toTray() {
        hide()
        if (!trayTold) {
            trayTold = true
            tray.showMessage("Tolvenbridge", inRoom ? qsTr("Still in the room, here in the tray.")
                                                    : qsTr("Still here, in the tray."))
        }
    }

    function fromTray() {
        visibility = shownVisibility
        raise()
        requestActivate()
    }

    Connections {
        target: call
        function onWatchedChanged() {
            if (root.fullScreen && call.watched.peerId === root.fullScreenOf)
                root.fullScreenName = root.watchedName()
        }
        function onWatchingChanged() {
            if (!root.fullScreen || root.cameraFullScreen || call.watching === root.fullScreenOf)
                return
            root.setFullScreen(false)
            root.stageNotice = qsTr("%1 stopped sharing").arg(root.fullScreenName)
            stageNoticeTimer.restart()
        }
    }

    onVisibilityChanged: shown => visibilityChange()

    function visibilityChange() {
        if (fullScreen && visibility !== Window.FullScreen && visibility !== Window.Minimized
                && visibility !== Window.Hidden) {
            // The window system took the window out of full screen: a camera
            // shown full screen goes back to its tile too.
            fullScreen = false
            fullScreenCamera = ""
        }
        if (visibility === Window.Windowed || visibility === Window.Maximized || visibility === Window.FullScreen)
            shownVisibility = visibility
        if (visibility === Window.Minimized && settingsDialog.minimizeToTray && tray.available)
            Qt.callLater(root.toTray)
        saveWindowGeometry()
    }

    onXChanged: saveWindowGeometry()
    onYChanged: saveWindowGeometry()
    onWidthChanged: saveWindowGeometry()
    onHeightChanged: saveWindowGeometry()

    onClosing: close => {
        if (mobile && stepBack()) {
            close.accepted = false
            return
        }
        if (settingsDialog.closeToTray && tray.available && !quitting) {
            close.accepted = false
            toTray()
        }
    }

    // Window-wide keys. A focused text field takes a plain letter as text
    // before any shortcut sees it; a disabled one leaves its key alone.
    Shortcut {
        objectName: "statsShortcut"
        sequence: "Ctrl+I"
        enabled: root.inRoom
        onActivated: stats.shown = !stats.shown
    }
    Shortcut {
        objectName: "fullScreenShortcut"
        sequence: "F"
        enabled: root.inRoom && (root.watching || root.fullScreen)
        onActivated: root.setFullScreen(!root.fullScreen)
    }
    Shortcut {
        objectName: "leaveFullScreenShortcut"
        sequence: "Escape"
        enabled: root.fullScreen
        onActivated: root.setFullScreen(false)
    }

    Shortcut {
        sequence: "Back"
        enabled: root.mobile
        onActivated: {
            if (!root.stepBack())
                Qt.quit()
        }
    }

    Component.onCompleted: {
        // Only the two low bits name a corner; a hand-edited store may hold more.
        ownShareCorner = ownShareCorner & 3
        if (call.shareVolume > 0.05)
            lastShareVolume = call.shareVolume
        restoreWindowGeometry()
        if (link !== "")
            call.join(link)
    }

    // Shown only while one of the tray options wants it; the context
    // request (the right click) only opens the menu.
    Platform.SystemTrayIcon {
        id: tray
        objectName: "tray"
        visible: available && (settingsDialog.minimizeToTray || settingsDialog.closeToTray)
        icon.source: "qrc:/tolvenbridge/tolvenbridge.png"
        tooltip: root.inRoom ? qsTr("Tolvenbridge: in a room") : "Tolvenbridge"
        onActivated: reason => {
            if (reason !== Platform.SystemTrayIcon.Context)
                root.fromTray()
        }
        menu: Platform.Menu {
            objectName: "trayMenu"
            Platform.MenuItem {
                text: qsTr("Show Tolvenbridge")
                onTriggered: root.fromTray()
            }
            Platform.MenuItem {
                visible: root.inRoom
                text: call.muted ? qsTr("Unmute") : qsTr("Mute")
                onTriggered: call.muted = !call.muted
            }
            Platform.MenuItem {
                visible: root.inRoom
                text: qsTr("Leave the room")
                onTriggered: call.leave()
            }
            Platform.MenuSeparator {}
            Platform.MenuItem {
                text: qsTr("Quit")
                onTriggered: {
                    // So that closing the window on the way out is not
                    // taken for hiding it in the tray.
                    root.quitting = true
                    Qt.quit()
                }
            }
        }
    }

    SettingsDialog {
        id: settingsDialog
        objectName: "settingsDialog"
        call: call
        trayAvailable: tray.available
        minimizedKnown: !Qt.platform.pluginName.startsWith("wayland")
        appVersion: root.appVersion
        systemInfo: root.systemInfo
        dataFolder: root.dataFolder
        oledTheme: root.oledTheme
        accentKey: root.accentKey
        bgSurface: root.bgSurface
        bgCard: root.bgCard
        borderSubtle: root.borderSubtle
        onOledThemeChanged: root.oledTheme = oledTheme
        onAccentKeyChanged: root.accentKey = accentKey
    }

    FileDialog {
        id: quickAvatarDialog
        title: qsTr("Choose avatar")
        fileMode: FileDialog.OpenFile
        nameFilters: [qsTr("Images (*.png *.jpg *.jpeg *.webp *.bmp)")]
        onAccepted: call.setAvatarFile(selectedFile)
    }

    ImageViewer {
        id: imageViewer
        objectName: "imageViewer"
        call: call
    }

    DropArea {
        id: fileDrop
        objectName: "fileDrop"
        anchors.fill: parent
        z: 100
        enabled: root.inRoom
        readonly property bool showing: containsDrag && enabled
        onEntered: drag => drag.accepted = drag.hasUrls
        onDropped: drop => {
            if (!drop.hasUrls)
                return
            call.attachFiles(drop.urls)
            chatPane.shown = true
            drop.accept(Qt.CopyAction)
        }

        Rectangle {
            objectName: "dropOverlay"
            anchors.fill: parent
            visible: fileDrop.showing
            color: Qt.rgba(0, 0, 0, 0.65)
            border.width: 3
            border.color: root.accentColor
            Column {
                anchors.centerIn: parent
                spacing: 10
                Bits.Glyph {
                    anchors.horizontalCenter: parent.horizontalCenter
                    glyph: "paperclip"
                    sourceSize.width: 44
                    sourceSize.height: 44
                    color: root.accentColor
                    opacity: 1
                }
                Label {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: qsTr("Drop to send in the chat")
                    font.pixelSize: 18
                    font.bold: true
                }
            }
        }
    }

    Dialog {
        id: leaveForLink
        objectName: "leaveForLink"
        property string link: ""
        modal: true
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(root.width - 40, 380)
        title: qsTr("Leave this room?")
        Label {
            width: leaveForLink.availableWidth
            wrapMode: Text.WordWrap
            text: qsTr("The link leads to another room. Leave this one and join it?")
        }
        footer: DialogButtonBox {
            font.capitalization: Font.MixedCase
            Button {
                objectName: "leaveAndJoin"
                text: qsTr("Leave and join")
                icon.source: "icons/log-in.svg"
                highlighted: true
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
            Button {
                objectName: "stay"
                text: qsTr("Stay")
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
        }
        onAccepted: call.joinInstead(link)
    }

    Timer {
        id: stageNoticeTimer
        interval: 5000
        onTriggered: root.stageNotice = ""
    }

    // A key the store does not hold yet is written at once, not with the
    // next change, so a first run leaves every key behind.
    component StoredSettings: Settings {
        id: store
        property var keys: []
        Component.onCompleted: {
            const missing = "\u0001missing"
            for (const key of keys) {
                if (store.value(key, missing) === missing)
                    store.setValue(key, store[key])
            }
        }
    }

    StoredSettings {
        id: topSettings
        keys: ["name", "server", "shareVolume", "ownShareCorner", "ownShareShown"]
        property alias name: call.name
        property alias server: call.server
        property alias shareVolume: call.shareVolume
        property alias ownShareCorner: root.ownShareCorner
        property alias ownShareShown: root.ownShareShown
    }
    StoredSettings {
        id: windowSettings
        category: "window"
        keys: ["minimizeToTray", "closeToTray", "keepSharePreview", "x", "y", "width", "height", "maximized",
               "sidebarCollapsed"]
        property alias minimizeToTray: settingsDialog.minimizeToTray
        property alias closeToTray: settingsDialog.closeToTray
        property alias keepSharePreview: settingsDialog.keepSharePreview
        property alias x: root.savedX
        property alias y: root.savedY
        property alias width: root.savedWidth
        property alias height: root.savedHeight
        property alias maximized: root.savedMaximized
        property alias sidebarCollapsed: root.sidebarCollapsed
    }
    StoredSettings {
        id: appearanceSettings
        category: "appearance"
        keys: ["oledTheme", "accentKey"]
        property alias oledTheme: root.oledTheme
        property alias accentKey: root.accentKey
    }
    StoredSettings {
        id: profileSettings
        category: "profile"
        keys: ["loginSaved"]
        property alias loginSaved: root.loginSaved
    }

    function memberName(name, peer) {
        return Texts.memberName(name, peer)
    }
    function recentNames(names) {
        return Texts.recentNames(names)
    }
    function leftWhen(left) {
        return Texts.leftWhen(left, new Date())
    }
    function qualityColor(quality) {
        return Texts.qualityColor(quality)
    }

    TopRow {
        id: topRow
        root: root
        call: call
        settingsDialog: settingsDialog
    }
    SignInPage {
        id: signIn
        root: root
        call: call
        quickAvatarDialog: quickAvatarDialog
    }
    HomePage {
        id: home
        root: root
        call: call
        quickAvatarDialog: quickAvatarDialog
        signIn: signIn
    }
    JoiningPage {
        id: joining
        root: root
        call: call
    }
    SidePane {
        id: side
        root: root
        call: call
        controls: controls
        stage: stage
    }

    Stage {
        id: stage
        objectName: "stage"
        root: root
        call: call
        side: side
        controls: controls
        chrome: chrome
        chatPane: chatPane
        stats: stats
    }
    StatsPane {
        id: stats
        objectName: "stats"
        root: root
        call: call
        stage: stage
        controls: controls
    }
    ChatPane {
        id: chatPane
        root: root
        call: call
        controls: controls
        imageViewer: imageViewer
    }
    ControlsBar {
        id: controls
        objectName: "controls"
        root: root
        call: call
        stats: stats
        chatPane: chatPane
        settingsDialog: settingsDialog
    }
    FullScreenChrome {
        id: chrome
        objectName: "chrome"
        root: root
        call: call
        stats: stats
    }
    VolumeHud {
        id: volumeHud
        objectName: "volumeHud"
        root: root
        call: call
    }
    ChatToast {
        id: fsChatToast
        objectName: "fsChatToast"
        root: root
        call: call
    }
}
