import QtQuick
import QtQuick.Layouts

// The last run crashed: what its record says, where the report is and that nothing went out,
// with "Send report" and "Dismiss". Either hides the banner before the core answers.
Banner {
    id: banner
    objectName: "CrashReportBanner"
    color: colors.crash_background
    spacing: 4

    BannerText {
        objectName: "crash_report_title"
        heading: true
        text: "Tandemdesk quit unexpectedly last session"
        color: banner.colors.crash_text
    }
    Cell {
        objectName: "crash_report_detail_cell"
        when: banner.window_state.notices.crash_summary !== ""
        sourceComponent: BannerText {
            objectName: "CrashReportDetail"
            text: banner.window_state.notices.crash_summary
            color: banner.colors.crash_secondary
        }
    }
    BannerText {
        objectName: "crash_report_body"
        text: "A report was saved to " + banner.window_state.notices.crash_report_path
              + ". Nothing has been sent. Sending shares only the error and "
              + "app version — folder names are scrubbed, no personal data."
        color: banner.colors.crash_secondary
    }
    RowLayout {
        objectName: "crash_report_actions"
        spacing: 12
        Layout.fillWidth: true

        LinkText {
            objectName: "crash_send_button"
            text: "Send report"
            font.weight: Font.Bold
            verticalAlignment: Text.AlignTop
            colors: banner.colors
            color: banner.colors.crash_action
            onClicked: banner.window_state.notices.send_crash_report()
        }
        LinkText {
            objectName: "crash_dismiss_button"
            text: "Dismiss"
            verticalAlignment: Text.AlignTop
            colors: banner.colors
            color: banner.colors.crash_secondary
            onClicked: banner.window_state.notices.dismiss_crash_report()
        }
        Item {
            Layout.fillWidth: true
            Layout.preferredWidth: 0
        }
    }
}
