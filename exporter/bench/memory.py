#!/usr/bin/env python3
"""Peak resident memory of zxmgm-exporter over a run of scrapes of a generated host.

    exporter/bench/memory.py build/exporter/zxmgm-exporter [--cards 10 --ports 20 --circuits 128]
        [--openmetrics 30] [--gzip 10] [--text 0] [--web 0] [--parallel 1] [--interval 0]
        [--daemon build/agentd/zxagentd] [-- OPTION...]

The host has CARDS x PORTS ports, the odd ones frame relay with CIRCUITS circuits each (10 x 20 x
128: 12,800 circuits), every circuit with traffic and the clock fixed, as the exporter
benchmark's. The scrapes run PARALLEL at a time; --web polls /api/state that many times
besides (the web view collects again when its last collection is a second old: --interval 1.1
fills its history). Prints the resident memory after the first scrape and the peak (VmHWM) at the end.
"""
import argparse
import concurrent.futures
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time
import urllib.request

PROMETHEUS_ACCEPT = ("application/openmetrics-text;version=1.0.0,application/openmetrics-text;"
                     "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1")


def host(cards, ports, circuits):
    doc = {"uptime": 86400, "cards": []}
    for c in range(1, cards + 1):
        card = {"card": c, "ports": []}
        for p in range(1, ports + 1):
            if p % 2 == 0:
                card["ports"].append({"port": p, "protocol": 200})
                continue
            card["ports"].append({"port": p, "protocol": 1, "dlcis": [
                {"dlci": 16 + k, "status": "active", "cir": 512, "bc": 512, "be": 256,
                 "created": 120, "changed": 3720,
                 "traffic": {"frames_out": 100 + k, "frames_in": 198.5, "bytes_out": 52000,
                             "bytes_in": 48800, "becn": 0.05, "fecn": 0.02}}
                for k in range(circuits)]})
        doc["cards"].append(card)
    return doc


def kib(pid, field):
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    return int(re.search(field + r":\s+(\d+) kB", status).group(1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exporter")
    ap.add_argument("--cards", type=int, default=10)
    ap.add_argument("--ports", type=int, default=20)
    ap.add_argument("--circuits", type=int, default=128)
    ap.add_argument("--openmetrics", type=int, default=30)
    ap.add_argument("--gzip", type=int, default=10)
    ap.add_argument("--text", type=int, default=0)
    ap.add_argument("--web", type=int, default=0)
    ap.add_argument("--parallel", type=int, default=1)
    ap.add_argument("--daemon", help="zxagentd: the host served by it, not by an agent inside "
                    "the exporter, so that the exporter's memory is its own")
    ap.add_argument("--interval", type=float, default=0,
                    help="seconds between two requests (one at a time)")
    argv = sys.argv[1:]
    extra = argv[argv.index("--") + 1:] if "--" in argv else []
    a = ap.parse_args(argv[:len(argv) - len(extra) - (1 if extra else 0)])
    a.args = extra
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "host.json"
        path.write_text(json.dumps(host(a.cards, a.ports, a.circuits)))
        env = dict(os.environ, ZXMGM_SIM_CLOCK="90000")
        env.pop("ZXMGM_AGENT", None)
        log = open(pathlib.Path(tmp) / "log", "w+")
        daemon = None
        agent = ["--host", str(path)]
        if a.daemon:
            socket = pathlib.Path(tmp) / "agent.sock"
            daemon = subprocess.Popen([a.daemon, "--foreground", "--socket", str(socket),
                                       "--log-level", "error", "--host", str(path)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      env=env)
            for _ in range(600):
                if socket.exists():
                    break
                time.sleep(0.05)
            agent = ["--agent", f"unix:{socket}"]
        proc = subprocess.Popen([a.exporter, "--listen", "127.0.0.1:0", "--scrape-timeout", "120"]
                                + agent + a.args, stdout=subprocess.DEVNULL, stderr=log, env=env)
        try:
            port = None
            for _ in range(600):
                log.seek(0)
                m = re.search(r"listening on 127\.0\.0\.1:(\d+)", log.read())
                if m:
                    port = int(m.group(1))
                    break
                time.sleep(0.05)
            if port is None:
                sys.exit("the exporter did not start")

            def get(kind):
                path, headers = "/metrics", {}
                if kind == "openmetrics":
                    headers["Accept"] = PROMETHEUS_ACCEPT
                elif kind == "gzip":
                    headers["Accept-Encoding"] = "gzip"
                elif kind == "web":
                    path = "/api/state?limit=500"
                req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", headers=headers)
                with urllib.request.urlopen(req, timeout=300) as r:
                    size = len(r.read())
                time.sleep(a.interval)
                return size

            get("text")
            first = kib(proc.pid, "VmRSS")
            kinds = (["openmetrics"] * a.openmetrics + ["gzip"] * a.gzip + ["text"] * a.text
                     + ["web"] * a.web)
            start = time.monotonic()
            with concurrent.futures.ThreadPoolExecutor(max_workers=a.parallel) as pool:
                sizes = list(pool.map(get, kinds))
            seconds = time.monotonic() - start
            peak = kib(proc.pid, "VmHWM")
            now = kib(proc.pid, "VmRSS")
            circuits = a.cards * ((a.ports + 1) // 2) * a.circuits
            print(f"{circuits} circuits, {len(kinds)} requests ({a.parallel} at a time) in "
                  f"{seconds:.1f} s: resident after the first scrape {first / 1024:.0f} MiB, "
                  f"at the end {now / 1024:.0f} MiB, peak {peak / 1024:.0f} MiB; "
                  f"largest answer {max(sizes, default=0)} bytes")
        finally:
            proc.terminate()
            proc.wait(timeout=30)
            if daemon:
                daemon.terminate()
                daemon.wait(timeout=30)


if __name__ == "__main__":
    main()
