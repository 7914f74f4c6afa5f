import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion

Banner {
    id: banner
    objectName: "HintBanner"

    RowLayout {
        spacing: 8
        Layout.fillWidth: true

        BannerText {
            objectName: "hint_text"
            text: banner.window_state.hint_text
            color: banner.colors.foreground
        }
        ToolButton {
            objectName: "hint_close_button"
            text: "✕"
            Layout.alignment: Qt.AlignTop
            onClicked: banner.window_state.hint_text = ""
        }
    }
}
