#!/usr/bin/env python3
"""The exporter's web view in a real browser: Debian's chromium, headless, driven through its
DevTools protocol over a pipe (standard library only), against zxmgm-exporter on loopback.

usage: web_test.py --exporter PATH --console PATH --source DIR [--daemon PATH] GROUP
       web_test.py --exporter PATH --console PATH --source DIR screenshot --out FILE.png

GROUP: http | dom | living | hostile | findings. Exits 77 (skipped) when chromium is not installed (the
http group needs no browser), 1 on any failure. screenshot writes the page at a fixed clock.
"""
import argparse
import base64
import fcntl
import json
import os
import pathlib
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # the shared module leaves no cache in the source tree
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from e2e import Exporter, check, clean_env, finish, wait_file, wait_for  # noqa: E402

SKIP = 77
EXPORTER = CONSOLE = DAEMON = ""
SOURCE = TMP = pathlib.Path()


def start_exporter(host, clock, args=()):
    """zxmgm-exporter on a port of 127.0.0.1 it chose, with host and clock; bodies as bytes."""
    return Exporter(host, args, clock=clock, raw=True)


class Browser:
    """Headless chromium with one page, driven over --remote-debugging-pipe: JSON messages,
    each ended by a NUL byte, commands on the browser's fd 3 and answers on its fd 4."""

    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix="chromium-", dir=TMP)
        to_browser = os.pipe()
        from_browser = os.pipe()
        args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--no-default-browser-check", "--disable-extensions", "--mute-audio",
                "--hide-scrollbars", f"--user-data-dir={self.profile}", "--remote-debugging-pipe",
                "--window-size=1400,1000"]
        # Chromium's sandbox refuses to run as root; anyone else keeps it.
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        # Above 4, so that putting them on 3 and 4 does not close one of them, and below 10,
        # the most the shell takes in a redirection.
        r, w = (fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 5) for fd in (to_browser[0], from_browser[1]))
        if w > 9:
            raise RuntimeError("no file descriptor below 10 for the browser's pipes")
        os.close(to_browser[0])
        os.close(from_browser[1])
        # The shell puts the two pipe ends where chromium looks for them.
        self.proc = subprocess.Popen(
            ["sh", "-c", f'exec "$0" "$@" 3<&{r} 4>&{w} {r}<&- {w}>&-', shutil.which("chromium"),
             *args, "about:blank"],
            pass_fds=(r, w), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(r)
        os.close(w)
        self.out = os.fdopen(to_browser[1], "wb", buffering=0)
        self.inp = os.fdopen(from_browser[0], "rb", buffering=0)
        self.next_id = 0
        self.answers = {}
        self.events = queue.Queue()
        self.cond = threading.Condition()
        self.errors = []  # JavaScript exceptions, console errors, log entries of level error
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget",
                                 {"targetId": target, "flatten": True})["sessionId"]
        self.requests = []  # every URL the page asked for
        for method in ("Runtime.enable", "Log.enable", "Page.enable", "Network.enable"):
            self.call(method, session=True)
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": 1400, "height": 1000, "deviceScaleFactor": 1, "mobile": False},
                  session=True)

    def _read(self):
        buffer = b""
        while True:
            chunk = self.inp.read(65536)
            if not chunk:
                with self.cond:
                    self.answers[None] = "closed"
                    self.cond.notify_all()
                return
            buffer += chunk
            while b"\0" in buffer:
                message, buffer = buffer.split(b"\0", 1)
                m = json.loads(message)
                if "id" in m:
                    with self.cond:
                        self.answers[m["id"]] = m
                        self.cond.notify_all()
                else:
                    self._event(m)

    def _event(self, m):
        method, p = m.get("method"), m.get("params", {})
        if method == "Runtime.exceptionThrown":
            self.errors.append("exception: " + json.dumps(p["exceptionDetails"])[:2000])
        elif method == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert", "warning"):
            self.errors.append(f"console.{p['type']}: " + json.dumps(p.get("args"))[:2000])
        elif method == "Log.entryAdded" and p["entry"].get("level") in ("error", "warning"):
            self.errors.append("log: " + p["entry"].get("text", "") + " " + p["entry"].get("url", ""))
        elif method == "Network.requestWillBeSent":
            self.requests.append(p["request"]["url"])
        self.events.put(m)

    def call(self, method, params=None, session=False, timeout=30):
        self.next_id += 1
        ident = self.next_id
        message = {"id": ident, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = self.session
        self.out.write(json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        with self.cond:
            while ident not in self.answers:
                if None in self.answers or not self.cond.wait(deadline - time.monotonic()):
                    raise RuntimeError(f"{method}: no answer from chromium")
            answer = self.answers.pop(ident)
        if "error" in answer:
            raise RuntimeError(f"{method}: {answer['error']}")
        return answer["result"]

    def eval(self, expression):
        """The value of a JavaScript expression in the page (promises awaited)."""
        r = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                           "awaitPromise": True}, session=True)
        if "exceptionDetails" in r:
            raise RuntimeError(f"{expression}: {r['exceptionDetails']}")
        return r["result"].get("value")

    def open(self, url):
        self.call("Page.navigate", {"url": url}, session=True)
        wait_for(f"{url} loads", lambda: self.eval("document.readyState") == "complete")

    def key(self, key, code=None, text=None):
        base = {"key": key, "code": code or key}
        if text:
            base["text"] = text
        self.call("Input.dispatchKeyEvent", {"type": "keyDown", **base}, session=True)
        self.call("Input.dispatchKeyEvent", {"type": "keyUp", **base}, session=True)

    def screenshot(self):
        return base64.b64decode(self.call("Page.captureScreenshot", {"format": "png"},
                                          session=True)["data"])

    def close(self):
        try:
            self.call("Browser.close", timeout=10)
        except RuntimeError:
            pass
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.close()
        shutil.rmtree(self.profile, ignore_errors=True)


