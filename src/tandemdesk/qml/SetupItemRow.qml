import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion
import Tandemdesk

// One setup item: a status chip, its title and explanation, and its action when it has one.
Rectangle {
    id: row
    objectName: "SetupItemRow"

    required property MainWindowState window_state
    required property ThemePalette colors
    // The item's fields (key, title, detail, state, action_label).
    required property var model

    readonly property string chip_symbol: model.state === "ready" ? "✓" : model.state === "needs-action" ? "!" : "i"
    readonly property color chip_color: model.state === "ready" ? "#30D158"
                                      : model.state === "needs-action" ? "#FF9F0A" : "#0A84FF"

    implicitHeight: content.implicitHeight + 24
    radius: 10
    color: colors.alternate_background

    RowLayout {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        spacing: 12

        Rectangle {
            objectName: "setup_chip"
            width: 26
            height: 26
            radius: 13
            color: row.chip_color
            Layout.alignment: Qt.AlignTop

            Text {
                objectName: "setup_chip_symbol"
                anchors.centerIn: parent
                text: row.chip_symbol
                textFormat: Text.PlainText
                color: "#FFFFFF"
                font.pixelSize: 15
                font.weight: Font.Bold
                Accessible.name: text
            }
        }
        ColumnLayout {
            spacing: 6
            Layout.fillWidth: true

            Label {
                objectName: "setup_title"
                text: row.model.title
                textFormat: Text.PlainText
                color: row.colors.foreground
                font.pixelSize: 14
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Accessible.name: text
            }
            Label {
                objectName: "setup_detail"
                text: row.model.detail
                textFormat: Text.PlainText
                color: Qt.rgba(row.colors.foreground.r, row.colors.foreground.g, row.colors.foreground.b,
                               row.colors.foreground.a * 0.7)
                font.pixelSize: 12
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Accessible.name: text
            }
            Loader {
                objectName: "setup_action_cell"
                active: row.model.action_label !== ""
                visible: active
                sourceComponent: Button {
                    objectName: "SetupCopyButton"
                    text: row.window_state.setup_copied_key === row.model.key ? "Copied ✓" : row.model.action_label
                    onClicked: {
                        const key = row.model.key
                        const label = row.model.action_label
                        row.window_state.setup_action(key)
                        if (label === "Copy commands")
                            row.window_state.setup_copied_key = key
                    }
                }
            }
        }
    }
}
