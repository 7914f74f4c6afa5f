import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion
import Tandemdesk

// The selected computer's card: one cell per placed computer (only the selected one drawn),
// then "Pointer settings" and "Remove".
Rectangle {
    id: card
    objectName: "ArrangeSelectionCard"

    required property Item page  // the ArrangementPage (a cycle of types is not allowed)

    // Whether a cell shows; without one the buttons keep to the right all the same.
    readonly property bool any_shown: {
        const tiles = page.window_state ? page.window_state.arrangement.arrange_tiles : null
        if (!tiles)
            return false
        for (let i = 0; i < tiles.count; ++i) {
            const t = tiles.get(i)
            if (t.id === page.selected_id && !t.this_computer)
                return true
        }
        return false
    }

    implicitHeight: 44
    radius: 9
    color: page.colors.alternate_background

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 10
        spacing: 8

        Repeater {
            model: card.page.window_state ? card.page.window_state.arrangement.arrange_tiles : null
            // Only the selected computer's cell is laid out: it alone takes the width the
            // buttons leave.
            delegate: ArrangeSelectionEdgeInfo {
                page: card.page
                Layout.maximumWidth: shown ? Number.POSITIVE_INFINITY : 0
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredWidth: 1
            }
        }
        Item {
            objectName: "arrange_selection_gap"
            visible: !card.any_shown
            Layout.fillWidth: true
        }
        Button {
            objectName: "arrange_pointer_settings_button"
            text: "Pointer settings"
            Layout.fillHeight: true
            Layout.minimumWidth: Math.max(32, implicitWidth)
            Accessible.name: text
            Accessible.onPressAction: clicked()
            onClicked: card.page.select_device(card.page.selected_id)
        }
        Button {
            objectName: "arrange_remove_button"
            text: "Remove"
            Layout.fillHeight: true
            Layout.minimumWidth: Math.max(32, implicitWidth)
            Accessible.name: text
            Accessible.onPressAction: clicked()
            onClicked: {
                card.page.unplace_device(card.page.selected_id)
                card.page.selected_id = ""
            }
        }
    }
}
