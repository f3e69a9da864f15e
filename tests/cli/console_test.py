#!/usr/bin/env python3
"""End-to-end tests of the console: run the built zxmgm on host descriptions and check what it
prints, what it says on standard error and how it exits.

usage: console_test.py ZXMGM GROUP [--bless]

GROUP is one of the groups below. --bless rewrites the expected-output files of the group
from the current output (read the diff before committing it).
"""
import copy
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.dont_write_bytecode = True  # the shared module leaves no cache in the source tree
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from e2e import check, failures  # noqa: E402

HOSTS = HERE / "hosts"
EXPECTED = HERE / "expected"
SMALL = HOSTS / "small.json"

# Exit codes of the console.
OK, FAILED, USAGE, HOST_REFUSED = 0, 1, 2, 3

ZXMGM = ""
BLESS = False
TMP = pathlib.Path(tempfile.mkdtemp(prefix="zxmgm-console-test-"))


def run(args, host=SMALL, stdin=None, clock="1000", env=None):
    """Runs zxmgm with a fixed simulated clock, ignoring the caller's host settings."""
    environ = {k: v for k, v in os.environ.items()
               if k not in ("ZXMGM_HOST", "ZXMGM_SIM_CLOCK", "NO_COLOR", "COLUMNS")}
    if clock is not None:
        environ["ZXMGM_SIM_CLOCK"] = clock
    # The tree is drawn with box-drawing characters in a UTF-8 locale only.
    environ["LC_ALL"] = "C.UTF-8"
    environ.update(env or {})
    command = [ZXMGM] + (["--host", str(host)] if host is not None else []) + list(args)
    return subprocess.run(command, input=stdin, capture_output=True, text=True, env=environ,
                          timeout=120)


def host_file(name, faults=None, edit=None):
    """A copy of the small host, with faults and edits, as TMP/name (the tree shows the name)."""
    doc = json.loads(SMALL.read_text())
    if faults:
        doc["faults"] = faults
    if edit:
        edit(doc)
    path = TMP / name
    path.write_text(json.dumps(doc))
    return path


def check_run(name, p, rc=OK, stderr=None, stdout_empty=False):
    """Exit code, standard error (a regex that must match; empty when None) and standard output."""
    check(name, p.returncode == rc, f"exit code {p.returncode}, expected {rc}\nstderr: {p.stderr}")
    if stderr is None:
        check(name, p.stderr == "", f"unexpected stderr: {p.stderr!r}")
    else:
        check(name, re.search(stderr, p.stderr) is not None,
              f"stderr {p.stderr!r} does not match {stderr!r}")
    if stdout_empty:
        check(name, p.stdout == "", f"unexpected stdout: {p.stdout!r}")


def compare(name, text):
    path = EXPECTED / f"{name}.txt"
    if BLESS:
        path.write_text(text)
        return
    expected = path.read_text() if path.exists() else "(missing expected file)\n"
    check(name, text == expected, f"output differs from {path.name}:\n--- got\n{text}--- expected\n{expected}")


def json_lines(text):
    return [json.loads(line) for line in text.splitlines() if line.strip()]


# ---- expected output, where the output is stable (the clock stands still)

TRACE_SCRIPT = """\
# start two traces, see them, stop one twice
trace count
trace add 1 1 "line trace" 3 0x10
trace add 2 3 dlci-trace 7 --fr
trace list

trace remove 1 1 "line trace"
trace remove 1 1 "line trace"
trace count
# a card reset stops the traces of its card
reset-card 1
trace list
"""

UPDATE_SCRIPT = """\
# a port update shows in the next command: dlci 17 goes, dlci 18 comes
update 1 1
dlci 1 1 18
fr 1 1
# the server's update applies every stored configuration and rediscovers
update
"""


def group_expected():
    cases = [
        ("tree-default", ["tree"], None, None),
        ("tree", ["tree"], SMALL, None),
        ("cards", ["cards"], SMALL, None),
        ("ports", ["ports", "1"], SMALL, None),
        ("port", ["port", "1", "1"], SMALL, None),
        ("port-summary-not-delivered", ["port", "1", "4"], SMALL, None),
        ("fr", ["fr", "1", "1"], SMALL, None),
        ("summary", ["summary"], SMALL, None),
        ("dlci", ["dlci", "1", "1", "16"], SMALL, None),
        ("trace-list", ["trace", "list"], SMALL, None),
        ("watch", ["watch", "1", "1", "16", "--interval", "5", "--count", "3"], SMALL, None),
        ("watch-wide", ["watch", "1", "1", "16", "--interval", "5", "--count", "2", "--wide"], SMALL, None),
        ("shell-update", ["shell"], SMALL, UPDATE_SCRIPT),
    ]
    for name, args, host, stdin in cases:
        p = run(args, host=host, stdin=stdin)
        check_run(name, p)
        compare(name, p.stdout)
        # The default layouts fit a terminal of 80 columns.
        # fr is the wide layout of circuit counters, and shell-update shows one.
        if name not in ("watch-wide", "fr", "shell-update"):
            wide = [line for line in p.stdout.splitlines() if len(line) >= 80]
            check(name, not wide, f"lines of 80 columns or more: {wide}")
        wide = [line for line in p.stdout.splitlines() if len(line) > 120]
        check(name, not wide, f"lines of more than 120 columns: {wide}")

    # An operator's words: LMI settings said as settings and the line state as a word; units
    # on the agreed rates; out before in, as the web view shows them.
    words = [
        (["fr", "1", "1"], [r"error threshold 3 of the last 4 events", r", line up\n",
                            r"frames out  frames in  bytes out  bytes in"],
         [r"errors \d+ of \d+ events", r"line state \d"]),
        (["dlci", "1", "1", "16"], [r"committed rate \(CIR\)\s+64 kbit/s\n", r"\(Bc\)\s+64 kbit\n",
                                    r"\(Be\)\s+32 kbit\n", r"congestion and link events\n",
                                    r"  out\s+2000\s+200000\n\s+in\s+3000"],
         [r"discards"]),
        (["cards"], [r"^   1      4      4  0\.0\.7$"], [r" 7$"]),
        (["ports", "1"], [r"summary\s+word 4 \(uninterpreted\)", r"4  frame relay  -\s+not delivered"],
         [r"word 1"]),
        (["port", "1", "1"], [r"dialer words \(uninterpreted\): 0 is 1, 1 is 0",
                              r"frames with a CRC error\s+10"], [r"dialer words 0:"]),
    ]
    for args, present, absent in words:
        p = run(args)
        for pattern in present:
            check(f"words {args}", re.search(pattern, p.stdout, re.M) is not None,
                  f"{pattern!r} not in\n{p.stdout}")
        for pattern in absent:
            check(f"words {args}", re.search(pattern, p.stdout, re.M) is None,
                  f"{pattern!r} in\n{p.stdout}")

    # Colour: --color=always keeps it through a pipe, in the web view's colours; auto and
    # never leave a pipe plain. Without a UTF-8 locale the tree is plain ASCII.
    for name, args, coloured in [("--color=always", ["--color=always", "fr", "1", "1"], True),
                                 ("--color=auto in a pipe", ["fr", "1", "1"], False),
                                 ("--color=never", ["--color=never", "fr", "1", "1"], False)]:
        p = run(args)
        check(name, ("\x1b[32mactive\x1b[0m" in p.stdout and "\x1b[31minactive" in p.stdout and
                     "\x1b[33minvalid" in p.stdout) == coloured, repr(p.stdout))
    p = run(["tree"], env={"LC_ALL": "C"})
    check("ASCII under LC_ALL=C", p.stdout.isascii() and "|-- card 1  4 ports\n" in p.stdout and
          "|   `-- port 4" in p.stdout, p.stdout)

    # update says what it changed, before the new tree; --json carries the same.
    p = run(["update"])
    check("update changes", p.stdout.startswith(
        "updated every port\n  circuits removed on card 1 port 1: dlci 17\n"
        "  circuits added on card 1 port 1: dlci 18\n"
        "  card 2 port 2: frame relay became type 200\nhost small.json\n"), p.stdout)
    p = run(["--json", "update"])
    check("update changes", json.loads(p.stdout)["changes"] == {
        "added": [{"card": 1, "port": 1, "dlci": 18}],
        "removed": [{"card": 1, "port": 1, "dlci": 17}],
        "type_changed": [{"card": 2, "port": 2, "before": 1, "after": 200}]}, p.stdout)
    p = run(["--json", "update", "2", "3"])
    check("update changes", json.loads(p.stdout)["changes"] ==
          {"added": [], "removed": [], "type_changed": []}, p.stdout)
    check("update changes", run(["update", "2", "3"]).stdout.startswith(
        "updated card 2 port 3\n  nothing changed\n"), "")

    # A failing line is reported and the script goes on; the shell exits with the worst code.
    p = run(["shell"], stdin=TRACE_SCRIPT)
    check_run("shell-traces", p, rc=FAILED,
              stderr=r"^zxmgm: stdin:8: card 1 port 1: trace remove: code 9: no such trace\n$")
    compare("shell-traces", p.stdout)

    # Faults that reach the tree cost only their own nodes: a port's circuit listing refused
    # and a card whose records cannot be read; the rest is drawn, each loss said on stderr.
    faults = host_file("faults.json", faults=[
        {"command": 6, "card": 2, "port": 3, "status": 3},
        {"command": 2, "card": 3, "status": 5},
    ])
    p = run(["tree"], host=faults)
    check_run("tree-faults", p, rc=FAILED,
              stderr=r"^zxmgm: card 2 port 3: code 3: malformed request\n"
                     r"zxmgm: card 3: code 5: no such card\n$")
    compare("tree-faults", p.stdout)


