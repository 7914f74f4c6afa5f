import QtQuick
import Tandemdesk

// One placed computer in the arrangement card's miniature. Display only: clicks reach the card.
Rectangle {
    id: tile
    objectName: "ArrangePreviewTile"

    required property ThemePalette colors
    // The row: id, name, state, x, y, w, h, this_computer (as roles).
    required property var model
    property real scale_factor: 1
    property real offset_x: 0
    property real offset_y: 0
    property real bounds_x: 0
    property real bounds_y: 0

    readonly property bool this_computer: model.this_computer
    readonly property bool connected: model.state === "connected"

    x: (model.x - bounds_x) * scale_factor + offset_x
    y: (model.y - bounds_y) * scale_factor + offset_y
    width: model.w * scale_factor
    height: model.h * scale_factor
    radius: 4
    border.width: 1
    border.color: this_computer || connected ? "#0A84FF" : colors.border
    color: this_computer ? colors.background
         : connected ? ArrangeText.faded("#0A84FF", 0.3)
         : ArrangeText.faded(colors.foreground, 0.82)

    Text {
        objectName: "arrange_preview_name"
        x: 2
        width: tile.width - 4
        y: (tile.height - height) / 2
        text: tile.model.name
        textFormat: Text.PlainText
        font.pixelSize: 8
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideRight
        wrapMode: Text.NoWrap
        // On the blue fill too: white there misses 4.5:1 in the light scheme.
        color: tile.colors.card_text
        Accessible.role: Accessible.StaticText
        Accessible.name: tile.model.name
    }
}