def console(host, clock, *args):
    p = subprocess.run([CONSOLE, "--host", str(host), "--json", *args], capture_output=True,
                       text=True, timeout=60, env=clean_env({"ZXMGM_SIM_CLOCK": clock}))
    if p.returncode != 0:
        raise RuntimeError(f"zxmgm {args}: {p.stderr}")
    return json.loads(p.stdout)


# What the page shows, read from its DOM.
ROWS_JS = """[...document.querySelectorAll('#circuit-rows tr[data-key]')].map(tr => ({
  key: tr.dataset.key, state: tr.querySelector('.c-state').textContent,
  cir: tr.querySelector('.c-cir').textContent,
  frames: tr.querySelector('.c-frames .total').textContent,
  bytes: tr.querySelector('.c-bytes .total').textContent,
  congestion: tr.querySelector('.c-congestion .total').textContent,
  sparks: tr.querySelectorAll('svg.spark').length}))"""
TREE_JS = """[...document.querySelectorAll('#tree > li')].map(li => ({
  card: li.querySelector('button').firstChild.textContent,
  ports: [...li.querySelectorAll(':scope li button')].map(b => b.firstChild.textContent)}))"""
TRACES_JS = """[...document.querySelectorAll('#trace-rows tr')].map(tr =>
  [...tr.children].map(td => td.textContent))"""


def set_select(browser, ident, value):
    browser.eval(f"(() => {{ const s = document.getElementById('{ident}'); s.value = '{value}';"
                 " s.dispatchEvent(new Event('change')); })()")


def updates(browser):
    return int(browser.eval("document.body.dataset.updates || 0"))


def settle(browser):
    """Waits for the page to draw one answer that was asked after now."""
    seen = updates(browser)
    wait_for("page updates", lambda: updates(browser) >= seen + 2, timeout=30)


def numbers(text):
    return [int(x.replace(",", "")) for x in text.split(" / ")]


# --- http: the view's answers, without a browser ---------------------------------------------

