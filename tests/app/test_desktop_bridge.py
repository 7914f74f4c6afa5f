"""The web bridge as its user meets it: the whole program on a private X server with a window manager and the
accessibility bus, in a network namespace of its own ("the computer"), and a phone in another, joined by a veth
link that is the computer's default route.

- The settings page shows the bridge's QR code: zbarimg reads the screenshot as the address the card shows.
- Chromium on the phone opens that address and types the PIN read from the accessibility tree; a file chosen
  in the page lands in the received-files folder, the window shows its "Received …" row and the desktop notice
  is asked for (a recording notify-send).
- "Cancel" on the row of an upload in progress (curl on the phone, slowed) ends it: the row fails, curl's
  request ends, nothing stays staged.
- The computer's address changes: within the 3-s tick and the UI's turn the card shows the new address with a
  new PIN, and the old address no longer answers.

The script runs itself again under dbus-run-session, so the program and the accessibility bus share a private
session bus. Run by ctest as root; without root, `ip netns` or Chromium it exits 77, or fails under CI."""
import ctypes
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "net"))
import preconditions  # noqa: E402

PROGRAM = preconditions.built("tandemdesk")[0]
INSIDE_SESSION = "TD_DESKTOP_BRIDGE_SESSION"
SCREEN = (1280, 1400)
WINDOW = (720, 1340)
PID = os.getpid()
NET = 10 + PID % 240
COMPUTER_IP = f"10.222.{NET}.1"
PHONE_IP = f"10.222.{NET}.2"
MOVED_IP = f"10.223.{NET}.1"
MOVED_PHONE_IP = f"10.223.{NET}.2"
NS_PC = f"tdx-pc-{PID}"
NS_PHONE = f"tdx-phone-{PID}"

preconditions.tools("Xvfb", "openbox", "dbus-run-session", "wmctrl", "xdotool", "zbarimg", "import", "curl", "ip")
preconditions.network_namespaces()
if not os.path.exists("/usr/bin/chromedriver"):
    preconditions.unavailable("needs chromium-driver")
try:
    import pyatspi  # noqa: F401
    import selenium  # noqa: F401
except ImportError as e:
    preconditions.unavailable(f"needs {e.name}")
preconditions.own_session_bus(__file__, INSIDE_SESSION)

import a11y  # noqa: E402
import desktop_checks  # noqa: E402
from desktop_checks import check, demo_env, finish, start_window_manager, wait_until, window_geometry  # noqa: E402
from path_stubs import Sandbox  # noqa: E402
from test_bridge_browser import enter_netns, start_browser  # noqa: E402
from test_bridge_netns import Namespaces, run  # noqa: E402
from x_display import Xvfb  # noqa: E402


def card_texts(app):
    """(address, PIN) as the card shows them to a screen reader; None where one is not shown."""
    url = pin = None
    for node in a11y.walk(app):
        try:
            name = node.name or ""
        except Exception:
            continue
        if url is None and re.fullmatch(r"http://[0-9.]+:\d+/", name):
            url = name
        elif pin is None and re.fullmatch(r"\d{6}", name):
            pin = name
    return url, pin


def qr_in_screenshot(x, path):
    x.run("import", "-silent", "-window", "root", path)
    out = subprocess.run(["zbarimg", "--raw", "-q", path], capture_output=True, text=True, timeout=20)
    return out.stdout.strip() or None


def curl_status(url, *extra, timeout=5):
    r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", str(timeout),
                        *extra, url], capture_output=True, text=True)
    return r.stdout.strip()


def rows(app, pattern):
    return [n for n in a11y.walk(app) if re.search(pattern, (getattr(n, "name", "") or ""))]


def show_card(x, app):
    """Brings the Web Bridge switch into the page's view (the page scrolls to the focused control)."""
    switch = a11y.wait_for(app, "Web Bridge", roles=("check box", "toggle button"), timeout=10)
    if switch:
        switch[0].queryComponent().grabFocus()
        time.sleep(0.5)
    return switch[0] if switch else None


