"""The crash-report banner as a user and a screen reader meet it, in both schemes: the whole program on a
private X server with a window manager and a session bus with the accessibility bus, in a network namespace of
its own, started after a run that left a crash record behind.

- The record is shown as written, markup and line break included (it is plain text, never rich text).
- The banner's tint on screen is #F59E0B at alpha 0.15 over the window background (#FAFAFA light, #1C1C1C
  dark), starting 16 px from the window's left edge; its title sits 10 px inside it.
- "Send report" and "Dismiss" reach a screen reader as push buttons. Tab reaches "Dismiss" and Space hides
  the banner; "Press" on "Send report" hides it too, and with no way to the report server here the failure
  is told and the banner comes back.
- With a report server (tests/peers/service_server.py) in the program's network namespace, "Press" on "Send
  report" posts the newest record of crashes.log to it, its home folder names scrubbed; the thanks are told
  and the banner stays away.

The script runs itself again under dbus-run-session, so the program and the accessibility bus share a
private session bus."""
import json
import os
import queue
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import preconditions  # noqa: E402
from path_stubs import Sandbox  # noqa: E402
from x_display import Xvfb  # noqa: E402

PROGRAM = preconditions.built("tandemdesk")[0]
SCREEN = (1280, 1024)
INSIDE_SESSION = "TD_DESKTOP_BANNERS_SESSION"
TITLE = "Tandemdesk quit unexpectedly last session"
RECORD = "panic: <img src=http://127.0.0.1:9/x> index out of range\n  at <b>core</b>"
# The tint over the window background, as the scheme draws it.
TINTS = {"light": (249, 236, 214), "dark": (60, 47, 25)}

preconditions.tools("Xvfb", "openbox", "dbus-run-session", "unshare", "nsenter", "ip", "curl", "wmctrl", "import",
                    "xdotool")
try:
    import pyatspi  # noqa: F401
except ImportError:
    preconditions.unavailable("needs python3-pyatspi")
import a11y  # noqa: E402
import desktop_checks  # noqa: E402
from desktop_checks import check, finish, start_window_manager, wait_until, window_geometry  # noqa: E402

preconditions.own_session_bus(__file__, INSIDE_SESSION)


def pixel(x, px, py):
    raw = subprocess.run(["import", "-silent", "-window", "root", "-crop", f"1x1+{px}+{py}", "-depth", "8", "rgb:-"],
                         env=x.env, capture_output=True, timeout=20, check=True).stdout
    return tuple(raw[:3])


def near(a, b, slack=1):
    return all(abs(p - q) <= slack for p, q in zip(a, b))


def extents(node):
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x, box.y, box.width, box.height



def run_scheme(x, scheme):
    with Sandbox(PROGRAM, config=f'auto_discover = false\ntheme = "{scheme}"\n', headless=False) as box:
        os.makedirs(box.logs_dir, exist_ok=True)
        with open(os.path.join(box.logs_dir, "last-crash.txt"), "w") as f:
            f.write(RECORD + "\n")
        env = {
            "DISPLAY": x.display,
            "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
            "XDG_RUNTIME_DIR": box.root,
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
        }
        run = box.start(env=env, wrapper=("unshare", "-n", "--"))
        try:
            box.wait_log(r"ui ready", run=run)
            check(wait_until(lambda: window_geometry(x, "Tandemdesk"), 20), f"{scheme}: the main window is mapped")
            app = a11y.application()
            a11y.close_guide_if_open(x, app)
            titles = a11y.wait_for(app, TITLE)
            if not check(titles, f"{scheme}: the crash banner is shown"):
                return
            check(a11y.find_all(app, name=RECORD), f"{scheme}: the record reads as written")

            window = a11y.find_all(app, name="Tandemdesk", roles=("frame",))
            tx, ty, _, _ = extents(titles[0])
            if check(window, f"{scheme}: the window is in the tree"):
                wx = extents(window[0])[0]
                check(tx - wx == 26, f"{scheme}: the title is 26 px from the window's edge, not {tx - wx}")
                seen = pixel(x, wx + 16 + 4, ty)
                check(near(seen, TINTS[scheme]), f"{scheme}: the tint is {TINTS[scheme]}, not {seen}")
                outside = pixel(x, wx + 16 - 4, ty)
                check(not near(outside, TINTS[scheme]), f"{scheme}: the tint starts at 16 px ({outside} at 12)")

            for name in ("Send report", "Dismiss"):
                found = a11y.find_all(app, name=name, roles=("push button",))
                if check(found, f"{scheme}: {name!r} is a push button"):
                    check("Press" in a11y.action_names(found[0]), f"{scheme}: {name!r} can be pressed")
            if scheme == "light":
                # By keyboard: Tab reaches "Dismiss" and Space presses it.
                dismiss = a11y.find_all(app, name="Dismiss", roles=("push button",))
                focused = lambda: dismiss and dismiss[0].getState().contains(pyatspi.STATE_FOCUSED)
                x.run("xdotool", "search", "--name", "^Tandemdesk$", "windowactivate", "--sync", check_status=False)
                for _ in range(30):
                    if focused():
                        break
                    x.run("xdotool", "key", "Tab")
                    wait_until(focused, 0.3)
                if check(focused(), "light: Tab reaches Dismiss"):
                    x.run("xdotool", "key", "space")
                    check(a11y.gone(app, TITLE), "light: Space on Dismiss hides the banner")
            else:
                # As a screen reader presses: the upload cannot reach the server here, so the banner hides,
                # the failure is told, and the banner comes back with the report still pending.
                send = a11y.find_all(app, name="Send report", roles=("push button",))
                if send:
                    a11y.do_action(send[0], "Press")
                    check(a11y.wait_for(app, test=lambda n: n.startswith("The crash report could not be sent")),
                          "dark: the failed upload is told")
                    check(a11y.wait_for(app, TITLE), "dark: the banner comes back after the failed upload")
        finally:
            run.kill()
            if desktop_checks.failures:
                print(box.log_text()[-4000:])


