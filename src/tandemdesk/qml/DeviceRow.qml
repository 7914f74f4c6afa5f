import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion
import Tandemdesk

// One other computer: its status dot, name and details, and its buttons. A click outside the
// buttons is the row's own click.
Rectangle {
    id: row
    objectName: "DeviceRow"

    // The row's fields (name, id, os, state, side, extending, …).
    required property var device
    required property bool extend_supported
    required property ThemePalette colors

    signal clicked()
    signal connect_clicked()
    signal disconnect_clicked()
    signal extend_clicked()

    readonly property bool connected: device.state === "connected"
    readonly property color dot_color: connected ? "#30D158"
                                     : device.state === "offline" ? "#98989D"
                                     : device.state === "discovered" ? "#34C759"
                                     : "#FF9F0A"
    readonly property string detail_text: device.os + "  ·  " + device.state
                                          + (device.side !== "" ? "  ·  " + device.side + " edge" : "")
    readonly property bool hovered: touch.containsMouse

    implicitHeight: 64
    height: 64
    radius: 10
    // Fades from and to the same colour at alpha 0, never through black.
    color: hovered ? colors.alternate_background
                   : Qt.rgba(colors.alternate_background.r, colors.alternate_background.g,
                             colors.alternate_background.b, 0)
    Behavior on color { ColorAnimation { duration: 120 } }

    MouseArea {
        id: touch
        objectName: "device_row_touch"
        anchors.fill: parent
        hoverEnabled: true
        onClicked: row.clicked()
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        spacing: 12

        Rectangle {
            objectName: "device_dot"
            color: row.dot_color
            radius: 5
            Layout.preferredWidth: 10
            Layout.preferredHeight: 10
            Layout.minimumWidth: 10
            Layout.maximumWidth: 10
            Layout.alignment: Qt.AlignVCenter
        }
        ColumnLayout {
            spacing: 2
            Layout.alignment: Qt.AlignVCenter
            // As wide as its texts; shrinks (eliding the name) only when the row is too short.
            Layout.preferredWidth: Math.max(name_line.implicitWidth, detail_line.implicitWidth)
            Layout.minimumWidth: 0

            Text {
                id: name_line
                objectName: "device_name"
                text: row.device.name
                textFormat: Text.PlainText
                color: row.colors.foreground
                font.pixelSize: 14
                font.weight: 600
                elide: Text.ElideRight
                maximumLineCount: 1
                Layout.fillWidth: true
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                id: detail_line
                objectName: "device_detail"
                text: row.detail_text
                textFormat: Text.PlainText
                color: ArrangeText.faded(row.colors.foreground, 0.45)
                font.pixelSize: 11
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        Item {
            Layout.fillWidth: true
        }
        Loader {
            objectName: "device_extend_cell"
            active: row.extend_supported && row.connected
            visible: active
            Layout.alignment: Qt.AlignVCenter
            sourceComponent: Button {
                objectName: "DeviceExtendButton"
                text: row.device.extending ? "Stop display" : "Extend"
                Layout.minimumWidth: implicitWidth
                Layout.minimumHeight: 32
                onClicked: row.extend_clicked()
            }
        }
        Button {
            objectName: "device_row_button"
            text: row.connected ? "Disconnect" : "Connect"
            enabled: row.device.state !== "offline"
            Layout.minimumWidth: implicitWidth
            Layout.minimumHeight: 32
            Layout.alignment: Qt.AlignVCenter
            onClicked: row.connected ? row.disconnect_clicked() : row.connect_clicked()
        }
    }
}
