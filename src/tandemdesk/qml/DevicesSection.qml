import QtQuick
import QtQuick.Layouts
import Tandemdesk

// The home page: the arrangement card once two computers are placed, the header, and the
// list of the other computers or, with none, the empty state.
ColumnLayout {
    id: devices
    objectName: "DevicesSection"

    required property MainWindowState window_state
    required property ThemePalette colors

    readonly property int computer_count: window_state.devices.computers.count

    spacing: 8

    Cell {
        objectName: "arrange_link_cell"
        when: devices.window_state.arrangement.arrange_tiles.count > 1
        Layout.preferredHeight: 128
        Layout.minimumHeight: 128
        Layout.maximumHeight: 128
        sourceComponent: ArrangeLinkRow { window_state: devices.window_state; colors: devices.colors }
    }
    Text {
        objectName: "devices_header"
        text: "AVAILABLE DEVICES"
        textFormat: Text.PlainText
        color: devices.colors.page_muted
        font.pixelSize: 11
        font.letterSpacing: 0.5
        Layout.fillWidth: true
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Cell {
        objectName: "devices_empty_cell"
        when: devices.computer_count === 0
        fill: true
        sourceComponent: DevicesEmptyState { window_state: devices.window_state; colors: devices.colors }
    }
    Cell {
        objectName: "device_list_cell"
        when: devices.computer_count > 0
        fill: true
        Layout.minimumHeight: 50
        Layout.minimumWidth: 50
        sourceComponent: DeviceList { window_state: devices.window_state; colors: devices.colors }
    }
}
