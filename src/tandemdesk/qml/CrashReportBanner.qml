import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion

Banner {
    id: banner
    objectName: "CrashReportBanner"
    tint: "#FF453A"

    BannerText {
        heading: true
        text: "Tandemdesk quit unexpectedly last session"
        color: banner.colors.foreground
    }
    BannerText {
        objectName: "crash_report_body"
        text: "A report was saved to " + banner.window_state.crash_report_path + ". Nothing has been sent. Sending shares only the error and app version — folder names are scrubbed, no personal data."
        color: banner.colors.foreground
    }
    BannerText {
        objectName: "CrashReportDetail"
        text: banner.window_state.crash_report_detail
        color: Qt.rgba(banner.colors.foreground.r, banner.colors.foreground.g, banner.colors.foreground.b,
                       banner.colors.foreground.a * 0.7)
        font.pixelSize: 12
        visible: text !== ""
    }
    RowLayout {
        spacing: 8

        Button {
            objectName: "crash_send_button"
            text: "Send report"
            onClicked: banner.window_state.send_crash_report()
        }
        Button {
            objectName: "crash_dismiss_button"
            text: "Dismiss"
            onClicked: banner.window_state.dismiss_crash_report()
        }
    }
}
