"""The web bridge's page in a real browser: headless Chromium driven by selenium in the phone's
network namespace, against tests/peers/bridge_peer in the computer's.

- A holds the bridge on 10.219.N.1/24; B is the phone (10.219.N.2), where this process itself
  moves (setns) so that Chromium, chromedriver, curl and the foreign site all run there.
- The foreign site is a page served from B's own address: another site than the bridge, in the
  browser that has just used the bridge. The name rebind.test is mapped to the bridge's address
  inside Chromium, as a rebinding DNS answer would.
- Every test gets a bridge of its own (new port, new PIN, new PIN table); the browser is shared.

Run by ctest as root; without root, `ip netns` or Chromium it exits 77 (skipped), or fails under CI.
"""

import ctypes
import hashlib
import http.server
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "support"))
import preconditions  # noqa: E402
from test_bridge_netns import Namespaces  # noqa: E402

PID = os.getpid()
NET = 10 + PID % 240
BRIDGE_IP = f"10.219.{NET}.1"
PHONE_IP = f"10.219.{NET}.2"
PIN = "246135"
MIB = 1 << 20
CHROMIUM = "/usr/lib/chromium/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
CLONE_NEWNET = 0x40000000
MARK = "__tdx_hit"  # what a planted name's script would set


def enter_netns(path):
    """Moves this process's thread (and what it starts from now on) into the namespace at `path`."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns {path}")
    finally:
        os.close(fd)


def write_random(path, size):
    with open(path, "wb") as f:
        f.write(os.urandom(size))


def digest(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def wait_for(predicate, timeout=20, step=0.05, what="condition"):
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(step)


class Bridge:
    """bridge_peer in namespace A, its event lines gathered in a queue. `mount_mib` gives its
    folder a tmpfs of that size in a mount namespace of its own."""

    def __init__(self, folder, pin=PIN, port=0, extra=(), mount_mib=None):
        self.folder = folder
        self.pin = pin
        command = [PEER, "--listen", f"{BRIDGE_IP}:{port}", "--folder", folder, "--pin", pin, *extra]
        if mount_mib:
            command = ["unshare", "-m", "sh", "-c",
                       f'mount -t tmpfs -o size={mount_mib}m tdxsmall "$0" && exec "$@"', folder, *command]
        self.proc = subprocess.Popen(["ip", "netns", "exec", NS_A, *command], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        first = self.lines.get(timeout=10)
        assert first["event"] == "listening", first
        self.port = first["port"]
        self.host = f"{BRIDGE_IP}:{self.port}"
        self.url = first["url"]

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))

    def events(self):
        """Every event so far."""
        while True:
            try:
                self.seen.append(self.lines.get_nowait())
            except queue.Empty:
                return list(self.seen)

    def wait_event(self, predicate, timeout=30):
        end = time.monotonic() + timeout
        for e in self.events():
            if predicate(e):
                return e
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no such event; saw {self.seen[-5:]}")
            try:
                e = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            self.seen.append(e)
            if predicate(e):
                return e

    def of_kind(self, kind):
        return [e for e in self.events() if e["event"] == kind]

    def view(self, *parts):
        """A path in its folder as the bridge sees it (its folder may be a mount of its own)."""
        return os.path.join(f"/proc/{self.proc.pid}/root", self.folder.lstrip("/"), *parts)

    def staged(self):
        try:
            return os.listdir(self.view(".webtmp"))
        except FileNotFoundError:
            return []

    def stop(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


def curl(bridge, path, *extra, host=None):
    """curl from the phone's namespace: (status, body)."""
    r = subprocess.run(["curl", "-sS", "--max-time", "20", "-H", f"Host: {host or bridge.host}", "-H", "Expect:",
                        "-w", "\n%{http_code}", *extra, f"http://{bridge.host}{path}"],
                       capture_output=True, text=True, check=False)
    body, _, status = r.stdout.rpartition("\n")
    return int(status or 0), body


