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

    // A press on a button, enabled or not, is never the row's: a disabled Connect lets the
    // press through to the area below it.
    function on_button(item, x, y) {
        if (!item || !item.visible)
            return false
        const p = touch.mapToItem(item, x, y)
        return p.x >= 0 && p.y >= 0 && p.x < item.width && p.y < item.height
    }

    implicitHeight: 64
    height: 64
    radius: 10
    activeFocusOnTab: true
    Keys.onReturnPressed: row.clicked()
    Keys.onEnterPressed: row.clicked()
    Keys.onSpacePressed: row.clicked()
    Accessible.role: Accessible.Button
    Accessible.name: device.name
    Accessible.description: detail_text
    Accessible.focusable: true
    Accessible.onPressAction: row.clicked()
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
        onClicked: mouse => {
            if (!row.on_button(row_button, mouse.x, mouse.y) && !row.on_button(extend_cell, mouse.x, mouse.y))
                row.clicked()
        }
    }
    FocusRing { colors: row.colors; shown: row.activeFocus }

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
                color: row.colors.card_text
                font.pixelSize: 14
                font.weight: 600
                elide: Text.ElideRight
                maximumLineCount: 1
                Layout.fillWidth: true
                // The row itself is the button named by it: a second object would say it twice.
                Accessible.ignored: true
            }
            Text {
                id: detail_line
                objectName: "device_detail"
                text: row.detail_text
                textFormat: Text.PlainText
                // Card roles: they read on the page and on the hover fill alike.
                color: row.colors.card_muted
                font.pixelSize: 11
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        Item {
            Layout.fillWidth: true
        }
        Loader {
            id: extend_cell
            objectName: "device_extend_cell"
            active: row.extend_supported && row.connected
            visible: active
            Layout.alignment: Qt.AlignVCenter
            sourceComponent: Button {
                objectName: "DeviceExtendButton"
                text: row.device.extending ? "Stop display" : "Extend"
                Layout.minimumWidth: implicitWidth
                Layout.minimumHeight: 32
                Accessible.name: text + " " + row.device.name
                Accessible.onPressAction: clicked()
                onClicked: row.extend_clicked()
            }
        }
        Button {
            id: row_button
            objectName: "device_row_button"
            text: row.connected ? "Disconnect" : "Connect"
            enabled: row.device.state !== "offline"
            Layout.minimumWidth: implicitWidth
            Layout.minimumHeight: 32
            Layout.alignment: Qt.AlignVCenter
            Accessible.name: text + " " + row.device.name
            Accessible.onPressAction: clicked()
            onClicked: row.connected ? row.disconnect_clicked() : row.connect_clicked()
        }
    }
}