# ---- JSON documents

def group_json():
    group_replay_gaps()
    # Tree: every level, with the failed port and the circuits' status words.
    p = run(["--json", "tree"])
    check_run("tree", p)
    doc = json.loads(p.stdout)
    check("tree", [c["card"] for c in doc["cards"]] == [1, 2, 3], doc)
    card1 = doc["cards"][0]["ports"]
    check("tree", [(c["dlci"], c["status"]) for c in card1[0]["circuits"]] ==
          [(16, 2), (17, 3), (1000, 1)], card1[0])
    check("tree", card1[2] == {"port": 3, "initialised": False, "protocol": 7,
                               "error": {"code": 32, "meaning": "unsupported protocol type"}},
          card1[2])
    check("tree", [(x["port"], x["protocol"]) for x in doc["cards"][1]["ports"]] ==
          [(1, 0), (2, 1), (3, 1)], doc["cards"][1])
    check("tree", doc["cards"][2]["ports"] == [], doc["cards"][2])

    # Circuit statistics: counters are rate x clock time on the small host.
    p = run(["dlci", "1", "1", "16", "--json"])
    check_run("dlci", p)
    doc = json.loads(p.stdout)
    stats = doc["statistics"]
    check("dlci", len(stats) == 20, sorted(stats))
    expected = {"unit": 1, "port_ref": 1, "dlci": 16, "frame_sent": 2000, "frame_recv": 3000,
                "Bytes_sent": 200000, "Bytes_recv": 300000, "becn": 100, "fecn": 50,
                "frCircuitCommittedBurst": 64, "frCircuitExcessBurst": 32,
                "frCircuitThroughput": 64, "dlci_up": 1, "dlci_down": 0}
    check("dlci", {k: stats[k] for k in expected} == expected, stats)
    check("dlci", doc["status"] == {"dlci": 16, "port_ref": 1, "status": 2,
                                    "status_name": "active"}, doc["status"])

    # The circuits by state on each port, and the totals; the fr listing carries each
    # circuit's counters; times are told against the host's uptime.
    p = run(["--json", "summary"])
    check_run("summary", p)
    doc = json.loads(p.stdout)
    rows = {(r["card"], r["port"]): r for r in doc["ports"]}
    check("summary", {k: rows[(1, 1)][k] for k in ("circuits", "active", "inactive", "invalid")}
          == {"circuits": 3, "active": 1, "inactive": 1, "invalid": 1}, rows)
    check("summary", "circuits" not in rows[(1, 2)] and rows[(1, 3)]["initialised"] is False, rows)
    check("summary", doc["totals"] == {"ports": 7, "frame_relay_ports": 3, "circuits": 4,
                                       "active": 2, "inactive": 1, "invalid": 1, "other": 0},
          doc["totals"])
    p = run(["--json", "fr", "1", "1"])
    doc = json.loads(p.stdout)
    check("fr", doc["host_uptime"] == 1000 and
          [c["statistics"]["Bytes_sent"] for c in doc["circuits"]] == [200000, 0, 0], doc)

    p = run(["--json", "port", "1", "1"])
    check_run("port", p)
    doc = json.loads(p.stdout)
    check("port", doc["statistics"]["frames_out"] == 10000 and
          doc["statistics"]["bytes_in"] == 800000 and doc["statistics"]["crc_errors"] == 10 and
          doc["statistics"]["counter_seconds"] == 1000, doc["statistics"])
    check("port", "line_state" not in doc["statistics"], "word 8 is never delivered")
    check("port", doc["summary"]["info3"] == 2048000 and doc["summary"]["protocol"] == 1,
          doc["summary"])

    # Rates across a counter's 2^31 boundary: bytes out run at 10^6 per second from 2147 s,
    # so the third sample's count is past 2^31 and read as unsigned.
    def fast(doc):
        doc["cards"][0]["ports"][0]["info3"] = 4000000000  # a line that carries 8 Mbit/s
        doc["cards"][0]["ports"][0]["dlcis"][0]["traffic"]["bytes_out"] = 1000000
    p = run(["--json", "watch", "1", "1", "16", "--interval", "0.5", "--count", "3"],
            host=host_file("fast.json", edit=fast), clock="2147")
    check_run("watch", p)
    samples = json.loads(p.stdout)["samples"]
    check("watch", [s["time"] for s in samples] == [0, 0.5, 1.0], samples)
    check("watch", [s["statistics"]["Bytes_sent"] for s in samples] ==
          [2147000000, 2147500000, 2148000000], [s["statistics"] for s in samples])
    check("watch", [s["rates"]["Bytes_sent"] for s in samples] == [None, 1e6, 1e6],
          [s["rates"] for s in samples])
    check("watch", [s["rates"]["frame_sent"] for s in samples] == [None, 2.0, 2.0],
          [s["rates"] for s in samples])
    check("watch", [s["restarted"] for s in samples] == [None, None, None], samples)

    # Real traffic of 2^31 bytes or more in one interval, on a line fast enough, is a rate, not
    # a reset: 4 * 10^8 bytes per second for 6 s moves the counter by 2.4 * 10^9.
    def faster(doc):
        doc["cards"][0]["ports"][0]["info3"] = 4000000000
        doc["cards"][0]["ports"][0]["dlcis"][0]["traffic"]["bytes_out"] = 4e8
    p = run(["--json", "watch", "1", "1", "16", "--interval", "6", "--count", "3"],
            host=host_file("faster.json", edit=faster), clock="1")
    check_run("watch 2^31", p)
    samples = json.loads(p.stdout)["samples"]
    check("watch 2^31", [s["rates"]["Bytes_sent"] for s in samples] == [None, 4e8, 4e8],
          [s["rates"] for s in samples])

    # A rate the line cannot carry is a counter restart, never traffic: the card comes back
    # between samples 2 and 3 (its counters start again, which reads as growth of nearly 2^32),
    # and a jump of 3 * 10^9 bytes between samples 3 and 4 on a 2.048 Mbit/s line. Neither
    # interval has a rate; the 5-minute rate keeps what it had.
    def living(doc):
        doc["events"] = [
            {"at": 1007, "card": 1, "card_state": "gone"},
            {"at": 1008, "card": 1, "card_state": "back"},
            {"at": 1012, "card": 1, "port": 1, "dlci": 16, "jump": {"bytes_out": 3000000000}},
        ]
    p = run(["--json", "watch", "1", "1", "16", "--interval", "5", "--count", "4"],
            host=host_file("living.json", edit=living), clock="1000")
    check_run("watch restart", p)
    samples = json.loads(p.stdout)["samples"]
    restarted = "bytes out grew faster than the line's 2.048 Mbit/s"
    check("watch restart", [s["restarted"] for s in samples] ==
          [None, None, restarted, restarted], samples)
    check("watch restart", [s["rates"]["Bytes_sent"] for s in samples] ==
          [None, 200.0, None, None], [s["rates"] for s in samples])
    check("watch restart", [s["rates_5min"]["Bytes_sent"] for s in samples] ==
          [None, 200.0, 200.0, 200.0], [s["rates_5min"] for s in samples])
    p = run(["watch", "1", "1", "16", "--interval", "5", "--count", "4"],
            host=host_file("living.json", edit=living), clock="1000")
    check("watch restart", p.stdout.count(f"**  counters restarted: {restarted}, no rate\n") == 2,
          p.stdout)

    # The state on every sample; a circuit that goes inactive carries no traffic, which the
    # rates show at once and the 5-minute rate as it decays; the change has its marked line.
    def going_down(doc):
        doc["events"] = [{"at": 1007, "card": 1, "port": 1, "dlci": 16, "status": "inactive"}]
    host = host_file("going-down.json", edit=going_down)
    p = run(["--json", "watch", "1", "1", "16", "--interval", "5", "--count", "4"], host=host)
    check_run("watch state", p)
    samples = json.loads(p.stdout)["samples"]
    check("watch state", [s["status"]["status_name"] for s in samples] ==
          ["active", "active", "inactive", "inactive"] and
          [s["state_changed"] for s in samples] == [None, None, "active -> inactive", None],
          samples)
    rates = [s["rates"]["Bytes_sent"] for s in samples]
    decayed = [s["rates_5min"]["Bytes_sent"] for s in samples]
    check("watch state", rates == [None, 200.0, 80.0, 0.0], rates)
    check("watch state", decayed[:2] == [None, 200.0] and 200 > decayed[2] > decayed[3] > 150,
          decayed)
    p = run(["watch", "1", "1", "16", "--interval", "5", "--count", "4"], host=host)
    check("watch state", re.search(r"^ +\*\*  state changed: active -> inactive\n +10\.0  inactive ",
                                   p.stdout, re.M) is not None, p.stdout)

    # A shell with --json prints one document per line.
    script = "trace add 1 2 t1 5\ntrace count\ntrace remove 1 2 t1\ntrace list\n"
    p = run(["--json", "shell"], stdin=script)
    check_run("shell", p)
    docs = json_lines(p.stdout)
    check("shell", len(docs) == 4, p.stdout)
    if len(docs) == 4:
        check("shell", docs[0]["trace"] == {"card": 1, "port": 2, "name": "t1",
                                            "params": [5, 0, 0, 0, 0, 0, 0]}, docs[0])
        check("shell", docs[1] == {"count": 2}, docs[1])
        check("shell", [t["name"] for t in docs[3]["traces"]] == ["lmi"], docs[3])

    # A failure still gives one document on stdout, with the code, the meaning and the place;
    # code is null for a failure of the console's own, a usage error or a refused setting.
    cases = [
        (["--json", "dlci", "1", "1", "99"], FAILED, "code 7",
         {"where": "card 1 port 1 dlci 99", "code": 7, "meaning": "no such circuit"}),
        (["--json", "fr", "1", "2"], FAILED, "not a frame relay port",
         {"where": "card 1 port 2", "code": None,
          "meaning": "not a frame relay port (protocol type 200)"}),
        (["--json", "ports"], USAGE, "CARD is required", None),
        (["--json", "frob"], USAGE, "unknown command", None),
        (["--json", "--host", str(TMP / "absent.json"), "tree"], HOST_REFUSED, "absent", None),
    ]
    for args, rc, stderr, error in cases:
        name = " ".join(args)
        p = run(args, host=None if "--host" in args else SMALL)
        check_run(name, p, rc=rc, stderr=stderr)
        try:
            doc = json.loads(p.stdout)
        except ValueError:
            check(name, False, f"not one JSON document: {p.stdout!r}")
            continue
        check(name, list(doc) == ["error"] and {"code", "meaning", "where"} <= set(doc["error"]),
              doc)
        if error is not None:
            check(name, doc["error"] == error, doc)


    # One tree is one sweep: one handle, the card list once, each card's records once, each
    # port's summary once and each frame relay port's listing once; nothing per circuit.
    # Counted from a recording of the conversation, on the large example host.
    large = HERE.parent.parent / "sim" / "hosts" / "large.json"
    recording = TMP / "tree.rec"
    p = run(["--agent", f"record:{recording},embedded", "--json", "tree"], host=large)
    check_run("calls per circuit", p)
    circuits = sum(len(port.get("circuits", [])) for card in json.loads(p.stdout)["cards"]
                   for port in card["ports"])
    p = run(["--json", "recording", "dump", str(recording)], host=None)
    calls = {}
    for frame in json.loads(p.stdout)["frames"]:
        if frame["kind"] != "begin":
            key = frame["kind"] + (f" {frame['command']}" if frame["kind"] == "command" else "")
            calls[key] = calls.get(key, 0) + 1
    check("calls per circuit", circuits == 183 and calls == {
        "open": 1, "command 1": 1, "command 2": 4, "command 3": 20, "command 6": 12, "close": 1},
        (circuits, calls))
    check("calls per circuit", sum(calls.values()) <= 1.3 * circuits, calls)

    # A one-node command reads that node only, whatever the host's size: on a generated host of
    # 12,800 circuits (4 cards of 25 ports of 128), dlci and port stay within 12 calls, and every
    # watch sample within 4 (its first reads the port's summary once more, for the line speed).
    big = TMP / "big.json"
    big.write_text(json.dumps({"cards": [
        {"card": c, "ports": [{"port": p, "protocol": 1, "info3": 2048000,
                               "dlcis": [{"dlci": 16 + i, "status": "active"} for i in range(128)]}
                              for p in range(1, 26)]} for c in range(1, 5)]}))
    for args, bound in [(["dlci", "3", "20", "100"], 12), (["port", "3", "20"], 12),
                        (["fr", "3", "20"], 12 + 128)]:
        frames = recorded_calls(args, big)
        check(f"calls: {args[0]}", len(frames) <= bound and frames.count("open") == 1,
              (len(frames), frames))
    frames = recorded_calls(["watch", "3", "20", "100", "--count", "4", "--interval", "5"], big)
    samples = []
    for f in frames:
        if f == "open":
            samples.append([])
        samples[-1].append(f)
    check("calls: watch", len(samples) == 4 and samples[0] == ["open", "3", "6", "10", "close"] and
          all(s == ["open", "6", "10", "close"] for s in samples[1:]), samples)


