import QtQuick

// The green bar on this computer's tile along the stretch a dragged computer would share.
Rectangle {
    objectName: "ArrangeTileHighlight"

    property string edge: ""
    property real span_from: 0
    property real span_to: 0
    property real tile_width: 0
    property real tile_height: 0

    readonly property bool vertical: edge === "left" || edge === "right"
    readonly property real span: span_to - span_from

    x: edge === "right" ? tile_width - 3 : vertical ? 0 : span_from * tile_width
    y: edge === "bottom" ? tile_height - 3 : vertical ? span_from * tile_height : 0
    width: vertical ? 3 : span * tile_width
    height: vertical ? span * tile_height : 3
    radius: 2
    color: "#30D158"
}
