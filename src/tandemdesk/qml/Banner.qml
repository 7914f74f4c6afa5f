import QtQuick
import QtQuick.Layouts
import Tandemdesk

// The frame every banner shares: a tinted card whose content is a column with 10 px inside.
Rectangle {
    id: banner

    required property MainWindowState window_state
    required property ThemePalette colors
    property color tint: colors.accent
    default property alias content: body.data

    implicitHeight: body.implicitHeight + 20
    radius: 8
    color: Qt.rgba(tint.r, tint.g, tint.b, colors.dark_scheme ? 0.20 : 0.10)
    border.width: 1
    border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.45)

    ColumnLayout {
        id: body
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 10
        spacing: 4
    }
}