def group_http():
    exporter = start_exporter(SOURCE / "sim" / "hosts" / "large.json", "100")
    try:
        for path, kind in (("/", "text/html"), ("/view.js", "text/javascript"),
                           ("/view.css", "text/css"), ("/icon.svg", "image/svg+xml"),
                           ("/api/state", "application/json"), ("/api/health", "application/json")):
            status, headers, body = exporter.get(path)
            check(f"{path}: 200", status == 200, status)
            check(f"{path}: type", headers.get("content-type", "").startswith(kind), headers)
            csp = headers.get("content-security-policy", "")
            check(f"{path}: policy", "script-src 'self'" in csp and "default-src 'none'" in csp
                  and "unsafe-inline" not in csp, csp)
            check(f"{path}: nosniff", headers.get("x-content-type-options") == "nosniff", headers)
            status, head_headers, head_body = exporter.get(path, "HEAD")
            check(f"{path}: HEAD", status == 200 and head_body == b""
                  and head_headers.get("content-type") == headers.get("content-type"), status)
        _, _, page = exporter.get("/")
        scripts = re.findall(rb"<script([^>]*)>(.*?)</script>", page, re.S)
        check("the page's one script is a file of its own",
              scripts == [(b' src="/view.js" defer', b"")], scripts)
        check("no inline handler", re.search(rb"<[^>]*\son[a-z]+=", page) is None)
        for path, method, want in (("/api/state", "POST", 405), ("/api/state", "DELETE", 405),
                                   ("/api/nothing", "GET", 404), ("/api/state?card=x", "GET", 400),
                                   ("/api/state?limit=501", "GET", 400),
                                   ("/api/state?what=%3Cb%3E", "GET", 400)):
            status, headers, body = exporter.get(path, method)
            check(f"{method} {path}: {want}", status == want, f"{status} {body[:200]!r}")
            if path.startswith("/api/") and method == "GET":
                check(f"{path}: error is JSON and does not echo the query",
                      "error" in json.loads(body) and b"<b>" not in body, body)
        # The request bounds of /metrics hold for the API: an oversized head is refused.
        status, _, _ = exporter.get("/api/state", headers={"X-Big": "a" * 20000})
        check("oversized head: 431", status == 431, status)

        doc = json.loads(exporter.get("/api/state?limit=500&sort=card")[2])
        tree = console(SOURCE / "sim" / "hosts" / "large.json", "100", "tree")
        want = [(c["card"], p["port"], d["dlci"], d["status_name"]) for c in tree["cards"]
                for p in c["ports"] for d in p.get("circuits", [])]
        got = [(c["card"], c["port"], c["dlci"], c["state"]) for c in doc["circuits"]["items"]]
        check("API circuits are the console's", got == want, f"{got[:5]} vs {want[:5]}")
        check("API health", doc["health"]["up"] and doc["health"]["last_error"] == "", doc["health"])
        # Each port's circuits counted by state, as the console's sweep lists them.
        counted = {(c["card"], p["port"]): {k: p["circuits"][k] for k in ("active", "inactive")}
                   for c in doc["cards"] for p in c["port_list"]}
        listed = {key: {s: sum(1 for d in want if d[:2] == key and d[3] == s)
                        for s in ("active", "inactive")} for key in counted}
        check("per-port counts are the sweep's", counted == listed
              and any(v["active"] and v["inactive"] for v in listed.values()),
              f"{counted} vs {listed}")
        page = json.loads(exporter.get("/api/state?card=1&port=2&state=inactive&offset=2&limit=3&sort=card")[2])
        inactive = [d for d in want if d[0] == 1 and d[1] == 2 and d[3] == "inactive"]
        check("filter and page", page["circuits"]["matching"] == len(inactive)
              and [(c["card"], c["port"], c["dlci"], c["state"]) for c in page["circuits"]["items"]]
              == inactive[2:5], page["circuits"])
        one = json.loads(exporter.get(f"/api/state?dlci={want[0][2]}")[2])["circuits"]["items"]
        check("DLCI search", [c["dlci"] for c in one] == [d[2] for d in want if d[2] == want[0][2]],
              one)
        status, _, body = exporter.get("/api/health")
        check("health answers", json.loads(body)["up"] is True, body)
    finally:
        exporter.stop()

    stale_answer()

    # No agent: the view says so, with the reason.
    exporter = start_exporter(None, "100", ["--agent", f"unix:{TMP}/no-daemon.sock"])
    try:
        doc = json.loads(exporter.get("/api/state")[2])
        check("no agent: down", doc["health"]["up"] is False and doc["cards"] == []
              and doc["circuits"]["items"] == [], doc)
        check("no agent: the reason", doc["health"]["last_error"].startswith("discovery: code 1: "),
              doc["health"])
        check("no agent: the change is listed", [e["text"] for e in doc["events"]]
              == ["the agent does not answer: discovery failed"], doc["events"])
    finally:
        exporter.stop()


