#!/usr/bin/env python3
"""The configurator page in headless Chromium against impact-sim --pty, every host name
unresolvable, driven over the DevTools protocol (a pipe, no network port of its own).

(a) through impact-cfg serve: read, a refused value with impact-cfg's own message, the diff,
    write and read back, backup equal to impact-cfg backup's, restore, a second page refused
    while one holds the port, a test action in the simulator's event log, the debug console,
    the live plot with samples and an alarm mark during pulses, nothing written on a reload;
(b) the page's Web Serial code, with a stand-in for navigator.serial that forwards to the same
    simulator, a request lost and sent again, and a device lost in the middle of a restore;
then the simulator stopped under a connected page. The server's own bounds (host names,
other sites' pages, an oversize message) are checked over a plain socket first.
No console message may appear. Screenshots go to OUT_DIR.

Usage: page_in_browser.py CHROMIUM IMPACT_SIM IMPACT_CFG STAND_IN_JS PAGE_HTML OUT_DIR
"""
import base64
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import time

chromium, sim, cfg, stand_in, page_file, out = sys.argv[1:7]
shutil.rmtree(out, ignore_errors=True)
os.makedirs(f"{out}/downloads")
dev = f"{out}/dev"
# Deadlines only bound a hung step; no step is timed.
DEADLINE = 20


console = []  # every console message and exception, from any page


def fail(msg):
    seen = "".join("\n  console: " + json.dumps(c)[:400] for c in console)
    raise SystemExit(f"FAIL: {msg}{seen}")


def wait_until(what, check, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    fail(f"gave up waiting for {what}")


# A light pulse every 1.5 s from 2 s on: whenever the plot runs, one comes soon.
pulses = [f"--pulse=z:3.0:300ms@{2000 + 1500 * k}" for k in range(200)]
sim_proc = subprocess.Popen([sim, "--pty", "--pty-link", dev, "--flash", f"{out}/flash.bin",
                             "--events", f"{out}/events.txt", *pulses],
                            stdout=subprocess.DEVNULL, stderr=open(f"{out}/sim.log", "w"))
wait_until("the simulator's terminal", lambda: os.path.exists(dev))
serve_log = open(f"{out}/serve.log", "w+")
serve_proc = subprocess.Popen([cfg, "--port", dev, "serve", "--listen", "127.0.0.1:0"],
                              stdout=subprocess.DEVNULL, stderr=serve_log)


def serve_text():
    serve_log.flush()
    return open(f"{out}/serve.log").read()


port = wait_until("impact-cfg serve", lambda: re.search(r"http://127\.0\.0\.1:(\d+)/", serve_text()))
url = f"http://127.0.0.1:{port.group(1)}/"

flags = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--remote-debugging-pipe",
         "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", f"--user-data-dir={out}/profile", "about:blank"]
if os.getuid() == 0:
    flags.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
r_in, w_in = os.pipe()  # our commands: the browser reads fd 3
r_out, w_out = os.pipe()  # its replies: the browser writes fd 4


def child_fds():
    # Through fresh numbers first: either pipe may already sit on 3 or 4.
    a, b = os.dup(r_in), os.dup(w_out)
    os.dup2(a, 3)
    os.dup2(b, 4)


browser = subprocess.Popen([chromium, *flags], pass_fds=(3, 4), preexec_fn=child_fds,
                           stdout=subprocess.DEVNULL, stderr=open(f"{out}/browser.log", "w"))
os.close(r_in)
os.close(w_out)
to_browser = os.fdopen(w_in, "wb", buffering=0)
from_browser = os.fdopen(r_out, "rb", buffering=0)
pending = b""
next_id = 0


def read_message(method):
    global pending
    end = time.monotonic() + DEADLINE
    while b"\0" not in pending:
        if not select.select([from_browser], [], [], max(0, end - time.monotonic()))[0]:
            fail(f"the browser gave no answer to {method}")
        chunk = from_browser.read(65536)
        if not chunk:
            fail("the browser closed its pipe")
        pending += chunk
    msg, pending = pending.split(b"\0", 1)
    return json.loads(msg)


