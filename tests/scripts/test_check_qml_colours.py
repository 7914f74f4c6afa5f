"""scripts/check-qml-colours on small QML folders: the clean fixture passes; every line of the literal and
alpha fixtures that ends in a "reported:" comment fails with the file, the line and that message, and no
other line does; single forms, components that are texts, unreadable files and a broken scanner."""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = pathlib.Path(os.environ.get("TD_SOURCE_DIR") or pathlib.Path(__file__).resolve().parents[2])
SCRIPT = SOURCE_DIR / "scripts" / "check-qml-colours"
FIXTURES = pathlib.Path(__file__).resolve().parent / "qml_colours"
HEAD = "import QtQuick\nimport QtQuick.Controls\n"


def run_on(files, script=SCRIPT):
    """files: name -> QML text, or name -> a fixture Path to copy; run over them as the folder qml/."""
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp, "qml")
        folder.mkdir()
        for name, content in files.items():
            if isinstance(content, pathlib.Path):
                shutil.copy(content, folder / name)
            else:
                (folder / name).write_text(content)
        done = subprocess.run([sys.executable, str(script), "--root", "qml"], cwd=tmp, capture_output=True,
                              text=True, timeout=60)
        return done.returncode, done.stdout.splitlines(), done.stderr


def marked(fixture):
    """(line, message part) of each line ending in `// reported: …`."""
    found = []
    for number, line in enumerate(fixture.read_text().splitlines(), start=1):
        m = re.search(r"// reported: (.*)$", line)
        if m:
            found.append((number, m.group(1).strip()))
    return found


class Fixtures(unittest.TestCase):
    def test_the_clean_fixture_passes(self):
        rc, out, err = run_on({"Clean.qml": FIXTURES / "clean.qml"})
        self.assertEqual(rc, 0, "\n".join(out) + err)
        self.assertEqual(out, ["check-qml-colours: 1 files clean"])

    def test_each_marked_line_fails_naming_file_and_line_and_nothing_else_does(self):
        for fixture in ("literal.qml", "alpha.qml"):
            with self.subTest(fixture=fixture):
                expected = marked(FIXTURES / fixture)
                self.assertGreater(len(expected), 3, "the fixture lost its markers")
                rc, out, err = run_on({fixture: FIXTURES / fixture, "Clean.qml": FIXTURES / "clean.qml"})
                self.assertEqual(rc, 1, out)
                self.assertIn(f"{len(expected)} problem(s) in 2 files", err)
                self.assertEqual(len(out), len(expected), "\n".join(out))
                for line_out, (number, part) in zip(out, expected):
                    self.assertTrue(line_out.startswith(f"qml/{fixture}:{number}: "), line_out)
                    self.assertIn(part, line_out)
                    self.assertTrue(line_out.endswith("palette role"), line_out)


class Forms(unittest.TestCase):
    # (code after HEAD, reported line counted from the file's start, message part)
    REPORTED = [
        ('Text {\n    color: "#FFF"\n}\n', 4, 'is a literal ("#FFF")'),
        ('Text {\n    color: "#80FFFFFF"\n}\n', 4, 'is a literal ("#80FFFFFF")'),
        ('Text {\n    color: "Red"\n}\n', 4, 'is a literal ("Red")'),
        ("Text {\n    color: 'transparent'\n}\n", 4, "is a literal ('transparent')"),
        ('Text {\n    color: Qt.hsva(0, 0, 0, 1)\n}\n', 4, "Qt.hsva"),
        ('Text {\n    color: Qt.color("#FFFFFF")\n}\n', 4, "is a literal"),
        ('Text {\n    selectedTextColor: Qt.tint(colors.page_text, "#10FF0000")\n}\n', 4, "Qt.tint"),
        ('TextEdit {\n    color: Qt.lighter(colors.page_text, 1.2)\n}\n', 4, "Qt.lighter"),
        ('TextInput {\n    color: colors.page_text.a > 0 ? colors.page_text : colors.card_text\n}\n', 4, "(.a)"),
        ('TextArea {\n    color: colors?.page_text ?? "black"\n}\n', 4, 'is a literal ("black")'),
        # a multi-line expression is reported where its binding starts
        ('Text {\n    color: busy\n           ? colors.page_text\n           : "#D9534F"\n}\n', 4, "#D9534F"),
        ('Text {\n    color: {\n        if (busy) return "#D9534F"\n        return colors.page_text\n    }\n}\n', 4,
         "#D9534F"),
        ('Item {\n    property color c: "#D9534F"\n    property var d: c\n    Text { color: d }\n}\n', 6,
         "(via d, line 5)"),
        ('Item {\n    id: box\n    Text { color: box.tint }\n    property color tint: "#FF453A"\n}\n', 5,
         "(via tint, line 6)"),
        ('Item {\n    Loader { sourceComponent: Text { color: "#FFFFFF" } }\n}\n', 4, "#FFFFFF"),
        ('Item {\n    component Caption: Text { font.pixelSize: 10 }\n    Caption { color: "gray" }\n}\n', 5,
         '"gray"'),
        ('Window {\n    palette { text: "#000000" }\n}\n', 4, 'palette.text is a literal ("#000000")'),
        ('Window {\n    palette.placeholderText: Qt.alpha(colors.page_text, 0.5)\n}\n', 4, "Qt.alpha"),
        ('Text {\n    opacity: .45\n    color: colors.page_text\n}\n', 4, "text opacity .45"),
        ('Item {\n    function f(c) {\n        c.a *= 0.5\n        return c\n    }\n}\n', 5, "(.a *=)"),
    ]
    PASSING = [
        'Rectangle {\n    color: "#FF0000"\n    border.color: Qt.rgba(1, 0, 0, 0.5)\n}\n',
        'Text {\n    color: state == "red" || state === "white" ? colors.page_text : colors.page_muted\n}\n',
        'Text {\n    text: "#FF0000"\n    color: colors.page_link\n    styleColor: "#000000"\n}\n',
        'Text {\n    // color: "#FF0000"\n    color: colors.page_text /* "red" */\n}\n',
        'Text {\n    color: colors.page_text\n    opacity: enabled ? 1.0 : 0.0\n}\n',
        'Text {\n    opacity: 1\n    color: colors.page_text\n}\n',
        'Item {\n    property color fill: "#FF9F0A"\n    Rectangle { color: parent.fill }\n'
        '    Text { color: colors.page_text }\n}\n',
        'Item {\n    property string name: "red"\n    Text { color: colors.page_text; text: name }\n}\n',
        'Item {\n    readonly property real a: 1\n    function g(x) { return x.a == 1 }\n}\n',
        'Button {\n    palette.button: "#333333"\n    palette.buttonText: colors.card_text\n}\n',
    ]

    def test_each_form_fails_naming_file_and_line(self):
        for code, line, part in self.REPORTED:
            with self.subTest(code=code):
                rc, out, err = run_on({"Form.qml": HEAD + code})
                self.assertEqual(rc, 1, out)
                self.assertEqual(len(out), 1, "\n".join(out) + err)
                self.assertTrue(out[0].startswith(f"qml/Form.qml:{line}: "), out[0])
                self.assertIn(part, out[0])

    def test_fills_roles_comments_compared_and_shown_strings_pass(self):
        for code in self.PASSING:
            with self.subTest(code=code):
                rc, out, err = run_on({"Form.qml": HEAD + code})
                self.assertEqual(rc, 0, "\n".join(out) + err)

    def test_a_component_whose_root_is_a_text_is_a_text_however_deep(self):
        files = {
            "Caption.qml": HEAD + "Label {\n    color: colors.card_muted\n}\n",
            "SmallCaption.qml": HEAD + "Caption {\n    font.pixelSize: 10\n}\n",
            "Card.qml": HEAD + 'Rectangle {\n    color: "#F0F0F0"\n    SmallCaption { color: "#777777" }\n'
                               '    Caption { color: colors.card_text }\n}\n',
            "Panel.qml": HEAD + 'Card {\n    color: "#2C2C2C"\n}\n',
        }
        rc, out, _ = run_on(files)
        self.assertEqual(rc, 1, out)
        self.assertEqual(out, ['qml/Card.qml:5: text color is a literal ("#777777") instead of a palette role'])