def stale_answer():
    """An agent that stops answering mid-collection: the view answers within the scrape timeout
    with the figures it has, and says how old they are once they are no longer fresh."""
    if not DAEMON:
        print("note: no zxagentd: the stale answer is not checked")
        return
    sock = TMP / "run" / "agent.sock"
    sock.parent.mkdir(exist_ok=True)
    log = open(TMP / "daemon.log", "w")
    daemon = subprocess.Popen([DAEMON, "--foreground", "--socket", str(sock), "--host",
                               str(SOURCE / "sim" / "hosts" / "healthy.json")],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log,
                              env=clean_env())
    exporter = None
    try:
        if not check("the daemon starts", wait_file(sock, process=daemon)):
            return
        # The transport waits longer for the stopped daemon than the test looks.
        exporter = Exporter(args=["--agent", f"unix:{sock}", "--scrape-timeout", "0.2"],
                            env={"ZXMGM_AGENT_TIMEOUT": "120"}, raw=True)
        doc = json.loads(exporter.get("/api/state")[2])
        check("fresh while the agent answers", doc["health"]["fresh"] is True
              and doc["health"]["age"] < 3, doc["health"])
        collections = doc["health"]["collections"]
        daemon.send_signal(signal.SIGSTOP)
        answers = []

        def stale():
            answers.append(json.loads(exporter.get("/api/state")[2]))
            return answers[-1]["health"]["fresh"] is False
        if wait_for("an answer that is no longer fresh", stale, timeout=60, every=0.5):
            h = answers[-1]["health"]
            check("it says its age", h["age"] > 3, h)
            check("the figures are the last collection's", h["collections"] == collections
                  and answers[-1]["circuits"]["total"] == doc["circuits"]["total"], h)
            check("every answer before was fresh or said its age",
                  all(a["health"]["fresh"] == (a["health"]["age"] <= 3) for a in answers), answers)
    finally:
        daemon.send_signal(signal.SIGCONT)
        if exporter:
            exporter.stop()
        daemon.terminate()
        daemon.wait()
        log.close()


# --- dom: the page shows what the console shows at a fixed clock ------------------------------