class ForeignSite:
    """Pages of another site, served from the phone's own address."""

    def __init__(self):
        pages = self.pages = {}

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = pages.get(self.path.split("?")[0])
                if body is None:
                    self.send_error(404)
                    return
                data = body.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((PHONE_IP, 0), Handler)
        self.origin = f"http://{PHONE_IP}:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def start_browser(profile, downloads):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={profile}", "--window-size=420,900",
                 f"--host-resolver-rules=MAP rebind.test {BRIDGE_IP}"):
        options.add_argument(flag)
    options.binary_location = CHROMIUM
    options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                              "download.prompt_for_download": False})
    options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_script_timeout(30)
    driver.execute_cdp_cmd("Network.enable", {})
    return driver


# Records every width of the upload rows' bars and every status text, as the page sets them.
RECORD_UPLOADS = """
window.__bars = []; window.__texts = [];
new MutationObserver(() => {
  for (const bar of document.querySelectorAll('#uploads .bar > div')) {
    const w = parseFloat(bar.style.width || '0');
    if (window.__bars[window.__bars.length - 1] !== w) window.__bars.push(w);
  }
  for (const s of document.querySelectorAll('#uploads .row > div:first-child, #uploads .status')) {
    if (!window.__texts.includes(s.textContent)) window.__texts.push(s.textContent);
  }
}).observe(document.getElementById('uploads'), {subtree: true, childList: true, attributes: true,
                                                 characterData: true});
"""


class BrowserCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.spaces = Namespaces()
        cls.driver = cls.site = None
        cls.home = os.open("/proc/self/ns/net", os.O_RDONLY)
        cls.root = tempfile.mkdtemp(prefix="tdbridge-browser-")
        try:
            a = cls.spaces.add(NS_A)
            b = cls.spaces.add(NS_B)
            cls.spaces.veth(a, f"tdv{PID % 100000}a", f"{BRIDGE_IP}/24", b, f"tdv{PID % 100000}b", f"{PHONE_IP}/24")
            enter_netns(f"/var/run/netns/{NS_B}")
            cls.downloads = os.path.join(cls.root, "downloads")
            os.makedirs(cls.downloads)
            cls.driver = start_browser(os.path.join(cls.root, "profile"), cls.downloads)
            cls.site = ForeignSite()
        except Exception:
            cls._leave()
            raise

    @classmethod
    def _leave(cls):
        if cls.site:
            cls.site.close()
        if cls.driver:
            cls.driver.quit()
        libc = ctypes.CDLL(None, use_errno=True)
        libc.setns(cls.home, CLONE_NEWNET)
        os.close(cls.home)
        cls.spaces.down()
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        cls._leave()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(dir=self.root)
        self.folder = os.path.join(self.tmp, "Tandemdesk")
        os.makedirs(self.folder)
        self.bridges = []
        self.bridge = self.start_bridge()
        self.throttle(None)
        self.network()  # what earlier tests left in the log

    def tearDown(self):
        try:
            self.driver.get("about:blank")
        finally:
            for b in self.bridges:
                b.stop()
            shutil.rmtree(self.tmp, ignore_errors=True)

    def start_bridge(self, **kw):
        bridge = Bridge(self.folder, **kw)
        self.bridges.append(bridge)
        return bridge

    # --- the browser ---

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def text_of(self, element_id):
        return self.js("return document.getElementById(arguments[0]).textContent", element_id)

    def shown(self, element_id):
        return self.js("const e=document.getElementById(arguments[0]);return !!e&&e.offsetParent!==null", element_id)

    def click(self, element_id):
        self.driver.find_element("id", element_id).click()

    def throttle(self, bytes_per_second):
        """Slows the browser's uploads (none: at full speed)."""
        self.driver.execute_cdp_cmd("Network.emulateNetworkConditions", {
            "offline": False, "latency": 0, "downloadThroughput": -1,
            "uploadThroughput": bytes_per_second or -1})

    def open_page(self, url=None):
        self.driver.get(url or self.bridge.url)
        wait_for(lambda: self.shown("pinview") or self.shown("main"), what="the page")

    def enter_pin(self, pin):
        field = self.driver.find_element("id", "pin")
        field.clear()
        field.send_keys(pin)
        self.click("connect")

    def connect(self):
        """The page opened afresh (no PIN stored) and the bridge's PIN typed in."""
        self.open_page()
        self.js("sessionStorage.clear()")
        self.open_page()
        self.enter_pin(self.bridge.pin)
        wait_for(lambda: self.shown("main"), what="the main view")

    def pin_message_becomes(self, text):
        return wait_for(lambda: self.text_of("pinmsg") == text and self.text_of("pinmsg"), what=repr(text))

    def choose_files(self, *paths):
        self.driver.find_element("id", "picker").send_keys("\n".join(paths))

    def network(self):
        """The requests the browser made since the last call: dicts of method, url, status (None when
        no answer came) and the error text of a failed load."""
        requests, order = {}, []
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            params = message.get("params", {})
            rid = params.get("requestId")
            if message["method"] == "Network.requestWillBeSent":
                if rid not in requests:
                    order.append(rid)
                requests[rid] = {"method": params["request"]["method"], "url": params["request"]["url"],
                                 "headers": params["request"].get("headers", {}), "status": None, "failed": None}
            elif message["method"] == "Network.responseReceived" and rid in requests:
                requests[rid]["status"] = params["response"]["status"]
            elif message["method"] == "Network.loadingFailed" and rid in requests:
                requests[rid]["failed"] = params.get("errorText")
        return [requests[r] for r in order]

    def to_bridge(self, requests, path_prefix="/api/"):
        return [r for r in requests if r["url"].startswith(f"http://{self.bridge.host}{path_prefix}")]