def command(method, session=None, **params):
    global next_id
    next_id += 1
    msg = {"id": next_id, "method": method, "params": params}
    if session:
        msg["sessionId"] = session
    to_browser.write(json.dumps(msg).encode() + b"\0")
    while True:
        m = read_message(method)
        if m.get("method") in ("Runtime.consoleAPICalled", "Runtime.exceptionThrown",
                               "Log.entryAdded"):
            console.append(m["params"])
        if m.get("id") == next_id:
            if "error" in m:
                fail(f"{method}: {m['error']}")
            return m["result"]


class Page:
    def __init__(self, script=None):
        target = command("Target.createTarget", url="about:blank")["targetId"]
        self.s = command("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        self.target = target
        for domain in ("Runtime", "Log", "Page", "DOM"):
            command(f"{domain}.enable", self.s)
        command("Emulation.setDeviceMetricsOverride", self.s, width=1400, height=1000,
                deviceScaleFactor=1, mobile=False)
        if script:
            command("Page.addScriptToEvaluateOnNewDocument", self.s, source=script)
        self.open()

    def open(self, where=None):
        command("Page.navigate", self.s, url=where or url)
        wait_until("the page", lambda: self.js("!!window.impactPage"))

    def js(self, expr):
        r = command("Runtime.evaluate", self.s, expression=expr, awaitPromise=True,
                    returnByValue=True)
        if "exceptionDetails" in r:
            fail(f"{expr}: {r['exceptionDetails']}")
        return r["result"].get("value")

    def click(self, selector):
        self.js(f"document.querySelector({json.dumps(selector)}).click()")

    def log(self):
        return self.js("document.getElementById('log').textContent")

    def wait_log(self, text, deadline=DEADLINE):
        wait_until(f"'{text}' in the page's messages", lambda: text in self.log(), deadline)

    def act(self, selector, text):
        """Clicks and waits for a new message holding `text` (the same one may be there)."""
        seen = self.log().count(text)
        self.click(selector)
        wait_until(f"a new '{text}' in the page's messages", lambda: self.log().count(text) > seen)

    def idle(self):
        wait_until("the page to finish", lambda: not self.js("window.impactPage.busy"))

    def type(self, field, value):
        self.js(f"""(() => {{ const i = document.querySelector('input[name="{field}"]');
                    i.value = {json.dumps(value)};
                    i.dispatchEvent(new Event('input')); }})()""")

    def cell(self, field, column):
        return self.js(f"""document.querySelector('tr[data-field="{field}"]')
                           .cells[{column}].textContent""")

    def set_file(self, selector, path):
        root = command("DOM.getDocument", self.s)["root"]["nodeId"]
        node = command("DOM.querySelector", self.s, nodeId=root, selector=selector)["nodeId"]
        command("DOM.setFileInputFiles", self.s, nodeId=node, files=[path])

    def give_file(self, selector, name, content, expect):
        """Writes `content` to OUT_DIR/name, picks it in the file input, waits for `expect`."""
        with open(f"{out}/{name}", "wb") as f:
            f.write(content.encode() if isinstance(content, str) else bytes(content))
        self.set_file(selector, f"{out}/{name}")
        self.wait_log(expect)

    def screenshot(self, name, scale=1):
        size = command("Page.getLayoutMetrics", self.s)["cssContentSize"]
        clip = {"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": scale}
        shot = command("Page.captureScreenshot", self.s, format="png", captureBeyondViewport=True,
                       clip=clip)
        with open(f"{out}/{name}", "wb") as f:
            f.write(base64.b64decode(shot["data"]))

    def close(self):
        command("Target.closeTarget", targetId=self.target)


def cli(*args):
    return subprocess.run([cfg, "--port", dev, *args], capture_output=True, text=True)


def download(before):
    def done():
        now = set(os.listdir(f"{out}/downloads")) - before
        return [n for n in now if not n.endswith(".crdownload")]
    name = wait_until("the backup file", done)[0]
    return open(f"{out}/downloads/{name}", "rb").read()


def events():
    return open(f"{out}/events.txt").read()


def drive_line(page, what, value, edge):
    """A test action that drives lines, seen in the simulator's event log, then normal mode."""
    mark = len(events())
    page.js(f"document.getElementById('{what}').value = '{value}'")
    page.click(f"#{what}-set")
    page.wait_log(f"test {what} {value}: done")
    wait_until(f"'{edge}' in the event log", lambda: edge in events()[mark:])
    page.click('[data-test="0 0"]')
    page.wait_log("test normal mode: done")


def raw_request(head, body=b""):
    """One request to impact-cfg serve over a plain socket; everything it answers."""
    with socket.create_connection(("127.0.0.1", int(port.group(1))), timeout=10) as c:
        c.sendall(head.encode() + body)
        got = b""
        while chunk := c.recv(65536):
            got += chunk
        return got


def ws_head(origin):
    return (f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port.group(1)}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            f"Sec-WebSocket-Version: 13\r\nOrigin: {origin}\r\n\r\n")