def group_dom(browser):
    host, clock = SOURCE / "sim" / "hosts" / "large.json", "100"
    tree = console(host, clock, "tree")
    traces = console(host, clock, "trace", "list")["traces"]
    exporter = start_exporter(host, clock, ["--name", "edge-7"])
    try:
        browser.open(exporter.url + "/?refresh=0.5")
        wait_for("first update", lambda: updates(browser) >= 1)
        check("the host's name in the title", browser.eval("document.title")
              == "edge-7 \u00B7 zxmgm exporter" and browser.eval(
                  "document.getElementById('title').textContent") == "zxmgm exporter \u00B7 edge-7",
              browser.eval("document.title"))
        want = [(c["card"], p["port"], d["dlci"]) for c in tree["cards"] for p in c["ports"]
                for d in p.get("circuits", [])]
        check("a host that needs paging", len(want) > 50, len(want))
        rows = browser.eval(ROWS_JS)
        check("first page", len(rows) == 50, len(rows))
        check("pager", browser.eval("document.getElementById('page-info').textContent")
              == f"1\u201350 of {len(want)} circuits", browser.eval("document.getElementById('page-info').textContent"))
        set_select(browser, "f-limit", "200")
        wait_for("all circuits on one page", lambda: len(browser.eval(ROWS_JS)) == len(want))
        # Problems first: circuits with a critical finding, then a warning, then those not
        # active, each in the tree's order; the findings are the API's.
        api = json.loads(exporter.get("/api/state?limit=500&sort=card")[2])
        rank = {}
        for item in api["circuits"]["items"]:
            severities = {f["severity"] for f in api["problems"]["findings"]
                          if f["subject"]["level"] == "circuit"
                          and (f["subject"]["card"], f["subject"]["port"], f["subject"]["dlci"])
                          == (item["card"], item["port"], item["dlci"])}
            rank[f"{item['card']}/{item['port']}/{item['dlci']}"] = (
                0 if "critical" in severities else 1 if severities
                else 2 if item["state"] != "active" else 3)
        tree_order = [f"{c}/{p}/{d}" for c, p, d in want]
        check("some circuits with problems", 0 < sum(r < 3 for r in rank.values()) < len(rank), rank)
        first = [r["key"] for r in browser.eval(ROWS_JS)]
        check("problems first", first == sorted(tree_order, key=lambda k: rank[k]), first[:8])
        check("the default order is not in the address",
              "sort=" not in browser.eval("location.search"), browser.eval("location.search"))
        browser.eval("document.querySelector('#circuits th[data-sort=\"card\"] button').click()")
        wait_for("sorted by card", lambda: [r["key"] for r in browser.eval(ROWS_JS)] == tree_order)
        check("sorted by card: told", browser.eval(
            "document.querySelector('#circuits th[data-sort=\"card\"]').getAttribute('aria-sort')")
            == "ascending")
        wait_for("sorted by card: in the address", lambda: "sort=card" in browser.eval("location.search"))
        rows = {r["key"]: r for r in browser.eval(ROWS_JS)}
        check("the console's circuits, in its order", list(rows) == tree_order, list(rows)[:5])
        for c in tree["cards"]:
            for p in c["ports"]:
                for d in p.get("circuits", []):
                    key = f"{c['card']}/{p['port']}/{d['dlci']}"
                    row = rows.get(key)
                    if not check(f"{key} shown", row is not None):
                        continue
                    check(f"{key} state", row["state"].endswith(" " + d["status_name"]), row)
                    s = console(host, clock, "dlci", str(c["card"]), str(p["port"]),
                                str(d["dlci"]))["statistics"]
                    check(f"{key} counters",
                          numbers(row["frames"]) == [s["frame_sent"], s["frame_recv"]]
                          and numbers(row["bytes"]) == [s["Bytes_sent"], s["Bytes_recv"]]
                          and numbers(row["congestion"]) == [s["fecn"], s["becn"]]
                          and int(row["cir"].replace(",", "")) == s["frCircuitThroughput"], (row, s))
                    check(f"{key} sparklines", row["sparks"] == 3, row)
        shown = browser.eval(TREE_JS)
        check("tree cards", [t["card"] for t in shown]
              == [f"Card {c['card']}" for c in tree["cards"]], shown)
        for t, c in zip(shown, tree["cards"]):
            kinds = [f"Port {p['port']} \u00B7 " + ("frame relay" if p["protocol"] == 1
                                                    else f"type {p['protocol']}")
                     for p in c["ports"]]
            check(f"tree card {c['card']} ports", t["ports"] == kinds, (t["ports"], kinds))
        shown_traces = browser.eval(TRACES_JS)
        check("traces", shown_traces == [[str(t["card"]), str(t["port"]), t["name"],
                                          " ".join(map(str, t["params"]))] for t in traces],
              (shown_traces, traces))
        check("health", browser.eval("document.getElementById('health').textContent")
              .startswith("\u25B2 agent up"), browser.eval("document.getElementById('health').textContent"))

        # Filters: by state, and the DLCI search reached by the keyboard.
        inactive = [(c["card"], p["port"], d["dlci"]) for c in tree["cards"] for p in c["ports"]
                    for d in p.get("circuits", []) if d["status_name"] == "inactive"]
        set_select(browser, "f-state", "inactive")
        wait_for("state filter", lambda: [r["key"] for r in browser.eval(ROWS_JS)]
                 == [f"{c}/{p}/{d}" for c, p, d in inactive])
        set_select(browser, "f-state", "")
        browser.eval("document.activeElement.blur()")
        browser.key("/", "Slash", "/")
        check("/ goes to the search box",
              browser.eval("document.activeElement.id") == "f-dlci", browser.eval("document.activeElement.id"))
        dlci = want[-1][2]
        browser.call("Input.insertText", {"text": str(dlci)}, session=True)
        wait_for("DLCI search", lambda: sorted(r["key"] for r in browser.eval(ROWS_JS))
                 == sorted(f"{c}/{p}/{d}" for c, p, d in want if d == dlci))
        # Rows are reached by Tab and moved through with the arrows.
        browser.eval("document.getElementById('f-dlci').value = '';"
                     "document.getElementById('f-dlci').dispatchEvent(new Event('input'))")
        wait_for("search cleared", lambda: len(browser.eval(ROWS_JS)) == len(want))
        browser.eval("document.querySelector('#circuit-rows tr[tabindex=\"0\"]').focus()")
        browser.key("ArrowDown")
        browser.key("ArrowDown")
        check("arrows move between rows", browser.eval("document.activeElement.dataset.key")
              == f"{want[2][0]}/{want[2][1]}/{want[2][2]}", browser.eval("document.activeElement.dataset.key"))
        settle(browser)
        check("the row keeps the focus across updates",
              browser.eval("document.activeElement.dataset.key")
              == f"{want[2][0]}/{want[2][1]}/{want[2][2]}", browser.eval("document.activeElement.tagName"))
        # A card chosen in the tree.
        browser.eval("document.querySelector('#tree > li[data-card=\"2\"] > button').click()")
        wait_for("tree chooses a card", lambda: {r["key"].split("/")[0]
                                                 for r in browser.eval(ROWS_JS)} == {"2"})
        # A view linked by its address: the filters and order it names.
        browser.open(exporter.url + "/?refresh=0.5&card=1&state=inactive&sort=dlci&order=desc")
        linked = sorted(((c, p, d) for c, p, d in inactive if c == 1), key=lambda x: -x[2])
        wait_for("a linked view", lambda: [r["key"] for r in browser.eval(ROWS_JS)]
                 == [f"{c}/{p}/{d}" for c, p, d in linked])
        check("a linked view's filters", browser.eval(
            "[document.getElementById('f-card').value, document.getElementById('f-state').value]")
            == ["1", "inactive"], browser.eval("document.getElementById('f-card').value"))
        check("no JavaScript error", not browser.errors, browser.errors)
        # Offline: the page asked for nothing but the exporter's own.
        asked = {u.split("?")[0] for u in browser.requests if u != "about:blank"}
        check("nothing from elsewhere", asked == {exporter.url + p for p in
                                                  ("/", "/view.css", "/view.js", "/icon.svg",
                                                   "/api/state")}, asked)
        # The exporter stops answering: the page greys its figures and keeps the time of the
        # last collection.
        collected = browser.eval("document.getElementById('collected').textContent")
        last = re.search(r"last collection (\d\d:\d\d:\d\d)", collected)
        exporter.stop()
        wait_for("greyed when the exporter is gone",
                 lambda: browser.eval("document.body.classList.contains('stale')"))
        shown = browser.eval("document.getElementById('collected').textContent")
        check("the last collection's time stays", last and f"last collection {last.group(1)}" in shown
              and browser.eval("getComputedStyle(document.querySelector('main')).filter")
              == "grayscale(1)", (collected, shown))
        check("the figures stay", len(browser.eval(ROWS_JS)) > 0)
        browser.errors.clear()  # the failed requests are the browser's log lines
    finally:
        exporter.stop()


