import QtQuick
import Tandemdesk

// One placed computer's line in the selection card. Drawn only for the selected computer
// (never for this one); the other cells stay as empty gaps of the same width.
Item {
    id: info
    objectName: "ArrangeSelectionEdgeInfo"

    required property Item page  // the ArrangementPage (a cycle of types is not allowed)
    // The row (id, name, os, w, h, this_computer, reachable as roles).
    required property var model

    readonly property bool shown: model.id === page.selected_id && !model.this_computer
    readonly property string info_text: model.os + "  ·  " + ArrangeText.size_text(model.w, model.h)
                                        + (model.reachable ? "" : "  ·  unreachable — no path from this computer")

    clip: true

    Column {
        visible: info.shown
        width: info.width
        y: (info.height - height) / 2
        spacing: 1

        Text {
            objectName: "arrange_info_name"
            width: parent.width
            text: info.model.name
            textFormat: Text.PlainText
            font.pixelSize: 12
            font.weight: 600
            elide: Text.ElideRight
            wrapMode: Text.NoWrap
            color: info.page.colors.card_text
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            objectName: "arrange_info_line"
            width: parent.width
            text: info.info_text
            textFormat: Text.PlainText
            font.pixelSize: 10
            elide: Text.ElideRight
            wrapMode: Text.NoWrap
            color: info.model.reachable ? info.page.colors.card_muted : info.page.colors.card_warning
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
