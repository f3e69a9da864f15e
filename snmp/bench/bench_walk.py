#!/usr/bin/env python3
"""Walk times of frCircuitTable through a private snmpd with zxmgm-snmp as its subagent.

usage: bench_walk.py ZXMGM_SNMP [CxPxK ...]   (default 4x8x60 4x64x100)

With the module zxmgm_snmp.so next to ZXMGM_SNMP, each host is walked a second time with the
tables inside snmpd (dlmod) rather than through AgentX: GETBULK of the whole table again, and
snmpd's own table in that snmpd.

C cards of P ports, odd ports frame relay with K circuits each (the hosts of the refresh
benchmark). For each host: GETBULK (max-repetitions 50) of the whole table, and GETNEXT of one
column (frCircuitState), both with snmpwalk's own timing; rows per second = circuits / seconds.
In the same run, the same GETBULK of a table snmpd serves itself (hrSWRunTable), for its
varbinds per second; "ratio" is ours over snmpd's.
"""
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SUBAGENT = sys.argv[1]
SHAPES = sys.argv[2:] or ["4x8x60", "4x64x100"]
NATIVE = ".1.3.6.1.2.1.25.4.2"  # hrSWRunTable
TABLE = ".1.3.6.1.2.1.10.32.2"
STATE = TABLE + ".1.3"


def host(cards, ports, circuits):
    def port(p):
        fr = p % 2 == 1
        doc = {"port": p, "protocol": 1 if fr else 0,
               "traffic": {"frames_out": 400, "bytes_out": 90000}}
        if fr:
            doc["dlcis"] = [{"dlci": 16 + d, "status": "inactive" if d % 7 == 0 else "active",
                             "cir": 64000, "bc": 64000, "be": 32000,
                             "traffic": {"frames_out": 10, "frames_in": 9, "bytes_out": 2500,
                                         "bytes_in": 2400, "becn": 0.1, "fecn": 0.05}}
                            for d in range(circuits)]
        return doc
    return {"uptime": 86400, "cards": [{"card": c, "ports": [port(p) for p in range(1, ports + 1)]}
                                       for c in range(1, cards + 1)]}


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def timed(args):
    t0 = time.monotonic()
    r = subprocess.run(args, capture_output=True, text=True, env=dict(os.environ, MIBS=""))
    return time.monotonic() - t0, r


