import QtQuick
import QtQuick.Layouts

Banner {
    id: banner
    objectName: "ControlStatusBanner"

    BannerText {
        objectName: "control_status_title"
        heading: true
        text: "Controlling " + banner.window_state.controlling_name
        color: banner.colors.foreground
    }
    BannerText {
        text: "Move to the shared edge or double-tap Ctrl to come back."
        color: banner.colors.foreground
    }
    Loader {
        objectName: "control_status_text_cell"
        active: banner.window_state.control_text !== ""
        visible: active
        Layout.fillWidth: true
        sourceComponent: BannerText {
            objectName: "ControlStatusText"
            text: "Paused — someone is using " + banner.window_state.control_text
                  + "'s mouse. Control resumes when they stop."
            color: banner.colors.foreground
        }
    }
}
