import QtQuick
import QtQuick.Layouts

// This computer cannot capture its own input yet; the capture backend says what is missing.
Banner {
    id: banner
    objectName: "SetupNotice"
    color: colors.lock_background
    spacing: 2

    BannerText {
        objectName: "setup_notice_title"
        heading: true
        wrapMode: Text.NoWrap
        elide: Text.ElideRight
        text: "Can't control other computers yet"
        color: banner.colors.lock_text
    }
    BannerText {
        objectName: "setup_notice_detail"
        text: banner.window_state.notices.setup_notice_detail + ". This notice disappears once it's set up."
        color: banner.colors.lock_secondary
    }
}
