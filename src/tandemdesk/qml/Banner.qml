import QtQuick
import QtQuick.Layouts
import Tandemdesk

// The frame every banner shares: a rounded tint with no border, and a column 10 px inside it.
// The banner is as tall as its content; each banner sets `color` to its surface's
// <surface>_background and draws its texts in that surface's roles.
Rectangle {
    id: banner

    required property MainWindowState window_state
    required property ThemePalette colors
    property alias spacing: body.spacing
    default property alias content: body.data

    implicitHeight: body.implicitHeight + 20
    radius: 10
    border.width: 0

    ColumnLayout {
        id: body
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 10
        spacing: 2
    }
}
