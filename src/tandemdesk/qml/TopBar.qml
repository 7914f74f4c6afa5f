import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion
import Tandemdesk

// The page switcher: the open page's title, "Setup" on the home page, and "Settings"/"Done".
RowLayout {
    id: bar
    objectName: "TopBar"

    required property MainWindowState window_state
    required property ThemePalette colors

    readonly property bool any_page: window_state.settings_open || window_state.device_panel_open
                                     || window_state.setup_guide_open
    // The panel wins the title, and the button closes it first too: see press_right().
    readonly property string title: window_state.device_panel_open ? window_state.devices.panel_device_name
                                  : window_state.settings_open ? "Settings"
                                  : window_state.setup_guide_open ? "Setup"
                                  : "Tandemdesk"
    readonly property string right_label: any_page ? "Done" : "Settings"

    // Closes the innermost page first: the panel (sending its values), then the setup
    // guide, and only then saves and closes the settings page.
    function press_right() {
        const s = window_state
        if (s.device_panel_open) {
            const d = s.devices
            d.save_device_settings(d.panel_device_id, d.panel_pointer_speed, d.panel_fast_move_boost,
                                   d.panel_scroll_speed, d.panel_translate_modifiers, d.panel_invert_scroll)
            s.device_panel_open = false
        } else if (s.setup_guide_open) {
            s.setup_guide_open = false
        } else {
            if (s.settings_open)
                s.settings.save_settings()
            s.settings_open = !s.settings_open
        }
    }

    spacing: 8

    // Takes the free width itself (no separate gap), so a long name elides instead of
    // pushing the buttons out.
    Label {
        objectName: "top_bar_title"
        text: bar.title
        // The panel's title is the computer's own name, which may look like markup.
        textFormat: Text.PlainText
        color: bar.colors.page_text
        font.pixelSize: 20
        font.weight: Font.Bold
        elide: Text.ElideRight
        wrapMode: Text.NoWrap
        verticalAlignment: Text.AlignVCenter
        Layout.fillWidth: true
        Layout.fillHeight: true
    }
    Loader {
        objectName: "top_bar_setup_cell"
        active: !bar.any_page
        visible: active
        // As tall as the right-hand button, so the two line up.
        Layout.fillHeight: true
        sourceComponent: Button {
            objectName: "top_bar_setup_button"
            text: bar.window_state.settings.setup_needs_action ? "Setup ⚠" : "Setup"
            Accessible.name: text
            Accessible.onPressAction: clicked()
            onClicked: bar.window_state.setup_guide_open = true
        }
    }
    Button {
        objectName: "top_bar_right_button"
        text: bar.right_label
        Layout.minimumWidth: 32
        Layout.minimumHeight: 32
        Accessible.name: text
        Accessible.onPressAction: clicked()
        onClicked: bar.press_right()
    }
}