# The newest of two records is the one sent; its message names a home folder, which must not leave.
SENT_RECORD = ("---- crash\n"
               "time:      1700000000 (unix seconds)\n"
               "version:   0.1.0 (dev)\n"
               "thread:    tandemdesk-x11\n"
               "location:  unknown\n"
               "message:   display connection lost in /home/alice/projects\n"
               "backtrace:\n"
               "  #0 tandemdesk(+0x1234)\n"
               "\n")
OLDER_RECORD = SENT_RECORD.replace("display connection lost in /home/alice/projects", "an older crash")
THANKS = "Crash report sent — thank you. It helps make Tandemdesk more stable."
# Runs tests/peers/service_server.py in plain HTTP (the program's curl may use it on the loopback), answering
# the report as the log service does; prints its port, then one JSON line per request.
SERVE = """
import json, sys, time
sys.path.insert(0, sys.argv[1])
from service_server import ServiceServer
server = ServiceServer(None, tls=False)
server.route("/v1/event", 200, '{"ok": true, "fingerprint": "f00d"}')
print(server.port, flush=True)
told = 0
while True:
    for r in server.requests[told:]:
        print(json.dumps({"method": r["method"], "path": r["path"], "headers": r["headers"],
                          "body": r["body"].decode("utf-8", "replace")}), flush=True)
    told = len(server.requests)
    time.sleep(0.05)
"""


def run_send(x):
    """"Send report" by its press action reaches a report server in the program's own network namespace."""
    # A namespace of its own with a loopback, held open by a sleeper; server and program enter it.
    holder = subprocess.Popen(["unshare", "-n", "--", "sh", "-c", "ip link set lo up && exec sleep 600"])
    netns = ("nsenter", f"--net=/proc/{holder.pid}/ns/net", "--")
    server = None
    try:
        wait_until(lambda: subprocess.run(netns + ("ip", "-o", "link", "show", "lo"), capture_output=True,
                                          text=True).stdout.find("UP") >= 0, 5)
        server = subprocess.Popen(list(netns) + [sys.executable, "-c", SERVE, os.path.join(HERE, "..", "peers")],
                                  stdout=subprocess.PIPE, text=True)
        port = int(server.stdout.readline())
        requests = queue.Queue()
        threading.Thread(target=lambda: [requests.put(line) for line in server.stdout], daemon=True).start()
        with Sandbox(PROGRAM, config='auto_discover = false\ntheme = "light"\n', headless=False) as box:
            os.makedirs(box.logs_dir, exist_ok=True)
            with open(os.path.join(box.logs_dir, "crashes.log"), "w") as f:
                f.write(OLDER_RECORD + SENT_RECORD)
            with open(os.path.join(box.logs_dir, "last-crash.txt"), "w") as f:
                f.write("0.1.0 (dev) — display connection lost at unknown\n")
            # The real curl in front of the sandbox's recording stand-ins.
            real = os.path.join(box.root, "real-curl")
            os.makedirs(real)
            os.symlink("/usr/bin/curl", os.path.join(real, "curl"))
            env = {
                "DISPLAY": x.display,
                "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
                "XDG_RUNTIME_DIR": box.root,
                "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
                "PATH": f"{real}:{box.stubs.path_value()}",
                "TANDEMDESK_CRASH_REPORT_URL": f"http://127.0.0.1:{port}/v1/event",
            }
            run = box.start(env=env, wrapper=netns)
            try:
                box.wait_log(r"ui ready", run=run)
                check(wait_until(lambda: window_geometry(x, "Tandemdesk"), 20), "send: the main window is mapped")
                app = a11y.application()
                a11y.close_guide_if_open(x, app)
                if not check(a11y.wait_for(app, TITLE), "send: the crash banner is shown"):
                    return
                send = a11y.find_all(app, name="Send report", roles=("push button",))
                if not check(send, "send: \"Send report\" is a push button"):
                    return
                a11y.press(x, send[0])
                try:
                    request = json.loads(requests.get(timeout=15))
                except queue.Empty:
                    request = None
                if check(request is not None, "send: the report server receives a request"):
                    check((request["method"], request["path"]) == ("POST", "/v1/event"),
                          f"send: it is a POST to /v1/event: {request['method']} {request['path']}")
                    check(request["headers"].get("content-type") == "application/json",
                          f"send: as JSON: {request['headers']}")
                    body = json.loads(request["body"])
                    check(body.get("kind") == "crash" and body.get("version") == "0.1.0"
                          and body.get("os") == "linux" and body.get("meta") == {"build": "dev"},
                          f"send: the report names the crashed build: {body}")
                    message = body.get("message", "")
                    check(message.startswith("display connection lost in ") and "alice" not in request["body"],
                          f"send: the newest record's message, its home folder scrubbed: {message!r}")
                    check("an older crash" not in request["body"], "send: only the newest record goes")
                check(a11y.wait_for(app, THANKS), f"send: the thanks are told:\n{a11y.dump(app)}")
                time.sleep(1.0)
                check(not a11y.find_all(app, TITLE), "send: the banner stays away once the report is sent")
            finally:
                run.kill()
                if desktop_checks.failures:
                    print(box.log_text()[-4000:])
    finally:
        if server is not None:
            server.kill()
            server.wait()
        holder.kill()
        holder.wait()


x = Xvfb(*SCREEN)
openbox = start_window_manager(x)
try:
    for scheme in ("light", "dark"):
        run_scheme(x, scheme)
    run_send(x)
finally:
    openbox.terminate()
    x.stop()
finish("banner")