# --- living: a circuit that goes inactive shows within one update ------------------------------

# Each update the page draws is noted by the page itself, as it draws it: a sampling from here
# could miss an update on a busy machine, or read the page before its first one.
NOTE_UPDATES_JS = """window.__drawn = [];
new MutationObserver(() => {
  const tr = document.querySelector('#circuit-rows tr[data-key="%s"]');
  window.__drawn.push([Number(document.body.dataset.updates), Number(document.body.dataset.collection),
                       tr ? tr.dataset.state : null]);
}).observe(document, {subtree: true, attributes: true, attributeFilter: ['data-updates']});"""


def drawn(browser):
    """[updates, collection, state of the noted circuit] of every update drawn so far."""
    return browser.eval("window.__drawn || []")


def group_living(browser):
    host = SOURCE / "sim" / "hosts" / "living.json"
    # Every read moves the clock 0.2 s, a collection some 2.5 s (the view collects at most once
    # a second); circuit 16 goes inactive at 30 s, so that a few collections see it active
    # first, and card 2 goes at 60 s, some 15 s of wall time in.
    exporter = start_exporter(host, "24+0.2")
    try:
        browser.call("Page.addScriptToEvaluateOnNewDocument", {"source": NOTE_UPDATES_JS % "1/1/16"},
                     session=True)
        browser.open(exporter.url + "/?refresh=0.5")
        seen = []

        def first_inactive():
            seen[:] = drawn(browser)
            return next((s for s in seen if s[2] == "inactive"), None)
        inactive = wait_for("circuit 16 goes inactive", first_inactive, timeout=60, every=0.05)
        check("circuit 16 was active first", any(s[2] == "active" for s in seen), seen[:5])
        events = browser.eval("""[...document.querySelectorAll('#events li[data-kind="state"]')]
          .map(li => [Number(li.dataset.collection), li.textContent])""")
        change = [e for e in events if "DLCI 16" in e[1] and "active \u2192 inactive" in e[1]]
        if check("the change is listed", len(change) == 1, events) and inactive:
            # The page drew the collection that saw the change with the circuit inactive: it
            # shows the change in the update that brings it, not one later.
            check("within one update", inactive[1] == change[0][0],
                  f"drawn at collection {inactive[1]}, changed at {change[0][0]}")
            before = [s for s in seen if 0 < s[1] < change[0][0]]
            check("active before the change", before and all(s[2] == "active" for s in before), seen)
        # Card 2 is gone from 60 s to 75 s: the tree says so, and the changes list.
        gone = wait_for("card 2 gone", lambda: browser.eval(
            "(document.querySelector('#tree > li[data-card=\"2\"] .state-gone') || {}).textContent"),
            timeout=90)
        check("gone is told by text", gone == "\u2716 gone", gone)
        check("gone is listed", browser.eval("[...document.querySelectorAll('#events li')]"
                                             ".some(li => li.textContent.includes('card 2 is gone'))"))
        check("no JavaScript error", not browser.errors, browser.errors)
    finally:
        exporter.stop()


