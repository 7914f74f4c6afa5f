import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion

// The transient message: a never-paired hint or an error, with "✕" to drop it at once.
Banner {
    id: banner
    objectName: "HintBanner"
    color: colors.hint_background

    RowLayout {
        spacing: 8
        Layout.fillWidth: true

        BannerText {
            objectName: "hint_text"
            text: banner.window_state.notices.hint_text
            font.pixelSize: 12
            color: banner.colors.hint_text
            verticalAlignment: Text.AlignVCenter
            Layout.fillHeight: true
        }
        Button {
            objectName: "hint_close_button"
            text: "✕"
            Layout.minimumWidth: 32
            Layout.fillHeight: true
            Accessible.name: text
            Accessible.onPressAction: clicked()
            onClicked: banner.window_state.notices.hint_text = ""
        }
    }
}
