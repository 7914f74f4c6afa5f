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
        color_scheme: scheme_for_theme(root.state ? root.state.settings.theme : 0)
        system_scheme: DesktopTheme.scheme
        system_accent: DesktopTheme.accent_color
    }

    title: "Tandemdesk"
    width: 560
    height: 820
    // The open page may need more than the window's own minimum (the content column's
    // minimum plus its 16 px padding on each side).
    minimumWidth: Math.max(360, Math.ceil(column.Layout.minimumWidth) + 32)
    minimumHeight: Math.max(480, Math.ceil(column.Layout.minimumHeight) + 32)
    color: colors.background
    // The ready-made controls draw with these. The texts and the button fill are set per
    // colour group: set for all groups at once, a scheme change could rewrite the disabled
    // group after its own values and a disabled button would read as an enabled one.
    palette.window: colors.background
    palette.base: colors.dark_scheme ? "#262626" : "#FFFFFF"
    palette.alternateBase: colors.alternate_background
    palette.highlight: colors.accent
    palette.link: colors.page_link
    palette.mid: colors.dark_scheme ? "#4A4A4A" : "#C8C8C8"
    palette.dark: colors.dark_scheme ? "#101010" : "#A0A0A0"
    palette.light: colors.dark_scheme ? "#3A3A3A" : "#FFFFFF"
    palette.midlight: colors.dark_scheme ? "#2F2F2F" : "#E6E6E6"
    palette.placeholderText: colors.card_muted
    palette.toolTipBase: colors.alternate_background
    palette.toolTipText: colors.card_text
    palette.active.windowText: colors.page_text
    palette.active.text: colors.page_text
    palette.active.buttonText: colors.page_text
    palette.active.button: colors.dark_scheme ? "#333333" : "#F3F3F3"
    // The accent keeps the default accent's lightness, against which the page colour reads.
    palette.active.highlightedText: colors.background
    palette.inactive.windowText: colors.page_text
    palette.inactive.text: colors.page_text
    palette.inactive.buttonText: colors.page_text
    palette.inactive.button: colors.dark_scheme ? "#333333" : "#F3F3F3"
    palette.inactive.highlightedText: colors.background
    // Flat and faded; the muted role reads on the page colour it is drawn on.
    palette.disabled.windowText: colors.page_muted
    palette.disabled.text: colors.page_muted
    palette.disabled.buttonText: colors.page_muted
    palette.disabled.button: colors.background
    palette.disabled.highlightedText: colors.page_muted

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
            when: root.state.notices.hint_text !== ""
            sourceComponent: HintBanner { window_state: root.state; colors: root.colors }
        }
        Cell {
            objectName: "control_status_banner_cell"
            when: root.state.notices.controlling_name !== ""
            sourceComponent: ControlStatusBanner { window_state: root.state; colors: root.colors }
        }
        Cell {
            objectName: "input_lock_banner_cell"
            when: root.state.notices.ui_input_locked
            sourceComponent: InputLockBanner { window_state: root.state; colors: root.colors }
        }
        Repeater {
            objectName: "transfer_rows"
            model: root.state.notices.transfers
            delegate: TransferRow {
                window_state: root.state
                colors: root.colors
                Layout.fillWidth: true
            }
        }
        Cell {
            objectName: "setup_notice_cell"
            when: root.state.notices.setup_notice_detail !== "" && root.state.notices.controlling_name === ""
            sourceComponent: SetupNotice { window_state: root.state; colors: root.colors }
        }
        Cell {
            objectName: "notification_banner_cell"
            when: root.state.notices.notice_visible
            sourceComponent: NotificationBanner { window_state: root.state; colors: root.colors }
        }
        Cell {
            objectName: "crash_report_banner_cell"
            when: root.state.notices.crash_notice_visible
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
        active: root.state.devices.pairing_visible
        sourceComponent: PairingDialog { window_state: root.state; colors: root.colors }
    }
}
