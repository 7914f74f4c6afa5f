import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion

Banner {
    id: banner
    objectName: "InputLockBanner"
    tint: "#FF9F0A"

    RowLayout {
        spacing: 8
        Layout.fillWidth: true

        ColumnLayout {
            spacing: 4
            Layout.fillWidth: true

            BannerText {
                heading: true
                text: "Input locked to this screen"
                color: banner.colors.foreground
            }
            BannerText {
                text: "Edge crossings are off. Ctrl+Alt+L or the switch chords still work."
                color: banner.colors.foreground
            }
        }
        Button {
            objectName: "input_lock_unlock_button"
            text: "Unlock"
            Layout.alignment: Qt.AlignVCenter
            onClicked: banner.window_state.request_input_lock(false)
        }
    }
}
