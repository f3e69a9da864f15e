#!/usr/bin/env python3
"""The console records a conversation with the embedded agent, then answers from it: keyed replay
serves tree, fr, dlci and trace list in processes of their own, strict replay repeats the shell
session and names the first call that differs, the daemon serves the recording to a client, and
`recording dump` prints it. A recording cut off at its end (out of room, or its writer killed)
replays and dumps up to its last whole frame; one that runs out of room fails the run at its end.

    console_replay_test.py ZXMGM ZXAGENTD [ZXMGM_EXPORTER]
"""
import re
import urllib.request
import json
import os
import resource
import signal
import subprocess
import sys
import tempfile
import pathlib
sys.dont_write_bytecode = True  # the shared module leaves no cache in the source tree
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from e2e import check, failures, wait_file  # noqa: E402

ZXMGM, ZXAGENTD = sys.argv[1], sys.argv[2]
EXPORTER = sys.argv[3] if len(sys.argv) > 3 else None


def run(args, env, timeout=30):
    return subprocess.run([ZXMGM, *args], env=env, capture_output=True, text=True,
                          timeout=timeout)


def documents(stdout):
    """The shell's JSON documents, one per line, without the host's label."""
    docs = []
    for line in stdout.splitlines():
        doc = json.loads(line)
        if isinstance(doc, dict):
            doc.pop("host", None)
        docs.append(doc)
    return docs


def one(stdout):
    doc = json.loads(stdout)
    doc.pop("host", None)
    return doc


SESSION = ["tree", "fr 1 1", "dlci 1 1 16", "trace add 1 1 lmi-watch 5", "trace list",
           "trace remove 1 1 lmi-watch", "trace list"]

