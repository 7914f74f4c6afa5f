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
        toast.state.label = "photo.jpg"
        toast.state.status = "42%"
        toast.state.state = "active"
        toast.state.progress = 0.42
        compare(findChild(toast.contentItem, "toast_label").text, "photo.jpg")
        compare(findChild(toast.contentItem, "toast_status").text, "42%")
        compare(findChild(toast.contentItem, "toast_cancel_button").text, "Cancel")
        toast.state.state = "done"
        compare(findChild(toast.contentItem, "toast_cancel_button").text, "Close")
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
