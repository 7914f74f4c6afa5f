import QtQuick
import QtQuick.Layouts

// Who this computer controls now, how to come back, and while that computer's own mouse is in
// use, that control is paused.
Banner {
    id: banner
    objectName: "ControlStatusBanner"
    color: colors.control_background
    spacing: 2

    BannerText {
        objectName: "control_status_title"
        heading: true
        wrapMode: Text.NoWrap
        elide: Text.ElideRight
        text: "Controlling " + banner.window_state.notices.controlling_name
        color: banner.colors.control_text
    }
    BannerText {
        objectName: "control_status_detail"
        wrapMode: Text.NoWrap
        elide: Text.ElideRight
        text: "Move to the shared edge or double-tap Ctrl to come back."
        color: banner.colors.control_secondary
    }
    Cell {
        objectName: "control_status_text_cell"
        when: banner.window_state.notices.control_text !== ""
        sourceComponent: BannerText {
            objectName: "ControlStatusText"
            text: "Paused — someone is using " + banner.window_state.notices.control_text
                  + "'s mouse. Control resumes when they stop."
            font.weight: Font.DemiBold
            color: banner.colors.control_warning
        }
    }
}
