import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Texts on palette roles, and everything around them that may use literals: fills, borders, a
// tint handed to a banner, strings that are compared or shown, comments.
Rectangle {
    id: banner
    property color tint: "#FF9F0A"
    property string state_name: "failed"
    readonly property color role: state_name === "failed" ? colors.failed_error : colors.failed_text

    color: Qt.rgba(tint.r, tint.g, tint.b, 0.18)
    border.color: "#41454D"
    palette.window: "#FAFAFA"
    palette.windowText: colors.page_text

    ColumnLayout {
        Text {
            text: "#FF0000 is red"
            font.pixelSize: 13
            color: colors.hint_text  // was "#000000"
        }
        /* Text { color: "red" } */
        Label {
            color: banner.state_name == "white" ? colors.control_warning : banner.role
            opacity: visible ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 120 } }
            Behavior on color { ColorAnimation { duration: 120 } }
        }
        TextField { placeholderTextColor: colors.card_muted }
    }
    states: [
        State { name: "open" },
        State { name: "shut" }
    ]
}
