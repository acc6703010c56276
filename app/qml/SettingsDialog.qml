import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tolvenbridge.Call

// The settings dialog: devices, sharing, network, appearance, language,
// window behaviour and the version. Every control reads and writes the
// controller or the Language singleton; only the window options, the theme
// and the accent are the dialog's own, which the main window keeps.
Dialog {
    id: dialog

    required property CallController call
    required property bool trayAvailable
    required property bool minimizedKnown
    required property string appVersion
    required property string systemInfo
    required property url dataFolder

    property bool minimizeToTray: false
    property bool closeToTray: false
    property bool keepSharePreview: false
    property bool oledTheme: false
    property string accentKey: "teal"
    property color bgSurface: oledTheme ? "#060608" : "#222428"
    property color bgCard: oledTheme ? "#0f1014" : "#2b2d32"
    property color borderSubtle: oledTheme ? "#1f222a" : "#3b3e46"
    readonly property var accentPalette: [
        { key: "teal", color: "#14b8a6", name: qsTr("Teal") },
        { key: "cyan", color: "#06b6d4", name: qsTr("Cyan") },
        { key: "indigo", color: "#6366f1", name: qsTr("Indigo") },
        { key: "violet", color: "#a855f7", name: qsTr("Violet") },
        { key: "rose", color: "#f43f5e", name: qsTr("Rose") },
        { key: "amber", color: "#f59e0b", name: qsTr("Amber") },
        { key: "emerald", color: "#10b981", name: qsTr("Emerald") }
    ]
    readonly property bool mobile: Qt.platform.os === "android"
    readonly property var sections: mobile
        ? [qsTr("Devices"), qsTr("Sharing"), qsTr("Network"), qsTr("Appearance"), qsTr("Language"), qsTr("About")]
        : [qsTr("Devices"), qsTr("Sharing"), qsTr("Network"), qsTr("Appearance"), qsTr("Language"), qsTr("Window"),
           qsTr("About")]
    readonly property var sectionIcons: mobile
        ? ["headphones", "screen-share", "globe", "user", "languages", "info"]
        : ["headphones", "screen-share", "globe", "user", "languages", "app-window", "info"]
    property int section: 0
    readonly property bool narrow: width < 520

    readonly property real parentWidth: parent ? parent.width : 0
    readonly property real parentHeight: parent ? parent.height : 0

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: parentWidth < 560 ? parentWidth - 18 : Math.min(parentWidth - 36, 620)
    height: narrow ? parentHeight - 20 : Math.min(parentHeight - 36, 520)
    modal: true
    title: qsTr("Settings")
    font.capitalization: Font.MixedCase

    onAboutToShow: {
        call.listDevices()
        call.listAudioApps()
    }
    onAboutToHide: call.stopMicTest()

    background: Rectangle {
        objectName: "settingsBackground"
        color: dialog.bgSurface
        radius: 14
        border.width: 1
        border.color: dialog.borderSubtle
    }

    footer: DialogButtonBox {
        font.capitalization: Font.MixedCase
        Button {
            objectName: "closeButton"
            text: qsTr("Close")
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 8

        TabBar {
            id: tabs
            objectName: "tabs"
            Layout.fillWidth: true
            visible: dialog.narrow
            currentIndex: dialog.section
            Repeater {
                model: dialog.sections
                TabButton {
                    required property string modelData
                    required property int index
                    text: modelData
                    icon.source: Qt.resolvedUrl("icons/" + dialog.sectionIcons[index] + ".svg")
                    width: implicitWidth
                    onClicked: dialog.section = index
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 12

            ListView {
                id: sectionList
                objectName: "sectionList"
                Layout.preferredWidth: 162
                Layout.fillHeight: true
                visible: !dialog.narrow
                model: dialog.sections
                currentIndex: dialog.section
                spacing: 2
                clip: true
                delegate: ItemDelegate {
                    id: row
                    required property string modelData
                    required property int index
                    width: sectionList.width
                    text: modelData
                    icon.source: Qt.resolvedUrl("icons/" + dialog.sectionIcons[index] + ".svg")
                    highlighted: ListView.isCurrentItem
                    onClicked: dialog.section = index
                    background: Rectangle {
                        radius: 8
                        color: row.highlighted ? Qt.alpha(row.Material.accentColor, 0.18)
                             : row.hovered ? Qt.rgba(1, 1, 1, 0.05) : "transparent"
                    }
                }
            }

            StackLayout {
                id: pages
                objectName: "pages"
                Layout.fillWidth: true
                Layout.fillHeight: true
                // Android has no Window page: its About is one section up.
                currentIndex: dialog.mobile && dialog.section >= 5 ? dialog.section + 1 : dialog.section

                DevicesPage { dialog: dialog; call: dialog.call }
                SharingPage { dialog: dialog; call: dialog.call }
                NetworkPage { dialog: dialog; call: dialog.call }
                AppearancePage { dialog: dialog; call: dialog.call }
                LanguagePage { dialog: dialog }
                WindowPage { dialog: dialog }
                AboutPage { dialog: dialog; call: dialog.call }
            }
        }
    }
}
