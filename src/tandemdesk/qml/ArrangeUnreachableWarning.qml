import QtQuick
import Tandemdesk

// The orange band under the canvas while placed computers cannot be reached. Informative only:
// the repair is "Auto-arrange".
Rectangle {
    id: band
    objectName: "ArrangeUnreachableWarning"

    required property Item page  // the ArrangementPage (a cycle of types is not allowed)
    readonly property int count: page.unreachable_count

    implicitHeight: 30
    radius: 8
    color: page.colors.lock_background

    // Neither wrapped nor elided: a text wider than the band overflows both sides alike.
    Text {
        objectName: "arrange_warning_text"
        x: (band.width - width) / 2
        y: (30 - height) / 2
        text: band.count === 1 ? "1 computer is placed where the cursor can't reach it — Auto-arrange fixes this."
                               : band.count + " computers are placed where the cursor can't reach them — Auto-arrange fixes this."
        font.pixelSize: 11
        wrapMode: Text.NoWrap
        color: band.page.colors.lock_warning
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
