import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion
import Tandemdesk

// The panel's last block for a trusted computer: forgetting it, with no confirmation step.
ColumnLayout {
    id: trust
    objectName: "DeviceTrustSection"

    required property MainWindowState window_state
    required property ThemePalette colors

    spacing: 4

    PanelHeader {
        objectName: "trust_header"
        colors: trust.colors
        text: "TRUST"
    }
    Button {
        objectName: "forget_button"
        text: "Forget this computer"
        Layout.fillWidth: true
        Layout.minimumHeight: 32
        Accessible.name: text
        Accessible.onPressAction: clicked()
        onClicked: {
            const s = trust.window_state
            s.devices.forget_device(s.devices.panel_device_id)
            // Closed whatever the handler made of the id; the values are not saved this way.
            s.device_panel_open = false
        }
    }
    Text {
        objectName: "trust_explanation"
        text: "Revoke trust for " + trust.window_state.devices.panel_device_name
              + " and disconnect it. It must pair again to reconnect."
        textFormat: Text.PlainText
        color: trust.colors.page_muted
        font.pixelSize: 11
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
