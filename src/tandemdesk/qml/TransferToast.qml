import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion
import Tandemdesk

// The small always-on-top window that shows a running transfer; dragging it anywhere moves it.
Window {
    id: toast

    property ToastState state: ToastState {}
    // The toast follows the desktop's scheme, never the main window's theme choice.
    readonly property ThemePalette colors: ThemePalette {
        system_scheme: DesktopTheme.scheme
        system_accent: DesktopTheme.accent_color
    }

    title: "Tandemdesk transfer"
    width: 340
    height: 84
    minimumWidth: 340
    maximumWidth: 340
    minimumHeight: 84
    maximumHeight: 84
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    color: colors.background
    palette.window: colors.background
    palette.windowText: colors.foreground
    palette.button: colors.dark_scheme ? "#333333" : "#F3F3F3"
    palette.buttonText: colors.foreground
    palette.highlight: colors.accent

    Rectangle {
        anchors.fill: parent
        color: "transparent"
        border.width: 1
        border.color: toast.colors.border
    }

    // Under the content, so the cancel button still gets its clicks.
    MouseArea {
        objectName: "toast_drag_area"
        property point pressed_at

        anchors.fill: parent
        onPressed: mouse => pressed_at = Qt.point(mouse.x, mouse.y)
        // The window moves under the pointer, so the offset from the press point is the step.
        onPositionChanged: mouse => toast.state.drag_window(mouse.x - pressed_at.x, mouse.y - pressed_at.y)
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 6

        RowLayout {
            spacing: 8
            Layout.fillWidth: true

            Label {
                objectName: "toast_label"
                text: toast.state.toast_label
                color: toast.colors.foreground
                font.weight: Font.DemiBold
                elide: Text.ElideMiddle
                Layout.fillWidth: true
            }
            Button {
                objectName: "toast_cancel_button"
                text: "Cancel"
                flat: true
                visible: toast.state.toast_status === "active"
                onClicked: toast.state.cancel_transfer_clicked()
            }
        }
        TransferProgressBar {
            objectName: "toast_progress"
            colors: toast.colors
            progress: toast.state.toast_progress
            visible: toast.state.toast_status === "active"
            Layout.fillWidth: true
            Layout.preferredHeight: 6
        }
        Label {
            objectName: "toast_detail"
            text: toast.state.toast_detail
            color: toast.state.toast_status === "failed" ? (toast.colors.dark_scheme ? "#FF6961" : "#C42B1C")
                                                         : toast.colors.foreground
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
    }
}
