import QtQuick
import QtQuick.Controls

// Text colours written as literals. Each line the check must report ends in "reported:" and a
// part of its message; comments are skipped by the check, so these cannot trip it.
Item {
    id: card
    property bool busy: false
    readonly property color tone: busy ? "#30D158" : colors.card_text

    Rectangle { color: "#F0F0F0" }
    Text { color: "#FF9F0A" }  // reported: text color is a literal ("#FF9F0A")
    Label { color: "white" }  // reported: is a literal ("white")
    Text { color: "#0af" }  // reported: is a literal ("#0af")
    Text { linkColor: "#803B82F6" }  // reported: text linkColor is a literal ("#803B82F6")
    Text { color: Qt.rgba(0.2, 0.4, 0.9, 1) }  // reported: is a literal (Qt.rgba(…))
    TextField { placeholderTextColor: Qt.hsla(0.5, 0.5, 0.5, 1) }  // reported: is a literal (Qt.hsla(…))
    Text { color: card.tone }  // reported: (via tone, line 9)
    Text {
        color: card.busy ? colors.card_text  // reported: is a literal ("#C42B1C")
                         : "#C42B1C"
    }
    Button { palette.buttonText: "black" }  // reported: palette.buttonText is a literal ("black")
}
