import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion

// A wrapped line of banner text, as wide as the banner's column.
Label {
    property bool heading: false

    font.weight: heading ? Font.DemiBold : Font.Normal
    wrapMode: Text.Wrap
    Layout.fillWidth: true
}
