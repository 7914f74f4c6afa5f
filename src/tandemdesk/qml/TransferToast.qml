import QtQuick
import QtQuick.Layouts
import Tandemdesk

// The small always-on-top window of the transfer reported last: what moves, a bar coloured by
// how it went, a status line and Cancel (Close once it ended). Dragging its body moves it.
// Its card and texts are fixed dark colours; only the window behind follows the desktop.
Window {
    id: toast

    property ToastState state: ToastState {}
    readonly property ThemePalette colors: ThemePalette {
        system_scheme: DesktopTheme.scheme
        system_accent: DesktopTheme.accent_color
    }
    readonly property bool running: state.state === "active"
    // Wayland ignores a window placing itself; there the compositor moves it.
    property bool system_move: Qt.platform.pluginName.startsWith("wayland")

    title: "Tandemdesk transfer"
    width: 340
    height: 84
    minimumWidth: 340
    maximumWidth: 340
    minimumHeight: 84
    maximumHeight: 84
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    color: colors.background

    Rectangle {
        objectName: "toast_card"
        anchors.fill: parent
        radius: 10
        color: toast.colors.toast_background
        border.width: 1
        border.color: "#41454D"
    }

    // Under the content, so the button keeps its presses.
    MouseArea {
        objectName: "toast_drag_area"
        property point pressed_at
        property bool moved_by_system: false

        anchors.fill: parent
        onPressed: mouse => {
            pressed_at = Qt.point(mouse.x, mouse.y)
            moved_by_system = toast.system_move && toast.startSystemMove()
        }
        // The window follows the pointer, so each step is the offset from the press point.
        onPositionChanged: mouse => {
            if (!moved_by_system) toast.state.drag_window(mouse.x - pressed_at.x, mouse.y - pressed_at.y)
        }
    }

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 12
        spacing: 7

        RowLayout {
            spacing: 8
            Layout.fillWidth: true

            Text {
                objectName: "toast_label"
                textFormat: Text.PlainText
                text: toast.state.label
                font.pixelSize: 12
                color: toast.colors.toast_text
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
                Layout.fillWidth: true
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Rectangle {
                id: button
                objectName: "toast_cancel_button"
                readonly property string text: toast.running ? "Cancel" : "Close"
                readonly property bool lit: button_area.containsMouse
                signal clicked()

                implicitWidth: button_text.implicitWidth + 16
                implicitHeight: 22
                radius: 5
                border.width: 1
                border.color: lit ? "#565B64" : "#41454D"
                color: lit ? "#3C3F45" : "transparent"
                activeFocusOnTab: true
                Accessible.role: Accessible.Button
                Accessible.name: text
                Accessible.focusable: true
                Accessible.onPressAction: clicked()
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                Keys.onSpacePressed: clicked()
                onClicked: toast.state.cancel_transfer_clicked()

                Text {
                    id: button_text
                    objectName: "toast_button_text"
                    anchors.centerIn: parent
                    textFormat: Text.PlainText
                    text: button.text
                    font.pixelSize: 11
                    color: button.lit ? toast.colors.toast_text : toast.colors.toast_secondary
                }
                MouseArea {
                    id: button_area
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: button.clicked()
                }
                FocusRing {
                    colors: toast.colors
                    shown: button.activeFocus
                    anchors.margins: -2
                }
            }
        }
        Rectangle {
            objectName: "toast_track"
            Layout.fillWidth: true
            Layout.preferredHeight: 8
            radius: 4
            color: "#3C3F45"

            Rectangle {
                objectName: "toast_fill"
                height: 8
                radius: 4
                // Never under 2 %, so a starting transfer still shows a sliver.
                width: parent.width * Math.max(0.02, Math.min(1, toast.state.progress || 0))
                color: toast.state.state === "failed" ? "#E5534B"
                     : toast.state.state === "done" ? "#3FB950" : "#4F8FF7"
            }
        }
        Text {
            objectName: "toast_status"
            textFormat: Text.PlainText
            text: toast.state.status
            font.pixelSize: 11
            color: toast.colors.toast_secondary
            elide: Text.ElideRight
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
