import QtQuick
import QtQuick.Controls

// Text colours faded by an alpha factor. Each line the check must report ends in "reported:" and
// a part of its message.
Item {
    id: row
    readonly property color fg: colors.page_text

    function faded(c, f) {
        const out = c
        out.a = c.a * f  // reported: sets a colour's alpha (.a =)
        return out
    }

    Text { color: Qt.alpha(colors.page_text, 0.5) }  // reported: uses an alpha factor (Qt.alpha)
    Text { color: Qt.darker(colors.page_text, 1.4) }  // reported: uses an alpha factor (Qt.darker)
    Text { color: Qt.lighter(colors.page_text) }  // reported: uses an alpha factor (Qt.lighter)
    Text { color: ArrangeText.faded(colors.page_text, 0.5) }  // reported: (ArrangeText.faded)
    Label {
        color: Qt.rgba(row.fg.r, row.fg.g, row.fg.b,  // reported: uses an alpha factor (.a)
                       row.fg.a * 0.7)
    }
    Text { opacity: 0.6; color: colors.page_text }  // reported: text opacity 0.6 is an alpha factor
    Rectangle { color: Qt.rgba(0, 0, 0, 0.5); opacity: 0.5 }
}
