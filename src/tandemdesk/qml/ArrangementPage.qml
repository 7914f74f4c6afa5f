import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion
import Tandemdesk

// The arrangement page: the placed computers as tiles on a zoomable, pannable canvas, with the
// warning, the strip of unplaced computers and the selected tile's card below it.
//
// The view, the selection and the drag live here and nowhere else, so each opening starts
// fitted and empty-handed. Everything drawn goes through view_zoom and view_pan_*, which follow
// the fitted view until the first zoom or pan.
Item {
    id: page
    objectName: "ArrangementPage"

    required property MainWindowState window_state
    required property ThemePalette colors
    // What the children are given as their `page`: inside them the name `page` is their own.
    readonly property Item root_page: page

    readonly property real min_zoom: 0.008
    readonly property real max_zoom: 1.2

    // The arrangement, zero when the window state is gone.
    readonly property real bounds_x: window_state ? window_state.arrangement.arrange_bounds_x : 0
    readonly property real bounds_y: window_state ? window_state.arrangement.arrange_bounds_y : 0
    readonly property real bounds_w: window_state ? window_state.arrangement.arrange_bounds_w : 0
    readonly property real bounds_h: window_state ? window_state.arrangement.arrange_bounds_h : 0
    readonly property int unreachable_count: window_state ? window_state.arrangement.arrange_unreachable_count : 0
    readonly property int connected_count: window_state ? window_state.arrangement.arrange_connected_count : 0
    readonly property int tile_count: window_state ? window_state.arrangement.arrange_tiles.count : 0
    readonly property int unplaced_count: window_state ? window_state.arrangement.arrange_unplaced.count : 0

    // Live view: view pixels per canvas unit, and the canvas point at the view's top-left.
    property real zoom: 0.06
    property real pan_x: 0
    property real pan_y: 0
    property bool view_ready: false

    readonly property real fit_width: bounds_w + 2 * (window_state ? window_state.arrangement.arrange_max_tile_w : 0)
    readonly property real fit_height: bounds_h + 2 * (window_state ? window_state.arrangement.arrange_max_tile_h : 0)
    readonly property real canvas_width: width - 28
    readonly property real canvas_height: canvas.height
    // A 24 px margin on each side; the largest tile's room beside the box to drag into.
    readonly property real fit_zoom: fit_height > 0 && fit_width > 0 && canvas_height > 48 && canvas_width > 48
                                     ? clamp_zoom(Math.min((canvas_width - 48) / fit_width,
                                                           (canvas_height - 48) / fit_height))
                                     : 0.06
    readonly property real fit_pan_x: bounds_x + bounds_w / 2 - canvas_width / (2 * fit_zoom)
    readonly property real fit_pan_y: bounds_y + bounds_h / 2 - canvas_height / (2 * fit_zoom)

    readonly property real view_zoom: view_ready ? zoom : fit_zoom
    readonly property real view_pan_x: view_ready ? pan_x : fit_pan_x
    readonly property real view_pan_y: view_ready ? pan_y : fit_pan_y

    property real drag_start_pan_x: 0
    property real drag_start_pan_y: 0
    property string dragging_id: ""
    property string selected_id: ""
    // The latest answer of snap_tile in this drag; kept after the drop.
    property var snap: default_snap()

    readonly property string subtitle: connected_count === 0 ? "Drag your computers into the shape of your desk."
                                     : connected_count === 1
                                       ? "Shared with 1 connected computer — arrange once, everywhere."
                                       : "Shared with " + connected_count
                                         + " connected computers — arrange once, everywhere."

    function clamp_zoom(z) {
        return Math.max(min_zoom, Math.min(max_zoom, z))
    }
    function arrange_to_view_x(x) {
        return (x - view_pan_x) * view_zoom
    }
    function arrange_to_view_y(y) {
        return (y - view_pan_y) * view_zoom
    }
    function arrange_scale(length) {
        return length * view_zoom
    }
    // The first zoom or pan starts from the view on screen.
    function arrange_ensure_view() {
        if (view_ready)
            return
        zoom = fit_zoom
        pan_x = fit_pan_x
        pan_y = fit_pan_y
        view_ready = true
    }
    // Keeps the canvas point at the centre of the canvas area where it is.
    function arrange_zoom_by(factor) {
        arrange_ensure_view()
        const z = zoom
        const next = clamp_zoom(z * factor)
        pan_x = pan_x + (canvas_width / 2) * (1 / z - 1 / next)
        pan_y = pan_y + (canvas_height / 2) * (1 / z - 1 / next)
        zoom = next
    }
    // The grid's first line: the remainder as C's fmod gives it, moved into 0..spacing.
    function grid_offset(pan, spacing) {
        const o = (-pan * view_zoom) % spacing
        return o < 0 ? o + spacing : o
    }

    function default_snap() {
        return {edge: "", guide_x: 0, guide_y: 0, span_from: 0, span_to: 0, x: 0, y: 0, has_guide_x: false,
                has_guide_y: false, fits: false}
    }
    function snap_tile(id, x, y) {
        if (!window_state)
            return default_snap()
        const r = window_state.arrangement.snap_tile(id, x, y)
        return {edge: r.edge, guide_x: r.guide_x, guide_y: r.guide_y, span_from: r.span_from, span_to: r.span_to,
                x: r.x, y: r.y, has_guide_x: r.has_guide_x, has_guide_y: r.has_guide_y, fits: r.fits}
    }
    function same_snap(a, b) {
        return a.edge === b.edge && a.guide_x === b.guide_x && a.guide_y === b.guide_y && a.span_from === b.span_from
               && a.span_to === b.span_to && a.x === b.x && a.y === b.y && a.has_guide_x === b.has_guide_x
               && a.has_guide_y === b.has_guide_y && a.fits === b.fits
    }
    // Written only on a change, so the guides, the highlight and the tile recompute only then.
    function update_snap(r) {
        if (!same_snap(r, snap))
            snap = r
    }

    // The view is pinned first: the selection card that comes up takes height from the canvas,
    // and a fitted view would refit under the pointer.
    function select_tile(id) {
        arrange_ensure_view()
        selected_id = id
    }
    function place_device(id, x, y) {
        if (window_state)
            window_state.arrangement.place_device(id, x, y)
    }
    function unplace_device(id) {
        if (window_state)
            window_state.arrangement.unplace_device(id)
    }
    function select_device(id) {
        if (window_state)
            window_state.devices.select_device(id)
    }
    function auto_arrange() {
        if (window_state)
            window_state.arrangement.auto_arrange()
    }
    function close_arrangement() {
        if (window_state)
            window_state.arrangement_open = false
    }

    // A dragged computer whose row left (it went offline) would leave the guides and the bar
    // standing until the next drag.
    function drop_stale_drag() {
        if (dragging_id === "" || !window_state)
            return
        const tiles = window_state.arrangement.arrange_tiles
        for (let i = 0; i < tiles.count; ++i) {
            if (tiles.get(i).id === dragging_id)
                return
        }
        dragging_id = ""
    }
    Connections {
        target: page.window_state ? page.window_state.arrangement.arrange_tiles : null
        function onRowsRemoved() { page.drop_stale_drag() }
        function onModelReset() { page.drop_stale_drag() }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 14
        spacing: 10

        RowLayout {
            objectName: "arrange_header"
            spacing: 8
            Layout.fillWidth: true
            // Its cells fill its height; it must not take the canvas's share of the column.
            Layout.fillHeight: false

            ColumnLayout {
                spacing: 1
                Layout.fillWidth: true
                Layout.fillHeight: true

                Text {
                    objectName: "arrange_title"
                    textFormat: Text.PlainText
                    text: "Arrangement"
                    font.pixelSize: 17
                    font.weight: 700
                    color: page.colors.page_text
                    // Gives way to the buttons in a narrow window, so "Done" stays inside.
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                    Layout.minimumWidth: 0
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    objectName: "arrange_subtitle"
                    textFormat: Text.PlainText
                    text: page.subtitle
                    font.pixelSize: 11
                    color: page.colors.page_muted
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                    // Elided, not pushing the buttons or the page wider.
                    Layout.minimumWidth: 0
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
            Button {
                objectName: "arrange_auto_button"
                text: "Auto-arrange"
                Layout.minimumWidth: 32
                // Sized by its label: the style's 80 px minimum would push the page out of a
                // narrow window.
                Layout.preferredWidth: Math.max(32, implicitContentWidth + leftPadding + rightPadding)
                Layout.fillHeight: true
                Accessible.name: text
                Accessible.onPressAction: clicked()
                onClicked: page.auto_arrange()
            }
            Button {
                objectName: "arrange_fit_button"
                text: "Fit"
                Layout.minimumWidth: 32
                // Sized by its label: the style's 80 px minimum would push the page out of a
                // narrow window.
                Layout.preferredWidth: Math.max(32, implicitContentWidth + leftPadding + rightPadding)
                Layout.fillHeight: true
                Accessible.name: text
                Accessible.onPressAction: clicked()
                onClicked: page.view_ready = false
            }
            Button {
                objectName: "arrange_zoom_out_button"
                text: "−"
                Layout.minimumWidth: 32
                // Sized by its label: the style's 80 px minimum would push the page out of a
                // narrow window.
                Layout.preferredWidth: Math.max(32, implicitContentWidth + leftPadding + rightPadding)
                Layout.fillHeight: true
                Accessible.name: text
                Accessible.onPressAction: clicked()
                onClicked: page.arrange_zoom_by(0.8)
            }
            Button {
                objectName: "arrange_zoom_in_button"
                text: "+"
                Layout.minimumWidth: 32
                // Sized by its label: the style's 80 px minimum would push the page out of a
                // narrow window.
                Layout.preferredWidth: Math.max(32, implicitContentWidth + leftPadding + rightPadding)
                Layout.fillHeight: true
                Accessible.name: text
                Accessible.onPressAction: clicked()
                onClicked: page.arrange_zoom_by(1.25)
            }
            Button {
                objectName: "arrange_done_button"
                text: "Done"
                highlighted: true
                Layout.minimumWidth: 32
                // Sized by its label: the style's 80 px minimum would push the page out of a
                // narrow window.
                Layout.preferredWidth: Math.max(32, implicitContentWidth + leftPadding + rightPadding)
                Layout.fillHeight: true
                Accessible.name: text
                Accessible.onPressAction: clicked()
                onClicked: page.close_arrangement()
            }
        }

        Item {
            id: canvas
            objectName: "arrange_canvas"
            clip: true
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 0
            Layout.preferredHeight: 0

            Rectangle {
                anchors.fill: parent
                radius: 12
                color: page.colors.alternate_background
            }

            readonly property real grid_spacing: Math.max(14, page.arrange_scale(480))
            Repeater {
                objectName: "arrange_grid_v"
                model: 40
                delegate: Rectangle {
                    objectName: "ArrangeGridLineV"
                    required property int index
                    x: index * canvas.grid_spacing + page.grid_offset(page.view_pan_x, canvas.grid_spacing)
                    y: 0
                    width: 1
                    height: page.canvas_height
                    color: ArrangeText.faded(page.colors.foreground, 0.94)
                }
            }
            Repeater {
                objectName: "arrange_grid_h"
                model: 40
                delegate: Rectangle {
                    objectName: "ArrangeGridLineH"
                    required property int index
                    x: 0
                    y: index * canvas.grid_spacing + page.grid_offset(page.view_pan_y, canvas.grid_spacing)
                    width: page.canvas_width
                    height: 1
                    color: ArrangeText.faded(page.colors.foreground, 0.94)
                }
            }

            // Below the tiles, so that they get presses first; the wheel works over them too.
            MouseArea {
                id: canvas_touch
                objectName: "arrange_canvas_touch"
                anchors.fill: parent
                acceptedButtons: Qt.AllButtons
                property real press_x: 0
                property real press_y: 0
                onPressed: mouse => {
                    press_x = mouse.x
                    press_y = mouse.y
                    page.drag_start_pan_x = page.view_pan_x
                    page.drag_start_pan_y = page.view_pan_y
                }
                onPositionChanged: mouse => {
                    page.arrange_ensure_view()
                    page.pan_x = page.drag_start_pan_x - (mouse.x - press_x) / page.view_zoom
                    page.pan_y = page.drag_start_pan_y - (mouse.y - press_y) / page.view_zoom
                }
                // A NaN delta is not above 0: it zooms out, as 0 does.
                onWheel: wheel => {
                    page.arrange_zoom_by(wheel.angleDelta.y > 0 ? 1.1 : 1 / 1.1)
                    wheel.accepted = true
                }
            }

            Loader {
                objectName: "arrange_empty_cell"
                active: page.tile_count === 0
                x: (page.canvas_width - width) / 2
                y: (page.canvas_height - height) / 2
                sourceComponent: Text {
                    objectName: "ArrangeEmptyText"
                    text: "No computers to arrange yet."
                    font.pixelSize: 12
                    wrapMode: Text.NoWrap
                    color: page.colors.card_muted
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
            Loader {
                objectName: "arrange_guide_v_cell"
                active: page.dragging_id !== "" && page.snap.has_guide_x
                x: page.arrange_to_view_x(page.snap.guide_x)
                y: 0
                sourceComponent: Rectangle {
                    objectName: "ArrangeGuideLineV"
                    width: 1
                    height: page.canvas_height
                    color: "#0A84FF"
                }
            }
            Loader {
                objectName: "arrange_guide_h_cell"
                active: page.dragging_id !== "" && page.snap.has_guide_y
                x: 0
                y: page.arrange_to_view_y(page.snap.guide_y)
                sourceComponent: Rectangle {
                    objectName: "ArrangeGuideLineH"
                    width: page.canvas_width
                    height: 1
                    color: "#0A84FF"
                }
            }

            Repeater {
                objectName: "arrange_tiles"
                model: page.window_state ? page.window_state.arrangement.arrange_tiles : null
                delegate: ArrangeTile {
                    page: root_page
                    colors: page.colors
                }
            }

            // Rounds the canvas without a shader: a frame in the page's colour whose inner edge
            // is the canvas's rounded outline, drawn over everything in the corners.
            Rectangle {
                objectName: "arrange_canvas_corners"
                x: -12
                y: -12
                width: canvas.width + 24
                height: canvas.height + 24
                radius: 24
                color: "transparent"
                border.width: 12
                border.color: page.colors.background
            }
        }

        Cell {
            objectName: "arrange_warning_cell"
            when: page.unreachable_count > 0
            sourceComponent: ArrangeUnreachableWarning { page: root_page }
        }
        Cell {
            objectName: "arrange_unplaced_cell"
            when: page.unplaced_count > 0
            sourceComponent: ArrangeUnplacedStrip { page: root_page }
        }
        Cell {
            objectName: "arrange_selection_cell"
            when: page.selected_id !== ""
            sourceComponent: ArrangeSelectionCard { page: root_page }
        }
    }
}