with tempfile.TemporaryDirectory(prefix="zxmgm-replay-test-") as tmp:
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZXMGM_")}
    # The clock stands still: a keyed replay answers a command by its last recorded answer, and
    # the console's fr and dlci both list port 1 1's circuits.
    env["ZXMGM_SIM_CLOCK"] = "1000"
    recording = os.path.join(tmp, "host.rec")
    script = os.path.join(tmp, "session.zx")
    with open(script, "w") as f:
        f.write("\n".join(SESSION) + "\n")

    rec = run(["--json", "--agent", f"record:{recording},embedded", "shell", script], env)
    check("recorded session", rec.returncode == 0 and rec.stderr == "", rec.stderr)
    recorded = documents(rec.stdout)
    check("one document per command", len(recorded) == len(SESSION), rec.stdout[:200])
    check("the trace was listed while it ran",
          any(t.get("name") == "lmi-watch" for t in recorded[4].get("traces", [])), recorded[4])

    # Keyed: each command in a process of its own, answered from the recording.
    for i, command in [(0, "tree"), (1, "fr 1 1"), (2, "dlci 1 1 16"), (6, "trace list")]:
        p = run(["--json", "--agent", f"replay:{recording}", *command.split()], env)
        check(f"keyed {command}", p.returncode == 0 and p.stderr == "", p.stderr)
        if p.returncode == 0:
            check(f"keyed {command} as recorded", one(p.stdout) == recorded[i],
                  f"{p.stdout[:300]} != {recorded[i]}")
    p = run(["--agent", f"replay:{recording}", "tree"], env)
    check("keyed tree as text", p.returncode == 0 and "dlci 16" in p.stdout, p.stdout)
    # The session never reads a port's statistics (fr reads every circuit's).
    p = run(["--agent", f"replay:{recording}", "port", "1", "1"], env)
    check("a query never recorded fails", p.returncode == 1, f"exit {p.returncode}")
    check("and says so", "is not in the recording" in p.stderr, p.stderr)

    # Strict: the same session gives the same documents; one changed request is named (the
    # statistics request of dlci 17 carries its port reference, 2, where 16 had 1).
    p = run(["--json", "--agent", f"replay-strict:{recording}", "shell", script], env)
    check("strict session", p.returncode == 0 and p.stderr == "", p.stderr)
    check("strict documents as recorded", documents(p.stdout) == recorded, p.stdout[:300])
    changed = os.path.join(tmp, "changed.zx")
    with open(changed, "w") as f:
        f.write("\n".join(s.replace("dlci 1 1 16", "dlci 1 1 17") for s in SESSION) + "\n")
    p = run(["--json", "--agent", f"replay-strict:{recording}", "shell", changed], env)
    check("strict changed session fails", p.returncode == 1, f"exit {p.returncode}")
    check("strict names the call", "replay: call " in p.stderr and
          "differs in its request byte 8: recorded 0x01, got 0x02" in p.stderr, p.stderr)
    check("strict says it once", p.stderr.count("replay:") == 1, p.stderr)

    # A recording that is refused is refused before any command; one cut off at its end (its
    # writer killed in the middle of a frame) is answered from the frames before the cut.
    with open(recording, "rb") as f:
        whole = f.read()
    broken = os.path.join(tmp, "broken.rec")
    with open(broken, "wb") as g:
        g.write(whole[:24] + b"\x00\x00\x00\x00" + whole[28:])  # frame 1's size: 0
    p = run(["--agent", f"replay:{broken}", "tree"], env)
    check("broken recording refused", p.returncode == 2 and "recording refused" in p.stderr and
          "frame 1 at offset 24: frame size 0 too small" in p.stderr,
          f"exit {p.returncode}: {p.stderr}")
    cut = os.path.join(tmp, "cut.rec")
    with open(cut, "wb") as g:
        g.write(whole[:-1])
    p = run(["--json", "--agent", f"replay:{cut}", "tree"], env)
    check("cut recording replays", p.returncode == 0 and one(p.stdout) == recorded[0],
          f"exit {p.returncode}: {p.stderr}")
    check("and says where it stops", "truncated frame: " in p.stderr and
          "; answering from the " in p.stderr, p.stderr)

    # A recording that cannot start fails the program before any command, with its reason.
    p = run(["--agent", f"record:{tmp}/no/such/x.rec,embedded", "tree"], env)
    check("record into a missing folder", p.returncode == 2 and p.stdout == "" and
          f"record: {tmp}/no/such/x.rec: No such file or directory" in p.stderr,
          f"exit {p.returncode}: {p.stderr}")

    # A recording that runs out of room (files limited to half of it): the session goes on and
    # answers as ever, and the program ends with code 1 and the reason; the cut recording dumps
    # and replays up to its last whole frame.
    def limited():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (len(whole) // 2, len(whole) // 2))
    full = os.path.join(tmp, "full.rec")
    p = subprocess.run([ZXMGM, "--json", "--agent", f"record:{full},embedded", "shell", script],
                       env=env, capture_output=True, text=True, timeout=30, preexec_fn=limited)
    check("a recording out of room fails the run", p.returncode == 1, f"exit {p.returncode}")
    check("and says why at its end", p.stderr.endswith(
        f"zxmgm: recording incomplete: {full}: File too large\n"), p.stderr)
    check("the session went on", documents(p.stdout) == recorded, p.stdout[:300])
    check("the recording is cut", 0 < os.path.getsize(full) <= len(whole) // 2)
    p = run(["recording", "dump", full], env)
    check("its dump stops at the cut", p.returncode == 1 and
          "frames before it are whole" in p.stderr and p.stdout.startswith("#0 "), p.stderr)
    p = run(["--agent", f"replay:{full}", "tree"], env)
    check("it replays up to the cut", p.returncode != 2 and "answering from the " in p.stderr,
          f"exit {p.returncode}: {p.stderr}")

    # A service ends the same way: the exporter records its scrape, runs out of room, and
    # exits 1 with the reason once stopped.
    if EXPORTER:
        def tiny():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (2000, 2000))
        scraped = os.path.join(tmp, "scrape.rec")
        exporter = subprocess.Popen([EXPORTER, "--listen", "127.0.0.1:0", "--agent",
                                     f"record:{scraped},embedded"], env=env, text=True,
                                    stderr=subprocess.PIPE, preexec_fn=tiny)
        try:
            port = None
            for line in exporter.stderr:
                m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
                if m:
                    port = m.group(1)
                    break
            check("exporter listens", port is not None)
            if port:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=20) as r:
                    check("exporter scrape", r.status == 200 and b"zxmgm_up 1" in r.read())
        finally:
            exporter.send_signal(signal.SIGTERM)
            try:
                rest = exporter.communicate(timeout=20)[1]
            except subprocess.TimeoutExpired:
                exporter.kill()
                rest = exporter.communicate()[1]
        check("exporter out of room exits 1", exporter.returncode == 1,
              f"exit {exporter.returncode}")
        check("and says why", f"zxmgm-exporter: recording incomplete: {scraped}: File too large"
              in rest, rest)
        p = subprocess.run([EXPORTER, "--agent", f"record:{tmp}/no/x.rec,embedded"], env=env,
                           capture_output=True, text=True, timeout=30)
        check("exporter refuses a recording that cannot start", p.returncode == 2 and
              "No such file or directory" in p.stderr, f"exit {p.returncode}: {p.stderr}")

    # The daemon serves the recording like a host description.
    sock = os.path.join(tmp, "agent.sock")
    daemon = subprocess.Popen([ZXAGENTD, "--replay", recording, "--socket", sock, "--foreground"],
                              env=env, stderr=subprocess.PIPE, text=True)
    try:
        wait_file(sock, process=daemon)
        p = run(["--json", "--agent", f"unix:{sock}", "tree"], env)
        check("daemon serves the recording", p.returncode == 0, p.stderr)
        if p.returncode == 0:
            check("daemon's tree as recorded", one(p.stdout) == recorded[0], p.stdout[:300])
    finally:
        daemon.send_signal(signal.SIGTERM)
        try:
            daemon.wait(timeout=10)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()
    check("daemon stops on SIGTERM", daemon.returncode == 0, f"exit {daemon.returncode}")
    p = subprocess.run([ZXAGENTD, "--replay", broken, "--socket", sock, "--foreground"], env=env,
                       capture_output=True, text=True, timeout=30)
    check("daemon refuses a broken recording", p.returncode == 3 and
          "zxagentd: recording refused: " in p.stderr, f"exit {p.returncode}: {p.stderr}")

    # The dump: one line per frame, or one JSON document; a refused frame fails the dump.
    p = run(["recording", "dump", recording], env)
    lines = p.stdout.splitlines()
    check("dump", p.returncode == 0 and lines[0] == "#0 +0.000000 begin", p.stdout[:200])
    check("dump shows the trace name", any('nameref "lmi-watch" -> ' in l for l in lines))
    p = run(["--json", "recording", "dump", recording], env)
    doc = json.loads(p.stdout)
    check("dump as JSON", p.returncode == 0 and doc["error"] is None and
          len(doc["frames"]) == len(lines), p.stdout[:200])
    commands = [f for f in doc["frames"] if f["kind"] == "command"]
    check("dump's commands", commands[0]["command"] == 1 and commands[0]["request"] is None)
    p = run(["recording", "dump", broken], env)
    check("dump of a broken recording", p.returncode == 1 and "frame size 0 too small" in p.stderr
          and p.stdout == "#0 +0.000000 begin\n", f"exit {p.returncode}: {p.stderr}")
    p = run(["recording", "dump", cut], env)
    check("dump of a cut recording", p.returncode == 1 and "truncated frame" in p.stderr and
          f"the {len(lines) - 1} frames before it are whole" in p.stderr and
          p.stdout.splitlines() == lines[:-1], f"exit {p.returncode}: {p.stderr}")
    p = run(["--json", "recording", "dump", cut], env)
    doc = json.loads(p.stdout)
    check("dump of a cut recording as JSON", p.returncode == 1 and "truncated frame" in
          doc["error"]["meaning"] and doc["error"]["where"] == cut and
          len(doc["frames"]) == len(lines) - 1, p.stdout[-200:])

print("ok" if not failures else f"{len(failures)} failed")
sys.exit(1 if failures else 0)
