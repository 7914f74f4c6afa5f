import QtQuick
import QtQuick.Controls.Fusion
import Tandemdesk

// The other computers in the core's order, one 64 px row each. Rows whose data did not change
// keep their delegates (the model only signals what changed), so hover survives a snapshot.
ListView {
    id: list
    objectName: "DeviceList"

    required property MainWindowState window_state
    required property ThemePalette colors

    // A row's click: the row into the panel's properties, then the panel opens.
    function open_panel(device) {
        const s = window_state
        s.devices.panel_device_id = device.id
        s.devices.panel_device_name = device.name
        s.devices.panel_pointer_speed = device.pointer_gain
        s.devices.panel_fast_move_boost = device.pointer_accel
        s.devices.panel_scroll_speed = device.scroll_speed
        s.devices.panel_invert_scroll = device.scroll_natural
        s.devices.panel_translate_modifiers = device.translate_modifiers
        s.devices.panel_trusted = device.trusted
        s.device_panel_open = true
    }

    model: list.window_state.devices.computers
    clip: true
    spacing: 0
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}

    delegate: DeviceRow {
        required property var model
        required property int index

        width: ListView.view.width
        device: model
        colors: list.colors
        extend_supported: list.window_state.extend_supported
        onClicked: list.open_panel(model)
        onConnect_clicked: list.window_state.devices.connect_device(model.id)
        onDisconnect_clicked: list.window_state.devices.disconnect_device(model.id)
        onExtend_clicked: list.window_state.devices.toggle_extend(model.id, model.extending)
        // Tab may land on a row scrolled half out of view.
        onActiveFocusChanged: if (activeFocus) ListView.view.positionViewAtIndex(index, ListView.Contain)
    }
}
