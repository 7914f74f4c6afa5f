import QtQuick
import QtQuick.Layouts
import Tandemdesk

// A card of the settings page: a 1 px border in the palette's border colour, corner radius 8,
// no fill, and its content in a column 12 px inside.
Rectangle {
    id: section

    required property ThemePalette colors
    default property alias content: body.data

    color: "transparent"
    border.width: 1
    border.color: colors.border
    radius: 8
    implicitWidth: body.implicitWidth + 24
    implicitHeight: body.implicitHeight + 24
    Layout.fillWidth: true

    ColumnLayout {
        id: body
        x: 12
        y: 12
        width: section.width - 24
        spacing: 10
    }
}
