import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion
import Tandemdesk

// One transfer of `transfers`: its name and progress; cancel while it runs, the reason when
// it failed.
Rectangle {
    id: row
    objectName: "TransferRow"

    required property MainWindowState window_state
    required property ThemePalette colors
    required property var model
    required property int index

    readonly property bool active: model.status === "active"

    implicitHeight: content.implicitHeight + 20
    radius: 8
    color: colors.alternate_background

    ColumnLayout {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 10
        spacing: 6

        RowLayout {
            spacing: 8
            Layout.fillWidth: true

            Label {
                objectName: "transfer_label"
                text: row.model.label
                color: row.colors.foreground
                elide: Text.ElideMiddle
                Layout.fillWidth: true
            }
            Label {
                objectName: "transfer_detail"
                text: row.model.detail
                visible: row.model.status !== "failed"
                color: Qt.rgba(row.colors.foreground.r, row.colors.foreground.g, row.colors.foreground.b,
                               row.colors.foreground.a * 0.7)
            }
            Loader {
                objectName: "transfer_cancel_cell"
                active: row.active
                visible: active
                sourceComponent: Button {
                    objectName: "transfer_cancel_button"
                    text: "Cancel"
                    flat: true
                    onClicked: row.window_state.cancel_transfer_clicked(row.model.peer, row.model.id)
                }
            }
        }
        Loader {
            objectName: "transfer_progress_cell"
            active: row.active
            visible: active
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.preferredHeight: 6
            sourceComponent: TransferProgressBar {
                progress: row.model.progress
                colors: row.colors
            }
        }
        Loader {
            objectName: "transfer_status_cell"
            active: row.model.status === "failed"
            visible: active
            Layout.fillWidth: true
            sourceComponent: Label {
                objectName: "transfer_status"
                text: row.model.detail
                color: row.colors.dark_scheme ? "#FF6961" : "#C42B1C"
                wrapMode: Text.Wrap
            }
        }
    }
}