class PinEntry(BrowserCase):
    def test_the_pin_texts(self):
        self.open_page()
        for typed in ("12345", "12a456", " 1 2 3"):
            self.enter_pin(typed)
            self.pin_message_becomes("The PIN is 6 digits")
        self.assertEqual(self.to_bridge(self.network()), [], "a malformed PIN sends nothing")

        for attempt in range(1, 6):
            self.js("document.getElementById('pinmsg').textContent=''")
            self.enter_pin("999999")
            self.pin_message_becomes("Wrong PIN")
            if attempt < 5:
                self.assertEqual(self.bridge.of_kind("pin_lockout"), [], attempt)
        self.bridge.wait_event(lambda e: e["event"] == "pin_lockout")
        # Locked: even the right PIN is refused, with the seconds the answer gives (some have
        # passed, so they are not the full minute).
        time.sleep(2.5)
        self.enter_pin(PIN)
        message = wait_for(lambda: re.fullmatch(r"Too many attempts — wait (\d+) s", self.text_of("pinmsg")),
                           what="the lockout text")
        self.assertTrue(45 <= int(message.group(1)) <= 58, message.group(0))
        self.assertTrue(self.shown("pinview"))
        self.assertFalse(self.shown("main"))
        self.assertIsNone(self.js("return sessionStorage.getItem('tdx-pin')"))

    def test_a_stored_pin_that_went_stale_reopens_the_pin_view_with_wrong_pin(self):
        self.connect()
        self.assertEqual(self.js("return sessionStorage.getItem('tdx-pin')"), PIN)
        self.driver.refresh()
        wait_for(lambda: self.shown("main"), what="the stored PIN to connect again")
        # The computer restarts its bridge on the same address: a new PIN.
        port = self.bridge.port
        self.bridge.stop()
        self.bridge = self.start_bridge(pin="864202", port=port)
        self.driver.refresh()
        self.pin_message_becomes("Wrong PIN")
        self.assertTrue(self.shown("pinview"))
        self.assertIsNone(self.js("return sessionStorage.getItem('tdx-pin')"))
        self.enter_pin("864202")
        wait_for(lambda: self.shown("main"), what="the new PIN")


