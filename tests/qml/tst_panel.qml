import QtQuick
import QtTest
import Tandemdesk
import "window_state.js" as WindowState

// The per-computer panel: labels that follow their sliders, controls bound both ways, the
// explanations, the trust section, and the ways out.
TestCase {
    name: "Panel"

    Component {
        id: main_component
        Main {}
    }

    readonly property string pc: "0b7c5e7e-1111-4222-8333-444455556666"

    function make(flags) {
        const window = createTemporaryObject(main_component, null)
        verify(window !== null)
        harness.attach(window.state)
        harness.clear()
        window.state.devices.panel_device_id = pc
        window.state.devices.panel_device_name = "Studio Mac"
        WindowState.set_all(window.state, flags)
        window.state.device_panel_open = true
        window.show()
        return window
    }

    function settle(window) {
        wait(0)
        tryVerify(() => !isPolishScheduled(findChild(window.contentItem, "content_column")))
    }

    function panel_of(window) {
        settle(window)
        const panel = findChild(window.contentItem, "DeviceSettingsPanel")
        verify(panel !== null)
        return panel
    }

    function label(window, key) {
        return findChild(panel_of(window), key + "_label").text
    }

    function test_default_labels() {
        const window = make({})
        compare(label(window, "panel_pointer_speed"), "Pointer speed  (1.5×)")
        compare(label(window, "panel_fast_move_boost"), "Fast-move boost  (3×)")
        compare(label(window, "panel_scroll_speed"), "Scroll speed  (1×)")
    }

    function test_labels_follow_the_value_data() {
        return [
            {tag: "scroll at its minimum", key: "panel_scroll_speed", value: 0.25, text: "Scroll speed  (0.3×)"},
            {tag: "scroll at its maximum", key: "panel_scroll_speed", value: 4.0, text: "Scroll speed  (4×)"},
            {tag: "pointer 1.25", key: "panel_pointer_speed", value: 1.25, text: "Pointer speed  (1.3×)"},
            {tag: "pointer 2.96", key: "panel_pointer_speed", value: 2.96, text: "Pointer speed  (3×)"},
            {tag: "pointer 0.2", key: "panel_pointer_speed", value: 0.2, text: "Pointer speed  (0.2×)"},
            {tag: "boost 1.0", key: "panel_fast_move_boost", value: 1.0, text: "Fast-move boost  (1×)"},
        ]
    }

    function test_labels_follow_the_value(data) {
        const window = make({})
        window.state.devices[data.key] = data.value
        compare(label(window, data.key), data.text)
    }

    function test_sliders_are_bound_both_ways_within_their_ranges_data() {
        return [
            {tag: "pointer speed", key: "panel_pointer_speed", from: 0.2, to: 4.0},
            {tag: "fast-move boost", key: "panel_fast_move_boost", from: 1.0, to: 6.0},
            {tag: "scroll speed", key: "panel_scroll_speed", from: 0.25, to: 4.0},
        ]
    }

    function test_sliders_are_bound_both_ways_within_their_ranges(data) {
        const window = make({})
        const slider = findChild(panel_of(window), data.key)
        compare([slider.from, slider.to, slider.stepSize, slider.width], [data.from, data.to, 0, 160])
        compare(slider.value, window.state.devices[data.key])
        // Dragged to the far left: the lowest value of the range, and the label follows at once.
        mousePress(slider, slider.leftPadding + 1, slider.height / 2)
        mouseMove(slider, -200, slider.height / 2)
        fuzzyCompare(window.state.devices[data.key], data.from, 1e-6)
        mouseRelease(slider, -200, slider.height / 2)
        fuzzyCompare(window.state.devices[data.key], data.from, 1e-6)
        window.state.devices[data.key] = 2.0
        compare(slider.value, 2.0)
        compare(harness.calls, [])
    }

    function test_scroll_slider_at_its_left_end_reads_0_3() {
        const window = make({})
        const slider = findChild(panel_of(window), "panel_scroll_speed")
        mousePress(slider, slider.width / 2, slider.height / 2)
        mouseMove(slider, -50, slider.height / 2)
        mouseRelease(slider, -50, slider.height / 2)
        compare(label(window, "panel_scroll_speed"), "Scroll speed  (0.3×)")
    }

    function test_switches_are_bound_both_ways_data() {
        return [{tag: "natural scroll", key: "panel_invert_scroll"},
                {tag: "swap shortcuts", key: "panel_translate_modifiers"}]
    }

    function test_switches_are_bound_both_ways(data) {
        const window = make({})
        const control = findChild(panel_of(window), data.key)
        compare(control.checked, false)
        mouseClick(control)
        compare(window.state.devices[data.key], true)
        window.state.devices[data.key] = false
        compare(control.checked, false)
        compare(harness.calls, [])
    }

    function test_explanations_name_the_computer_data() {
        return [
            {tag: "named", name: "Studio Mac", natural: "Invert the scroll direction sent to Studio Mac.",
             trust: "Revoke trust for Studio Mac and disconnect it. It must pair again to reconnect."},
            {tag: "empty name", name: "", natural: "Invert the scroll direction sent to .",
             trust: "Revoke trust for  and disconnect it. It must pair again to reconnect."},
            {tag: "markup stays text", name: "<b>x</b>", natural: "Invert the scroll direction sent to <b>x</b>.",
             trust: "Revoke trust for <b>x</b> and disconnect it. It must pair again to reconnect."},
        ]
    }

    function test_explanations_name_the_computer(data) {
        const window = make({"devices.panel_trusted": true, "devices.panel_device_name": data.name})
        const panel = panel_of(window)
        compare(findChild(panel, "panel_invert_scroll_explanation").text, data.natural)
        compare(findChild(panel, "panel_translate_modifiers_explanation").text,
                "Cmd+C becomes Ctrl+C on the other computer, and Ctrl+C becomes Cmd+C the other way. Only applies when this computer and "
                + data.name + " run different OS families.")
        compare(findChild(panel, "trust_explanation").text, data.trust)
    }

    function test_a_long_name_wraps_the_explanations_but_not_the_labels() {
        const window = make({"devices.panel_trusted": true, "devices.panel_device_name": "Workstation ".repeat(40)})
        const panel = panel_of(window)
        verify(findChild(panel, "panel_invert_scroll_explanation").lineCount > 1)
        verify(findChild(panel, "trust_explanation").lineCount > 1)
        compare(findChild(panel, "panel_scroll_speed_label").lineCount, 1)
        verify(findChild(panel, "panel_invert_scroll_explanation").width <= panel.width)
    }

    function test_trust_section_only_while_trusted() {
        const window = make({"devices.panel_trusted": false})
        compare(findChild(panel_of(window), "DeviceTrustSection"), null)
        compare(findChild(panel_of(window), "trust_header"), null)
        window.state.devices.panel_trusted = true
        const trust = findChild(panel_of(window), "DeviceTrustSection")
        verify(trust !== null)
        compare(findChild(trust, "trust_header").text, "TRUST")
        // It comes after the shortcut block.
        const shortcut = findChild(panel_of(window), "panel_translate_modifiers")
        tryVerify(() => trust.mapToItem(null, 0, 0).y > shortcut.mapToItem(null, 0, 0).y + shortcut.height)
        window.state.devices.panel_trusted = false
        compare(findChild(panel_of(window), "DeviceTrustSection"), null)
    }

    function test_forget_revokes_and_closes_without_saving() {
        const window = make({"devices.panel_trusted": true, "devices.panel_pointer_speed": 3.5})
        findChild(panel_of(window), "forget_button").clicked()
        compare(harness.calls, [["forget_device", pc]])
        verify(!window.state.device_panel_open)
    }

    function test_open_arrangement_saves_nothing() {
        const window = make({})
        window.state.devices.panel_scroll_speed = 2.0
        findChild(panel_of(window), "open_arrangement_button").clicked()
        verify(!window.state.device_panel_open)
        verify(window.state.arrangement_open)
        compare(harness.calls, [])
        compare(window.state.devices.panel_scroll_speed, 2.0)
    }

    function test_done_saves_what_the_controls_set() {
        const window = make({})
        const panel = panel_of(window)
        const scroll = findChild(panel, "panel_scroll_speed")
        mousePress(scroll, scroll.width / 2, scroll.height / 2)
        mouseMove(scroll, -50, scroll.height / 2)
        mouseRelease(scroll, -50, scroll.height / 2)
        mouseClick(findChild(panel, "panel_invert_scroll"))
        findChild(findChild(window.contentItem, "TopBar"), "top_bar_right_button").clicked()
        compare(harness.calls, [["save_device_settings", pc, 1.5, 3, 0.25, false, true]])
        verify(!window.state.device_panel_open)
    }

    function test_done_with_the_guide_over_the_panel() {
        const window = make({})
        window.state.setup_guide_open = true
        settle(window)
        const guide = findChild(window.contentItem, "SetupGuide")
        verify(guide !== null)
        verify(guide.mapToItem(null, 0, 0).y < panel_of(window).mapToItem(null, 0, 0).y)
        const done = findChild(findChild(window.contentItem, "TopBar"), "top_bar_right_button")
        done.clicked()
        compare(harness.calls, [["save_device_settings", pc, 1.5, 3, 1, false, false]])
        verify(window.state.setup_guide_open)
        done.clicked()
        verify(!window.state.setup_guide_open)
        compare(harness.calls.length, 1)
    }
}
