import QtQuick
import QtQuick.Layouts
import Tandemdesk

// One unplaced computer: its name and "+". A click asks for the place (0, 0); where it
// finally lands is the core's decision.
Rectangle {
    id: chip
    objectName: "ArrangeUnplacedChip"

    required property Item page  // the ArrangementPage (a cycle of types is not allowed)
    // The row (id, name, … as roles).
    required property var model

    width: 116
    height: 34
    radius: 7
    color: page.colors.alternate_background
    border.width: 1
    border.color: page.colors.border

    function place() {
        page.place_device(model.id, 0, 0)
    }

    activeFocusOnTab: true
    Keys.onReturnPressed: place()
    Keys.onEnterPressed: place()
    Keys.onSpacePressed: place()
    Accessible.role: Accessible.Button
    Accessible.name: model.name
    Accessible.description: "Place it in the arrangement"
    Accessible.focusable: true
    Accessible.onPressAction: place()

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        spacing: 6

        Text {
            objectName: "arrange_chip_name"
            text: chip.model.name
            textFormat: Text.PlainText
            font.pixelSize: 10
            color: chip.page.colors.card_text
            elide: Text.ElideRight
            wrapMode: Text.NoWrap
            verticalAlignment: Text.AlignVCenter
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.fillHeight: true
            // The chip itself is the button named by it.
            Accessible.ignored: true
        }
        Text {
            objectName: "arrange_chip_plus"
            textFormat: Text.PlainText
            text: "+"
            font.pixelSize: 15
            color: chip.page.colors.card_link
            verticalAlignment: Text.AlignVCenter
            Layout.fillHeight: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    MouseArea {
        objectName: "arrange_chip_touch"
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: chip.place()
    }
    FocusRing { colors: chip.page.colors; shown: chip.activeFocus }
}
