"""scripts/check-layers on small source trees: a clean tree passes; every planted upward include and every
form of writing another part's state fails with the file and line; reads, comments and strings pass."""
import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap
import unittest

SOURCE_DIR = pathlib.Path(os.environ.get("TD_SOURCE_DIR") or pathlib.Path(__file__).resolve().parents[2])
SCRIPT = SOURCE_DIR / "scripts" / "check-layers"

# Every layer and app folder, each include one its rules allow, and writes only in the owning part.
CLEAN = {
    "core/types.hpp": '#pragma once\n#include <cstdint>\n',
    "core/packet.hpp": '#include "core/types.hpp"\n#include "types.hpp"\n',
    "runtime/log.hpp": '#pragma once\n',
    "runtime/task.hpp": '#include "runtime/log.hpp"\n',
    "net/session.hpp": '#include "core/packet.hpp"\n#include "runtime/task.hpp"\n#include "net/noise.hpp"\n',
    "platform/capture.hpp": '#include "core/types.hpp"\n#include "runtime/task.hpp"\n#include <xcb/xcb.h>\n',
    "app/config.hpp": '#include "core/types.hpp"\n',
    "app/config_store.hpp": '#include "app/config.hpp"\n#include "net/session.hpp"\n'
                            '#include "platform/capture.hpp"\n',
    "app/messages/ui_event.hpp": '#include "app/config.hpp"\n',
    "app/messages/core_event.hpp": '#include "app/config.hpp"\n#include "app/messages/ui_event.hpp"\n'
                                   '#include "ui_event.hpp"\n#include "net/session.hpp"\n',
    "app/control/state.hpp": '#include "core/types.hpp"\nstruct ControlState { int focus = 0; };\n',
    "app/transfer/state.hpp": 'struct TransferState { int pending_drop = 0; };\n',
    "app/service/state.hpp": 'struct ServiceState { bool running = false; };\n',
    "app/state/core_state.hpp": '#include "app/control/state.hpp"\n#include "app/transfer/state.hpp"\n'
                                '#include "app/service/state.hpp"\n#include "app/messages/core_event.hpp"\n'
                                '#include "app/sessions/runner.hpp"\n#include "app/config_store.hpp"\n',
    "app/sessions/runner.hpp": '#include "app/messages/core_event.hpp"\n#include "net/session.hpp"\n',
    "app/control/focus.hpp": '#include "app/state/core_state.hpp"\n',
    "app/control/focus.cpp": textwrap.dedent('''\
        #include "app/control/focus.hpp"
        #include "app/transfer/drop.hpp"
        #include "focus.hpp"
        void take(CoreState& state) {
            state.control.focus = 1;
            ++state.control.count;
            state.control.held.clear();
            auto& held = state.control.held;
            if (state.transfer.pending_drop) {}
        }
        '''),
    "app/transfer/drop.hpp": '#include "app/state/core_state.hpp"\n#include "app/control/focus.hpp"\n',
    "app/transfer/native/drop.cpp": '#include "../drop.hpp"\n'
                                    'void drop(CoreState& s) { s.transfer.pending_drop.reset(); }\n',
    "app/service/jobs.cpp": '#include "app/service/state.hpp"\n#include "app/sessions/runner.hpp"\n'
                            'void run(CoreState& state) { state.service.running = true; }\n',
    "app/core/parts.cpp": '#include "app/core/router.hpp"\n#include "app/control/focus.hpp"\n'
                          '#include "app/transfer/drop.hpp"\n#include "app/state/core_state.hpp"\n'
                          '#include <app/core/anything.hpp>\n',
    "app/core/router.hpp": '#include "app/state/core_state.hpp"\n',
    "app/ui/model.cpp": '#include "app/core/router.hpp"\n#include "app/control/focus.hpp"\n',
    "tandemdesk/window.hpp": '#include "app/core/router.hpp"\n',
    "tandemdesk/main.cpp": '#include "window.hpp"\n#include "app/ui/model.hpp"\n#include "net/session.hpp"\n'
                           '#include "qt_generated.h"\n',
}

# The file the write cases go into: the snippet stands on line 5.
ROUTER = textwrap.dedent('''\
    // routes between the parts
    #include "app/state/core_state.hpp"

    void route(CoreState& state, CoreState& s, CoreState* st, CoreState& state_, Harness& h) {
        {code}
    }
    ''')