def group_replay_gaps():
    """A call that a recording lacks is the recording's gap, named as such: never the host's."""
    recording = TMP / "tree-only.rec"
    p = run(["--agent", f"record:{recording},embedded", "tree"])
    check_run("replay gap: recorded", p)
    gap = ("not in the recording: it holds no answer to the circuit's statistics (command 10); "
           "a recording of fr, dlci or watch on the same card and port would")
    for args, where in [(["fr", "1", "1"], "card 1 port 1 dlci 16"),
                        (["dlci", "1", "1", "16"], "card 1 port 1 dlci 16")]:
        p = run(["--agent", f"replay:{recording}"] + args, host=None)
        check(f"replay gap {args}", p.returncode == FAILED and
              f"zxmgm: {where}: code 11: {gap}\n" in p.stderr and "unreachable" not in p.stderr and
              "protocol type" not in p.stderr, p.stderr)
        p = run(["--json", "--agent", f"replay:{recording}"] + args, host=None)
        doc = json.loads(p.stdout)
        meaning = doc["error"]["meaning"] if "error" in doc else doc["failures"][0]["meaning"]
        check(f"replay gap {args} --json", meaning == gap, doc)


def recorded_calls(args, host):
    """The calls of a run of zxmgm ARGS on host, from a recording: "open", "close", or the
    command number of each command, in order."""
    recording = TMP / "calls.rec"
    if recording.exists():
        recording.unlink()
    p = run(["--agent", f"record:{recording},embedded"] + args, host=host)
    check(f"recorded {args}", p.returncode == OK, p.stderr)
    p = run(["--json", "recording", "dump", str(recording)], host=None)
    return [str(f["command"]) if f["kind"] == "command" else f["kind"]
            for f in json.loads(p.stdout)["frames"] if f["kind"] != "begin"]


# ---- failures, usage and refused host descriptions

