import QtQuick
import Tandemdesk

// The keyboard-focus ring of the settings page's controls, also worn by link-like texts and
// other pointer-style controls that take Tab: 2 px in the foreground, and a 1 px contrast ring
// inside it so that it shows on any fill. Fills its parent; give negative margins to stand
// clear of a text.
Item {
    id: ring

    required property ThemePalette colors
    property bool shown: false

    anchors.fill: parent
    visible: shown

    Rectangle {
        anchors.fill: parent
        radius: 3
        color: "transparent"
        border.width: 2
        border.color: ring.colors.foreground
    }
    Rectangle {
        anchors.fill: parent
        anchors.margins: 2
        radius: 2
        color: "transparent"
        border.width: 1
        border.color: ring.colors.dark_scheme ? "#B3000000" : "#FFFFFF"
    }
}
