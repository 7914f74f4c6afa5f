import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion
import Tandemdesk

// The application settings: one scrolling column of rows, each a label with its control at the
// right edge. A switch saves the whole page as it flips; the name, the theme and the folder go
// out with the next save (a switch, or the top bar's "Done").
Flickable {
    id: page
    objectName: "SettingsPage"

    required property MainWindowState window_state
    required property ThemePalette colors
    readonly property MainSettings settings: window_state.settings
    // Both cards at the foot of the page are made.
    readonly property bool cards_ready: bridge_card.status === Loader.Ready && about_card.status === Loader.Ready

    function save() {
        settings.save_settings()
    }

    // Keeps a control that takes keyboard focus inside the view.
    function reveal(item) {
        let inside = item
        while (inside && inside !== column)
            inside = inside.parent
        if (!inside)
            return
        const r = item.mapToItem(column, 0, 0, item.width, item.height)
        if (r.y < contentY)
            contentY = Math.max(0, r.y)
        else if (r.y + r.height > contentY + height)
            contentY = Math.min(r.y + r.height - height, Math.max(0, contentHeight - height))
        if (r.x < contentX)
            contentX = Math.max(0, r.x)
        else if (r.x + r.width > contentX + width)
            contentX = Math.min(r.x + r.width - width, Math.max(0, contentWidth - width))
    }

    // Narrower than the rows' minimum, the column keeps that minimum and the page scrolls
    // sideways. The column's minimum, not its preferred width: a switch label wraps before the
    // page scrolls.
    contentWidth: Math.max(width, Math.ceil(column.Layout.minimumWidth), rows_minimum)
    // The narrowest the rows go: the fixed fields beside their labels, the folder field given
    // way down to 120; 12 between label, spacer and control. The switch rows count through the
    // column's own minimum.
    readonly property real rows_minimum: Math.max(Math.ceil(name_label.implicitWidth) + 24 + 180,
                                                  Math.ceil(theme_label.implicitWidth) + 24 + 180,
                                                  Math.ceil(folder_label.implicitWidth) + 24 + 120, 120 + 24 + 40)
    contentHeight: column.implicitHeight
    boundsBehavior: Flickable.StopAtBounds
    clip: true

    Connections {
        target: page.Window.window
        function onActiveFocusItemChanged() {
            page.reveal(page.Window.activeFocusItem)
        }
    }
    // Set by the page's first frame. The cards at the foot wait for it: started with the page,
    // even asynchronously, the loading of their types held that frame back by a third.
    property bool framed: false
    Connections {
        target: page.Window.window
        enabled: !page.framed
        function onFrameSwapped() {
            page.framed = true
        }
    }

    ColumnLayout {
        id: column
        objectName: "settings_column"
        width: page.contentWidth
        spacing: 16

        RowLayout {
            objectName: "device_name_row"
            spacing: 12
            Layout.fillWidth: true

            Label {
                id: name_label
                text: "Device Name"
                textFormat: Text.PlainText
                color: page.colors.page_text
                font.pixelSize: 13
                Layout.minimumWidth: implicitWidth
                Layout.alignment: Qt.AlignVCenter
            }
            Item {
                Layout.fillWidth: true
                Layout.preferredWidth: 0
            }
            TextField {
                objectName: "device_name_field"
                text: page.settings.device_name
                onTextEdited: page.settings.device_name = text
                Layout.preferredWidth: 180
                Layout.minimumWidth: 180
                Layout.maximumWidth: 180
                Layout.minimumHeight: 32
                Accessible.name: "Device Name"
            }
        }
        RowLayout {
            objectName: "theme_row"
            spacing: 12
            Layout.fillWidth: true

            Label {
                id: theme_label
                text: "Theme"
                textFormat: Text.PlainText
                color: page.colors.page_text
                font.pixelSize: 13
                Layout.minimumWidth: implicitWidth
                Layout.alignment: Qt.AlignVCenter
            }
            Item {
                Layout.fillWidth: true
                Layout.preferredWidth: 0
            }
            ComboBox {
                id: theme_choice
                objectName: "theme_choice"
                model: ["System", "Light", "Dark"]
                // An unknown value shows as "System", which is how it behaves.
                currentIndex: page.settings.theme >= 0 && page.settings.theme <= 2 ? page.settings.theme : 0
                onActivated: index => page.settings.theme = index
                Layout.preferredWidth: 180
                Layout.minimumWidth: 180
                Layout.maximumWidth: 180
                Layout.minimumHeight: 32
                Accessible.name: "Theme"
                // The text inside carries the chosen item for a screen reader; unnamed, it reads
                // as a stray field.
                Component.onCompleted: contentItem.Accessible.name = Accessible.name

                FocusRing {
                    objectName: "theme_focus_ring"
                    colors: page.colors
                    shown: theme_choice.activeFocus && theme_choice.enabled
                }
            }
        }
        SettingSwitch {
            target: page.settings; colors: page.colors; key: "auto_discover"
            label: "Discover Automatically"
            onSwitched: page.save()
        }
        SettingSwitch {
            target: page.settings; colors: page.colors; key: "auto_connect"
            label: "Connect Automatically"
            onSwitched: page.save()
        }
        SettingSwitch {
            target: page.settings; colors: page.colors; key: "clipboard_sync"
            label: "Clipboard Sync"
            onSwitched: page.save()
        }
        SettingSwitch {
            target: page.settings; colors: page.colors; key: "hide_remote_cursor"
            label: "Hide cursor while controlling"
            onSwitched: page.save()
        }
        Loader {
            objectName: "ExtendStatsSetting"
            active: page.window_state.extend_supported
            visible: active
            Layout.fillWidth: true
            sourceComponent: SettingSwitch {
                target: page.settings; colors: page.colors; key: "extend_stats_overlay"
                label: "Show stats on extended displays"
                description: "The corner readout on an extended display (fps · Mbps · frames dropped). Turning it off hides it on displays this computer shows — and on your extra display when you extend to another computer. Esc exits either way."
                onSwitched: page.save()
            }
        }
        SettingSwitch {
            target: page.settings; colors: page.colors; key: "keep_awake"
            label: "Keep this computer awake while linked"
            onSwitched: page.save()
        }
        SettingSwitch {
            target: page.settings; colors: page.colors; key: "close_to_tray"
            label: "Keep running in the tray when closed"
            onSwitched: page.save()
        }
        SettingSwitch {
            target: page.settings; colors: page.colors; key: "launch_at_login"
            label: "Launch at login"
            onSwitched: page.save()
        }
        SettingSwitch {
            target: page.settings; colors: page.colors; key: "switch_hotkeys"
            label: "Switch & lock hotkeys"
            description: "Ctrl+Alt+1 returns here · Ctrl+Alt+2–5 switch to your other computers (ordered right, left, top, bottom) · Ctrl+Alt+L locks input to this screen"
            onSwitched: page.save()
        }
        SettingSwitch {
            target: page.settings; colors: page.colors; key: "share_keyboard"
            label: "Share this keyboard with the active screen"
            description: "Type on the computer that currently has the cursor, using this keyboard — even when the cursor is on another machine. Enable it on each computer you want to type from."
            onSwitched: page.save()
        }
        RowLayout {
            objectName: "received_folder_row"
            spacing: 12
            Layout.fillWidth: true

            Label {
                id: folder_label
                text: "Received files folder"
                textFormat: Text.PlainText
                color: page.colors.page_text
                font.pixelSize: 13
                Layout.minimumWidth: implicitWidth
                Layout.alignment: Qt.AlignVCenter
            }
            Item {
                Layout.fillWidth: true
                Layout.preferredWidth: 0
            }
            TextField {
                objectName: "received_folder_field"
                text: page.settings.drop_folder
                placeholderText: "Downloads/Tandemdesk (default)"
                onTextEdited: page.settings.drop_folder = text
                // 260 where the row has room; at the narrowest window it gives way rather than
                // push the row, and the whole page, wider than the window.
                Layout.preferredWidth: Layout.maximumWidth
                Layout.minimumWidth: 120
                Layout.maximumWidth: Math.max(120, Math.min(260, page.width - Math.ceil(folder_label.implicitWidth) - 25))
                Layout.minimumHeight: 32
                Accessible.name: "Received files folder"
            }
        }

        // The two cards at the foot of the page are made after its first frame: the page shows
        // at once, and they follow within a frame or two, mostly below the fold.
        Loader {
            id: bridge_card
            objectName: "web_bridge_card_loader"
            active: page.framed
            asynchronous: true
            Layout.fillWidth: true
            sourceComponent: WebBridgeCard {
                window_state: page.window_state
                colors: page.colors
            }
        }
        Loader {
            id: about_card
            objectName: "about_card_loader"
            active: page.framed
            asynchronous: true
            Layout.fillWidth: true
            sourceComponent: AboutCard {
                window_state: page.window_state
                colors: page.colors
                onSave: page.save()
            }
        }
    }
}
