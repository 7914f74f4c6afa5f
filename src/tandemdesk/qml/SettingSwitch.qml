import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion
import Tandemdesk

// A labelled switch bound both ways to the window-state property named `key`.
RowLayout {
    id: setting

    required property MainWindowState window_state
    required property ThemePalette colors
    required property string key
    property alias label: caption.text
    property string hint: ""
    // Runs after the property was written, with the new value.
    signal switched(bool checked)

    // Kept out of the signal handler: Qt 6.4's compiled form of the handler loses the write
    // through window_state[key] (a function is compiled apart and does it right).
    function write(value) {
        window_state[key] = value
        switched(value)
    }

    spacing: 12
    Layout.fillWidth: true

    ColumnLayout {
        spacing: 2
        Layout.fillWidth: true

        Label {
            id: caption
            color: setting.colors.foreground
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Label {
            text: setting.hint
            visible: text !== ""
            color: Qt.rgba(setting.colors.foreground.r, setting.colors.foreground.g, setting.colors.foreground.b,
                           setting.colors.foreground.a * 0.6)
            font.pixelSize: 12
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
    Switch {
        objectName: setting.key
        checked: setting.window_state[setting.key]
        onToggled: setting.write(checked)
    }
}
