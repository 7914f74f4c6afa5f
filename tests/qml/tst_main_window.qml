import QtQuick
import QtTest
import Tandemdesk

TestCase {
    name: "MainWindow"

    Component {
        id: mainComponent
        Main {}
    }

    function test_title() {
        const window = createTemporaryObject(mainComponent, null)
        verify(window !== null)
        compare(window.title, "Tandemdesk")
    }
}