def in_process(tmp, module, path, circuits, c, k):
    """The GETBULK walk with the tables inside a second snmpd; None when it fails."""
    udp = free_port()
    conf = tmp / f"dlmod-{path.stem}.conf"
    conf.write_text(f"agentaddress udp:127.0.0.1:{udp}\nrocommunity public 127.0.0.1\n"
                    f"dlmod zxmgm_snmp {module}\n")
    env = dict(os.environ, SNMP_PERSISTENT_DIR=str(tmp / "persist"), MIBS="",
               ZXMGM_SIM_CLOCK="1000", ZXMGM_HOST=str(path), ZXMGM_SNMP_REFRESH="3600")
    env["PATH"] = "/usr/sbin:/sbin:" + env.get("PATH", "")
    snmpd = subprocess.Popen(["snmpd", "-f", "-Lo", "-C", "-c", str(conf)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    target = f"127.0.0.1:{udp}"
    try:
        for _ in range(600):
            _, r = timed(["snmpget", "-v2c", "-c", "public", "-On", target, STATE +
                          f".{1000000 + 1000 * c + 1}.{16 + k - 1}"])
            if "INTEGER" in r.stdout:
                break
            time.sleep(0.1)
        bulk, rb = timed(["snmpbulkwalk", "-v2c", "-c", "public", "-On", "-Cr50", "-t", "30",
                          target, TABLE])
        nb = rb.stdout.count("\n")
        native, rv = timed(["snmpbulkwalk", "-v2c", "-c", "public", "-On", "-Cr50", "-t", "30",
                            target, NATIVE])
        nv = rv.stdout.count("\n")
        if nb != 21 * circuits or nv == 0:
            print(f"dlmod {path.stem}: walked {nb} objects for {circuits} circuits",
                  file=sys.stderr)
            return None
        return (f"{bulk:>10.2f} {circuits / bulk:>9.0f} {nb / bulk:>11.0f} {'':>10} {'':>9}"
                f" {nv / native:>11.0f} {(nb / bulk) / (nv / native):>6.2f}")
    finally:
        snmpd.send_signal(signal.SIGTERM)
        snmpd.wait(timeout=30)


def main():
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="zxmgm-snmp-bench-"))
    procs = []
    try:
        (tmp / "persist").mkdir()
        udp = free_port()
        sock = tmp / "agentx.sock"
        (tmp / "snmpd.conf").write_text(
            f"agentaddress udp:127.0.0.1:{udp}\nmaster agentx\nagentXSocket {sock}\n"
            "agentXTimeout 30\nrocommunity public 127.0.0.1\n")
        env = dict(os.environ, SNMP_PERSISTENT_DIR=str(tmp / "persist"), MIBS="",
                   ZXMGM_SIM_CLOCK="1000")
        env["PATH"] = "/usr/sbin:/sbin:" + env.get("PATH", "")
        procs.append(subprocess.Popen(["snmpd", "-f", "-Lo", "-C", "-c", str(tmp / "snmpd.conf")],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      env=env))
        while not sock.exists():
            time.sleep(0.05)
        target = f"127.0.0.1:{udp}"
        print(f"{'host':>10} {'circuits':>9} {'getbulk s':>10} {'rows/s':>9} {'varbinds/s':>11}"
              f" {'getnext s':>10} {'rows/s':>9} {'snmpd vb/s':>11} {'ratio':>6}")
        for shape in SHAPES:
            c, p, k = (int(x) for x in shape.split("x"))
            path = tmp / f"{shape}.json"
            path.write_text(json.dumps(host(c, p, k)))
            sub = subprocess.Popen([SUBAGENT, "--foreground", "--agentx-socket", str(sock),
                                    "--host", str(path), "--refresh", "3600"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
            procs.append(sub)
            circuits = c * ((p + 1) // 2) * k
            while True:
                _, r = timed(["snmpget", "-v2c", "-c", "public", "-On", target, STATE +
                              f".{1000000 + 1000 * c + 1}.{16 + k - 1}"])
                if "INTEGER" in r.stdout:
                    break
                time.sleep(0.2)
            bulk, rb = timed(["snmpbulkwalk", "-v2c", "-c", "public", "-On", "-Cr50", "-t", "30",
                              target, TABLE])
            nb = rb.stdout.count("\n")
            nxt, rn = timed(["snmpwalk", "-v2c", "-c", "public", "-On", "-t", "30", target, STATE])
            nn = rn.stdout.count("\n")
            native, rv = timed(["snmpbulkwalk", "-v2c", "-c", "public", "-On", "-Cr50", "-t", "30",
                                target, NATIVE])
            nv = rv.stdout.count("\n")
            if nb != 21 * circuits or nn != circuits or nv == 0:
                print(f"{shape}: walked {nb} and {nn} objects for {circuits} circuits",
                      file=sys.stderr)
                return 1
            print(f"{shape:>10} {circuits:>9} {bulk:>10.2f} {circuits / bulk:>9.0f}"
                  f" {nb / bulk:>11.0f} {nxt:>10.2f} {circuits / nxt:>9.0f} {nv / native:>11.0f}"
                  f" {(nb / bulk) / (nv / native):>6.2f}")
            sub.send_signal(signal.SIGTERM)
            sub.wait(timeout=30)
            module = pathlib.Path(SUBAGENT).resolve().parent / "zxmgm_snmp.so"
            if module.exists():
                line = in_process(tmp, module, path, circuits, c, k)
                if line is None:
                    return 1
                print(f"{'  dlmod':>10} {circuits:>9} {line}")
        return 0
    finally:
        for pr in procs:
            if pr.poll() is None:
                pr.send_signal(signal.SIGTERM)
                pr.wait(timeout=30)
        shutil.rmtree(tmp, ignore_errors=True)


sys.exit(main())
