import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvenbridge.Call

// How the call goes, section by section as the controller reports it, over
// the stage's top left corner (across the window when compact), with the
// way to the log's folder under it.
Rectangle {
    id: pane

    required property var root
    required property CallController call
    required property Item stage
    required property Item controls

    // The user's wish; the pane never writes it.
    property bool shown: false

    // The controller replaces the whole list once a second, mostly with
    // the same sections and rows: the delegates stay and only their texts
    // change, where making them all anew would cost a frame or more.
    readonly property var sections: call.stats

    visible: root.inRoom && shown
    anchors.left: root.compact ? parent.left : stage.left
    anchors.top: root.compact ? parent.top : stage.top
    anchors.leftMargin: 8
    anchors.topMargin: 8
    width: root.compact ? root.width - 16 : Math.min(390, stage.width - 16)
    height: Math.min(statsColumn.implicitHeight + 20, root.compact ? controls.y - 16 : stage.height - 16)
    color: root.oledTheme ? "#ee050507" : "#e6111214"
    radius: 10
    border.width: 1
    border.color: root.borderSubtle

    ScrollView {
        id: view
        objectName: "statsView"
        anchors.fill: parent
        anchors.margins: 10
        contentWidth: availableWidth
        clip: true

        // Every text here may carry a peer's words (titles hold member
        // labels): plain, so markup shows as it is and fetches nothing.
        ColumnLayout {
            id: statsColumn
            objectName: "statsColumn"
            width: view.availableWidth
            spacing: 8

            Label {
                objectName: "measuring"
                text: qsTr("Measuring…")
                opacity: 0.7
                visible: pane.sections.length === 0
            }

            Repeater {
                model: pane.sections.length
                delegate: ColumnLayout {
                    id: section
                    required property int index
                    readonly property var modelData: pane.sections[index] || ({})
                    objectName: "section"
                    Layout.fillWidth: true
                    spacing: 2

                    RowLayout {
                        objectName: "sectionHead"
                        spacing: 6
                        Bits.Dot {
                            objectName: "dot"
                            color: pane.root.qualityColor(section.modelData.quality || "")
                        }
                        Label {
                            objectName: "title"
                            textFormat: Text.PlainText
                            text: section.modelData.title || ""
                            font.bold: true
                            font.pixelSize: 13
                        }
                    }
                    Label {
                        objectName: "reason"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 0
                        textFormat: Text.PlainText
                        text: section.modelData.reason || ""
                        wrapMode: Text.Wrap
                        font.pixelSize: 12
                        color: pane.root.qualityColor(section.modelData.quality || "")
                        visible: text !== ""
                    }
                    Repeater {
                        model: (section.modelData.rows || []).length
                        delegate: RowLayout {
                            id: statRow
                            required property int index
                            readonly property var modelData: (section.modelData.rows || [])[index] || ({})
                            objectName: "statRow"
                            Layout.fillWidth: true
                            spacing: 10
                            Label {
                                objectName: "label"
                                Layout.preferredWidth: 130
                                textFormat: Text.PlainText
                                text: statRow.modelData.label || ""
                                opacity: 0.7
                                font.pixelSize: 11
                            }
                            Label {
                                objectName: "value"
                                Layout.fillWidth: true
                                Layout.preferredWidth: 0
                                textFormat: Text.PlainText
                                text: statRow.modelData.value || ""
                                font.family: "monospace"
                                font.pixelSize: 11
                                wrapMode: Text.Wrap
                            }
                        }
                    }
                }
            }

            Button {
                objectName: "openLogFolder"
                flat: true
                font.capitalization: Font.MixedCase
                icon.source: Qt.resolvedUrl("../icons/folder-open.svg")
                text: qsTr("Open log folder")
                visible: !pane.root.mobile
                onClicked: Qt.openUrlExternally(pane.root.dataFolder)
            }
        }
    }
}
