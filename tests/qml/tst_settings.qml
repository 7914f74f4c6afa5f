import QtQuick
import QtTest
import Tandemdesk
import "window_state.js" as WindowState

// The settings page: its rows in order, their geometry, when it saves, the about card with the
// update section, and the keyboard.
TestCase {
    id: test_case
    name: "Settings"
    when: windowShown
    visible: true
    width: 600
    height: 900

    Component {
        id: main_component
        Main {}
    }
    // A page with its own state and palette, which outlive it.
    Component {
        id: host_component
        Item {
            id: host
            property alias page: hosted
            readonly property MainWindowState window_state: MainWindowState {}
            readonly property ThemePalette colors: ThemePalette {}
            SettingsPage {
                id: hosted
                window_state: host.window_state
                colors: host.colors
                width: host.width
                height: host.height
            }
        }
    }

    function make(flags) {
        const window = createTemporaryObject(main_component, null)
        verify(window !== null)
        harness.attach(window.state)
        harness.clear()
        WindowState.set_all(window.state, flags)
        window.show()
        waitForRendering(window.contentItem)
        return window
    }

    // The settings page once its cards, made after its first frame, are there too.
    function page_of(window) {
        const page = findChild(window.contentItem, "SettingsPage")
        if (page)
            tryVerify(() => page.cards_ready)
        return page
    }

    // A page W − 32 wide, as the main window's page area gives it, standing alone.
    function make_page(window_width, height, flags) {
        const host = createTemporaryObject(host_component, test_case, {width: window_width - 32, height: height || 800})
        verify(host !== null)
        WindowState.set_all(host.window_state, flags || {})
        harness.attach(host.window_state)
        harness.clear()
        // Layouts place their rows when the window next polishes: a row that a flag brought
        // in (the stats row) has its width only after that.
        waitForRendering(host)
        tryVerify(() => host.page.cards_ready)
        next_frame(host)
        return host.page
    }

    // A frame even when nothing has changed: waitForRendering alone waits out its 5 s then.
    function next_frame(item) {
        item.Window.window.update()
        waitForRendering(item)
    }

    // The visible texts of the page's 13 px row labels, top to bottom.
    function row_labels(page) {
        const found = []
        const walk = node => {
            if (!node.visible)
                return
            if (node.font !== undefined && node.text !== undefined && node.font.pixelSize === 13
                    && node.text !== "Tandemdesk")
                found.push({text: node.text, y: node.mapToItem(page.contentItem, 0, 0).y})
            for (let i = 0; i < node.children.length; ++i)
                walk(node.children[i])
        }
        walk(page.contentItem)
        found.sort((a, b) => a.y - b.y)
        return found.map(f => f.text)
    }

    function test_rows_in_order_data() {
        const general = ["Device Name", "Theme", "Discover Automatically", "Connect Automatically", "Clipboard Sync",
                         "Hide cursor while controlling"]
        const rest = ["Keep this computer awake while linked", "Keep running in the tray when closed",
                      "Launch at login", "Switch & lock hotkeys", "Share this keyboard with the active screen",
                      "Received files folder", "Web Bridge"]
        return [
            {tag: "without extending", supported: false, labels: general.concat(rest)},
            {tag: "with extending", supported: true,
             labels: general.concat(["Show stats on extended displays"], rest)},
        ]
    }

    function test_rows_in_order(data) {
        const page = make_page(560, 2000, {extend_supported: data.supported})
        compare(row_labels(page), data.labels)
        compare(findChild(page, "extend_stats_overlay") !== null, data.supported)
        const about = findChild(page, "AboutCard")
        const folder = findChild(page, "received_folder_row")
        const bridge = findChild(page, "WebBridgeCard")
        verify(bridge.mapToItem(page.contentItem, 0, 0).y > folder.mapToItem(page.contentItem, 0, 0).y)
        verify(about.mapToItem(page.contentItem, 0, 0).y > bridge.mapToItem(page.contentItem, 0, 0).y)
    }

    function test_descriptions() {
        const page = make_page(560, 2000, {extend_supported: true})
        const texts = []
        const walk = node => {
            if (node.objectName === "setting_description" && node.visible)
                texts.push(node.text)
            for (let i = 0; i < node.children.length; ++i)
                walk(node.children[i])
        }
        walk(page.contentItem)
        compare(texts, [
            "The corner readout on an extended display (fps · Mbps · frames dropped). Turning it off hides it on displays this computer shows — and on your extra display when you extend to another computer. Esc exits either way.",
            "Ctrl+Alt+1 returns here · Ctrl+Alt+2–5 switch to your other computers (ordered right, left, top, bottom) · Ctrl+Alt+L locks input to this screen",
            "Type on the computer that currently has the cursor, using this keyboard — even when the cursor is on another machine. Enable it on each computer you want to type from.",
        ])
    }

    function test_row_geometry_data() {
        return [{tag: "W 560", w: 560, folder: 260}, {tag: "W 360", w: 360, folder: -1}]
    }

    // Every row spans the column, its label at the left edge and its control at the right one;
    // at the narrowest window nothing is pushed out of view.
    function test_row_geometry(data) {
        const page = make_page(data.w, 2000, {extend_supported: true})
        let inner = data.w - 32
        const column = findChild(page, "settings_column")
        // Nothing scrolls sideways, down to the narrowest window.
        compare(page.contentWidth, inner)
        compare(column.width, inner)
        const controls = ["device_name_field", "theme_choice", "auto_discover", "auto_connect", "clipboard_sync",
                          "hide_remote_cursor", "extend_stats_overlay", "keep_awake", "close_to_tray", "launch_at_login",
                          "switch_hotkeys", "share_keyboard", "received_folder_field"]
        let last_y = -1
        for (const name of controls) {
            const control = findChild(page, name)
            verify(control !== null, name)
            const at = control.mapToItem(column, 0, 0)
            fuzzyCompare(at.x + control.width, inner, 0.5, name + " at the right edge")
            verify(at.y > last_y, name + " below the one before")
            last_y = at.y
            verify(control.width >= 40 && control.height >= 20, name)
        }
        compare(findChild(page, "device_name_field").width, 180)
        compare(findChild(page, "theme_choice").width, 180)
        verify(findChild(page, "device_name_field").height >= 32)
        const folder = findChild(page, "received_folder_field")
        if (data.folder > 0)
            compare(folder.width, data.folder)
        else
            verify(folder.width >= 120 && folder.width < 260, folder.width)
        // Each label starts at the left edge and ends before its control: on one line where the
        // row has room, wrapped (never cut) where it has not; its switch stays level with it.
        let wrapped = []
        const walk = node => {
            if (node.objectName === "setting_label" && node.visible) {
                const row = node.parent
                const control = row.children[row.children.length - 1]
                compare(node.x, 0)
                verify(node.x + node.width <= control.x - 12 + 0.5, node.text)
                verify(node.contentWidth <= node.width + 0.5, node.text + " is cut")
                if (node.lineCount > 1) {
                    wrapped.push(node.text)
                    verify(node.width < node.implicitWidth, node.text)
                } else {
                    fuzzyCompare(node.width, node.implicitWidth, 1, node.text)
                }
                fuzzyCompare(control.mapToItem(row, 0, 0).y + control.height / 2, node.y + node.height / 2, 1,
                             node.text + ": its switch in the middle of it")
            }
            for (let i = 0; i < node.children.length; ++i)
                walk(node.children[i])
        }
        walk(column)
        compare(wrapped.length > 0, data.w < 560, "wrapped labels: " + JSON.stringify(wrapped))
    }

    function test_narrower_than_the_rows_scrolls_sideways() {
        const page = make_page(260, 400)
        const column = findChild(page, "settings_column")
        verify(page.contentWidth > page.width)
        compare(column.width, page.contentWidth)
        const field = findChild(page, "device_name_field")
        const at = field.mapToItem(column, 0, 0)
        fuzzyCompare(at.x + field.width, page.contentWidth, 0.5)
        page.contentX = page.contentWidth - page.width
        const shown = field.mapToItem(page, 0, 0)
        verify(shown.x >= 0 && shown.x + field.width <= page.width + 0.5)
    }

    function test_each_switch_saves_once_data() {
        return ["auto_discover", "auto_connect", "clipboard_sync", "hide_remote_cursor", "extend_stats_overlay",
                "keep_awake", "close_to_tray", "launch_at_login", "switch_hotkeys", "share_keyboard",
                "auto_update"].map(key => ({tag: key, key: key}))
    }

    // The property has its new value before the save runs: the handler reads it from the state.
    function test_each_switch_saves_once(data) {
        const window = make({settings_open: true, extend_supported: true})
        const control = findChild(page_of(window), data.key)
        verify(control !== null)
        const before = window.state.settings[data.key]
        compare(control.checked, before)
        // Whether the save had been asked for when the property changed: it must not have been.
        let saved_before_write = undefined
        const seen = () => { saved_before_write = harness.calls.length > 0 }
        window.state.settings[data.key + "_changed"].connect(seen)
        control.toggle()
        control.toggled()
        window.state.settings[data.key + "_changed"].disconnect(seen)
        compare(saved_before_write, false)
        compare(window.state.settings[data.key], !before)
        compare(harness.calls, [["save_settings"]])
        // Written from outside, the switch follows and nothing is saved.
        window.state.settings[data.key] = before
        compare(control.checked, before)
        compare(harness.calls, [["save_settings"]])
    }

    function test_typing_and_picking_wait_for_done() {
        const window = make({settings_open: true, "settings.device_name": "Desk", "settings.theme": 2})
        const page = page_of(window)
        const name = findChild(page, "device_name_field")
        compare(name.text, "Desk")
        name.insert(name.length, " 2")
        name.textEdited()
        compare(window.state.settings.device_name, "Desk 2")
        const folder = findChild(page, "received_folder_field")
        compare(folder.placeholderText, "Downloads/Tandemdesk (default)")
        folder.insert(0, "~/In")
        folder.textEdited()
        compare(window.state.settings.drop_folder, "~/In")
        const theme = findChild(page, "theme_choice")
        compare(theme.currentIndex, 2)
        compare(theme.model, ["System", "Light", "Dark"])
        theme.activated(1)
        compare(window.state.settings.theme, 1)
        compare(window.colors.dark_scheme, false)  // the window recolours before anything is saved
        compare(harness.calls, [])
        // The web bridge switch asks for the bridge and saves nothing.
        const bridge = findChild(page, "web_bridge_switch")
        bridge.toggle()
        bridge.toggled()
        compare(harness.calls, [["request_web_bridge", true]])
        harness.clear()

        // "Done" saves once and closes the page; the edits are still in the state for the save.
        const done = findChild(window.contentItem, "top_bar_right_button")
        compare(done.text, "Done")
        done.clicked()
        compare(harness.calls, [["save_settings"]])
        compare(window.state.settings_open, false)
        compare(page_of(window), null)
        compare(window.state.settings.device_name, "Desk 2")
        // Opening again saves nothing.
        findChild(window.contentItem, "top_bar_right_button").clicked()
        compare(window.state.settings_open, true)
        compare(harness.calls, [["save_settings"]])
    }

    function test_unknown_theme_shows_as_system() {
        const window = make({settings_open: true, "settings.theme": 7})
        compare(findChild(page_of(window), "theme_choice").currentIndex, 0)
    }

    function test_about_card_texts() {
        const page = make_page(560, 2000, {"settings.version_text": "0.1.0 (b152)"})
        compare(findChild(page, "about_name").text, "Tandemdesk")
        compare(findChild(page, "version_text").text, "v0.1.0 (b152)")
        compare(findChild(page, "website_link").text, page.window_state.settings.website_host)
        verify(findChild(page, "website_link").text !== "")
        verify(findChild(page, "website_link").text.indexOf("/") < 0)
        compare(findChild(page, "report_issue_link").text, "Report an issue")
        const icon = findChild(page, "about_icon")
        compare([icon.width, icon.height], [48, 48])
        // Without a fingerprint the links line follows the credit line 2 px below it.
        compare(findChild(page, "UpdateVersionLine"), null)
        const credit = findChild(page, "about_credit")
        const links = findChild(page, "about_links")
        const stack = findChild(page, "about_text_stack")
        fuzzyCompare(links.mapToItem(stack, 0, 0).y, credit.mapToItem(stack, 0, 0).y + credit.height + 2, 0.5)

        page.window_state.settings.fingerprint_text = "ABCD-EF01-2345-6789-ABCD-EF01"
        wait(0)
        const line = findChild(page, "UpdateVersionLine")
        compare(line.text, "This computer: ABCD-EF01-2345-6789-ABCD-EF01")
        compare(line.font.family, "monospace")
        compare(line.color, page.colors.page_muted)
        // The column lays out again at its next polish, after the new text's size is known.
        tryVerify(() => Math.abs(links.mapToItem(stack, 0, 0).y - (line.mapToItem(stack, 0, 0).y + line.height + 2)) <= 0.5,
                  2000, "the links sit 2 px below the version line")
    }

    function test_update_links_follow_availability_data() {
        return [{tag: "nothing newer", available: false}, {tag: "update available", available: true}]
    }

    function test_update_links_follow_availability(data) {
        const page = make_page(560, 2000, {"update.update_available": data.available,
                                            "update.update_status": "Some status"})
        wait(0)
        compare(findChild(page, "UpdateNowLink") !== null, data.available)
        compare(findChild(page, "DownloadPageLink") !== null, data.available)
        const status = findChild(page, "UpdateStatusText")
        compare(status.text, "Some status")
        compare(status.color, data.available ? page.colors.page_link : page.colors.page_secondary)
        page.window_state.update.update_status = ""
        wait(0)
        compare(findChild(page, "UpdateStatusText"), null)
    }

    function test_links_act_by_pointer_and_keys_data() {
        return [
            {tag: "check for updates", link: "check_updates_link", call: ["check_updates"], status: "Checking…"},
            {tag: "update now", link: "UpdateNowLink", call: ["update_now"], status: "Starting update…"},
            {tag: "download page", link: "DownloadPageLink", call: ["open_url", "https://example.com/download"],
             status: "Update ready"},
            {tag: "website", link: "website_link", call: ["open_website"], status: "Update ready"},
            {tag: "report an issue", link: "report_issue_link", call: ["report_issue"], status: "Update ready"},
        ]
    }

    function test_links_act_by_pointer_and_keys(data) {
        const window = make({settings_open: true, "update.update_available": true,
                             "update.update_status": "Update ready",
                             "update.download_url": "https://example.com/download"})
        const page = page_of(window)
        const link = findChild(page, data.link)
        verify(link !== null)
        compare(link.Accessible.role, Accessible.Button)
        compare(link.Accessible.name, link.text)
        page.contentY = Math.max(0, page.contentHeight - page.height)
        next_frame(page)
        mouseClick(link)
        compare(harness.calls, [data.call])
        compare(window.state.update.update_status, data.status)
        for (const key of [Qt.Key_Return, Qt.Key_Space]) {
            harness.clear()
            link.forceActiveFocus()
            verify(link.activeFocus)
            keyClick(key)
            compare(harness.calls, [data.call], "key " + key)
        }
    }

    function test_clicking_check_twice_asks_twice() {
        const page = make_page(560, 2000)
        const link = findChild(page, "check_updates_link")
        link.clicked()
        page.window_state.update.update_status = "You're up to date — v0.1.0 (b152)."
        link.clicked()
        compare(harness.calls, [["check_updates"], ["check_updates"]])
        compare(page.window_state.update.update_status, "Checking…")
    }

    function test_theme_focus_ring() {
        const page = make_page(560, 800)
        const ring = findChild(page, "theme_focus_ring")
        compare(ring.visible, false)
        findChild(page, "theme_choice").forceActiveFocus()
        compare(ring.visible, true)
        compare(ring.width, findChild(page, "theme_choice").width)
        findChild(page, "device_name_field").forceActiveFocus()
        compare(ring.visible, false)
    }

    // A control that takes focus comes into view; going back up scrolls back.
    function test_focus_scrolls_the_page() {
        const page = make_page(560, 200)
        compare(page.contentY, 0)
        const folder = findChild(page, "received_folder_field")
        folder.forceActiveFocus()
        const shown = () => {
            const at = folder.mapToItem(page, 0, 0)
            return at.y >= 0 && at.y + folder.height <= page.height + 0.5
        }
        verify(page.contentY > 0)
        verify(shown())
        const report = findChild(page, "report_issue_link")
        report.forceActiveFocus()
        const at = report.mapToItem(page, 0, 0)
        verify(at.y >= 0 && at.y + report.height <= page.height + 0.5)
        keyClick(Qt.Key_Tab)
        verify(findChild(page, "check_updates_link").activeFocus)
        findChild(page, "device_name_field").forceActiveFocus()
        compare(page.contentY, 0)
    }

    function test_controls_carry_their_labels() {
        const page = make_page(560, 2000, {extend_supported: true})
        const names = {
            device_name_field: "Device Name", theme_choice: "Theme", auto_discover: "Discover Automatically",
            extend_stats_overlay: "Show stats on extended displays", share_keyboard:
                "Share this keyboard with the active screen", received_folder_field: "Received files folder",
            auto_update: "Update automatically at startup"
        }
        for (const name in names)
            compare(findChild(page, name).Accessible.name, names[name], name)
    }

    function test_reopening_starts_at_the_top() {
        const window = make({settings_open: true})
        window.height = 480
        const page = page_of(window)
        page.contentY = 200
        window.state.settings_open = false
        window.state.settings_open = true
        wait(0)
        compare(page_of(window).contentY, 0)
    }
}
