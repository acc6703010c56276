import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import "initial.js" as Initial

// One person: their picture once it has loaded, else the first letter of
// their name on a colour that follows from their tag; a ring while they are
// heard (green, with a slow glow) or reconnecting (orange), and a presence
// dot at the bottom-right corner.
Rectangle {
    id: avatar

    property string name: ""
    property string tag: ""
    property url imageSource: ""
    property bool square: false
    property bool shows: false
    property bool online: false
    property bool inRoom: false
    property bool speaking: false
    property bool reconnecting: false

    readonly property bool hasImage: avatarImage.status === Image.Ready
    readonly property var colors: ["#5865f2", "#3ba55c", "#faa61a", "#ed4245", "#eb459e", "#00a8fc", "#9b59b6", "#1abc9c"]
    readonly property bool ringed: speaking || reconnecting
    readonly property color ringColor: reconnecting ? "#faa61a" : "#2fd573"
    property real ringOpacity: ringed ? 1 : 0
    property real glowing: 0.55

    // The sum of the tag's UTF-16 code units picks the colour, so a tag
    // gives the same colour wherever it is shown.
    function tagColor(text) {
        let sum = 0
        for (let i = 0; i < text.length; ++i)
            sum += text.charCodeAt(i)
        return colors[sum % colors.length]
    }

    implicitWidth: 28
    implicitHeight: 28
    radius: square ? 7 : width / 2
    color: hasImage ? "transparent" : tagColor(tag)

    Behavior on ringOpacity {
        id: ringFade
        objectName: "ringFade"
        NumberAnimation {
            id: ringFadeAnimation
            duration: ringFade.targetValue > 0 ? 90 : 280
            easing.type: Easing.OutQuad
        }
    }

    // Breathes only while it can be seen being heard; a stop leaves the
    // level where it was, a new start begins again from the top.
    SequentialAnimation {
        objectName: "glow"
        running: avatar.speaking && !avatar.reconnecting && avatar.visible && avatar.Window.active
        loops: Animation.Infinite
        NumberAnimation {
            target: avatar; property: "glowing"
            from: 0.55; to: 0.2; duration: 650; easing.type: Easing.InOutSine
        }
        NumberAnimation {
            target: avatar; property: "glowing"
            from: 0.2; to: 0.55; duration: 650; easing.type: Easing.InOutSine
        }
    }

    // Made only while a ring shows: most avatars never ring, and an
    // idle ring would cost each of them more than the rest of it.
    Loader {
        anchors.fill: parent
        anchors.margins: -5
        active: avatar.ringOpacity > 0
        sourceComponent: Rectangle {
            objectName: "glowRing"
            radius: avatar.radius + 5
            color: "transparent"
            border.width: 3
            border.color: avatar.ringColor
            opacity: avatar.reconnecting ? 0 : avatar.ringOpacity * avatar.glowing
            visible: opacity > 0
        }
    }

    // Made only while a ring shows: most avatars never ring, and an
    // idle ring would cost each of them more than the rest of it.
    Loader {
        anchors.fill: parent
        anchors.margins: -2.5
        active: avatar.ringOpacity > 0
        sourceComponent: Rectangle {
            objectName: "edgeRing"
            radius: avatar.radius + 2.5
            color: "transparent"
            border.width: 2
            border.color: avatar.ringColor
            opacity: avatar.ringOpacity
            visible: opacity > 0
        }
    }

    Image {
        id: avatarImage
        objectName: "avatarImage"
        anchors.fill: parent
        source: avatar.imageSource
        fillMode: Image.PreserveAspectCrop
        // Decoded at no more than the size it is shown at, whatever the
        // file's own size.
        sourceSize.width: Math.ceil(avatar.width * Screen.devicePixelRatio)
        sourceSize.height: Math.ceil(avatar.height * Screen.devicePixelRatio)
        asynchronous: true
        smooth: true
        mipmap: true
        visible: avatar.hasImage
    }

    Label {
        objectName: "letter"
        anchors.centerIn: parent
        visible: !avatar.hasImage
        text: Initial.initial(avatar.name)
        textFormat: Text.PlainText
        font.bold: true
        font.pixelSize: Math.max(11, Math.round(avatar.width * 0.44))
    }

    Rectangle {
        objectName: "presenceDot"
        width: 10
        height: 10
        radius: 5
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: -1
        visible: avatar.shows && avatar.online
        // The style's colours are read only while the dot shows: reading
        // them makes the style's attached object, which costs an avatar
        // more than all its other parts together.
        color: !visible ? "transparent" : avatar.inRoom ? avatar.Material.accent : "#3ba55c"
        border.width: 2
        border.color: visible ? avatar.Material.background : "transparent"
    }
}
