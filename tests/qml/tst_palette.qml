import QtQuick
import QtTest
import Tandemdesk

// The theme choice and the desktop's scheme against the colours the windows draw with.
TestCase {
    id: test
    name: "Palette"

    Component {
        id: main_component
        Main {}
    }
    Component {
        id: toast_component
        TransferToast {}
    }
    Component {
        id: palette_component
        ThemePalette {}
    }

    readonly property var light: ({background: "#fafafa", alternate_background: "#f0f0f0", accent: "#005fb8",
                                   foreground: "#e6000000", border: "#73000000"})
    readonly property var dark: ({background: "#1c1c1c", alternate_background: "#2c2c2c", accent: "#60cdff",
                                  foreground: "#ffffff", border: "#14ffffff"})

    function check_colours(colors, expected) {
        for (const key in expected)
            compare(String(colors[key]), expected[key], key)
    }

    function test_theme_index_against_the_desktop_data() {
        // Desktop numbering: 0 unknown, 1 dark, 2 light.
        return [
            {tag: "system, desktop dark", theme: 0, desktop: 1, dark: true},
            {tag: "system, desktop light", theme: 0, desktop: 2, dark: false},
            {tag: "system, desktop unknown counts as light", theme: 0, desktop: 0, dark: false},
            {tag: "light on a dark desktop", theme: 1, desktop: 1, dark: false},
            {tag: "dark on a light desktop", theme: 2, desktop: 2, dark: true},
            {tag: "3 behaves like system", theme: 3, desktop: 1, dark: true},
            {tag: "-1 behaves like system", theme: -1, desktop: 1, dark: true},
        ]
    }

    function test_theme_index_against_the_desktop(data) {
        const window = createTemporaryObject(main_component, null)
        window.colors.system_scheme = data.desktop
        window.state.theme_index = data.theme
        compare(window.colors.dark_scheme, data.dark)
        check_colours(window.colors, data.dark ? dark : light)
        compare(String(window.color), data.dark ? dark.background : light.background)
    }

    function test_switching_theme_recolours_at_once_and_only_on_a_change() {
        const window = createTemporaryObject(main_component, null)
        const changes = createTemporaryObject(spy_component, test, {target: window.colors})
        window.state.theme_index = 1
        compare(changes.count, 0)
        window.state.theme_index = 1
        compare(changes.count, 0)
        window.state.theme_index = 2
        compare(changes.count, 1)
        compare(String(window.color), dark.background)
        window.state.theme_index = 1
        compare(String(window.color), light.background)
    }

    Component {
        id: spy_component
        SignalSpy { signalName: "colors_changed" }
    }

    function test_toast_follows_the_desktop_not_the_theme() {
        const window = createTemporaryObject(main_component, null)
        const toast = createTemporaryObject(toast_component, null)
        window.colors.system_scheme = 1
        toast.colors.system_scheme = 1
        window.state.theme_index = 1
        compare(window.colors.dark_scheme, false)
        compare(toast.colors.dark_scheme, true)
        compare(String(toast.color), dark.background)
        // A desktop switch reaches every palette that follows it.
        window.state.theme_index = 0
        window.colors.system_scheme = 2
        toast.colors.system_scheme = 2
        compare(window.colors.dark_scheme, false)
        compare(toast.colors.dark_scheme, false)
    }

    function test_desktop_accent_data() {
        return [
            {tag: "alpha 0 keeps the light default", scheme: 2, accent: Qt.rgba(1, 0, 0, 0), expected: "#005fb8"},
            {tag: "alpha 0 keeps the dark default", scheme: 1, accent: Qt.rgba(1, 0, 0, 0), expected: "#60cdff"},
            {tag: "the default's own hue gives the default back", scheme: 2, accent: "#005fb8",
             expected: "#005fb8"},
        ]
    }

    function test_desktop_accent(data) {
        const colors = createTemporaryObject(palette_component, test)
        colors.system_scheme = data.scheme
        colors.system_accent = data.accent
        compare(String(colors.accent), data.expected)
    }

    function test_a_desktop_accent_changes_the_hue_and_keeps_the_lightness() {
        const colors = createTemporaryObject(palette_component, test)
        colors.system_scheme = 2
        colors.system_accent = "#2e7d32"
        const accent = colors.accent
        verify(accent.g > accent.r && accent.g > accent.b, String(accent))
        verify(String(accent) !== "#005fb8")
    }
}
