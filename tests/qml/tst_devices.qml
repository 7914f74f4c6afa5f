import QtQuick
import QtTest
import Tandemdesk

// The home page: the header, the empty state or the list, and each row's dot, texts and buttons.
TestCase {
    name: "Devices"

    Component {
        id: main_component
        Main {}
    }

    readonly property string pc1: "0b7c5e7e-1111-4222-8333-444455556661"
    readonly property string pc2: "0b7c5e7e-1111-4222-8333-444455556662"

    function make() {
        const window = createTemporaryObject(main_component, null)
        verify(window !== null)
        harness.attach(window.state)
        harness.clear()
        window.show()
        return window
    }

    function computer(id, fields) {
        const row = {id: id, name: "PC", os: "Linux", state: "connected", side: ""}
        for (const key in fields)
            row[key] = fields[key]
        return row
    }

    // Lets the window run its deferred deletions and lay out every column again.
    function settle(window) {
        wait(0)
        for (const name of ["content_column", "DevicesSection", "DeviceList"]) {
            const item = findChild(window.contentItem, name)
            if (item !== null)
                tryVerify(() => !isPolishScheduled(item))
        }
        wait(0)
    }

    function section_of(window) {
        settle(window)
        return findChild(window.contentItem, "DevicesSection")
    }

    // The list's delegate for model row `i` (the list builds only visible rows).
    function row_of(window, i) {
        const list = findChild(section_of(window), "DeviceList")
        verify(list !== null)
        list.currentIndex = i
        list.positionViewAtIndex(i, ListView.Contain)
        settle(window)
        tryVerify(() => list.itemAtIndex(i) !== null)
        return list.itemAtIndex(i)
    }

    function test_empty_state_and_list_replace_each_other() {
        const window = make()
        let section = section_of(window)
        compare(findChild(section, "devices_header").text, "AVAILABLE DEVICES")
        verify(findChild(section, "DevicesEmptyState") !== null)
        compare(findChild(section, "DeviceList"), null)
        compare(findChild(section, "empty_title").text, "Searching for devices…")
        compare(findChild(section, "empty_body").text, "Open Tandemdesk on your other computers\non the same network.")

        harness.set_computers(window.state, [computer(pc1)])
        section = section_of(window)
        compare(findChild(section, "DevicesEmptyState"), null)
        const list = findChild(section, "DeviceList")
        verify(list !== null)
        compare(list.width, window.width - 32)
        // The header sits above the list.
        verify(findChild(section, "devices_header").mapToItem(null, 0, 0).y < list.mapToItem(null, 0, 0).y)

        harness.set_computers(window.state, [])
        section = section_of(window)
        verify(findChild(section, "DevicesEmptyState") !== null)
        compare(findChild(section, "DeviceList"), null)
    }

    function test_empty_state_button_opens_the_guide() {
        const window = make()
        findChild(section_of(window), "empty_setup_button").clicked()
        verify(window.state.setup_guide_open)
        compare(harness.calls, [])
        settle(window)
        compare(findChild(window.contentItem, "DevicesSection"), null)
    }

    function test_arrangement_card_needs_two_placed_tiles() {
        const window = make()
        harness.set_computers(window.state, [computer(pc1)])
        harness.set_arrange_tiles(window.state, [{id: "self", this_computer: true}])
        compare(findChild(section_of(window), "ArrangeLinkRow"), null)
        harness.set_arrange_tiles(window.state, [{id: "self", this_computer: true}, {id: pc1, x: 1920}])
        const section = section_of(window)
        const card = findChild(section, "ArrangeLinkRow")
        verify(card !== null)
        compare(card.height, 128)
        verify(card.mapToItem(null, 0, 0).y < findChild(section, "devices_header").mapToItem(null, 0, 0).y)
        // The keyboard opens it as a click does.
        window.requestActivate()
        tryVerify(() => window.active)
        verify(card.activeFocusOnTab)
        compare(card.Accessible.name, "Arrange ›")
        card.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Space)
        verify(window.state.arrangement_open)
    }

    function test_dot_and_button_by_state_data() {
        return [
            {tag: "connected", state: "connected", dot: "#30d158", label: "Disconnect", enabled: true},
            {tag: "offline", state: "offline", dot: "#98989d", label: "Connect", enabled: false},
            {tag: "discovered", state: "discovered", dot: "#34c759", label: "Connect", enabled: true},
            {tag: "connecting", state: "connecting", dot: "#ff9f0a", label: "Connect", enabled: true},
            {tag: "authenticating", state: "authenticating", dot: "#ff9f0a", label: "Connect", enabled: true},
            {tag: "reconnecting", state: "reconnecting", dot: "#ff9f0a", label: "Connect", enabled: true},
            {tag: "unknown text", state: "Connected", dot: "#ff9f0a", label: "Connect", enabled: true},
        ]
    }

    function test_dot_and_button_by_state(data) {
        const window = make()
        harness.set_computers(window.state, [computer(pc1, {state: data.state})])
        const row = row_of(window, 0)
        compare(String(findChild(row, "device_dot").color), data.dot)
        const button = findChild(row, "device_row_button")
        compare(button.text, data.label)
        compare(button.enabled, data.enabled)
        button.clicked()
        compare(harness.calls, [[data.label === "Disconnect" ? "disconnect_device" : "connect_device", pc1]])
        // A button is not a row click.
        verify(!window.state.device_panel_open)
    }

    function test_extend_button_by_support_and_state_data() {
        return [
            {tag: "connected, supported", supported: true, state: "connected", extending: false, label: "Extend"},
            {tag: "connected, extending", supported: true, state: "connected", extending: true, label: "Stop display"},
            {tag: "connected, unsupported", supported: false, state: "connected", extending: false, label: null},
            {tag: "discovered, supported", supported: true, state: "discovered", extending: false, label: null},
            {tag: "offline, supported", supported: true, state: "offline", extending: true, label: null},
        ]
    }

    function test_extend_button_by_support_and_state(data) {
        const window = make()
        window.state.extend_supported = data.supported
        harness.set_computers(window.state, [computer(pc1, {state: data.state, extending: data.extending})])
        const button = findChild(row_of(window, 0), "DeviceExtendButton")
        compare(button === null ? null : button.text, data.label)
        if (button === null)
            return
        button.clicked()
        compare(harness.calls, [["toggle_extend", pc1, data.extending]])
        verify(!window.state.device_panel_open)
    }

    function test_extend_button_follows_the_state() {
        const window = make()
        window.state.extend_supported = true
        harness.set_computers(window.state, [computer(pc1, {state: "discovered"})])
        compare(findChild(row_of(window, 0), "DeviceExtendButton"), null)
        harness.set_computers(window.state, [computer(pc1, {state: "connected"})])
        wait(0)
        verify(findChild(row_of(window, 0), "DeviceExtendButton") !== null)
        harness.set_computers(window.state, [computer(pc1, {state: "reconnecting"})])
        wait(0)
        compare(findChild(row_of(window, 0), "DeviceExtendButton"), null)
    }

    function test_detail_line_data() {
        return [
            {tag: "with a side", os: "Linux", state: "connected", side: "left", text: "Linux  ·  connected  ·  left edge"},
            {tag: "without a side", os: "macOS", state: "offline", side: "", text: "macOS  ·  offline"},
            {tag: "state as delivered", os: "Unknown", state: "authenticating", side: "top",
             text: "Unknown  ·  authenticating  ·  top edge"},
        ]
    }

    function test_detail_line(data) {
        const window = make()
        harness.set_computers(window.state, [computer(pc1, {os: data.os, state: data.state, side: data.side})])
        compare(findChild(row_of(window, 0), "device_detail").text, data.text)
    }

    function test_long_names_elide_and_texts_stay_literal() {
        const window = make()
        const long_name = "N".repeat(500)
        harness.set_computers(window.state, [computer(pc1, {name: long_name, side: "right"}),
                                             computer(pc2, {name: "<b>x</b>", state: "discovered"})])
        const row = row_of(window, 0)
        const name = findChild(row, "device_name")
        compare(name.text, long_name)
        verify(name.truncated)
        verify(name.width < row.width)
        const detail = findChild(row, "device_detail")
        verify(!detail.truncated)
        // The buttons keep their place at the right end.
        const button = findChild(row, "device_row_button")
        verify(button.mapToItem(row, 0, 0).x + button.width <= row.width - 12 + 0.5)

        // Markup is shown as typed: wider than the bold "x" it would otherwise become.
        const markup = findChild(row_of(window, 1), "device_name")
        compare(markup.text, "<b>x</b>")
        verify(markup.implicitWidth > 4 * markup.font.pixelSize, markup.implicitWidth)
    }

    function test_rows_are_64_px_apart_in_the_cores_order() {
        const window = make()
        harness.set_computers(window.state, [computer(pc2, {name: "B"}), computer(pc1, {name: "A"})])
        const first = row_of(window, 0)
        const second = row_of(window, 1)
        compare(findChild(first, "device_name").text, "B")
        compare(findChild(second, "device_name").text, "A")
        compare(first.height, 64)
        compare(second.y - first.y, 64)
    }

    // The pointer on a disabled Connect: the button lets it through, the row must not take it.
    function test_a_click_on_a_disabled_button_opens_nothing() {
        const window = make()
        harness.set_computers(window.state, [computer(pc1, {state: "offline", name: "Kiosk"})])
        const row = row_of(window, 0)
        const button = findChild(row, "device_row_button")
        verify(!button.enabled)
        mouseClick(button)
        mouseClick(button, 1, 1)
        mouseClick(button, button.width - 1, button.height - 1)
        verify(!window.state.device_panel_open)
        compare(harness.calls, [])
        // Beside it the row still opens its panel.
        mouseClick(row, 30, 32)
        verify(window.state.device_panel_open)
    }

    // Disabled texts come from the disabled group, so a disabled Connect does not look enabled.
    function test_a_disabled_button_reads_as_disabled_in_both_schemes() {
        const window = make()
        harness.set_computers(window.state, [computer(pc1, {state: "offline"}),
                                             computer(pc2, {state: "discovered"})])
        const off = findChild(row_of(window, 0), "device_row_button")
        const on = findChild(row_of(window, 1), "device_row_button")
        for (const theme of [1, 2]) {
            window.state.settings.theme = theme
            compare(on.palette.buttonText, window.colors.page_text)
            compare(off.palette.buttonText, window.colors.page_muted)
            verify(off.palette.buttonText !== on.palette.buttonText)
        }
    }

    function test_rows_take_the_keyboard_and_name_their_computer() {
        const window = make()
        harness.set_computers(window.state, [computer(pc1, {name: "Studio"}),
                                             computer(pc2, {name: "Den", state: "discovered"})])
        window.requestActivate()
        tryVerify(() => window.active)
        const row = row_of(window, 1)
        verify(row.activeFocusOnTab)
        compare(row.Accessible.name, "Den")
        compare(findChild(row, "device_row_button").Accessible.name, "Connect Den")
        compare(findChild(row_of(window, 0), "device_row_button").Accessible.name, "Disconnect Studio")
        row.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Space)
        compare(window.state.devices.panel_device_id, pc2)
        verify(window.state.device_panel_open)
        window.state.device_panel_open = false
        const again = row_of(window, 0)
        again.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Return)
        compare(window.state.devices.panel_device_id, pc1)
        compare(harness.calls, [])
    }

    function test_row_click_copies_the_row_into_the_panel() {
        const window = make()
        harness.set_computers(window.state, [computer(pc1, {name: "Studio", pointer_gain: 2.5, pointer_accel: 5,
                                                            scroll_speed: 0.5, scroll_natural: true,
                                                            translate_modifiers: true, trusted: false})])
        const row = row_of(window, 0)
        mouseClick(row, 30, 32)
        const s = window.state
        const d = s.devices
        compare([d.panel_device_id, d.panel_device_name, d.panel_pointer_speed, d.panel_fast_move_boost,
                 d.panel_scroll_speed, d.panel_invert_scroll, d.panel_translate_modifiers, d.panel_trusted,
                 s.device_panel_open],
                [pc1, "Studio", 2.5, 5, 0.5, true, true, false, true])
        compare(harness.calls, [])
        settle(window)
        compare(findChild(window.contentItem, "DevicesSection"), null)
        verify(findChild(window.contentItem, "DeviceSettingsPanel") !== null)
    }

    function test_a_hovered_row_keeps_its_delegate_and_highlight_across_snapshots() {
        const window = make()
        const rows = [computer(pc1, {name: "A"}), computer(pc2, {name: "B", state: "discovered"})]
        harness.set_computers(window.state, rows)
        const first = row_of(window, 0)
        const second = row_of(window, 1)
        mouseMove(first, 30, 32)
        tryCompare(first, "color", window.colors.alternate_background)

        harness.set_computers(window.state, rows)  // equal data
        rows[1].state = "connecting"
        harness.set_computers(window.state, rows)  // the other row changed
        wait(0)
        verify(row_of(window, 0) === first)
        verify(row_of(window, 1) === second)
        verify(first.hovered)
        compare(first.color, window.colors.alternate_background)
        compare(String(findChild(second, "device_dot").color), "#ff9f0a")

        mouseMove(findChild(window.contentItem, "devices_header"), 2, 2)
        tryVerify(() => first.color.a === 0)
    }
}
