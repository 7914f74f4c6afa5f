import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion
import Tandemdesk

// Another computer asks to pair: its name and the code both screens show, and the answer.
// Covers the whole window and swallows every pointer event outside the card; it has no keys
// of its own and never hides itself (the answer's handler does).
Item {
    id: dialog
    objectName: "PairingDialog"

    required property MainWindowState window_state
    required property ThemePalette colors

    Rectangle {
        objectName: "pairing_scrim"
        anchors.fill: parent
        color: ArrangeText.faded(dialog.colors.background, 0.35)
    }
    MouseArea {
        objectName: "pairing_blocker"
        anchors.fill: parent
        hoverEnabled: true
        preventStealing: true
        acceptedButtons: Qt.AllButtons
        onWheel: wheel => wheel.accepted = true
    }
    // Drawn ahead of time (the software renderer has no blur): the card's 24 px shadow at
    // alpha 0x40, 36 px of margin around the 300 × 240 card.
    Image {
        objectName: "pairing_shadow"
        x: card.x - 36
        y: card.y - 36
        source: "qrc:/qt-project.org/imports/Tandemdesk/icons/card_shadow.png"
        smooth: false
    }
    Rectangle {
        id: card
        objectName: "pairing_card"
        x: (dialog.width - 300) / 2
        y: (dialog.height - 240) / 2
        width: 300
        height: 240
        radius: 12
        color: dialog.colors.background
        border.width: 1
        border.color: dialog.colors.border

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 20
            spacing: 10

            Text {
                objectName: "pairing_title"
                text: "Trust this computer?"
                textFormat: Text.PlainText
                color: dialog.colors.foreground
                font.pixelSize: 16
                font.weight: 700
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                objectName: "pairing_name"
                text: "It calls itself “" + dialog.window_state.pairing_peer_name + "”"
                textFormat: Text.PlainText
                color: dialog.colors.foreground
                font.pixelSize: 14
                font.italic: true
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                objectName: "pairing_code"
                text: dialog.window_state.pairing_code
                textFormat: Text.PlainText
                color: dialog.colors.foreground
                font.family: "monospace"
                font.pixelSize: 13
                wrapMode: Text.NoWrap
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                objectName: "pairing_hint"
                text: "Only trust it if the other screen\nshows the same code."
                textFormat: Text.PlainText
                color: ArrangeText.faded(dialog.colors.foreground, 0.5)
                font.pixelSize: 11
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Item {
                Layout.fillHeight: true
            }
            RowLayout {
                spacing: 8
                Layout.fillWidth: true

                Button {
                    objectName: "pairing_reject"
                    text: "Reject"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.minimumHeight: 32
                    onClicked: dialog.window_state.answer_pairing(false)
                }
                Button {
                    objectName: "pairing_trust"
                    text: "Trust"
                    highlighted: true
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.minimumHeight: 32
                    onClicked: dialog.window_state.answer_pairing(true)
                }
            }
        }
    }
}
