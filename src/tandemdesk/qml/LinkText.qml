import QtQuick
import Tandemdesk

// A clickable text in the link colour: the hand cursor over exactly its text, no hover or
// pressed look. It takes Tab like a button, with the focus ring, and Return, Enter or Space
// click it; assistive tools see a button named by its text.
Text {
    id: link

    required property ThemePalette colors
    signal clicked()

    textFormat: Text.PlainText
    color: colors.page_link
    font.pixelSize: 11
    verticalAlignment: Text.AlignVCenter
    activeFocusOnTab: true

    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.focusable: true
    Accessible.onPressAction: clicked()
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    Keys.onSpacePressed: clicked()

    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: link.clicked()
    }
    FocusRing {
        colors: link.colors
        shown: link.activeFocus
        anchors.margins: -3
    }
}
