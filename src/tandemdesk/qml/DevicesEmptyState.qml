import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion
import Tandemdesk

// What the home page shows while no other computer is known.
Item {
    id: empty
    objectName: "DevicesEmptyState"

    required property MainWindowState window_state
    required property ThemePalette colors

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8

        Text {
            objectName: "empty_title"
            text: "Searching for devices…"
            textFormat: Text.PlainText
            color: empty.colors.page_secondary
            font.pixelSize: 14
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            objectName: "empty_body"
            text: "Open Tandemdesk on your other computers\non the same network."
            textFormat: Text.PlainText
            color: empty.colors.page_muted
            font.pixelSize: 11
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Button {
            objectName: "empty_setup_button"
            text: "Still empty? Open the Setup guide"
            Layout.minimumHeight: 32
            Layout.alignment: Qt.AlignHCenter
            Accessible.name: text
            Accessible.onPressAction: clicked()
            onClicked: empty.window_state.setup_guide_open = true
        }
    }
}