def check_qr_and_pin(x, app, box, shot):
    url, pin = wait_until(lambda: (lambda t: t if t[0] and t[1] else None)(card_texts(app)), 15) or (None, None)
    check(url == f"http://{COMPUTER_IP}:41418/", f"the card shows the bridge's address: {url!r}")
    check(pin is not None, "the card shows a six-digit PIN")
    read = wait_until(lambda: qr_in_screenshot(x, shot), 10, 0.5)
    check(read == url, f"zbarimg reads the screenshotted QR code as the card's address: {read!r}")
    return url, pin


def check_upload_from_the_browser(app, box, url, pin, work):
    photo = os.path.join(work, "photo.jpg")
    with open(photo, "wb") as f:
        f.write(os.urandom(3 << 20))
    driver = start_browser(os.path.join(work, "profile"), os.path.join(work, "downloads"))
    try:
        driver.get(url)
        wait_until(lambda: driver.execute_script("return !!document.getElementById('pin')"), 10)
        driver.find_element("id", "pin").send_keys(pin)
        driver.find_element("id", "connect").click()
        shown = wait_until(lambda: driver.execute_script(
            "const m=document.getElementById('main');return !!m&&m.offsetParent!==null"), 10)
        check(shown, "the PIN from the card opens the page's main view")
        driver.find_element("id", "picker").send_keys(photo)
        landed = os.path.join(box.drop_dir, "photo.jpg")
        check(wait_until(lambda: os.path.exists(landed) and os.path.getsize(landed) == 3 << 20, 20),
              "the chosen file lands in the received-files folder")
        if os.path.exists(landed):
            with open(photo, "rb") as a, open(landed, "rb") as b:
                check(hashlib.sha256(a.read()).digest() == hashlib.sha256(b.read()).digest(), "byte for byte")
    finally:
        driver.quit()
    check(wait_until(lambda: rows(app, r'^Received "photo\.jpg" \(3\.0 MB\) from the web bridge'), 10),
          "the window shows the upload's Received row")
    notices = box.stubs.wait_calls("notify-send", 1)
    check(any("Tandemdesk — file received" in argv and "photo.jpg → Tandemdesk folder" in argv for argv in notices),
          f"the desktop notice is asked for: {notices}")


