import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion
import Tandemdesk

// A titled card of the settings page.
ColumnLayout {
    id: section

    required property ThemePalette colors
    property alias title: heading.text
    default property alias content: body.data

    spacing: 6
    Layout.fillWidth: true

    Label {
        id: heading
        color: section.colors.foreground
        font.pixelSize: 13
        font.weight: Font.DemiBold
        Layout.fillWidth: true
    }
    Rectangle {
        radius: 8
        color: section.colors.alternate_background
        implicitHeight: body.implicitHeight + 24
        Layout.fillWidth: true

        ColumnLayout {
            id: body
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 12
            spacing: 10
        }
    }
}
