import QtQuick
import QtTest

// The hint banner's clear timers on the main window the shell keeps, with the core's error
// events and UI timers the test steps: each message's timer clears the banner only while it
// still shows that timer's own text, and a repeat starts no later deadline.
TestCase {
    id: test
    name: "HintTimer"
    when: windowShown

    function cleanup() {
        harness.release_main_window()
    }

    function banner_text(window) {
        wait(0)
        const banner = findChild(window.contentItem, "HintBanner")
        if (banner === null)
            return ""
        return findChild(banner, "hint_text").text
    }

    // Each step: at `at` ms, optionally send `send`, then the banner shows `shown` ("" = gone).
    function test_clear_timers_data() {
        return [
            {tag: "same text again at 4 s: the first timer clears it at 6 s",
             steps: [{at: 0, send: "Desk moved", shown: "Desk moved"},
                     {at: 4000, send: "Desk moved", shown: "Desk moved"},
                     {at: 5999, shown: "Desk moved"},
                     {at: 6000, shown: ""},
                     {at: 10000, shown: ""}]},
            {tag: "another text at 4 s stays its own 6 s",
             steps: [{at: 0, send: "Desk moved", shown: "Desk moved"},
                     {at: 4000, send: "failed to save settings: disk full", shown: "failed to save settings: disk full"},
                     {at: 6000, shown: "failed to save settings: disk full"},
                     {at: 9999, shown: "failed to save settings: disk full"},
                     {at: 10000, shown: ""}]},
            {tag: "the first text back at 5 s goes with the first timer",
             steps: [{at: 0, send: "A", shown: "A"},
                     {at: 2000, send: "B", shown: "B"},
                     {at: 5000, send: "A", shown: "A"},
                     {at: 6000, shown: ""},
                     {at: 8000, shown: ""},
                     {at: 11000, shown: ""}]},
            {tag: "sent after the banner cleared: a fresh 6 s",
             steps: [{at: 0, send: "Desk moved", shown: "Desk moved"},
                     {at: 6000, shown: ""},
                     {at: 7000, send: "Desk moved", shown: "Desk moved"},
                     {at: 12999, shown: "Desk moved"},
                     {at: 13000, shown: ""}]},
        ]
    }

    function test_clear_timers(data) {
        const window = harness.build_main_window()
        verify(window !== null)
        compare(banner_text(window), "")
        let now = 0
        for (const step of data.steps) {
            harness.advance_timers(step.at - now)
            now = step.at
            if (step.send !== undefined)
                harness.send_error(step.send)
            compare(banner_text(window), step.shown, "at " + step.at + " ms")
        }
    }

    // "✕" hides it at once; the pending timer then finds another text and leaves a newer one.
    function test_dismissed_then_sent_again() {
        const window = harness.build_main_window()
        harness.send_error("Desk moved")
        harness.advance_timers(1000)
        findChild(findChild(window.contentItem, "HintBanner"), "hint_close_button").clicked()
        compare(banner_text(window), "")
        harness.advance_timers(1000)
        harness.send_error("Printer went away")
        harness.advance_timers(4000)  // the first timer, at 6 s
        compare(banner_text(window), "Printer went away")
        harness.advance_timers(2000)  // its own, at 8 s
        compare(banner_text(window), "")
    }
}
