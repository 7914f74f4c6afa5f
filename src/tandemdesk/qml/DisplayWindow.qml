import QtQuick
import Tandemdesk

// The extended display: the newest frame from the other computer stretched over the whole
// window, that computer's pointer drawn over it, and the status pill in the top-left corner.
// Esc leaves it (stop_display); every other key is left alone.
Window {
    id: display

    property DisplayState state: DisplayState {}
    // Only the status pill's fixed colours are used: they do not follow the scheme.
    readonly property ThemePalette colors: ThemePalette {}

    title: "Tandemdesk display"
    flags: Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    color: "#000000"

    // Out of full screen the window takes the picture's own size.
    readonly property size frame_size: display.state.display_frame.width > 0
                                       ? Qt.size(display.state.display_frame.width, display.state.display_frame.height)
                                       : Qt.size(0, 0)
    onFrame_sizeChanged: {
        if (visibility !== Window.FullScreen && frame_size.width > 0) {
            width = frame_size.width
            height = frame_size.height
        }
    }

    Item {
        id: keys
        objectName: "display_keys"
        anchors.fill: parent
        focus: true
        Keys.onPressed: event => {
            if (event.text === "\u001b") {
                event.accepted = true
                display.state.stop_display()
            } else {
                event.accepted = false
            }
        }
    }
    FrameItem {
        objectName: "display_frame"
        anchors.fill: parent
        source: display.state
        Accessible.role: Accessible.Graphic
    }
    // Hides the local pointer over the picture: the remote one is drawn instead.
    MouseArea {
        objectName: "display_touch_area"
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.BlankCursor
        acceptedButtons: Qt.NoButton
    }
    ImageView {
        objectName: "display_marker"
        visible: display.state.marker_visible
        x: display.state.marker_x
        y: display.state.marker_y
        width: display.state.marker_width
        height: display.state.marker_height
        stretch: true
        image: display.state.marker_image
        Accessible.role: Accessible.Graphic
    }
    Rectangle {
        objectName: "display_status_line"
        visible: display.state.display_status !== ""
        x: 12
        y: 12
        radius: 7
        color: display.colors.pill_background
        width: status_text.implicitWidth + 20
        height: status_text.implicitHeight + 12

        Text {
            id: status_text
            objectName: "display_status"
            x: 10
            y: 6
            text: display.state.display_status
            color: display.colors.pill_text
            font.pixelSize: 12
            wrapMode: Text.NoWrap
            Accessible.role: Accessible.StaticText
            Accessible.name: display.state.display_status
        }
    }

    Component.onCompleted: keys.forceActiveFocus()
}