def check_cancel(x, app, box, url, pin, work):
    big = os.path.join(work, "big.bin")
    with open(big, "wb") as f:
        f.write(os.urandom(16 << 20))
    host = url[len("http://"):-1]
    upload = subprocess.Popen(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-T", big,
                               "--limit-rate", "256K", "-H", "Expect:", "-H", f"Host: {host}", "-H", f"X-Pin: {pin}",
                               "-H", "X-Name: big.bin", f"{url}api/upload"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        row = wait_until(lambda: rows(app, r'^Receiving "big\.bin" \(16\.\d MB\) from the web bridge'), 15)
        check(row, "the slowed upload shows its Receiving row")
        cancel = a11y.wait_for(app, "Cancel", roles=("push button",), timeout=5)
        if check(cancel, "the row offers Cancel"):
            a11y.press(x, cancel[0])
        try:
            upload.wait(timeout=15)
        except subprocess.TimeoutExpired:
            pass
        check(upload.returncode is not None, "Cancel ends the phone's request")
        check(wait_until(lambda: rows(app, r"cancel"), 10), "the row ends failed, saying it was cancelled")
        staging = os.path.join(box.drop_dir, ".webtmp")
        check(wait_until(lambda: not os.path.isdir(staging) or not os.listdir(staging), 10), "nothing stays staged")
        check(not os.path.exists(os.path.join(box.drop_dir, "big.bin")), "and nothing lands")
    finally:
        if upload.poll() is None:
            upload.kill()
        upload.wait()


def check_new_address(app, old_url, old_pin):
    # The computer moves to another subnet; the phone follows it on the same link.
    pc_dev, phone_dev = f"tdb{PID % 100000}a", f"tdb{PID % 100000}b"
    run("ip", "-n", NS_PHONE, "addr", "add", f"{MOVED_PHONE_IP}/24", "dev", phone_dev)
    run("ip", "-n", NS_PC, "addr", "add", f"{MOVED_IP}/24", "dev", pc_dev)
    run("ip", "-n", NS_PC, "route", "replace", "default", "via", MOVED_PHONE_IP)
    run("ip", "-n", NS_PC, "addr", "del", f"{COMPUTER_IP}/24", "dev", pc_dev)
    moved = time.monotonic()
    new_url = f"http://{MOVED_IP}:41418/"
    got = wait_until(lambda: (lambda t: t if t[0] == new_url and t[1] else None)(card_texts(app)), 10, 0.05)
    took = time.monotonic() - moved
    print(f"the card showed the new address {took:.2f} s after the move")
    check(got is not None, f"the card shows the new address {new_url}: {card_texts(app)}")
    # One 3-s tick, and the UI's turn: a generous second beside it.
    check(got is not None and took <= 4.0, f"within the tick: {took:.2f} s")
    if got:
        check(got[1] != old_pin, "with a new PIN")
        check(curl_status(f"{new_url}api/space", "-H", f"X-Pin: {got[1]}", "-H", f"Host: {MOVED_IP}:41418") == "200",
              "the new address answers with the new PIN")
    check(curl_status(old_url, timeout=3) in ("000", ""), "the old address no longer answers")


spaces = Namespaces()
home_ns = os.open("/proc/self/ns/net", os.O_RDONLY)
x = Xvfb(*SCREEN)
openbox = start_window_manager(x)
try:
    spaces.add(NS_PC)
    spaces.add(NS_PHONE)
    spaces.veth(NS_PC, f"tdb{PID % 100000}a", f"{COMPUTER_IP}/24", NS_PHONE, f"tdb{PID % 100000}b", f"{PHONE_IP}/24")
    run("ip", "-n", NS_PC, "route", "add", "default", "via", PHONE_IP)
    work = tempfile.mkdtemp(prefix="tdbridge-desktop-")
    with Sandbox(PROGRAM, config=None, headless=False) as box:
        box.drop_dir = os.path.join(box.root, "received")
        with open(os.path.join(box.config_dir, "config.toml"), "w") as f:
            f.write(f'auto_discover = false\nweb_bridge = true\ndrop_folder = "{box.drop_dir}"\n')
        env = demo_env(x, box)
        env.pop("TANDEMDESK_MOCK_DEVICES")
        program = box.start(env=env, wrapper=("ip", "netns", "exec", NS_PC))
        try:
            box.wait_log(r"ui ready", run=program)
            box.wait_log(r"web bridge listening", run=program)
            geometry = wait_until(lambda: window_geometry(x, "Tandemdesk"), 20)
            check(geometry, "the main window is mapped")
            if geometry:
                x.run("xdotool", "windowsize", "--sync", geometry[0], *map(str, WINDOW), check_status=False)
            app = a11y.application()
            a11y.close_guide_if_open(x, app)
            settings = a11y.wait_for(app, "Settings", roles=("push button",), timeout=10)
            if check(settings, "the top bar has \"Settings\""):
                a11y.press(x, settings[0])
                show_card(x, app)
                url, pin = check_qr_and_pin(x, app, box, os.path.join(work, "screen.png"))
                # From here on this process is the phone: the browser and curl run in its namespace. The
                # program's X and bus connections are file-system sockets, which no network namespace owns.
                enter_netns(f"/var/run/netns/{NS_PHONE}")
                if url and pin:
                    check_upload_from_the_browser(app, box, url, pin, work)
                    check_cancel(x, app, box, url, pin, work)
                    check_new_address(app, url, pin)
        finally:
            program.kill()
            if desktop_checks.failures:
                print(box.log_text()[-6000:])
                print(program.stderr()[-3000:])
finally:
    ctypes.CDLL(None, use_errno=True).setns(home_ns, 0x40000000)  # CLONE_NEWNET
    spaces.down()
    openbox.terminate()
    x.stop()
finish("desktop bridge")
