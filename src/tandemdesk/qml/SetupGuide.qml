import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion
import Tandemdesk

// What this computer still needs before it can share its mouse and keyboard.
ScrollView {
    id: guide
    objectName: "SetupGuide"

    required property MainWindowState window_state
    required property ThemePalette colors

    contentWidth: availableWidth
    clip: true

    ColumnLayout {
        width: guide.availableWidth
        spacing: 12

        ColumnLayout {
            spacing: 4
            Layout.fillWidth: true

            Label {
                text: "One-time setup for this computer"
                color: guide.colors.foreground
                font.pixelSize: 16
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Label {
                text: "You can reopen this anytime with the Setup button."
                color: Qt.rgba(guide.colors.foreground.r, guide.colors.foreground.g, guide.colors.foreground.b,
                               guide.colors.foreground.a * 0.7)
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
        Repeater {
            objectName: "setup_rows"
            model: guide.window_state.setup_items
            delegate: SetupItemRow {
                window_state: guide.window_state
                colors: guide.colors
                Layout.fillWidth: true
            }
        }
    }
}