def run_on(tree, script=SCRIPT):
    """Writes the tree under <tmp>/src and runs the checker on it from <tmp>: (rc, stdout lines, stderr)."""
    with tempfile.TemporaryDirectory() as tmp:
        for rel, text in tree.items():
            path = pathlib.Path(tmp, "src", rel)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        done = subprocess.run([sys.executable, str(script), "--root", "src"], cwd=tmp,
                              capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout.splitlines(), done.stderr


def with_file(rel, text):
    tree = dict(CLEAN)
    tree[rel] = text
    return tree


class CleanTree(unittest.TestCase):
    def test_clean_tree_passes(self):
        rc, out, err = run_on(CLEAN)
        self.assertEqual(rc, 0, "\n".join(out) + err)
        self.assertEqual(out, [f"check-layers: {len(CLEAN)} files clean"])

    def test_the_real_source_tree_is_scanned_by_default(self):
        # no --root: the repository's src/, whatever it holds today; only the exit code's meaning is fixed
        done = subprocess.run([sys.executable, str(SCRIPT)], cwd=SOURCE_DIR, capture_output=True, text=True,
                              timeout=120)
        self.assertIn(done.returncode, (0, 1), done.stderr)
        summary = done.stdout if done.returncode == 0 else done.stderr
        self.assertRegex(summary, r"check-layers: .*[1-9][0-9]* files")


class UpwardIncludes(unittest.TestCase):
    # (file, include, what the message says); the include stands on line 3
    CASES = [
        ("core/layout.cpp", "runtime/log.hpp", "core/ includes only core"),
        ("core/layout.cpp", "net/session.hpp", "core/ includes only core"),
        ("runtime/task.cpp", "core/types.hpp", "runtime/ includes only runtime"),
        ("net/dial.cpp", "platform/capture.hpp", "net/ includes only core, net, runtime"),
        ("net/dial.cpp", "app/config.hpp", "net/ includes only core, net, runtime"),
        ("platform/x11.cpp", "net/session.hpp", "platform/ includes only core, platform, runtime"),
        ("app/logging.cpp", "tandemdesk/window.hpp", "app/ includes only app, core, net, platform, runtime"),
        ("app/messages/core_command.hpp", "app/config_store.hpp", "app/messages/ includes of app/ only"),
        ("app/messages/core_command.hpp", "app/state/core_state.hpp", "app/messages/ includes of app/ only"),
        ("app/messages/core_command.hpp", "app/control/state.hpp", "app/messages/ includes of app/ only"),
        ("app/state/device_table.hpp", "app/control/focus.hpp", "app/state/ includes of a part only its"),
        ("app/state/device_table.hpp", "app/transfer/native/state.hpp",
         "app/state/ includes of a part only its state.hpp"),
        ("app/state/device_table.hpp", "app/core/router.hpp", "app/state/ includes nothing of app/core/"),
        ("app/sessions/listener.cpp", "app/core/router.hpp", "app/sessions/ includes nothing of app/core/"),
        ("app/service/update.cpp", "app/core/router.hpp", "a part includes nothing of app/core/"),
        ("app/control/motion.cpp", "app/core/router.hpp", "a part includes nothing of app/core/"),
        ("app/bridge/server.cpp", "app/core/parts.hpp", "a part includes nothing of app/core/"),
        # found beside the including file, the way the compiler looks first
        ("app/control/motion.cpp", "../core/router.hpp", "a part includes nothing of app/core/"),
        ("app/state/device_table.hpp", "../control/focus.hpp", "app/state/ includes of a part only its"),
    ]

    def test_each_upward_include_fails_naming_file_and_line(self):
        for rel, included, what in self.CASES:
            with self.subTest(file=rel, include=included):
                own = os.path.dirname(rel) + "/own.hpp"  # the file's own folder: always allowed
                text = f'// {rel}\n#include <vector>\n#include "{included}"\n#include "{own}"\n'
                rc, out, err = run_on(with_file(rel, text))
                self.assertEqual(rc, 1, out)
                self.assertEqual(len(out), 1, out)
                self.assertTrue(out[0].startswith(f"src/{rel}:3: includes \"{included}\""), out[0])
                self.assertIn(what, out[0])
                self.assertIn("1 problem(s)", err)

    def test_system_includes_and_non_project_quoted_includes_are_ignored(self):
        text = '#include <app/core/router.hpp>\n#include <net/session.hpp>\n#include "gtest_like.h"\n'
        rc, out, _ = run_on(with_file("core/layout.cpp", text))
        self.assertEqual(rc, 0, out)


class PartStateWrites(unittest.TestCase):
    # (file, line 5 of ROUTER, the part, what the message says)
    CASES = [
        ("app/core/router.cpp", "state.control.focus = 2;", "control", "assigns (=)"),
        ("app/core/router.cpp", "state.transfer.records[key].total += n;", "transfer", "assigns (+=)"),
        ("app/core/router.cpp", "s.control.mask |= 4;", "control", "assigns (|=)"),
        ("app/core/router.cpp", "st->control.count++;", "control", "applies ++"),
        ("app/core/router.cpp", "--h.state().control.count;", "control", "applies --"),
        ("app/core/router.cpp", "state_.transfer.outgoing.find(k)->second.total = 0;", "transfer",
         "assigns (=)"),
        ("app/core/router.cpp", "state.transfer.pending_drop->path.clear();", "transfer", "calls clear()"),
        ("app/core/router.cpp", "state.extend.reset();", "extend", "calls reset()"),
        ("app/core/router.cpp", "std::erase_if(state.pairing.waiting, old);", "pairing", "std::erase_if"),
        ("app/core/router.cpp", "auto d = std::move(state.transfer.pending_drop);", "transfer", "moves out"),
        ("app/core/router.cpp", "auto d = std::exchange(state.transfer.pending_drop, {});", "transfer",
         "std::exchange"),
        ("app/core/router.cpp", "std::swap(mine, state.transfer.pending_drop);", "transfer", "swaps"),
        ("app/core/router.cpp", "mine.swap(state.transfer.pending_drop);", "transfer", "swaps"),
        ("app/core/router.cpp", "auto& focus = state.control.focus;", "control", "non-const reference"),
        ("app/core/router.cpp", "std::map<Id, std::pair<int, int>>& w{s.pairing.waiting};", "pairing",
         "non-const reference"),
        ("app/core/router.cpp", "auto&& [id, when] = state.control.claim;", "control", "non-const reference"),
        ("app/core/router.cpp", "for (auto& [key, record] : state.transfer.outgoing) touch(record);",
         "transfer", "non-const reference"),
        ("app/core/router.cpp", "post([&held = state.control.held] { held.clear(); });", "control",
         "non-const reference"),
        ("app/core/router.cpp", "watch(&state.control.focus);", "control", "takes its address"),
        ("app/core/router.cpp", "auto* p = &state.control.focus;", "control", "takes its address"),
        # outside app/core/ as well: another part, the shell, another layer
        ("app/control/handoff.cpp", "state.transfer.pending_drop.reset();", "transfer", "calls reset()"),
        ("app/shell/wiring.cpp", "state.clipboard.text.set(std::string());", "clipboard", "calls set()"),
        ("tandemdesk/main.cpp", "h.state().link.peers.emplace(id, p);", "link", "calls emplace()"),
        ("app/ui/model.cpp", "state.bridge.clients.push_back(c);", "bridge", "calls push_back()"),
    ]
    MUTATORS = ["reset", "clear", "erase", "insert", "emplace", "emplace_back", "push_back", "pop_front",
                "pop_back", "insert_or_assign", "try_emplace", "extract", "swap", "set"]

    def assert_one_write(self, rel, code, part, what):
        rc, out, err = run_on(with_file(rel, ROUTER.replace("{code}", code)))
        self.assertEqual(rc, 1, out)
        self.assertEqual(len(out), 1, out)
        self.assertTrue(out[0].startswith(f"src/{rel}:5: writes {part}'s state outside app/{part}/"), out[0])
        self.assertIn(what, out[0])

    def test_each_form_of_write_outside_the_part_fails_naming_file_and_line(self):
        for rel, code, part, what in self.CASES:
            with self.subTest(file=rel, code=code):
                self.assert_one_write(rel, code, part, what)

    def test_every_listed_mutating_member_is_a_write(self):
        for name in self.MUTATORS:
            with self.subTest(member=name):
                self.assert_one_write("app/core/router.cpp", f"state.transfer.outgoing.{name}(a);",
                                      "transfer", f"calls {name}()")

    def test_a_write_spread_over_lines_is_reported_where_it_starts(self):
        code = "state.transfer\n        .outgoing\n        .at(k)\n        .total = 0;"
        self.assert_one_write("app/core/router.cpp", code, "transfer", "assigns (=)")

    def test_the_owning_part_writes_its_own_state(self):
        code = "state.transfer.pending_drop = 2;\n auto& out = state.transfer.outgoing;\n" \
               " std::move(state.transfer.pending_drop);"
        for rel in ("app/transfer/drop.cpp", "app/transfer/native/session.cpp"):
            with self.subTest(file=rel):
                rc, out, _ = run_on(with_file(rel, ROUTER.replace("{code}", code)))
                self.assertEqual(rc, 0, out)

    def test_reads_pass(self):
        reads = [
            "const auto& focus = state.control.focus;",
            "const std::map<Id, std::pair<int, int>>& w = s.pairing.waiting;",
            "for (const auto& [key, record] : state.transfer.outgoing) show(record);",
            "const Focus* p = &state.control.focus;",
            "if (state.control.focus == id && state.control.count >= 2 && state.control.count != 3) {}",
            "auto n = state.transfer.outgoing.size() + state.transfer.outgoing.count(k);",
            "auto copy = state.control.focus;",
            "row.focus = state.control.focus;",
            "*out = state.control.focus;",
            "bool masked = flags & state.control.mask;",
            "mine.erase(state.control.focus);",
            "auto v = busy ? state.control.a : state.control.b;",
            "show(state.control.focus, st->transfer.outgoing);",
            "Focus f{state.control.focus};",
            "auto it = state.transfer.outgoing.find(k);",
            "return state.control.focus.has_value();",
            "auto ids = std::move(state.control.focus.value().ids.front() + 1);",
        ]
        rc, out, _ = run_on(with_file("app/core/router.cpp", ROUTER.replace("{code}", "\n    ".join(reads))))
        self.assertEqual(rc, 0, out)

    def test_same_named_members_that_are_no_part_state_pass(self):
        code = "\n    ".join([
            "channels.rx.clipboard = std::move(events.receiver);",  # the whole member: not told from a part
            "op->service->remove(op);",
            "auto made = make(Settings{.control = 1});",
            "sources.clipboard.recv();",
            "state.control.link.addr = 1;",  # control's field named like a part, in control's folder
        ])
        rc, out, _ = run_on(with_file("app/control/motion.cpp", ROUTER.replace("{code}", code)))
        self.assertEqual(rc, 0, out)


class CommentsAndStrings(unittest.TestCase):
    def test_commented_and_quoted_violations_pass_and_lines_stay_right(self):
        text = textwrap.dedent('''\
            // #include "net/session.hpp"
            /* #include "app/config.hpp"
               state.control.focus = 1; */
            #include "core/types.hpp" // not "net/session.hpp"
            const char* a = "state.control.focus = 1;";
            auto b = R"(
            #include "net/session.hpp"
            state.transfer.pending_drop.reset();
            )";
            char c = '=';
            int d = 1'000;
            void f(CoreState& state) { log("s.control.x = 1"); } // state.control.focus = 2;
            void g(CoreState& state) { state.control.focus = 3; }
            ''')
        rc, out, _ = run_on(with_file("core/layout.cpp", text))
        self.assertEqual(rc, 1, out)
        # only the real write on the last line, counted through the blanked comment and raw string
        self.assertEqual(len(out), 1, out)
        self.assertTrue(out[0].startswith("src/core/layout.cpp:13: writes control's state"), out[0])


class ScannerGuard(unittest.TestCase):
    def test_self_test_passes(self):
        done = subprocess.run([sys.executable, str(SCRIPT), "--self-test"], capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("self-test passed", done.stdout)

    def test_a_broken_scanner_refuses_to_pass_anything(self):
        source = SCRIPT.read_text()
        broken = {
            "no mutators": ('"reset", "clear", ', ''),
            "no assignments": ('ASSIGNMENTS = {"=", ', 'ASSIGNMENTS = {'),
            "no layer rule": ('"core": {"core"},', '"core": {"core", "net", "runtime"},'),
        }
        for what, (old, new) in broken.items():
            with self.subTest(broken=what):
                self.assertIn(old, source)
                with tempfile.TemporaryDirectory() as tmp:
                    script = pathlib.Path(tmp, "check-layers")
                    script.write_text(source.replace(old, new, 1))
                    rc, out, err = run_on(CLEAN, script=script)
                self.assertEqual(rc, 2, out)
                self.assertIn("self-test failed", err)

    def test_a_missing_root_is_an_error_not_a_pass(self):
        rc, out, err = run_on({})
        self.assertEqual(rc, 2, out)
        self.assertIn("no folder", err)


if __name__ == "__main__":
    unittest.main()
