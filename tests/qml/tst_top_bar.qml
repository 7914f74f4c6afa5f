import QtQuick
import QtTest
import Tandemdesk
import "window_state.js" as WindowState

// The top bar's title, its buttons, and what "Settings"/"Done" does to the page flags.
TestCase {
    name: "TopBar"

    Component {
        id: main_component
        Main {}
    }

    function make(flags) {
        const window = createTemporaryObject(main_component, null)
        verify(window !== null)
        harness.attach(window.state)
        harness.clear()
        window.state.devices.panel_device_name = "Studio Mac"
        WindowState.set_all(window.state, flags)
        window.show()
        return window
    }

    // Lets the bar run its deferred deletions and lay itself out again.
    function bar_of(window) {
        wait(0)
        const bar = findChild(window.contentItem, "TopBar")
        tryVerify(() => !isPolishScheduled(bar))
        return bar
    }

    function flags_of(state) {
        return {settings_open: state.settings_open, device_panel_open: state.device_panel_open,
                setup_guide_open: state.setup_guide_open}
    }

    function test_title_and_buttons_data() {
        return [
            {tag: "home", flags: {}, title: "Tandemdesk", right: "Settings", setup: "Setup"},
            {tag: "home, setup needs action", flags: {"settings.setup_needs_action": true}, title: "Tandemdesk",
             right: "Settings", setup: "Setup ⚠"},
            {tag: "settings", flags: {settings_open: true}, title: "Settings", right: "Done", setup: null},
            {tag: "setup guide", flags: {setup_guide_open: true}, title: "Setup", right: "Done", setup: null},
            {tag: "panel", flags: {device_panel_open: true}, title: "Studio Mac", right: "Done", setup: null},
            {tag: "panel over settings", flags: {device_panel_open: true, settings_open: true}, title: "Studio Mac",
             right: "Done", setup: null},
            {tag: "guide over settings", flags: {setup_guide_open: true, settings_open: true}, title: "Settings",
             right: "Done", setup: null},
            {tag: "panel with an empty name", flags: {device_panel_open: true, "devices.panel_device_name": ""},
             title: "", right: "Done", setup: null},
        ]
    }

    function test_title_and_buttons(data) {
        const window = make(data.flags)
        const bar = bar_of(window)
        compare(findChild(bar, "top_bar_title").text, data.title)
        compare(findChild(bar, "top_bar_right_button").text, data.right)
        const setup = findChild(bar, "top_bar_setup_button")
        compare(setup === null ? null : setup.text, data.setup)
    }

    function test_right_button_data() {
        return [
            {tag: "Settings opens the settings page", flags: {},
             after: {settings_open: true, device_panel_open: false, setup_guide_open: false}, calls: []},
            {tag: "Done saves and closes the settings page", flags: {settings_open: true},
             after: {settings_open: false, device_panel_open: false, setup_guide_open: false},
             calls: [["save_settings"]]},
            {tag: "Done leaves the setup guide and saves nothing", flags: {setup_guide_open: true},
             after: {settings_open: false, device_panel_open: false, setup_guide_open: false}, calls: []},
            {tag: "Done on the guide over settings closes only the guide",
             flags: {setup_guide_open: true, settings_open: true},
             after: {settings_open: true, device_panel_open: false, setup_guide_open: false}, calls: []},
            {tag: "Done on the panel sends its values once and closes only the panel",
             flags: {device_panel_open: true, settings_open: true},
             after: {settings_open: true, device_panel_open: false, setup_guide_open: false},
             calls: [["save_device_settings", "0b7c5e7e-1111-4222-8333-444455556666", 2.25, 4, 0.5, true, true]]},
        ]
    }

    function test_right_button(data) {
        const window = make(data.flags)
        const s = window.state
        s.devices.panel_device_id = "0b7c5e7e-1111-4222-8333-444455556666"
        s.devices.panel_pointer_speed = 2.25
        s.devices.panel_fast_move_boost = 4
        s.devices.panel_scroll_speed = 0.5
        s.devices.panel_translate_modifiers = true
        s.devices.panel_invert_scroll = true
        findChild(bar_of(window), "top_bar_right_button").clicked()
        compare(flags_of(s), data.after)
        compare(harness.calls, data.calls)
    }

    function test_done_twice_with_panel_over_settings() {
        const window = make({device_panel_open: true, settings_open: true})
        const bar = bar_of(window)
        const button = findChild(bar, "top_bar_right_button")
        button.clicked()
        compare(findChild(bar, "top_bar_title").text, "Settings")
        compare(button.text, "Done")
        compare(harness.calls.map(call => call[0]), ["save_device_settings"])
        button.clicked()
        compare(harness.calls.map(call => call[0]), ["save_device_settings", "save_settings"])
        compare(flags_of(window.state), {settings_open: false, device_panel_open: false, setup_guide_open: false})
        compare(findChild(bar_of(window), "top_bar_title").text, "Tandemdesk")
    }

    function test_setup_button_opens_the_guide_and_comes_back_with_its_mark() {
        const window = make({})
        const bar = bar_of(window)
        findChild(bar, "top_bar_setup_button").clicked()
        verify(window.state.setup_guide_open)
        compare(findChild(bar_of(window), "top_bar_setup_button"), null)
        window.state.settings.setup_needs_action = true
        window.state.setup_guide_open = false
        compare(findChild(bar_of(window), "top_bar_setup_button").text, "Setup ⚠")
    }

    function test_a_long_name_is_elided_and_the_button_keeps_its_size() {
        const window = make({device_panel_open: true})
        const bar = bar_of(window)
        const button = findChild(bar, "top_bar_right_button")
        const width_before = button.width
        window.state.devices.panel_device_name = "A computer with a name far too long to fit into the top bar of this window"
        bar_of(window)
        const title = findChild(bar, "top_bar_title")
        verify(title.truncated)
        compare(button.width, width_before)
        verify(button.width >= 32 && button.height >= 32)
        verify(title.width + button.width <= bar.width)
    }
}
