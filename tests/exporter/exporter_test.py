#!/usr/bin/env python3
"""End-to-end tests of zxmgm-exporter: the program on real sockets on loopback, promtool on its
output, a real Prometheus server scraping three exporters.

usage: exporter_test.py --exporter PATH --source DIR GROUP

GROUP: program | state | metrics | http | prometheus | rules | daemon | calls. Exits 77 (skipped) when a group's
Prometheus tool is not installed, 1 on any failure.
"""
import argparse
import concurrent.futures
import gzip
import http.client
import http.server
import json
import os
import pathlib
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

sys.dont_write_bytecode = True  # the shared module leaves no cache in the source tree
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from e2e import (Exporter, check, clean_env, finish, listening_socket,  # noqa: E402
                 wait_file, wait_port)

SKIP = 77
EXPORTER = ""
SANITIZED = False  # the exporter is built with AddressSanitizer
DAEMON = ""
CONSOLE = ""
SOURCE = pathlib.Path()
TMP = pathlib.Path()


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
            # gzip when asked for, the same exposition inside.
            status, headers, body = exporter.get(headers={"Accept-Encoding": "gzip"}, raw=True)
            check(f"{name}: gzip", status == 200 and headers.get("Content-Encoding") == "gzip"
                  and headers.get("Content-Type", "").startswith("text/plain; version=0.0.4"),
                  headers)
            unzipped = gzip.decompress(body).decode()
            check(f"{name}: gzip inside", unzipped.startswith("# HELP zxmgm_up ")
                  and names(unzipped) == names(text), unzipped[:200])
            check(f"{name}: identity", "Content-Encoding" not in exporter.get()[1], headers)
            # OpenMetrics as Prometheus asks for it, read by promtool's OpenMetrics parser.
            status, headers, om = exporter.get(headers={"Accept": PROMETHEUS_ACCEPT})
            check(f"{name}: OpenMetrics", status == 200 and headers.get("Content-Type", "")
                  .startswith("application/openmetrics-text; version=1.0.0"), headers)
            check(f"{name}: OpenMetrics # EOF", om.endswith("\n# EOF\n"), om[-100:])
            # The same series: _created samples only when asked for.
            check(f"{name}: OpenMetrics series", names(om) == names(text), names(om) ^ names(text))
            ok, why = openmetrics_valid(om)
            check(f"{name}: promtool reads OpenMetrics", ok, why)
            # HEAD has the headers and no body.
            status, headers, body = exporter.get(method="HEAD")
            check(f"{name}: HEAD", status == 200 and body == "", (status, body[:80]))
        finally:
            exporter.stop(f"{name}: stop")

    # A card that vanishes in the middle of a collection (card 2 of living.json goes at 60 s,
    # here after its card record, at the statistics of its port: the card list, the card
    # records and then the ports' reads go in turn, one read of the clock each) costs that
    # card's series only.
    exporter = Exporter(SOURCE / "sim" / "hosts" / "living.json",
                        env={"ZXMGM_SIM_CLOCK": "59.994+0.001"})
    try:
        _, _, text = exporter.get()
        check("card gone meanwhile: up", "\nzxmgm_up 1\n" in text, text[:300])
        check("card gone meanwhile: the other card's circuits",
              'zxmgm_circuit_state{card="1",' in text, text[:300])
        errors = series(text, "zxmgm_collect_errors_total")
        failed = {k: v for k, v in errors.items() if v}
        check("card gone meanwhile: one failure", list(failed.values()) == [1.0]
              and ',code="5",' in next(iter(failed)), failed)
    finally:
        exporter.stop()

    # Collectors: the command line enables and disables them, collect[] picks among those
    # enabled; _created beside each counter when asked for.
    exporter = Exporter(args=["--no-collector.port", "--collector.circuit_times",
                              "--created-samples"])
    try:
        text = exporter.get()[2]
        got = names(text)
        check("--no-collector.port", not any(n.startswith("zxmgm_port_") for n in got), got)
        check("--collector.circuit_times", "zxmgm_circuit_created_uptime_seconds" in got
              and "zxmgm_circuit_sent_bytes_total" in got
              and "zxmgm_circuit_window_overflows_total" not in got, got)
        om = exporter.get(headers={"Accept": PROMETHEUS_ACCEPT})[2]
        check("--created-samples", names(om) - names(text)
              == {n[:-6] + "_created" for n in names(text) if n.endswith("_total")},
              names(om) ^ names(text))
        own = {"zxmgm_up", "zxmgm_scrape_duration_seconds", "zxmgm_scrape_timeout",
               "zxmgm_collect_errors_total"}
        for query, want, prefixes in (
                ("collect[]=circuit_times", 200, ("zxmgm_circuit_c",)),
                ("collect%5B%5D=card&collect[]=circuit_times", 200, ("zxmgm_card_", "zxmgm_circuit_c")),
                ("collect[]=port", 400, ()), ("collect[]=nope", 400, ())):
            status, _, body = exporter.get(f"/metrics?{query}")
            check(f"{query}: status", status == want, (status, body[:100]))
            if want == 200:
                got = names(body)
                check(f"{query}: those alone", own <= got and all(
                    any(n.startswith(p) for p in prefixes) for n in got - own) and all(
                    any(n.startswith(p) for n in got) for p in prefixes), got)
    finally:
        exporter.stop()

    exporter = Exporter()
    try:
        status, headers, body = exporter.get("/")
        check("landing page", status == 200 and 'href="/metrics"' in body
              and headers.get("Content-Type", "").startswith("text/html"), (status, body))
        status, _, body = exporter.get("/-/healthy")
        check("healthy", status == 200, status)
    finally:
        exporter.stop()


