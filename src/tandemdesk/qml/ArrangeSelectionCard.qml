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

    implicitHeight: 44
    radius: 9
    color: page.colors.alternate_background

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 10
        spacing: 8

        Repeater {
            model: card.page.window_state ? card.page.window_state.arrange_tiles : null
            delegate: ArrangeSelectionEdgeInfo {
                page: card.page
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredWidth: 1
            }
        }
        Button {
            objectName: "arrange_pointer_settings_button"
            text: "Pointer settings"
            Layout.fillHeight: true
            Layout.minimumWidth: Math.max(32, implicitWidth)
            Accessible.name: text
            onClicked: card.page.select_device(card.page.selected_id)
        }
        Button {
            objectName: "arrange_remove_button"
            text: "Remove"
            Layout.fillHeight: true
            Layout.minimumWidth: Math.max(32, implicitWidth)
            Accessible.name: text
            onClicked: {
                card.page.unplace_device(card.page.selected_id)
                card.page.selected_id = ""
            }
        }
    }
}