def check_server_bounds():
    wrong_host = raw_request("GET / HTTP/1.1\r\nHost: rebound.example:80\r\n\r\n")
    if not wrong_host.startswith(b"HTTP/1.1 421"):
        fail(f"a request under another host name: {wrong_host[:60]}")
    other_site = raw_request(ws_head("http://other.example"))
    if not other_site.startswith(b"HTTP/1.1 403"):
        fail(f"a WebSocket of another site's page: {other_site[:60]}")
    # A message over the bound: refused with its reason and the close code 1009.
    n = 5000
    big = bytes([0x82, 0xFF]) + n.to_bytes(8, "big") + b"\0\0\0\0" + bytes(n)
    reply = raw_request(ws_head(f"http://127.0.0.1:{port.group(1)}"), big)
    if b"message over 4096 bytes refused" not in reply or b"\x88\x02\x03\xf1" not in reply:
        fail(f"an oversize message: {reply[-80:]}")


try:
    check_server_bounds()
    command("Browser.setDownloadBehavior", behavior="allow", downloadPath=f"{out}/downloads")

    # Opened from its file the page loads as well and offers no bridge; in a browser without
    # Web Serial it says where to turn instead.
    local = Page("delete Navigator.prototype.serial;")
    local.open("file://" + os.path.abspath(page_file))
    if not local.js("document.getElementById('connect-bridge').hidden"):
        fail("the page from a file offers the bridge of impact-cfg serve")
    if local.js("document.getElementById('no-serial').hidden") or "impact-cfg" not in local.js(
            "document.getElementById('no-serial').textContent"):
        fail("no word of impact-cfg serve in a browser without Web Serial")
    local.close()

    # ---- (a) through impact-cfg serve ----
    page = Page()
    page.click("#connect-bridge")
    page.wait_log("read the configuration (21 bytes)")
    names = page.js("[...document.querySelectorAll('#fields tbody tr')].map(r => r.dataset.field)")
    if len(names) != 18 or names[3] != "light.threshold":
        fail(f"fields shown: {names}")
    if page.cell("light.threshold", 1) != "3.0 g" or "0.1..15.9 g" not in page.cell(
            "light.threshold", 3):
        fail("light.threshold is not shown with its value and range")

    # The port is the page's while it is connected: impact-cfg and a second page are refused.
    busy = cli("show")
    if busy.returncode != 1 or "port busy" not in busy.stderr:
        fail(f"impact-cfg while the page holds the port: {busy.returncode} {busy.stderr}")
    second = Page()
    second.click("#connect-bridge")
    second.wait_log("cannot connect: port busy: another page holds")
    second.close()

    # A refused value carries impact-cfg set's message, and nothing can be written.
    page.type("light.threshold", "3.04")
    refused = cli("set", "light.threshold=3.04").stderr.strip().removeprefix("impact-cfg: ")
    if page.cell("light.threshold", 5) != refused or not page.js(
            "document.getElementById('write').disabled"):
        fail(f"refusal: page {page.cell('light.threshold', 5)!r}, impact-cfg {refused!r}")

    page.type("light.threshold", "2.5")
    page.type("light.delay", "0.05s")
    page.type("severe.hold", "20")
    diff = page.js("document.getElementById('diff').textContent").splitlines()
    want_diff = ["light.threshold       3.0 g -> 2.5 g",
                 "light.delay           100 ms -> 50 ms",
                 "severe.hold           10 s -> 20 s"]
    if diff != want_diff:
        fail(f"diff {diff}")
    page.screenshot("configuration.png")
    page.click("#write")
    page.wait_log("wrote 10 bytes at 0x003; read back: identical")
    if page.cell("light.delay", 1) != "50 ms" or page.cell("severe.hold", 1) != "20 s":
        fail("the values read back are not shown")

    # A threshold the sensor cannot reach is named.
    page.type("severe.threshold", "15.0")
    if "cannot reach" not in page.js("document.getElementById('warnings').textContent"):
        fail("no warning for a severe threshold of 15.0 g on one axis... or the modulus")
    page.click("#revert")

    before = set(os.listdir(f"{out}/downloads"))
    page.click("#backup")
    first = download(before)
    if len(first) != 1024 or first[3] != 25:
        fail("the backup does not hold the configuration written")
    # Restore a file that differs in two places far apart (two write requests), with a hold
    # of 2 s that the device replaces: it saves again after the first write, and the page
    # waits for that save instead of losing the second request to it.
    changed = bytearray(first)
    changed[3] = 30
    changed[6] = 2
    changed[0x200:0x204] = b"TEST"
    page.give_file("#restore-file", "restore.bin", changed,
                   "restore: 6 bytes differed, 2 write requests; read back: 1 byte differ")
    if page.cell("light.threshold", 1) != "3.0 g" or page.cell("light.hold", 1) != "10 s":
        fail("the restored map is not shown")
    if "retry" in page.log():
        fail("a request of the restore was lost to the device's save")
    before = set(os.listdir(f"{out}/downloads"))
    page.click("#backup")
    backup = download(before)
    changed[6] = 10
    if backup[:14] != changed[:14] or backup[21:] != changed[21:]:
        fail("the page's backup after the restore is not the file restored")

    # A configuration file in, with a value in m/s² and its note; then the factory values.
    if page.js("document.getElementById('import-file').disabled"):
        fail("the import is not offered while connected")
    page.give_file("#import-file", "import.txt",
                   "# from the office\nlight.threshold = 39.2266 m/s2\nsevere.delay = 40 ms\n",
                   "import: 2 fields from import.txt in the new values")
    if "is 4.000 g, taken as 4.0 g" not in page.log():
        fail("the note of a value in m/s² is not shown")
    page.click("#write")
    page.wait_log("wrote 9 bytes at 0x003; read back: identical")
    if page.cell("light.threshold", 1) != "4.0 g" or page.cell("severe.delay", 1) != "40 ms":
        fail("the imported values are not held")
    page.give_file("#import-file", "bad.txt", "light.hold = 2\nnosuch = 1\n",
                   "import: 2 bad lines in bad.txt; nothing changed")
    if "bad.txt:1: light.hold=2 is out of range: allowed 0..99 s except 2" not in page.log():
        fail("a bad line of an imported file is not named")
    page.click("#factory")
    page.wait_log("factory configuration (bytes 0..20) in the new values")
    page.act("#write", "wrote 10 bytes at 0x003; read back: identical")
    if page.cell("light.threshold", 1) != "3.0 g" or page.cell("severe.hold", 1) != "10 s":
        fail("the factory configuration is not held")

    # Test actions: test mode, quick test off, then the permanent-tilt output alone.
    for selector, text in (('[data-test="0 1"]', "test test mode: done"),
                           ('[data-test="1 0"]', "test off: done")):
        page.click(selector)
        page.wait_log(text)
    drive_line(page, "outputs", 3, "tilt_perm_out high")

    page.click("#debug-on")
    page.wait_log("debug console: on")
    if " - Debug ON - " not in page.js("document.getElementById('console').textContent"):
        fail("the console does not show the device's text")
    page.click("#debug-off")
    page.wait_log("debug console: off")

    # The live plot: samples, both thresholds, and a light alarm marked during a pulse.
    page.click("#plot-start")
    page.wait_log("test raw: done")
    wait_until("samples and a light alarm mark", lambda: page.js(
        "window.impactPage.plot.received >= 50 &&"
        " window.impactPage.plot.marks.some(m => m.label === 'light alarm')"))
    page.js("new Promise(r => setTimeout(r, 400))")  # one more drawing of the plot
    page.screenshot("live-plot.png")
    page.screenshot("readme.png", 0.6)  # docs/configurator.png
    page.click("#plot-stop")
    page.wait_log("test normal: done")

    with open(f"{out}/messages.txt", "w") as f:  # what the page told the technician
        f.write(page.js("[...document.querySelectorAll('#log div')].map(d => d.textContent)"
                        ".join('\\n')"))
    # A reload gives the port back and writes nothing; the new page connects again.
    commits = events().count("flash commit")
    page.js("window.beforeReload = true")
    command("Page.reload", page.s)
    wait_until("the page", lambda: page.js("!window.beforeReload && !!window.impactPage"))
    wait_until("the port released", lambda: "released" in serve_text())
    page.click("#connect-bridge")
    page.wait_log("read the configuration (21 bytes)")
    before = set(os.listdir(f"{out}/downloads"))
    page.click("#export")
    exported = download(before).decode()
    before = set(os.listdir(f"{out}/downloads"))
    page.click("#backup")
    backup = download(before)
    page.click("#disconnect")
    page.wait_log("disconnected")
    wait_until("the port released", lambda: serve_text().count("released") >= 2)
    if events().count("flash commit") != commits:
        fail("a reload wrote to the device")

    cli_export = cli("export", "-")
    if cli_export.returncode != 0 or \
            cli_export.stdout.split("\n", 1)[1] != exported.split("\n", 1)[1]:
        fail(f"impact-cfg export differs from the page's:\n{cli_export.stdout}\n{exported}")
    backed = cli("backup", f"{out}/cli-backup.bin")
    if backed.returncode != 0 or open(f"{out}/cli-backup.bin", "rb").read() != backup:
        fail(f"impact-cfg backup differs from the page's: {backed.stderr}")
    page.close()

    # ---- (b) the Web Serial code path ----
    serial = Page(open(stand_in).read())
    serial.click("#connect-serial")
    serial.wait_log("read the configuration (21 bytes)")
    opened = serial.js("window.serialStandIn.opened")
    if opened.get("baudRate") != 38400:
        fail(f"the port was opened with {opened}")
    # A request lost on the line: the page waits out the device's buffer and sends it again.
    serial.js("window.serialStandIn.dropRequests = 1")
    serial.click("#read")
    serial.wait_log("retry 1 of 2 after no response within 1000 ms (first ")
    wait_until("the read after its retry",
               lambda: serial.log().count("read the configuration (21 bytes)") == 2)
    drive_line(serial, "leds", 1, "led7 low")
    # The device lost before the second write request of a restore.
    changed = bytearray(backup)
    changed[3] = 40
    changed[0x300] ^= 0x55
    serial.js("window.serialStandIn.cutBeforeWrite = 2")
    serial.give_file("#restore-file", "restore2.bin", changed, "connection lost")
    serial.wait_log("stopped: 1 byte of 2 confirmed by the device (0x003..0x003), "
                    "1 byte not confirmed")
    serial.screenshot("device-lost.png")
    serial.close()

    # The simulator itself gone: the bridge says so and lets the page go.
    last = Page()
    last.click("#connect-bridge")
    last.wait_log("read the configuration (21 bytes)")
    sim_proc.terminate()
    sim_proc.wait(10)
    last.wait_log("connection lost: the port " + dev + " went away")
    last.close()

    if console:
        fail("console messages:\n" + "\n".join(json.dumps(c)[:300] for c in console))
    print(f"page at {url}: every step passed; screenshots in {out}")
finally:
    for proc in (browser, serve_proc, sim_proc):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
    shutil.rmtree(f"{out}/profile", ignore_errors=True)
