import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion
import Tandemdesk

// A panel block: a text with a switch bound both ways to the window-state property named
// `key`, and the explanation below.
ColumnLayout {
    id: setting

    required property MainWindowState window_state
    required property ThemePalette colors
    required property string key
    required property string caption
    required property string explanation

    function write(value) {
        window_state[key] = value
    }

    spacing: 4
    Layout.fillWidth: true

    RowLayout {
        spacing: 12
        Layout.fillWidth: true

        Text {
            text: setting.caption
            textFormat: Text.PlainText
            color: setting.colors.foreground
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
            checked: setting.window_state[setting.key]
            Layout.minimumHeight: 20
            Accessible.name: setting.caption
            Accessible.checkable: true
            Accessible.checked: checked
            onToggled: setting.write(checked)
        }
    }
    Text {
        objectName: setting.key + "_explanation"
        text: setting.explanation
        textFormat: Text.PlainText
        color: ArrangeText.faded(setting.colors.foreground, 0.5)
        font.pixelSize: 11
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
