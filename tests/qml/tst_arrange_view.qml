import QtQuick
import QtTest
import Tandemdesk

// The arrangement page's view: the fitted view, zooming and panning, the grid, and the pointer
// on tiles (select, drag with snapping, drop, cancel) against a fake snap_tile.
TestCase {
    id: test
    name: "ArrangeView"
    width: 600
    height: 900
    when: windowShown
    // A TestCase is hidden by default, and a hidden item takes no pointer events.
    visible: true

    readonly property string self_id: "00000000-0000-5000-8000-000000000001"
    readonly property string peer_a: "00000000-0000-5000-8000-00000000000a"
    readonly property string peer_b: "00000000-0000-5000-8000-00000000000b"

    Component {
        id: page_component
        ArrangementPage {
            window_state: MainWindowState {}
            colors: ThemePalette { color_scheme: ThemePalette.Light }
        }
    }

    Component {
        id: main_component
        Main {}
    }

    function row(id, fields) {
        const r = {id: id, name: "Computer " + id.slice(-1), os: "Linux", state: "connected", x: 0, y: 0, w: 1920,
                   h: 1080, this_computer: id === self_id, reachable: true}
        for (const key in fields)
            r[key] = fields[key]
        return r
    }

    // A page whose canvas is `canvas_w` × `canvas_h` view pixels.
    function make(tiles, canvas_w, canvas_h) {
        const page = createTemporaryObject(page_component, test, {width: (canvas_w || 532) + 28, height: 600})
        verify(page !== null)
        harness.attach(page.window_state)
        harness.clear()
        harness.set_arrange_tiles(page.window_state, tiles || [])
        set_bounds(page)
        tryVerify(() => page.canvas_height > 0)
        page.height += (canvas_h || 400) - page.canvas_height
        tryCompare(page, "canvas_height", canvas_h || 400)
        return page
    }

    // The shell's derived properties, as it computes them from the rows.
    function set_bounds(page) {
        const model = page.window_state.arrangement.arrange_tiles
        let left = Infinity, top = Infinity, right = -Infinity, bottom = -Infinity, mw = 0, mh = 0
        for (let i = 0; i < model.count; ++i) {
            const t = model.get(i)
            left = Math.min(left, t.x)
            top = Math.min(top, t.y)
            right = Math.max(right, t.x + t.w)
            bottom = Math.max(bottom, t.y + t.h)
            mw = Math.max(mw, t.w)
            mh = Math.max(mh, t.h)
        }
        const s = page.window_state
        s.arrangement.arrange_bounds_x = model.count ? left : 0
        s.arrangement.arrange_bounds_y = model.count ? top : 0
        s.arrangement.arrange_bounds_w = model.count ? right - left : 0
        s.arrangement.arrange_bounds_h = model.count ? bottom - top : 0
        s.arrangement.arrange_max_tile_w = mw
        s.arrangement.arrange_max_tile_h = mh
    }

    function canvas_of(page) {
        return findChild(page, "arrange_canvas")
    }
    function tile_of(page, i) {
        return findChild(page, "arrange_tiles").itemAt(i)
    }
    function button(page, name) {
        return findChild(page, name)
    }
    // The canvas point shown at the middle of the canvas area.
    function centre_point(page) {
        return [page.view_pan_x + page.canvas_width / 2 / page.view_zoom,
                page.view_pan_y + page.canvas_height / 2 / page.view_zoom]
    }

    function test_fit_zoom_data() {
        return [
            {tag: "empty arrangement", tiles: [], cw: 532, ch: 400, zoom: 0.06},
            {tag: "canvas 48 wide", tiles: [row(self_id)], cw: 48, ch: 400, zoom: 0.06},
            {tag: "canvas 48 high", tiles: [row(self_id)], cw: 532, ch: 48, zoom: 0.06},
            {tag: "one 1920 x 1080 in 532 x 400", tiles: [row(self_id)], cw: 532, ch: 400, zoom: 484 / 5760},
            {tag: "a tiny one stops at 1.2", tiles: [row(self_id, {w: 10, h: 10})], cw: 532, ch: 400, zoom: 1.2},
            {tag: "a huge one stops at 0.008", tiles: [row(self_id, {w: 1e7, h: 1e7})], cw: 532, ch: 400,
             zoom: 0.008},
        ]
    }

    function test_fit_zoom(data) {
        const page = make(data.tiles, data.cw, data.ch)
        fuzzyCompare(page.fit_zoom, data.zoom, 1e-9)
        compare(page.view_zoom, page.fit_zoom)
        compare(page.view_ready, false)
        // The bounding box's centre (the origin when empty) lies at the canvas centre.
        const centre = centre_point(page)
        fuzzyCompare(centre[0], page.bounds_x + page.bounds_w / 2, 1e-6)
        fuzzyCompare(centre[1], page.bounds_y + page.bounds_h / 2, 1e-6)
    }

    function test_one_computer_fits_at_four_places() {
        const page = make([row(self_id)], 532, 400)
        // min(484 / 5760, 352 / 3240): the width decides.
        compare(page.fit_zoom.toFixed(4), "0.0840")
        compare(page.fit_width, 5760)
        compare(page.fit_height, 3240)
        // The tile glides to its fitted place.
        const tile = tile_of(page, 0)
        tryVerify(() => Math.abs(tile.x + tile.width / 2 - 266) < 1e-6 && Math.abs(tile.y + tile.height / 2 - 200) < 1e-6)
    }

    function test_zoom_buttons_keep_the_centre_and_stop_at_the_limits() {
        const page = make([row(self_id), row(peer_a, {x: 1920})])
        const before = centre_point(page)
        mouseClick(button(page, "arrange_zoom_in_button"))
        compare(page.view_ready, true)
        fuzzyCompare(page.zoom, page.fit_zoom * 1.25, 1e-12)
        const after = centre_point(page)
        fuzzyCompare(after[0], before[0], 1e-6)
        fuzzyCompare(after[1], before[1], 1e-6)

        page.zoom = 1.0
        mouseClick(button(page, "arrange_zoom_in_button"))
        compare(page.zoom, 1.2)
        const pan = [page.pan_x, page.pan_y]
        mouseClick(button(page, "arrange_zoom_in_button"))
        compare(page.zoom, 1.2)
        compare([page.pan_x, page.pan_y], pan)

        for (let i = 0; i < 40; ++i)
            mouseClick(button(page, "arrange_zoom_out_button"))
        compare(page.zoom, 0.008)
    }

    function test_wheel_zooms_by_the_sign_of_its_vertical_delta_data() {
        return [
            {tag: "up", dx: 0, dy: 120, factor: 1.1},
            {tag: "down", dx: 0, dy: -120, factor: 1 / 1.1},
            {tag: "horizontal only", dx: 120, dy: 0, factor: 1 / 1.1},
        ]
    }

    function test_wheel_zooms_by_the_sign_of_its_vertical_delta(data) {
        const page = make([row(self_id), row(peer_a, {x: 1920})])
        const start = page.fit_zoom
        // Over a tile too: tiles leave the wheel to the canvas.
        const tile = tile_of(page, 1)
        mouseWheel(tile, tile.width / 2, tile.height / 2, data.dx, data.dy)
        fuzzyCompare(page.zoom, start * data.factor, 1e-12)
        mouseWheel(canvas_of(page), 5, 5, data.dx, data.dy)
        fuzzyCompare(page.zoom, start * data.factor * data.factor, 1e-12)
    }

    function test_pan_after_fit_starts_from_the_fitted_view() {
        const page = make([row(self_id), row(peer_a, {x: 1920})])
        const canvas = canvas_of(page)
        // Zoom and pan away, then "Fit": the fitted view is back at once.
        mouseClick(button(page, "arrange_zoom_in_button"))
        mouseDrag(canvas, 20, 20, 100, 30)
        verify(page.pan_x !== page.fit_pan_x)
        mouseClick(button(page, "arrange_fit_button"))
        compare(page.view_ready, false)
        compare(page.view_pan_x, page.fit_pan_x)

        const fit = [page.fit_pan_x, page.fit_pan_y, page.fit_zoom]
        mousePress(canvas, 20, 20)
        mouseMove(canvas, 20, 20, -1, Qt.LeftButton)
        compare([page.pan_x, page.pan_y, page.zoom], fit)
        mouseMove(canvas, 60, 10, -1, Qt.LeftButton)
        fuzzyCompare(page.pan_x, fit[0] - 40 / fit[2], 1e-9)
        fuzzyCompare(page.pan_y, fit[1] + 10 / fit[2], 1e-9)
        mouseRelease(canvas, 60, 10)
    }

    function test_grid_offset_follows_fmod_data() {
        return [
            // Spacing 480 × 0.1 = 48; the remainder takes the dividend's sign, then moves into 0..48.
            {tag: "pan right", zoom: 0.1, pan: 100, spacing: 48, offset: 38},
            {tag: "pan left", zoom: 0.1, pan: -100, spacing: 48, offset: 10},
            {tag: "whole spacings", zoom: 0.1, pan: 960, spacing: 48, offset: 0},
            {tag: "spacing floor 14", zoom: 0.01, pan: 100, spacing: 14, offset: 13},
        ]
    }

    function test_grid_offset_follows_fmod(data) {
        const page = make([row(self_id)])
        page.zoom = data.zoom
        page.pan_x = data.pan
        page.pan_y = -data.pan
        page.view_ready = true
        const v = findChild(page, "arrange_grid_v")
        const h = findChild(page, "arrange_grid_h")
        compare(v.count, 40)
        compare(h.count, 40)
        fuzzyCompare(v.itemAt(0).x, data.offset, 1e-9)
        fuzzyCompare(v.itemAt(39).x, 39 * data.spacing + data.offset, 1e-9)
        // The other axis panned the other way.
        fuzzyCompare(h.itemAt(0).y, (data.spacing - data.offset) % data.spacing, 1e-9)
        compare([v.itemAt(0).width, v.itemAt(0).height], [1, page.canvas_height])
        compare([h.itemAt(0).width, h.itemAt(0).height], [page.canvas_width, 1])
    }

    // A page at zoom 1 with this computer at the origin and peer A to its right.
    function make_drag_page() {
        const page = make([row(self_id, {w: 200, h: 100}), row(peer_a, {x: 200, w: 150, h: 100})], 532, 400)
        page.zoom = 1
        page.pan_x = -50
        page.pan_y = -50
        page.view_ready = true
        // The tiles glide from the fitted view to this one first.
        tryCompare(tile_of(page, 1), "x", 250)
        tryCompare(tile_of(page, 1), "y", 50)
        tryCompare(tile_of(page, 0), "x", 50)
        return page
    }

    function test_press_and_release_selects_and_sends_nothing() {
        const page = make_drag_page()
        const canvas = canvas_of(page)
        mousePress(canvas, 300, 100)
        compare(page.selected_id, peer_a)
        mouseRelease(canvas, 300, 100)
        compare(page.dragging_id, "")
        compare(harness.calls, [])
        verify(findChild(page, "ArrangeSelectionCard") !== null)
        // A press on the empty canvas keeps the selection.
        mouseClick(canvas, 500, 350)
        compare(page.selected_id, peer_a)
    }

    function test_drag_proposes_the_corner_under_the_pointer_and_drops_the_snapped_place() {
        const page = make_drag_page()
        harness.set_snap_answer(page.window_state, {echo: true, shift_x: 3, fits: true, has_guide_x: true,
                                                    guide_x: 200, edge: "right", span_from: 0, span_to: 1})
        const canvas = canvas_of(page)
        const tile = tile_of(page, 1)
        // The tile's corner is at view (250, 50); it is pressed 50 px right of it.
        mousePress(canvas, 300, 80)
        mouseMove(canvas, 320, 90, -1, Qt.LeftButton)
        compare(page.dragging_id, peer_a)
        compare(harness.calls, [["snap_tile", peer_a, 220, 10]])
        // Drawn at the snapped place, without a glide.
        compare(tile.x, 223 + 50)
        compare(tile.y, 10 + 50)
        verify(findChild(page, "ArrangeGuideLineV") !== null)
        compare(findChild(page, "ArrangeGuideLineH"), null)
        compare(findChild(page, "arrange_guide_v_cell").x, 250)

        mouseMove(canvas, 330, 90, -1, Qt.LeftButton)
        compare(harness.calls[1], ["snap_tile", peer_a, 230, 10])
        mouseRelease(canvas, 330, 90)
        compare(harness.calls[2], ["place_device", peer_a, 233, 10])
        compare(page.dragging_id, "")
        wait(0)
        compare(findChild(page, "ArrangeGuideLineV"), null)
        // Back to the stored place until the core's answer arrives, gliding there.
        verify(tile.x !== 250)
        tryCompare(tile, "x", 250)
    }

    function test_blocked_drop_sends_nothing_and_glides_back() {
        const page = make_drag_page()
        harness.set_snap_answer(page.window_state, {x: 150, y: 0, fits: false})
        const canvas = canvas_of(page)
        const tile = tile_of(page, 1)
        mousePress(canvas, 300, 80)
        mouseMove(canvas, 250, 80, -1, Qt.LeftButton)
        compare(tile.drop_blocked, true)
        compare(tile.x, 200)
        mouseRelease(canvas, 250, 80)
        compare(harness.calls.filter(c => c[0] === "place_device"), [])
        compare(tile.drop_blocked, false)
        tryCompare(tile, "x", 250)
    }

    function test_snap_is_written_only_when_the_answer_changes() {
        const page = make_drag_page()
        harness.set_snap_answer(page.window_state, {x: 210, y: 0, fits: true, edge: "right", span_to: 1})
        const canvas = canvas_of(page)
        let writes = 0
        page.snapChanged.connect(() => ++writes)
        mousePress(canvas, 300, 80)
        mouseMove(canvas, 310, 80, -1, Qt.LeftButton)
        mouseMove(canvas, 320, 80, -1, Qt.LeftButton)
        mouseMove(canvas, 330, 80, -1, Qt.LeftButton)
        compare(harness.calls.length, 3)
        compare(writes, 1)
        // One field differs: written again.
        harness.set_snap_answer(page.window_state, {x: 210, y: 0, fits: true, edge: "right", span_to: 0.5})
        mouseMove(canvas, 340, 80, -1, Qt.LeftButton)
        compare(writes, 2)
        mouseRelease(canvas, 340, 80)
    }

    function test_this_computers_tile_pans_instead_of_dragging() {
        const page = make_drag_page()
        const canvas = canvas_of(page)
        mousePress(canvas, 100, 100)
        mouseMove(canvas, 130, 100, -1, Qt.LeftButton)
        mouseRelease(canvas, 130, 100)
        compare(page.selected_id, "")
        compare(page.dragging_id, "")
        compare(page.pan_x, -80)
        compare(harness.calls, [])
    }

    function test_a_dragged_row_that_leaves_ends_the_drag() {
        const page = make_drag_page()
        harness.set_snap_answer(page.window_state, {echo: true, fits: true, has_guide_x: true, has_guide_y: true,
                                                    edge: "right", span_to: 1})
        const canvas = canvas_of(page)
        mousePress(canvas, 300, 80)
        mouseMove(canvas, 320, 80, -1, Qt.LeftButton)
        verify(findChild(page, "ArrangeTileHighlight") !== null)
        // Peer A went offline: its row is gone from the tiles.
        harness.set_arrange_tiles(page.window_state, [row(self_id, {w: 200, h: 100})])
        compare(page.dragging_id, "")
        wait(0)
        compare(findChild(page, "ArrangeGuideLineV"), null)
        compare(findChild(page, "ArrangeGuideLineH"), null)
        compare(findChild(page, "ArrangeTileHighlight"), null)
        mouseRelease(canvas, 320, 80)
        compare(harness.calls.filter(c => c[0] === "place_device"), [])
    }

    function test_a_cancelled_drag_ends_without_a_drop() {
        const page = make_drag_page()
        harness.set_snap_answer(page.window_state, {echo: true, fits: true, has_guide_x: true})
        const canvas = canvas_of(page)
        const tile = tile_of(page, 1)
        mousePress(canvas, 300, 80)
        mouseMove(canvas, 340, 80, -1, Qt.LeftButton)
        compare(tile.x, 290)
        // Hiding a pressed area takes the grab away: Qt cancels the sequence.
        const touch = findChild(tile, "arrange_tile_touch")
        touch.visible = false
        wait(0)
        compare(page.dragging_id, "")
        compare(findChild(page, "ArrangeGuideLineV"), null)
        touch.visible = true
        mouseRelease(canvas, 340, 80)
        compare(harness.calls.filter(c => c[0] === "place_device"), [])
        tryCompare(tile, "x", 250)
    }

    // In the fitted view, the selection card that a press brings up takes height from the
    // canvas; the other tiles must stay where they were through press, drag and drop.
    function test_a_press_in_the_fitted_view_pins_it() {
        const page = make([row(self_id, {w: 1920, h: 1080}), row(peer_a, {x: 1920, w: 1920, h: 1080}),
                           row(peer_b, {y: 1080, w: 1920, h: 1080})], 532, 400)
        harness.set_snap_answer(page.window_state, {echo: true, fits: true})
        verify(!page.view_ready)
        const canvas = canvas_of(page)
        const own = tile_of(page, 0), other = tile_of(page, 2), pressed = tile_of(page, 1)
        // The tiles glide into the fitted view first.
        tryVerify(() => own.x === page.arrange_to_view_x(0) && own.y === page.arrange_to_view_y(0)
                        && other.y === page.arrange_to_view_y(1080))
        const before = [own.x, own.y, own.width, other.x, other.y, other.width]
        const at = pressed.mapToItem(canvas, pressed.width / 2, pressed.height / 2)
        mousePress(canvas, at.x, at.y)
        verify(findChild(page, "ArrangeSelectionCard") !== null)
        tryVerify(() => page.canvas_height < 400, 5000, "the card shrinks the canvas")
        verify(page.view_ready)
        const now = () => [own.x, own.y, own.width, other.x, other.y, other.width]
        compare(now(), before)
        mouseMove(canvas, at.x + 30, at.y + 10, -1, Qt.LeftButton)
        compare(now(), before)
        mouseRelease(canvas, at.x + 30, at.y + 10)
        wait(200)
        compare(now(), before)
    }

    // Tab reaches the peers' tiles (not this computer's) and the unplaced chips; Return and
    // Space act as a press does.
    function test_tiles_and_chips_take_the_keyboard() {
        const page = make([row(self_id, {w: 200, h: 100}), row(peer_a, {x: 200, w: 150, h: 100})], 532, 400)
        harness.set_arrange_unplaced(page.window_state, [row(peer_b, {name: "Loose"})])
        const own = tile_of(page, 0), peer = tile_of(page, 1)
        verify(!own.activeFocusOnTab)
        verify(peer.activeFocusOnTab)
        peer.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Return)
        compare(page.selected_id, peer_a)
        verify(page.view_ready)
        page.selected_id = ""
        keyClick(Qt.Key_Space)
        compare(page.selected_id, peer_a)
        compare(harness.calls, [])

        const chip = findChild(page, "ArrangeUnplacedChip")
        verify(chip !== null && chip.activeFocusOnTab)
        chip.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Space)
        keyClick(Qt.Key_Return)
        compare(harness.calls, [["place_device", peer_b, 0, 0], ["place_device", peer_b, 0, 0]])
    }

    function test_the_page_starts_afresh_each_time() {
        const window = createTemporaryObject(main_component, null)
        verify(window !== null)
        harness.attach(window.state)
        window.show()
        window.state.arrangement_open = true
        let page = findChild(window.contentItem, "ArrangementPage")
        tryVerify(() => page.canvas_height > 0)
        mouseClick(findChild(page, "arrange_zoom_in_button"))
        page.selected_id = peer_a
        mouseClick(findChild(page, "arrange_done_button"))
        compare(window.state.arrangement_open, false)
        window.state.arrangement_open = true
        page = findChild(window.contentItem, "ArrangementPage")
        compare(page.view_ready, false)
        compare(page.selected_id, "")
        compare(page.dragging_id, "")
    }
}
