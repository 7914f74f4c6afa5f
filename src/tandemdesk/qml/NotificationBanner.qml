import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion

Banner {
    id: banner
    objectName: "NotificationBanner"

    RowLayout {
        spacing: 8
        Layout.fillWidth: true

        BannerText {
            objectName: "notification_title"
            heading: true
            text: banner.window_state.notice_title
            color: banner.colors.foreground
        }
        Button {
            objectName: "notification_dismiss_button"
            text: "Dismiss"
            flat: true
            Layout.alignment: Qt.AlignTop
            onClicked: banner.window_state.dismiss_notification()
        }
    }
    BannerText {
        objectName: "NotificationDetail"
        text: banner.window_state.notice_body
        color: banner.colors.foreground
    }
    Label {
        objectName: "NotificationLink"
        text: banner.window_state.notice_action_label
        color: banner.colors.accent
        font.underline: link_area.containsMouse
        visible: text !== ""

        MouseArea {
            id: link_area
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: banner.window_state.open_notification()
        }
    }
}
