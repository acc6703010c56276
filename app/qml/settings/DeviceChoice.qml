import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Its own document, not one of SettingsBits' inline components: on Qt 6.4
// a combo box in an inline component crashes as its popup is made.
// A heading over a box of devices; the first entry stands for the
// system's own choice.
ColumnLayout {
    id: choice
    required property string label
    required property var devices
    required property string chosen
    property string defaultName: qsTranslate("SettingsDialog", "System default")
    signal picked(string id)

    readonly property var entries: {
        const list = [{ id: "", name: choice.defaultName }]
        for (const device of choice.devices || [])
            list.push({ id: String(device.id),
                        name: device.missing ? qsTranslate("SettingsDialog", "%1 (not connected)").arg(device.name)
                                             : String(device.name) })
        return list
    }
    readonly property int chosenIndex: Math.max(0, entries.findIndex(e => e.id === choice.chosen))

    Layout.fillWidth: true
    spacing: 3

    Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: choice.label
    }
    ComboBox {
        id: deviceBox
        objectName: "deviceBox"
        Layout.fillWidth: true
        model: choice.entries
        textRole: "name"
        valueRole: "id"
        currentIndex: choice.chosenIndex
        delegate: PlainEntry { box: deviceBox }
        onActivated: index => {
            choice.picked(choice.entries[index].id)
            currentIndex = Qt.binding(() => choice.chosenIndex)
        }
    }
}
