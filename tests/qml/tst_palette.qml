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
        window.state.settings.theme = data.theme
        compare(window.colors.dark_scheme, data.dark)
        check_colours(window.colors, data.dark ? dark : light)
        compare(String(window.color), data.dark ? dark.background : light.background)
    }

    function test_switching_theme_recolours_at_once_and_only_on_a_change() {
        const window = createTemporaryObject(main_component, null)
        const changes = createTemporaryObject(spy_component, test, {target: window.colors})
        window.state.settings.theme = 1
        compare(changes.count, 0)
        window.state.settings.theme = 1
        compare(changes.count, 0)
        window.state.settings.theme = 2
        compare(changes.count, 1)
        compare(String(window.color), dark.background)
        window.state.settings.theme = 1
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
        window.state.settings.theme = 1
        compare(window.colors.dark_scheme, false)
        compare(toast.colors.dark_scheme, true)
        compare(String(toast.color), dark.background)
        // A desktop switch reaches every palette that follows it.
        window.state.settings.theme = 0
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

    Component {
        id: muted_text_component
        Text {
            property ThemePalette colors
            text: "muted"
            color: colors.page_muted
        }
    }

    function test_a_text_bound_to_a_role_recolours_with_the_scheme() {
        const colors = createTemporaryObject(palette_component, test)
        colors.color_scheme = 2
        const label = createTemporaryObject(muted_text_component, test, {colors: colors})
        // half the foreground's alpha misses 4.5:1 on the light page: the lightest grey that makes it
        compare(String(label.color), "#737373")
        colors.color_scheme = 1
        // on the dark page it makes it as specified: #7FFFFFFF over #1C1C1C
        compare(String(label.color), "#8d8d8d")
    }

    function test_every_role_is_an_opaque_colour_in_both_schemes() {
        const surfaces = ["page", "card", "hint", "control", "lock", "notice", "crash", "failed"]
        const names = ["control_warning", "card_warning", "lock_warning", "crash_action", "failed_error",
                       "toast_text", "toast_secondary", "pill_text",
                       "badge_ready", "badge_action", "badge_info", "badge_text"]
        for (const surface of surfaces)
            for (const role of ["text", "secondary", "muted", "link", "accent"])
                names.push(surface + "_" + role)
        const colors = createTemporaryObject(palette_component, test)
        for (const scheme of [1, 2]) {
            colors.color_scheme = scheme
            for (const name of names) {
                verify(colors[name] !== undefined, name)
                compare(colors[name].a, 1, name)
            }
        }
        // the surfaces they are measured on, as banners draw them
        compare(String(colors.hint_background), "#2ed9534f")
        compare(String(colors.toast_background), "#cc23252a")
    }
}
