import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tolvenbridge.Call

// In full screen, the latest chat message or room event for a few seconds
// in the top corner. Names and texts come from peers: plain text only.
Rectangle {
    id: fsChatToast

    required property var root
    required property CallController call

    property string senderName: ""
    property string bodyText: ""
    property bool shown: false

    function show(sender, body, interval) {
        // Outside full screen an event is dropped, not kept for later.
        if (!root.fullScreen)
            return
        senderName = sender
        bodyText = body
        shown = true
        fsToastTimer.interval = interval
        fsToastTimer.restart()
    }

    anchors.top: parent.top
    anchors.right: parent.right
    anchors.topMargin: 14
    anchors.rightMargin: 14
    width: Math.min(parent.width - 28, 320)
    height: fsToastCol.implicitHeight + 14
    radius: 10
    color: root.oledTheme ? "#ee050507" : "#dd111214"
    border.width: 1
    border.color: root.borderSubtle
    z: 50
    opacity: shown ? 1 : 0
    // Leaving full screen hides it at once; the timer runs on, so coming
    // back before it fires shows the rest of its time.
    visible: root.fullScreen && opacity > 0

    Behavior on opacity {
        NumberAnimation {
            id: toastFade
            objectName: "toastFade"
            duration: 200
            easing.type: Easing.Linear
        }
    }

    Timer {
        id: fsToastTimer
        objectName: "fsToastTimer"
        interval: 6000
        onTriggered: fsChatToast.shown = false
    }

    Connections {
        target: fsChatToast.call
        function onIncomingChatMessage(sender, text) {
            fsChatToast.show(sender, text, 6000)
        }
        function onRoomActivity(title, detail) {
            fsChatToast.show(title, detail, 3500)
        }
    }

    Column {
        id: fsToastCol
        objectName: "fsToastCol"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 7
        spacing: 2

        Bits.PlainLabel {
            objectName: "toastSender"
            width: parent.width
            font.bold: true
            font.pixelSize: 12
            color: fsChatToast.Material.accent
            text: fsChatToast.senderName
        }
        Label {
            objectName: "toastBody"
            width: parent.width
            textFormat: Text.PlainText
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            maximumLineCount: 3
            elide: Text.ElideRight
            font.pixelSize: 13
            text: fsChatToast.bodyText
        }
    }
}
