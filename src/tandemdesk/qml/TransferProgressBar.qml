import QtQuick
import Tandemdesk

// A thin track with a rounded fill as wide as the progress (clamped to 0..1).
Item {
    id: bar
    objectName: "TransferProgressBar"

    required property ThemePalette colors
    property real progress: 0

    implicitHeight: 6
    clip: true

    Rectangle {
        objectName: "progress_track"
        anchors.verticalCenter: parent.verticalCenter
        width: parent.width
        height: 1
        radius: 1
        color: bar.colors.dark_scheme ? "#14FFFFFF" : "#73000000"
    }
    Rectangle {
        objectName: "progress_fill"
        height: 6
        radius: 3
        width: Math.max(0, Math.min(1, bar.progress || 0)) * bar.width
        color: bar.colors.accent
    }
}
