import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion
import Tandemdesk

// Another computer asks to pair: its name and the code both screens show, and the answer.
// Covers the whole window and swallows every pointer event outside the card. The keyboard
// stays in the card: focus starts on "Reject", Tab moves between the two buttons, Return
// presses the focused one, Escape rejects. Keys are ignored for a moment after a request comes
// up, so a key meant for the window below cannot answer it. It never hides itself (the
// answer's handler does).
FocusScope {
    id: dialog
    objectName: "PairingDialog"

    required property MainWindowState window_state
    required property ThemePalette colors

    // False for the first moments of a request (a new name or code starts them again).
    property bool keys_armed: false
    readonly property int key_delay_ms: 500

    function arm() {
        keys_armed = false
        arm_timer.restart()
        reject_button.forceActiveFocus(Qt.OtherFocusReason)
    }
    function answer(accepted) {
        dialog.window_state.devices.answer_pairing(accepted)
    }
    // Every key in the card ends here before the focused button sees it.
    function key(event, button) {
        event.accepted = true
        if (!keys_armed)
            return
        switch (event.key) {
        case Qt.Key_Escape:
            answer(false)
            return
        case Qt.Key_Return:
        case Qt.Key_Enter:
            if (button)
                button.clicked()
            return
        case Qt.Key_Tab:
        case Qt.Key_Backtab:
            (button === reject_button ? trust_button : reject_button).forceActiveFocus(Qt.TabFocusReason)
            return
        }
        // Space and the rest: the button's own handling.
        event.accepted = button === null
    }

    focus: true
    Keys.onPressed: event => dialog.key(event, null)
    Keys.onReleased: event => event.accepted = true
    Component.onCompleted: arm()

    Timer {
        id: arm_timer
        interval: dialog.key_delay_ms
        onTriggered: dialog.keys_armed = true
    }
    Connections {
        target: dialog.window_state.devices
        function onPairing_code_changed() { dialog.arm() }
        function onPairing_peer_name_changed() { dialog.arm() }
    }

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
                color: dialog.colors.page_text
                font.pixelSize: 16
                font.weight: 700
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                objectName: "pairing_name"
                text: "It calls itself “" + dialog.window_state.devices.pairing_peer_name + "”"
                textFormat: Text.PlainText
                color: dialog.colors.page_text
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
                text: dialog.window_state.devices.pairing_code
                textFormat: Text.PlainText
                color: dialog.colors.page_text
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
                color: dialog.colors.page_muted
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
                    id: reject_button
                    objectName: "pairing_reject"
                    text: "Reject"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.minimumHeight: 32
                    Keys.priority: Keys.BeforeItem
                    Keys.onPressed: event => dialog.key(event, reject_button)
                    Keys.onReleased: event => event.accepted = !dialog.keys_armed
                    Accessible.name: text
                    Accessible.onPressAction: clicked()
                    onClicked: dialog.answer(false)
                }
                Button {
                    id: trust_button
                    objectName: "pairing_trust"
                    text: "Trust"
                    highlighted: true
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.minimumHeight: 32
                    Keys.priority: Keys.BeforeItem
                    Keys.onPressed: event => dialog.key(event, trust_button)
                    Keys.onReleased: event => event.accepted = !dialog.keys_armed
                    Accessible.name: text
                    Accessible.onPressAction: clicked()
                    onClicked: dialog.answer(true)
                }
            }
        }
    }
}
