import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tolvenbridge.Call

// One message of the room's chat: the author's avatar and name line, the
// text and the files. A message that continues its author's last one sits
// close under it without either; its time shows in the avatar's place while
// the pointer is over it.
Item {
    id: message

    required property CallController call
    required property string shownName
    required property string peer
    required property string tag
    required property string html
    required property string text
    required property string time
    required property bool mine
    required property bool continued
    required property var attachments

    readonly property int avatarSide: 36
    readonly property int gutter: 12 + avatarSide + 10

    signal opened(var file)

    implicitHeight: body.implicitHeight + (continued ? 2 : 12)

    // The model makes links of web addresses only; anything else in an
    // href is not handed to the desktop.
    function openLink(link) {
        const url = String(link)
        if (/^https?:\/\//i.test(url))
            Qt.openUrlExternally(url)
    }

    HoverHandler {
        id: hover
    }

    Rectangle {
        anchors.fill: parent
        color: Qt.rgba(1, 1, 1, 0.03)
        visible: hover.hovered
    }

    Avatar {
        id: avatar
        objectName: "avatar"
        x: 12
        y: 12
        width: message.avatarSide
        height: message.avatarSide
        name: message.shownName
        tag: message.tag !== "" ? message.tag : message.peer
        visible: !message.continued
    }

    Label {
        objectName: "hoverTime"
        x: body.x - 6 - width
        y: body.y + 3
        width: message.gutter - 16
        horizontalAlignment: Text.AlignRight
        text: message.time
        textFormat: Text.PlainText
        font.pixelSize: 10
        opacity: 0.45
        elide: Text.ElideLeft
        visible: message.continued && hover.hovered
    }

    ColumnLayout {
        id: body
        objectName: "body"
        x: message.gutter
        y: message.continued ? 1 : 12
        width: message.width - message.gutter - 12
        spacing: 2

        RowLayout {
            objectName: "header"
            Layout.fillWidth: true
            spacing: 6
            visible: !message.continued
            Label {
                objectName: "nameLabel"
                text: message.shownName
                textFormat: Text.PlainText
                font.bold: true
                elide: Text.ElideRight
                color: Qt.lighter(avatar.color, 1.35)
                // The name gives way so the tag and the time stay whole.
                Layout.maximumWidth: Math.max(0, body.width - (tagLabel.visible ? tagLabel.implicitWidth : 0)
                                                 - timeLabel.implicitWidth - 12)
            }
            Label {
                id: tagLabel
                objectName: "tagLabel"
                text: message.tag
                textFormat: Text.PlainText
                font.pixelSize: 11
                opacity: 0.45
                visible: text !== ""
                Layout.minimumWidth: implicitWidth
            }
            Label {
                id: timeLabel
                objectName: "timeLabel"
                text: message.time
                textFormat: Text.PlainText
                font.pixelSize: 11
                opacity: 0.45
                Layout.fillWidth: true
                Layout.minimumWidth: implicitWidth
            }
        }

        // The model's HTML: the peer's text escaped whole, only web
        // addresses made links.
        TextEdit {
            id: words
            objectName: "words"
            Layout.fillWidth: true
            visible: message.text !== ""
            readOnly: true
            selectByMouse: true
            textFormat: TextEdit.RichText
            text: message.html
            wrapMode: TextEdit.Wrap
            font.pixelSize: 14
            color: message.Material.foreground
            selectionColor: message.Material.accent
            onLinkActivated: link => message.openLink(link)
            HoverHandler {
                cursorShape: words.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.IBeamCursor
            }
        }

        Repeater {
            model: message.attachments
            delegate: FileView {
                required property var modelData
                Layout.topMargin: 4
                call: message.call
                file: modelData
                maxWidth: Math.min(body.width, 320)
                onOpened: file => message.opened(file)
            }
        }
    }
}
