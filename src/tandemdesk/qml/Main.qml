import QtQuick

Window {
    title: "Tandemdesk"
    width: 560
    height: 820
}