# What Prometheus 2 sends.
PROMETHEUS_ACCEPT = ("application/openmetrics-text;version=1.0.0,application/openmetrics-text;"
                     "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1")


def names(text):
    """The metric names of an exposition's samples."""
    return {re.match(r"[a-zA-Z_:][a-zA-Z0-9_:]*", line).group(0)
            for line in text.splitlines() if line and not line.startswith("#")}


def openmetrics_valid(text):
    """promtool's OpenMetrics parser on text, each sample given a timestamp (which its block
    import needs): (ok, output)."""
    stamp = f" {int(time.time())}"
    stamped = "".join(line + ("" if line.startswith("#") else stamp) + "\n"
                      for line in text.splitlines())
    path = TMP / "openmetrics.txt"
    path.write_text(stamped)
    blocks = TMP / "blocks"
    shutil.rmtree(blocks, ignore_errors=True)
    p = subprocess.run(["promtool", "tsdb", "create-blocks-from", "openmetrics", str(path),
                        str(blocks)], capture_output=True, text=True, timeout=120)
    return p.returncode == 0, p.stdout[-300:] + p.stderr[-300:]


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


def http_exchange(port, payload, timeout=10):
    """Sends payload and reads one answer: (head, body, whether the server closed after it)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        try:
            s.sendall(payload)
        except (BrokenPipeError, ConnectionResetError):
            pass
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        m = re.search(rb"\r\nContent-Length: (\d+)", head)
        length = int(m.group(1)) if m else 0
        while len(body) < length:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            body += chunk
        s.settimeout(1.5)
        try:
            eof = s.recv(1) == b""
        except socket.timeout:
            eof = False
        except ConnectionResetError:
            eof = True
        return head, body, eof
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

        # Heads that are not HTTP/1.x requests get 400, heads past their bounds 431, whatever
        # their shape; a query string still gets the exposition; a request with a body is
        # answered and its connection closed (the body is never taken for a next request). An
        # Accept field decides the format: OpenMetrics only where it is preferred to the text
        # format, which every scraper reads.
        many = b"".join(b"X-%d: a\r\n" % i for i in range(20000))
        text_type, om_type = "text/plain; version=0.0.4", "application/openmetrics-text; version=1.0.0"
        def asking(accept):
            return b"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: " + accept + b"\r\n\r\n"
        for name, payload, want, closed, *content in (
                ("HTTP/0.9", b"GET /metrics\r\n", "400", True),
                ("bare LF", b"GET /metrics HTTP/1.1\nHost: x\n\n", "400", True),
                ("bare LF after CR LF", b"GET /metrics HTTP/1.1\r\nHost: x\n\r\n", "400", True),
                # The head's end said with a bare LF: refused at once, not waited on for a CR LF
                # that never comes.
                ("bare LF as the blank line", b"GET /metrics HTTP/1.1\r\nHost: x\r\n\n", "400", True),
                ("NUL", b"GET /metrics HTTP/1.1\r\nHost: x\x00y\r\n\r\n", "400", True),
                ("no colon", b"GET /metrics HTTP/1.1\r\nHost\r\n\r\n", "400", True),
                ("folded field", b"GET /metrics HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n", "400", True),
                ("folded with a tab", b"GET /metrics HTTP/1.1\r\nHost: x\r\nX: a\r\n\tb\r\n\r\n",
                 "400", True),
                ("HTTP/1.1 without Host", b"GET /metrics HTTP/1.1\r\n\r\n", "400", True),
                ("two Host fields", b"GET /metrics HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "400", True),
                ("HTTP/1.0 without Host", b"GET /metrics HTTP/1.0\r\n\r\n", "200", True),
                ("20,000 short headers", b"GET /metrics HTTP/1.1\r\n" + many + b"\r\n", "431", True),
                ("101 headers", b"GET / HTTP/1.1\r\n" + b"X: a\r\n" * 101 + b"\r\n", "431", True),
                ("100 headers", b"GET / HTTP/1.1\r\nHost: x\r\n" + b"X: a\r\n" * 99 + b"\r\n",
                 "200", False),
                ("head of 16 KiB", b"GET / HTTP/1.1\r\nHost: x\r\nX: " + b"a" * (16384 - 32)
                 + b"\r\n\r\n", "200", False),
                ("head of 16 KiB + 1", b"GET / HTTP/1.1\r\nHost: x\r\nX: " + b"a" * (16384 - 31)
                 + b"\r\n\r\n", "431", True),
                ("query string", b"GET /metrics?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", "200", False),
                ("Content-Length", b"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 18\r\n\r\n"
                 b"GET / HTTP/1.1\r\n\r\n", "200", True),
                ("Accept: */*", asking(b"*/*"), "200", False, text_type),
                ("equal preferences", asking(b"application/openmetrics-text;version=1.0.0;q=0.5,"
                                             b"text/plain;version=0.0.4;q=0.5"), "200", False, text_type),
                ("equal by wildcard", asking(b"application/openmetrics-text, */*"), "200", False,
                 text_type),
                ("OpenMetrics preferred", asking(PROMETHEUS_ACCEPT.encode()), "200", False, om_type),
                ("text preferred", asking(b"application/openmetrics-text;q=0.4,text/*;q=0.5"), "200",
                 False, text_type)):
            head, body, eof = http_exchange(port, payload)
            line = head.split(b"\r\n", 1)[0].decode(errors="replace")
            version = "1.0" if b" HTTP/1.0\r\n" in payload else "1.1"
            check(f"{name}: status", line.startswith(f"HTTP/{version} {want} "), f"{line!r}")
            check(f"{name}: connection", eof == closed
                  and (b"\r\nConnection: close\r\n" in head + b"\r\n") == closed, (head, eof))
            if name == "query string":
                check(f"{name}: exposition", b"\nzxmgm_up 1\n" in body, body[:200])
            if content:
                m = re.search(rb"\r\nContent-Type: ([^\r]*)", head)
                check(f"{name}: format", m is not None and m.group(1).decode().startswith(content[0]),
                      head)

        # Pipelined on one connection: a GET, an HTTP/1.0 HEAD kept alive, then a head that is
        # refused. Each is answered in order, the refusal in HTTP/1.1 and whole with its body
        # (the HEAD before it makes it neither HTTP/1.0 nor bodiless), and the connection ends
        # after it.
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(b"GET /-/healthy HTTP/1.1\r\nHost: x\r\n\r\n"
                  b"HEAD /-/healthy HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                  b"GET /metrics\r\n\r\n")
        s.shutdown(socket.SHUT_WR)
        answered = b""
        while chunk := s.recv(65536):
            answered += chunk
        s.close()
        heads = re.findall(rb"HTTP/1\.[01] \d{3}[^\r]*\r\n(?:[^\r]+\r\n)*\r\n", answered)
        check("pipelined: three answers in order",
              [h.split(b" ", 2)[:2] for h in heads] == [[b"HTTP/1.1", b"200"], [b"HTTP/1.0", b"200"],
                                                        [b"HTTP/1.1", b"400"]], answered)
        length = re.search(rb"Content-Length: (\d+)", heads[-1]) if heads else None
        check("pipelined: the refusal whole, then the end",
              length is not None and answered.endswith(heads[-1]) is False
              and len(answered.rsplit(heads[-1], 1)[1]) == int(length.group(1))
              and b"Connection: keep-alive" in heads[1], answered)

        # A 1 MB header: refused, quickly; a head that never ends is refused without being
        # buffered; a peer that trickles its head is cut off when the head's time is up.
        big = b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n"
        line, seconds = raw_exchange(port, big, 15)
        check("1 MB header", line.startswith("HTTP/1.1 431"),
              f"{line!r} after {seconds:.1f} s")
        def peak_kb():
            status = pathlib.Path(f"/proc/{exporter.proc.pid}/status").read_text()
            return int(re.search(r"VmHWM:\s+(\d+) kB", status).group(1))

        # Judged by the growth of the peak, not the peak itself: a sanitizer's runtime alone
        # takes tens of MB. A head buffered whole would grow it by the line's 64 MB.
        before = peak_kb()
        endless = b"GET /metrics HTTP/1.1\r\nX-Endless: " + b"a" * (64 << 20)
        line, seconds = raw_exchange(port, endless, 15)
        check("64 MB header line", line.startswith("HTTP/1.1 431"),
              f"{line!r} after {seconds:.1f} s")
        grown = peak_kb() - before
        check("64 MB header line not buffered", grown < 16 * 1024,
              f"peak resident grew by {grown} kB")

        # 500 connections with 160 KB of short headers each, twice: memory stays bounded.
        def flood(_):
            try:
                return http_exchange(port, b"GET /metrics HTTP/1.1\r\n" + many + b"\r\n")[0][:12]
            except OSError as e:
                return str(e).encode()
        for _ in range(2):
            with concurrent.futures.ThreadPoolExecutor(max_workers=100) as pool:
                answers = list(pool.map(flood, range(500)))
            check("flood of headers: 431", all(a == b"HTTP/1.1 431" for a in answers),
                  [a for a in answers if a != b"HTTP/1.1 431"][:3])
        status = pathlib.Path(f"/proc/{exporter.proc.pid}/status").read_text()
        rss = int(re.search(r"VmRSS:\s+(\d+) kB", status).group(1))
        # A sanitizer's shadow memory and quarantine would be counted too.
        check("flood of headers: memory bounded", SANITIZED or rss < 48 * 1024,
              f"resident {rss} kB")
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
        check("trickled head cut off", closed,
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

        # The stalled peer is timed out and its connection closed.
        try:
            data = stalled.recv(4096)
        except (socket.timeout, ConnectionResetError):
            data = b"(timeout)"
        waited = time.monotonic() - stall_start
        check("stalled request closed", data != b"(timeout)",
              f"{data[:60]!r} after {waited:.1f} s")
        stalled.close()

        status, _, text = exporter.get()
        check("still serving", status == 200 and "zxmgm_up 1" in text, status)

        # 600 peers that start a head and stall, against the limit of 512 connections: every
        # one of 60 scrapes among them is answered.
        slow = []
        for _ in range(600):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(b"GET /metrics HTTP/1.1\r\nX-Slow: ")
            slow.append(s)
        answered = 0
        for _ in range(60):
            try:
                status, _, text = exporter.get(timeout=10)
                answered += status == 200 and "zxmgm_up 1" in text
            except OSError:
                pass
        check("600 slow peers: scrapes answered", answered == 60, f"{answered} of 60")
        for s in slow:
            s.close()
    finally:
        exporter.stop()

    # Out of descriptors with idle peers: accept backs off instead of spinning, says so once,
    # and serves again by closing the peer that waited longest. Not under a sanitizer, whose
    # runtime needs descriptors of its own to check memory (without them it reports faults
    # that are none).
    if SANITIZED:
        print("out of descriptors: not run under a sanitizer")
        return None
    exporter = Exporter(fds=48)
    idle = []
    try:
        for _ in range(80):
            s = socket.create_connection(("127.0.0.1", exporter.port), timeout=10)
            s.sendall(b"GET /metrics HTTP/1.1\r\n")
            idle.append(s)
        exporter.wait_log("accepting connections fails")
        stat = pathlib.Path(f"/proc/{exporter.proc.pid}/stat")
        def cpu():
            fields = stat.read_text().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        before, start = cpu(), time.monotonic()
        time.sleep(2)
        share = (cpu() - before) / (time.monotonic() - start)
        check("out of descriptors: no spin", share < 0.2, f"{share:.0%} of a core")
        status, _, text = exporter.get(timeout=10)
        check("out of descriptors: still serving", status == 200 and "zxmgm_up 1" in text, status)
        check("out of descriptors: logged once",
              len(exporter.wait_log("accepting connections fails")) == 1, exporter.log)
    finally:
        for s in idle:
            s.close()
        exporter.stop()


# --- prometheus ------------------------------------------------------------------------------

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
        config = directory / "prometheus.yml"
        # With the shipped rules, which are stored as scraped series are.
        shutil.copy(SOURCE / "contrib" / "prometheus" / "zxmgm.rules.yml", directory)
        config.write_text(json.dumps({
            "global": {"scrape_interval": "1s", "scrape_timeout": "1s", "evaluation_interval": "1s"},
            "rule_files": ["zxmgm.rules.yml"],
            "scrape_configs": [{"job_name": "zxmgm", "static_configs": [{"targets": targets}]}]}))
        self.log = open(directory / "prometheus.log", "w")
        self.proc = subprocess.Popen(
            ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={directory / 'data'}",
             "--web.listen-address=127.0.0.1:0", "--log.level=warn"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, cwd=directory)
        self.port = wait_port(self.proc)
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


class TextProxy:
    """Serves GET /metrics on a free port of loopback from target's /metrics, asked for in the
    text format; notes the types and encodings of the answers."""

    def __init__(self, target):
        proxy = self
        self.types, self.encodings = [], []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                conn = http.client.HTTPConnection(*target.split(":"), timeout=5)
                try:
                    conn.request("GET", self.path, headers={
                        "Accept": "text/plain;version=0.0.4;q=1,*/*;q=0.1",
                        "Accept-Encoding": self.headers.get("Accept-Encoding", "identity")})
                    r = conn.getresponse()
                    body = r.read()
                except OSError:
                    self.send_error(502)
                    return
                finally:
                    conn.close()
                proxy.types.append(r.getheader("Content-Type", ""))
                proxy.encodings.append(r.getheader("Content-Encoding", ""))
                self.send_response(r.status)
                for name in ("Content-Type", "Content-Encoding"):
                    if r.getheader(name):
                        self.send_header(name, r.getheader(name))
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.address = f"127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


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
        # One failure, at the 16th collection (some 8 s in: two targets scrape this exporter):
        # its series was there at 0 before.
        doc["faults"] = [{"command": 4, "card": 1, "port": 1, "status": 6, "nth": 16}]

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
    # The exporters' sockets are made here and handed over, so that Prometheus knows its
    # targets before they start.
    sockets = {name: listening_socket() for name in hosts}
    instance = {name: "127.0.0.1:%d" % s.getsockname()[1] for name, s in sockets.items()}
    # Prometheus asks for OpenMetrics; a proxy that asks a's exporter for the text format in
    # its stead is a fourth target, so that both formats are scraped.
    proxy = TextProxy(instance["a"])
    prometheus = Prometheus(list(instance.values()) + [proxy.address], TMP)
    exporters = {}
    try:
        # Prometheus takes its first look at its targets a few seconds after it is ready; the
        # exporters, whose hosts' clocks start with them, start once it scrapes.
        check("scraping", prometheus.scraped(len(hosts) + 1, "up", timeout=20),
              f"no scrapes within 20 s: {prometheus.query('up')}")
        started = time.time()
        for name, path in hosts.items():
            # b's answers carry _created samples.
            exporters[name] = Exporter(path, args=["--scrape-timeout", "0.8"]
                                       + (["--created-samples"] if name == "b" else []),
                                       handed=sockets[name])
        for s in sockets.values():
            s.close()  # the exporters hold them now
        check("first scrapes", prometheus.scraped(len(hosts) + 1),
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

        # Both formats, gzipped: the text answers through the proxy have the same rates.
        got = prometheus.query(f'sum(rate(zxmgm_circuit_sent_bytes_total{{instance="{proxy.address}"}}[10s]))', now)
        check("text format scraped", len(got) == 1 and within(first(got), sum(rates["a"])), got)
        check("text format asked for", proxy.types and all(t.startswith("text/plain; version=0.0.4")
              for t in proxy.types), proxy.types[:3])
        check("gzip to Prometheus", proxy.encodings and set(proxy.encodings) == {"gzip"},
              proxy.encodings[:3])
        # What Prometheus stores for each circuit with the shipped rules, in OpenMetrics (the
        # exporters' own answers) and in the text format (the proxy's), alerts aside: _created
        # only from b, which asks for it, and there it stands still while the clock runs.
        got = prometheus.query('count by (instance, card, port, dlci) '
                               '({dlci!="", __name__!~"ALERTS.*"})', now)
        most = {}
        for key, count in got.items():
            i = json.loads(key)["instance"]
            most[i] = max(most.get(i, 0), count)
        check("series per circuit", set(most) == set(instance.values()) | {proxy.address}
              and all(v <= 8 for i, v in most.items() if i != instance["b"]), most)
        got = prometheus.query('count by (instance) ({__name__=~".+_created"})', now)
        check("_created only where asked for", list(got) == [json.dumps({"instance": instance["b"]})],
              got)
        got = prometheus.query(f'changes(zxmgm_circuit_sent_bytes_created{{instance="{instance["b"]}",'
                               f'card="1"}}[15s])', now)
        check("_created stands still", got and set(got.values()) == {0.0}, got)

        # The first failure is seen by increase(), and its series stays after it.
        selector = (f'zxmgm_collect_errors_total{{instance="{instance["a"]}",'
                    'operation="port_statistics",code="6"}')
        got = prometheus.query(f"increase({selector}[20s])", now)
        check("increase over the first error", len(got) == 1 and within(first(got), 1, 0.15), got)
        got = prometheus.query(f"count_over_time({selector}[20s])", now)
        check("error series in every scrape", len(got) == 1 and first(got) >= 18, got)
        got = prometheus.query(f'count(zxmgm_collect_errors_total{{instance="{instance["a"]}"}})', now)
        check("every error series", list(got.values()) == [6.0 * 23], got)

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
        # (RFC 2115's values: active 2, inactive 3.)
        states = query_range(prometheus, f'zxmgm_circuit_state{{instance="{instance["a"]}",'
                             f'dlci="30"}}', started, now)
        check("state follows the circuit", len(states) >= 10 and states[0] == 2.0
              and states[-1] == 3.0 and states == sorted(states), states)
        alerts = prometheus.query(f'ALERTS{{alertname="ZxmgmCircuitInactive",instance="{instance["a"]}"}}', now)
        check("inactive alert", [json.loads(k)["dlci"] for k in alerts] == ["30"], alerts)

        # The card that came back: its series started afresh, once.
        selector = f'zxmgm_circuit_sent_bytes_total{{instance="{instance["b"]}",card="2"}}'
        resets = prometheus.query(f"resets({selector}[30s])", now)
        check("card back: one reset", list(resets.values()) == [1.0], resets)
        value = prometheus.query(selector, now)
        check("card back: counting from its return", len(value) == 1
              and first(value) < reset_rate * (now - started - 7.5 + 2), value)
    finally:
        prometheus.stop()
        proxy.stop()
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
        wait_file(sock, process=proc)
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
        check("vanished agent: answered", status == 200,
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


# --- calls -----------------------------------------------------------------------------------

def group_calls():
    """One full scrape of large.json through a recording agent: the agent calls it makes, each
    counted from the recording, are exactly one sweep's."""
    if not CONSOLE:
        print("SKIP: the console is not built")
        return SKIP
    recording = TMP / "scrape.rec"
    exporter = Exporter(SOURCE / "sim" / "hosts" / "large.json",
                        args=["--agent", f"record:{recording},embedded"])
    try:
        _, _, text = exporter.get()
    finally:
        exporter.stop()
    p = subprocess.run([CONSOLE, "recording", "dump", str(recording)], capture_output=True,
                       text=True, env=clean_env(), timeout=60)
    check("recording dump", p.returncode == 0, p.stderr)
    calls = {}
    for line in p.stdout.splitlines():
        m = re.match(r"#\d+ \S+ (open|close|command (\d+))", line)
        if m:
            key = m.group(1)
            calls[key] = calls.get(key, 0) + 1
    cards = len(series(text, "zxmgm_card_info"))
    ports = series(text, "zxmgm_port_info")
    frame_relay = sum(1 for k in ports if 'protocol="1"' in k)
    circuits = len(series(text, "zxmgm_circuit_state"))
    check("large.json: its circuits", circuits == 183, circuits)
    want = {"open": 1, "close": 1, "command 1": 1, "command 2": cards, "command 4": len(ports),
            "command 6": frame_relay, "command 10": circuits}
    check("calls of one scrape", calls == want, f"{calls} for {want}")
    total = sum(calls.values())
    check("calls per circuit", total <= 1.3 * circuits,
          f"{total} calls for {circuits} circuits: {total / circuits:.2f} per circuit")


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


