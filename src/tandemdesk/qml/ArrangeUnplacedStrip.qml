import QtQuick
import QtQuick.Layouts
import Tandemdesk

// The linked computers without a place, as chips; a chip asks the core to place its computer.
ColumnLayout {
    id: strip
    objectName: "ArrangeUnplacedStrip"

    required property Item page  // the ArrangementPage (a cycle of types is not allowed)

    spacing: 4

    Text {
        objectName: "arrange_unplaced_heading"
        textFormat: Text.PlainText
        text: "NOT ARRANGED — no edge leads to these"
        font.pixelSize: 10
        font.letterSpacing: 0.4
        color: strip.page.colors.page_muted
        Layout.fillWidth: true
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    // Chips that do not fit on one line wrap onto the next, so every one stays reachable.
    Flow {
        objectName: "arrange_unplaced_chips"
        spacing: 6
        Layout.fillWidth: true

        Repeater {
            model: strip.page.window_state ? strip.page.window_state.arrangement.arrange_unplaced : null
            delegate: ArrangeUnplacedChip { page: strip.page }
        }
    }
}
