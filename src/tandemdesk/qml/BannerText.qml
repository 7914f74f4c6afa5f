import QtQuick
import QtQuick.Layouts

// A line of banner text, as wide as the banner's column. Plain text always: names, notices and
// crash records come from outside, and rich text would render (and fetch) their markup. A line
// that must not wrap elides instead of running past the banner's edge.
Text {
    property bool heading: false

    textFormat: Text.PlainText
    font.pixelSize: heading ? 13 : 11
    font.weight: heading ? Font.Bold : Font.Normal
    wrapMode: Text.Wrap
    Layout.fillWidth: true
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