class Uploads(BrowserCase):
    def test_a_40_mib_upload_shows_rising_progress_and_lands_identical(self):
        source = os.path.join(self.tmp, "forty.bin")
        write_random(source, 40 * MIB)
        self.connect()
        self.js(RECORD_UPLOADS)
        self.throttle(16 * MIB)
        self.choose_files(source)
        landed = self.bridge.wait_event(lambda e: e["event"] == "file_received", timeout=120)
        self.assertEqual(landed["size"], 40 * MIB)
        self.assertEqual(digest(self.bridge.view("forty.bin")), digest(source))
        wait_for(lambda: "forty.bin ✓" in self.js("return window.__texts"), what="the row's tick")
        bars = self.js("return window.__bars")
        self.assertEqual(bars[-1], 100, bars)
        self.assertEqual(bars, sorted(bars), "the bar never goes back")
        self.assertGreaterEqual(len([w for w in bars if 0 < w < 100]), 4, bars)
        texts = self.js("return window.__texts")
        self.assertTrue(any(re.fullmatch(r"\d+% · [\d.]+ (MB|KB)/s", t) for t in texts), texts)
        # Chunked: begin, three chunks of at most 16 MiB, finish.
        sent = [(r["method"], r["url"].rsplit("/", 1)[1], r["status"])
                for r in self.to_bridge(self.network(), "/api/upload")]
        self.assertEqual(sent, [("POST", "begin", 200)] + [("POST", "chunk", 200)] * 3 + [("POST", "finish", 200)])
        done = [e["done"] for e in self.bridge.of_kind("upload_progress")]
        self.assertEqual(done, sorted(done))
        self.assertEqual(self.bridge.staged(), [])

    def test_a_lock_clears_the_queue(self):
        """Locked by 429 (this address tripped the lockout) or 401 (the bridge came back with a new
        PIN) while the first of three files is on its way: the other two are never sent."""
        big = os.path.join(self.tmp, "big.bin")
        write_random(big, 40 * MIB)
        small = []
        for n in (1, 2):
            small.append(os.path.join(self.tmp, f"small{n}.txt"))
            with open(small[-1], "w") as f:
                f.write(f"small {n}\n")

        def trip_the_lockout():
            for _ in range(5):
                curl(self.bridge, "/api/list", "-H", "X-Pin: 000000")
            return re.compile(r"Too many attempts — wait \d+ s")

        def new_pin():
            port = self.bridge.port
            self.bridge.stop()
            self.bridge = self.start_bridge(pin="975310", port=port)
            return re.compile("Wrong PIN")

        for name, lock in (("401", new_pin), ("429", trip_the_lockout)):
            with self.subTest(name):
                self.throttle(None)
                self.connect()
                self.throttle(8 * MIB)
                self.choose_files(big, *small)
                self.bridge.wait_event(lambda e: e["event"] == "upload_progress" and e["done"] > MIB)
                expected = lock()
                message = wait_for(lambda: expected.fullmatch(self.text_of("pinmsg")), timeout=60, what="the lock")
                self.assertTrue(self.shown("pinview"))
                self.assertEqual(self.js("return queue.length"), 0)
                wait_for(lambda: not self.js("return sending"), what="the pump to stop")
                label = self.js("return document.querySelector('#uploads .row > div').textContent")
                self.assertEqual(label, f"big.bin — {message.group(0)}")
                time.sleep(1)
                started = [e["name"] for e in self.bridge.of_kind("upload_started")]
                self.assertEqual(started, [] if name == "401" else ["big.bin"], "nothing after the lock")
                self.assertFalse(os.path.exists(self.bridge.view("small1.txt")))

    def test_a_failed_or_abandoned_upload_leaves_nothing_staged(self):
        """A chunk refused for want of room (a 24 MiB folder that claims more) ends the upload and
        the page aborts it; leaving the page mid-chunk or mid-body aborts it too."""
        self.bridge.stop()
        self.bridge = self.start_bridge(extra=("--space", str(200 * MIB)), mount_mib=24)
        big = os.path.join(self.tmp, "big.bin")
        write_random(big, 40 * MIB)
        self.connect()
        self.choose_files(big)
        failed = self.bridge.wait_event(lambda e: e["event"] == "upload_failed", timeout=60)
        self.assertEqual(failed["reason"], "cancelled in the browser")
        label = wait_for(lambda: self.js(
            "const d=document.querySelector('#uploads .row > div.bad');return d&&d.textContent"), what="the failure")
        self.assertRegex(label, r"^big\.bin — not enough disk space on the computer — .* sendable$")
        self.assertEqual(self.bridge.staged(), [])
        self.assertEqual(os.listdir(self.bridge.view()), [".webtmp"])

        # Left in the second chunk, or halfway through the one request.
        for name, size, midway, reason in (("chunked.bin", 40 * MIB, 17 * MIB, "cancelled in the browser"),
                                           ("single.bin", 12 * MIB, 6 * MIB, "connection closed mid-upload")):
            with self.subTest(name):
                bridge = self.bridge = self.start_bridge()
                source = os.path.join(self.tmp, name)
                write_random(source, size)
                self.connect()
                self.throttle(4 * MIB)
                self.choose_files(source)
                bridge.wait_event(lambda e: e["event"] == "upload_progress" and e["done"] > midway, 60)
                self.assertEqual(len(bridge.staged()), 1)
                self.driver.get("about:blank")
                failed = bridge.wait_event(lambda e: e["event"] == "upload_failed")
                self.assertEqual(failed["reason"], reason)
                wait_for(lambda: bridge.staged() == [], what="the staged file to go")
                self.assertFalse(os.path.exists(bridge.view(name)))
                self.throttle(None)
                bridge.stop()
                self.bridges.remove(bridge)


