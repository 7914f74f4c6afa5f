import QtQuick
import QtTest
import Tandemdesk

// The transfer toast and the display window.
TestCase {
    name: "SmallWindows"

    Component {
        id: toast_component
        TransferToast {}
    }
    Component {
        id: display_component
        DisplayWindow {}
    }

    function test_toast_window_settings_and_content() {
        const toast = createTemporaryObject(toast_component, null)
        compare(toast.title, "Tandemdesk transfer")
        compare([toast.width, toast.height], [340, 84])
        verify(toast.flags & Qt.FramelessWindowHint)
        verify(toast.flags & Qt.WindowStaysOnTopHint)
        compare(toast.color, toast.colors.background)
        toast.state.toast_label = "photo.jpg"
        toast.state.toast_detail = "42%"
        toast.state.toast_status = "active"
        toast.state.toast_progress = 0.42
        compare(findChild(toast.contentItem, "toast_label").text, "photo.jpg")
        compare(findChild(toast.contentItem, "toast_detail").text, "42%")
        verify(findChild(toast.contentItem, "toast_cancel_button").visible)
        toast.state.toast_status = "done"
        verify(!findChild(toast.contentItem, "toast_cancel_button").visible)
        verify(!findChild(toast.contentItem, "toast_progress").visible)
    }

    function test_display_window_settings() {
        const display = createTemporaryObject(display_component, null)
        compare(display.title, "Tandemdesk display")
        compare(String(display.color), "#000000")
        verify(display.flags & Qt.FramelessWindowHint)
        verify(display.flags & Qt.WindowStaysOnTopHint)
        compare(findChild(display.contentItem, "display_status_line").visible, false)
        display.state.display_status = "Receiving from Mac"
        compare(findChild(display.contentItem, "display_status").text, "Receiving from Mac")
        compare(findChild(display.contentItem, "display_status_line").visible, true)
    }
}
