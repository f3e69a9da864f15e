#!/usr/bin/env python3
"""End-to-end tests of zxmgm-snmp under a real snmpd (and snmptrapd), started here on loopback
in a temporary directory; answers are compared with the console on the same host and clock.

usage: snmp_test.py ZXMGM_SNMP ZXMGM ZXAGENTD MIBS_DIR HOSTS_DIR GROUP
"""
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # the shared module leaves no cache in the source tree
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from e2e import check, failures, wait_port  # noqa: E402

SUBAGENT, CONSOLE, AGENTD, MIBS, HOSTS, GROUP = sys.argv[1:7]
MIBS = pathlib.Path(MIBS)
HOSTS = pathlib.Path(HOSTS)
TMP = pathlib.Path(tempfile.mkdtemp(prefix="zxmgm-snmp-test-"))
CLOCK = "1000"
BASE = 1000000  # the subagent's default --ifindex-base

FR_DTE = ".1.3.6.1.2.1.10.32"
DLCMI_ENTRY = FR_DTE + ".1.1"
CIRCUIT_ENTRY = FR_DTE + ".2.1"
TRAP_CONTROL = FR_DTE + ".4"
STATUS_CHANGE = FR_DTE + ".0.1"
MODULE = "ZXMGM-FR-EXT-MIB"

started = []  # every process this run started, stopped at the end


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("ZXMGM_HOST", "ZXMGM_SIM_CLOCK", "ZXMGM_AGENT")}
    env.update(extra)
    return env


def start(args, log, env=None):
    out = open(log, "w")
    p = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, env=env or clean_env(),
                         cwd=TMP)
    started.append(p)
    return p


def stop(p):
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    return p.returncode


class Snmpd:
    """A private snmpd: UDP on a loopback port it chose (each start), AgentX master on a socket
    in TMP."""

    def __init__(self, name, trap_port=None, extra=(), env=None):
        self.dir = TMP / name
        (self.dir / "persist").mkdir(parents=True)
        self.port = None
        self.socket = self.dir / "agentx.sock"
        self.trap_port = trap_port
        self.extra, self.env = list(extra), env or {}
        self.write_conf()
        self.runs = 0
        self.start()

    def write_conf(self):
        conf = ["agentaddress udp:127.0.0.1:0", "master agentx",
                f"agentXSocket {self.socket}", "agentXTimeout 5",
                "rocommunity public 127.0.0.1", "rwcommunity private 127.0.0.1"]
        if self.trap_port:
            conf.append(f"trap2sink 127.0.0.1:{self.trap_port} public")
        conf += self.extra
        (self.dir / "snmpd.conf").write_text("\n".join(conf) + "\n")

    def start(self):
        self.runs += 1
        # -C: no system configuration; the persistent directory is ours, not /var/lib/snmp.
        self.proc = start(["snmpd", "-f", "-Lo", "-C", "-c", str(self.dir / "snmpd.conf")],
                          self.dir / f"snmpd.{self.runs}.log",
                          clean_env(SNMP_PERSISTENT_DIR=str(self.dir / "persist"), MIBS="",
                                    **self.env))
        if wait_for(lambda: self.socket.exists() or self.proc.poll() is not None, 10) \
                and self.socket.exists():
            # The agent's one socket on 127.0.0.1 (a trap sink's is on any address).
            self.port = wait_port(self.proc, "udp")
            if self.port:
                return
        stop(self.proc)
        raise RuntimeError(f"snmpd did not start: {self.dir}")

    def stop(self):
        stop(self.proc)

    def target(self):
        return f"127.0.0.1:{self.port}"


class Subagent:
    def __init__(self, snmpd, host, *args, clock=CLOCK, name="subagent"):
        self.snmpd = snmpd
        env = clean_env(**({"ZXMGM_SIM_CLOCK": clock} if clock is not None else {}))
        self.log = snmpd.dir / f"{name}.log"
        hosted = ["--host", str(host)] if host else []
        self.proc = start([SUBAGENT, "--foreground", "--agentx-socket", str(snmpd.socket),
                           *hosted, *args], self.log, env)
        if not wait_for(lambda: get(snmpd, TRAP_CONTROL + ".1.0")[0][1] == "INTEGER", 10):
            raise RuntimeError(f"the subagent did not register: {self.log}")

    def stop(self):
        return stop(self.proc)

    def text(self):
        return self.log.read_text()


def wait_for(condition, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return False


def tool(args, timeout=60):
    """Runs a net-snmp tool on numeric OIDs; no MIB is loaded unless asked."""
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout,
                          env=clean_env(MIBS=""), cwd=TMP)


LINE = re.compile(r"^(\.[0-9.]+) = (?:([A-Za-z0-9 -]+): )?(.*)$")


def parse(out):
    rows = []
    for line in out.splitlines():
        m = LINE.match(line)
        if m:
            kind = m.group(2) or ""
            value = m.group(3)
            if kind == "" and value.startswith("No Such"):
                kind = value
            if kind == "Timeticks":
                value = value[1:value.index(")")]
            rows.append((m.group(1), kind, value.strip('"')))
    return rows


def get(snmpd, *oids, community="public"):
    r = tool(["snmpget", "-v2c", "-c", community, "-On", "-t", "1", "-r", "1",
              snmpd.target(), *oids])
    return parse(r.stdout) or [("", "", r.stderr.strip())]


def getnext(snmpd, *oids):
    r = tool(["snmpgetnext", "-v2c", "-c", "public", "-On", "-t", "1", "-r", "1",
              snmpd.target(), *oids])
    return parse(r.stdout)


def walk(snmpd, oid, bulk=False):
    r = tool(["snmpbulkwalk" if bulk else "snmpwalk", "-v2c", "-c", "public", "-On",
              "-t", "5", "-r", "1", *(["-Cr50"] if bulk else []), snmpd.target(), oid],
             timeout=120)
    check(f"walk {oid}", r.returncode == 0, r.stderr)
    return {o: (k, v) for o, k, v in parse(r.stdout)}


def console(host, lines):
    """Runs console commands in one shell on the same host and clock; one JSON per line."""
    r = subprocess.run([CONSOLE, "--host", str(host), "--json", "shell"], input="\n".join(lines),
                       capture_output=True, text=True, timeout=120,
                       env=clean_env(ZXMGM_SIM_CLOCK=CLOCK))
    return [json.loads(line) for line in r.stdout.splitlines() if line.strip()]


def tree(host):
    r = subprocess.run([CONSOLE, "--host", str(host), "--json", "tree"], capture_output=True,
                       text=True, timeout=60, env=clean_env(ZXMGM_SIM_CLOCK=CLOCK))
    return json.loads(r.stdout)


def ifindex(card, port):
    return BASE + 1000 * card + port


