import QtQuick
import QtTest
import Tandemdesk

// What the arrangement page and card show: tile parts and colours, the highlight, the texts of
// the subtitle and the warning, the strip's chips, the selection card, and the preview card.
TestCase {
    id: test
    name: "ArrangeParts"
    width: 600
    height: 900
    when: windowShown
    // A TestCase is hidden by default, and a hidden item takes no pointer events.
    visible: true

    readonly property string self_id: "00000000-0000-5000-8000-000000000001"
    readonly property string peer_a: "00000000-0000-5000-8000-00000000000a"
    readonly property string peer_b: "00000000-0000-5000-8000-00000000000b"
    readonly property string peer_c: "00000000-0000-5000-8000-00000000000c"

    ThemePalette {
        id: light
        color_scheme: ThemePalette.Light
    }
    ThemePalette {
        id: dark
        color_scheme: ThemePalette.Dark
    }

    Component {
        id: page_component
        ArrangementPage {
            width: 560
            height: 700
            window_state: MainWindowState {}
            colors: light
        }
    }
    Component {
        id: card_component
        ArrangeLinkRow {
            width: 328
            window_state: MainWindowState {}
            colors: light
        }
    }

    function row(id, fields) {
        const r = {id: id, name: "Computer " + id.slice(-1), os: "Linux", state: "connected", x: 0, y: 0, w: 1920,
                   h: 1080, this_computer: id === self_id, reachable: true}
        for (const key in fields)
            r[key] = fields[key]
        return r
    }

    // A page at zoom 1 with its view's corner at canvas (−20, −20).
    function make(tiles) {
        const page = createTemporaryObject(page_component, test)
        verify(page !== null)
        harness.attach(page.window_state)
        harness.clear()
        harness.set_arrange_tiles(page.window_state, tiles)
        page.zoom = 1
        page.pan_x = -20
        page.pan_y = -20
        page.view_ready = true
        return page
    }
    function tile_of(page, i) {
        return findChild(page, "arrange_tiles").itemAt(i)
    }
    function part(item, name) {
        return findChild(item, name)
    }
    // Colour checks by channel: a faded colour is the colour with its alpha multiplied.
    function check_color(actual, hex, alpha, what) {
        const expected = typeof hex === "string" ? Qt.color(hex) : hex
        fuzzyCompare(actual.r, expected.r, 0.003, what + " red")
        fuzzyCompare(actual.g, expected.g, 0.003, what + " green")
        fuzzyCompare(actual.b, expected.b, 0.003, what + " blue")
        fuzzyCompare(actual.a, alpha, 0.006, what + " alpha")
    }

    // WCAG contrast of an opaque text colour over `fill` drawn on the opaque `under`.
    // 8 bits a channel, as the screen shows it.
    function over(top, under) {
        const mix = (t, u) => Math.round((t * top.a + u * (1 - top.a)) * 255) / 255
        return Qt.rgba(mix(top.r, under.r), mix(top.g, under.g), mix(top.b, under.b), 1)
    }
    function luminance(c) {
        const lin = v => v <= 0.04045 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4)
        return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b)
    }
    function contrast(text, fill, under) {
        const a = luminance(text), b = luminance(over(fill, under))
        return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)
    }

    function test_tile_parts_by_view_size_data() {
        return [
            {tag: "92 wide: small name only", w: 92, h: 100, name_row: false, small: true, size: false, badge: false},
            {tag: "93 wide, 52 high: the name row, no size", w: 93, h: 52, name_row: true, small: false, size: false,
             badge: false},
            {tag: "93 wide, 53 high: the size line", w: 93, h: 53, name_row: true, small: false, size: true,
             badge: false},
            {tag: "68 high: still no badge", w: 93, h: 68, name_row: true, small: false, size: true, badge: false},
            {tag: "69 high: the badge", w: 93, h: 69, name_row: true, small: false, size: true, badge: true},
            {tag: "92 wide and high: no badge", w: 92, h: 120, name_row: false, small: true, size: false,
             badge: false},
        ]
    }

    function test_tile_parts_by_view_size(data) {
        const page = make([row(self_id, {w: 100, h: 100}),
                           row(peer_a, {x: 100, w: data.w, h: data.h, extending: true, name: "Studio"})])
        const tile = tile_of(page, 1)
        compare([tile.width, tile.height], [data.w, data.h])
        const name = part(tile, "arrange_tile_name")
        compare(name.parent.visible, data.name_row)
        compare(part(tile, "arrange_tile_small_name").visible, data.small)
        compare(part(tile, "arrange_tile_size").visible, data.size)
        compare(part(tile, "arrange_tile_badge").visible, data.badge)
        compare(part(tile, "arrange_tile_badge").text, "extending")
        compare(part(tile, "arrange_tile_size").text, data.w + " × " + data.h)
    }

    function test_corner_radius_is_a_twelfth_of_the_width_within_4_to_10_data() {
        return [{tag: "40", w: 40, r: 4}, {tag: "48", w: 48, r: 4}, {tag: "60", w: 60, r: 5},
                {tag: "120", w: 120, r: 10}, {tag: "300", w: 300, r: 10}]
    }

    function test_corner_radius_is_a_twelfth_of_the_width_within_4_to_10(data) {
        const page = make([row(self_id, {w: data.w, h: 80, reachable: true}),
                           row(peer_a, {x: data.w, w: data.w, h: 80, reachable: false})])
        compare(part(tile_of(page, 0), "arrange_tile_body").radius, data.r)
        // The orange ring follows the body's corners.
        compare(part(tile_of(page, 1), "ArrangeTileInset").radius, data.r)
    }

    function test_colours_by_state_data() {
        const fg = light.foreground
        return [
            // The texts take the card's roles (the canvas is a card); on the connected blue the
            // size line is at full strength, as a faded one would not read there.
            {tag: "connected peer", fields: {state: "connected"}, opacity: 1, fill: ["#0A84FF", 0.78],
             border: ["#0A84FF", 1], name: "card_text", size: "card_text", dot: "#30D158", dot_shown: true},
            {tag: "connecting peer", fields: {state: "connecting"}, opacity: 0.72, fill: [fg, fg.a * 0.18],
             border: [light.border, light.border.a], name: "card_text", size: "card_muted", dot: "#FF9F0A",
             dot_shown: true},
            {tag: "offline peer", fields: {state: "offline"}, opacity: 0.72, fill: [fg, fg.a * 0.18],
             border: [light.border, light.border.a], name: "card_text", size: "card_muted", dot: "#98989D",
             dot_shown: true},
            {tag: "this computer", fields: {state: "connected", this_computer: true}, opacity: 1,
             fill: [light.background, 1], border: ["#0A84FF", 1], name: "card_text", size: "card_muted",
             dot: "#30D158", dot_shown: false},
        ]
    }

    function test_colours_by_state(data) {
        const own = !!data.fields.this_computer
        const fields = Object.assign({x: own ? 0 : 300, w: 200, h: 100, name: "Studio"}, data.fields)
        const page = make(own ? [row(self_id, fields)] : [row(self_id, {w: 300, h: 100}), row(peer_a, fields)])
        const shown = tile_of(page, own ? 0 : 1)
        compare(part(shown, "arrange_tile_group").opacity, data.opacity)
        const body = part(shown, "arrange_tile_body")
        check_color(body.color, data.fill[0], data.fill[1], "fill")
        check_color(body.border.color, data.border[0], data.border[1], "border")
        compare(body.border.width, 1)
        check_color(part(shown, "arrange_tile_name").color, light[data.name], 1, "name")
        check_color(part(shown, "arrange_tile_size").color, light[data.size], 1, "size line")
        // The name reads on the tile's own fill (the group's opacity aside) in both schemes.
        for (const colors of [light, dark]) {
            page.colors = colors
            const ratio = contrast(part(shown, "arrange_tile_name").color, body.color, colors.alternate_background)
            verify(ratio >= 4.5, (colors.dark_scheme ? "dark" : "light") + " name contrast " + ratio)
        }
        page.colors = light
        const dot = part(shown, "arrange_tile_dot")
        compare(dot.visible, data.dot_shown)
        check_color(dot.color, data.dot, 1, "dot")
        compare(part(shown, "arrange_tile_touch").enabled, !data.fields.this_computer)
        compare(part(shown, "ArrangeTileInset"), null)
        if (data.fields.this_computer)
            compare(part(shown, "arrange_tile_size").text, "This computer  ·  200 × 100")
    }

    function test_drag_and_blocked_drop_colours() {
        const page = make([row(self_id, {w: 300, h: 100}), row(peer_a, {x: 300, w: 200, h: 100})])
        const tile = tile_of(page, 1)
        const body = part(tile, "arrange_tile_body")
        page.selected_id = peer_a
        compare(body.border.width, 2)
        page.selected_id = ""
        page.snap = {edge: "", guide_x: 0, guide_y: 0, span_from: 0, span_to: 0, x: 300, y: 0, has_guide_x: false,
                     has_guide_y: false, fits: true}
        page.dragging_id = peer_a
        compare(body.border.width, 2)
        check_color(body.color, "#0A84FF", 0.95, "dragged fill")
        page.snap = Object.assign({}, page.snap, {fits: false})
        compare(tile.drop_blocked, true)
        check_color(body.color, "#FF453A", 0.45, "blocked fill")
        check_color(body.border.color, "#FF453A", 1, "blocked border")
    }

    function test_highlight_for_the_four_edges_data() {
        return [
            {tag: "left", edge: "left", x: 0, y: 25, w: 3, h: 50},
            {tag: "right", edge: "right", x: 297, y: 25, w: 3, h: 50},
            {tag: "top", edge: "top", x: 75, y: 0, w: 150, h: 3},
            {tag: "bottom", edge: "bottom", x: 75, y: 97, w: 150, h: 3},
        ]
    }

    function test_highlight_for_the_four_edges(data) {
        const page = make([row(self_id, {w: 300, h: 100}), row(peer_a, {x: 300, w: 200, h: 100})])
        const own = tile_of(page, 0)
        page.snap = {edge: data.edge, guide_x: 0, guide_y: 0, span_from: 0.25, span_to: 0.75, x: 300, y: 0,
                     has_guide_x: false, has_guide_y: false, fits: true}
        // Not before a drag, and never on the dragged peer.
        compare(part(own, "ArrangeTileHighlight"), null)
        page.dragging_id = peer_a
        wait(0)
        const bar = part(own, "ArrangeTileHighlight")
        verify(bar !== null)
        compare([bar.x, bar.y, bar.width, bar.height], [data.x, data.y, data.w, data.h])
        check_color(bar.color, "#30D158", 1, "bar")
        compare(part(tile_of(page, 1), "ArrangeTileHighlight"), null)
        page.snap = Object.assign({}, page.snap, {edge: ""})
        wait(0)
        compare(part(own, "ArrangeTileHighlight"), null)
    }

    function test_subtitle_and_warning_texts_data() {
        return [
            {tag: "0", n: 0, subtitle: "Drag your computers into the shape of your desk.", warning: null},
            {tag: "1", n: 1, subtitle: "Shared with 1 connected computer — arrange once, everywhere.",
             warning: "1 computer is placed where the cursor can't reach it — Auto-arrange fixes this."},
            {tag: "2", n: 2, subtitle: "Shared with 2 connected computers — arrange once, everywhere.",
             warning: "2 computers are placed where the cursor can't reach them — Auto-arrange fixes this."},
            {tag: "10", n: 10, subtitle: "Shared with 10 connected computers — arrange once, everywhere.",
             warning: "10 computers are placed where the cursor can't reach them — Auto-arrange fixes this."},
        ]
    }

    function test_subtitle_and_warning_texts(data) {
        const page = make([row(self_id)])
        page.window_state.arrangement.arrange_connected_count = data.n
        page.window_state.arrangement.arrange_unreachable_count = data.n
        compare(part(page, "arrange_subtitle").text, data.subtitle)
        const warning = part(page, "ArrangeUnreachableWarning")
        if (data.warning === null) {
            compare(warning, null)
            return
        }
        verify(warning !== null)
        const text = part(warning, "arrange_warning_text")
        compare(text.text, data.warning)
        compare(warning.height, 30)
        tryCompare(warning, "width", page.canvas_width)
        fuzzyCompare(text.x, (warning.width - text.width) / 2, 1e-9)
        // The band is the lock tint, and its text the warning role made for it.
        check_color(text.color, light.lock_warning, 1, "warning text")
        compare(warning.color, light.lock_background)
        const ratio = contrast(text.color, warning.color, light.background)
        verify(ratio >= 4.5, "warning contrast " + ratio + " " + text.color + " on " + warning.color)
    }

    function test_empty_text_only_without_tiles() {
        const page = make([])
        const empty = part(page, "ArrangeEmptyText")
        verify(empty !== null)
        compare(empty.text, "No computers to arrange yet.")
        const cell = part(page, "arrange_empty_cell")
        fuzzyCompare(cell.x + cell.width / 2, page.canvas_width / 2, 1e-9)
        harness.set_arrange_tiles(page.window_state, [row(self_id)])
        wait(0)
        compare(part(page, "ArrangeEmptyText"), null)
    }

    function test_chip_click_asks_for_the_origin() {
        const page = make([row(self_id)])
        compare(part(page, "ArrangeUnplacedStrip"), null)
        harness.set_arrange_unplaced(page.window_state, [row(peer_a, {name: "A very long computer name indeed"}),
                                                          row(peer_b, {name: "B"})])
        const strip = part(page, "ArrangeUnplacedStrip")
        verify(strip !== null)
        compare(part(strip, "arrange_unplaced_heading").text, "NOT ARRANGED — no edge leads to these")
        const chips = part(strip, "arrange_unplaced_chips")
        const first = chips.children[0]
        compare([first.width, first.height], [116, 34])
        const name = part(first, "arrange_chip_name")
        verify(name.truncated)
        const plus = part(first, "arrange_chip_plus")
        compare(plus.text, "+")
        verify(plus.mapToItem(first, plus.width, 0).x <= 116 - 8)
        mouseClick(chips.children[1])
        compare(harness.calls, [["place_device", peer_b, 0, 0]])
    }

    function test_selection_card_shows_the_selected_computer_and_its_buttons() {
        const page = make([row(self_id), row(peer_a, {x: 1920, os: "Windows", w: 2560, h: 1440, name: "Studio"}),
                           row(peer_b, {x: 5000, w: 1919.5, h: 1080, reachable: false, name: "Far"})])
        compare(part(page, "ArrangeSelectionCard"), null)
        page.selected_id = peer_a
        const card = part(page, "ArrangeSelectionCard")
        verify(card !== null)
        compare(card.height, 44)
        const cells = []
        const collect = node => {
            if (node.objectName === "ArrangeSelectionEdgeInfo")
                cells.push(node)
            for (let i = 0; i < node.children.length; ++i)
                collect(node.children[i])
        }
        collect(card)
        compare(cells.length, 3)
        compare(cells.map(c => c.shown), [false, true, false])
        // Only the selected cell is laid out: it takes all the width the buttons leave.
        const settings_button = part(card, "arrange_pointer_settings_button")
        // Only the selected cell takes width: all that the buttons leave.
        tryVerify(() => cells[0].width === 0 && cells[2].width === 0 && cells[1].width > 200
                        && Math.abs(cells[2].x + 8 - settings_button.x) < 1, 5000,
                  "cells " + cells.map(c => c.width) + ", buttons from " + settings_button.x)
        compare(part(cells[1], "arrange_info_name").text, "Studio")
        const line = part(cells[1], "arrange_info_line")
        compare(line.text, "Windows  ·  2560 × 1440")
        check_color(line.color, light.card_muted, 1, "muted line")

        page.selected_id = peer_b
        const far = part(cells[2], "arrange_info_line")
        compare(far.text, "Linux  ·  1920 × 1080  ·  unreachable — no path from this computer")
        check_color(far.color, light.card_warning, 1, "unreachable line")

        mouseClick(part(card, "arrange_pointer_settings_button"))
        compare(harness.calls, [["select_device", peer_b]])
        harness.clear()
        mouseClick(part(card, "arrange_remove_button"))
        compare(harness.calls, [["unplace_device", peer_b]])
        compare(page.selected_id, "")
        compare(part(page, "arrange_selection_cell").active, false)
    }

    function test_header_buttons() {
        const page = make([row(self_id)])
        mouseClick(part(page, "arrange_auto_button"))
        compare(harness.calls, [["auto_arrange"]])
        page.window_state.arrangement_open = true
        mouseClick(part(page, "arrange_done_button"))
        compare(page.window_state.arrangement_open, false)
        compare(part(page, "arrange_title").text, "Arrangement")
        compare(part(page, "arrange_zoom_out_button").text, "−")
    }

    // The card's miniature: two computers side by side in the narrowest card.
    function make_card(tiles, bounds) {
        const card = createTemporaryObject(card_component, test)
        verify(card !== null)
        harness.attach(card.window_state)
        harness.set_arrange_tiles(card.window_state, tiles)
        const s = card.window_state
        s.arrangement.arrange_bounds_x = bounds[0]
        s.arrangement.arrange_bounds_y = bounds[1]
        s.arrangement.arrange_bounds_w = bounds[2]
        s.arrangement.arrange_bounds_h = bounds[3]
        return card
    }

    function test_card_preview_geometry_and_colours() {
        const card = make_card([row(self_id, {name: "Desk"}), row(peer_a, {x: 1920, name: "A"}),
                                row(peer_b, {x: 0, y: 1080, w: 10, h: 10, state: "connecting"})],
                               [0, 0, 3840, 1080])
        compare(card.height, 128)
        compare(card.preview_scale, 0.078125)
        const tiles = findChild(card, "arrange_preview_tiles")
        const own = tiles.itemAt(0)
        compare([own.x, own.y, own.width, own.height], [14, 15.8125, 150, 84.375])
        compare(tiles.itemAt(1).x, 164)
        check_color(own.color, light.background, 1, "own fill")
        check_color(own.border.color, "#0A84FF", 1, "own border")
        check_color(tiles.itemAt(1).color, "#0A84FF", 0.7, "connected fill")
        check_color(part(tiles.itemAt(1), "arrange_preview_name").color, light.card_text, 1, "connected name")
        verify(contrast(light.card_text, tiles.itemAt(1).color, light.alternate_background) >= 4.5)
        check_color(tiles.itemAt(2).color, light.foreground, light.foreground.a * 0.18, "connecting fill")
        check_color(tiles.itemAt(2).border.color, light.border, light.border.a, "connecting border")
        compare(part(own, "arrange_preview_name").width, 150 - 4)
        compare(own.radius, 4)
    }

    function test_card_hint_and_click() {
        const card = make_card([row(self_id), row(peer_a, {x: 1920})], [0, 0, 3840, 1080])
        const hint = part(card, "arrange_card_hint")
        compare(hint.text, "Arrange your computers")
        check_color(hint.color, light.card_muted, 1, "hint")
        card.window_state.arrangement.arrange_unreachable_count = 1
        compare(hint.text, "Some computers are unreachable — open Arrange")
        check_color(hint.color, light.card_warning, 1, "warning hint")
        compare(hint.x, 12)
        compare(hint.y + hint.height, 122)
        const link = part(card, "arrange_card_link")
        compare(link.text, "Arrange ›")
        compare(link.x + link.width, card.width - 12)
        // A click on a tile opens the page like one on the link.
        mouseClick(findChild(card, "arrange_preview_tiles").itemAt(0))
        compare(card.window_state.arrangement_open, true)
    }

    function test_card_with_zero_sized_bounds_keeps_a_finite_scale() {
        const card = make_card([row(self_id, {w: 0, h: 0}), row(peer_a, {w: 0, h: 0})], [0, 0, 0, 0])
        verify(isFinite(card.preview_scale))
        compare(card.preview_scale, 94)
        const tile = findChild(card, "arrange_preview_tiles").itemAt(0)
        verify(isFinite(tile.x) && isFinite(tile.y))
    }
}
