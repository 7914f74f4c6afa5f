import QtQuick
import QtTest
import Tandemdesk

// The setup guide's rows and the settings page's bound fields and buttons.
TestCase {
    name: "Pages"

    Component {
        id: main_component
        Main {}
    }

    function make(flags) {
        const window = createTemporaryObject(main_component, null)
        verify(window !== null)
        harness.attach(window.state)
        harness.clear()
        for (const key in flags)
            window.state[key] = flags[key]
        window.show()
        return window
    }

    function rows_of(window) {
        return findChild(findChild(window.contentItem, "SetupGuide"), "setup_rows")
    }

    function item(key, state, action_label) {
        return {key: key, state: state, action_label: action_label, title: "Title " + key, detail: "Detail " + key}
    }

    function test_guide_header_and_rows() {
        const window = make({setup_guide_open: true})
        const guide = findChild(window.contentItem, "SetupGuide")
        const texts = []
        const collect = node => {
            if (node.text !== undefined && node.visible)
                texts.push(node.text)
            for (let i = 0; i < node.children.length; ++i)
                collect(node.children[i])
        }
        collect(guide.contentItem)
        verify(texts.indexOf("One-time setup for this computer") >= 0, texts)
        verify(texts.indexOf("You can reopen this anytime with the Setup button.") >= 0, texts)

        harness.set_setup_items(window.state, [item("input", "needs-action", "Open Settings"), item("firewall",
                                                                                                    "ready", "")])
        const rows = rows_of(window)
        compare(rows.count, 2)
        compare(findChild(rows.itemAt(0), "setup_title").text, "Title input")
        compare(findChild(rows.itemAt(0), "setup_detail").text, "Detail input")
        compare(findChild(rows.itemAt(1), "SetupCopyButton"), null)
        harness.set_setup_items(window.state, [item("input", "needs-action", "")])
        compare(rows.count, 1)
        wait(0)
        compare(findChild(rows.itemAt(0), "SetupCopyButton"), null)
    }

    function test_chip_by_state_data() {
        return [
            {tag: "ready", state: "ready", symbol: "✓", color: "#30d158"},
            {tag: "needs action", state: "needs-action", symbol: "!", color: "#ff9f0a"},
            {tag: "info", state: "info", symbol: "i", color: "#0a84ff"},
            {tag: "empty counts as info", state: "", symbol: "i", color: "#0a84ff"},
            {tag: "comparison is case-sensitive", state: "Ready", symbol: "i", color: "#0a84ff"},
        ]
    }

    function test_chip_by_state(data) {
        const window = make({setup_guide_open: true})
        harness.set_setup_items(window.state, [item("k", data.state, "")])
        const row = rows_of(window).itemAt(0)
        compare(findChild(row, "setup_chip_symbol").text, data.symbol)
        compare(String(findChild(row, "setup_chip").color), data.color)
    }

    function test_copy_commands_moves_the_copied_mark() {
        const window = make({setup_guide_open: true})
        harness.set_setup_items(window.state, [item("a", "needs-action", "Copy commands"),
                                               item("b", "needs-action", "Copy commands"),
                                               item("c", "needs-action", "Open Settings")])
        const rows = rows_of(window)
        const button = i => findChild(rows.itemAt(i), "SetupCopyButton")
        button(0).clicked()
        compare(window.state.setup_copied_key, "a")
        compare([button(0).text, button(1).text], ["Copied ✓", "Copy commands"])
        button(1).clicked()
        compare([button(0).text, button(1).text], ["Copy commands", "Copied ✓"])
        // Another action is sent but leaves the mark where it is.
        button(2).clicked()
        compare(window.state.setup_copied_key, "b")
        compare(button(2).text, "Open Settings")
        compare(harness.calls, [["setup_action", "a"], ["setup_action", "b"], ["setup_action", "c"]])
        // A new list keeps the mark on the same key.
        harness.set_setup_items(window.state, [item("b", "ready", "Copy commands")])
        compare(button(0).text, "Copied ✓")
    }

    function page_of(window) {
        return findChild(window.contentItem, "SettingsPage")
    }

    function test_settings_switches_are_bound_both_ways_data() {
        return ["auto_discover_switch", "auto_connect_switch", "clipboard_sync_switch", "hide_remote_cursor_switch",
                "keep_awake_switch", "close_to_tray_switch", "launch_at_login_switch", "auto_update_switch",
                "switch_hotkeys_switch", "share_keyboard_switch", "show_stats_switch"].map(key => ({tag: key,
                                                                                                  key: key}))
    }

    function test_settings_switches_are_bound_both_ways(data) {
        const window = make({settings_open: true, extend_supported: true})
        const control = findChild(page_of(window), data.key)
        verify(control !== null)
        const before = window.state[data.key]
        compare(control.checked, before)
        control.toggle()
        control.toggled()
        compare(window.state[data.key], !before)
        window.state[data.key] = before
        compare(control.checked, before)
        compare(harness.calls, [])
    }

    function test_text_fields_and_theme_choice_are_bound_both_ways() {
        const window = make({settings_open: true, device_name_field: "Desk", theme_index: 2})
        const page = page_of(window)
        const name = findChild(page, "device_name_field")
        compare(name.text, "Desk")
        // As typing does: the text changes and textEdited follows.
        name.insert(name.length, " 2")
        name.textEdited()
        compare(window.state.device_name_field, "Desk 2")
        window.state.device_name_field = "Laptop"
        compare(name.text, "Laptop")

        const theme = findChild(page, "theme_choice")
        compare(theme.currentIndex, 2)
        theme.activated(0)
        compare(window.state.theme_index, 0)
        window.state.theme_index = 7
        compare(theme.currentIndex, 0)
    }

    function test_extended_display_setting_needs_extend_support() {
        const window = make({settings_open: true})
        compare(findChild(page_of(window), "show_stats_switch"), null)
        window.state.extend_supported = true
        wait(0)
        verify(findChild(page_of(window), "show_stats_switch") !== null)
    }

    function test_web_bridge_switch_writes_and_requests() {
        const window = make({settings_open: true})
        const control = findChild(page_of(window), "bridge_running")
        control.toggle()
        control.toggled()
        compare(window.state.bridge_running, true)
        compare(harness.calls, [["request_web_bridge", true]])
    }

    function test_settings_buttons_data() {
        return [
            {tag: "check for updates", control: "check_updates_button", call: ["check_updates"],
             status: "Checking…"},
            {tag: "update now", control: "update_now_button", call: ["update_now"], status: "Starting update…"},
            {tag: "download page", control: "download_page_button",
             call: ["open_url", "https://example.com/download"], status: "Update ready"},
            {tag: "website", control: "website_button", call: ["open_website"], status: "Update ready"},
            {tag: "report an issue", control: "report_issue_button", call: ["report_issue"], status: "Update ready"},
        ]
    }

    function test_settings_buttons(data) {
        const window = make({settings_open: true, update_available: true, update_status_text: "Update ready",
                             update_download_url: "https://example.com/download"})
        findChild(page_of(window), data.control).clicked()
        compare(harness.calls, [data.call])
        compare(window.state.update_status_text, data.status)
    }

    function test_settings_page_shows_what_the_shell_wrote() {
        const window = make({settings_open: true, version_text: "0.1.0 (b152)", fingerprint_text: "AB:CD",
                             update_status_text: "Up to date", bridge_running: true,
                             bridge_url: "http://192.168.1.4:8080", bridge_pin: "4821"})
        const page = page_of(window)
        compare(findChild(page, "version_text").text, "Tandemdesk 0.1.0 (b152)")
        compare(findChild(page, "fingerprint_text").text, "Key fingerprint: AB:CD")
        compare(findChild(page, "bridge_url").text, "http://192.168.1.4:8080")
        compare(findChild(page, "bridge_pin").text, "PIN 4821")
        const status = findChild(page, "update_status_text")
        compare(status.text, "Up to date")
        compare(findChild(page, "update_now_button").visible, false)
        window.state.update_available = true
        compare(status.color, window.colors.accent)
        compare(findChild(page, "update_now_button").visible, true)
    }
}
