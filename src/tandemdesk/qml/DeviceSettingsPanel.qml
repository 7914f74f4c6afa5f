import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion
import Tandemdesk

// How this computer's pointer, wheel and shortcuts behave towards one other computer. Every
// control edits a window-state property; nothing is sent until the top bar's "Done".
ColumnLayout {
    id: panel
    objectName: "DeviceSettingsPanel"

    required property MainWindowState window_state
    required property ThemePalette colors

    spacing: 14

    RowLayout {
        spacing: 8
        Layout.fillWidth: true

        Text {
            objectName: "placement_note"
            text: "Placement is set in the Arrangement view."
            textFormat: Text.PlainText
            color: panel.colors.page_secondary
            font.pixelSize: 12
            elide: Text.ElideRight
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Button {
            objectName: "open_arrangement_button"
            text: "Open Arrangement"
            Layout.minimumWidth: 32
            Layout.minimumHeight: 32
            Accessible.name: text
            Accessible.onPressAction: clicked()
            onClicked: {
                panel.window_state.device_panel_open = false
                panel.window_state.arrangement_open = true
            }
        }
    }
    PanelHeader { colors: panel.colors; text: "POINTER" }
    PanelSlider {
        target: panel.window_state.devices; colors: panel.colors
        key: "panel_pointer_speed"; caption: "Pointer speed"; minimum: 0.2; maximum: 4.0
    }
    PanelSlider {
        target: panel.window_state.devices; colors: panel.colors
        key: "panel_fast_move_boost"; caption: "Fast-move boost"; minimum: 1.0; maximum: 6.0
    }
    PanelHeader { colors: panel.colors; text: "SCROLL" }
    PanelSlider {
        target: panel.window_state.devices; colors: panel.colors
        key: "panel_scroll_speed"; caption: "Scroll speed"; minimum: 0.25; maximum: 4.0
    }
    PanelSwitch {
        target: panel.window_state.devices; colors: panel.colors
        key: "panel_invert_scroll"; caption: "Natural scroll direction"
        explanation: "Invert the scroll direction sent to " + panel.window_state.devices.panel_device_name + "."
    }
    PanelHeader { colors: panel.colors; text: "KEYBOARD" }
    PanelSwitch {
        target: panel.window_state.devices; colors: panel.colors
        key: "panel_translate_modifiers"; caption: "Swap Cmd ⇄ Ctrl shortcuts"
        explanation: "Cmd+C becomes Ctrl+C on the other computer, and Ctrl+C becomes Cmd+C the other way. Only applies when this computer and "
                     + panel.window_state.devices.panel_device_name + " run different OS families."
    }
    Cell {
        objectName: "trust_section_cell"
        when: panel.window_state.devices.panel_trusted
        sourceComponent: DeviceTrustSection { window_state: panel.window_state; colors: panel.colors }
    }
    Item {
        objectName: "panel_filler"
        Layout.fillHeight: true
        Layout.fillWidth: true
    }
}