def group_errors():
    cases = [
        # args, exit code, message on stderr
        # One fact, one message, whoever said it (the agent's code, or the library's lookup):
        # the code tells which.
        (["ports", "9"], FAILED, r"^zxmgm: card 9: code 5: no such card\n$"),
        (["port", "1", "9"], FAILED, r"^zxmgm: card 1 port 9: code 6: no such port\n$"),
        (["fr", "1", "9"], FAILED, r"^zxmgm: card 1 port 9: code 6: no such port\n$"),
        (["--json", "watch", "1", "9", "16", "--count", "1"], FAILED, r"^zxmgm: card 1 port 9: code 6: no such port\n$"),
        (["port", "9", "1"], FAILED, r"^zxmgm: card 9: code 5: no such card\n$"),
        (["dlci", "1", "1", "99"], FAILED, r"^zxmgm: card 1 port 1 dlci 99: code 7: no such circuit\n$"),
        (["dlci", "1", "1", "65552"], FAILED, r"dlci 65552: code 7: no such circuit"),
        (["fr", "1", "2"], FAILED, r"^zxmgm: card 1 port 2: not a frame relay port \(protocol type 200\)\n$"),
        (["dlci", "1", "3", "16"], FAILED, r"^zxmgm: card 1 port 3: not a frame relay port \(protocol type 7\)\n$"),
        (["reset-card", "9"], FAILED, r"^zxmgm: card 9: code 12: no such card\n$"),
        (["trace", "remove", "1", "1", "nope"], FAILED,
         r"^zxmgm: card 1 port 1: trace remove: code 9: no such trace\n"
         r"zxmgm: note: each run has an embedded agent of its own, [^\n]*zxmgm shell[^\n]*\n$"),
        (["trace", "add", "1", "7", "x"], FAILED, r"^zxmgm: card 1 port 7: code 13: no such port\n$"),
        (["trace", "add", "1", "2", "x", "--fr"], FAILED, r"not a frame relay port"),
        (["reset-card", "4"], FAILED, r"^zxmgm: card 4: code 12: no such card\n$"),
        (["update", "3", "1"], FAILED, r"card 3 port 1: code 6: no such port"),
        # usage: CLI11's message, with the usage of the command
        (["ports"], USAGE, r"CARD is required[\s\S]*Usage: zxmgm ports"),
        (["ports", "one"], USAGE, r"not a 32-bit unsigned number: one"),
        (["ports", "1", "2", "3"], USAGE, r"^zxmgm: ports: arguments too many: 2 3\n"),
        (["ports", "-1"], USAGE, r"not a 32-bit unsigned number: -1"),
        (["ports", "4294967296"], USAGE, r"not a 32-bit unsigned number"),
        (["frobnicate"], USAGE, r'^zxmgm: unknown command "frobnicate"\n$'),
        # An unknown option is named as such, with the nearest option when one is close, and
        # wherever it stands.
        (["--jsn", "tree"], USAGE, r'^zxmgm: unknown option "--jsn"; did you mean "--json"\?\n$'),
        (["--jason", "tree"], USAGE, r'^zxmgm: unknown option "--jason"; did you mean "--json"\?\n$'),
        (["ports", "1", "--jsn"], USAGE, r'^zxmgm: ports: unknown option "--jsn"; did you mean "--json"\?\n$'),
        (["watch", "1", "1", "16", "--intervl=2"], USAGE,
         r'^zxmgm: watch: unknown option "--intervl"; did you mean "--interval"\?\n$'),
        (["tree", "--frob"], USAGE, r'^zxmgm: tree: unknown option "--frob"\n$'),
        (["--color=sometimes", "tree"], USAGE, r"--color: sometimes not in \{auto,always,never\}"),
        (["tre"], USAGE, r'^zxmgm: unknown command "tre"; did you mean "tree"\?\n$'),
        (["--json", "prots", "1"], USAGE, r'unknown command "prots"; did you mean "ports"\?'),
        (["trace", "ad", "1", "1", "x"], USAGE, r'unknown command "trace ad"; did you mean "trace add"\?'),
        (["watch", "1", "1", "16", "--count", "0"], USAGE, r"--count: at least 1"),
        (["update", "1"], USAGE, r"PORT"),
        (["watch", "1", "1", "16", "--interval", "0"], USAGE, r"not a number of seconds"),
        (["watch", "1", "1", "16", "--interval", "nan"], USAGE, r"not a number of seconds"),
        (["--json", "watch", "1", "1", "16"], USAGE, r"--json needs a --count"),
        (["trace", "add", "1", "1", "n", "1", "2", "3", "4", "5", "6", "7", "8"], USAGE, r"PARAMS"),
        (["shell", str(TMP / "no-such-script")], USAGE,
         r"^zxmgm: \S+no-such-script: cannot be read: No such file or directory\n$"),
        (["shell", str(TMP)], USAGE, r"^zxmgm: \S+: cannot be read: Is a directory\n$"),
    ]
    for args, rc, stderr in cases:
        name = " ".join(args)
        check_run(name, run(args), rc=rc, stderr=stderr, stdout_empty="--json" not in args)

    # Usage errors: one line in the console's style, then the command's usage; no arguments
    # at all is a short usage, not the whole help.
    p = run(["ports"])
    check_run("usage style", p, rc=USAGE, stdout_empty=True,
              stderr=r'^zxmgm: ports: CARD is required\nUsage: zxmgm ports \[OPTIONS\] CARD\n'
                     r'Run "zxmgm ports --help" for more\.\n$')
    p = run([], host=None)
    check_run("no arguments", p, rc=USAGE, stdout_empty=True, stderr=r"^Usage: zxmgm ")
    check("no arguments", len(p.stderr.splitlines()) <= 5 and "--interval" not in p.stderr, p.stderr)
    check_run("--agent embedded", run(["--agent", "embedded", "cards"]))
    p = run(["--json", "trace"])
    check_run("json usage", p, rc=USAGE, stderr=r"^zxmgm: trace: a command is required\n")
    check("json usage", json.loads(p.stdout) == {"error": {"code": None, "meaning":
          "trace: a command is required", "where": "trace"}}, p.stdout)
    p = run(["--json", "recording", "dump", str(TMP / "absent.rec")], host=None)
    check_run("recording dump error", p, rc=FAILED, stderr=r"absent\.rec: No such file")
    check("recording dump error", json.loads(p.stdout)["error"] == {
        "code": None, "meaning": f"{TMP / 'absent.rec'}: No such file or directory",
        "where": str(TMP / "absent.rec")}, p.stdout)

    # An agent that cannot be reached is named with the system's reason, on stderr and in
    # JSON: a socket that is missing, and one that nobody listens on.
    import socket
    deaf = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    deaf.bind(str(TMP / "deaf.sock"))
    try:
        for name, path, reason in [("missing socket", TMP / "absent.sock", "No such file or directory"),
                                   ("nobody listens", TMP / "deaf.sock", "Connection refused")]:
            p = run(["--json", "--agent", f"unix:{path}", "cards"], host=None)
            check_run(name, p, rc=FAILED, stderr="^" + re.escape(
                f"zxmgm: card list: code 1: no command handle: the agent cannot be opened: "
                f"unix:{path}: connect: {reason}\n") + "$")
            check(name, json.loads(p.stdout)["error"].get("reason") ==
                  f"unix:{path}: connect: {reason}", p.stdout)
    finally:
        deaf.close()

    # Numbers may be hexadecimal; a leading zero is not octal.
    check_run("hex", run(["ports", "0x1"]))
    check_run("leading zero", run(["ports", "010"]), rc=FAILED, stderr=r"card 10: code 5")

    # Help in the console's words, wrapped to the terminal, --json listed for every command.
    for args in (["--help"], ["watch", "--help"], ["trace", "add", "--help"]):
        p = run(args, env={"COLUMNS": "72"})
        check_run(f"help {args}", p)
        long = [line for line in p.stdout.splitlines() if len(line) > 72]
        check(f"help {args}", not long and "--json" in p.stdout and "TEXT" not in p.stdout and
              "Print this help" not in p.stdout and "required" not in p.stdout.lower(),
              p.stdout)
    p = run(["--help"])
    check_run("help", p)
    check("help", "Usage: zxmgm" in p.stdout and "watch" in p.stdout and "summary" in p.stdout, p.stdout)
    check("help names every agent", all(scheme in p.stdout for scheme in
          ("embedded", "unix:PATH", "record:FILE,AGENT", "replay:FILE", "replay-strict:FILE")), p.stdout)
    p = run(["--version"])
    check_run("version", p)
    check("version", re.fullmatch(r"zxmgm \d+\.\d+\.\d+\n", p.stdout) is not None, p.stdout)

    # Output that cannot be written fails the run, with a message.
    full = [["cards"], ["tree"], ["--json", "tree"], ["--help"], ["--version"],
            ["watch", "1", "1", "16"], ["shell"]]
    for args in full:
        name = "/dev/full " + " ".join(args)
        with open("/dev/full", "w") as out:
            environ = {k: v for k, v in os.environ.items() if k != "ZXMGM_HOST"}
            environ["ZXMGM_SIM_CLOCK"] = "1000"
            p = subprocess.run([ZXMGM, "--host", str(SMALL)] + args, stdout=out,
                               stderr=subprocess.PIPE, text=True, env=environ, timeout=60,
                               input="trace count\ntrace list\n" if args == ["shell"] else "")
        check_run(name, p, rc=FAILED,
                  stderr=r"^zxmgm: standard output: No space left on device\n$")

    # Refused host descriptions: the sim's message, naming file and place; nothing on stdout.
    broken = TMP / "broken.json"
    broken.write_text('{"cards": [ {"card": 1,, } ]}')
    far = host_file("far.json", edit=lambda d: d["cards"][0]["ports"][0]["dlcis"][0].update(dlci=70000))
    misplaced = host_file("misplaced.json", edit=lambda d: d["cards"][0]["ports"][1].update(
        dlcis=[{"dlci": 16}]))
    refused = [
        ("malformed", [], broken, None, rf"^zxmgm: host description refused: {re.escape(str(broken))}: /cards/0: not valid JSON \(line 1, column \d+\): "),
        ("dlci range", [], far, None, r"far\.json: /cards/0/ports/0/dlcis/0/dlci: 70000 is outside 0-65535\n$"),
        ("circuit on a plain port", [], misplaced, None, r"misplaced\.json: /cards/0/ports/1/dlcis"),
        ("missing", [], TMP / "absent.json", None, r"absent\.json"),
        ("from environment", [], None, {"ZXMGM_HOST": str(far)}, r"far\.json: /cards/0"),
    ]
    # A clock setting that is not a non-negative number of seconds has its own message.
    for value in ["soon", "-5", "10+-1", "1e999", "+3"]:
        refused.append((f"clock {value}", [], SMALL, {"ZXMGM_SIM_CLOCK": value},
                        rf'^zxmgm: ZXMGM_SIM_CLOCK: "{re.escape(value)}": not a non-negative number'))
    for name, extra, host, env, stderr in refused:
        p = run(extra + ["tree"], host=host, env=env)
        check_run(name, p, rc=HOST_REFUSED, stderr=stderr, stdout_empty=True)

    # An empty --host names no file: refused rather than taken for the default host.
    p = run(["tree"], host="", env={"ZXMGM_HOST": str(SMALL)})
    check_run("empty --host", p, rc=USAGE, stderr=r"^zxmgm: --host: ", stdout_empty=True)

    # $ZXMGM_HOST picks the host when --host is not given, and names it in the tree.
    p = run(["tree"], host=None, env={"ZXMGM_HOST": str(SMALL)})
    check_run("environment host", p)
    check("environment host", p.stdout.startswith("host small.json\n"), p.stdout)


# ---- hostile host descriptions: each refused with one exact line and exit code 3

