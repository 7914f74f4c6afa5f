import QtQuick
import QtQuick.Controls.Fusion
import Tandemdesk

// One setup item as a card: its state badge, title and explanation, the commands its action
// copies (selectable, so they can be taken by hand), and its button when it has one.
Rectangle {
    id: row
    objectName: "SetupItemRow"

    required property MainWindowState window_state
    required property ThemePalette colors
    // The item's fields (key, title, detail, state, action_label, commands).
    required property var model

    readonly property string badge_symbol: model.state === "ready" ? "✓" : model.state === "needs-action" ? "!" : "i"
    readonly property color badge_fill: model.state === "ready" ? colors.badge_ready
                                      : model.state === "needs-action" ? colors.badge_action : colors.badge_info
    readonly property bool copied: window_state.settings.setup_copied_key === model.key
    readonly property bool copy_failed: window_state.settings.setup_copy_failed_key === model.key

    // Positioners, not layouts: wrapped texts in a Qt 6.4 layout set off a polish loop.
    implicitHeight: Math.max(badge.height, texts.height) + 24
    radius: 10
    color: colors.alternate_background

    Rectangle {
        id: badge
        objectName: "setup_badge"
        x: 12
        y: 12
        width: 26
        height: 26
        radius: 13
        color: row.badge_fill

        Text {
            objectName: "setup_badge_symbol"
            anchors.centerIn: parent
            text: row.badge_symbol
            textFormat: Text.PlainText
            color: row.colors.badge_text
            font.pixelSize: 15
            font.weight: Font.Bold
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    Column {
        id: texts
        x: 12 + 26 + 12
        y: 12
        width: row.width - x - 12
        spacing: 6

        Label {
            objectName: "setup_title"
            width: texts.width
            text: row.model.title
            textFormat: Text.PlainText
            color: row.colors.card_text
            font.pixelSize: 14
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Label {
            objectName: "setup_detail"
            width: texts.width
            text: row.model.detail
            textFormat: Text.PlainText
            color: row.colors.card_secondary
            font.pixelSize: 12
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Loader {
            objectName: "setup_commands_cell"
            active: row.model.commands !== undefined && row.model.commands !== ""
            visible: active
            width: texts.width
            sourceComponent: TextEdit {
                id: commands
                objectName: "setup_commands"
                text: row.model.commands
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                selectByKeyboard: true
                activeFocusOnPress: true
                // A Tab stop, so that the commands can be selected without a pointer.
                activeFocusOnTab: true
                wrapMode: TextEdit.WrapAnywhere
                color: row.colors.card_text
                selectionColor: row.colors.accent
                selectedTextColor: row.colors.card_text
                font.family: "monospace"
                font.pixelSize: 11
                // A text role (a static text has no caret to select with), told read-only.
                Accessible.role: Accessible.EditableText
                Accessible.name: "Commands for " + row.model.title
                Accessible.readOnly: true
                Accessible.selectableText: true
                Accessible.multiLine: true
                Accessible.focusable: true

                FocusRing {
                    colors: row.colors
                    shown: commands.activeFocus
                    anchors.margins: -3
                }
            }
        }
        // The button keeps its own width at the left edge.
        Loader {
            objectName: "setup_action_cell"
            active: row.model.action_label !== ""
            visible: active
            sourceComponent: Button {
                objectName: "SetupCopyButton"
                text: row.copied ? "Copied ✓" : row.model.action_label
                width: Math.max(32, implicitWidth)
                height: Math.max(32, implicitHeight)
                Accessible.name: text
                Accessible.description: row.model.title
                Accessible.onPressAction: clicked()
                onClicked: row.window_state.settings.setup_action(row.model.key)
            }
        }
        Loader {
            objectName: "setup_copy_failed_cell"
            active: row.copy_failed && row.model.action_label !== ""
            visible: active
            width: texts.width
            sourceComponent: Label {
                objectName: "setup_copy_failed"
                text: "Couldn't copy — select the commands above"
                textFormat: Text.PlainText
                color: row.colors.card_text
                font.pixelSize: 12
                wrapMode: Text.Wrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
}
