import QtQuick
import QtQuick.Layouts

// The first pending notice: its title, body and link, and "Dismiss". Following the link or
// dismissing hides the banner; the core then offers the next notice.
Banner {
    id: banner
    objectName: "NotificationBanner"
    color: colors.notice_background
    spacing: 4

    BannerText {
        objectName: "notification_title"
        heading: true
        text: banner.window_state.notices.notice_title
        color: banner.colors.notice_text
    }
    Cell {
        objectName: "notification_detail_cell"
        when: banner.window_state.notices.notice_body !== ""
        sourceComponent: BannerText {
            objectName: "NotificationDetail"
            text: banner.window_state.notices.notice_body
            color: banner.colors.notice_secondary
        }
    }
    RowLayout {
        objectName: "notification_actions"
        spacing: 12
        Layout.fillWidth: true

        Loader {
            objectName: "notification_link_cell"
            active: banner.window_state.notices.notice_action_label !== ""
            visible: active
            sourceComponent: LinkText {
                objectName: "NotificationLink"
                text: banner.window_state.notices.notice_action_label
                font.weight: Font.Bold
                verticalAlignment: Text.AlignTop
                colors: banner.colors
                color: banner.colors.notice_link
                onClicked: banner.window_state.notices.open_notification()
            }
        }
        LinkText {
            objectName: "notification_dismiss_button"
            text: "Dismiss"
            verticalAlignment: Text.AlignTop
            colors: banner.colors
            color: banner.colors.notice_secondary
            onClicked: banner.window_state.notices.dismiss_notification()
        }
        Item {
            Layout.fillWidth: true
            Layout.preferredWidth: 0
        }
    }
}
