"""Files dragged out of a real GTK 3 window across the shared edge. A (core_peer on a private Xvfb, the X11
capture backend and its XDND edge strips) is connected to B (core_peer without a display) on its right, as in
test_core_peer.py. xdotool holds the left button, drags out of the GTK window and pushes the pointer over A's
right edge: the strip there reads the files from the drag source, the crossing carries them to B, and the
release on B lands them in B's received-files folder.

Also: a drag that offers no text/uri-list sends nothing, and a drag that ended on a strip leaves nothing for
a plain crossing right after it."""
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import preconditions  # noqa: E402
from test_core_peer import A_SCREEN, Xvfb, is_control, make_pair  # noqa: E402

# A GTK 3 window at the top left whose label is a drag source offering the given targets; text/uri-list
# gets the URIs of argv, any other target a line of text. Prints what GTK tells it, a line each.
GTK_SOURCE = r"""
import sys
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk

targets, uris = sys.argv[1].split(","), sys.argv[2:]

def say(*words):
    print(*words, flush=True)

def data_get(widget, context, selection, info, time):
    say("data-get", selection.get_target().name())
    if selection.get_target().name() == "text/uri-list":
        selection.set_uris(uris)
    else:
        selection.set_text("just text", -1)

window = Gtk.Window(title="drag source")
window.set_default_size(200, 200)
window.move(0, 0)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag me"))
window.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new(t, 0, i) for i, t in enumerate(targets)],
                    Gdk.DragAction.COPY)
box.connect("drag-begin", lambda w, c: say("drag-begin"))
box.connect("drag-data-get", data_get)
box.connect("drag-failed", lambda w, c, result: say("drag-failed", int(result)) or False)
box.connect("drag-end", lambda w, c: say("drag-end"))
window.connect("map-event", lambda *a: say("ready"))
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
"""


