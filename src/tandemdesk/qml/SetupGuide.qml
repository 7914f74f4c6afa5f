import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion
import Tandemdesk

// What this computer still needs before it can share its mouse and keyboard: a title, one card
// per item, and a footer at the foot of the page. Taller than the page, it scrolls, and keeps a
// control that takes keyboard focus in view.
Flickable {
    id: guide
    objectName: "SetupGuide"

    required property MainWindowState window_state
    required property ThemePalette colors

    function reveal(item) {
        let inside = item
        while (inside && inside !== column)
            inside = inside.parent
        if (!inside)
            return
        const r = item.mapToItem(column, 0, 0, item.width, item.height)
        if (r.y < contentY)
            contentY = Math.max(0, r.y)
        else if (r.y + r.height > contentY + height)
            contentY = Math.min(r.y + r.height - height, Math.max(0, contentHeight - height))
    }

    contentWidth: width
    contentHeight: Math.max(height, column.implicitHeight)
    boundsBehavior: Flickable.StopAtBounds
    clip: true

    Connections {
        target: guide.Window.window
        function onActiveFocusItemChanged() {
            guide.reveal(guide.Window.activeFocusItem)
        }
    }

    ColumnLayout {
        id: column
        width: guide.width
        height: guide.contentHeight
        spacing: 12

        Label {
            objectName: "setup_guide_title"
            text: "One-time setup for this computer"
            textFormat: Text.PlainText
            color: guide.colors.page_secondary
            font.pixelSize: 13
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.preferredWidth: 0
            Accessible.name: text
        }
        Repeater {
            objectName: "setup_rows"
            model: guide.window_state.settings.setup_items
            delegate: SetupItemRow {
                window_state: guide.window_state
                colors: guide.colors
                Layout.fillWidth: true
                Layout.preferredWidth: 0
            }
        }
        Item {
            objectName: "setup_guide_spacer"
            Layout.fillHeight: true
        }
        Label {
            objectName: "setup_guide_footer"
            text: "You can reopen this anytime with the Setup button."
            textFormat: Text.PlainText
            color: guide.colors.page_muted
            font.pixelSize: 11
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
            Layout.preferredWidth: 0
            Accessible.name: text
        }
    }
}
