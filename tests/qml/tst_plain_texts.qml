import QtQuick
import QtTest
import Tandemdesk
import "window_state.js" as WindowState

// Names and texts from outside (a peer's name, notices, crash records, statuses, setup items)
// with markup in them, on every page, banner, dialog and the toast: every text shows them as
// written, and nothing the windows draw makes a network request. Qt's AutoText would take
// "<img src=…>" for rich text and fetch the image.
TestCase {
    id: test
    name: "PlainTexts"
    when: windowShown
    visible: true
    width: 600
    height: 900

    // Quoted, Qt's rich text takes the address as the image's and fetches it.
    readonly property string peer: "<img src=\"http://127.0.0.1:9/x.png\">"

    Component {
        id: main_component
        Main {}
    }
    Component {
        id: toast_component
        TransferToast {}
    }
    // What the walk must catch: a text left to guess its format.
    Component {
        id: guessing_component
        Item {
            Text { text: test.peer }
        }
    }

    function make(width, height) {
        const window = createTemporaryObject(main_component, null, {width: width, height: height})
        verify(window !== null)
        harness.attach(window.state)
        window.show()
        return window
    }

    // Every item under `root` with a text and a text format, shown or not: inputs have none.
    function texts_under(root) {
        const found = []
        const walk = node => {
            if (node.textFormat !== undefined && node.text !== undefined)
                found.push(node)
            for (let i = 0; i < node.children.length; ++i)
                walk(node.children[i])
        }
        walk(root)
        return found
    }

    // Every text under `root` is plain, and the outside text reached at least `least` of the
    // shown ones, as written.
    function check_plain(root, least, what) {
        wait(0)
        const texts = texts_under(root)
        verify(texts.length > 0, what)
        // A control's own label (a button's text, a field's placeholder) is a text of the
        // style's; it may guess only while it holds nothing that looks like markup.
        const rich = texts.filter(t => t.textFormat !== Text.PlainText
                                       && (!is_control_label(t) || t.text.indexOf("<") >= 0))
                          .map(t => (t.objectName || String(t)) + " " + JSON.stringify(t.text))
        compare(rich, [], what + ": texts not plain")
        const carrying = texts.filter(t => t.visible && t.text.indexOf(test.peer) >= 0)
        verify(carrying.length >= least, what + ": " + carrying.length + " shown texts carry the name, wanted "
               + least + " (" + texts.map(t => JSON.stringify(t.text)).join(", ") + ")")
        // Written out, the markup takes its characters' room; an image that failed would take none.
        for (const t of carrying)
            verify(t.contentWidth > 0 && t.lineCount >= 1, what + ": " + t.objectName)
    }

    function is_control_label(t) {
        for (let p = t.parent; p; p = p.parent)
            if (p.background !== undefined)
                return true
        return false
    }

    function computer(id, state) {
        return {id: id, name: test.peer, os: test.peer, state: state, side: ""}
    }

    // The walk and the request count can fail: a text that guesses takes the name for rich text
    // and asks for its image.
    function test_a_guessing_text_is_caught() {
        const before = harness.network_requests()
        const item = createTemporaryObject(guessing_component, test)
        const texts = texts_under(item)
        compare(texts.length, 1)
        verify(texts[0].textFormat !== Text.PlainText)
        tryVerify(() => harness.network_requests() > before, 5000, "the guessing text fetches its image")
    }

    function test_every_window_shows_outside_texts_as_written() {
        const before = harness.network_requests()
        const window = make(560, 820)
        harness.set_computers(window.state, [computer("a", "connected"), computer("b", "offline"),
                                             computer("c", "discovered")])
        harness.set_transfers(window.state, [
            {transfer_id: "3", device_id: "a", label: test.peer, state: "active", error: "", progress: 0.5},
            {transfer_id: "4", device_id: "b", label: test.peer, state: "failed", error: test.peer, progress: 0},
        ])
        WindowState.set_all(window.state, {
            "notices.hint_text": test.peer,
            "notices.controlling_name": test.peer, "notices.control_text": test.peer,
            "notices.notice_visible": true, "notices.notice_title": test.peer, "notices.notice_body": test.peer,
            "notices.notice_action_label": test.peer,
            "notices.crash_notice_visible": true, "notices.crash_summary": test.peer,
            "notices.crash_report_path": test.peer,
        })
        waitForRendering(window.contentItem)
        check_plain(window.contentItem, 3 + 3 + 6, "devices page with banners and transfers")

        WindowState.set_all(window.state, {"notices.controlling_name": "", "notices.setup_notice_detail": test.peer})
        check_plain(window.contentItem, 1, "setup notice")

        WindowState.set_all(window.state, {device_panel_open: true, "devices.panel_device_name": test.peer,
                                           "devices.panel_trusted": true})
        waitForRendering(window.contentItem)
        check_plain(window.contentItem, 2, "computer's panel")

        WindowState.set_all(window.state, {device_panel_open: false, arrangement_open: true})
        harness.set_arrange_tiles(window.state, [{id: "self", name: test.peer, os: test.peer, this_computer: true},
                                                 {id: "a", name: test.peer, os: test.peer, x: 1920}])
        harness.set_arrange_unplaced(window.state, [{id: "b", name: test.peer, os: test.peer}])
        waitForRendering(window.contentItem)
        check_plain(window.contentItem, 3, "arrangement")

        WindowState.set_all(window.state, {arrangement_open: false, settings_open: true,
                                           "bridge.web_bridge_switch": true, "bridge.bridge_url": test.peer,
                                           "update.update_status": test.peer, "settings.fingerprint_text": test.peer})
        waitForRendering(window.contentItem)
        check_plain(window.contentItem, 2, "settings page")

        WindowState.set_all(window.state, {settings_open: false, setup_guide_open: true})
        harness.set_setup_items(window.state, [{key: "k", state: "needs-action", action_label: "Copy commands",
                                                title: test.peer, detail: test.peer, commands: test.peer}])
        waitForRendering(window.contentItem)
        check_plain(window.contentItem, 3, "setup guide")

        WindowState.set_all(window.state, {setup_guide_open: false, "devices.pairing_peer_name": test.peer,
                                           "devices.pairing_code": "A1B2", "devices.pairing_visible": true})
        waitForRendering(window.contentItem)
        check_plain(window.contentItem, 1, "pairing dialog")

        const toast = createTemporaryObject(toast_component, null)
        toast.state.label = test.peer
        toast.state.status = test.peer
        toast.state.state = "failed"
        toast.show()
        waitForRendering(toast.contentItem)
        check_plain(toast.contentItem, 2, "transfer toast")

        // Requests go out on their own threads: a moment for any to arrive.
        wait(300)
        compare(harness.network_requests(), before, "network requests while the windows showed the name")
    }
}
