import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion
import Tandemdesk

// The application settings. Every field writes its window-state property as it changes;
// the top bar's "Done" saves them.
ScrollView {
    id: page
    objectName: "SettingsPage"

    required property MainWindowState window_state
    required property ThemePalette colors
    readonly property color faded: Qt.rgba(colors.foreground.r, colors.foreground.g, colors.foreground.b,
                                           colors.foreground.a * 0.6)

    contentWidth: availableWidth
    clip: true

    ColumnLayout {
        width: page.availableWidth
        spacing: 16

        SettingsSection {
            colors: page.colors
            title: "This computer"

            Label {
                text: "Name"
                color: page.colors.foreground
            }
            TextField {
                objectName: "device_name_field"
                text: page.window_state.device_name_field
                placeholderText: "Name shown to other computers"
                Layout.fillWidth: true
                onTextEdited: page.window_state.device_name_field = text
            }
            Label {
                objectName: "fingerprint_text"
                text: "Key fingerprint: " + page.window_state.fingerprint_text
                visible: page.window_state.fingerprint_text !== ""
                color: page.faded
                font.family: "monospace"
                font.pixelSize: 12
                wrapMode: Text.WrapAnywhere
                Layout.fillWidth: true
            }
        }

        SettingsSection {
            colors: page.colors
            title: "Appearance"

            RowLayout {
                spacing: 12
                Layout.fillWidth: true

                Label {
                    text: "Theme"
                    color: page.colors.foreground
                    Layout.fillWidth: true
                }
                ComboBox {
                    objectName: "theme_choice"
                    model: ["System", "Light", "Dark"]
                    // An unknown value shows as "System", which is how it behaves.
                    currentIndex: page.window_state.theme_index >= 0 && page.window_state.theme_index <= 2
                                  ? page.window_state.theme_index : 0
                    onActivated: index => page.window_state.theme_index = index
                }
            }
        }

        SettingsSection {
            colors: page.colors
            title: "Connections"

            SettingSwitch {
                window_state: page.window_state; colors: page.colors; key: "auto_discover_switch"
                label: "Find computers on this network"
            }
            SettingSwitch {
                window_state: page.window_state; colors: page.colors; key: "auto_connect_switch"
                label: "Connect to trusted computers automatically"
            }
            SettingSwitch {
                window_state: page.window_state; colors: page.colors; key: "share_keyboard_switch"
                label: "Share the keyboard"
            }
            SettingSwitch {
                window_state: page.window_state; colors: page.colors; key: "switch_hotkeys_switch"
                label: "Switch computers with key chords"
            }
            SettingSwitch {
                window_state: page.window_state; colors: page.colors; key: "hide_remote_cursor_switch"
                label: "Hide the pointer on the computer not in use"
            }
        }

        SettingsSection {
            colors: page.colors
            title: "Clipboard and files"

            SettingSwitch {
                window_state: page.window_state; colors: page.colors; key: "clipboard_sync_switch"
                label: "Share the clipboard"
            }
            Label {
                text: "Received files folder"
                color: page.colors.foreground
            }
            TextField {
                objectName: "received_folder_field"
                text: page.window_state.received_folder_field
                placeholderText: "Downloads/Tandemdesk"
                Layout.fillWidth: true
                onTextEdited: page.window_state.received_folder_field = text
            }
        }

        Loader {
            objectName: "extended_display_cell"
            active: page.window_state.extend_supported
            visible: active
            Layout.fillWidth: true
            sourceComponent: SettingsSection {
                colors: page.colors
                title: "Extended display"

                SettingSwitch {
                    window_state: page.window_state; colors: page.colors; key: "show_stats_switch"
                    label: "Show statistics on the extended display"
                }
            }
        }

        SettingsSection {
            colors: page.colors
            title: "System"

            SettingSwitch {
                window_state: page.window_state; colors: page.colors; key: "launch_at_login_switch"
                label: "Start at login"
            }
            SettingSwitch {
                window_state: page.window_state; colors: page.colors; key: "close_to_tray_switch"
                label: "Keep running in the tray when the window closes"
            }
            SettingSwitch {
                window_state: page.window_state; colors: page.colors; key: "keep_awake_switch"
                label: "Keep this computer awake while in use"
            }
        }

        SettingsSection {
            colors: page.colors
            title: "Web bridge"

            SettingSwitch {
                window_state: page.window_state; colors: page.colors; key: "bridge_running"
                label: "Share files and text with a phone's browser"
                onSwitched: checked => page.window_state.request_web_bridge(checked)
            }
            RowLayout {
                visible: page.window_state.bridge_running && page.window_state.bridge_url !== ""
                spacing: 12
                Layout.fillWidth: true

                ImageView {
                    id: qr
                    objectName: "bridge_qr"
                    image: page.window_state.bridge_qr
                    smooth_scaling: false
                    visible: qr.has_image
                    Layout.preferredWidth: 120
                    Layout.preferredHeight: 120
                }
                ColumnLayout {
                    spacing: 4
                    Layout.fillWidth: true

                    Label {
                        objectName: "bridge_url"
                        text: page.window_state.bridge_url
                        color: page.colors.accent
                        wrapMode: Text.WrapAnywhere
                        Layout.fillWidth: true
                    }
                    Label {
                        objectName: "bridge_pin"
                        text: "PIN " + page.window_state.bridge_pin
                        visible: page.window_state.bridge_pin !== ""
                        color: page.colors.foreground
                        font.pixelSize: 16
                        font.weight: Font.DemiBold
                    }
                }
            }
        }

        SettingsSection {
            colors: page.colors
            title: "Updates"

            SettingSwitch {
                window_state: page.window_state; colors: page.colors; key: "auto_update_switch"
                label: "Install updates automatically"
            }
            Label {
                objectName: "update_status_text"
                text: page.window_state.update_status_text
                visible: text !== ""
                color: page.window_state.update_available ? page.colors.accent : page.faded
                font.weight: page.window_state.update_available ? Font.DemiBold : Font.Normal
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Flow {
                spacing: 8
                Layout.fillWidth: true

                Button {
                    objectName: "check_updates_button"
                    text: "Check for updates"
                    onClicked: {
                        page.window_state.update_status_text = "Checking…"
                        page.window_state.check_updates()
                    }
                }
                Button {
                    objectName: "update_now_button"
                    text: "Update now"
                    visible: page.window_state.update_available
                    highlighted: true
                    onClicked: {
                        page.window_state.update_status_text = "Starting update…"
                        page.window_state.update_now()
                    }
                }
                Button {
                    objectName: "download_page_button"
                    text: "Open download page"
                    visible: page.window_state.update_download_url !== ""
                    onClicked: page.window_state.open_url(page.window_state.update_download_url)
                }
            }
        }

        SettingsSection {
            colors: page.colors
            title: "About"

            Label {
                objectName: "version_text"
                text: "Tandemdesk " + page.window_state.version_text
                color: page.colors.foreground
                Layout.fillWidth: true
            }
            Flow {
                spacing: 8
                Layout.fillWidth: true

                Button {
                    objectName: "website_button"
                    text: "Website"
                    onClicked: page.window_state.open_website()
                }
                Button {
                    objectName: "report_issue_button"
                    text: "Report an issue"
                    onClicked: page.window_state.report_issue()
                }
            }
        }
    }
}
