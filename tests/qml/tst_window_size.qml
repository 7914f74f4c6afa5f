import QtQuick
import QtTest
import Tandemdesk

// The main window's size against its pages: the minimum follows the open page's, and at the
// smallest size every page's buttons stay inside and whole.
TestCase {
    id: test
    name: "WindowSize"

    readonly property string self_id: "00000000-0000-5000-8000-000000000001"
    readonly property string peer_a: "00000000-0000-5000-8000-00000000000a"

    Component {
        id: main_component
        Main {}
    }
    Component {
        id: wide_content
        // Stands for a page that cannot be narrower or shorter than this.
        Item {
            objectName: "wide_content"
            implicitWidth: 500
            implicitHeight: 600
        }
    }

    function make(w, h) {
        const window = createTemporaryObject(main_component, null)
        verify(window !== null)
        harness.attach(window.state)
        harness.clear()
        window.show()
        window.width = w
        window.height = h
        return window
    }

    // Lets the window lay out every column again.
    function settle(window) {
        wait(0)
        const column = findChild(window.contentItem, "content_column")
        tryVerify(() => !isPolishScheduled(column))
        wait(0)
    }

    // Inside the window's 16 px padding and at least as wide as its label needs.
    function check_whole_and_inside(window, button) {
        verify(button !== null)
        const p = button.mapToItem(window.contentItem, 0, 0)
        const what = button.objectName + " at " + p.x + ", " + p.y + " × " + button.width
        verify(p.x >= 16 - 0.5 && p.x + button.width <= window.width - 16 + 0.5, what)
        verify(p.y >= 16 - 0.5 && p.y + button.height <= window.height - 16 + 0.5, what)
        verify(button.width + 0.5 >= button.implicitContentWidth + button.leftPadding + button.rightPadding,
               what + " clips its label")
    }

    function test_the_minimum_follows_the_content() {
        const window = make(560, 820)
        compare([window.minimumWidth, window.minimumHeight], [360, 480])
        const column = findChild(window.contentItem, "content_column")
        const wide = wide_content.createObject(column)
        settle(window)
        // Its minimum (the implicit size, as it does not fill) plus the 16 px padding.
        tryCompare(window, "minimumWidth", 532)
        verify(window.minimumHeight >= 632, "minimum height " + window.minimumHeight)
        wide.destroy()
        settle(window)
        tryCompare(window, "minimumWidth", 360)
        tryCompare(window, "minimumHeight", 480)
    }

    function test_the_arrangement_at_the_smallest_window() {
        const window = make(360, 480)
        harness.set_arrange_tiles(window.state, [
            {id: self_id, name: "Desk", os: "Linux", state: "connected", x: 0, y: 0, w: 1920, h: 1080,
             this_computer: true, reachable: true},
            {id: peer_a, name: "Studio", os: "Linux", state: "connected", x: 1920, y: 0, w: 1920, h: 1080,
             this_computer: false, reachable: true}])
        window.state.arrangement_open = true
        settle(window)
        compare([window.minimumWidth, window.minimumHeight], [360, 480])
        const page = findChild(window.contentItem, "ArrangementPage")
        for (const name of ["arrange_auto_button", "arrange_fit_button", "arrange_zoom_out_button",
                            "arrange_zoom_in_button", "arrange_done_button"])
            check_whole_and_inside(window, findChild(page, name))
        // The title gives way instead.
        const title = findChild(page, "arrange_title")
        verify(title.truncated)
        // With the selection card up, its buttons too.
        page.selected_id = peer_a
        settle(window)
        for (const name of ["arrange_pointer_settings_button", "arrange_remove_button"])
            check_whole_and_inside(window, findChild(page, name))
        mouseClick(findChild(page, "arrange_done_button"))
        compare(window.state.arrangement_open, false)
    }

    function test_the_home_page_at_the_smallest_window() {
        const window = make(360, 480)
        harness.set_computers(window.state, [{id: peer_a, name: "A computer with a rather long name", os: "Linux",
                                              state: "connected", side: "right"}])
        settle(window)
        const list = findChild(window.contentItem, "DeviceList")
        tryVerify(() => list.itemAtIndex(0) !== null)
        check_whole_and_inside(window, findChild(list.itemAtIndex(0), "device_row_button"))
        check_whole_and_inside(window, findChild(findChild(window.contentItem, "TopBar"), "top_bar_right_button"))
    }
}
