import QtQuick
import Tandemdesk

// The extended display: the newest frame from the other computer, scaled to fit, with that
// computer's pointer drawn over it. Esc closes the window; "Stop" also ends the session.
Window {
    id: display

    property DisplayState state: DisplayState {}
    // Only the status pill's fixed colours are used: they do not follow the scheme.
    readonly property ThemePalette colors: ThemePalette {}

    title: "Tandemdesk display"
    flags: Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    color: "#000000"
    width: 960
    height: 540

    Item {
        id: keys
        objectName: "display_keys"
        focus: true
        Keys.onEscapePressed: display.state.close_display()
    }
    ImageView {
        id: frame
        objectName: "display_frame"
        anchors.fill: parent
        image: display.state.display_frame
    }
    // Hides the local pointer over the picture: the remote one is drawn instead.
    MouseArea {
        objectName: "display_touch_area"
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.BlankCursor
        acceptedButtons: Qt.NoButton
    }
    // The marker stays inside the picture, never over the black bars.
    Item {
        objectName: "display_frame_clip"
        x: frame.painted_rect.x
        y: frame.painted_rect.y
        width: frame.painted_rect.width
        height: frame.painted_rect.height
        clip: true

        Item {
            anchors.fill: parent
            clip: true
            visible: display.state.display_marker_shown

            ImageView {
                objectName: "display_marker"
                readonly property real scale_factor: frame.has_image && display.state.display_frame.width > 0
                                                     ? frame.painted_rect.width / display.state.display_frame.width : 1
                x: display.state.marker_x * scale_factor
                y: display.state.marker_y * scale_factor
                width: display.state.marker_width * scale_factor
                height: display.state.marker_height * scale_factor
                image: display.state.marker_image
            }
        }
    }
    Rectangle {
        objectName: "display_status_line"
        visible: display.state.display_status !== ""
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        radius: 7
        color: display.colors.pill_background
        width: status_row.implicitWidth + 20
        height: status_row.implicitHeight + 10

        Row {
            id: status_row
            anchors.centerIn: parent
            spacing: 12

            Text {
                objectName: "display_status"
                anchors.verticalCenter: parent.verticalCenter
                text: display.state.display_status
                color: display.colors.pill_text
                font.pixelSize: 12
            }
            Text {
                objectName: "display_stop"
                anchors.verticalCenter: parent.verticalCenter
                text: "Stop"
                color: display.colors.pill_text
                font.pixelSize: 12
                font.underline: true

                MouseArea {
                    anchors.fill: parent
                    anchors.margins: -4
                    onClicked: display.state.stop_display()
                }
            }
        }
    }

    Component.onCompleted: keys.forceActiveFocus()
}
