import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion
import Tandemdesk

// A panel row: "<caption>  (<value>×)", a gap, and a 160 px slider bound both ways to the
// property named `key` of `target` (a section of the window state).
RowLayout {
    id: setting

    required property QtObject target
    required property ThemePalette colors
    required property string key
    required property string caption
    required property real minimum
    required property real maximum

    readonly property string label_text: caption + "  (" + LabelNumber.text(target[key]) + "×)"

    // A function, not the handler itself: Qt 6.4's compiled handler loses the write through
    // target[key].
    function write(value) {
        target[key] = value
    }

    spacing: 12
    Layout.fillWidth: true

    Text {
        objectName: setting.key + "_label"
        text: setting.label_text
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
    Slider {
        objectName: setting.key
        // Read by the accessibility bridge for the range it reports (Qt 6.4 does not read from/to).
        readonly property real minimumValue: from
        readonly property real maximumValue: to
        readonly property real minimumStepSize: stepSize
        from: setting.minimum
        to: setting.maximum
        value: setting.target[setting.key]
        stepSize: 0
        live: true
        orientation: Qt.Horizontal
        Layout.preferredWidth: 160
        Layout.minimumWidth: 160
        Layout.maximumWidth: 160
        Layout.minimumHeight: 20
        Layout.alignment: Qt.AlignVCenter
        Accessible.name: setting.label_text
        // A screen reader's Increase and Decrease step as the arrow keys do; Qt 6.4 offers
        // both actions and does nothing on them.
        Accessible.onIncreaseAction: {
            increase()
            setting.write(value)
        }
        Accessible.onDecreaseAction: {
            decrease()
            setting.write(value)
        }
        onMoved: setting.write(value)
    }
}