def group_hostile():
    mib32 = 32 << 20
    frame = '{"cards": [{"card": 1, "ports": [{"port": 1, "protocol": 1, "dlcis": [%s]}]}]}'
    padded = b'{"cards": []}'
    control_key = "\u001b]0;owned\u0007\u001b[2J\nfake: line"
    cases = [
        # name, file content (bytes), the refusal after "FILE: "
        ("number overflow", b'{"cards": [{"card": 1e309}]}',
         "/cards/0/card: the number 1e309 is too large"),
        ("overflow in uptime", b'{"cards": [], "uptime": 1e309}',
         "/uptime: the number 1e309 is too large"),
        ("overflow in a rate",
         b'{"cards": [{"card": 1, "ports": [{"port": 1, "protocol": 0, "traffic": {"bytes_out": -1e400}}]}]}',
         "/cards/0/ports/0/traffic/bytes_out: the number -1e400 is too large"),
        ("2^64", b'{"cards": [{"card": 18446744073709551616}]}',
         "/cards/0/card: 18446744073709551616 is larger than 4294967295"),
        ("2^64-1", b'{"cards": [{"card": 18446744073709551615}]}',
         "/cards/0/card: 18446744073709551615 is outside 0-4294967295"),
        ("fault busy by status", b'{"cards": [], "faults": [{"command": 1, "status": 12}]}',
         '/faults/0/status: 12 (busy) is injected with "busy": COUNT, at most 1000'),
        ("endless busy", b'{"cards": [], "faults": [{"command": 1, "busy": 4294967295}]}',
         "/faults/0/busy: 4294967295 is outside 1-1000"),
        ("busy summed over faults",
         b'{"cards": [], "faults": [{"command": 1, "busy": 600}, {"command": 2, "busy": 401}]}',
         "/faults/1/busy: the faults answer busy 1001 times; at most 1000 in all"),
        ("control characters in a key",
         json.dumps({"cards": [], control_key: 1}).encode(),
         "/\\u001b]0;owned\\u0007\\u001b[2J\\u000afake:\u2026: unknown field"),
        ("control characters in a value", (frame % json.dumps(
            {"dlci": 16, "status": "\u009b2J\u202eevil"})).encode(),
         '/cards/0/ports/0/dlcis/0/status: "\\u009b2J\\u202eevil" is not active, inactive or invalid'),
        ("long key cut", json.dumps({"cards": [], "k" * 100: 1}).encode(),
         "/" + "k" * 40 + "\u2026: unknown field"),
        ("key past the string bound", json.dumps({"cards": [], "k" * (10 << 20): 1}).encode(),
         "/: a key of 10485760 bytes; at most 4096"),
        ("string past the bound", json.dumps({"cards": [], "description": "d" * 4097}).encode(),
         "/description: a string of 4097 bytes; at most 4096"),
        ("string at the bound", json.dumps({"cards": [], "description": "d" * 4096, "x": 1}).encode(),
         "/x: unknown field"),
        ("duplicate key", b'{"cards": [{"card": 1, "ports": [], "card": 2}]}',
         "/cards/0/card: is given twice"),
        ("truncated in a value", b'{"cards": [{"card": 1',
         "/cards/0: not valid JSON (line 1, column 22): syntax error while parsing object - "
         "unexpected end of input; expected '}'"),
        ("truncated in a key", b'{"cards": [{"ca',
         "/cards/0: not valid JSON (line 1, column 16): syntax error while parsing object key - "
         "invalid string: missing closing quote; last read: '\"ca'; expected string literal"),
        ("truncated after a comma", b'{"cards": [{"card": 1},',
         "/cards/1: not valid JSON (line 1, column 24): syntax error while parsing value - "
         "unexpected end of input; expected '[', '{', or a literal"),
        ("empty", b"",
         "/: not valid JSON (line 1, column 1): syntax error while parsing value - unexpected end "
         "of input; expected '[', '{', or a literal"),
        ("NaN", b'{"cards": [], "uptime": NaN}',
         "/uptime: not valid JSON (line 1, column 25): syntax error while parsing value - invalid "
         "literal; last read: '\"uptime\": N'"),
        ("not UTF-8", b'{"cards": [], "description": "\xff"}',
         "/description: not valid JSON (line 1, column 31): syntax error while parsing value - "
         "invalid string: ill-formed UTF-8 byte; last read: '\"\\xff'"),
        ("UTF-16 byte-order mark", b'\xff\xfe{"cards": []}',
         "/: not valid JSON (line 1, column 1): syntax error while parsing value - invalid "
         "literal; last read: '\\xff'"),
        ("nesting at the bound", b'{"cards": [], "description": ' + b"[" * 31 + b"]" * 31 + b"}",
         "/description: must be a string, not an array"),
        ("nesting past the bound", b'{"cards": [], "description": ' + b"[" * 32 + b"]" * 32 + b"}",
         "/description" + "/0" * 31 + ": nested deeper than 32 levels"),
        ("10 MB of [", b"[" * (10 << 20), "/0" * 32 + ": nested deeper than 32 levels"),
        ("cards past the bound",
         ('{"cards": [' + ",".join('{"card": %d}' % i for i in range(100001)) + "]}").encode(),
         "/cards: more than 100000 cards"),
        ("circuits past the bound",
         (frame % ",".join('{"dlci": %d}' % i for i in range(256))).encode(),
         "/cards/0/ports/0/dlcis: more than 255 circuits on a port"),
        ("file past the size bound", padded + b" " * (mib32 - len(padded) + 1),
         "is larger than 33554432 bytes"),
    ]
    for name, content, refusal in cases:
        path = TMP / "hostile.json"
        path.write_bytes(content)
        p = run(["tree"], host=path)
        check_run(name, p, rc=HOST_REFUSED, stdout_empty=True,
                  stderr="^" + re.escape(f"zxmgm: host description refused: {path}: {refusal}\n") + "$")

    # Accepted at their bounds: a UTF-8 byte-order mark, a file of exactly 32 MiB.
    for name, content in [("UTF-8 byte-order mark", b"\xef\xbb\xbf" + padded),
                          ("file at the size bound", padded + b" " * (mib32 - len(padded)))]:
        path = TMP / "bounded.json"
        path.write_bytes(content)
        check_run(name, run(["tree"], host=path))

    # What is not a regular file, and a file name that holds a line feed.
    odd = TMP / "odd\nname.json"
    odd.write_bytes(b"[]")
    fifo = TMP / "fifo.json"
    os.mkfifo(fifo)
    for name, path, refusal in [
            ("FIFO without a writer", fifo, "/: not valid JSON (line 1, column 1): syntax error "
             "while parsing value - unexpected end of input; expected '[', '{', or a literal"),
            ("directory", TMP, "is a directory"),
            ("missing file", TMP / "missing.json", "cannot be read: No such file or directory"),
            ("endless device", pathlib.Path("/dev/zero"), "is larger than 33554432 bytes"),
            ("file name with a line feed", odd, "/: must be an object, not an array")]:
        shown = str(path).replace("\n", "\\u000a")
        check_run(name, run(["tree"], host=path), rc=HOST_REFUSED, stdout_empty=True,
                  stderr="^" + re.escape(f"zxmgm: host description refused: {shown}: {refusal}\n") + "$")

    # Out of memory while parsing: a file within the size bound whose document does not fit
    # an address space of 256 MiB is refused, not aborted. A sanitizer build cannot start in so
    # little address space; there the case is left out.
    if run_limited(["--version"], host=SMALL, address_space=256 << 20).returncode != 0:
        print("hostile: out of memory: left out (the console does not start in 256 MiB)")
        return
    many = ("{" + ",".join('"%x":0' % i for i in range(2_900_000)) + "}").encode()
    path = TMP / "memory.json"
    path.write_bytes(many)
    check("out of memory", len(many) < mib32, len(many))
    p = run_limited(["tree"], host=path, address_space=256 << 20)
    check_run("out of memory", p, rc=HOST_REFUSED, stdout_empty=True,
              stderr="^" + re.escape(f"zxmgm: host description refused: {path}: /: not enough "
                                     "memory to load it\n") + "$")


def run_limited(args, host, address_space):
    """run() with the address space of the console bounded."""
    import resource

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
    environ = {k: v for k, v in os.environ.items() if k not in ("ZXMGM_HOST", "ZXMGM_SIM_CLOCK")}
    return subprocess.run([ZXMGM, "--host", str(host)] + args, capture_output=True, text=True,
                          env=environ, timeout=120, preexec_fn=limit)


# ---- fault injection from the host description, as the console reports it

