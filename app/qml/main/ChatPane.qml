import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Layouts
import Tolvenbridge
import Tolvenbridge.Call

// The room's chat at the window's right edge: the messages, the files
// waiting to go with the next one, and the field it is written in. The
// user's wish to see it (shown) outlives rooms and full screen.
Pane {
    id: chatPane

    required property var root
    required property CallController call
    required property var controls
    required property var imageViewer

    property bool shown: false
    readonly property alias draft: draft
    readonly property alias messages: messages

    objectName: "chatPane"
    visible: root.inRoom && !root.fullScreen && shown
    anchors.right: parent.right
    anchors.top: parent.top
    anchors.bottom: controls.top
    anchors.bottomMargin: root.compact ? 4 : 8
    width: root.compact ? parent.width : 290
    padding: 0

    background: Rectangle {
        color: chatPane.root.bgSurface
        Rectangle {
            objectName: "border"
            anchors.left: parent.left
            width: 1
            height: parent.height
            color: chatPane.root.borderSubtle
            visible: !chatPane.root.compact
        }
    }

    // Once the pane shows: an item still hidden takes neither the focus
    // nor a scroll.
    onShownChanged: {
        if (shown)
            Qt.callLater(arrive)
    }
    function arrive() {
        if (!root.mobile)
            draft.forceActiveFocus()
        messages.following = true
        messages.toEnd()
    }

    // The chat counts as read only while it is on screen in the window
    // that has the input focus.
    Binding {
        target: chatPane.call.chat
        property: "reading"
        value: chatPane.visible && chatPane.root.active
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 10
            Layout.topMargin: 4
            Label {
                Layout.fillWidth: true
                text: qsTr("Chat")
                font.pixelSize: 16
                font.bold: true
            }
            ToolButton {
                objectName: "closeChat"
                text: qsTr("Close")
                display: AbstractButton.IconOnly
                icon.source: "../icons/x.svg"
                onClicked: chatPane.shown = false
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            Label {
                objectName: "nothingSaid"
                anchors.centerIn: parent
                text: qsTr("Nothing said yet")
                opacity: 0.5
                visible: messages.count === 0
            }

            ListView {
                id: messages
                objectName: "messages"

                property bool following: true
                readonly property CallController room: chatPane.call

                // Many rows in one pass scroll once, after the last. The
                // view's own scroll to the end stops short of the bottom
                // margin, which would read as the user having scrolled up.
                function toEnd() {
                    positionViewAtEnd()
                    const end = originY + contentHeight + bottomMargin - height
                    if (end > contentY)
                        contentY = end
                }

                anchors.fill: parent
                clip: true
                model: chatPane.call.chat
                bottomMargin: 6
                ScrollBar.vertical: ScrollBar {
                    id: scrollBar
                    onPressedChanged: {
                        if (!pressed)
                            messages.following = messages.atYEnd
                    }
                }

                // Only the user's own scrolling (a drag, a flick, the wheel,
                // the scroll bar) decides whether the view follows: rows
                // settling their height move the view as well.
                onContentYChanged: {
                    if (moving || scrollBar.pressed || wheel.turning)
                        following = atYEnd
                }
                // The wheel scrolls the view without making it move: told
                // apart by a handler that only watches it.
                WheelHandler {
                    id: wheel
                    property bool turning: false
                    target: null
                    blocking: false
                    onWheel: {
                        turning = true
                        Qt.callLater(() => wheel.turning = false)
                    }
                }
                // Asked again when it runs: the user may have scrolled away
                // in the same pass.
                function followEnd() {
                    if (following)
                        toEnd()
                }
                onCountChanged: {
                    if (following)
                        Qt.callLater(followEnd)
                }
                // Rows settle their height once laid out at the list's
                // width: the newest stays in view while it grows.
                onContentHeightChanged: {
                    if (following)
                        Qt.callLater(followEnd)
                }
                onMovementEnded: following = atYEnd

                delegate: MessageView {
                    required property string name
                    width: ListView.view.width
                    call: messages.room
                    shownName: mine ? (messages.room.name !== "" ? messages.room.name : qsTr("You"))
                                    : chatPane.root.memberName(name, peer)
                    onOpened: file => chatPane.imageViewer.show(file)
                }
            }
        }

        Flow {
            objectName: "draftFiles"
            Layout.fillWidth: true
            Layout.leftMargin: 6
            Layout.rightMargin: 6
            Layout.topMargin: 4
            spacing: 4
            visible: chatPane.call.draftFiles.length > 0

            Repeater {
                model: chatPane.call.draftFiles
                delegate: Rectangle {
                    id: chip
                    required property var modelData
                    objectName: "chip"
                    width: chipRow.implicitWidth + 10
                    height: 40
                    radius: 6
                    color: chatPane.root.bgCard

                    RowLayout {
                        id: chipRow
                        anchors.verticalCenter: parent.verticalCenter
                        anchors.left: parent.left
                        anchors.leftMargin: 5
                        spacing: 5

                        Item {
                            Layout.preferredWidth: 28
                            Layout.preferredHeight: 28
                            Image {
                                objectName: "chipThumbnail"
                                anchors.fill: parent
                                source: chip.modelData.image ? chip.modelData.url : ""
                                sourceSize.width: 56
                                sourceSize.height: 56
                                fillMode: Image.PreserveAspectCrop
                                asynchronous: true
                                visible: chip.modelData.image === true
                            }
                            Bits.Glyph {
                                objectName: "chipGlyph"
                                anchors.centerIn: parent
                                glyph: "file"
                                sourceSize.width: 20
                                sourceSize.height: 20
                                visible: chip.modelData.ready === true && chip.modelData.image !== true
                            }
                            BusyIndicator {
                                objectName: "chipBusy"
                                anchors.fill: parent
                                running: chip.modelData.ready !== true
                                visible: running
                            }
                        }
                        ColumnLayout {
                            spacing: 0
                            Bits.PlainLabel {
                                objectName: "chipName"
                                text: chip.modelData.name
                                font.pixelSize: 12
                                Layout.maximumWidth: 140
                            }
                            Label {
                                objectName: "chipSize"
                                text: chip.modelData.ready === true ? chip.modelData.size : qsTr("Getting it ready…")
                                textFormat: Text.PlainText
                                font.pixelSize: 10
                                opacity: 0.6
                            }
                        }
                        ToolButton {
                            objectName: "chipRemove"
                            text: qsTr("Remove")
                            display: AbstractButton.IconOnly
                            Layout.preferredWidth: 28
                            Layout.preferredHeight: 28
                            padding: 4
                            icon.source: "../icons/x.svg"
                            icon.width: 13
                            icon.height: 13
                            onClicked: chatPane.call.removeDraftFile(chip.modelData.key)
                        }
                    }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 6
            spacing: 4

            ToolButton {
                objectName: "attach"
                Layout.alignment: Qt.AlignBottom
                text: qsTr("Attach files")
                display: AbstractButton.IconOnly
                icon.source: "../icons/paperclip.svg"
                onClicked: attachDialog.open()
            }

            FileDialog {
                id: attachDialog
                objectName: "attachDialog"
                title: qsTr("Attach files")
                fileMode: FileDialog.OpenFiles
                onAccepted: {
                    chatPane.call.attachFiles(selectedFiles)
                    if (!chatPane.root.mobile)
                        draft.forceActiveFocus()
                }
            }

            ScrollView {
                objectName: "draftView"
                Layout.fillWidth: true
                Layout.maximumHeight: 100

                TextArea {
                    id: draft
                    objectName: "draft"
                    placeholderText: qsTr("Say something")
                    wrapMode: TextArea.Wrap

                    function send() {
                        if (chatPane.call.say(text))
                            clear()
                    }

                    // Return sends, Shift+Return breaks the line; the Return
                    // that ends an input method's composition only ends it.
                    function sendOn(event) {
                        if ((event.modifiers & Qt.ShiftModifier) || inputMethodComposing) {
                            event.accepted = false
                            return
                        }
                        event.accepted = true
                        send()
                    }

                    Keys.onPressed: event => {
                        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
                            sendOn(event)
                        else
                            event.accepted = event.matches(StandardKey.Paste) && chatPane.call.attachClipboard()
                    }
                }
            }

            ToolButton {
                id: sendButton
                objectName: "sendButton"
                readonly property bool ready: (draft.text.trim() !== "" || chatPane.call.draftFiles.length > 0)
                                              && chatPane.call.draftReady
                Layout.alignment: Qt.AlignBottom
                text: qsTr("Send")
                display: AbstractButton.IconOnly
                icon.source: "../icons/send.svg"
                icon.color: ready ? Material.accent : Material.hintTextColor
                enabled: ready
                onClicked: draft.send()
            }
        }
    }
}
