import QtQuick
import Tandemdesk

// One placed computer on the arrangement canvas: its box at the view position, the name, a
// state dot, its size and the "extending" badge, and the pointer handling that selects, drags
// and drops it. This computer's own tile can be neither selected nor dragged.
Item {
    id: tile
    objectName: "ArrangeTile"

    required property Item page  // the ArrangementPage (a cycle of types is not allowed)
    required property ThemePalette colors
    // The row: id, name, os, state, x, y, w, h, extending, this_computer, reachable (as roles).
    required property var model

    readonly property string tile_id: model.id
    readonly property bool this_computer: model.this_computer
    readonly property bool connected: model.state === "connected"
    readonly property bool dragging: page.dragging_id === tile_id
    readonly property bool selected: page.selected_id === tile_id
    // A row that is being removed reads undefined for a moment.
    readonly property real canvas_x: dragging ? page.snap.x : model.x ?? 0
    readonly property real canvas_y: dragging ? page.snap.y : model.y ?? 0
    readonly property bool drop_blocked: dragging && !page.snap.fits
    property real view_x: page.arrange_to_view_x(canvas_x)
    property real view_y: page.arrange_to_view_y(canvas_y)
    readonly property real view_w: page.arrange_scale(model.w ?? 0)
    readonly property real view_h: page.arrange_scale(model.h ?? 0)
    readonly property real corner_radius: Math.max(4, Math.min(10, view_w / 12))
    readonly property bool wide: view_w > 92
    // The canvas is a card; white on the connected blue misses 4.5:1 in the light scheme.
    readonly property color name_color: colors.card_text
    readonly property string size_text: (this_computer ? "This computer  ·  " : "")
                                        + ArrangeText.size_text(model.w, model.h)

    // True exactly while this tile follows the pointer. It is set before the page's drag starts
    // and cleared before it ends, so the glide back after a drop is never skipped.
    property bool held: false

    x: view_x
    y: view_y
    width: view_w
    height: view_h

    // Tab reaches every tile but this computer's; Return or Space selects it, as a press does.
    activeFocusOnTab: !this_computer
    Keys.onReturnPressed: page.select_tile(tile_id)
    Keys.onEnterPressed: page.select_tile(tile_id)
    Keys.onSpacePressed: page.select_tile(tile_id)
    Accessible.role: this_computer ? Accessible.StaticText : Accessible.Button
    Accessible.name: model.name ?? ""
    Accessible.description: size_text
    Accessible.focusable: !this_computer
    Accessible.onPressAction: if (!this_computer) page.select_tile(tile_id)

    Behavior on view_x {
        enabled: !tile.held
        NumberAnimation { duration: 130; easing.type: Easing.Bezier; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1] }
    }
    Behavior on view_y {
        enabled: !tile.held
        NumberAnimation { duration: 130; easing.type: Easing.Bezier; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1] }
    }

    // The opacity group: plain opacity on a container, no layer (the software renderer).
    Item {
        objectName: "arrange_tile_group"
        anchors.fill: parent
        opacity: tile.connected || tile.this_computer ? 1.0 : 0.72

        Rectangle {
            objectName: "arrange_tile_body"
            anchors.fill: parent
            radius: tile.corner_radius
            border.width: tile.selected || tile.dragging ? 2 : 1
            border.color: tile.drop_blocked ? "#FF453A"
                        : tile.this_computer || tile.connected ? "#0A84FF"
                        : tile.colors.border
            color: tile.drop_blocked ? ArrangeText.faded("#FF453A", 0.55)
                 : tile.this_computer ? tile.colors.background
                 : tile.connected ? ArrangeText.faded("#0A84FF", tile.dragging ? 0.05 : 0.22)
                 : ArrangeText.faded(tile.colors.foreground, 0.82)

            Loader {
                objectName: "arrange_tile_inset_cell"
                anchors.fill: parent
                active: !tile.model.reachable && !tile.this_computer
                sourceComponent: ArrangeTileInset { radius: tile.corner_radius }
            }

            // Four rows that keep their places whether shown or not, centred as a block.
            Column {
                x: 6
                width: tile.view_w - 12
                y: (tile.view_h - height) / 2
                spacing: 2

                Item {
                    objectName: "arrange_tile_name_row"
                    width: parent.width
                    height: Math.max(7, name_text.implicitHeight)

                    Item {
                        visible: tile.wide
                        // Dot cell, 4 px, then the name, packed and centred in the row.
                        readonly property real name_width: Math.min(name_text.implicitWidth,
                                                                    Math.max(0, parent.width - 11))
                        x: (parent.width - (11 + name_width)) / 2
                        width: 11 + name_width
                        height: parent.height

                        Rectangle {
                            objectName: "arrange_tile_dot"
                            visible: !tile.this_computer
                            width: 7
                            height: 7
                            radius: 3.5
                            y: (parent.height - 7) / 2
                            color: tile.model.state === "connected" ? "#30D158"
                                 : tile.model.state === "offline" ? "#98989D"
                                 : "#FF9F0A"
                        }
                        Text {
                            id: name_text
                            objectName: "arrange_tile_name"
                            x: 11
                            width: parent.name_width
                            height: parent.height
                            text: tile.model.name
                            textFormat: Text.PlainText
                            font.pixelSize: 11
                            font.weight: 600
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                            elide: Text.ElideRight
                            wrapMode: Text.NoWrap
                            color: tile.name_color
                            // The tile itself is the button named by it.
                            Accessible.ignored: true
                        }
                    }
                }
                Item {
                    width: parent.width
                    height: small_name.implicitHeight

                    Text {
                        id: small_name
                        objectName: "arrange_tile_small_name"
                        visible: !tile.wide
                        width: parent.width
                        text: tile.model.name
                        textFormat: Text.PlainText
                        font.pixelSize: 9
                        horizontalAlignment: Text.AlignHCenter
                        elide: Text.ElideRight
                        wrapMode: Text.NoWrap
                        color: tile.name_color
                        // The tile itself is the button named by it.
                        Accessible.ignored: true
                    }
                }
                Item {
                    width: parent.width
                    height: size_line.implicitHeight

                    Text {
                        id: size_line
                        objectName: "arrange_tile_size"
                        textFormat: Text.PlainText
                        visible: tile.wide && tile.view_h > 52
                        width: parent.width
                        text: tile.size_text
                        font.pixelSize: 9
                        horizontalAlignment: Text.AlignHCenter
                        elide: Text.ElideRight
                        wrapMode: Text.NoWrap
                        // Full strength on the connected blue, where a faded one would not read.
                        color: tile.connected && !tile.this_computer ? tile.colors.card_text : tile.colors.card_muted
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
                Item {
                    width: parent.width
                    height: badge.implicitHeight

                    Text {
                        id: badge
                        objectName: "arrange_tile_badge"
                        textFormat: Text.PlainText
                        visible: tile.model.extending && tile.wide && tile.view_h > 68
                        width: parent.width
                        text: "extending"
                        font.pixelSize: 8
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.NoWrap
                        color: tile.colors.card_accent
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }
        }
    }

    Loader {
        objectName: "arrange_tile_highlight_cell"
        active: tile.this_computer && tile.page.dragging_id !== "" && tile.page.snap.edge !== ""
        sourceComponent: ArrangeTileHighlight {
            edge: tile.page.snap.edge
            span_from: tile.page.snap.span_from
            span_to: tile.page.snap.span_to
            tile_width: tile.view_w
            tile_height: tile.view_h
        }
    }

    FocusRing { colors: tile.colors; shown: tile.activeFocus }

    MouseArea {
        objectName: "arrange_tile_touch"
        anchors.fill: parent
        enabled: !tile.this_computer
        acceptedButtons: Qt.AllButtons
        cursorShape: Qt.OpenHandCursor
        property real press_x: 0
        property real press_y: 0

        onPressed: mouse => {
            press_x = mouse.x
            press_y = mouse.y
            tile.page.select_tile(tile.tile_id)
        }
        onPositionChanged: mouse => {
            const p = tile.page
            // The canvas point of the tile's corner that keeps the pressed point under the pointer.
            const x = p.view_pan_x + (tile.view_x + (mouse.x - press_x)) / p.view_zoom
            const y = p.view_pan_y + (tile.view_y + (mouse.y - press_y)) / p.view_zoom
            tile.held = true
            p.dragging_id = tile.tile_id
            p.update_snap(p.snap_tile(tile.tile_id, x, y))
        }
        onReleased: {
            const p = tile.page
            if (p.dragging_id !== tile.tile_id)
                return
            if (p.snap.fits)
                p.place_device(tile.tile_id, p.snap.x, p.snap.y)
            tile.held = false
            p.dragging_id = ""
        }
        // A cancelled sequence ends the drag without a drop; the tile glides back.
        onCanceled: {
            if (tile.page.dragging_id !== tile.tile_id)
                return
            tile.held = false
            tile.page.dragging_id = ""
        }
    }
}
