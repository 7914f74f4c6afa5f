import QtQuick
import QtTest
import Tandemdesk

// The settings page's Web Bridge card on the main window the shell keeps, fed the core's
// bridge states as the shell applies them: what it shows for each state, the picture kept
// while the address stays, the switch that answers at once and asks the core, and the panel's
// sizes.
TestCase {
    id: test
    name: "BridgeCard"
    when: windowShown

    readonly property string waiting: "Waiting for a network connection"
    readonly property string home: "http://192.168.1.20:41418/"
    readonly property string away: "http://10.0.0.5:41418/"

    SignalSpy {
        id: pictures
        signalName: "image_changed"
    }

    function cleanup() {
        pictures.target = null
        harness.release_main_window()
    }

    function open_card(width) {
        const window = harness.build_main_window()
        verify(window !== null)
        window.width = width || 560
        window.height = 900
        harness.attach(window.state)
        window.state.settings_open = true
        waitForRendering(window.contentItem)
        // The card follows the page's first frame.
        tryVerify(() => findChild(window.contentItem, "WebBridgeCard") !== null)
        const card = findChild(window.contentItem, "WebBridgeCard")
        return {window: window, card: card}
    }

    // Compared as text: a failure then prints what the card showed.
    function compare_shown(card, expected, message) {
        compare(JSON.stringify(shown(card)), JSON.stringify(expected), message)
    }

    function send(event) {
        harness.send_bridge(event[0], event[1], event[2], event[3])
        wait(0)
    }

    // What a user sees of the card.
    function shown(card) {
        const panel = findChild(card, "WebBridgeQrPanel")
        const status = findChild(card, "bridge_status")
        return {
            on: findChild(card, "web_bridge_switch").checked,
            panel: panel !== null && panel.visible,
            url: panel !== null ? findChild(panel, "bridge_url").text : "",
            pin: panel !== null ? findChild(panel, "bridge_pin").text : "",
            status: status !== null && status.visible ? status.text : "",
        }
    }

    function test_states_data() {
        const running = [home, "482913", true, ""]
        return [
            {tag: "off at first", events: [], shown: {on: false, panel: false, url: "", pin: "", status: ""}},
            {tag: "on, waiting for an address", events: [["", "", true, waiting]],
             shown: {on: true, panel: false, url: "", pin: "", status: waiting}},
            {tag: "running", events: [["", "", true, waiting], running],
             shown: {on: true, panel: true, url: home, pin: "482913", status: ""}},
            {tag: "switched off", events: [running, ["", "", false, ""]],
             shown: {on: false, panel: false, url: "", pin: "", status: ""}},
            // The dead address and PIN must not stay on screen.
            {tag: "address lost", events: [running, ["", "", true, waiting]],
             shown: {on: true, panel: false, url: "", pin: "", status: waiting}},
            {tag: "a new address, a new PIN", events: [running, [away, "105577", true, ""]],
             shown: {on: true, panel: true, url: away, pin: "105577", status: ""}},
        ]
    }

    function test_states(data) {
        const {window, card} = open_card()
        for (const event of data.events)
            send(event)
        compare_shown(card, data.shown)
        // The window's own copy is emptied too, so that flipping the switch on shows no old code.
        compare(window.state.bridge.bridge_url, data.shown.url)
        compare(window.state.bridge.bridge_pin, data.shown.pin)
        const qr = findChild(card, "bridge_qr")
        compare(qr !== null && qr.has_image, data.shown.panel)
        compare(harness.calls, [])
    }

    // The running bridge repeats its state every few seconds: the panel and its picture stay.
    function test_same_address_keeps_the_picture() {
        const {card} = open_card()
        send([home, "111111", true, ""])
        const panel = findChild(card, "WebBridgeQrPanel")
        pictures.target = findChild(panel, "bridge_qr")
        pictures.clear()
        send([home, "111111", true, ""])
        send([home, "222222", true, ""])
        compare(pictures.count, 0)
        verify(findChild(card, "WebBridgeQrPanel") === panel, "the panel was made again")
        compare(findChild(panel, "bridge_pin").text, "222222")
        send([away, "222222", true, ""])
        compare(pictures.count, 1)
    }

    function test_switch_flip_data() {
        return [{tag: "click"}, {tag: "space"}, {tag: "return"}]
    }

    // The switch moves at once, the panel with it (the last texts, before the core answers), and
    // the core is asked; nothing is saved. The core's next state has the last word.
    function test_switch_flip(data) {
        const {window, card} = open_card()
        send([home, "482913", true, ""])
        const control = findChild(card, "web_bridge_switch")
        const flip = () => {
            if (data.tag === "click") {
                mouseClick(control)
            } else {
                control.forceActiveFocus()
                keyClick(data.tag === "space" ? Qt.Key_Space : Qt.Key_Return)
            }
            wait(0)
        }
        flip()
        compare(window.state.bridge.web_bridge_switch, false)
        compare(shown(card).panel, false)
        compare(harness.calls, [["request_web_bridge", false]])
        harness.clear()
        flip()
        compare_shown(card, {on: true, panel: true, url: home, pin: "482913", status: ""})
        compare(harness.calls, [["request_web_bridge", true]])
        send(["", "", false, ""])
        compare(shown(card).on, false)
        compare(harness.calls, [["request_web_bridge", true]])
    }

    // Tab from the folder field lands on the switch, and the page scrolls it into view.
    function test_tab_reaches_the_switch() {
        const {window, card} = open_card()
        window.height = 400
        waitForRendering(window.contentItem)
        const page = findChild(window.contentItem, "SettingsPage")
        findChild(page, "received_folder_field").forceActiveFocus()
        keyClick(Qt.Key_Tab)
        const control = findChild(card, "web_bridge_switch")
        verify(control.activeFocus, "focus on " + window.activeFocusItem)
        const at = control.mapToItem(page, 0, 0)
        verify(at.y >= 0 && at.y + control.height <= page.height + 0.5, "in view at " + at.y + " of " + page.height)
        keyClick(Qt.Key_Space)
        compare(harness.calls, [["request_web_bridge", true]])
    }

    // Flipped on while nothing was published: no panel, only the switch until the core answers.
    function test_switch_on_without_an_address_shows_no_empty_panel() {
        const {window, card} = open_card()
        mouseClick(findChild(card, "web_bridge_switch"))
        wait(0)
        compare_shown(card, {on: true, panel: false, url: "", pin: "", status: ""})
        compare(harness.calls, [["request_web_bridge", true]])
        send(["", "", true, waiting])
        compare(shown(card).status, waiting)
        send([home, "482913", true, ""])
        compare_shown(card, {on: true, panel: true, url: home, pin: "482913", status: ""})
    }

    function test_geometry_data() {
        return [
            {tag: "W 560", width: 560, url: "http://192.168.1.20:41418/"},
            {tag: "W 360, a long address", width: 360, url: "http://192.168.100.200:41418/" + "x".repeat(60)},
        ]
    }

    function test_geometry(data) {
        const {window, card} = open_card(data.width)
        const colors = window.colors
        send([data.url, "482913", true, ""])
        waitForRendering(window.contentItem)
        const row = findChild(card, "bridge_switch_row")
        const panel = findChild(card, "WebBridgeQrPanel")
        const qr = findChild(panel, "bridge_qr")
        const texts = findChild(panel, "bridge_texts")
        const url = findChild(panel, "bridge_url")
        const label = findChild(panel, "bridge_pin_label")
        const pin = findChild(panel, "bridge_pin")
        const at = item => item.mapToItem(card, 0, 0)

        compare(card.border.width, 1)
        compare(card.radius, 8)
        compare(card.border.color, colors.border)
        compare(at(row).x, 12)
        compare(row.width, card.width - 24)
        compare(at(panel).x, 12)
        compare(panel.width, card.width - 24)
        fuzzyCompare(at(panel).y, at(row).y + row.height + 8, 0.5)
        fuzzyCompare(card.height, row.height + 8 + panel.height + 24, 0.5)

        // 186 × 186 for the 25-module code, drawn into 132 × 132 with hard edges.
        compare([qr.width, qr.height], [132, 132])
        compare(qr.smooth_scaling, false)
        compare([qr.painted_rect.width, qr.painted_rect.height], [132, 132])
        fuzzyCompare(at(texts).x - (at(qr).x + qr.width), 16, 0.5)
        fuzzyCompare(at(texts).x + texts.width, at(panel).x + panel.width, 0.5)
        // The texts sit as one block in the middle of the panel.
        compare(panel.height, Math.max(132, texts.height))
        fuzzyCompare(at(texts).y + texts.height / 2, at(panel).y + panel.height / 2, 0.5)
        compare(texts.spacing, 4)
        // A long address wraps inside the text column.
        verify(url.x + url.width <= texts.width + 0.5)
        compare(url.contentWidth <= url.width + 0.5, true)

        compare([url.font.pixelSize, label.font.pixelSize, pin.font.pixelSize], [13, 10, 24])
        compare(pin.font.weight, Font.Bold)
        compare(pin.font.letterSpacing, 4)
        compare(label.text, "PIN")
        compare([url.color, label.color, pin.color], [colors.page_text, colors.page_muted, colors.page_text])
        const subtitle = findChild(card, "bridge_subtitle")
        compare(subtitle.text, "Files and text from any browser on your network")
        compare(subtitle.color, colors.page_secondary)
        compare(findChild(card, "bridge_title").font.weight, Font.Bold)
        // The switch at the right edge of the row.
        const control = findChild(card, "web_bridge_switch")
        fuzzyCompare(at(control).x + control.width, card.width - 12, 0.5)
    }

    function test_status_line_sits_under_the_switch_row() {
        const {window, card} = open_card()
        send(["", "", true, waiting])
        waitForRendering(window.contentItem)
        const row = findChild(card, "bridge_switch_row")
        const status = findChild(card, "bridge_status")
        const at = item => item.mapToItem(card, 0, 0)
        fuzzyCompare(at(status).y, at(row).y + row.height + 8, 0.5)
        compare(at(status).x, 12)
        compare(status.font.pixelSize, 11)
        compare(status.color, window.colors.page_secondary)
        fuzzyCompare(card.height, row.height + 8 + status.height + 24, 0.5)
        send([home, "482913", true, ""])
        waitForRendering(window.contentItem)
        compare(findChild(card, "bridge_status"), null)
        fuzzyCompare(at(findChild(card, "WebBridgeQrPanel")).y, at(row).y + row.height + 8, 0.5)
    }

    // What a screen reader is told: the code as an image, each text by its own words, the switch
    // by the card's title.
    function test_accessible_roles_and_names() {
        const {card} = open_card()
        send([home, "482913", true, ""])
        compare(findChild(card, "bridge_qr").Accessible.role, Accessible.Graphic)
        for (const name of ["bridge_url", "bridge_pin_label", "bridge_pin", "bridge_title", "bridge_subtitle"]) {
            const text = findChild(card, name)
            compare(text.Accessible.role, Accessible.StaticText, name)
            compare(text.Accessible.name, text.text, name)
        }
        compare(findChild(card, "bridge_pin_label").Accessible.name, "PIN")
        compare(findChild(card, "web_bridge_switch").Accessible.name, "Web Bridge")
    }
}