class Listing(BrowserCase):
    def test_a_long_listing_shows_100_rows_at_a_time_and_searches_in_the_page(self):
        self.connect()
        self.assertTrue(self.shown("empty"))
        self.assertEqual(self.text_of("count"), "")
        for n in range(250):
            with open(os.path.join(self.folder, f"file-{n:03}.txt"), "w") as f:
                f.write("x" * n)
        self.click("refresh")
        rows = lambda: self.js("return document.querySelectorAll('#list .file').length")  # noqa: E731
        wait_for(lambda: rows() == 100, what="100 rows")
        self.assertEqual(self.text_of("count"), "(250)")
        self.assertEqual(self.text_of("more"), "Show more (150 remaining)")
        self.click("more")
        self.assertEqual(rows(), 200)
        self.assertEqual(self.text_of("more"), "Show more (50 remaining)")
        self.click("more")
        self.assertEqual(rows(), 250)
        self.assertFalse(self.shown("more"))
        self.assertFalse(self.shown("empty"))
        self.network()

        # A search starts again at 100 rows.
        self.driver.find_element("id", "search").send_keys("FILE-")
        wait_for(lambda: self.text_of("count") == "(250 of 250)", what="the match count")
        self.assertEqual(rows(), 100)
        self.assertEqual(self.text_of("more"), "Show more (150 remaining)")
        self.driver.find_element("id", "search").send_keys("1")
        wait_for(lambda: self.text_of("count") == "(100 of 250)", what="the match count")
        self.assertEqual(rows(), 100)
        self.assertFalse(self.shown("more"))
        self.driver.find_element("id", "search").send_keys("x")
        wait_for(lambda: self.shown("nomatch"), what="no match")
        self.assertEqual(rows(), 0)
        # The page's own refresh of the free space may fall in this time; the listing is not asked again.
        asked = [r for r in self.to_bridge(self.network()) if not r["url"].endswith("/api/space")]
        self.assertEqual(asked, [], "searching asks the server nothing")


class Text(BrowserCase):
    def test_text_goes_both_ways(self):
        offered = "from the computer — ✓ ü"
        self.bridge.stop()
        self.bridge = self.start_bridge(extra=("--text", offered))
        self.connect()
        self.click("fetchtext")
        wait_for(lambda: self.driver.find_element("id", "text").get_property("value") == offered, what="the text")

        typed = "from the phone 📱 — line one\nline two"
        box = self.driver.find_element("id", "text")
        self.js("arguments[0].value = arguments[1]", box, typed)
        self.click("sendtext")
        got = self.bridge.wait_event(lambda e: e["event"] == "text_received")
        self.assertEqual(got["text"], typed)
        wait_for(lambda: self.text_of("sendtext") == "Sent ✓", what="Sent ✓")
        # The computer now offers the phone's text back.
        self.js("arguments[0].value = ''", box)
        self.click("fetchtext")
        wait_for(lambda: box.get_property("value") == typed, what="the text back")
        self.assertEqual(self.text_of("textmsg"), "")


