#!/usr/bin/env python3
"""Start, walk and stop of zxmgm-snmp across port counts, through AgentX and inside snmpd.

usage: bench_ports.py ZXMGM_SNMP [PORTS ...]   (default 128 512 2048)

Each host has 4 cards and PORTS ports in all, the odd ports frame relay, 12,800 circuits
whatever the port count (fewer circuits a port as the ports grow, at most 255). For each: the
seconds from the start of the subagent (or of snmpd with the module zxmgm_snmp.so next to
ZXMGM_SNMP) until the last port's ifHCInOctets answers, the GETBULK (max-repetitions 50) walk
of frCircuitState in varbinds per second, and the seconds the subagent (or snmpd) takes to
stop on SIGTERM. Medians of three runs; "ratio" is the walk's rate over the first count's.
"""
import json
import os
import pathlib
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SUBAGENT = pathlib.Path(sys.argv[1]).resolve()
COUNTS = [int(x) for x in sys.argv[2:]] or [128, 512, 2048]
CARDS, CIRCUITS, RUNS = 4, 12800, int(os.environ.get("RUNS", "3"))
STATE = ".1.3.6.1.2.1.10.32.2.1.3"
HC_IN = ".1.3.6.1.2.1.31.1.1.1.6"


def host(ports):
    per_card = ports // CARDS
    fr_ports = CARDS * ((per_card + 1) // 2)
    k = min(255, CIRCUITS // fr_ports)

    def port(p):
        doc = {"port": p, "protocol": 1 if p % 2 else 0}
        if p % 2:
            doc["dlcis"] = [{"dlci": 16 + d} for d in range(k)]
        return doc
    return per_card, {"uptime": 86400, "cards": [
        {"card": c, "ports": [port(p) for p in range(1, per_card + 1)]}
        for c in range(1, CARDS + 1)]}


def snmp(tool, target, *args):
    """args: options, then the OID."""
    *options, name = args
    return subprocess.run([tool, "-v2c", "-c", "public", "-On", "-t", "30", *options, target,
                           name],
                          capture_output=True, text=True, env=dict(os.environ, MIBS=""))


def free_port():
    # As bench_walk.py: a benchmark, where a port taken meanwhile is only a failed run.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def started_snmpd(tmp, name, extra, env):
    """snmpd on loopback, and its target."""
    conf = tmp / f"{name}.conf"
    udp = free_port()
    conf.write_text(f"agentaddress udp:127.0.0.1:{udp}\nrocommunity public 127.0.0.1\n" + extra)
    proc = subprocess.Popen(["snmpd", "-f", "-Lo", "-C", "-c", str(conf)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    return proc, f"127.0.0.1:{udp}"


def until(condition):
    while not condition():
        time.sleep(0.05)


def one(tmp, ports, inside, env):
    per_card, doc = host(ports)
    path = tmp / f"{ports}.json"
    path.write_text(json.dumps(doc))
    last = f"{HC_IN}.{1000000 + 1000 * CARDS + per_card}"
    sock = tmp / "agentx.sock"
    t0 = time.monotonic()
    if inside:
        env = dict(env, ZXMGM_HOST=str(path), ZXMGM_SNMP_REFRESH="3600")
        snmpd, target = started_snmpd(tmp, "dlmod", f"dlmod zxmgm_snmp {SUBAGENT.parent}/"
                                   "zxmgm_snmp.so\n", env)
        served = snmpd
    else:
        snmpd, target = started_snmpd(tmp, "master", f"master agentx\nagentXSocket {sock}\n"
                                   "agentXTimeout 30\n", env)
        until(sock.exists)
        t0 = time.monotonic()
        served = subprocess.Popen([str(SUBAGENT), "--foreground", "--agentx-socket", str(sock),
                                   "--host", str(path), "--refresh", "3600"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    until(lambda: "Counter64" in snmp("snmpget", target, "-t", "1", "-r", "0", last).stdout)
    start = time.monotonic() - t0
    t1 = time.monotonic()
    walked = snmp("snmpbulkwalk", target, "-Cr50", STATE).stdout.count("\n")
    rate = walked / (time.monotonic() - t1)
    t2 = time.monotonic()
    served.send_signal(signal.SIGTERM)
    served.wait(timeout=120)
    stop = time.monotonic() - t2
    if snmpd.poll() is None:
        snmpd.send_signal(signal.SIGTERM)
        snmpd.wait(timeout=120)
    sock.unlink(missing_ok=True)
    return start, rate, stop, walked


def main():
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="zxmgm-snmp-ports-"))
    (tmp / "persist").mkdir()
    env = dict(os.environ, SNMP_PERSISTENT_DIR=str(tmp / "persist"), MIBS="",
               ZXMGM_SIM_CLOCK="1000")
    env["PATH"] = "/usr/sbin:/sbin:" + env.get("PATH", "")
    module = (SUBAGENT.parent / "zxmgm_snmp.so").exists()
    print(f"{'served by':>9} {'ports':>6} {'start s':>8} {'walk vb/s':>10} {'ratio':>6} "
          f"{'stop s':>7}")
    try:
        for inside in ([False, True] if module else [False]):
            first = None
            for ports in COUNTS:
                runs = [one(tmp, ports, inside, env) for _ in range(RUNS)]
                start, rate, stop = (statistics.median(r[i] for r in runs) for i in range(3))
                first = first or rate
                print(f"{'snmpd' if inside else 'AgentX':>9} {ports:>6} {start:>8.2f} "
                      f"{rate:>10.0f} {rate / first:>6.2f} {stop:>7.2f}", flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


sys.exit(main())
