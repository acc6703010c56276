import QtQuick
import QtQuick.Window

// The main window as the start-up, the link hand-over and the global
// hotkeys see it, until the real window replaces this one. It has no call:
// it is always idle, so it takes every link, and its hotkeys change nothing.
Window {
    id: root

    required property string appVersion
    required property string link
    required property int statsEvery
    required property url dataFolder
    required property string systemInfo

    property bool onItsSide: false
    property bool pipAllowed: false
    // The last link taken, shown in the title.
    property string takenLink: ""

    signal toBackground()
    signal enterPipRequested()

    width: 940
    height: 610
    visible: true
    title: takenLink === "" ? "Tolvenbridge" : "Tolvenbridge · " + takenLink

    function openLink(text) {
        if (!root.visible)
            root.show()
        if (text === "")
            return true
        root.takenLink = text
        return true
    }

    function onGlobalHotkey(id) {
        // Outside a room a hotkey does nothing.
    }

    Component.onCompleted: {
        if (root.link !== "")
            openLink(root.link)
    }
}