def group_faults():
    cases = [
        # name, faults, args, exit code, stderr (None: none), stdout check
        ("busy trace start is not repeated", [{"command": 13, "busy": 1}],
         ["trace", "add", "1", "1", "x"], FAILED,
         r"^zxmgm: card 1 port 1: trace add: code 12: agent busy\n$", None),
        ("busy trace stop", [{"command": 14, "busy": 1}],
         ["trace", "remove", "1", "1", "lmi"], FAILED, r"trace remove: code 12: agent busy", None),
        ("busy queries are repeated", [{"command": 4, "busy": 2}, {"command": 10, "busy": 1}],
         ["--json", "dlci", "1", "1", "16"], OK, None, lambda out: json.loads(out)["dlci"] == 16),
        ("unreachable agent", [{"command": 4, "card": 1, "port": 1, "status": 11}],
         ["port", "1", "1"], FAILED, r"^zxmgm: card 1 port 1: code 11: agent unreachable\n$", None),
        ("no handle", [{"refuse_open": 1000}],
         ["tree"], FAILED, r"^zxmgm: discovery: code 1: no command handle", None),
        ("statistics refused", [{"command": 10, "status": 7}],
         ["dlci", "1", "1", "16"], FAILED, r"dlci 16: code 7: no such circuit", None),
        ("dialer refused", [{"command": 12, "card": 1, "port": 1, "status": 3}],
         ["port", "1", "1"], FAILED, r"^zxmgm: card 1 port 1 dialer: code 3: malformed request\n$", None),
        ("dialer finds the port gone", [{"command": 12, "card": 1, "port": 1, "status": 6}],
         ["port", "1", "1"], FAILED, r"^zxmgm: card 1 port 1: code 6: no such port\n$", None),
        ("card gone mid-watch", [{"command": 6, "card": 1, "port": 1, "status": 5, "nth": 2}],
         ["watch", "1", "1", "16", "--count", "3"], FAILED, r"^zxmgm: card 1 port 1: code 5: no such card\n$",
         lambda out: out.count("active") == 1),
        ("a circuit's counters refused", [{"command": 10, "card": 1, "port": 1, "status": 7, "nth": 2}],
         ["--json", "fr", "1", "1"], FAILED, r"^zxmgm: card 1 port 1 dlci 17: code 7: no such circuit\n$",
         lambda out: [c.get("statistics_error", {}).get("code") for c in json.loads(out)["circuits"]]
         == [None, 7, None] and "statistics" in json.loads(out)["circuits"][2]),
        ("card list shrinks between phases", [{"command": 1, "drop": 2}],
         ["--json", "cards"], OK, None,
         lambda out: [c["card"] for c in json.loads(out)["cards"]] == [1, 3]),
        ("trace list grows between phases", [{"command": 15, "add": {"card": 2, "port": 1, "name": "late"}}],
         ["trace", "list"], FAILED, r"^zxmgm: trace list: code 4: response buffer too short\n$", None),
        # A refused listing leaves its port's counts unknown, not zero; the port is still
        # frame relay, and the command fails.
        ("summary of a refused listing", [{"command": 6, "card": 2, "port": 3, "status": 3}],
         ["--json", "summary"], FAILED, r"^zxmgm: card 2 port 3: code 3: malformed request\n$",
         lambda out: [(r.get("error", {}).get("code"), "circuits" in r) for r in json.loads(out)["ports"]
                      if (r["card"], r["port"]) == (2, 3)] == [(3, False)] and
         json.loads(out)["totals"]["frame_relay_ports"] == 3 and json.loads(out)["totals"]["circuits"] == 3),
        ("card port list unreadable", [{"command": 2, "card": 2, "status": 5}],
         ["tree"], FAILED, r"^zxmgm: card 2: code 5: no such card\n$",
         lambda out: "card 2  not read: code 5" in out and "card 3  no ports" in out),
    ]
    for i, (name, faults, args, rc, stderr, stdout_ok) in enumerate(cases):
        p = run(args, host=host_file(f"fault{i}.json", faults=faults))
        check_run(name, p, rc=rc, stderr=stderr, stdout_empty=stdout_ok is None and rc != OK)
        if stdout_ok is not None and p.returncode == rc:
            check(name, stdout_ok(p.stdout), p.stdout)

    # In a shell, every tree is a sweep of its own: a card lost to the first is back in the
    # second, and nothing is listed twice.
    p = run(["shell"], stdin="tree\ntree\n",
            host=host_file("flaky.json", faults=[{"command": 2, "card": 2, "status": 5, "nth": 1}]))
    check_run("sweep again", p, rc=FAILED, stderr=r"^zxmgm: stdin:1: card 2: code 5: no such card\n$")
    check("sweep again", p.stdout.count("card 1  4 ports") == 2 and p.stdout.count("card 2  3 ports") == 1
          and p.stdout.count("card 2  not read") == 1, p.stdout)


# ---- the shell

def group_shell():
    # Blank lines and comments are skipped, a usage error and a failure are reported, the
    # script goes on, and the exit code is the worst of its lines.
    # Messages name the script's line; a usage error is one line, not the help.
    script = "\n   # comment\ntrace count\nports\ndlci 1 1 99\n  trace count  \nexit\ntrace count\n"
    p = run(["shell"], stdin=script)
    check_run("script", p, rc=USAGE,
              stderr=r"^zxmgm: stdin:4: ports: CARD is required\n"
                     r"Usage: ports \[OPTIONS\] CARD\n\"help ports\" shows more\.\n"
                     r"zxmgm: stdin:5: card 1 port 1 dlci 99: code 7: no such circuit\n$")
    check("script", p.stdout == "1 trace\n1 trace\n", p.stdout)

    # What makes no sense inside the shell is refused with a sentence saying why; the
    # version is told.
    script = ("--agent embedded cards\n--host=x.json tree\nshell\nrecording dump x.rec\n"
              "--version\n")
    p = run(["shell"], stdin=script)
    check_run("refused in the shell", p, rc=USAGE,
              stderr=r"^zxmgm: stdin:1: --agent: the shell's agent and host are chosen when it starts[^\n]*\n"
                     r"zxmgm: stdin:2: --host: [^\n]*\n"
                     r"zxmgm: stdin:3: shell: this is the shell already[^\n]*\n"
                     r"zxmgm: stdin:4: recording: reads a file and needs no agent, so it runs outside the shell[^\n]*\n$")
    check("refused in the shell", re.fullmatch(r"zxmgm \d+\.\d+\.\d+\n", p.stdout) is not None,
          p.stdout)

    # Words split as a POSIX shell splits them: "" is a word, quotes join what touches them,
    # backslashes escape; an unclosed quote is refused with its line, and the script goes on.
    path = TMP / "quotes.zx"
    path.write_text('trace add 1 1 "" 5\n'
                    "trace add 1 1 'it''s' 0x10 # comment\n"
                    'trace add 1 1 a\\ b"\\"c"\\$\n'
                    'trace add 1 1 "open 7\n'
                    "trace add 1 1 'open\n"
                    "trace add 1 1 x\\\n"
                    "trace list\n")
    p = run(["shell", str(path)])
    check_run("quotes", p, rc=USAGE,
              stderr=rf'^zxmgm: {re.escape(str(path))}:4: unclosed quote \("\)\n'
                     rf"zxmgm: {re.escape(str(path))}:5: unclosed quote \('\)\n"
                     rf"zxmgm: {re.escape(str(path))}:6: backslash at the end of the line\n$")
    p = run(["--json", "shell", str(path)])
    docs = json_lines(p.stdout)
    if check("quotes", len(docs) == 7, p.stdout) is None and len(docs) == 7:
        traces = [(t["name"], t["params"][0]) for t in docs[6]["traces"]]
        check("quotes", traces == [("lmi", 1), ("", 5), ("its", 16), ('a b"c$', 0)], traces)
        check("quotes", [d["error"]["line"] for d in docs[3:6]] == [4, 5, 6], docs[3:6])

    # --json: exactly one line for every input line, blank lines, comments, help, usage errors
    # and failures included.
    script = ("trace count\n\n# comment\nhelp\nhelp watch\nports\nfrob\ndlci 1 1 99\n"
              "watch 1 1 16 --count 2\n'\nexit\ntrace count\n")
    p = run(["--json", "shell"], stdin=script)
    check_run("json lines", p, rc=USAGE, stderr=r"stdin:6: [\s\S]*stdin:10: unclosed")
    lines = p.stdout.splitlines()
    check("json lines", len(lines) == 11, p.stdout)
    docs = [json.loads(line) for line in lines]
    if len(docs) == 11:
        check("json lines", docs[0] == {"count": 1} and docs[1] == {} and docs[2] == {}, docs[:3])
        check("json lines", "exit" in docs[3]["help"] and "quit" in docs[3]["help"], docs[3])
        check("json lines", "--interval" in docs[4]["help"], docs[4])
        check("json lines", [d.get("error", {}).get("line") for d in docs[5:8]] == [6, 7, 8],
              docs[5:8])
        check("json lines", docs[7]["error"]["code"] == 7, docs[7])
        check("json lines", len(docs[8]["samples"]) == 2 and docs[9]["error"]["line"] == 10
              and docs[10] == {}, docs[8:])

    # help names the shell's own commands; a command's help is its usage.
    p = run(["shell"], stdin="help\nhelp ports\nports --help\nhelp frob\n")
    check_run("help", p, rc=USAGE, stderr=r'^zxmgm: stdin:4: unknown command "frob"\n$')
    check("help", "exit" in p.stdout and "quit" in p.stdout and
          p.stdout.count("Usage: zxmgm ports") == 2, p.stdout)

    path = TMP / "script.zx"
    path.write_text("trace add 1 1 a\ntrace add 1 1 a 9\ntrace list\n")
    p = run(["--json", "shell", str(path)])
    check_run("script file", p)
    docs = json_lines(p.stdout)
    # Starting a trace that runs replaces its parameters: the list holds it once.
    check("script file", len(docs) == 3 and [(t["name"], t["params"][0]) for t in docs[2]["traces"]]
          == [("lmi", 1), ("a", 9)], p.stdout)

    # Names are UTF-8 on the command line and UTF-16 at the agent; control characters from
    # the agent are shown escaped, not sent to the terminal.
    # Bidirectional controls, line and paragraph separators and zero-width characters are
    # escaped as control characters are: they could reorder what the terminal shows or break
    # the table's lines.
    def named(doc):
        doc["traces"].append({"card": 1, "port": 2, "name": "bell\u0007 \u001b[2J del\u007f"})
        doc["traces"].append({"card": 1, "port": 3, "name": "abc\u202eevil\u2028x\u2029y\u200bz"})
    p = run(["shell"], host=host_file("names.json", edit=named),
            stdin="trace add 1 1 \"größe 😀\"\ntrace list\n")
    check_run("names", p)
    check("names", "größe 😀" in p.stdout and "bell\\x07 \\x1b[2J del\\x7f" in p.stdout and
          "abc\\u202eevil\\u2028x\\u2029y\\u200bz" in p.stdout and
          not any(c in p.stdout for c in "\x1b\x07\x7f\u202e\u2028\u2029\u200b"), p.stdout)

    # A name that is not UTF-8 reaches the agent and the JSON as U+FFFD: a stray byte, and an
    # overlong form (C0 80 would otherwise be U+0000 inside the name).
    for name, raw in [("not UTF-8", "bad\udcffname"), ("overlong UTF-8", "bad\udcc0\udc80name")]:
        p = run(["--json", "trace", "add", "1", "1", raw])
        check_run(name, p)
        check(name, p.returncode == OK and json.loads(p.stdout)["trace"]["name"] == "bad\ufffdname",
              p.stdout)

    # The port's update stays visible to the next commands of the shell, and only there.
    p = run(["shell"], stdin="update 2 2\nports 2\n")
    check_run("update", p)
    check("update", re.search(r"^\s+2  type 200", p.stdout, re.M) is not None, p.stdout)
    p = run(["ports", "2"])
    check("update", re.search(r"^\s+2  frame relay", p.stdout, re.M) is not None, p.stdout)


