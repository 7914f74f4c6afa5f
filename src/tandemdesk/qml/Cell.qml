import QtQuick
import QtQuick.Layouts

// One cell of a window's column: its child exists only while `when` holds, and an absent
// child takes neither room nor spacing.
Loader {
    property bool when: true
    property bool fill: false

    active: when
    visible: active
    Layout.fillWidth: true
    Layout.fillHeight: fill
}
