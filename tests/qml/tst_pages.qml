import QtQuick
import QtTest
import Tandemdesk
import "window_state.js" as WindowState

// The setup guide's rows and the settings page's bound fields (tst_settings*.qml has the rest).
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
        WindowState.set_all(window.state, flags)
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

    // The settings page once its cards, made after its first frame, are there too.
    function page_of(window) {
        const page = findChild(window.contentItem, "SettingsPage")
        if (page)
            tryVerify(() => page.cards_ready)
        return page
    }

    function test_text_fields_and_theme_choice_are_bound_both_ways() {
        const window = make({settings_open: true, "settings.device_name": "Desk", "settings.theme": 2})
        const page = page_of(window)
        const name = findChild(page, "device_name_field")
        compare(name.text, "Desk")
        // As typing does: the text changes and textEdited follows.
        name.insert(name.length, " 2")
        name.textEdited()
        compare(window.state.settings.device_name, "Desk 2")
        window.state.settings.device_name = "Laptop"
        compare(name.text, "Laptop")

        const theme = findChild(page, "theme_choice")
        compare(theme.currentIndex, 2)
        theme.activated(0)
        compare(window.state.settings.theme, 0)
        window.state.settings.theme = 7
        compare(theme.currentIndex, 0)
    }

    function test_extended_display_setting_needs_extend_support() {
        const window = make({settings_open: true})
        compare(findChild(page_of(window), "extend_stats_overlay"), null)
        window.state.extend_supported = true
        wait(0)
        verify(findChild(page_of(window), "extend_stats_overlay") !== null)
    }

    function test_web_bridge_switch_writes_and_requests() {
        const window = make({settings_open: true})
        const control = findChild(page_of(window), "web_bridge_switch")
        control.toggle()
        control.toggled()
        compare(window.state.bridge.web_bridge_switch, true)
        compare(harness.calls, [["request_web_bridge", true]])
    }

    function test_settings_page_shows_what_the_shell_wrote() {
        const window = make({settings_open: true, "settings.version_text": "0.1.0 (b152)",
                             "settings.fingerprint_text": "AB:CD", "update.update_status": "Up to date",
                             "bridge.web_bridge_switch": true,
                             "bridge.bridge_url": "http://192.168.1.4:8080", "bridge.bridge_pin": "4821"})
        const page = page_of(window)
        compare(findChild(page, "version_text").text, "v0.1.0 (b152)")
        compare(findChild(page, "UpdateVersionLine").text, "This computer: AB:CD")
        compare(findChild(page, "bridge_url").text, "http://192.168.1.4:8080")
        compare(findChild(page, "bridge_pin").text, "4821")
        compare(findChild(page, "UpdateStatusText").text, "Up to date")
        compare(findChild(page, "UpdateNowLink"), null)
        window.state.update.update_available = true
        wait(0)
        compare(findChild(page, "UpdateStatusText").color, window.colors.page_link)
        verify(findChild(page, "UpdateNowLink") !== null)
    }
}