# ---- the shell on a terminal

class Terminal:
    """zxmgm shell on a pseudo-terminal of its own, as an operator types at it."""

    def __init__(self):
        import pty
        env = {k: v for k, v in os.environ.items() if k not in ("ZXMGM_HOST", "ZXMGM_SIM_CLOCK")}
        env["TERM"] = "dumb"
        env["HOME"] = str(TMP)  # no ~/.editrc of the user's
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.execve(ZXMGM, [ZXMGM, "--host", str(SMALL), "shell"], env)
            finally:
                os._exit(127)
        self.seen = b""

    def until(self, pattern, timeout=20):
        """Output until pattern (bytes) shows, after what was read before; bounded."""
        import select
        import time
        end = time.monotonic() + timeout
        while pattern not in self.seen and time.monotonic() < end:
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if ready:
                try:
                    data = os.read(self.fd, 4096)
                except OSError:
                    break
                if not data:
                    break
                self.seen += data
        found = pattern in self.seen
        text, _, self.seen = self.seen.partition(pattern)
        return found, (text + (pattern if found else b"")).decode(errors="replace")

    def type(self, data):
        os.write(self.fd, data)

    def close(self):
        import signal
        import time
        end = time.monotonic() + 10
        while time.monotonic() < end:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                os.close(self.fd)
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.05)
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        os.close(self.fd)
        return None


def group_interactive():
    t = Terminal()
    try:
        found, text = t.until(b"zxmgm> ")
        check("prompt", found, text)
        # Ctrl-C stops a watch (on the real clock here) and the shell prompts again.
        t.type(b"watch 1 1 16 --interval 0.1\r")
        found, text = t.until(b"BECN\r\n")
        for _ in range(2):  # two rows: the watch runs
            more, rest = t.until(b"\r\n")
            found, text = found and more, text + rest
        check("watch runs", found, text)
        t.type(b"\x03")
        found, text = t.until(b"zxmgm> ")
        check("ctrl-c stops the watch", found, text)
        # Ctrl-C while typing drops the line; the history recalls the last command.
        t.type(b"trace cou\x03")
        found, text = t.until(b"zxmgm> ")
        check("ctrl-c at the prompt", found, text)
        t.type(b"trace count\r")
        found, text = t.until(b"zxmgm> ")
        check("line after ctrl-c", found and "1 trace" in text and "unknown" not in text, text)
        t.type(b"trace add 1 2 t\r")
        t.until(b"zxmgm> ")
        t.type(b"\x1b[A\x1b[A\r")  # up twice: "trace count" again (the line is redrawn)
        found, text = t.until(b"2 traces")
        check("history", found, text)
        t.type(b"exit\r")
    finally:
        rc = t.close()
    check("exit", rc == OK, f"exit code {rc}")


# ---- comforts of a terminal, through tmux: Tab, history, the pager, colour

class Tmux:
    """One tmux server of the test's own (its socket in TMP), a window of 100 x 20."""

    def __init__(self):
        self.started = 0
        self.socket = str(TMP / "tmux0.sock")
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("ZXMGM_HOST", "ZXMGM_SIM_CLOCK", "NO_COLOR", "PAGER", "TMUX")}
        self.env.update({"HOME": str(TMP), "XDG_STATE_HOME": str(TMP / "state"),
                         "ZXMGM_SIM_CLOCK": "1000", "LC_ALL": "C.UTF-8"})

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null"] + list(args),
                              capture_output=True, text=True, env=self.env, timeout=30)

    def start(self, command, env=None):
        """command (a shell line) in a fresh server's window; the window stays when it ends."""
        self.tmux("kill-server")
        self.started += 1
        self.socket = str(TMP / f"tmux{self.started}.sock")
        exports = " ".join(f"{k}={shlex_quote(v)}" for k, v in (env or {}).items())
        self.tmux("new-session", "-d", "-x", "100", "-y", "20", "-s", "t",
                  f"env {exports} {command}; echo '[ended]'; sleep 60")

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "t", *keys)

    def screen(self, escapes=False):
        return self.tmux("capture-pane", "-p", "-t", "t", *(["-e"] if escapes else [])).stdout

    def until(self, text, escapes=False, timeout=20):
        import time
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            screen = self.screen(escapes)
            if text in screen:
                return True, screen
            time.sleep(0.05)
        return False, self.screen(escapes)

    def stop(self):
        self.tmux("kill-server")


def shlex_quote(text):
    import shlex
    return shlex.quote(text)


def group_terminal():
    if shutil.which("tmux") is None:
        print("terminal: left out (no tmux)")
        return
    t = Tmux()
    # On the real clock: a watch then samples at its interval (a fixed clock would not wait).
    shell = f"env -u ZXMGM_SIM_CLOCK {ZXMGM} --host {SMALL} shell"
    try:
        # Tab completes commands, a command's options and the tree's numbers.
        t.start(shell)
        check("tab", t.until("zxmgm>")[0], t.screen())
        t.keys("su", "Tab")
        found, screen = t.until("zxmgm> summary")
        check("tab: a command", found, screen)
        t.keys("C-u", "tr", "Tab")
        found, screen = t.until("tree  trace")
        check("tab: the choices", found, screen)
        t.keys("C-u", "dlci 1 1 ", "Tab", "Tab")  # the common "1", then the choices
        found, screen = t.until("16  17  1000")
        check("tab: the circuits of the port", found, screen)
        t.keys("C-u", "watch 1 1 16 --int", "Tab")
        found, screen = t.until("--interval")
        check("tab: an option", found, screen)
        t.keys("C-u", "ports ", "Tab")
        found, screen = t.until("1  2  3")
        check("tab: the cards", found, screen)
        # Ctrl-C stops a running watch (on the real clock here) and the shell prompts again.
        t.keys("C-u", "watch 1 1 16 --interval 0.2", "Enter")
        found, screen = t.until("  active")
        check("ctrl-c: the watch runs", found, screen)
        t.keys("C-c")
        import time
        end = time.monotonic() + 10
        while time.monotonic() < end and not t.screen().rstrip().endswith("zxmgm>"):
            time.sleep(0.05)
        check("ctrl-c: the prompt again", t.screen().rstrip().endswith("zxmgm>"), t.screen())
        t.keys("C-u", "trace count", "Enter")
        t.until("1 trace")
        t.keys("exit", "Enter")
        check("history saved", t.until("[ended]")[0], t.screen())
        history = TMP / "state" / "zxmgm" / "history"
        check("history saved", history.exists() and (history.stat().st_mode & 0o077) == 0,
              history)

        # The next session recalls what the last one typed.
        t.start(shell)
        t.until("zxmgm>")
        t.keys("Up", "Up", "Enter")
        found, screen = t.until("1 trace")
        check("history across sessions", found, screen)
        t.keys("exit", "Enter")
        t.until("[ended]")

        # The history is bounded: a longer one comes back cut to its last 1000 lines.
        history.write_text("_HiStOrY_V2_\n" + "".join(f"trace\\040list\\040{i}\n" for i in range(1500)))
        t.start(shell)
        t.until("zxmgm>")
        t.keys("exit", "Enter")
        t.until("[ended]")
        lines = history.read_text().splitlines()
        check("history bounded", len(lines) == 1001 and lines[-1] == "exit" and
              lines[1] == "trace\\040list\\040501", lines[:3] + lines[-2:])

        # Output longer than the terminal goes through the pager; shorter output and output
        # into a pipe do not.
        pager = {"PAGER": "sed s/^/PAGED:/"}
        large = HERE.parent.parent / "sim" / "hosts" / "large.json"
        t.start(f"{ZXMGM} --host {large} tree", env=pager)
        found, screen = t.until("[ended]")
        check("pager on", found and "PAGED:" in screen, screen)
        t.start(f"{ZXMGM} --host {large} tree | tail -3", env=pager)
        found, screen = t.until("[ended]")
        check("pager off in a pipe", found and "PAGED:" not in screen and "dlci" in screen, screen)
        t.start(f"{ZXMGM} --host {large} tree", env={"PAGER": "no-such-pager-of-zxmgm"})
        found, screen = t.until("[ended]")
        check("a pager that cannot start", found and "└── dlci 507  active" in screen, screen)
        t.start(f"{ZXMGM} --host {SMALL} cards", env=pager)
        found, screen = t.until("[ended]")
        check("pager off for a screenful", found and "PAGED:" not in screen, screen)

        # States in colour on a terminal, in the web view's colours (active green, inactive
        # red, invalid yellow); not with NO_COLOR, TERM=dumb or --color=never.
        for name, command, env, coloured in [
                ("colour on", f"{ZXMGM} --host {SMALL} fr 1 1", {}, True),
                ("NO_COLOR", f"{ZXMGM} --host {SMALL} fr 1 1", {"NO_COLOR": "1"}, False),
                ("--color=never", f"{ZXMGM} --host {SMALL} --color=never fr 1 1", {}, False),
                ("TERM=dumb", f"{ZXMGM} --host {SMALL} fr 1 1", {"TERM": "dumb"}, False),
                ("TERM=dumb, --color=always",
                 f"{ZXMGM} --host {SMALL} --color=always fr 1 1", {"TERM": "dumb"}, True)]:
            t.start(command, env=env)
            found, screen = t.until("[ended]", escapes=True)
            check(name, found and ("\x1b[32mactive" in screen) == coloured and
                  ("\x1b[31minactive" in screen) == coloured and
                  ("\x1b[33minvalid" in screen) == coloured, repr(screen))
    finally:
        t.stop()