class Failures(unittest.TestCase):
    def test_a_file_that_cannot_be_read_as_qml_fails_with_its_line(self):
        for code, line in (('Text {\n    color: "#FFFFFF\n}\n', 4), ("Text {\n    color: colors.page_text\n", 4),
                           ("Text {\n    color colors.page_text\n}\n", 4)):
            with self.subTest(code=code):
                rc, out, _ = run_on({"Broken.qml": HEAD + code, "Clean.qml": FIXTURES / "clean.qml"})
                self.assertEqual(rc, 1, out)
                self.assertEqual(len(out), 1, out)
                self.assertRegex(out[0], rf"^qml/Broken.qml:{line}: cannot be read as QML")

    def test_a_missing_root_is_an_error_not_a_pass(self):
        done = subprocess.run([sys.executable, str(SCRIPT), "--root", "/nonexistent/qml"], capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(done.returncode, 2, done.stdout)
        self.assertIn("no folder", done.stderr)

    def test_the_real_qml_folder_is_scanned_by_default(self):
        # no --root: the program's QML, whatever it holds today; only the exit code's meaning is fixed
        done = subprocess.run([sys.executable, str(SCRIPT)], cwd=SOURCE_DIR, capture_output=True, text=True,
                              timeout=120)
        self.assertIn(done.returncode, (0, 1), done.stderr)
        summary = done.stdout if done.returncode == 0 else done.stderr
        self.assertRegex(summary, r"check-qml-colours: .*[1-9][0-9]* files")


class ScannerGuard(unittest.TestCase):
    def test_self_test_passes(self):
        done = subprocess.run([sys.executable, str(SCRIPT), "--self-test"], capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("self-test passed", done.stdout)

    def test_a_broken_scanner_refuses_to_pass_anything(self):
        source = SCRIPT.read_text()
        broken = {
            "no hex literals": ('HEX_COLOUR = re.compile(r"#', 'HEX_COLOUR = re.compile(r"@'),
            "no alpha calls": ('ALPHA_CALLS = {("Qt", "alpha"), ', 'ALPHA_CALLS = {'),
            "no text types": ('TEXT_TYPES = {"Text", "Label", ', 'TEXT_TYPES = {'),
            "no followed properties": ('if prop is None or prop[0] not in ("color", "var")', 'if True'),
        }
        for what, (old, new) in broken.items():
            with self.subTest(broken=what):
                self.assertIn(old, source)
                with tempfile.TemporaryDirectory() as tmp:
                    script = pathlib.Path(tmp, "check-qml-colours")
                    script.write_text(source.replace(old, new, 1))
                    rc, out, err = run_on({"Clean.qml": FIXTURES / "clean.qml"}, script=script)
                self.assertEqual(rc, 2, out)
                self.assertIn("self-test failed", err)


if __name__ == "__main__":
    unittest.main()
