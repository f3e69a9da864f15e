#!/usr/bin/env python3
"""End-to-end tests of zxmgm-exporter: the program on real sockets on loopback, promtool on its
output, a real Prometheus server scraping three exporters.

usage: exporter_test.py --exporter PATH --source DIR GROUP

GROUP: program | metrics | http | prometheus | rules. Exits 77 (skipped) when a group's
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

    def __init__(self, host=None, args=(), env=None):
        command = [EXPORTER, "--listen", "127.0.0.1:0"] + (["--host", str(host)] if host else [])
        command += list(args)
        self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True, env=clean_env(env))
        self.lines = queue.Queue()
        self.log = []
        threading.Thread(target=self._read, daemon=True).start()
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
        check(name, rc == 0, f"exit code {rc} after SIGTERM; stderr {self.log}")
        return rc


def run(args, env=None, stdout=subprocess.PIPE):
    return subprocess.run([EXPORTER] + list(args), stdin=subprocess.DEVNULL, stdout=stdout,
                          stderr=subprocess.PIPE, text=True, env=clean_env(env), timeout=60)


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

        # A 1 MB header: refused or closed, quickly.
        big = b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n"
        line, seconds = raw_exchange(port, big, 15)
        check("1 MB header", (line == "" or re.match(r"HTTP/1\.1 4\d\d", line)) and seconds < 10,
              f"{line!r} after {seconds:.1f} s")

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
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def traffic_host(path, circuits, uptime=1000, extra=None):
    """A host with one frame relay port whose circuits send bytes at the given rates."""
    dlcis = []
    for i, rate in enumerate(circuits):
        dlcis.append({"dlci": 16 + i, "status": "active", "created": 0,
                      "traffic": {"bytes_out": rate, "frames_out": rate / 100, "frames_in": 10,
                                  "becn": 0.1}})
    doc = {"uptime": uptime, "cards": [{"card": 1, "ports": [
        {"port": 1, "protocol": 1, "traffic": {"bytes_out": sum(circuits)}, "dlcis": dlcis}]}]}
    if extra:
        extra(doc)
    path.write_text(json.dumps(doc))
    return path


class Prometheus:
    def __init__(self, targets, directory):
        self.port = free_port()
        config = directory / "prometheus.yml"
        config.write_text(json.dumps({
            "global": {"scrape_interval": "1s", "scrape_timeout": "1s", "evaluation_interval": "1s"},
            "scrape_configs": [{"job_name": "zxmgm",
                                "static_configs": [{"targets": targets}]}]}))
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
    # Three hosts at different rates. On the third a circuit's byte counter is 14 s short of
    # 2^32 when the exporter starts, so it wraps in the middle of the run.
    wrap_rate = 1_000_000
    rates = {"a": [60_000, 40_000], "b": [250_000, 150_000, 100_000], "c": [wrap_rate]}
    hosts = {name: traffic_host(TMP / f"{name}.json", r) for name, r in rates.items()}
    hosts["c"] = traffic_host(TMP / "c.json", rates["c"], uptime=(2**32 - 14 * wrap_rate) / wrap_rate)
    exporters = {name: Exporter(path, args=["--scrape-timeout", "0.8"]) for name, path in hosts.items()}
    started = time.monotonic()
    prometheus = None
    try:
        prometheus = Prometheus([e.address for e in exporters.values()], TMP)
        instance = {name: e.address for name, e in exporters.items()}
        # Let 20 s of scrapes come in.
        time.sleep(max(0.0, 22 - (time.monotonic() - started)))

        now = time.time()
        got = prometheus.query("sum by (instance) (rate(zxmgm_circuit_sent_bytes_total[10s]))", now)
        for name, r in rates.items():
            key = json.dumps({"instance": instance[name]}, sort_keys=True)
            value = got.get(key)
            check(f"rate {name}", value is not None and within(value, sum(r)),
                  f"{value} for {sum(r)} configured; all: {got}")

        # The wrapped counter: past 2^32, never reset in Prometheus's eyes, rate within 5 % at
        # every second whose window holds the wrap.
        wrapped = {"instance": instance["c"]}
        selector = f'zxmgm_circuit_sent_bytes_total{{instance="{instance["c"]}"}}'
        value = prometheus.query(selector, now)
        check("wrapped counter past 2^32", len(value) == 1 and min(value.values()) > 2**32, value)
        resets = prometheus.query(f"resets({selector}[30s])", now)
        check("no reset across the wrap", list(resets.values()) == [0.0], resets)
        for back in range(0, 7):
            r = prometheus.query(f"rate({selector}[10s])", now - back)
            check(f"rate across the wrap at -{back} s",
                  len(r) == 1 and within(list(r.values())[0], wrap_rate), r)

        # The exporter's own output after the wrap.
        _, _, text = exporters["c"].get()
        exported = series(text, "zxmgm_circuit_sent_bytes_total")
        check("exporter output past 2^32", len(exported) == 1 and min(exported.values()) > 2**32,
              exported)
        del wrapped
    finally:
        if prometheus is not None:
            prometheus.stop()
        for e in exporters.values():
            e.stop()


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
          "prometheus": group_prometheus, "rules": group_rules}


def main():
    global EXPORTER, SOURCE, TMP
    parser = argparse.ArgumentParser()
    parser.add_argument("--exporter", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("group", choices=sorted(GROUPS))
    args = parser.parse_args()
    EXPORTER = args.exporter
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