# --- findings: the doctor's table of hosts, through the page's Problems panel ------------------

PROBLEMS_JS = """[...document.querySelectorAll('#problem-rows tr')].map(tr =>
  tr.dataset.rule + ' ' + tr.dataset.subject)"""


def group_findings(browser):
    sys.path.insert(0, str(SOURCE / "tests" / "health"))
    from doctor_test import CASES, OK, WARNING, CRITICAL, UNKNOWN  # noqa: E402
    status_names = {OK: "OK", WARNING: "WARNING", CRITICAL: "CRITICAL", UNKNOWN: "UNKNOWN"}
    for name, findings, status in CASES:
        host = SOURCE / name if "/" in name else SOURCE / "tests" / "health" / "hosts" / name
        # Every read moves the agent's clock a tenth of a second: the hosts' events at 2 s come
        # after the first few collections, as between the doctor's two sweeps.
        exporter = start_exporter(host, "0+0.1")
        try:
            browser.open(exporter.url + "/?refresh=0.5")
            shown = []

            def matches():
                shown[:] = [browser.eval(PROBLEMS_JS),
                            browser.eval("document.getElementById('problems-summary').textContent")]
                # Until the two-sweep rules have a sweep to compare with, they are said to wait.
                waiting = browser.eval("document.getElementById('problems-note').textContent")
                # Before its first answer the page shows no findings either: wait for one.
                answered = not shown[1].startswith("Waiting for the first")
                return answered and shown[0] == findings and (
                    status == UNKNOWN or "Not checked" not in waiting)
            if not wait_for(f"{name}: the page shows {findings}", matches, timeout=60, every=0.1):
                check(name, False, f"shown {shown}")
                continue
            summary = shown[1]
            check(f"{name}: status", summary.startswith("\u25B2 no problems") if status == OK
                  else summary.startswith(status_names[status] + ":"), summary)
            doc = json.loads(exporter.get("/api/state")[2])
            check(f"{name}: the API's status", doc["problems"]["status"] == status_names[status],
                  doc["problems"]["status"])
            # A circuit above its CIR shows a use of its CIR above 100%, marked (its line's is
            # not: the host's line is 2 Mbit/s).
            for f in findings:
                if f.startswith("above_cir "):
                    key = "/".join(re.findall(r"\d+", f))
                    wait_for(f"{name}: over its CIR in the Use column", lambda: browser.eval(
                        f"[...document.querySelectorAll('#circuit-rows tr[data-key=\"{key}\"] .c-use .use')]"
                        ".map(e => e.classList.contains('over'))") == [True, False])
            check(f"{name}: no JavaScript error", not browser.errors, browser.errors)
        finally:
            exporter.stop()