LMI_STATE = {0: 1, 1: 3, 2: 5, 3: 2}  # none, ANSI Annex D, Q.933 Annex A, the consortium's


def expected_rows(host):
    """What the console lists: the frame relay ports and circuits, the ports' statistics."""
    doc = tree(host)
    fr_ports, circuits, ports = {}, {}, []
    for card in doc["cards"]:
        for port in card.get("ports", []):
            ports.append((card["card"], port["port"]))
            if port.get("protocol") == 1 and port.get("initialised"):
                fr_ports[(card["card"], port["port"])] = [
                    c["dlci"] for c in port.get("circuits", []) if c.get("listed")]
    queries = [f"port {c} {p}" for c, p in ports]
    queries += [f"fr {c} {p}" for c, p in fr_ports]
    queries += [f"dlci {c} {p} {d}" for (c, p), ds in fr_ports.items() for d in ds]
    faces, interfaces = {}, {}
    answers = console(host, queries)
    dlcmi, port_stats, lmi, errs = {}, {}, {}, {}
    for a in answers:
        if "summary" in a and "circuits" in a and "dlci" not in a:
            s = a["summary"]
            i = ifindex(a["card"], a["port"])
            dlcis = fr_ports[(a["card"], a["port"])]
            # Figures outside a column's range read as its nearest end.
            clamp = lambda v, lo, hi: min(max(v, lo), hi)
            dlcmi[i] = {1: i, 2: LMI_STATE.get(s["lmi"], 1), 3: 4,
                        4: 3 if any(d > 1023 for d in dlcis) else 2,
                        5: clamp(s["poll_seconds"], 5, 30),
                        6: clamp(s["full_enquiry_every"], 1, 255),
                        7: clamp(s["error_threshold"], 1, 10),
                        8: clamp(s["monitored_events"], 1, 10), 9: s["max_circuits"], 10: 1,
                        11: 1 if s["line_state"] == 1 else 2, 12: 1}
            lmi[(a["card"], a["port"])] = s["lmi"]
            errs[i] = {1: i, 2: 1 if s["errors"] else 10, 3: "00 ", 4: 0, 5: 0, 6: 0}
        elif "statistics" in a and "dlci" in a:
            st, i = a["statistics"], ifindex(a["card"], a["port"])
            u = lambda v: v % 2**32
            circuits[(i, a["dlci"])] = {
                "std": {1: i, 2: a["dlci"], 3: a["status"]["status"] if a["status"]["status"]
                        in (2, 3) else 1, 4: u(st["fecn"]), 5: u(st["becn"]),
                        6: u(st["frame_sent"]), 7: u(st["Bytes_sent"]), 8: u(st["frame_recv"]),
                        9: u(st["Bytes_recv"]), 10: 0, 11: 0, 12: st["frCircuitCommittedBurst"],
                        13: st["frCircuitExcessBurst"], 14: st["frCircuitThroughput"],
                        15: 1, 16: 1 if lmi[(a["card"], a["port"])] == 0 else 2, 17: 0, 18: 0,
                        19: 0, 20: i, 21: 1},
                "ext": {3: a["card"], 4: a["port"], 5: st["port_ref"], 6: u(st["dlci_up"]),
                        7: u(st["dlci_down"]), 8: u(st["rx_window_overflow"]),
                        9: u(st["segm_flush"]), 10: u(st["txnegxid"]), 11: u(st["rxnegxid"])}}
        elif "statistics" in a:
            st, i = a["statistics"], ifindex(a["card"], a["port"])
            port_stats[i] = {2: a["card"], 3: a["port"], 4: a["summary"]["protocol"],
                             5: st["frames_out"], 6: st["frames_in"], 7: st["bytes_out"],
                             8: st["bytes_in"], 9: st["crc_errors"], 10: st["aborts"],
                             11: st["overruns"], 12: st["underruns"],
                             13: st["carrier_transitions"], 14: st["counter_seconds"]}
            faces[i] = (a, fr_ports.get((a["card"], a["port"])))
    for i, (a, dlcis) in faces.items():
        # ifEntry and ifXEntry of the port: the line state is known for frame relay ports.
        protocol, st = a["summary"]["protocol"], a["statistics"]
        line = dlcmi[i][11] if i in dlcmi else None
        speed = a["summary"]["info3"]
        interfaces[i] = {
            "if": {1: i, 2: f"zxmgm card {a['card']} port {a['port']}, " +
                   ("frame relay" if protocol == 1 else f"protocol {protocol}"),
                   3: 32 if protocol == 1 else 22 if protocol in (0, 200) else 1,
                   4: a["summary"].get("info5") or 1600, 5: speed,
                   6: "", 7: 1, 8: {1: 1, 2: 2, None: 4}[line], 9: 0, 10: st["bytes_in"],
                   11: st["frames_in"], 13: 0,
                   14: (st["crc_errors"] + st["aborts"] + st["overruns"]) % 2**32, 15: 0,
                   16: st["bytes_out"], 17: st["frames_out"], 19: 0, 20: st["underruns"]},
            # The 64-bit counters read the words themselves at one clock: no wrap seen yet.
            "ifx": {1: f"card{a['card']}/port{a['port']}", 2: 0, 3: 0, 4: 0, 5: 0,
                    6: st["bytes_in"], 7: st["frames_in"], 8: 0, 9: 0, 10: st["bytes_out"],
                    11: st["frames_out"], 12: 0, 13: 0, 14: 1,
                    15: (speed + 500000) // 1000000, 16: 2, 17: 1, 18: "", 19: 0}}
    expected_rows.errors = errs
    return dlcmi, circuits, port_stats, interfaces


def enterprise_oid():
    r = tool(["snmptranslate", "-M", str(MIBS), "-m", MODULE, "-On", f"{MODULE}::zxFrExtObjects"])
    check("translate zxFrExtObjects", r.returncode == 0 and r.stdout.startswith("."), r.stderr)
    return r.stdout.strip()


def compare_table(name, got, entry, expected, types):
    """got: walk of a table; expected: {index tuple: {column: value}}; types: column -> type."""
    want = {}
    for index, cols in expected.items():
        suffix = ".".join(str(i) for i in (index if isinstance(index, tuple) else (index,)))
        for col, value in cols.items():
            want[f"{entry}.{col}.{suffix}"] = (types(col), str(value))
    check(f"{name}: objects", set(got) == set(want),
          f"missing {sorted(set(want) - set(got))[:5]}, extra {sorted(set(got) - set(want))[:5]}")
    for oid in sorted(set(got) & set(want)):
        check(f"{name}: {oid}", got[oid] == want[oid], f"got {got[oid]}, want {want[oid]}")


def std_type(col):
    return {4: "Counter32", 5: "Counter32", 6: "Counter32", 7: "Counter32", 8: "Counter32",
            9: "Counter32", 10: "Timeticks", 11: "Timeticks", 17: "Counter32", 18: "Counter32",
            19: "Counter32"}.get(col, "INTEGER")


IF_ENTRY = ".1.3.6.1.2.1.2.2.1"
IFX_ENTRY = ".1.3.6.1.2.1.31.1.1.1"


def if_type(col):
    # snmpwalk prints an empty string without its type.
    return {2: "STRING", 5: "Gauge32", 6: "", 9: "Timeticks"}.get(
        col, "INTEGER" if col in (1, 3, 4, 7, 8) else "Counter32")


def ifx_type(col):
    return {1: "STRING", 15: "Gauge32", 18: "", 19: "Timeticks"}.get(
        col, "INTEGER" if col in (14, 16, 17) else "Counter64" if 6 <= col <= 13 else
        "Counter32")


def ours_only(walked):
    """The rows of a walk of an interfaces table at our ifIndex values, and snmpd's own count."""
    ours = {o: v for o, v in walked.items() if int(o.rsplit(".", 1)[1]) >= BASE}
    return ours, len(walked) - len(ours)


def group_walk():
    """Both standard tables, both extension tables, and snmptable, against the console."""
    snmpd = Snmpd("walk")
    ext = enterprise_oid()
    for host in (HOSTS / "default.json", HOSTS / "large.json"):
        sub = Subagent(snmpd, host, "--refresh", "60", name=host.stem)
        dlcmi, circuits, ports, faces = expected_rows(host)
        check(f"{host.stem}: has circuits", len(circuits) > 0)
        said = f"serving {len(faces)} ports and {len(circuits)} circuits"
        check(f"{host.stem}: says what it serves, as the dlmod module does", said in sub.text(),
              sub.text())
        compare_table(f"{host.stem} frDlcmiTable", walk(snmpd, FR_DTE + ".1"), DLCMI_ENTRY,
                      dlcmi, lambda c: "INTEGER")
        compare_table(f"{host.stem} frCircuitTable", walk(snmpd, FR_DTE + ".2"), CIRCUIT_ENTRY,
                      {k: v["std"] for k, v in circuits.items()}, std_type)
        compare_table(f"{host.stem} frErrTable", walk(snmpd, FR_DTE + ".3"), FR_DTE + ".3.1",
                      expected_rows.errors,
                      lambda c: {3: "Hex-STRING", 4: "Timeticks", 5: "Counter32",
                                 6: "Timeticks"}.get(c, "INTEGER"))
        compare_table(f"{host.stem} zxFrCircuitExtTable", walk(snmpd, ext + ".1"), ext + ".1.1",
                      {k: v["ext"] for k, v in circuits.items()},
                      lambda c: "Gauge32" if c <= 5 else "Counter32")
        compare_table(f"{host.stem} zxFrPortExtTable", walk(snmpd, ext + ".2"), ext + ".2.1",
                      ports, lambda c: "Gauge32" if c <= 4 or c == 14 else "Counter32")
        # Interfaces: ours at their ifIndex among snmpd's own, in one walk in OID order (the
        # walk fails on an OID that does not increase).
        for name, entry, key, types in (("ifTable", IF_ENTRY, "if", if_type),
                                        ("ifXTable", IFX_ENTRY, "ifx", ifx_type)):
            ours, theirs = ours_only(walk(snmpd, entry.rsplit(".", 1)[0]))
            compare_table(f"{host.stem} {name}", ours, entry,
                          {i: f[key] for i, f in faces.items()}, types)
            check(f"{host.stem} {name}: snmpd's own rows in the same walk", theirs > 0, theirs)
        traps = walk(snmpd, TRAP_CONTROL)
        check("trap control", traps == {TRAP_CONTROL + ".1.0": ("INTEGER", "1"),
                                         TRAP_CONTROL + ".2.0": ("INTEGER", "0")}, traps)
        if host.stem == "default":
            # GETNEXT inside the index: a partial index (the port alone) gives the port's first
            # circuit, an index longer than the table's gives the row after the one it extends.
            rows = sorted(circuits)
            state = f"{CIRCUIT_ENTRY}.3"
            for asked, want in ((f"{state}.{rows[0][0]}", rows[0]),
                                (f"{state}.{rows[0][0]}.{rows[0][1]}.0", rows[1]),
                                (f"{state}.{rows[-1][0]}.{rows[-1][1]}.0",
                                 f"{CIRCUIT_ENTRY}.4.{rows[0][0]}.{rows[0][1]}")):
                got = getnext(snmpd, asked)
                want_oid = want if isinstance(want, str) else f"{state}.{want[0]}.{want[1]}"
                check(f"GETNEXT {asked}", got and got[0][0] == want_oid, (got, want_oid))
            r = tool(["snmptable", "-v2c", "-c", "public", "-M", str(MIBS), "-m", MODULE, "-Cf",
                      ",", snmpd.target(), f"{MODULE}::zxFrCircuitExtTable"])
            lines = [l for l in r.stdout.splitlines() if "," in l]
            check("snmptable", r.returncode == 0 and len(lines) == 1 + len(circuits)
                  and lines[0].startswith("zxFrCircuitExtCard,zxFrCircuitExtPort"),
                  r.stdout + r.stderr)
            first = min(circuits)
            want = ",".join(str(circuits[first]["ext"][c]) for c in range(3, 12))
            check("snmptable first row", len(lines) > 1 and lines[1] == want,
                  f"{lines[1:2]} != {want}")
        check(f"{host.stem}: subagent stops on SIGTERM", sub.stop() == 0, sub.text())


def host_copy(name, edit):
    doc = json.loads((HOSTS / "default.json").read_text())
    edit(doc)
    path = TMP / name
    path.write_text(json.dumps(doc))
    return path


def group_vanish():
    """A circuit that the agent drops answers noSuchInstance once a refresh has run."""
    def edit(d):
        d["events"] = [{"at": 3, "card": 1, "port": 1, "drop_dlci": 17}]
        d["cards"][0]["ports"].append({"port": 1000, "protocol": 0})  # beyond the index rule
    host = host_copy("vanish.json", edit)
    snmpd = Snmpd("vanish")
    sub = Subagent(snmpd, host, "--refresh", "0.5", clock=None)
    gone = f"{CIRCUIT_ENTRY}.3.{ifindex(1, 1)}.17"
    kept = f"{CIRCUIT_ENTRY}.3.{ifindex(1, 1)}.16"
    first = get(snmpd, gone, kept)
    check("present before the refresh", [k for _, k, _ in first] == ["INTEGER", "INTEGER"], first)
    check("gone after a refresh",
          wait_for(lambda: get(snmpd, gone)[0][1] == "No Such Instance currently exists at "
                   "this OID", 10), get(snmpd, gone))
    check("others stay", get(snmpd, kept)[0][1:] == ("INTEGER", "2"), get(snmpd, kept))
    walked = walk(snmpd, FR_DTE + ".2")
    check("walk leaves it out", not any(o.endswith(f".{ifindex(1, 1)}.17") for o in walked))
    sub.stop()
    check("a port beyond the rule is said once over many sweeps",
          sub.text().count("card 1 port 1000: no interface index") == 1, sub.text())


def group_clock():
    """Every TimeTicks on the master's sysUpTime, also for a subagent started after snmpd has run
    a while: a circuit that appears later reads its last change at its creation, and both at
    the master's clock."""
    host = host_copy("clock.json", lambda d: d.update(events=[
        {"at": 3, "card": 1, "port": 1, "add_dlci": {"dlci": 18, "cir": 128}}]))
    snmpd = Snmpd("clock")
    # The master's uptime well past the tolerance below before the subagent starts.
    up = lambda: int(get(snmpd, ".1.3.6.1.2.1.1.3.0")[0][2] or 0)
    check("snmpd runs a while first", wait_for(lambda: up() >= 800, 15), up())
    sub = Subagent(snmpd, host, "--refresh", "0.5", clock=None)
    row = f"{ifindex(1, 1)}.18"
    check("the new circuit appears",
          wait_for(lambda: get(snmpd, f"{CIRCUIT_ENTRY}.10.{row}")[0][1] == "Timeticks", 15),
          sub.text())
    got = get(snmpd, f"{CIRCUIT_ENTRY}.10.{row}", f"{CIRCUIT_ENTRY}.11.{row}",
              ".1.3.6.1.2.1.1.3.0")
    created, changed, now = (int(v) for _, _, v in got)
    check("last change within 2 s of its creation", abs(changed - created) <= 200, got)
    check("creation on the master's clock, past its start before the subagent",
          800 <= created <= now, got)
    sub.stop()


def group_collide():
    """A subagent that starts while another still holds the tables (as when a new one starts
    before the old one has stopped): refused, said once, and serving within seconds of the
    first one leaving."""
    snmpd = Snmpd("collide")
    host = HOSTS / "default.json"
    first = Subagent(snmpd, host, "--refresh", "60", name="first")
    env = clean_env(ZXMGM_SIM_CLOCK=CLOCK)
    log = snmpd.dir / "second.log"
    second = start([SUBAGENT, "--foreground", "--agentx-socket", str(snmpd.socket), "--host",
                    str(host), "--refresh", "60"], log, env)
    check("the second is refused", wait_for(lambda: "refused" in log.read_text(), 10),
          log.read_text())
    check("and does not say it serves", "serving" not in log.read_text(), log.read_text())
    first.stop()
    probe = f"{CIRCUIT_ENTRY}.3.{ifindex(1, 1)}.16"
    check("the second serves once the first has left",
          wait_for(lambda: get(snmpd, probe)[0][1:] == ("INTEGER", "2") and
                   "serving" in log.read_text(), 20), log.read_text())
    descr = get(snmpd, f"{IF_ENTRY}.2.{ifindex(1, 1)}")[0]
    check("its interface rows too", descr[1:] == ("STRING", "zxmgm card 1 port 1, frame relay"),
          descr)
    text = log.read_text()
    check("refusals said once", text.count("refused") == 1, text)
    check("net-snmp's own line left out", "registering pdu failed" not in text, text)
    stop(second)


class Snmptrapd:
    """A private snmptrapd on a loopback port it chose, logging every notification to a file."""

    def __init__(self, name):
        self.dir = TMP / name
        (self.dir / "persist").mkdir(parents=True)
        self.log = self.dir / "traps.log"
        (self.dir / "snmptrapd.conf").write_text("authCommunity log public\n")
        self.proc = start(["snmptrapd", "-f", "-C", "-c", str(self.dir / "snmptrapd.conf"),
                           "-On", "-Lf", str(self.log), "udp:127.0.0.1:0"],
                          self.dir / "snmptrapd.out",
                          clean_env(SNMP_PERSISTENT_DIR=str(self.dir / "persist"), MIBS=""))
        if not wait_for(lambda: self.log.exists() and "NET-SNMP" in self.log.read_text(), 10):
            raise RuntimeError(f"snmptrapd did not start: {self.dir}")
        self.port = wait_port(self.proc, "udp")

    def ours(self):
        """(sysUpTime, ifIndex, dlci, state) of every frDLCIStatusChange received."""
        text = self.log.read_text()
        found = []
        for block in text.split(f"OID: {STATUS_CHANGE}")[1:]:
            m = re.search(re.escape(CIRCUIT_ENTRY) + r"\.3\.(\d+)\.(\d+) = INTEGER: (\d+)", block)
            found.append(m and tuple(int(g) for g in m.groups()))
        ticks = [int(t) for t in re.findall(r"\.1\.3\.6\.1\.2\.1\.1\.3\.0 = Timeticks: "
                                              r"\((\d+)\)[^\n]*?OID: " + re.escape(STATUS_CHANGE),
                                              text)]
        return [(t,) + (f or ()) for t, f in zip(ticks, found)]


def group_traps():
    """frDLCIStatusChange through snmpd to a real snmptrapd, within frTrapMaxRate."""
    trapd = Snmptrapd("trapd")
    snmpd = Snmpd("traps", trap_port=trapd.port)
    one = ifindex(1, 1)
    # Events come 3 s after the subagent starts: well after its first sweep, on a loaded machine
    # too, so that the sweep before the event still sees the circuit active.
    # A circuit goes inactive: one trap with its state.
    host = host_copy("inactive.json", lambda d: d.update(
        events=[{"at": 3, "card": 1, "port": 1, "dlci": 16, "status": "inactive"}]))
    sub = Subagent(snmpd, host, "--refresh", "0.5", clock=None, name="inactive")
    check("trap for the circuit that went inactive",
          wait_for(lambda: len(trapd.ours()) >= 1, 10), trapd.log.read_text())
    traps = trapd.ours()
    check("exactly that trap", [t[1:] for t in traps] == [(one, 16, 3)], traps)
    changed = get(snmpd, f"{CIRCUIT_ENTRY}.11.{one}.16")[0]
    check("last change in sysUpTime terms", changed[1] == "Timeticks" and traps and
          traps[0][0] - 300 <= int(changed[2]) <= traps[0][0], (changed, traps))
    sub.stop()

    # Many at once, frTrapMaxRate 1 s: one trap, the rest held back; one later change is sent.
    before = len(trapd.ours())
    host = host_copy("many.json", lambda d: d.update(events=[
        {"at": 3, "card": 1, "port": 1, "dlci": 16, "status": "inactive"},
        {"at": 3, "card": 1, "port": 1, "dlci": 17, "status": "inactive"},
        {"at": 3, "card": 2, "port": 3, "dlci": 500, "status": "inactive"},
        {"at": 3, "card": 2, "port": 3, "dlci": 501, "status": "inactive"},
        {"at": 6.5, "card": 1, "port": 1, "dlci": 100, "status": "active"}]))
    sub = Subagent(snmpd, host, "--refresh", "0.5", "--trap-max-rate", "1000", clock=None,
                   name="many")
    check("later change trapped", wait_for(lambda: len(trapd.ours()) - before >= 2, 10),
          trapd.log.read_text())
    time.sleep(1)
    traps = trapd.ours()[before:]
    check("one trap for four changes, one for the later one",
          len(traps) == 2 and traps[0][1:] == (one, 16, 3) and traps[1][1:] == (one, 100, 2),
          traps)
    check("frTrapMaxRate served", get(snmpd, TRAP_CONTROL + ".2.0")[0][1:] == ("INTEGER", "1000"))
    check("held-back changes logged", sub.text().count("no trap (frTrapMaxRate)") == 3,
          sub.text())
    sub.stop()

    # Trap state disabled: the change shows in the table, no trap leaves.
    before = len(trapd.ours())
    host_events = host_copy("quiet.json", lambda d: d.update(
        events=[{"at": 3, "card": 1, "port": 1, "dlci": 16, "status": "inactive"}]))
    sub = Subagent(snmpd, host_events, "--refresh", "0.5", "--trap-state", "disabled",
                   clock=None, name="quiet")
    check("frTrapState disabled(2)", get(snmpd, TRAP_CONTROL + ".1.0")[0][1:] == ("INTEGER", "2"))
    check("the table shows the change",
          wait_for(lambda: get(snmpd, f"{CIRCUIT_ENTRY}.3.{one}.16")[0][1:] == ("INTEGER", "3"),
                   10))
    time.sleep(1.5)
    check("no trap while disabled", len(trapd.ours()) == before, trapd.ours()[before:])
    sub.stop()


LINK_DOWN, LINK_UP = ".1.3.6.1.6.3.1.1.5.3", ".1.3.6.1.6.3.1.1.5.4"


def group_card():
    """A card that vanishes and comes back, as a manager polling deltas sees it: its ports stay
    in ifTable (down meanwhile), and so do its frame relay rows (frDlcmiStatus fault, circuits
    inactive, frErrFaults counting the fall); each counter drop comes with a new creation or
    discontinuity time (never a false wrap), the times stand still otherwise, and the traps are
    one linkDown and one linkUp per port of the card, no frDLCIStatusChange for its circuits."""
    host = host_copy("card.json", lambda d: d.update(events=[
        {"at": 3, "card": 1, "card_state": "gone"}, {"at": 6, "card": 1, "card_state": "back"}]))
    trapd = Snmptrapd("cardtrapd")
    snmpd = Snmpd("card", trap_port=trapd.port)
    sub = Subagent(snmpd, host, "--refresh", "0.5", clock=None)
    one = ifindex(1, 1)
    frames, created = f"{CIRCUIT_ENTRY}.6.{one}.16", f"{CIRCUIT_ENTRY}.10.{one}.16"
    octets, since = f"{IF_ENTRY}.16.{one}", f"{IFX_ENTRY}.19.{one}"
    oper = f"{IF_ENTRY}.8.{one}"
    state, dlcmi, faults = (f"{CIRCUIT_ENTRY}.3.{one}.16", f"{DLCMI_ENTRY}.11.{one}",
                            f"{FR_DTE}.3.1.5.{one}")
    readings, start = [], time.time()
    walks = 0
    while time.time() - start < 9:
        readings.append({o: (k, v) for o, k, v in get(snmpd, frames, created, octets, since,
                                                      oper, state, dlcmi, faults)})
        # Walks across the card's going and coming: each one in order, to its end (walk()
        # fails on an OID that does not increase or an error).
        walk(snmpd, FR_DTE, bulk=walks % 2 == 0)
        walks += 1
        time.sleep(0.1)
    sub.stop()

    def deltas(name, counter, base):
        """(false wraps, times the base moved) over the readings where the row is there."""
        rows = [(int(r[counter][1]), int(r[base][1])) for r in readings
                if r.get(counter, ("",))[0] in ("Counter32",) and base in r
                and r[base][0] == "Timeticks"]
        wraps = [(a, b) for a, b in zip(rows, rows[1:]) if b[1] == a[1] and b[0] < a[0]]
        moves = sum(1 for a, b in zip(rows, rows[1:]) if b[1] != a[1])
        check(f"{name}: no false wrap", wraps == [], wraps)
        check(f"{name}: read on both sides", len(rows) > 10, len(rows))
        return moves

    check("the circuit stayed, inactive meanwhile",
          not any(r.get(frames, ("",))[0].startswith("No Such") for r in readings) and
          any(r.get(state) == ("INTEGER", "3") for r in readings) and
          readings[-1].get(state) == ("INTEGER", "2"), [r.get(state) for r in readings])
    check("frDlcmiStatus fault(2) meanwhile, running(1) after",
          any(r.get(dlcmi) == ("INTEGER", "2") for r in readings) and
          readings[-1].get(dlcmi) == ("INTEGER", "1"), [r.get(dlcmi) for r in readings])
    check("frErrFaults counted the card's going once", readings[0].get(faults) ==
          ("Counter32", "0") and readings[-1].get(faults) == ("Counter32", "1"),
          [r.get(faults) for r in readings])
    check("the port stayed, down meanwhile",
          any(r.get(oper) == ("INTEGER", "2") for r in readings) and
          readings[-1].get(oper) == ("INTEGER", "1"), [r.get(oper) for r in readings])
    check("creation time moved once", deltas("circuit", frames, created) == 1, readings)
    check("discontinuity time moved once", deltas("port", octets, since) == 1, readings)

    text = trapd.log.read_text()
    card_ports = [ifindex(1, p) for p in (1, 2, 3)]
    for name, trap in (("linkDown", LINK_DOWN), ("linkUp", LINK_UP)):
        blocks = text.split(f"OID: {trap}")[1:]
        got = sorted(int(m.group(1)) for b in blocks for m in
                     [re.search(re.escape(IF_ENTRY) + r"\.1\.(\d+) = INTEGER", b)] if m)
        check(f"one {name} per port of the card", got == card_ports, (got, text))
    check("no circuit trap for the card's circuits",
          [t for t in trapd.ours() if len(t) > 1 and t[1] in card_ports] == [], trapd.ours())


def http_get(url, timeout=30):
    import urllib.request
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read().decode()


METRIC = re.compile(r'^(\w+)\{([^}]*)\} (\S+)$')


def group_exporter():
    """Debian's prometheus-snmp-exporter, which nobody here wrote, scrapes the subagent through
    snmpd with a configuration for our tables; its figures are the console's at the same clock."""
    snmpd = Snmpd("exporter")
    host = HOSTS / "large.json"
    sub = Subagent(snmpd, host, "--refresh", "60")
    config = pathlib.Path(__file__).resolve().parent / "snmp_exporter.yml"
    exporter = start(["prometheus-snmp-exporter", f"--config.file={config}",
                      "--web.listen-address=127.0.0.1:0"], snmpd.dir / "exporter.log")
    port = wait_port(exporter)
    check("the exporter runs", exporter.poll() is None and port,
          (snmpd.dir / "exporter.log").read_text())
    text = http_get(f"http://127.0.0.1:{port}/snmp?module=zxmgm&target={snmpd.target()}")
    got = {}
    for line in text.splitlines():
        m = METRIC.match(line)
        if m:
            labels = dict(kv.split("=", 1) for kv in m.group(2).split(","))
            key = tuple(int(v.strip('"')) for k, v in sorted(labels.items(), reverse=True))
            got[(m.group(1), key)] = float(m.group(3))
    dlcmi, circuits, _, faces = expected_rows(host)
    want = {}
    for (i, d), c in circuits.items():
        for name, col in (("frCircuitState", 3), ("frCircuitSentFrames", 6),
                          ("frCircuitSentOctets", 7), ("frCircuitReceivedFrames", 8),
                          ("frCircuitReceivedOctets", 9), ("frCircuitCreationTime", 10),
                          ("frCircuitCommittedBurst", 12)):
            want[(name, (i, d))] = float(c["std"][col])
    for i, row in dlcmi.items():
        for name, col in (("frDlcmiState", 2), ("frDlcmiPollingInterval", 5),
                          ("frDlcmiStatus", 11)):
            want[(name, (i,))] = float(row[col])
    for i, f in faces.items():
        for name, col in (("ifInOctets", 10), ("ifOutOctets", 16), ("ifOperStatus", 8)):
            want[(name, (i,))] = float(f["if"][col])
        # Dashboards on the 64-bit counters read our ports too.
        for name, col in (("ifHCInOctets", 6), ("ifHCOutOctets", 10)):
            want[(name, (i,))] = float(f["ifx"][col])
        want[("ifCounterDiscontinuityTime", (i,))] = 0.0
    ours = {k: v for k, v in got.items() if k[1][0] >= BASE}
    check("exporter: every series of ours", set(ours) == set(want),
          f"missing {sorted(set(want) - set(ours))[:4]}, extra {sorted(set(ours) - set(want))[:4]}")
    wrong = [(k, ours[k], want[k]) for k in sorted(set(ours) & set(want)) if ours[k] != want[k]]
    check("exporter: values as the console's", wrong == [], wrong[:5])
    check("exporter: snmpd's own interfaces too",
          any(k[0] == "ifInOctets" and k[1][0] < BASE for k in got), len(got))
    check("exporter: the scrape succeeded", "snmp_scrape_pdus_returned" in text, text[-400:])
    stop(exporter)
    sub.stop()


def group_collectd():
    """collectd's snmp plugin reads frCircuitTable as a table (one instance per row, named by its
    index) through snmpd; what it writes is the console's at the same clock."""
    snmpd = Snmpd("collectd")
    host = HOSTS / "large.json"
    sub = Subagent(snmpd, host, "--refresh", "60")
    base = snmpd.dir / "collectd"
    (base / "csv").mkdir(parents=True)
    (base / "collectd.conf").write_text(f"""Interval 1
BaseDir "{base}"
PIDFile "{base}/collectd.pid"
TypesDB "/usr/share/collectd/types.db"
AutoLoadPlugin false
FQDNLookup false
Hostname "test"
LoadPlugin snmp
LoadPlugin csv
<Plugin csv>
  DataDir "{base}/csv"
  StoreRates false
</Plugin>
<Plugin snmp>
  <Data "frames">
    Type "if_packets"
    Table true
    Values "{CIRCUIT_ENTRY}.8" "{CIRCUIT_ENTRY}.6"
  </Data>
  <Data "octets">
    Type "if_octets"
    Table true
    Values "{CIRCUIT_ENTRY}.9" "{CIRCUIT_ENTRY}.7"
  </Data>
  <Host "zxmgm">
    Address "{snmpd.target()}"
    Version 2
    Community "public"
    Collect "frames" "octets"
    Interval 1
  </Host>
</Plugin>
""")
    _, circuits, _, _ = expected_rows(host)
    folder = base / "csv" / "zxmgm" / "snmp"

    def rows():
        """(type, ifIndex, dlci) -> (rx, tx) of the last line of each file written."""
        got = {}
        for f in folder.glob("if_*-*"):
            kind, rest = f.name.split("-", 1)
            index = rest.rsplit("-", 3)[0]
            lines = f.read_text().splitlines()
            if len(lines) > 1:
                i, d = (int(x) for x in index.split("."))
                got[(kind, i, d)] = tuple(int(float(v)) for v in lines[-1].split(",")[1:])
        return got
    proc = start(["collectd", "-f", "-C", str(base / "collectd.conf")], base / "collectd.log",
                 clean_env(MIBS=""))
    want = {}
    for (i, d), c in circuits.items():
        want[("if_packets", i, d)] = (c["std"][8], c["std"][6])
        want[("if_octets", i, d)] = (c["std"][9], c["std"][7])
    check("collectd wrote every circuit", wait_for(lambda: set(rows()) == set(want), 20),
          (len(rows()), len(want), (base / "collectd.log").read_text()[-500:]))
    got = rows()
    wrong = [(k, got[k], want[k]) for k in sorted(set(got) & set(want)) if got[k] != want[k]]
    check("collectd: values as the console's", wrong == [], wrong[:5])
    stop(proc)
    sub.stop()


def group_dlmod():
    """The same tables inside snmpd (dlmod), as the subagent serves them."""
    module = pathlib.Path(SUBAGENT).parent / "zxmgm_snmp.so"
    host = HOSTS / "large.json"
    snmpd = Snmpd("dlmod", extra=[f"dlmod zxmgm_snmp {module}"],
                  env={"ZXMGM_HOST": str(host), "ZXMGM_SIM_CLOCK": CLOCK,
                       "ZXMGM_SNMP_REFRESH": "60"})
    dlcmi, circuits, ports, faces = expected_rows(host)
    compare_table("dlmod frDlcmiTable", walk(snmpd, FR_DTE + ".1"), DLCMI_ENTRY, dlcmi,
                  lambda c: "INTEGER")
    compare_table("dlmod frCircuitTable", walk(snmpd, FR_DTE + ".2", bulk=True), CIRCUIT_ENTRY,
                  {k: v["std"] for k, v in circuits.items()}, std_type)
    ours, theirs = ours_only(walk(snmpd, IF_ENTRY.rsplit(".", 1)[0], bulk=True))
    compare_table("dlmod ifTable", ours, IF_ENTRY, {i: f["if"] for i, f in faces.items()},
                  if_type)
    check("dlmod ifTable: snmpd's own rows in the same walk", theirs > 0, theirs)
    log = (snmpd.dir / f"snmpd.{snmpd.runs}.log").read_text()
    check("dlmod: says what it serves", "zxmgm-snmp (dlmod): serving 20 ports and 183 circuits"
          in log, log)
    snmpd.stop()
    # A setting it cannot use: one line, nothing served, snmpd itself goes on.
    bad = Snmpd("dlmodbad", extra=[f"dlmod zxmgm_snmp {module}"],
                env={"ZXMGM_HOST": str(TMP / "missing.json")})
    got = get(bad, f"{CIRCUIT_ENTRY}.3.{ifindex(1, 1)}.16", ".1.3.6.1.2.1.1.3.0")
    check("dlmod refused: nothing served, snmpd answers", got[0][1].startswith("No Such") and
          got[1][1] == "Timeticks", got)
    log = (bad.dir / f"snmpd.{bad.runs}.log").read_text()
    check("dlmod refused: one line", log.count("host description refused") == 1, log)


def group_daemon():
    """Through the agent daemon (--agent unix:PATH) the tables are those of the embedded agent;
    a daemon that goes away leaves the last rows served until it is back."""
    host = HOSTS / "default.json"
    sock = TMP / "agent.sock"
    daemon_args = [AGENTD, "--foreground", "--socket", str(sock), "--host", str(host)]
    env = clean_env(ZXMGM_SIM_CLOCK=CLOCK)
    daemon = start(daemon_args, TMP / "agentd.1.log", env)
    check("daemon listens", wait_for(sock.exists, 10))
    snmpd = Snmpd("daemon")
    sub = Subagent(snmpd, None, "--agent", f"unix:{sock}", "--refresh", "0.5")
    dlcmi, circuits, _, _ = expected_rows(host)
    compare_table("daemon frCircuitTable", walk(snmpd, FR_DTE + ".2"), CIRCUIT_ENTRY,
                  {k: v["std"] for k, v in circuits.items()}, std_type)
    stop(daemon)
    check("says the agent is gone", wait_for(lambda: "discovery failed" in sub.text(), 10),
          sub.text())
    probe = f"{CIRCUIT_ENTRY}.3.{ifindex(1, 1)}.16"
    check("last rows served meanwhile", get(snmpd, probe)[0][1:] == ("INTEGER", "2"))
    start(daemon_args, TMP / "agentd.2.log", env)
    check("says it is back", wait_for(lambda: "discovery works again" in sub.text(), 10),
          sub.text())
    check("one line for the loss", sub.text().count("discovery failed") == 1, sub.text())
    sub.stop()


def group_set_bulk():
    """SET answers notWritable; GETBULK over the whole tree of the largest host completes."""
    snmpd = Snmpd("setbulk")
    host = HOSTS / "large.json"
    sub = Subagent(snmpd, host)
    ext = enterprise_oid()
    for oid, kind, value in ((TRAP_CONTROL + ".1.0", "i", "2"),
                             (f"{CIRCUIT_ENTRY}.3.{ifindex(1, 2)}.16", "i", "3"),
                             (f"{CIRCUIT_ENTRY}.4.{ifindex(1, 2)}.16", "u", "1"),
                             (f"{ext}.1.1.6.{ifindex(1, 2)}.16", "u", "1")):
        r = tool(["snmpset", "-v2c", "-c", "private", "-On", "-t", "2", "-r", "0", snmpd.target(),
                  oid, kind, value])
        check(f"SET {oid}", r.returncode != 0 and "notWritable" in r.stderr, r.stdout + r.stderr)
    check("unchanged", get(snmpd, TRAP_CONTROL + ".1.0")[0][1:] == ("INTEGER", "1"))
    dlcmi, circuits, ports, _ = expected_rows(host)
    std = walk(snmpd, FR_DTE, bulk=True)
    check("bulk standard tree", len(std) == (12 + 6) * len(dlcmi) + 21 * len(circuits) + 2,
          f"{len(std)} objects for {len(dlcmi)} ports and {len(circuits)} circuits")
    extended = walk(snmpd, ext, bulk=True)
    check("bulk enterprise tree", len(extended) == 9 * len(circuits) + 13 * len(ports),
          f"{len(extended)} objects")
    # From the root, through snmpd's own objects and across every registration of ours.
    everything = walk(snmpd, ".1", bulk=True)
    ours = {o: v for o, v in everything.items() if o.startswith(FR_DTE + ".") or
            o.startswith(ext + ".")}
    check("bulk from the root", ours == {**std, **extended},
          f"{len(ours)} of ours in {len(everything)}")
    sub.stop()


def group_restart():
    """snmpd restarted under the subagent: the tables answer again without a new subagent."""
    snmpd = Snmpd("restart")
    sub = Subagent(snmpd, HOSTS / "default.json", "--agentx-ping", "1")
    probe = f"{CIRCUIT_ENTRY}.3.{ifindex(1, 1)}.16"
    check("before", get(snmpd, probe)[0][1:] == ("INTEGER", "2"))
    snmpd.stop()
    snmpd.start()
    t0 = time.time()
    back = wait_for(lambda: get(snmpd, probe)[0][1:] == ("INTEGER", "2"), 8)
    check("answers again within a few seconds", back, f"{time.time() - t0:.1f} s")
    # The interface rows are registered again too, among snmpd's own.
    descr = get(snmpd, f"{IF_ENTRY}.2.{ifindex(1, 1)}")[0]
    check("interface rows again", descr[1:] == ("STRING", "zxmgm card 1 port 1, frame relay"),
          descr)
    check("same subagent", sub.proc.poll() is None, sub.text())
    log = sub.text()
    check("logs the loss and the return once each", log.count("lost the master agent") == 1 and
          log.count("connected again to the master agent") == 1, log)
    sub.stop()
    snmpd.stop()
    # Started with no master at all: it says so once, and connects when one appears.
    lonely = Snmpd("late")
    lonely.stop()
    lonely.socket.unlink(missing_ok=True)
    env = clean_env(ZXMGM_SIM_CLOCK=CLOCK)
    log = lonely.dir / "lonely.log"
    p = start([SUBAGENT, "--foreground", "--agentx-ping", "1", "--agentx-socket",
               str(lonely.socket), "--host", str(HOSTS / "default.json")], log, env)
    time.sleep(2.5)
    lonely.start()
    check("connects once the master is there",
          wait_for(lambda: get(lonely, probe)[0][1:] == ("INTEGER", "2"), 8), log.read_text())
    text = log.read_text()
    check("says once that no master answers", text.count("no master agent") == 1, text)
    stop(p)


STANDARD = pathlib.Path(__file__).resolve().parent / "mibs"  # minimal IETF modules
CAPABILITY = "ZXMGM-SNMP-CAPABILITY-MIB"


def group_mib():
    """Both modules lint clean and load into net-snmp's parser without a word; with none of the
    IETF modules on disk (as on Debian) the extension module still does, and the capabilities
    module says only which standard module it misses."""
    files = [MIBS / f"{MODULE}.txt", MIBS / f"{CAPABILITY}.txt"]
    for f in files:
        # The test's own minimal standard modules; no configuration file, which would preload
        # modules of its own.
        r = subprocess.run(["smilint", "-c", "/dev/null", "-l", "6", str(f)], capture_output=True,
                           text=True, timeout=60,
                           env=clean_env(SMIPATH=f"{STANDARD}:{MIBS}"))
        check(f"smilint -l 6 {f.name}", r.returncode == 0 and r.stdout + r.stderr == "",
              r.stdout + r.stderr)
    path = f"{STANDARD}:{MIBS}"
    for modules in ("ALL", f"{MODULE}:{CAPABILITY}"):
        r = tool(["snmptranslate", "-M", path, "-m", modules, "-Tp"])
        check(f"-m {modules} with the standard modules: no warnings",
              r.returncode == 0 and r.stderr == "", r.stderr)
        check(f"-m {modules}: tables and capabilities", "zxFrCircuitExtTable" in r.stdout and
              "zxmgmSnmpCapabilities" in r.stdout and "frCircuitTable" in r.stdout,
              r.stdout[:400])
    alone = tool(["snmptranslate", "-M", str(MIBS), "-m", MODULE, "-Tp"])
    check("module alone: no warnings", alone.returncode == 0 and alone.stderr == "", alone.stderr)
    check("module alone: tables", "zxFrCircuitExtTable" in alone.stdout and
          "zxFrPortExtTable" in alone.stdout, alone.stdout[:400])
    # Among everything else on the search path: Debian's own modules warn without the IETF
    # modules it does not ship; nothing may point at ours but the capabilities' need of them.
    mixed = tool(["snmptranslate", "-M", f"+{MIBS}", "-m", "+ALL", "-Tp"])
    # A line is about a module of ours when it names the module, its file or one of its
    # identifiers; the folder it lives in may carry any name (a checkout called zxmgm, say),
    # so the folder's path is taken out of each line before it is looked at.
    folders = sorted({str(MIBS), str(MIBS.resolve())}, key=len, reverse=True)
    missing = re.compile(r"^(Cannot find module|Module not found) \((FRAME-RELAY-DTE-MIB|IF-MIB)\)"
                         r": At line \d+ in <mibs>/" + CAPABILITY + r"\.txt$")

    def about_ours(line):
        for folder in folders:
            line = line.replace(folder, "<mibs>")
        if missing.match(line):
            return False
        return "ZXMGM-" in line or re.search(r"\b(zxFr|zxmgmFrExt|zxmgmEnterprise|zxmgmSnmp)", line)
    ours = [l for l in mixed.stderr.splitlines() if about_ours(l)]
    check("among all modules: none about ours", ours == [], ours)
    check("among all modules: ours loaded", "zxmgmFrExtMIB" in mixed.stdout)
    number = re.search(r"zxmgmEnterprise\((\d+)\)", (MIBS / f"{MODULE}.txt").read_text())
    check("enterprise arc under the placeholder", enterprise_oid() ==
          f".1.3.6.1.4.1.{number.group(1)}.1.1", enterprise_oid())


def group_usage():
    """Options, exit codes and one-line reasons."""
    env = clean_env()
    run = lambda *a, **kw: subprocess.run([SUBAGENT, *a], capture_output=True, text=True,
                                          timeout=30, env=env, **kw)
    h = run("--help")
    for option in ("--agentx-socket", "--agent", "--host", "--refresh", "--ifindex-base",
                   "--foreground", "--trap-state", "--trap-max-rate", "--agentx-ping",
                   "--version"):
        check(f"--help names {option}", option in h.stdout, h.stdout)
    check("--help exits 0", h.returncode == 0)
    v = run("--version")
    check("--version", v.returncode == 0 and re.match(r"zxmgm-snmp \d+\.\d+\.\d+", v.stdout),
          v.stdout)
    for args, code in ((["--refresh", "0"], 2), (["--bogus"], 2), (["--trap-state", "on"], 2),
                       (["--agent", "tcp:1"], 2), (["--host", str(TMP / "missing.json")], 3)):
        r = run("--foreground", *args)
        check(f"{args} exits {code}", r.returncode == code and len(r.stderr.splitlines()) >= 1,
              f"{r.returncode} {r.stderr}")
    with open("/dev/full", "w") as full:
        r = subprocess.run([SUBAGENT, "--help"], stdout=full, stderr=subprocess.PIPE, timeout=30)
    check("--help to a full disk fails", r.returncode == 1, r.returncode)
    # With --ifindex-base the rows move; restarts keep the same numbers.
    snmpd = Snmpd("base")
    for run_no in range(2):
        sub = Subagent(snmpd, HOSTS / "default.json", "--ifindex-base", "5000",
                       name=f"base{run_no}")
        got = get(snmpd, f"{CIRCUIT_ENTRY}.1.{5000 + 1001}.16")
        check(f"ifindex base, run {run_no}", got[0][1:] == ("INTEGER", "6001"), got)
        sub.stop()


GROUPS = {"clock": group_clock, "collide": group_collide, "walk": group_walk, "vanish": group_vanish, "traps": group_traps, "card": group_card, "exporter": group_exporter, "dlmod": group_dlmod, "collectd": group_collectd,
          "daemon": group_daemon,
          "set_bulk": group_set_bulk,
          "restart": group_restart, "mib": group_mib, "usage": group_usage}

try:
    GROUPS[GROUP]()
except Exception as e:  # a fixture that could not start is a failure, with its logs kept
    failures.append(f"{type(e).__name__}: {e}")
finally:
    for p in started:
        stop(p)

if failures:
    print(f"logs kept in {TMP}")
    sys.exit(1)
shutil.rmtree(TMP, ignore_errors=True)
print(f"{GROUP}: ok")
