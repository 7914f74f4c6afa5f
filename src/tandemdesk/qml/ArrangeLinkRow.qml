import QtQuick
import QtQuick.Layouts
import Tandemdesk

// The arrangement preview card above the device list: a miniature of the placed computers,
// a hint, and "Arrange ›". The whole card is one click target that opens the arrangement page.
Item {
    id: card
    objectName: "ArrangeLinkRow"

    required property MainWindowState window_state
    required property ThemePalette colors

    readonly property bool warn: window_state.arrangement.arrange_unreachable_count > 0
    // The miniature fits into (width − 28) × 94 and is centred in the card's top 116 px. The
    // divisors are clamped so that zero-sized bounds keep the scale finite; the offsets use the
    // bounds as they are.
    readonly property real preview_scale: Math.min((width - 28) / Math.max(window_state.arrangement.arrange_bounds_w, 1),
                                                   94 / Math.max(window_state.arrangement.arrange_bounds_h, 1))
    readonly property real preview_offset_x: (width - window_state.arrangement.arrange_bounds_w * preview_scale) / 2
    readonly property real preview_offset_y: (116 - window_state.arrangement.arrange_bounds_h * preview_scale) / 2

    activeFocusOnTab: true
    Keys.onReturnPressed: window_state.arrangement_open = true
    Keys.onEnterPressed: window_state.arrangement_open = true
    Keys.onSpacePressed: window_state.arrangement_open = true
    Accessible.role: Accessible.Button
    Accessible.name: "Arrange ›"
    Accessible.description: hint.text
    Accessible.focusable: true
    Accessible.onPressAction: window_state.arrangement_open = true

    implicitHeight: 128
    Layout.minimumHeight: 128
    Layout.maximumHeight: 128
    Layout.fillWidth: true

    Rectangle {
        objectName: "arrange_card_background"
        anchors.fill: parent
        radius: 10
        color: card.colors.alternate_background
    }
    // The card's corners are rounded; tiles pushed past them are cut at the card's edges.
    Item {
        objectName: "arrange_card_preview"
        anchors.fill: parent
        clip: true

        Repeater {
            objectName: "arrange_preview_tiles"
            model: card.window_state.arrangement.arrange_tiles
            delegate: ArrangePreviewTile {
                colors: card.colors
                scale_factor: card.preview_scale
                offset_x: card.preview_offset_x
                offset_y: card.preview_offset_y
                bounds_x: card.window_state.arrangement.arrange_bounds_x
                bounds_y: card.window_state.arrangement.arrange_bounds_y
            }
        }
    }
    Text {
        id: hint
        objectName: "arrange_card_hint"
        textFormat: Text.PlainText
        x: 12
        y: 128 - height - 6
        text: card.warn ? "Some computers are unreachable — open Arrange" : "Arrange your computers"
        color: card.warn ? card.colors.card_warning : card.colors.card_muted
        font.pixelSize: 10
        wrapMode: Text.NoWrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        objectName: "arrange_card_link"
        textFormat: Text.PlainText
        x: card.width - width - 12
        y: 128 - height - 6
        text: "Arrange ›"
        color: card.colors.card_link
        font.pixelSize: 10
        font.weight: 600
        wrapMode: Text.NoWrap
        Accessible.role: Accessible.StaticText
        Accessible.name: "Arrange ›"
    }
    MouseArea {
        objectName: "arrange_card_touch"
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: card.window_state.arrangement_open = true
    }
    FocusRing { colors: card.colors; shown: card.activeFocus }
}