# ---- the examples of docs/console.md and man/zxmgm.1 are real output

def group_docs():
    """Every example block whose lines are `$ zxmgm ARGS` commands (no pipes or redirections)
    is run on the default host with the clock at 60 s, in a folder holding the files the
    examples name; its output (stdout, then stderr) must be what the page shows. --bless
    writes the real output into the page."""
    import shlex
    root = HERE.parent.parent
    work = TMP / "docs"
    work.mkdir()
    (work / "demo.zx").write_text(
        "# start traces, stop one, update a port, reset the card\n"
        'trace add 1 3 "line trace" 1 0x20\n'
        "trace add 1 1 dlci16 16 --fr\n"
        "trace list\n"
        'trace remove 1 3 "line trace"\n'
        "update 1 1\n"
        "reset-card 1\n"
        "trace count\n")
    (work / "bad.json").write_text('{"cards": [{"card": 1, "ports": [{"port": 1, "protocol": 200, '
                                   '"dlcis": [{"dlci": 16}]}]}]}')
    environ = {k: v for k, v in os.environ.items()
               if k not in ("ZXMGM_HOST", "ZXMGM_AGENT", "NO_COLOR")}
    environ.update({"ZXMGM_SIM_CLOCK": "60", "COLUMNS": "100"})

    def real(command):
        args = shlex.split(command)
        env = dict(environ)
        while args and "=" in args[0] and not args[0].startswith("-"):
            key, _, value = args.pop(0).partition("=")
            env[key] = value
        p = subprocess.run([ZXMGM] + args[1:], capture_output=True, text=True, env=env,
                           cwd=work, timeout=60)
        return p.stdout + p.stderr

    for page, fence in [(root / "docs" / "console.md", "```"), (root / "man" / "zxmgm.1", ".EX")]:
        end = "```" if fence == "```" else ".EE"
        lines = page.read_text().split("\n")
        out = []
        i = 0
        while i < len(lines):
            out.append(lines[i])
            if lines[i].strip() != fence:
                i += 1
                continue
            j = i + 1
            while j < len(lines) and lines[j].strip() != end:
                j += 1
            block = lines[i + 1:j]
            commands = [k for k, l in enumerate(block) if l.startswith("$ ")]
            runnable = (commands and commands[0] == 0 and
                        all(re.fullmatch(r"\$ (\w+=\S+ )*zxmgm( [^|<>]*)?", block[k]) for k in commands))
            if runnable:
                made = []
                for n, k in enumerate(commands):
                    stop = commands[n + 1] if n + 1 < len(commands) else len(block)
                    shown = "\n".join(block[k + 1:stop])
                    command = block[k][2:]
                    if fence == ".EX":
                        command = command.replace("\\-", "-").replace("\\e", "\\")
                    text = real(command)
                    if fence == ".EX":  # roff: a backslash is written \e
                        text = text.replace("\\", "\\e")
                    got = text.rstrip("\n")
                    check(f"{page.name}: {block[k]}", got == shown,
                          f"\n--- page\n{shown}\n--- real\n{got}")
                    made += [block[k]] + ([got] if got else [])
                block = "\n".join(made).split("\n")
            out += block
            i = j
        if BLESS:
            page.write_text("\n".join(out))


# ---- the bash completion script, sourced into bash as bash-completion would

def group_bash():
    script = HERE.parent.parent / "contrib" / "bash-completion" / "zxmgm"
    folder = str(pathlib.Path(ZXMGM).parent)

    def complete(line):
        """The candidates for the last word of line (a trailing space: a new word)."""
        words = line.split() + ([""] if line.endswith(" ") else [])
        program = f"""source {shlex_quote(str(script))}
COMP_WORDS=({" ".join(shlex_quote(w) for w in words)}); COMP_CWORD={len(words) - 1}
_zxmgm; printf '%s\\n' "${{COMPREPLY[@]}}"
"""
        env = {k: v for k, v in os.environ.items() if k not in ("ZXMGM_HOST", "ZXMGM_AGENT")}
        env["PATH"] = folder + os.pathsep + env["PATH"]
        p = subprocess.run(["bash", "--norc", "-c", program], capture_output=True, text=True,
                           env=env, timeout=60)
        return p.stdout.split()

    p = subprocess.run(["bash", "--norc", "-c", f"source {shlex_quote(str(script))}; complete -p zxmgm"],
                       capture_output=True, text=True, timeout=60)
    check("complete -p", p.stdout == "complete -F _zxmgm zxmgm\n", p.stdout + p.stderr)
    p = subprocess.run(["bash", "--norc", "-c", f"source {shlex_quote(str(script))}; compgen -W \"$(zxmgm __complete re)\" re"],
                       capture_output=True, text=True, timeout=60,
                       env=dict(os.environ, PATH=folder + os.pathsep + os.environ["PATH"]))
    check("compgen", p.stdout.split() == ["reset-card", "recording"], p.stdout + p.stderr)
    small = str(SMALL)
    cases = [
        ("zxmgm tr", ["tree", "trace"]),
        ("zxmgm trace ", ["count", "list", "add", "remove"]),
        ("zxmgm watch 1 1 16 --i", ["--interval"]),
        ("zxmgm --co", ["--color"]),
        ("zxmgm --color ", ["auto", "always", "never"]),
        ("zxmgm --agent re", ["record:", "replay:", "replay-strict:"]),
        ("zxmgm --agent ", ["embedded", "unix:", "record:", "replay:", "replay-strict:"]),
        (f"zxmgm --host {small} dlci 1 1 1", ["16", "17", "1000"]),
        (f"zxmgm --host {small} ports ", ["1", "2", "3"]),
        # Where only a frame relay port fits, only those are offered.
        (f"zxmgm --host {small} fr 2 ", ["2", "3"]),
        (f"zxmgm --host {small} ports 2", ["2"]),
        (f"zxmgm --host {small} port 2 ", ["1", "2", "3"]),
        (f"zxmgm --host {small} watch 1 ", ["1"]),
        (f"zxmgm --host {small} trace add --fr 2 ", ["2", "3"]),
        (f"zxmgm --host {small} trace add 2 ", ["1", "2", "3"]),
        ("zxmgm --host " + str(HOSTS / "sm"), [small]),
    ]
    for line, expected in cases:
        got = complete(line)
        check(f"bash: {line}", got == expected, got)


GROUPS = {
    "expected": group_expected,
    "json": group_json,
    "errors": group_errors,
    "hostile": group_hostile,
    "faults": group_faults,
    "shell": group_shell,
    "interactive": group_interactive,
    "terminal": group_terminal,
    "bash": group_bash,
    "docs": group_docs,
}


def main():
    global ZXMGM, BLESS
    if len(sys.argv) < 3 or sys.argv[2] not in GROUPS:
        print(__doc__, file=sys.stderr)
        return 2
    ZXMGM = os.path.abspath(sys.argv[1])
    BLESS = "--bless" in sys.argv[3:]
    try:
        GROUPS[sys.argv[2]]()
    finally:
        shutil.rmtree(TMP, ignore_errors=True)
    print(f"{sys.argv[2]}: {'failed' if failures else 'passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
