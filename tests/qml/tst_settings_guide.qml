import QtQuick
import QtTest
import Tandemdesk
import "window_state.js" as WindowState

// The setup guide: its title and footer, a card per item with its badge, commands and button,
// and "Copied ✓" only once the copy is confirmed.
TestCase {
    id: test_case
    name: "SettingsGuide"
    when: windowShown
    visible: true
    width: 600
    height: 900

    Component {
        id: main_component
        Main {}
    }

    function make(width, height) {
        const window = createTemporaryObject(main_component, null, {width: width || 560, height: height || 820})
        verify(window !== null)
        harness.attach(window.state)
        harness.clear()
        WindowState.set_all(window.state, {setup_guide_open: true})
        window.show()
        waitForRendering(window.contentItem)
        return window
    }

    function guide_of(window) {
        return findChild(window.contentItem, "SetupGuide")
    }

    function rows_of(window) {
        return findChild(guide_of(window), "setup_rows")
    }

    function item(key, state, action_label, commands) {
        return {key: key, state: state, action_label: action_label, title: "Title " + key, detail: "Detail " + key,
                commands: commands || ""}
    }

    function test_title_rows_and_footer_in_place() {
        const window = make()
        const guide = guide_of(window)
        const title = findChild(guide, "setup_guide_title")
        const footer = findChild(guide, "setup_guide_footer")
        compare(title.text, "One-time setup for this computer")
        compare(title.font.pixelSize, 13)
        compare(title.color, window.colors.page_secondary)
        compare(footer.text, "You can reopen this anytime with the Setup button.")
        compare(footer.font.pixelSize, 11)
        compare(footer.color, window.colors.page_muted)
        compare(footer.horizontalAlignment, Text.AlignHCenter)
        // An empty list: the footer still sits at the foot of the page area.
        fuzzyCompare(footer.mapToItem(guide, 0, 0).y + footer.height, guide.height, 0.5)
        compare(guide.width, window.width - 32)

        harness.set_setup_items(window.state, [item("a", "needs-action", "Copy commands", "sudo true"),
                                               item("b", "ready", "")])
        waitForRendering(window.contentItem)
        const rows = rows_of(window)
        compare(rows.count, 2)
        const first = rows.itemAt(0)
        const second = rows.itemAt(1)
        fuzzyCompare(first.mapToItem(guide, 0, 0).y, title.height + 12, 0.5)
        fuzzyCompare(second.mapToItem(guide, 0, 0).y, first.mapToItem(guide, 0, 0).y + first.height + 12, 0.5)
        compare(first.width, guide.width)
        compare(first.radius, 10)
        compare(first.color, window.colors.alternate_background)
        compare(findChild(first, "setup_title").text, "Title a")
        compare(findChild(first, "setup_title").color, window.colors.card_text)
        compare(findChild(first, "setup_detail").text, "Detail a")
        compare(findChild(first, "setup_detail").color, window.colors.card_secondary)
        compare(findChild(second, "SetupCopyButton"), null)
        compare(findChild(second, "setup_commands"), null)
        fuzzyCompare(footer.mapToItem(guide, 0, 0).y + footer.height, guide.height, 0.5)
    }

    function test_badge_by_state_data() {
        return [
            {tag: "ready", state: "ready", symbol: "✓", fill: "badge_ready"},
            {tag: "needs action", state: "needs-action", symbol: "!", fill: "badge_action"},
            {tag: "info", state: "info", symbol: "i", fill: "badge_info"},
            {tag: "empty counts as info", state: "", symbol: "i", fill: "badge_info"},
            {tag: "comparison is case-sensitive", state: "Ready", symbol: "i", fill: "badge_info"},
        ]
    }

    function test_badge_by_state(data) {
        const window = make()
        harness.set_setup_items(window.state, [item("k", data.state, "")])
        const row = rows_of(window).itemAt(0)
        const badge = findChild(row, "setup_badge")
        compare(findChild(row, "setup_badge_symbol").text, data.symbol)
        compare(badge.color, window.colors[data.fill])
        compare(findChild(row, "setup_badge_symbol").color, window.colors.badge_text)
        compare([badge.width, badge.height, badge.radius], [26, 26, 13])
    }

    function test_commands_are_shown_selectable() {
        const window = make()
        const commands = "echo 'KERNEL==\"uinput\", GROUP=\"input\"' | sudo tee /etc/udev/rules.d/99-tandemdesk-uinput.rules\n"
                         + "sudo usermod -aG input \"$USER\""
        harness.set_setup_items(window.state, [item("uinput", "needs-action", "Copy commands", commands)])
        waitForRendering(window.contentItem)
        const shown = findChild(rows_of(window).itemAt(0), "setup_commands")
        verify(shown !== null)
        compare(shown.text, commands)
        compare(shown.textFormat, TextEdit.PlainText)
        verify(shown.readOnly)
        verify(shown.selectByMouse)
        shown.selectAll()
        compare(shown.selectedText.replace(/\u2029/g, "\n"), commands)
        // Markup in the commands stays text.
        harness.set_setup_items(window.state, [item("uinput", "needs-action", "Copy commands", "<b>x</b>")])
        compare(findChild(rows_of(window).itemAt(0), "setup_commands").text, "<b>x</b>")
    }

    function test_copied_only_when_the_core_confirms() {
        const window = make()
        harness.set_setup_items(window.state, [item("a", "needs-action", "Copy commands", "cmd a"),
                                               item("b", "needs-action", "Copy commands", "cmd b"),
                                               item("c", "needs-action", "Open Settings")])
        const rows = rows_of(window)
        const button = i => findChild(rows.itemAt(i), "SetupCopyButton")
        const failed = i => findChild(rows.itemAt(i), "setup_copy_failed")
        const labels = () => [button(0).text, button(1).text, button(2).text]

        button(0).clicked()
        compare(harness.calls, [["setup_action", "a"]])
        compare(labels(), ["Copy commands", "Copy commands", "Open Settings"])  // nothing copied yet
        harness.setup_copied(window.state, "a", true)
        compare(labels(), ["Copied ✓", "Copy commands", "Open Settings"])

        button(1).clicked()
        harness.setup_copied(window.state, "b", false)
        wait(0)
        compare(labels(), ["Copied ✓", "Copy commands", "Open Settings"])
        compare(failed(1).text, "Couldn't copy — select the commands above")
        compare(failed(0), null)

        button(1).clicked()
        wait(0)
        compare(failed(1), null)
        harness.setup_copied(window.state, "b", true)
        compare(labels(), ["Copy commands", "Copied ✓", "Open Settings"])

        // Another action is sent and marks nothing.
        button(2).clicked()
        compare(labels(), ["Copy commands", "Copied ✓", "Open Settings"])
        compare(harness.calls, [["setup_action", "a"], ["setup_action", "b"], ["setup_action", "b"],
                                ["setup_action", "c"]])
        // A new list keeps the mark on the same key.
        harness.set_setup_items(window.state, [item("b", "needs-action", "Copy commands", "cmd b")])
        compare(button(0).text, "Copied ✓")
    }

    function test_button_acts_for_assistive_tools() {
        const window = make()
        harness.set_setup_items(window.state, [item("a", "needs-action", "Copy commands", "cmd")])
        const b = findChild(rows_of(window).itemAt(0), "SetupCopyButton")
        compare(b.Accessible.name, "Copy commands")
        verify(b.width >= 32 && b.height >= 32)
        b.forceActiveFocus()
        keyClick(Qt.Key_Space)
        compare(harness.calls, [["setup_action", "a"]])
    }

    function test_long_texts_wrap_with_the_badge_on_top_data() {
        return [{tag: "W 360", w: 360}, {tag: "W 560", w: 560}]
    }

    function test_long_texts_wrap_with_the_badge_on_top(data) {
        const window = make(data.w, 600)
        const long_text = "A very long explanation that cannot fit on one line of the card at this window width. ".repeat(4)
        harness.set_setup_items(window.state, [{key: "k", state: "needs-action", action_label: "Copy commands",
                                                title: long_text, detail: long_text, commands: ""}])
        waitForRendering(window.contentItem)
        const row = rows_of(window).itemAt(0)
        const title = findChild(row, "setup_title")
        const detail = findChild(row, "setup_detail")
        verify(title.lineCount > 1)
        verify(detail.lineCount > 1)
        const badge = findChild(row, "setup_badge")
        compare(badge.mapToItem(row, 0, 0).y, 12)
        compare(badge.mapToItem(row, 0, 0).x, 12)
        fuzzyCompare(title.mapToItem(row, 0, 0).x, 12 + 26 + 12, 0.5)
        fuzzyCompare(title.mapToItem(row, 0, 0).x + title.width, row.width - 12, 0.5)
        fuzzyCompare(row.width, data.w - 32, 0.5)
    }

    // Taller than the page, the guide scrolls to the control that takes focus.
    function test_focus_scrolls_the_guide() {
        const window = make(360, 480)
        const rows = []
        for (let i = 0; i < 6; ++i)
            rows.push(item("k" + i, "needs-action", "Copy commands", "cmd " + i))
        harness.set_setup_items(window.state, rows)
        waitForRendering(window.contentItem)
        const guide = guide_of(window)
        verify(guide.contentHeight > guide.height)
        const last = findChild(rows_of(window).itemAt(5), "SetupCopyButton")
        last.forceActiveFocus()
        const at = last.mapToItem(guide, 0, 0)
        verify(guide.contentY > 0)
        verify(at.y >= 0 && at.y + last.height <= guide.height + 0.5, JSON.stringify(at))
    }
}
