import QtQuick

// The orange ring on a placed computer that the pointer cannot reach.
Rectangle {
    objectName: "ArrangeTileInset"
    anchors.fill: parent
    color: "transparent"
    border.width: 2
    border.color: "#FF9F0A"
}
