import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion
import Tandemdesk

// A panel block: a text with a switch bound both ways to the property named `key` of `target`
// (a section of the window state), and the explanation below.
ColumnLayout {
    id: setting

    required property QtObject target
    required property ThemePalette colors
    required property string key
    required property string caption
    required property string explanation

    function write(value) {
        target[key] = value
    }

    spacing: 4
    Layout.fillWidth: true

    RowLayout {
        spacing: 12
        Layout.fillWidth: true

        Text {
            text: setting.caption
            textFormat: Text.PlainText
            color: setting.colors.page_text
            font.pixelSize: 13
            wrapMode: Text.NoWrap
            Layout.alignment: Qt.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Item {
            Layout.fillWidth: true
        }
        Switch {
            objectName: setting.key
            checked: setting.target[setting.key]
            Layout.minimumHeight: 20
            Accessible.name: setting.caption
            Accessible.checkable: true
            Accessible.checked: checked
            Accessible.onToggleAction: { toggle(); toggled() }
            onToggled: setting.write(checked)
        }
    }
    Text {
        objectName: setting.key + "_explanation"
        text: setting.explanation
        textFormat: Text.PlainText
        color: setting.colors.page_muted
        font.pixelSize: 11
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
