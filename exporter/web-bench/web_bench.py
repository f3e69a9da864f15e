#!/usr/bin/env python3
"""What the web view's API answer costs beside a /metrics scrape, over HTTP on loopback, on the
benchmark's largest host (16 cards x 32 ports x 255 circuits on every odd port: 65,280
circuits) served by the embedded simulated agent at a fixed clock.

usage: web_bench.py --exporter PATH [--shape CxPxD] [--rounds N]

Columns, medians over the rounds after one warm-up:
  metrics          GET /metrics, a collection and the exposition (the scrape before ended 0.5 s
                   earlier, so that the history's work on it is done)
  metrics b2b      GET /metrics right after the previous one: pays for the history's record of
                   the collection before, which runs on the collection thread after its scrape
  api collect      GET /api/state?limit=50 when the history is older than a second: a
                   collection, its record in the history, the answer
  api 50 / api 500 GET /api/state?limit=50 and 500 answered from the history (a second old at
                   most): the answer alone
  health           GET /api/health, answered from the history as well
and the exporter's resident memory after the rounds beside what the history is said to cost.
"""
import argparse
import json
import os
import pathlib
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request


def host_json(cards, ports, dlcis):
    # The host of exporter_bench.cpp's SimHostJson: every circuit with traffic.
    out = []
    for c in range(1, cards + 1):
        plist = []
        for p in range(1, ports + 1):
            if p % 2 == 0:
                plist.append({"port": p, "protocol": 200})
                continue
            plist.append({"port": p, "protocol": 1, "dlcis": [
                {"dlci": 16 + k, "status": "active", "cir": 512, "bc": 512, "be": 256,
                 "created": 120, "changed": 3720,
                 "traffic": {"frames_out": 100 + k, "frames_in": 198.5, "bytes_out": 52000,
                             "bytes_in": 48800, "becn": 0.05, "fecn": 0.02}}
                for k in range(dlcis)]})
        out.append({"card": c, "ports": plist})
    return json.dumps({"uptime": 86400, "cards": out})


def get(port, path):
    """Seconds until the whole answer was read, and its body's size."""
    start = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode())
    size = 0
    head = b""
    buffer = bytearray(1 << 20)
    while True:
        n = s.recv_into(buffer)
        if n == 0:
            break
        if len(head) < 4096:
            head += bytes(buffer[:min(n, 4096)])
        size += n
    s.close()
    seconds = time.perf_counter() - start
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(f"{path}: {head[:200]!r}")
    return seconds, size - head.index(b"\r\n\r\n") - 4


def rss_kib(pid):
    text = pathlib.Path(f"/proc/{pid}/status").read_text()
    return int(re.search(r"VmRSS:\s+(\d+)", text).group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exporter", required=True)
    parser.add_argument("--shape", default="16x32x255")
    parser.add_argument("--rounds", type=int, default=7)
    a = parser.parse_args()
    cards, ports, dlcis = map(int, a.shape.split("x"))
    circuits = cards * (ports // 2 + ports % 2) * dlcis
    with tempfile.TemporaryDirectory(prefix="zxmgm-web-bench-") as tmp:
        host = pathlib.Path(tmp) / "host.json"
        host.write_text(host_json(cards, ports, dlcis))
        env = {k: v for k, v in os.environ.items() if not k.startswith("ZXMGM_")}
        env["ZXMGM_SIM_CLOCK"] = "90000"
        proc = subprocess.Popen([a.exporter, "--listen", "127.0.0.1:0", "--host", str(host),
                                 "--scrape-timeout", "60"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True, env=env)
        try:
            line = proc.stderr.readline()
            port = int(re.search(r"127\.0\.0\.1:(\d+)", line).group(1))
            threading.Thread(target=proc.stderr.read, daemon=True).start()
            before = rss_kib(proc.pid)
            times = {k: [] for k in ("metrics", "metrics b2b", "api collect", "api 50",
                                     "api 500", "health")}
            sizes = {}
            for r in range(a.rounds + 1):
                round_times = {}
                time.sleep(1.2)  # the history older than a second: the API collects
                round_times["api collect"], sizes["api collect"] = get(port, "/api/state?limit=50")
                round_times["api 50"], sizes["api 50"] = get(port, "/api/state?limit=50")
                round_times["api 500"], sizes["api 500"] = get(port, "/api/state?limit=500")
                round_times["health"], sizes["health"] = get(port, "/api/health")
                time.sleep(0.5)
                round_times["metrics"], sizes["metrics"] = get(port, "/metrics")
                round_times["metrics b2b"], sizes["metrics b2b"] = get(port, "/metrics")
                if r > 0:  # the first round warms up
                    for k, v in round_times.items():
                        times[k].append(v)
            after = rss_kib(proc.pid)
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/state?limit=1") as answer:
                per_circuit = json.load(answer)["history"]["bytes_per_circuit"]
        finally:
            proc.terminate()
            proc.wait(timeout=30)
    base = statistics.median(times["metrics"])
    print(f"host {a.shape}: {circuits} circuits, {a.rounds} rounds, medians")
    print(f"{'answer':<12} {'ms':>9} {'x metrics':>10} {'bytes':>12}")
    for k, v in times.items():
        m = statistics.median(v)
        print(f"{k:<12} {m * 1e3:9.2f} {m / base:9.2f}x {sizes[k]:12,}")
    print(f"resident memory: {before:,} KiB after start, {after:,} KiB after the rounds; "
          f"the history is said to cost {per_circuit} B x {circuits} = "
          f"{per_circuit * circuits / 1024:,.0f} KiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