# --- hostile: names from the agent stay text ----------------------------------------------------

HOSTILE = ('<script>window.__owned = 1</script><img src=x onerror="window.__owned = 2">'
           '&amp;"\'</td>')


def group_hostile(browser):
    host = TMP / "hostile.json"
    host.write_text(json.dumps({
        "cards": [{"card": 1, "ports": [{"port": 1, "protocol": 1, "dlcis": [{"dlci": 16}]}]}],
        "traces": [{"card": 1, "port": 1, "name": HOSTILE},
                   {"card": 1, "port": 1, "name": "caf\u00e9 \u2603"}]}))
    exporter = start_exporter(host, "100")
    try:
        doc = json.loads(exporter.get("/api/state")[2])
        check("API gives the name as it is", [t["name"] for t in doc["traces"]]
              == [HOSTILE, "caf\u00e9 \u2603"], doc["traces"])
        browser.open(exporter.url + "/?refresh=0.5")
        wait_for("traces shown", lambda: len(browser.eval(TRACES_JS)) == 2)
        settle(browser)
        names = browser.eval("[...document.querySelectorAll('#trace-rows .t-name')].map(td => td.textContent)")
        check("hostile name shown as text", names == [HOSTILE, "caf\u00e9 \u2603"], names)
        check("no element from the name",
              browser.eval("document.querySelectorAll('#trace-rows script, #trace-rows img').length") == 0)
        check("no script from the name ran", browser.eval("window.__owned === undefined"))
        check("no JavaScript error", not browser.errors, browser.errors)
    finally:
        exporter.stop()


def screenshot(browser, out):
    exporter = start_exporter(SOURCE / "sim" / "hosts" / "living.json", "27+0.05",
                              ["--name", "edge-7"])
    try:
        browser.open(exporter.url + "/?refresh=0.5")
        wait_for("rates for the sparklines", lambda: updates(browser) >= 40, timeout=120)
        # The page as high as its content, not the window.
        height = browser.eval("Math.ceil(document.documentElement.getBoundingClientRect().height)")
        browser.call("Emulation.setDeviceMetricsOverride",
                     {"width": 1400, "height": height, "deviceScaleFactor": 1, "mobile": False},
                     session=True)
        pathlib.Path(out).write_bytes(browser.screenshot())
        check("no JavaScript error", not browser.errors, browser.errors)
    finally:
        exporter.stop()


def main():
    global EXPORTER, CONSOLE, SOURCE, TMP, DAEMON
    parser = argparse.ArgumentParser()
    parser.add_argument("--exporter", required=True)
    parser.add_argument("--console", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--out")
    parser.add_argument("--daemon", default="")
    parser.add_argument("group", choices=["http", "dom", "living", "hostile", "findings",
                                          "screenshot"])
    a = parser.parse_args()
    EXPORTER, CONSOLE, SOURCE, DAEMON = a.exporter, a.console, pathlib.Path(a.source), a.daemon
    Exporter.program = EXPORTER
    with tempfile.TemporaryDirectory(prefix="zxmgm-web-") as tmp:
        TMP = pathlib.Path(tmp)
        if a.group == "http":
            group_http()
        else:
            if shutil.which("chromium") is None:
                print("SKIP: chromium is not installed (Debian package chromium)")
                return SKIP
            browser = Browser()
            try:
                if a.group == "screenshot":
                    screenshot(browser, a.out or "web-view.png")
                else:
                    globals()["group_" + a.group](browser)
            finally:
                browser.close()
    return finish()


if __name__ == "__main__":
    sys.exit(main())
