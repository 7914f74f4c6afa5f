import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion
import Tandemdesk

// One transfer of `transfers`: what moves and with whom; "Cancel" and the progress while it
// runs, " — done" once finished, the reason in red when it failed. The row names its transfer
// by (device_id, transfer_id), the id as decimal text so that no two transfers share a name.
Rectangle {
    id: row
    objectName: "TransferRow"

    required property MainWindowState window_state
    required property ThemePalette colors
    required property var model

    // Item already has a `state`; the row's own is `transfer_state`.
    readonly property string label: model.label
    readonly property string transfer_state: model.state
    readonly property string error: model.error
    readonly property string device_id: model.device_id
    readonly property string transfer_id: model.transfer_id
    readonly property real progress: model.progress
    readonly property bool active: transfer_state === "active"
    readonly property bool failed: transfer_state === "failed"

    implicitHeight: content.implicitHeight + 20
    radius: 10
    border.width: 0
    color: failed ? colors.failed_background : colors.alternate_background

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

            Text {
                objectName: "transfer_label"
                textFormat: Text.PlainText
                text: row.transfer_state === "done" ? row.label + " — done" : row.label
                font.pixelSize: 12
                color: row.failed ? row.colors.failed_text : row.colors.card_text
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
                Layout.fillWidth: true
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Loader {
                objectName: "transfer_cancel_cell"
                active: row.active
                visible: active
                sourceComponent: Button {
                    objectName: "TransferCancelButton"
                    text: "Cancel"
                    Accessible.name: text
                    Accessible.onPressAction: clicked()
                    onClicked: row.window_state.notices.cancel_transfer_clicked(row.device_id, row.transfer_id)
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
                progress: row.progress
                colors: row.colors
                // What assistive technology reads as the bar's value.
                readonly property real value: Math.max(0, Math.min(1, row.progress || 0))
                readonly property real minimumValue: 0
                readonly property real maximumValue: 1
                Accessible.role: Accessible.ProgressBar
                Accessible.name: row.label
            }
        }
        Loader {
            objectName: "transfer_status_cell"
            active: row.failed
            visible: active
            Layout.fillWidth: true
            sourceComponent: Text {
                objectName: "TransferStatusText"
                textFormat: Text.PlainText
                text: row.error
                font.pixelSize: 11
                color: row.colors.failed_error
                wrapMode: Text.Wrap
                Accessible.role: Accessible.StaticText
                Accessible.name: row.error
            }
        }
    }
}
