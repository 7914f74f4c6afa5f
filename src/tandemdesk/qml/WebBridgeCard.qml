import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion
import Tandemdesk

// The settings page's Web Bridge card: the switch, why an enabled bridge does not run yet, and
// while it runs the QR code of its address with the address and the PIN for a phone. Everything
// shown is the window state's; the switch asks the core and saves nothing.
Rectangle {
    id: card
    objectName: "WebBridgeCard"

    required property MainWindowState window_state
    required property ThemePalette colors
    readonly property MainBridge bridge: window_state.bridge

    // Out of the handler, as SettingSwitch does it (Qt 6.4 loses the write made there).
    function flip(on) {
        bridge.web_bridge_switch = on
        bridge.request_web_bridge(on)
    }

    color: "transparent"
    border.width: 1
    border.color: colors.border
    radius: 8
    implicitWidth: body.implicitWidth + 24
    implicitHeight: body.implicitHeight + 24
    Layout.fillWidth: true

    ColumnLayout {
        id: body
        x: 12
        y: 12
        width: card.width - 24
        spacing: 8

        RowLayout {
            objectName: "bridge_switch_row"
            spacing: 8
            Layout.fillWidth: true

            ColumnLayout {
                // One line each where the row has room; a narrow window wraps the subtitle
                // rather than push the switch out of view.
                readonly property real natural: Math.ceil(Math.max(title.implicitWidth, subtitle.implicitWidth))
                spacing: 2
                Layout.fillWidth: true
                Layout.preferredWidth: natural
                Layout.maximumWidth: natural
                Layout.minimumWidth: Math.min(natural, 120)
                Layout.alignment: Qt.AlignVCenter

                Label {
                    id: title
                    objectName: "bridge_title"
                    text: "Web Bridge"
                    textFormat: Text.PlainText
                    color: card.colors.page_text
                    font.pixelSize: 13
                    font.weight: Font.Bold
                    Layout.fillWidth: true
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Label {
                    id: subtitle
                    objectName: "bridge_subtitle"
                    text: "Files and text from any browser on your network"
                    textFormat: Text.PlainText
                    color: card.colors.page_secondary
                    font.pixelSize: 11
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
            Item {
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                Layout.preferredWidth: 0
            }
            Switch {
                objectName: "web_bridge_switch"
                checked: card.bridge.web_bridge_switch
                onToggled: card.flip(checked)
                Layout.minimumWidth: Math.max(40, implicitWidth)
                Layout.minimumHeight: Math.max(20, implicitHeight)
                Layout.alignment: Qt.AlignVCenter
                Accessible.name: "Web Bridge"
                Accessible.onToggleAction: {
                    toggle()
                    toggled()
                }
                // Space is the toolkit's; Return as well, as the page's links take it.
                Keys.onReturnPressed: {
                    toggle()
                    toggled()
                }
                Keys.onEnterPressed: {
                    toggle()
                    toggled()
                }
            }
        }
        Loader {
            objectName: "bridge_status_cell"
            active: card.bridge.bridge_status !== ""
            visible: active
            Layout.fillWidth: true
            sourceComponent: Label {
                objectName: "bridge_status"
                text: card.bridge.bridge_status
                textFormat: Text.PlainText
                color: card.colors.page_secondary
                font.pixelSize: 11
                wrapMode: Text.Wrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        // Without an address there is nothing to scan or type: no empty box with a blank PIN.
        Loader {
            objectName: "bridge_panel_cell"
            active: card.bridge.web_bridge_switch && card.bridge.bridge_url !== ""
            visible: active
            Layout.fillWidth: true
            sourceComponent: RowLayout {
                objectName: "WebBridgeQrPanel"
                spacing: 16

                ImageView {
                    objectName: "bridge_qr"
                    image: card.bridge.bridge_qr
                    // Scaled down from 6 px a module: blurred edges would not scan.
                    smooth_scaling: false
                    // An address too long for any code still shows as text.
                    visible: has_image
                    Layout.preferredWidth: 132
                    Layout.preferredHeight: 132
                    Layout.minimumWidth: 132
                    Layout.minimumHeight: 132
                    Layout.maximumWidth: 132
                    Layout.maximumHeight: 132
                    Layout.alignment: Qt.AlignVCenter
                    Accessible.role: Accessible.Graphic
                    Accessible.name: "QR code of the address"
                }
                ColumnLayout {
                    objectName: "bridge_texts"
                    spacing: 4
                    Layout.fillWidth: true
                    Layout.preferredWidth: 0
                    Layout.alignment: Qt.AlignVCenter

                    Label {
                        objectName: "bridge_url"
                        text: card.bridge.bridge_url
                        textFormat: Text.PlainText
                        color: card.colors.page_text
                        font.pixelSize: 13
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                        Layout.preferredWidth: 0
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Label {
                        objectName: "bridge_pin_label"
                        text: "PIN"
                        textFormat: Text.PlainText
                        color: card.colors.page_muted
                        font.pixelSize: 10
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Label {
                        objectName: "bridge_pin"
                        text: card.bridge.bridge_pin
                        textFormat: Text.PlainText
                        color: card.colors.page_text
                        font.pixelSize: 24
                        font.weight: Font.Bold
                        font.letterSpacing: 4
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }
        }
    }
}
