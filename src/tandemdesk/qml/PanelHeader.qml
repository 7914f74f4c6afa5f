import QtQuick
import QtQuick.Layouts
import Tandemdesk

// A section header of the per-computer panel ("POINTER", "TRUST", …).
Text {
    required property ThemePalette colors

    textFormat: Text.PlainText
    color: colors.page_muted
    font.pixelSize: 11
    font.letterSpacing: 0.5
    Layout.fillWidth: true
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
