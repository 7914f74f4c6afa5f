import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion
import Tandemdesk

// The last card of the settings page: what this program is, where to find and report on it,
// this computer's fingerprint, and the update section (checking, updating, the automatic-update
// switch).
Rectangle {
    id: card
    objectName: "AboutCard"

    required property MainWindowState window_state
    required property ThemePalette colors
    readonly property MainUpdate updates: window_state.update
    // The automatic-update switch flipped: the page saves.
    signal save()

    function check_updates() {
        updates.update_status = "Checking…"
        updates.check_updates()
    }
    function update_now() {
        updates.update_status = "Starting update…"
        updates.update_now()
    }

    color: "transparent"
    border.width: 1
    border.color: colors.border
    radius: 8
    implicitWidth: line.implicitWidth + 24
    implicitHeight: line.implicitHeight + 24

    RowLayout {
        id: line
        x: 12
        y: 12
        width: card.width - 24
        height: card.height - 24
        spacing: 12

        Image {
            objectName: "about_icon"
            source: "qrc:/qt-project.org/imports/Tandemdesk/icons/tandemdesk-128.png"
            sourceSize.width: 128
            sourceSize.height: 128
            smooth: true
            mipmap: true
            Layout.preferredWidth: 48
            Layout.preferredHeight: 48
            Layout.minimumWidth: 48
            Layout.minimumHeight: 48
            Layout.maximumWidth: 48
            Layout.maximumHeight: 48
            Layout.alignment: Qt.AlignVCenter
            Accessible.ignored: true
        }
        // A positioner: Qt 6.4's ColumnLayout did not move the rows below when the fingerprint
        // line came.
        Column {
            id: stack
            objectName: "about_text_stack"
            spacing: 2
            Layout.fillWidth: true
            Layout.preferredWidth: 0
            Layout.alignment: Qt.AlignVCenter

            RowLayout {
                spacing: 6
                width: stack.width

                Label {
                    objectName: "about_name"
                    text: "Tandemdesk"
                    textFormat: Text.PlainText
                    color: card.colors.page_text
                    font.pixelSize: 13
                    font.weight: Font.Bold
                    Layout.alignment: Qt.AlignVCenter
                }
                Label {
                    objectName: "version_text"
                    text: "v" + card.window_state.settings.version_text
                    textFormat: Text.PlainText
                    color: card.colors.page_secondary
                    font.pixelSize: 11
                    Layout.alignment: Qt.AlignVCenter
                }
                Item {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 0
                }
            }
            Label {
                objectName: "about_credit"
                text: "Made by the Tandemdesk project"
                textFormat: Text.PlainText
                color: card.colors.page_secondary
                font.pixelSize: 11
                wrapMode: Text.Wrap
                width: stack.width
            }
            Loader {
                objectName: "fingerprint_cell"
                active: card.window_state.settings.fingerprint_text !== ""
                visible: active
                width: stack.width
                sourceComponent: Label {
                    objectName: "UpdateVersionLine"
                    text: "This computer: " + card.window_state.settings.fingerprint_text
                    textFormat: Text.PlainText
                    color: card.colors.page_muted
                    font.pixelSize: 10
                    font.family: "monospace"
                    // One line where it fits; a narrow window breaks it rather than cut it off.
                    wrapMode: Text.WrapAnywhere
                }
            }
            RowLayout {
                objectName: "about_links"
                spacing: 8
                width: stack.width

                LinkText {
                    objectName: "website_link"
                    colors: card.colors
                    text: card.window_state.settings.website_host
                    onClicked: card.window_state.settings.open_website()
                }
                LinkText {
                    objectName: "report_issue_link"
                    colors: card.colors
                    text: "Report an issue"
                    onClicked: card.window_state.settings.report_issue()
                }
                Item {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 0
                }
            }
            // A positioner, not a layout: Qt 6.4's RowLayout left these links stacked at x 0 when
            // the conditional ones came and went.
            Row {
                objectName: "update_check_row"
                spacing: 8
                width: stack.width

                LinkText {
                    objectName: "check_updates_link"
                    colors: card.colors
                    text: "Check for updates"
                    onClicked: card.check_updates()
                }
                Loader {
                    objectName: "update_now_cell"
                    active: card.updates.update_available
                    visible: active
                    sourceComponent: LinkText {
                        objectName: "UpdateNowLink"
                        colors: card.colors
                        text: "Update now"
                        font.weight: Font.Bold
                        onClicked: card.update_now()
                    }
                }
                Loader {
                    objectName: "download_page_cell"
                    active: card.updates.update_available
                    visible: active
                    sourceComponent: LinkText {
                        objectName: "DownloadPageLink"
                        colors: card.colors
                        text: "Open download page"
                        onClicked: card.updates.open_url(card.updates.download_url)
                    }
                }
            }
            Loader {
                objectName: "update_status_cell"
                active: card.updates.update_status !== ""
                visible: active
                width: stack.width
                sourceComponent: Label {
                    objectName: "UpdateStatusText"
                    text: card.updates.update_status
                    textFormat: Text.PlainText
                    color: card.updates.update_available ? card.colors.page_link : card.colors.page_secondary
                    font.pixelSize: 11
                    wrapMode: Text.Wrap
                    Accessible.name: text
                }
            }
            RowLayout {
                objectName: "auto_update_row"
                spacing: 8
                width: stack.width

                Label {
                    text: "Update automatically at startup"
                    textFormat: Text.PlainText
                    color: card.colors.page_secondary
                    font.pixelSize: 11
                    Layout.alignment: Qt.AlignVCenter
                }
                Switch {
                    objectName: "auto_update"
                    checked: card.window_state.settings.auto_update
                    onToggled: card.write_auto_update(checked)
                    Layout.minimumWidth: Math.max(40, implicitWidth)
                    Layout.alignment: Qt.AlignVCenter
                    Accessible.name: "Update automatically at startup"
                    Accessible.onToggleAction: {
                        toggle()
                        toggled()
                    }
                }
                Item {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 0
                }
            }
        }
    }

    // Out of the handler, as SettingSwitch does it.
    function write_auto_update(value) {
        window_state.settings.auto_update = value
        save()
    }
}
