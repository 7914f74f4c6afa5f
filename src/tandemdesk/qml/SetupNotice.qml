import QtQuick
import QtQuick.Layouts

Banner {
    id: banner
    objectName: "SetupNotice"
    tint: "#FF9F0A"

    BannerText {
        heading: true
        text: "Can't control other computers yet"
        color: banner.colors.foreground
    }
    BannerText {
        objectName: "setup_notice_detail"
        text: banner.window_state.setup_notice_detail + ". This notice disappears once it's set up."
        color: banner.colors.foreground
    }
}