class Hostile(BrowserCase):
    # A foreign page's every way at the bridge without the PIN: fetches of each kind, an image, a
    # frame, form posts, and twelve wrong PINs by CORS fetch (which must fail their preflight).
    ATTACK = """<!doctype html><html><body><iframe name="sink"></iframe><script>
const B = "%(bridge)s", file = B + "/api/file/0/secret.txt";
async function go() {
  const tries = [];
  const add = p => tries.push(p.then(r => "answer", e => "error"));
  add(fetch(file, {mode: "no-cors", credentials: "include"}));
  add(fetch(B + "/api/text", {mode: "no-cors", credentials: "include"}));
  add(fetch(B + "/api/text", {method: "POST", mode: "no-cors", credentials: "include", body: "injected"}));
  add(fetch(B + "/api/upload", {method: "POST", mode: "no-cors", credentials: "include", body: "planted"}));
  add(fetch(B + "/api/upload/begin", {method: "POST", mode: "no-cors", credentials: "include"}));
  for (let i = 0; i < 12; i++) {
    add(fetch(B + "/api/list", {headers: {"X-Pin": String(100000 + i)}, credentials: "include"}));
    add(fetch(B + "/api/list?pin=" + (100000 + i), {mode: "no-cors", credentials: "include"}));
  }
  const img = new Image();
  tries.push(new Promise(r => { img.onload = () => r("image"); img.onerror = () => r("no image"); }));
  img.src = file;
  const frame = document.createElement("iframe");
  frame.src = file;
  document.body.appendChild(frame);
  for (const [path, kind] of [["/api/text", "text/plain"], ["/api/upload", "multipart/form-data"]]) {
    const form = document.createElement("form");
    form.method = "POST"; form.action = B + path; form.enctype = kind; form.target = "sink";
    const field = document.createElement("input");
    field.name = "x"; field.value = "injected";
    form.appendChild(field);
    document.body.appendChild(form);
    form.submit();
  }
  window.__results = await Promise.all(tries);
}
go();
</script></body></html>"""

    def test_a_foreign_page_can_neither_read_nor_write_nor_lock_the_phone_out(self):
        with open(os.path.join(self.folder, "secret.txt"), "w") as f:
            f.write("the phone's own\n")
        self.connect()
        # The phone itself downloads through the page's link (its cookie), into the downloads folder.
        self.driver.find_element("css selector", "#list .file a").click()
        saved = os.path.join(self.downloads, "secret.txt")
        wait_for(lambda: os.path.exists(saved), what="the phone's download")
        with open(saved) as f:
            self.assertEqual(f.read(), "the phone's own\n")
        os.remove(saved)
        self.network()

        self.site.pages["/attack.html"] = self.ATTACK % {"bridge": f"http://{self.bridge.host}"}
        self.driver.get(self.site.origin + "/attack.html")
        results = wait_for(lambda: self.js("return window.__results"), what="the attack")
        self.assertNotIn("image", results)
        time.sleep(1.5)  # the frames' loads and the form posts
        # Last, the foreign page sends the whole tab to the file (a top-level navigation).
        self.js("location.href = arguments[0]", f"http://{self.bridge.host}/api/file/0/secret.txt")
        wait_for(lambda: "wrong PIN" in self.driver.page_source, what="the refused navigation")
        seen = self.to_bridge(self.network())
        answered = {(r["method"], r["url"].split(self.bridge.host)[1].split("?")[0], r["status"]) for r in seen}
        self.assertTrue({("GET", "/api/file/0/secret.txt", 401), ("POST", "/api/text", 403),
                         ("POST", "/api/upload", 403), ("POST", "/api/upload/begin", 403),
                         ("GET", "/api/list", 401)} <= answered, sorted(answered, key=str))
        self.assertEqual([r for r in seen if r["status"] == 200], [], "nothing was served")
        pinned = [r for r in seen if any(k.lower() == "x-pin" for k in r["headers"])]
        self.assertTrue(pinned)
        self.assertTrue(all(r["status"] is None for r in pinned), "a PIN header never passes the preflight")

        self.assertEqual(os.listdir(self.downloads), [])
        self.assertEqual(sorted(os.listdir(self.folder)), ["secret.txt"])
        kinds = {e["event"] for e in self.bridge.events()}
        self.assertFalse(kinds & {"text_received", "upload_started", "pin_lockout"}, kinds)
        # The phone is not locked out: its own page still takes the PIN.
        self.assertEqual(curl(self.bridge, "/api/list", "-H", f"X-Pin: {PIN}")[0], 200)
        self.connect()

    def test_a_host_that_is_not_the_bridge_is_refused(self):
        """DNS rebinding: a name made to resolve to the bridge's address is not the bridge."""
        self.driver.get(f"http://rebind.test:{self.bridge.port}/")
        self.assertIn("host not allowed", self.driver.page_source)
        seen = self.network()
        self.assertEqual([(r["url"], r["status"]) for r in seen if "rebind.test" in r["url"]][:1],
                         [(f"http://rebind.test:{self.bridge.port}/", 403)])
        for host, status in ((self.bridge.host, 200), (f"rebind.test:{self.bridge.port}", 403),
                             (BRIDGE_IP, 403), (f"localhost:{self.bridge.port}", 403)):
            with self.subTest(host):
                got, body = curl(self.bridge, "/api/list", "-H", f"X-Pin: {PIN}", host=host)
                self.assertEqual(got, status, body)
                if status == 403:
                    self.assertEqual(json.loads(body), {"error": "host not allowed"})

    def test_planted_names_stay_plain_text(self):
        sent = ["&lt;img src=x onerror=window.%s=1&gt;.txt" % MARK, "' onmouseover='window.%s=2' x='.png" % MARK,
                "javascript:window.%s=3" % MARK]
        for name in sent:
            status, body = curl(self.bridge, "/api/upload", "-H", f"X-Pin: {PIN}",
                                "-H", "X-Name: " + "".join(f"%{b:02X}" for b in name.encode()),
                                "--data-binary", "planted")
            self.assertEqual(status, 200, body)
        # Names no upload can give (the server cleans those) but a file on the computer can have.
        local = ['<img src=x onerror="window.%s=4">' % MARK, "<input autofocus onfocus=window.%s=5>.txt" % MARK,
                 '"><svg onload=window.%s=6>.png' % MARK, "<b onclick=alert(7)>bold.svg"]
        for name in local:
            with open(os.path.join(self.folder, name), "w") as f:
                f.write("planted")
        listed = sorted(n for n in os.listdir(self.folder) if not n.startswith("."))
        self.connect()
        names = self.js("return Array.from(document.querySelectorAll('#list .name > div:first-child'),"
                        " d => d.textContent)")
        self.assertEqual(sorted(names), listed)
        self.assertEqual(self.js("return Array.from(document.querySelectorAll('#list a'), a => a.download)"), names)
        tags = self.js("return Array.from(document.querySelectorAll('#list *'), e => e.tagName)")
        self.assertLessEqual(set(tags), {"DIV", "A", "IMG"}, tags)
        images = self.js("return Array.from(document.querySelectorAll('img'), i => i.getAttribute('src'))")
        self.assertTrue(all(src.startswith("/api/file/") for src in images), images)
        from selenium.webdriver.common.action_chains import ActionChains
        for e in self.driver.find_elements("css selector", "#list .name"):
            ActionChains(self.driver).move_to_element(e).perform()  # a planted mouseover would run now
        time.sleep(0.5)
        self.assertIsNone(self.js(f"return window.{MARK}"))
        self.assertEqual([e for e in self.driver.get_log("browser") if "Content Security Policy" in e["message"]],
                         [], "nothing was even tried")


if __name__ == "__main__":
    PEER, = preconditions.built("bridge_peer")
    preconditions.network_namespaces()
    preconditions.tools("curl", "ip", "unshare")
    for program in (CHROMIUM, CHROMEDRIVER):
        if not os.access(program, os.X_OK):
            preconditions.unavailable(f"needs {program} (scripts/install-deps)")
    try:
        import selenium.webdriver  # noqa: F401
    except ImportError:
        preconditions.unavailable("needs python3-selenium (scripts/install-deps)")
    NS_A, NS_B = f"tdbr{PID}a", f"tdbr{PID}b"
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
