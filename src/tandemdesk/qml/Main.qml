import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion
import Tandemdesk

// The main window: a column of cells, each child existing only while its condition holds.
// Everything it shows lives in `state`; what only a child holds is lost when the child goes.
Window {
    id: root

    property MainWindowState state: MainWindowState {}
    readonly property ThemePalette colors: ThemePalette {
        color_scheme: scheme_for_theme(root.state ? root.state.theme_index : 0)
        system_scheme: DesktopTheme.scheme
        system_accent: DesktopTheme.accent_color
    }

    title: "Tandemdesk"
    width: 560
    height: 820
    minimumWidth: 360
    minimumHeight: 480
    color: colors.background
    // The ready-made controls draw with these.
    palette.window: colors.background
    palette.windowText: colors.foreground
    palette.base: colors.dark_scheme ? "#262626" : "#FFFFFF"
    palette.alternateBase: colors.alternate_background
    palette.text: colors.foreground
    palette.button: colors.dark_scheme ? "#333333" : "#F3F3F3"
    palette.buttonText: colors.foreground
    palette.highlight: colors.accent
    palette.highlightedText: colors.dark_scheme ? "#000000" : "#FFFFFF"
    palette.link: colors.accent
    palette.mid: colors.dark_scheme ? "#4A4A4A" : "#C8C8C8"
    palette.dark: colors.dark_scheme ? "#101010" : "#A0A0A0"
    palette.light: colors.dark_scheme ? "#3A3A3A" : "#FFFFFF"
    palette.midlight: colors.dark_scheme ? "#2F2F2F" : "#E6E6E6"
    palette.placeholderText: colors.dark_scheme ? "#80FFFFFF" : "#80000000"
    palette.toolTipBase: colors.alternate_background
    palette.toolTipText: colors.foreground

    ColumnLayout {
        id: column
        objectName: "content_column"
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        Cell {
            objectName: "top_bar_cell"
            when: !root.state.arrangement_open
            sourceComponent: TopBar { window_state: root.state; colors: root.colors }
        }
        Cell {
            objectName: "hint_banner_cell"
            when: root.state.hint_text !== ""
            sourceComponent: HintBanner { window_state: root.state; colors: root.colors }
        }
        Cell {
            objectName: "control_status_banner_cell"
            when: root.state.controlling_name !== ""
            sourceComponent: ControlStatusBanner { window_state: root.state; colors: root.colors }
        }
        Cell {
            objectName: "input_lock_banner_cell"
            when: root.state.ui_input_locked
            sourceComponent: InputLockBanner { window_state: root.state; colors: root.colors }
        }
        Repeater {
            objectName: "transfer_rows"
            model: root.state.transfers
            delegate: TransferRow {
                window_state: root.state
                colors: root.colors
                Layout.fillWidth: true
            }
        }
        Cell {
            objectName: "setup_notice_cell"
            when: root.state.setup_notice_detail !== "" && root.state.controlling_name === ""
            sourceComponent: SetupNotice { window_state: root.state; colors: root.colors }
        }
        Cell {
            objectName: "notification_banner_cell"
            when: root.state.notice_visible
            sourceComponent: NotificationBanner { window_state: root.state; colors: root.colors }
        }
        Cell {
            objectName: "crash_report_banner_cell"
            when: root.state.crash_notice_visible
            sourceComponent: CrashReportBanner { window_state: root.state; colors: root.colors }
        }
        Cell {
            objectName: "setup_guide_cell"
            when: root.state.setup_guide_open && !root.state.arrangement_open
            fill: true
            sourceComponent: SetupGuide { window_state: root.state; colors: root.colors }
        }
        Cell {
            objectName: "devices_section_cell"
            when: !root.state.settings_open && !root.state.device_panel_open && !root.state.setup_guide_open
                  && !root.state.arrangement_open
            fill: true
            sourceComponent: DevicesSection { window_state: root.state; colors: root.colors }
        }
        Cell {
            objectName: "arrangement_page_cell"
            when: root.state.arrangement_open
            fill: true
            sourceComponent: ArrangementPage { window_state: root.state; colors: root.colors }
        }
        Cell {
            objectName: "device_settings_panel_cell"
            when: root.state.device_panel_open && !root.state.arrangement_open
            fill: true
            sourceComponent: DeviceSettingsPanel { window_state: root.state; colors: root.colors }
        }
        Cell {
            objectName: "settings_page_cell"
            when: root.state.settings_open && !root.state.arrangement_open
            fill: true
            sourceComponent: SettingsPage { window_state: root.state; colors: root.colors }
        }
    }

    // Above everything and outside the column, so that it takes every click while it exists.
    Loader {
        objectName: "pairing_dialog_cell"
        anchors.fill: parent
        active: root.state.pairing_visible
        sourceComponent: PairingDialog { window_state: root.state; colors: root.colors }
    }
}
