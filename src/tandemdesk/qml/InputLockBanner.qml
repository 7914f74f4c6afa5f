import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion

// Input lock is on: crossings stay off until "Unlock" (or the chord) turns it off. The banner
// only asks the core; it goes when the core reports the lock off.
Banner {
    id: banner
    objectName: "InputLockBanner"
    color: colors.lock_background

    RowLayout {
        spacing: 8
        Layout.fillWidth: true

        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true

            BannerText {
                objectName: "input_lock_title"
                heading: true
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
                text: "Input locked to this screen"
                color: banner.colors.lock_text
            }
            BannerText {
                objectName: "input_lock_detail"
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
                text: "Edge crossings are off. Ctrl+Alt+L or the switch chords still work."
                color: banner.colors.lock_secondary
            }
        }
        Button {
            objectName: "input_lock_unlock_button"
            text: "Unlock"
            Layout.minimumWidth: 32
            Layout.fillHeight: true
            Accessible.name: text
            Accessible.onPressAction: clicked()
            onClicked: banner.window_state.notices.request_input_lock(false)
        }
    }
}
