import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvenbridge.Language
import "choices.js" as Choices

// The language of the interface: the system's, or one of the built-in ones.
SettingsBits.SettingsPage {
    id: page
    objectName: "languagePage"
    required property var dialog

    readonly property string systemName: {
        const current = Language.languages.find(l => l.code === Language.current)
        return current === undefined ? "English" : current.name
    }
    readonly property var entries: [
        { code: "", name: qsTranslate("SettingsDialog", "The system's (%1)").arg(systemName) }
    ].concat(Language.languages)

    SettingsBits.SettingsCard {
        dialog: page.dialog
        innerSpacing: 6
        SettingsBits.Heading { text: qsTranslate("SettingsDialog", "Language") }
        ComboBox {
            objectName: "languageBox"
            Layout.fillWidth: true
            model: page.entries
            textRole: "name"
            valueRole: "code"
            currentIndex: Choices.indexOf(page.entries, "code", Language.chosen)
            onActivated: index => {
                Language.chosen = page.entries[index].code
                currentIndex = Qt.binding(() => Choices.indexOf(page.entries, "code", Language.chosen))
            }
        }
        Label {
            Layout.fillWidth: true
            text: qsTranslate("SettingsDialog", "Takes effect at once.")
            font.pixelSize: 11
            opacity: 0.55
            wrapMode: Text.Wrap
        }
    }
}
