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
        s.panel_device_id = device.id
        s.panel_device_name = device.name
        s.panel_pointer_speed = device.pointer_gain
        s.panel_fast_move_boost = device.pointer_accel
        s.panel_scroll_speed = device.scroll_speed
        s.panel_invert_scroll = device.scroll_natural
        s.panel_translate_modifiers = device.translate_modifiers
        s.panel_trusted = device.trusted
        s.device_panel_open = true
    }

    model: list.window_state.computers
    clip: true
    spacing: 0
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}

    delegate: DeviceRow {
        required property var model

        width: ListView.view.width
        device: model
        colors: list.colors
        extend_supported: list.window_state.extend_supported
        onClicked: list.open_panel(model)
        onConnect_clicked: list.window_state.connect_device(model.id)
        onDisconnect_clicked: list.window_state.disconnect_device(model.id)
        onExtend_clicked: list.window_state.toggle_extend(model.id, model.extending)
    }
}
