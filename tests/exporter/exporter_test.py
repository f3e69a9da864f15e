#!/usr/bin/env python3
"""End-to-end tests of zxmgm-exporter: the program on real sockets on loopback, promtool on its
output, a real Prometheus server scraping three exporters.

usage: exporter_test.py --exporter PATH --source DIR GROUP

GROUP: program | metrics | http | prometheus | rules | daemon. Exits 77 (skipped) when a group's
Prometheus tool is not installed, 1 on any failure.
"""
import argparse
import concurrent.futures
import http.client
import json
import os
import pathlib
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

SKIP = 77
EXPORTER = ""
DAEMON = ""
CONSOLE = ""
SOURCE = pathlib.Path()
TMP = pathlib.Path()
failures = []


def check(name, condition, detail=""):
    if not condition:
        failures.append(f"{name}: {detail}")
        print(f"FAIL {name}: {detail}", flush=True)
    return condition


def clean_env(extra=None):
    env = {k: v for k, v in os.environ.items()
           if k not in ("ZXMGM_HOST", "ZXMGM_AGENT", "ZXMGM_SIM_CLOCK")}
    env.update(extra or {})
    return env


class Exporter:
    """One zxmgm-exporter on a free port of 127.0.0.1; its standard error is collected."""

    def __init__(self, host=None, args=(), env=None, listen="127.0.0.1:0"):
        command = [EXPORTER, "--listen", listen] + (["--host", str(host)] if host else [])
        command += list(args)
        self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True, env=clean_env(env))
        self.lines = queue.Queue()
        self.log = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.port = None
        deadline = time.monotonic() + 10
        while self.port is None and time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)$", line)
            if m:
                self.port = int(m.group(1))
        if self.port is None:
            self.proc.kill()
            raise RuntimeError(f"exporter did not start: {self.log}")
        self.address = f"127.0.0.1:{self.port}"

    def _read(self):
        for line in self.proc.stderr:
            line = line.rstrip("\n")
            self.log.append(line)
            self.lines.put(line)

    def wait_log(self, text, timeout=5):
        """Lines of the log that hold text, once there is one (the log is read as it comes)."""
        deadline = time.monotonic() + timeout
        while True:
            found = [line for line in self.log if text in line]
            if found or time.monotonic() > deadline:
                return found
            time.sleep(0.05)

    def get(self, path="/metrics", method="GET", timeout=10):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path)
            r = conn.getresponse()
            return r.status, dict(r.getheaders()), r.read().decode()
        finally:
            conn.close()

    def stop(self, name="stop"):
        """SIGTERM: the exporter stops cleanly, exit code 0."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        self.reader.join(timeout=5)  # the whole log
        check(name, rc == 0, f"exit code {rc} after SIGTERM; stderr {self.log}")
        return rc


def run(args, env=None, stdout=subprocess.PIPE):
    return subprocess.run([EXPORTER] + list(args), stdin=subprocess.DEVNULL, stdout=stdout,
                          stderr=subprocess.PIPE, text=True, env=clean_env(env), timeout=60)


def first(values):
    """The first value of a {labels: value} dict, or -1 when it is empty."""
    return next(iter(values.values()), -1)


def series(text, name):
    """{labels text: value} of the samples of one metric in an exposition."""
    out = {}
    for line in text.splitlines():
        if line.startswith(name + "{") or line.startswith(name + " "):
            key, value = line.rsplit(" ", 1)
            out[key[len(name):]] = float(value)
    return out


# --- program ---------------------------------------------------------------------------------

def group_program():
    p = run(["--help"])
    check("help", p.returncode == 0 and p.stderr == "", f"rc {p.returncode} stderr {p.stderr!r}")
    for option in ("--listen", "--agent", "--host", "--scrape-timeout", "--version", "--help"):
        check("help lists " + option, option in p.stdout, p.stdout)
    with open("/dev/full", "w") as full:
        p = run(["--help"], stdout=full)
    check("help to a full stdout fails", p.returncode == 1, f"rc {p.returncode}")
    p = run(["--version"])
    check("version", p.returncode == 0 and re.fullmatch(r"zxmgm-exporter \d+\.\d+\.\d+\n", p.stdout),
          f"rc {p.returncode} {p.stdout!r}")

    for args in (["--bogus"], ["--listen", "nowhere"], ["--listen", "127.0.0.1:70000"],
                 ["--scrape-timeout", "0"], ["--scrape-timeout", "x"], ["--agent", "carrier-pigeon"]):
        p = run(args)
        check(f"usage {args}", p.returncode == 2 and p.stderr.count("\n") == 1
              and p.stderr.startswith("zxmgm-exporter: "), f"rc {p.returncode} {p.stderr!r}")

    bad = TMP / "bad.json"
    bad.write_text('{"cards": [{"card": 1, "ports": [{"port": 1}]}]}')
    for args, env in ((["--host", str(bad)], None), ([], {"ZXMGM_HOST": str(bad)})):
        p = run(args + ["--listen", "127.0.0.1:0"], env=env)
        check(f"refused host {args or env}", p.returncode == 3 and p.stderr.count("\n") == 1
              and "host description refused" in p.stderr and "bad.json" in p.stderr,
              f"rc {p.returncode} {p.stderr!r}")

    first = Exporter()
    try:
        p = run(["--listen", first.address])
        check("port taken", p.returncode == 1 and p.stderr.count("\n") == 1
              and f"cannot listen on {first.address}" in p.stderr and "in use" in p.stderr,
              f"rc {p.returncode} {p.stderr!r}")
        status, _, _ = first.get("/-/healthy")
        check("first keeps serving", status == 200, status)
    finally:
        first.stop()
    check("logs a line per event", any("stopping on signal 15" in l for l in first.log)
          and first.log[-1].endswith("stopped"), first.log)


# --- metrics ---------------------------------------------------------------------------------

def group_metrics():
    if shutil.which("promtool") is None:
        print("SKIP: promtool is not installed (Debian package prometheus)")
        return SKIP
    hosts = sorted((SOURCE / "sim" / "hosts").glob("*.json"))
    check("example hosts", len(hosts) >= 3, hosts)
    for host in [None] + hosts:
        name = host.name if host else "built-in host"
        exporter = Exporter(host)
        try:
            status, headers, text = exporter.get()
            check(f"{name}: status", status == 200, status)
            check(f"{name}: content type",
                  headers.get("Content-Type", "").startswith("text/plain; version=0.0.4"), headers)
            p = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                               text=True, timeout=60)
            check(f"{name}: promtool check metrics", p.returncode == 0 and p.stdout + p.stderr == "",
                  f"rc {p.returncode}: {p.stdout}{p.stderr}")
            up = series(text, "zxmgm_up")
            if name == "faults.json":
                # The agent misbehaves on purpose; whatever it does is counted, never hung.
                check(f"{name}: answered", "zxmgm_scrape_timeout 0" in text, text[:400])
            else:
                check(f"{name}: up", up == {"": 1.0}, up)
                check(f"{name}: circuits", len(series(text, "zxmgm_circuit_state")) > 0, "none")
            # HEAD has the headers and no body.
            status, headers, body = exporter.get(method="HEAD")
            check(f"{name}: HEAD", status == 200 and body == "", (status, body[:80]))
        finally:
            exporter.stop(f"{name}: stop")

    exporter = Exporter()
    try:
        status, headers, body = exporter.get("/")
        check("landing page", status == 200 and 'href="/metrics"' in body
              and headers.get("Content-Type", "").startswith("text/html"), (status, body))
        status, _, body = exporter.get("/-/healthy")
        check("healthy", status == 200, status)
    finally:
        exporter.stop()


# --- http ------------------------------------------------------------------------------------

def raw_exchange(port, payload, timeout):
    """Sends payload and reads until the server answers or closes; (first line, seconds)."""
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        try:
            s.sendall(payload)
        except (BrokenPipeError, ConnectionResetError):
            pass
        data = b""
        try:
            while b"\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        except ConnectionResetError:
            pass
        return data.split(b"\r\n", 1)[0].decode(errors="replace"), time.monotonic() - start
    finally:
        s.close()


def group_http():
    exporter = Exporter(args=["--scrape-timeout", "2"])
    port = exporter.port
    try:
        for path, method, want in (("/nope", "GET", 404), ("/metrics/x", "GET", 404),
                                   ("/metrics", "POST", 405), ("/", "PUT", 405),
                                   ("/-/healthy", "DELETE", 405)):
            status, headers, _ = exporter.get(path, method)
            check(f"{method} {path}", status == want, status)
            if want == 405:
                check(f"{method} {path} Allow", headers.get("Allow") == "GET, HEAD", headers)

        # A 1 MB header: refused, quickly; a head that never ends is refused without being
        # buffered; a peer that trickles its head is cut off when the head's time is up.
        big = b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n"
        line, seconds = raw_exchange(port, big, 15)
        check("1 MB header", line.startswith("HTTP/1.1 431") and seconds < 5,
              f"{line!r} after {seconds:.1f} s")
        endless = b"GET /metrics HTTP/1.1\r\nX-Endless: " + b"a" * (64 << 20)
        line, seconds = raw_exchange(port, endless, 15)
        check("64 MB header line", line.startswith("HTTP/1.1 431") and seconds < 10,
              f"{line!r} after {seconds:.1f} s")
        status = pathlib.Path(f"/proc/{exporter.proc.pid}/status").read_text()
        peak = int(re.search(r"VmHWM:\s+(\d+) kB", status).group(1))
        check("64 MB header line not buffered", peak < 48 * 1024, f"peak resident {peak} kB")
        trickle = socket.create_connection(("127.0.0.1", port), timeout=15)
        trickle.sendall(b"GET /metrics HTTP/1.1\r\nX-Slow: ")
        start = time.monotonic()
        closed = False
        while time.monotonic() - start < 12:
            try:
                trickle.sendall(b"a")
            except (BrokenPipeError, ConnectionResetError):
                closed = True
                break
            time.sleep(0.25)
        trickle.close()
        check("trickled head cut off", closed and time.monotonic() - start < 9,
              f"closed {closed} after {time.monotonic() - start:.1f} s")

        # Half a request that stalls, held open while others are served.
        stalled = socket.create_connection(("127.0.0.1", port), timeout=15)
        stalled.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")
        stall_start = time.monotonic()

        # 200 connections at once, each one scrape.
        def one(_):
            try:
                s = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
                s.request("GET", "/metrics", headers={"Connection": "close"})
                r = s.getresponse()
                body = r.read()
                s.close()
                return r.status == 200 and b"zxmgm_up 1" in body
            except OSError as e:
                return f"{type(e).__name__}: {e}"
        start = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(max_workers=200) as pool:
            results = list(pool.map(one, range(200)))
        ok = sum(1 for r in results if r is True)
        check("200 concurrent scrapes", ok == 200,
              f"{ok} answered; others: {[r for r in results if r is not True][:5]}")
        check("200 concurrent scrapes in time", time.monotonic() - start < 30,
              f"{time.monotonic() - start:.1f} s")

        # The stalled peer is timed out and its connection closed.
        try:
            data = stalled.recv(4096)
        except (socket.timeout, ConnectionResetError):
            data = b"(timeout)"
        waited = time.monotonic() - stall_start
        check("stalled request closed", data != b"(timeout)" and waited < 12,
              f"{data[:60]!r} after {waited:.1f} s")
        stalled.close()

        status, _, text = exporter.get()
        check("still serving", status == 200 and "zxmgm_up 1" in text, status)
    finally:
        exporter.stop()


# --- prometheus ------------------------------------------------------------------------------

def free_port():
    return free_ports(1)[0]


def free_ports(count):
    """Ports that were free a moment ago, all different."""
    sockets = [socket.socket() for _ in range(count)]
    try:
        for s in sockets:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def traffic_host(path, circuits, uptime=1000, card=1, extra=None):
    """A host whose frame relay port 1 on card 1 has circuits sending bytes at the given rates;
    extra(doc) edits the description."""
    dlcis = []
    for i, rate in enumerate(circuits):
        dlcis.append({"dlci": 16 + i, "status": "active", "created": 0,
                      "traffic": {"bytes_out": rate, "frames_out": rate / 100, "frames_in": 10,
                                  "becn": 0.1}})
    doc = {"uptime": uptime, "cards": [{"card": card, "ports": [
        {"port": 1, "protocol": 1, "traffic": {"bytes_out": sum(circuits)}, "dlcis": dlcis}]}]}
    if extra:
        extra(doc)
    path.write_text(json.dumps(doc))
    return path


class Prometheus:
    """A Prometheus server on loopback scraping targets every second. It is started before
    the exporters it scrapes (starting takes a while on a loaded machine), so that their
    hosts' clocks start when it is ready."""

    def __init__(self, targets, directory):
        self.port = free_port()
        config = directory / "prometheus.yml"
        config.write_text(json.dumps({
            "global": {"scrape_interval": "1s", "scrape_timeout": "1s", "evaluation_interval": "1s"},
            "scrape_configs": [{"job_name": "zxmgm", "static_configs": [{"targets": targets}]}]}))
        self.log = open(directory / "prometheus.log", "w")
        self.proc = subprocess.Popen(
            ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={directory / 'data'}",
             f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, cwd=directory)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/-/ready", timeout=2) as r:
                    if r.status == 200:
                        return
            except OSError:
                time.sleep(0.2)
        self.stop()
        raise RuntimeError("prometheus did not become ready")

    def scraped(self, count, expr="up == 1", timeout=10):
        """Waits until expr holds for count targets, timeout seconds at most."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(self.query(expr)) == count:
                return True
            time.sleep(0.1)
        return False

    def query(self, expr, at=None):
        params = {"query": expr}
        if at is not None:
            params["time"] = f"{at:.3f}"
        url = f"http://127.0.0.1:{self.port}/api/v1/query?" + urllib.parse.urlencode(params)
        with urllib.request.urlopen(url, timeout=10) as r:
            doc = json.load(r)
        return {json.dumps(x["metric"], sort_keys=True): float(x["value"][1])
                for x in doc["data"]["result"]}

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def within(value, want, share=0.05):
    return abs(value - want) <= share * want


def group_prometheus():
    if shutil.which("prometheus") is None:
        print("SKIP: the prometheus binary is not installed (Debian package prometheus)")
        return SKIP
    # Three hosts at different rates. On a, a silent circuit goes inactive 12 s in. On b, card
    # 2 goes 6 s in and comes back 1.5 s later, its counters restarted. On c, a circuit's byte
    # counter is 14 s short of 2^32 when the exporter starts, so it wraps in the middle of the
    # run.
    wrap_rate = 1_000_000
    reset_rate = 200_000
    rates = {"a": [60_000, 40_000], "b": [250_000, 150_000, 100_000, reset_rate], "c": [wrap_rate]}

    def silent_circuit(doc):
        doc["cards"][0]["ports"][0]["dlcis"].append({"dlci": 30, "status": "active"})
        doc["events"] = [{"at": 12, "card": 1, "port": 1, "dlci": 30, "status": "inactive"}]
        # One failure, at the 8th collection: its series was there at 0 before.
        doc["faults"] = [{"command": 4, "card": 1, "port": 1, "status": 6, "nth": 8}]

    def card_reset(doc):
        card2 = json.loads(json.dumps(doc["cards"][0]))
        card2["card"] = 2
        card2["ports"][0]["dlcis"] = [card2["ports"][0]["dlcis"].pop()]
        doc["cards"][0]["ports"][0]["dlcis"].pop()
        doc["cards"].append(card2)
        doc["events"] = [{"at": 6, "card": 2, "card_state": "gone"},
                         {"at": 7.5, "card": 2, "card_state": "back"}]

    hosts = {"a": traffic_host(TMP / "a.json", rates["a"], extra=silent_circuit),
             "b": traffic_host(TMP / "b.json", rates["b"], extra=card_reset),
             "c": traffic_host(TMP / "c.json", rates["c"],
                               uptime=(2**32 - 14 * wrap_rate) / wrap_rate)}
    ports = free_ports(len(hosts))
    instance = {name: f"127.0.0.1:{port}" for name, port in zip(hosts, ports)}
    prometheus = Prometheus(list(instance.values()), TMP)
    exporters = {}
    try:
        # Prometheus takes its first look at its targets a few seconds after it is ready; the
        # exporters, whose hosts' clocks start with them, start once it scrapes.
        check("scraping", prometheus.scraped(len(hosts), "up", timeout=20),
              f"no scrapes within 20 s: {prometheus.query('up')}")
        started = time.time()
        for name, path in hosts.items():
            exporters[name] = Exporter(path, args=["--scrape-timeout", "0.8"],
                                       listen=instance[name])
        check("first scrapes", prometheus.scraped(len(hosts)),
              f"not every target was scraped within 10 s: {prometheus.query('up')}")
        first_scrape = time.time() - started
        check("first scrapes before the first event", first_scrape < 4,
              f"after {first_scrape:.1f} s")
        # Let 20 s of scrapes come in.
        time.sleep(max(0.0, started + 22 - time.time()))

        now = time.time()
        got = prometheus.query("sum by (instance) (rate(zxmgm_circuit_sent_bytes_total[10s]))", now)
        for name, r in rates.items():
            key = json.dumps({"instance": instance[name]}, sort_keys=True)
            value = got.get(key)
            check(f"rate {name}", value is not None and within(value, sum(r)),
                  f"{value} for {sum(r)} configured; all: {got}")

        # The first failure is seen by increase(), and its series stays after it.
        selector = (f'zxmgm_collect_errors_total{{instance="{instance["a"]}",'
                    'operation="port_statistics",code="6"}')
        got = prometheus.query(f"increase({selector}[20s])", now)
        check("increase over the first error", len(got) == 1 and within(first(got), 1, 0.15), got)
        got = prometheus.query(f"count_over_time({selector}[20s])", now)
        check("error series in every scrape", len(got) == 1 and first(got) >= 18, got)
        got = prometheus.query(f'count(zxmgm_collect_errors_total{{instance="{instance["a"]}"}})', now)
        check("every error series", list(got.values()) == [6.0 * 22], got)

        # The wrapped counter: past 2^32, never reset in Prometheus's eyes, rate within 5 % at
        # every second whose window holds the wrap.
        selector = f'zxmgm_circuit_sent_bytes_total{{instance="{instance["c"]}"}}'
        value = prometheus.query(selector, now)
        check("wrapped counter past 2^32", len(value) == 1 and min(value.values()) > 2**32, value)
        resets = prometheus.query(f"resets({selector}[30s])", now)
        check("no reset across the wrap", list(resets.values()) == [0.0], resets)
        for back in range(0, 7):
            r = prometheus.query(f"rate({selector}[10s])", now - back)
            check(f"rate across the wrap at -{back} s",
                  len(r) == 1 and within(first(r), wrap_rate), r)
        _, _, text = exporters["c"].get()
        exported = series(text, "zxmgm_circuit_sent_bytes_total")
        check("exporter output past 2^32", len(exported) == 1 and min(exported.values()) > 2**32,
              exported)

        # The circuit that went inactive: active, then inactive, never back.
        states = query_range(prometheus, f'zxmgm_circuit_state{{instance="{instance["a"]}",'
                             f'dlci="30",state="active"}}', started, now)
        check("state follows the circuit", len(states) >= 10 and states[0] == 1.0
              and states[-1] == 0.0 and states == sorted(states, reverse=True), states)
        inactive = prometheus.query(f'zxmgm_circuit_state{{instance="{instance["a"]}",'
                                    f'dlci="30",state="inactive"}}', now)
        check("inactive state set", list(inactive.values()) == [1.0], inactive)

        # The card that came back: its series started afresh, once.
        selector = f'zxmgm_circuit_sent_bytes_total{{instance="{instance["b"]}",card="2"}}'
        resets = prometheus.query(f"resets({selector}[30s])", now)
        check("card back: one reset", list(resets.values()) == [1.0], resets)
        value = prometheus.query(selector, now)
        check("card back: counting from its return", len(value) == 1
              and first(value) < reset_rate * (now - started - 7.5 + 2), value)
    finally:
        prometheus.stop()
        for e in exporters.values():
            e.stop()


def query_range(prometheus, expr, start, end):
    params = {"query": expr, "start": f"{start:.3f}", "end": f"{end:.3f}", "step": "1"}
    url = (f"http://127.0.0.1:{prometheus.port}/api/v1/query_range?"
           + urllib.parse.urlencode(params))
    with urllib.request.urlopen(url, timeout=10) as r:
        doc = json.load(r)
    result = doc["data"]["result"]
    return [float(v) for _, v in result[0]["values"]] if len(result) == 1 else result


# --- daemon ----------------------------------------------------------------------------------

def group_daemon():
    """The exporter on the agent daemon: a card reset by the console starts the card's series
    afresh; a killed daemon gives zxmgm_up 0 within the scrape timeout, never a hung scrape;
    a daemon started again is found again."""
    if not DAEMON or not CONSOLE:
        print("SKIP: zxagentd or the console is not built")
        return SKIP
    rate = 100_000
    host = traffic_host(TMP / "host.json", [rate], uptime=1000)
    sock = TMP / "run" / "agent.sock"

    def start_daemon():
        log = open(TMP / f"daemon-{time.monotonic_ns()}.log", "w")
        proc = subprocess.Popen([DAEMON, "--foreground", "--socket", str(sock), "--host", str(host)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log,
                                env=clean_env())
        deadline = time.monotonic() + 10
        while not sock.exists() and time.monotonic() < deadline:
            time.sleep(0.02)
        return proc, log

    daemon, log = start_daemon()
    timeout = 2.0
    exporter = Exporter(args=["--agent", f"unix:{sock}", "--scrape-timeout", str(timeout)],
                        env={"ZXMGM_AGENT_TIMEOUT": "1"})
    try:
        _, _, text = exporter.get()
        check("up on the daemon", "\nzxmgm_up 1\n" in text, text[:300])
        before = series(text, "zxmgm_circuit_sent_bytes_total")
        check("counting from the host's boot", first(before) > rate * 1000, before)

        p = subprocess.run([CONSOLE, "--agent", f"unix:{sock}", "reset-card", "1"],
                           capture_output=True, text=True, env=clean_env(), timeout=30)
        check("console resets the card", p.returncode == 0, p.stdout + p.stderr)
        time.sleep(0.5)
        _, _, text = exporter.get()
        after = series(text, "zxmgm_circuit_sent_bytes_total")
        age = series(text, "zxmgm_port_counters_age_seconds")
        check("card reset: series afresh", 0 < first(after) < rate * 5, after)
        check("card reset: port counters restarted", 0 <= first(age) < 5, age)

        daemon.kill()
        daemon.wait(timeout=10)
        log.close()
        start = time.monotonic()
        status, _, text = exporter.get(timeout=timeout + 10)
        waited = time.monotonic() - start
        check("vanished agent: answered in time", status == 200 and waited < timeout + 1,
              f"{status} after {waited:.1f} s")
        check("vanished agent: down", "\nzxmgm_up 0\n" in text, text[:300])
        check("vanished agent: no stale series", "zxmgm_circuit_state{" not in text, text[:600])
        check("vanished agent: failure counted",
              'zxmgm_collect_errors_total{operation="discovery"' in text, text[:900])
        exporter.get()
        exporter.wait_log("discovery failed")
        check("vanished agent: logged once", len(exporter.wait_log("discovery failed")) == 1,
              exporter.log)

        # The transport connects again on the first open after it saw the connection break, so
        # a scrape or two may still find it down.
        daemon, log = start_daemon()
        for _ in range(20):
            _, _, text = exporter.get()
            if "\nzxmgm_up 1\n" in text:
                break
            time.sleep(0.25)
        check("daemon back: up again", "\nzxmgm_up 1\n" in text, text[:300])
        check("daemon back: logged", exporter.wait_log("discovery succeeds again"), exporter.log)
    finally:
        exporter.stop()
        if daemon.poll() is None:
            daemon.terminate()
            daemon.wait(timeout=10)
        log.close()


# --- rules -----------------------------------------------------------------------------------

def group_rules():
    if shutil.which("promtool") is None:
        print("SKIP: promtool is not installed (Debian package prometheus)")
        return SKIP
    contrib = SOURCE / "contrib" / "prometheus"
    for args in (["check", "rules", "zxmgm.rules.yml"], ["test", "rules", "zxmgm.rules.test.yml"],
                 ["check", "config", "prometheus.yml"]):
        p = subprocess.run(["promtool"] + args, cwd=contrib, capture_output=True, text=True,
                           timeout=60)
        check("promtool " + " ".join(args), p.returncode == 0, p.stdout + p.stderr)


GROUPS = {"program": group_program, "metrics": group_metrics, "http": group_http,
          "prometheus": group_prometheus, "rules": group_rules, "daemon": group_daemon}


def main():
    global EXPORTER, SOURCE, TMP, DAEMON, CONSOLE
    parser = argparse.ArgumentParser()
    parser.add_argument("--exporter", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--daemon", default="")
    parser.add_argument("--console", default="")
    parser.add_argument("group", choices=sorted(GROUPS))
    args = parser.parse_args()
    EXPORTER = args.exporter
    DAEMON = args.daemon
    CONSOLE = args.console
    SOURCE = pathlib.Path(args.source)
    TMP = pathlib.Path(tempfile.mkdtemp(prefix=f"zxmgm-exporter-{args.group}-"))
    try:
        rc = GROUPS[args.group]()
    finally:
        shutil.rmtree(TMP, ignore_errors=True)
    if rc == SKIP:
        return SKIP
    if failures:
        print(f"{len(failures)} failure(s)")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