# --- state: the cards seen, kept across restarts --------------------------------------------

def group_state():
    state = TMP / "state"
    state.mkdir()
    two = TMP / "two-cards.json"
    two.write_text(json.dumps({"cards": [{"card": 1, "ports": []}, {"card": 2, "ports": []}]}))
    one = TMP / "one-card.json"
    one.write_text(json.dumps({"cards": [{"card": 1, "ports": []}]}))

    def present(exporter):
        _, _, text = exporter.get()
        return series(text, "zxmgm_card_present")

    # Card 2 is seen, then gone while the exporter restarts (from $STATE_DIRECTORY, as the
    # unit sets it): the exporter after the restart still tells it, at 0.
    exporter = Exporter(two, env={"STATE_DIRECTORY": str(state)})
    check("state: both present", present(exporter) ==
          {'{card="1"}': 1.0, '{card="2"}': 1.0}, present(exporter))
    exporter.stop()
    saved = json.loads((state / "cards.json").read_text())
    check("state: saved", saved.get("cards") == [1, 2], saved)
    check("state: no temporary left", sorted(p.name for p in state.iterdir()) == ["cards.json"],
          list(state.iterdir()))
    exporter = Exporter(one, args=["--state-dir", str(state)])
    check("state: gone after restart", present(exporter) ==
          {'{card="1"}': 1.0, '{card="2"}': 0.0}, present(exporter))
    exporter.stop()
    # Without a state directory, nothing is remembered.
    exporter = Exporter(one)
    check("state: none kept", present(exporter) == {'{card="1"}': 1.0}, present(exporter))
    exporter.stop()

    # A damaged or foreign file is set aside with one line, never a crash, and the exporter
    # starts afresh and writes its own.
    for name, content in (("damaged", b'{"format": "zxmgm-exporter-cards", "vers'),
                          ("foreign", b'{"cards": [7]}'), ("binary", bytes(range(256)) * 4),
                          ("huge", b"[" + b"1," * 40000 + b"1]")):
        (state / "cards.json").write_bytes(content)
        (state / "cards.json.bad").unlink(missing_ok=True)
        exporter = Exporter(one, args=["--state-dir", str(state)])
        check(f"state {name}: present", present(exporter) == {'{card="1"}': 1.0},
              present(exporter))
        exporter.stop()
        lines = [l for l in exporter.log if "cards.json" in l]
        check(f"state {name}: one line", len(lines) == 1 and "set aside" in lines[0], lines)
        check(f"state {name}: set aside", (state / "cards.json.bad").read_bytes() == content,
              "not kept")
        check(f"state {name}: written anew",
              json.loads((state / "cards.json").read_text())["cards"] == [1], "")


GROUPS = {"program": group_program, "state": group_state, "metrics": group_metrics, "http": group_http,
          "calls": group_calls,
          "prometheus": group_prometheus, "rules": group_rules, "daemon": group_daemon}


def main():
    global EXPORTER, SOURCE, TMP, DAEMON, CONSOLE, SANITIZED
    # The http group holds hundreds of connections at once.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 4096 if hard == resource.RLIM_INFINITY else min(hard, 4096)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    parser = argparse.ArgumentParser()
    parser.add_argument("--exporter", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--daemon", default="")
    parser.add_argument("--console", default="")
    parser.add_argument("group", choices=sorted(GROUPS))
    args = parser.parse_args()
    EXPORTER = Exporter.program = args.exporter
    with open(EXPORTER, "rb") as f:
        SANITIZED = b"__asan_init" in f.read()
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
    return finish()


if __name__ == "__main__":
    sys.exit(main())
