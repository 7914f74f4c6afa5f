import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion
import Tandemdesk

// One switch row of the settings page: its label, the switch at the right edge, bound both ways
// to the property named `key` of `target` (a section of the window state), and an optional
// description under them across the full width.
ColumnLayout {
    id: setting

    required property QtObject target
    required property ThemePalette colors
    required property string key
    property alias label: caption.text
    property string description: ""
    // Runs after the property was written, with the new value.
    signal switched(bool checked)

    // Kept out of the signal handler: Qt 6.4's compiled form of the handler loses the write
    // through target[key] (a function is compiled apart and does it right).
    function write(value) {
        target[key] = value
        switched(value)
    }

    spacing: 4
    Layout.fillWidth: true

    RowLayout {
        spacing: 12
        Layout.fillWidth: true

        Label {
            id: caption
            objectName: "setting_label"
            textFormat: Text.PlainText
            color: setting.colors.page_text
            font.pixelSize: 13
            // One line where the row has room; in a narrow window it wraps rather than push the
            // switch, and the whole page, wider than the window. Whole pixels: the layout rounds
            // down, and a fraction short the last word wraps.
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.preferredWidth: Math.ceil(implicitWidth)
            Layout.maximumWidth: Math.ceil(implicitWidth)
            Layout.minimumWidth: Math.min(Math.ceil(implicitWidth), 120)
            Layout.alignment: Qt.AlignVCenter
        }
        Item {
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.preferredWidth: 0
        }
        Switch {
            id: control
            objectName: setting.key
            checked: setting.target[setting.key]
            onToggled: setting.write(checked)
            Layout.minimumWidth: Math.max(40, implicitWidth)
            Layout.minimumHeight: Math.max(20, implicitHeight)
            Layout.alignment: Qt.AlignVCenter
            Accessible.name: setting.label
            Accessible.onToggleAction: {
                toggle()
                toggled()
            }
        }
    }
    Label {
        objectName: "setting_description"
        text: setting.description
        visible: text !== ""
        textFormat: Text.PlainText
        color: setting.colors.page_muted
        font.pixelSize: 11
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        Layout.preferredWidth: 0
    }
}
