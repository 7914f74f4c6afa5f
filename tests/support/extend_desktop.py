"""Screen extension with both computers real, as the desktop test and the host bench run it: a private PipeWire
with wireplumber and a live test source standing for the virtual monitor, the mock ScreenCast portal on the
session bus, and a pair of computers (A: core_peer hosting, B: the whole program receiving on an X display)."""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
import desktop_checks  # noqa: E402
from desktop_checks import check, wait_until  # noqa: E402
from extend_host import listener_port  # noqa: E402
from path_stubs import Sandbox  # noqa: E402
from test_core_peer import Computer, CorePeer  # noqa: E402


class PipeWire:
    """A PipeWire daemon and wireplumber in a runtime folder of their own, and a live bar source on it."""

    def __init__(self, root):
        self.runtime = os.path.join(root, "pw-runtime")
        os.makedirs(self.runtime, mode=0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime)
        self.log = open(os.path.join(root, "pipewire.log"), "w")
        self.daemon = subprocess.Popen(["pipewire"], env=self.env, stdout=self.log, stderr=self.log)
        self.socket = os.path.join(self.runtime, "pipewire-0")
        check(wait_until(lambda: os.path.exists(self.socket), 10), "the PipeWire daemon makes its socket")
        self.session = subprocess.Popen(["wireplumber"], env=self.env, stdout=self.log, stderr=self.log)
        self.source = None

    def start_bars(self, width, height):
        return self.start_source(width, height)

    def start_source(self, width, height, pattern=("pattern=smpte",), tap=False):
        """A live 60 fps source; with `tap` its standard output is a pipe with a line for each buffer it hands
        to PipeWire (identity's last-message, the buffer's offset among it)."""
        # The stream asks for a free frame rate (0/1), which a 60/1 source never meets: the caps are rewritten.
        chain = ["videotestsrc", *pattern, "is-live=true", "!",
                 f"video/x-raw,format=BGRx,width={width},height={height},framerate=60/1", "!", "capssetter",
                 "caps=video/x-raw,framerate=0/1", "!"]
        if tap:
            chain += ["identity", "silent=false", "!"]
        chain += ["pipewiresink", "mode=provide", "stream-properties=props,node.name=td-extend-bars"]
        argv = ["stdbuf", "-oL", "gst-launch-1.0", "-v", *chain] if tap else ["gst-launch-1.0", "-q", *chain]
        self.source = subprocess.Popen(argv, env=self.env, stdout=subprocess.PIPE if tap else self.log,
                                       stderr=self.log, text=tap or None)
        node = wait_until(self.source_node, 15, 0.3)
        check(node is not None, "the bar source shows up as a PipeWire video source")
        return node

    def start_own_source(self, program, width, height, *args):
        """tests/peers/pw_source: one colour, and cursor metadata (see its options), driven at about 60 fps."""
        self.stop_source()
        self.source = subprocess.Popen([program, "td-extend-bars", str(width), str(height), *args], env=self.env,
                                       stdout=self.log, stderr=self.log)
        node = wait_until(self.source_node, 15, 0.3)
        check(node is not None, "our source shows up as a PipeWire video source")
        return node

    def stop_source(self):
        if self.source is None:
            return
        self.source.terminate()
        try:
            self.source.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.source.kill()
        self.source = None
        wait_until(lambda: self.source_node() is None, 10, 0.2)

    def source_node(self):
        out = subprocess.run(["pw-dump"], env=self.env, capture_output=True, text=True, timeout=10).stdout
        try:
            objects = json.loads(out or "[]")
        except ValueError:
            return None
        for obj in objects:
            props = (obj.get("info") or {}).get("props") or {}
            if obj.get("type", "").endswith(":Node") and props.get("node.name") == "td-extend-bars":
                return obj["id"]
        return None

    def stop(self):
        for proc in (self.source, self.session, self.daemon):
            if proc is not None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
        self.log.close()


class MockPortal:
    """tests/peers/mock_portal.py on the session bus; its journal lines are collected as they come."""

    def __init__(self, root, node_id, socket):
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "..", "peers", "mock_portal.py"),
                                      "--node-id", str(node_id), "--pipewire-socket", socket],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(os.path.join(root, "portal.log"), "w"), text=True)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        check(self.wait(lambda j: j.get("ready")) is not None, "the mock portal owns its bus name")

    def _read(self):
        for raw in self.proc.stdout:
            try:
                line = json.loads(raw)
            except ValueError:
                continue
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()

    def wait(self, pred, timeout=15):
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    if pred(line):
                        return line
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def calls(self, name):
        with self.cond:
            return [line for line in self.lines if line.get("call") == name]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=5)


class Pair:
    """A: core_peer, the host; B: the program on the display, receiving; each trusts the other."""

    def __init__(self, programs, x, root, portal_env, host_env=None, receiver_env=None):
        program, core_peer, session_peer = programs
        self.root = tempfile.mkdtemp(prefix="pair-", dir=root)
        self.a = Computer(self.root, "Studio", session_peer)
        self.box = Sandbox(program, config=None, headless=False)
        out = subprocess.run([session_peer, "--config-dir", self.box.config_dir, "identity"], capture_output=True,
                             text=True, check=True, timeout=30)
        ident = json.loads(out.stdout.splitlines()[0])
        b = type("B", (), {"uuid": ident["uuid"], "public_key": ident["public_key"], "name": "Desk"})
        self.b_uuid = b.uuid
        places = {self.a.uuid: (0.0, 0.0, 1920.0, 1080.0), b.uuid: (1920.0, 0.0, 1920.0, 1080.0)}
        self.a.write_stores([b], places)
        with open(os.path.join(self.box.config_dir, "trusted_devices.toml"), "w") as f:
            f.write(f'[devices."{self.a.uuid}"]\nname = "Studio"\npublic_key = "{self.a.public_key}"\n'
                    "added_at_ms = 1\n")
        with open(os.path.join(self.box.config_dir, "config.toml"), "w") as f:
            f.write('device_name = "Desk"\nauto_discover = false\nauto_connect = false\nextend_receiver = true\n')
        env = {"DISPLAY": x.display, "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
               "XDG_RUNTIME_DIR": self.box.root, **(receiver_env or {})}
        self.run = self.box.start(env=env)
        self.box.wait_log(r"ui ready", run=self.run)
        port = wait_until(lambda: listener_port(self.run.pid), 10)
        check(port is not None, "B listens")
        home = os.path.join(self.root, "a-home")
        os.makedirs(home)
        a_env = dict(os.environ, WAYLAND_DISPLAY="wayland-test", HOME=home, XDG_CONFIG_HOME=os.path.join(home, "cfg"),
                     **portal_env, **(host_env or {}))
        a_env.pop("DISPLAY", None)
        self.host = CorePeer(core_peer, self.a, connect=f"127.0.0.1:{port}", env=a_env)
        self.host.wait(lambda e: e["event"] == "session_up" and e.get("peer") == b.uuid, timeout=20)

    def host_log(self):
        with open(os.path.join(self.a.dir, "stderr.log"), errors="replace") as f:
            return f.read()

    def close(self, what):
        self.host.stop()
        status = self.run.stop()
        check(status == 0, f"{what}: SIGTERM ends B with status 0 (got {status}); stderr {self.run.stderr()[-2000:]!r}")
        self.run.kill()
        if desktop_checks.failures:
            print(self.box.log_text()[-6000:])
            print(self.host_log()[-6000:])
        self.box.cleanup()