class GtkSource:
    """The GTK drag source as a process; its lines are collected as they come."""

    def __init__(self, env, targets, paths):
        uris = ["file://" + urllib.parse.quote(p) for p in paths]
        self.proc = subprocess.Popen(["/usr/bin/python3", "-c", GTK_SOURCE, ",".join(targets), *uris], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait("ready")

    def _read(self):
        for raw in self.proc.stdout:
            with self.cond:
                self.lines.append(raw.split())
                self.cond.notify_all()

    def wait(self, word, timeout=10.0):
        end = time.monotonic() + timeout
        with self.cond:
            while not any(line[0] == word for line in self.lines):
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"GTK source: no {word!r} within {timeout} s; got {self.lines}")
                self.cond.wait(left)

    def said(self, word):
        with self.cond:
            return [line for line in self.lines if line[0] == word]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def main():
    for tool in ("Xvfb", "xdotool", "xset"):
        if shutil.which(tool) is None:
            preconditions.unavailable(f"needs {tool}")
    probe = subprocess.run(["/usr/bin/python3", "-c", "import gi; gi.require_version('Gtk', '3.0')"],
                           capture_output=True)
    if probe.returncode != 0:
        preconditions.unavailable("needs python3-gi with GTK 3 (gir1.2-gtk-3.0)")
    program, session_peer = preconditions.built("core_peer", "session_peer")

    class DesktopDrag(unittest.TestCase):
        def setUp(self):
            self.root = tempfile.mkdtemp(prefix="desktop-drag-")
            self.addCleanup(shutil.rmtree, self.root, True)
            self.x = Xvfb(*A_SCREEN)
            self.addCleanup(self.x.stop)
            self.x.run("xset", "r", "off")
            self.a, self.b = make_pair(self.root, program, session_peer, display=self.x.display, env=self.x.env)
            self.addCleanup(self.b.stop)
            self.addCleanup(self.a.stop)
            self.addCleanup(lambda: self.x.run("xdotool", "mouseup", "1", check_status=False))
            self.wait_logged(self.a, "XDND strip thread ready (X11 drag source — experimental)")
            self.files_dir = os.path.join(self.root, "dragged")
            os.makedirs(self.files_dir)
            self.files = []
            for name, content in (("one.txt", b"first file\n"), ("two words.txt", os.urandom(70_000))):
                path = os.path.join(self.files_dir, name)
                with open(path, "wb") as f:
                    f.write(content)
                self.files.append(path)

        def log_of(self, peer):
            with open(os.path.join(peer.computer.dir, "stderr.log"), errors="replace") as f:
                return f.read()

        def wait_logged(self, peer, text, timeout=10.0):
            end = time.monotonic() + timeout
            while text not in self.log_of(peer):
                if time.monotonic() > end:
                    raise AssertionError(f"{peer.computer.name} never logged {text!r}")
                time.sleep(0.02)

        def source(self, targets):
            source = GtkSource(self.x.env, targets, self.files)
            self.addCleanup(source.stop)
            return source

        def start_drag(self, source):
            """Presses on the GTK label and moves past the drag threshold."""
            self.x.run("xdotool", "mousemove", "100", "100")
            self.x.run("xdotool", "mousedown", "1")
            for step in range(1, 8):
                self.x.run("xdotool", "mousemove", str(100 + 6 * step), "100")
            source.wait("drag-begin")

        def drag_to(self, x, y):
            """Moves in a few steps, so the drag source sees each position as a user's drag would give it."""
            self.x.run("xdotool", "mousemove", "400", str(y))
            time.sleep(0.05)
            self.x.run("xdotool", "mousemove", str(x), str(y))

        def received(self):
            """What landed in B's drop folder (its hidden staging folder aside)."""
            drop = os.path.join(self.b.computer.dir, "received")
            return sorted(n for n in os.listdir(drop) if not n.startswith(".")) if os.path.isdir(drop) else []

        def test_files_dragged_across_the_edge_land_on_b_at_the_release(self):
            a_id, b_id = self.a.computer.uuid, self.b.computer.uuid
            source = self.source(["text/uri-list", "text/plain"])
            self.start_drag(source)
            self.drag_to(800, 450)
            time.sleep(0.1)
            mark_b = self.b.mark()
            self.drag_to(A_SCREEN[0] - 1, 450)
            self.a.wait(is_control(a_id, b_id))
            self.wait_logged(self.a, "drag detection at edge crossing")
            self.assertIn("drag crossing — starting file drop", self.log_of(self.a))
            # The local drag ended so the capture could take the pointer: GTK saw it fail.
            source.wait("drag-end")
            self.assertEqual([line[0] for line in source.said("drag-failed")], ["drag-failed"])
            self.assertNotIn("X11 grab failed", self.log_of(self.a))

            self.b.wait(lambda e: e["event"] == "transfer" and e["status"] == "done", since=mark_b, timeout=20)
            time.sleep(0.2)
            self.assertEqual(self.b.events("landed", mark_b), [], "landed before the release")
            self.x.run("xdotool", "mousemove_relative", "--", "40", "0")
            mark_release = self.b.mark()
            self.x.run("xdotool", "mouseup", "1")
            landed = self.b.wait(lambda e: e["event"] == "landed", since=mark_release, timeout=20)
            self.assertIsNone(landed["error"])
            self.assertEqual(landed["count"], 2)
            self.assertEqual(self.received(), ["one.txt", "two words.txt"])
            for path in self.files:
                got = os.path.join(self.b.computer.dir, "received", os.path.basename(path))
                self.assertTrue(filecmp.cmp(path, got, shallow=False), got)

        def test_a_drag_without_a_uri_list_sends_nothing(self):
            source = self.source(["text/plain", "UTF8_STRING"])
            self.start_drag(source)
            self.drag_to(800, 450)
            time.sleep(0.1)
            mark_b = self.b.mark()
            self.drag_to(A_SCREEN[0] - 1, 450)
            self.wait_logged(self.a, "no drag at edge crossing (no XDND harvest)")
            self.x.run("xdotool", "mouseup", "1")
            time.sleep(1.0)
            self.assertNotIn("XDND harvest at an edge strip", self.log_of(self.a))
            self.assertNotIn("drag crossing — starting file drop", self.log_of(self.a))
            self.assertEqual(self.b.events("transfer", mark_b), [])
            self.assertEqual(source.said("data-get"), [], "the strip asked for the data")

        def test_a_drag_that_ended_on_a_strip_leaves_nothing_for_the_next_crossing(self):
            a_id, b_id = self.a.computer.uuid, self.b.computer.uuid
            source = self.source(["text/uri-list"])
            self.start_drag(source)
            # Along the top edge, which has no neighbour: the strip there reads the files.
            self.drag_to(800, 0)
            self.wait_logged(self.a, "XDND harvest at an edge strip")
            self.x.run("xdotool", "mouseup", "1")
            source.wait("drag-end")
            # Well within the 2 s a harvest is good for, a plain crossing.
            mark_b = self.b.mark()
            self.x.run("xdotool", "mousemove", "800", "450")
            time.sleep(0.1)
            self.x.run("xdotool", "mousemove", str(A_SCREEN[0] - 1), "450")
            self.a.wait(is_control(a_id, b_id))
            time.sleep(1.0)
            self.assertNotIn("drag detection at edge crossing", self.log_of(self.a))
            self.assertNotIn("drag crossing — starting file drop", self.log_of(self.a))
            self.assertEqual(self.b.events("transfer", mark_b), [])
            self.assertEqual(self.received(), [])

    suite = unittest.defaultTestLoader.loadTestsFromTestCase(DesktopDrag)
    if len(sys.argv) > 1:
        suite = unittest.TestSuite(t for t in suite if any(name in t.id() for name in sys.argv[1:]))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
