#!/usr/bin/env python3
"""End-to-end tests of zxagentd: real daemons on real sockets in a private temporary
directory, driven by consoles, by raw frames and by the load client.

usage: agentd_test.py --daemon ZXAGENTD --console ZXMGM --load AGENTD_LOAD GROUP

Exit 0 when every check of GROUP held, 77 when the group cannot run here (skipped).
"""
import argparse
import json
import os
import pathlib
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
SMALL_HOST = HERE.parent / "cli" / "hosts" / "small.json"
LIVING_HOST = HERE.parent.parent / "sim" / "hosts" / "living.json"
SKIP = 77
sys.dont_write_bytecode = True  # the shared module leaves no cache in the source tree
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from e2e import check, failures  # noqa: E402


# The frame format (agentd/README.md): header u32 length, u16 type, u16 reserved.
HEADER = struct.Struct("<IHH")
MAGIC, VERSION = 0x4741585A, 3
HELLO, OPEN, COMMAND, CLOSE, NAME_REF, NAME_TEXT, BATCH, UPTIME = 1, 2, 3, 4, 5, 6, 7, 8
HELLO_OK, ANSWER, NAME_REF_IS, NAME_TEXT_IS, REFUSED = 0x81, 0x83, 0x85, 0x86, 0xFF
BATCH_ANSWER, UPTIME_IS = 0x87, 0x88
NOT_ALLOWED, TOO_MANY, BAD_VERSION, MALFORMED = 1, 2, 3, 4

args = None
started = []  # every daemon process a test started, stopped at the end whatever happened
detached = []  # the pids of daemons that detached


def frame(kind, body=b"", reserved=0, length=None):
    return HEADER.pack(len(body) if length is None else length, kind, reserved) + body


def hello(version=VERSION, magic=MAGIC):
    return frame(HELLO, struct.pack("<IHH", magic, version, 0))


def command(handle, number, capacity, request=b""):
    return frame(COMMAND, struct.pack("<III", handle, number, capacity) + request)


def batch(handle, commands, count=None):
    """commands: (number, capacity, request) each."""
    body = struct.pack("<II", handle, len(commands) if count is None else count)
    for number, capacity, request in commands:
        body += struct.pack("<III", number, capacity, len(request)) + request
    return frame(BATCH, body)


def batch_answers(body):
    """A batch answer's body as [(status, bytes)]."""
    (count,), at, answers = struct.unpack_from("<I", body), 4, []
    for _ in range(count):
        status, length = struct.unpack_from("<II", body, at)
        answers.append((status, body[at + 8:at + 8 + length]))
        at += 8 + length
    assert at == len(body), (at, len(body))
    return answers


class Raw:
    """A client that speaks the frames itself."""

    def __init__(self, path, greet=True):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(str(path))
        self.buffer = b""
        self.handles = 0
        if greet:
            self.send(hello())
            kind, body = self.receive()
            assert kind == HELLO_OK, (kind, body)

    def send(self, data):
        self.sock.sendall(data)

    def receive(self, timeout=10):
        """The next frame as (type, body), or None at the end of the stream."""
        self.sock.settimeout(timeout)
        while True:
            if len(self.buffer) >= HEADER.size:
                length, kind, _ = HEADER.unpack_from(self.buffer)
                if len(self.buffer) >= HEADER.size + length:
                    body = self.buffer[HEADER.size:HEADER.size + length]
                    self.buffer = self.buffer[HEADER.size + length:]
                    return kind, body
            try:
                data = self.sock.recv(65536)
            except ConnectionResetError:
                data = b""
            if not data:
                return None
            self.buffer += data

    def ask(self, data):
        self.send(data)
        return self.receive()

    def open(self):
        """A handle numbered here; the daemon answers nothing."""
        self.handles += 1
        self.send(frame(OPEN, struct.pack("<I", self.handles)))
        return self.handles

    def close_handle(self, handle):
        self.send(frame(CLOSE, struct.pack("<I", handle)))

    def status(self, handle):
        """The status of a card listing on handle."""
        kind, body = self.ask(command(handle, 1, 4096))
        assert kind == ANSWER, kind
        return struct.unpack_from("<I", body)[0]

    def name_ref(self, text):
        kind, body = self.ask(frame(NAME_REF, text.encode("utf-16-le")))
        assert kind == NAME_REF_IS, kind
        return struct.unpack("<I", body)[0]

    def name_text(self, ref):
        kind, body = self.ask(frame(NAME_TEXT, struct.pack("<II", ref, 256)))
        assert kind == NAME_TEXT_IS, kind
        return body[4:].decode("utf-16-le")

    def card_list(self, handle):
        kind, body = self.ask(command(handle, 1, 4096))
        assert kind == ANSWER, kind
        status, count = struct.unpack_from("<II", body)
        assert status == 0, status
        return count, body[8:]

    def close(self):
        self.sock.close()


class Daemon:
    """A daemon in the foreground; logging at debug level (every arrival and departure) unless
    level says otherwise."""

    def __init__(self, tmp, extra=(), env=None, name="run", preexec=None, level="debug"):
        self.dir = tmp / name
        self.socket = self.dir / "agent.sock"
        self.log_path = tmp / f"{name}-{time.monotonic_ns()}.log"
        environ = {k: v for k, v in os.environ.items()
                   if k not in ("ZXMGM_HOST", "ZXMGM_SIM_CLOCK", "ZXMGM_AGENT", "JOURNAL_STREAM",
                                "INVOCATION_ID")}
        environ.update(env or {})
        self.log_file = open(self.log_path, "w")
        self.process = subprocess.Popen(
            [args.daemon, "--foreground", "--socket", str(self.socket),
             *(["--log-level", level] if level else []), *extra],
            stderr=self.log_file, stdout=subprocess.DEVNULL, env=environ, preexec_fn=preexec)
        started.append(self.process)
        self.wait_log(r"listening on")

    def log(self):
        return self.log_path.read_text()

    def wait_log(self, pattern, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if re.search(pattern, self.log()):
                return True
            if self.process.poll() is not None:
                break
            time.sleep(0.02)
        raise AssertionError(f"daemon log never matched {pattern!r}:\n{self.log()}")

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.process.pid}/fd"))

    def cpu_seconds(self):
        fields = pathlib.Path(f"/proc/{self.process.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def rss_kib(self):
        status = pathlib.Path(f"/proc/{self.process.pid}/status").read_text()
        return int(re.search(r"VmRSS:\s+(\d+) kB", status).group(1))

    def stop(self, name="stop"):
        self.process.send_signal(signal.SIGTERM)
        rc = self.process.wait(timeout=10)
        check(name, rc == 0, f"daemon exit code {rc}\n{self.log()}")
        check(name, not self.socket.exists(), "socket left behind after SIGTERM")
        self.log_file.close()

    def kill(self):
        self.process.kill()
        self.process.wait(timeout=10)
        self.log_file.close()


def console(daemon, *argv, env=None, user=None, timeout=60, program=None):
    environ = {k: v for k, v in os.environ.items()
               if k not in ("ZXMGM_HOST", "ZXMGM_SIM_CLOCK", "ZXMGM_AGENT")}
    environ.update(env or {})
    prefix = []
    if user is not None:
        prefix = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"]
    return subprocess.run(prefix + [program or args.console, "--agent", f"unix:{daemon.socket}", *argv],
                          capture_output=True, text=True, env=environ, timeout=timeout)


def console_json(daemon, *argv):
    p = console(daemon, "--json", *argv)
    assert p.returncode == 0, (argv, p.returncode, p.stderr)
    return json.loads(p.stdout)


# ---- groups

def test_shared(tmp):
    """Two consoles on one daemon see one host."""
    d = Daemon(tmp, env={"ZXMGM_SIM_CLOCK": "1000"})
    p = console(d, "trace", "add", "1", "1", "shared-trace", "3")
    check("trace add", p.returncode == 0, p.stderr)
    listed = console_json(d, "trace", "list")
    names = [t["name"] for t in listed["traces"]]
    check("trace seen by the other console", names.count("shared-trace") == 1, names)

    before = console_json(d, "port", "1", "1")["statistics"]
    check("counters run", before["frames_out"] > 0, before)
    p = console(d, "reset-card", "1")
    check("reset-card", p.returncode == 0, p.stderr)
    after = console_json(d, "port", "1", "1")["statistics"]
    check("reset seen by the other console", after["frames_out"] == 0 and
          after["counter_seconds"] == 0, after)
    names = [t["name"] for t in console_json(d, "trace", "list")["traces"]]
    check("reset stopped the card's traces for everyone", "shared-trace" not in names, names)

    # The daemon tells its agent's uptime (the default host's 18245 s at its clock's 0, here
    # 1000 s on), so circuits' times read as "… ago" as they do on the embedded agent.
    doc = console_json(d, "dlci", "1", "1", "100")
    check("uptime over the daemon", doc.get("host_uptime") == 19245, doc.get("host_uptime"))
    for argv in (["dlci", "1", "1", "100"], ["fr", "1", "1"]):
        p = console(d, *argv)
        check(f"{argv[0]} says ago", p.returncode == 0 and " ago" in p.stdout,
              p.stdout + p.stderr)
    d.stop()


def kill_under(d, watch):
    """Kills the daemon under a running watch: (watch's stderr, seconds it took to end), or None
    (a failed check) when it did not end."""
    d.kill()
    killed = time.monotonic()
    try:
        _, stderr = watch.communicate(timeout=15)
    except subprocess.TimeoutExpired:
        watch.kill()
        watch.communicate()
        check("watch", False, "watch did not end after the daemon was killed")
        return None
    return stderr, time.monotonic() - killed


def test_kill(tmp):
    """A daemon killed under a running watch: the console fails within the bound, no hang."""
    d = Daemon(tmp)
    environ = {k: v for k, v in os.environ.items()
               if k not in ("ZXMGM_HOST", "ZXMGM_SIM_CLOCK", "ZXMGM_AGENT")}
    environ["ZXMGM_AGENT_TIMEOUT"] = "2"
    watch = subprocess.Popen([args.console, "--agent", f"unix:{d.socket}", "watch", "1", "1",
                              "16", "--interval", "0.1"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environ)
    started.append(watch)
    # The header line and two samples, then the daemon goes.
    for _ in range(4):
        line = watch.stdout.readline()
        check("watch runs", line != "", "watch ended before its samples")
    ended = kill_under(d, watch)
    if ended is None:
        return
    stderr, elapsed = ended
    check("watch exit code", watch.returncode == 1, f"exit {watch.returncode}, stderr {stderr!r}")
    # Killed between two operations, the next one finds nothing to open (code 1); killed
    # inside one, its command is unreachable (code 11).
    check("watch reason", re.search(r"code (1|11): (no command handle|agent unreachable)", stderr),
          repr(stderr))
    check("watch within the bound", elapsed < 2 * 2 + 2, f"{elapsed:.1f} s")


def test_kill_in_command(tmp):
    """Killed while a command is in flight (the agent answers busy, the library sends again on
    the same handle): the console reports the loss within the bound."""
    host = tmp / "busy.json"
    doc = json.loads(SMALL_HOST.read_text())
    doc["faults"] = [{"command": 10, "busy": 1000}]  # 100 s of retries of the circuit entry
    host.write_text(json.dumps(doc))
    d = Daemon(tmp, extra=["--host", str(host)])
    environ = {k: v for k, v in os.environ.items()
               if k not in ("ZXMGM_HOST", "ZXMGM_SIM_CLOCK", "ZXMGM_AGENT")}
    environ["ZXMGM_AGENT_TIMEOUT"] = "2"
    watch = subprocess.Popen([args.console, "--agent", f"unix:{d.socket}", "watch", "1", "1",
                              "16"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=environ)
    started.append(watch)
    check("watch header", watch.stdout.readline() != "")
    d.wait_log(r"connection \d+: uid")
    time.sleep(0.5)  # a few busy answers: the handle is open and the command repeats
    ended = kill_under(d, watch)
    if ended is None:
        return
    stderr, elapsed = ended
    check("watch exit code", watch.returncode == 1, f"exit {watch.returncode}, stderr {stderr!r}")
    # The sweep asks for a new handle once when its command is unreachable: the daemon gone,
    # that open finds nobody (code 1), else the command's own code 11 is told.
    check("watch reason", re.search(r"code (1|11): (no command handle|agent unreachable)", stderr),
          repr(stderr))
    check("watch within the bound", elapsed < 2 * 2 + 2, f"{elapsed:.1f} s")


def test_peer(tmp):
    """Access: the users and groups allowed get in through the file system and the credential
    check; anyone else is refused by one or the other, and the log names its uid."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        print("needs root and setpriv to run a console as nobody")
        return SKIP
    nobody = 65534
    os.chmod(tmp, 0o755)
    # The build tree may sit where nobody cannot reach it (a home or a temporary directory of
    # mode 0700): nobody runs a copy of the console, with the libraries it loads from the tree.
    copy = tmp / "console"
    copy.mkdir(mode=0o755)
    program = shutil.copy(args.console, copy)
    for lib in re.findall(r"=> (/\S+)", subprocess.run(["ldd", args.console], capture_output=True,
                                                        text=True).stdout):
        if not lib.startswith(("/lib/", "/lib64/", "/usr/")):
            shutil.copy(lib, copy)
    as_nobody = {"program": program, "env": {"LD_LIBRARY_PATH": str(copy)}}
    d = Daemon(tmp)
    check("private directory", (d.dir.stat().st_mode & 0o777) == 0o750)
    check("private socket", (d.socket.stat().st_mode & 0o777) == 0o660)
    p = console(d, "cards", user=nobody, **as_nobody)
    check("kept out by the file system", p.returncode == 1, f"exit {p.returncode}: {p.stderr}")
    # The socket's directory and the socket opened up: the credential check alone stands
    # between nobody and the agent.
    os.chmod(d.dir, 0o755)
    os.chmod(d.socket, 0o666)
    p = console(d, "cards", user=nobody, **as_nobody)
    check("refused console", p.returncode == 1, f"exit {p.returncode}: {p.stderr}")
    check("refused console's reason", "code 1:" in p.stderr, p.stderr)
    check("refusal logged", re.search(rf"connection refused: uid {nobody} .*is not allowed", d.log()),
          d.log())
    raw = Raw(d.socket, greet=False)
    raw.close()
    d.stop()

    # Allowed by uid, and by group: as the daemon made the directory and the socket, no help.
    for name, extra in (("uid", ["--allow-uid", "nobody"]), ("gid", ["--allow-gid", str(nobody)]),
                        ("two groups", ["--allow-gid", "0", "--allow-gid", str(nobody)])):
        d = Daemon(tmp, extra=extra, name=name.replace(" ", "-"))
        p = console(d, "cards", user=nobody, **as_nobody)
        check(f"allowed by {name}", p.returncode == 0, f"exit {p.returncode}: {p.stderr}")
        check(f"allowed by {name}: logged", re.search(rf"connection \d+: uid {nobody}", d.log()),
              d.log())
        # Another user than the allowed one reaches the socket but is refused by its credentials.
        p = console(d, "cards", user=nobody - 1, **as_nobody)
        check(f"allowed by {name}: another uid refused", p.returncode == 1,
              f"exit {p.returncode}: {p.stderr}")
        d.stop(f"stop {name}")

    # A directory that exists is left alone, with a warning when it keeps the allowed out.
    (tmp / "kept").mkdir(mode=0o700)
    d = Daemon(tmp, extra=["--allow-uid", "nobody"], name="kept")
    check("closed directory named", "does not let the allowed peers through" in d.log(), d.log())
    d.stop("stop kept")


def test_frames(tmp):
    """Each malformed frame closes its own connection; another client's commands go on."""
    d = Daemon(tmp, extra=["--timeout", "1"])
    good = Raw(d.socket)
    handle = good.open()
    count, _ = good.card_list(handle)
    check("good client", count == 2, count)

    command_head = struct.pack("<III", 1, 1, 16)
    # (name, greeted first, bytes, then, refusal reason or None for the end of the stream)
    cases = [
        ("truncated, then the end of the stream", True,
         frame(COMMAND, length=20)[:8] + command_head[:5], "shut", None),
        ("truncated and stalled", True, frame(COMMAND, length=20)[:8] + command_head[:5], None,
         None),
        ("oversized length", True, HEADER.pack(0x7FFFFFFF, COMMAND, 0), None, MALFORMED),
        ("command longer than its bound", True, HEADER.pack(12 + 65537, COMMAND, 0), None,
         MALFORMED),
        ("unknown type", True, frame(0x42, b"1234"), None, MALFORMED),
        ("an answer's type from a client", True, frame(ANSWER, b"\0\0\0\0"), None, MALFORMED),
        ("reserved field set", True, frame(OPEN, struct.pack("<I", 5), reserved=1), None,
         MALFORMED),
        ("a second hello", True, hello(), None, MALFORMED),
        ("open of the wrong length", True, frame(OPEN, b"x"), None, MALFORMED),
        ("open of handle 0", True, frame(OPEN, struct.pack("<I", 0)), None, MALFORMED),
        ("a handle opened twice", True, frame(OPEN, struct.pack("<I", 1)), None, MALFORMED),
        ("name with a 0 unit", True, frame(NAME_REF, "a\0b".encode("utf-16-le")), None,
         MALFORMED),
        ("name of odd length", True, frame(NAME_REF, b"abc"), None, MALFORMED),
        ("response capacity beyond the bound", True, command(1, 1, 64 * 1024 * 1024 + 1), None,
         MALFORMED),
        ("batch counting more commands than it holds", True, batch(1, [(1, 16, b"")], count=2),
         None, MALFORMED),
        ("batch of a million commands", True, batch(1, [], count=1 << 20), None, MALFORMED),
        ("batch request longer than its frame", True,
         frame(BATCH, struct.pack("<IIIII", 1, 1, 2, 16, 9) + b"1234"), None, MALFORMED),
        ("batch whose answers could pass the bound", True,
         batch(1, [(1, 48 * 1024 * 1024, b""), (1, 48 * 1024 * 1024, b"")]), None, MALFORMED),
        ("batch with bytes after its commands", True,
         frame(BATCH, struct.pack("<IIIII", 1, 1, 1, 16, 0) + b"x"), None, MALFORMED),
        ("uptime request with a body", True, frame(UPTIME, b"1234"), None, MALFORMED),
        ("an older version", False, hello(version=VERSION - 1), None, BAD_VERSION),
        ("a newer version", False, hello(version=VERSION + 1), None, BAD_VERSION),
        ("wrong magic", False, hello(magic=0x12345678), None, BAD_VERSION),
        ("a frame before the hello", False, frame(OPEN, struct.pack("<I", 1)), None, MALFORMED),
    ]
    for name, greeted, data, then, reason in cases:
        bad = Raw(d.socket, greet=greeted)
        if greeted:
            # The bad client holds a handle first: it must be closed with its connection.
            bad_handle = bad.open()
            check(name, bad.status(bad_handle) == 0, "the bad client's handle does not work")
        bad.send(data)
        if then == "shut":
            bad.sock.shutdown(socket.SHUT_WR)
        got = bad.receive(timeout=5)
        if reason is not None:
            check(name, got is not None and got[0] == REFUSED and
                  struct.unpack_from("<I", got[1])[0] == reason, f"answer {got!r}")
            got = bad.receive(timeout=5)
        check(name, got is None, f"connection still open, got {got!r}")
        bad.close()
        count, _ = good.card_list(handle)
        check(name + ": the other client goes on", count == 2, count)
    greeted_cases = sum(1 for c in cases if c[1])

    # Opens and closes are not answered: frames sent together give the command's answer alone.
    good.send(frame(OPEN, struct.pack("<I", 2)) + frame(OPEN, struct.pack("<I", 3)) +
              command(handle, 1, 4096))
    kinds = [(good.receive(timeout=5) or (None,))[0]]
    good.close_handle(3)
    kinds += [good.status(h) for h in (2, 3)]
    check("pipelined frames", kinds == [ANSWER, 0, 11], kinds)

    # A batch is answered in one frame, each command as alone; one on a handle not open, lost.
    card = struct.pack("<I", 1)
    kind, body = good.ask(batch(handle, [(1, 4096, b""), (1, 4, b""), (2, 64, struct.pack("<I", 999)),
                                         (99, 0, b""), (6, 2000, card + b"\0\0\0\0")]))
    _, alone = good.ask(command(handle, 1, 4096))
    answers = batch_answers(body) if kind == BATCH_ANSWER else []
    check("batch answered", [a[0] for a in answers] == [0, 4, 5, 2, 6], (kind, answers))
    check("batch answers as a command alone", answers[:1] == [(0, alone[4:])], answers[:1])
    check("batch delivers within each capacity", len(answers[1][1]) == 4, answers)
    kind, body = good.ask(batch(77, [(1, 16, b""), (1, 16, b"")]))
    check("batch on a handle not open", kind == BATCH_ANSWER and
          batch_answers(body) == [(11, b""), (11, b"")], (kind, body))
    kind, body = good.ask(batch(handle, []))
    check("empty batch", (kind, body) == (BATCH_ANSWER, b"\0\0\0\0"), (kind, body))
    # The agent's uptime: the default host's, counting on from the daemon's start.
    kind, body = good.ask(frame(UPTIME))
    known, zero, micros = struct.unpack("<IIQ", body) if kind == UPTIME_IS else (0, 0, 0)
    check("uptime", known == 1 and zero == 0 and micros >= 1_000_000, (kind, body))

    # Handles belong to their connection: another client's close of the same numbers (and of
    # the agent's first handles) closes nothing of this one, and its commands on them find
    # nothing open.
    other = Raw(d.socket)
    for h in range(1, 9):
        other.close_handle(h)
    check("another client's handle", other.status(handle) == 11, "worked")
    check("handle kept after another client's close", good.status(handle) == 0)
    check("handle kept after another client's close", good.status(2) == 0)
    other.close()

    # A frame trickled in a byte at a time is timed from its first byte: progress buys nothing.
    slow = Raw(d.socket)
    start = time.monotonic()
    ended = False
    for byte in command(1, 1, 16):
        try:
            slow.send(bytes([byte]))
        except (BrokenPipeError, ConnectionResetError):
            ended = True
            break
        try:
            got = slow.receive(timeout=0.25)
        except TimeoutError:
            continue  # still open
        if got is None or got[0] == REFUSED:
            ended = True
            break
    check("trickled frame", ended and time.monotonic() - start < 2.5,
          f"still open after {time.monotonic() - start:.1f} s")
    slow.close()
    count, _ = good.card_list(handle)
    check("trickled frame: the other client goes on", count == 2, count)
    check("the first fault logged", len(re.findall(r"\) fault: ", d.log())) == 1, d.log())
    check("timeouts logged", re.search(r"timed out in the middle of a frame", d.log()), d.log())
    check("handles closed with their connection",
          len(re.findall(r"debug: connection \d+ [^:]*: \d+ commands, 1 handles closed with it",
                         d.log())) == greeted_cases, d.log())
    good.close()
    d.stop()
    faults = sum(1 for c in cases if c[4] is not None)
    check("the others counted", re.search(rf"{faults - 1} more connections ended for a fault",
                                          d.log()), d.log())


def test_load(tmp):
    """50 clients at once: no lost or duplicated trace, every command answered, memory back."""
    d = Daemon(tmp)
    # A first round registers every name and warms the allocator; the second must not grow it.
    warm = subprocess.run([args.load, str(d.socket), "50", "200"], capture_output=True, text=True,
                          timeout=120)
    check("warm-up round", warm.returncode == 0, warm.stdout + warm.stderr)
    time.sleep(0.2)
    before = d.rss_kib()
    start = time.monotonic()
    p = subprocess.run([args.load, str(d.socket), "50", "2000"], capture_output=True, text=True,
                       timeout=300)
    took = time.monotonic() - start
    check("load round", p.returncode == 0, p.stdout + p.stderr)
    check("every command answered", "100000 commands answered" in p.stdout, p.stdout)
    time.sleep(0.2)
    after = d.rss_kib()
    print(f"100000 commands in {took:.1f} s; daemon RSS {before} KiB before, {after} KiB after")
    if args.sanitized:
        print("memory not compared: the sanitizers' allocator holds freed memory back")
    else:
        check("daemon memory back", after <= before + 512, f"{before} KiB before, {after} KiB after")
    d.stop()


def test_lifecycle(tmp):
    """Live daemon kept, stale socket replaced, reload kept or refused, client bound, SIGTERM."""
    host = tmp / "host.json"
    shutil.copy(SMALL_HOST, host)
    d = Daemon(tmp, extra=["--host", str(host), "--max-clients", "2", "--timeout", "1"])

    second = subprocess.run([args.daemon, "--foreground", "--socket", str(d.socket)],
                            capture_output=True, text=True, timeout=20)
    check("live daemon kept", second.returncode == 1, second.stderr)
    check("live daemon named", "another zxagentd serves" in second.stderr, second.stderr)
    check("live daemon still serves", console(d, "cards").returncode == 0)

    # The client bound: two connections in the middle of a frame, the third refused politely
    # (no connection is idle to make room).
    held = [Raw(d.socket), Raw(d.socket)]
    for h in held:
        h.send(HEADER.pack(12, COMMAND, 0))
    third = Raw(d.socket, greet=False)
    got = third.receive()
    check("third client refused", got is not None and got[0] == REFUSED and
          struct.unpack_from("<I", got[1])[0] == TOO_MANY, repr(got))
    check("refused connection ends", third.receive(timeout=5) is None)
    # Refused connections leave nothing open behind them in the daemon.
    before = d.descriptors()
    for _ in range(200):
        refused = Raw(d.socket, greet=False)
        got = refused.receive(timeout=5)
        ended = refused.receive(timeout=5) is None
        refused.close()
        if not check("refusal then the end", got is not None and got[0] == REFUSED and ended,
                     repr(got)):
            break
    check("descriptors after 200 refusals", d.descriptors() == before,
          f"{before} before, {d.descriptors()} after")
    check("refusal logged once", len(re.findall(r"connection refused: .*2 clients are connected",
                                                 d.log())) == 1, d.log())
    p = console(d, "cards")
    check("console over the bound", p.returncode == 1 and "code 1:" in p.stderr, p.stderr)
    ends = r"closed by the client|ended in the middle of a frame"
    closed = len(re.findall(ends, d.log()))
    for h in held:
        h.close()
    third.close()
    d.wait_log(r"((%s)(.|\n)*){%d}" % (ends, closed + 2))

    # A client that never says hello is dropped after the timeout.
    silent = Raw(d.socket, greet=False)
    check("silent client dropped", silent.receive(timeout=5) is None)
    check("silent client logged", re.search(r"timed out before its hello", d.log()), d.log())
    silent.close()

    # Reload: a refused description keeps the old host, a good one replaces it.
    cards = console_json(d, "cards")
    host.write_text("{ not json")
    d.process.send_signal(signal.SIGHUP)
    d.wait_log(r"reload refused, keeping the host served so far: .*host.json")
    check("old host kept", console_json(d, "cards") == cards)
    doc = json.loads(SMALL_HOST.read_text())
    doc["cards"] = doc["cards"][:1]
    host.write_text(json.dumps(doc))
    d.process.send_signal(signal.SIGHUP)
    d.wait_log(r"reloaded the host description")
    check("new host served", len(console_json(d, "cards")["cards"]) == 1,
          console_json(d, "cards"))

    # A killed daemon leaves its socket; the next one replaces it, and a client that outlived
    # the first connects to the second on its next open.
    shell = subprocess.Popen([args.console, "--agent", f"unix:{d.socket}", "shell"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    started.append(shell)
    shell.stdin.write("cards\n")
    shell.stdin.flush()
    check("shell on the first daemon", shell.stdout.readline().startswith("card"))
    shell.stdout.readline()
    d.kill()
    check("socket left by the killed daemon", d.socket.exists())
    d = Daemon(tmp, extra=["--host", str(host)])
    check("stale socket replaced", "replaced the stale socket" in d.log(), d.log())
    check("new daemon serves", console(d, "cards").returncode == 0)
    out, err = shell.communicate("reset-card 1\ncards\n", timeout=60)
    check("shell on the second daemon", shell.returncode == 0 and "reset card 1" in out,
          f"exit {shell.returncode}: {out!r} {err!r}")
    d.stop()

    # Under systemd the journal takes the priority from the line and adds the time itself.
    d = Daemon(tmp, env={"INVOCATION_ID": "0123456789abcdef"}, name="journal")
    console(d, "cards")
    d.stop("stop journal")
    lines = d.log().splitlines()
    check("journal lines", lines and all(re.match(r"<[3467]>[a-z]", line) for line in lines), lines)

    # Start-up refusals.
    bad = subprocess.run([args.daemon, "--foreground", "--socket", str(tmp / "x" / "s"), "--host",
                          str(host) + ".missing"], capture_output=True, text=True, timeout=20)
    check("refused host", bad.returncode == 3 and "host description refused" in bad.stderr,
          bad.stderr)
    bad = subprocess.run([args.daemon, "--max-clients", "0"], capture_output=True, text=True,
                         timeout=20)
    check("usage error", bad.returncode == 2, bad.stderr)
    (tmp / "file").write_text("")
    bad = subprocess.run([args.daemon, "--foreground", "--socket", str(tmp / "file")],
                         capture_output=True, text=True, timeout=20)
    check("not a socket", bad.returncode == 1 and "not a socket" in bad.stderr, bad.stderr)
    check("file kept", (tmp / "file").exists())

    # Detached: returns once the socket is ready; the pid file names the daemon.
    pid_file = tmp / "agentd.pid"
    socket_path = tmp / "detached" / "agent.sock"
    # Its log goes on in a file: a pipe would stay open as long as the daemon runs.
    with open(tmp / "detached.log", "w") as log:
        p = subprocess.run([args.daemon, "--socket", str(socket_path), "--pid-file",
                            str(pid_file)], stderr=log, timeout=20)
    check("detached start", p.returncode == 0 and socket_path.exists(),
          (tmp / "detached.log").read_text())
    deadline = time.monotonic() + 10
    while not pid_file.exists() and time.monotonic() < deadline:
        time.sleep(0.02)
    pid = int(pid_file.read_text())
    detached.append(pid)
    check("detached serves", subprocess.run(
        [args.console, "--agent", f"unix:{socket_path}", "cards"], capture_output=True,
        timeout=60).returncode == 0)
    check("directory mode", (socket_path.parent.stat().st_mode & 0o777) == 0o750)
    check("socket mode", (socket_path.stat().st_mode & 0o777) == 0o660)
    os.kill(pid, signal.SIGTERM)
    while socket_path.exists() and time.monotonic() < deadline:
        time.sleep(0.02)
    check("detached stops", not socket_path.exists())


def test_bounds(tmp):
    """Silent peers are cut, names are released with their clients and bounded, a failing
    accept rests, and --max-clients must fit the descriptor limit."""
    d = Daemon(tmp, extra=["--idle-timeout", "0.5"])
    silent = Raw(d.socket)
    start = time.monotonic()
    got = silent.receive(timeout=10)
    check("silent client cut", got is None and time.monotonic() - start < 5, repr(got))
    check("silent client logged", re.search(r"connection \d+ silent for 0 s", d.log()), d.log())
    silent.close()
    d.stop()

    d = Daemon(tmp, name="names")
    first = Raw(d.socket)
    kept = first.name_ref("carried by a trace")
    gone = first.name_ref("held by the first client alone")
    trace = struct.pack("<III", 1, 1, kept) + b"\0" * 28
    handle = first.open()
    kind, body = first.ask(command(handle, 13, 0, trace))
    check("trace started", kind == ANSWER and struct.unpack_from("<I", body)[0] == 0, body)
    second = Raw(d.socket)
    shared = second.name_ref("held by the first client alone")
    check("same text, same reference", shared == gone, (shared, gone))
    first.close()
    d.wait_log(r"closed by the client")
    check("a name another client holds is kept", second.name_text(gone) ==
          "held by the first client alone")
    second.close()
    d.wait_log(r"(closed by the client(.|\n)*){2}")
    third = Raw(d.socket)
    check("a trace's name is kept", third.name_text(kept) == "carried by a trace")
    check("a name nobody holds is released", third.name_text(gone) == "")
    # The table's bound: 16,384 names, then a reference that names nothing, logged once.
    names = b"".join(frame(NAME_REF, f"n{i}".encode("utf-16-le")) for i in range(16384))
    third.send(names)
    refs = []
    for _ in range(16384):
        kind, body = third.receive()
        refs.append(struct.unpack("<I", body)[0])
    # The names the host registered itself, and the trace's, take the first places.
    full = refs.index(0xFFFFFFFF) if 0xFFFFFFFF in refs else len(refs)
    check("names up to the bound", 16384 - 8 <= full < 16384 and
          all(r == 0xFFFFFFFF for r in refs[full:]), f"{len(refs) - full} refused")
    check("full table logged once", len(re.findall(r"name table is full", d.log())) == 1,
          d.log())
    third.close()
    d.wait_log(r"(closed by the client(.|\n)*){3}")
    fourth = Raw(d.socket)
    check("names again once their client left", fourth.name_ref("n16383") != 0xFFFFFFFF)
    fourth.close()
    d.stop("stop names")

    # No descriptor left: accept rests and says so once, then serves the queue when it can.
    d = Daemon(tmp, name="emfile")
    soft, hard = resource.prlimit(d.process.pid, resource.RLIMIT_NOFILE)
    resource.prlimit(d.process.pid, resource.RLIMIT_NOFILE, (d.descriptors(), hard))
    waiting = [Raw(d.socket, greet=False) for _ in range(20)]
    for w in waiting:
        w.send(hello())
    d.wait_log(r"accept: Too many open files")
    cpu = d.cpu_seconds()
    time.sleep(1)
    check("no spin while accept fails", d.cpu_seconds() - cpu < 0.2,
          f"{d.cpu_seconds() - cpu:.2f} s of CPU in 1 s")
    check("accept failure logged once", len(re.findall(r"accept: ", d.log())) == 1, d.log())
    resource.prlimit(d.process.pid, resource.RLIMIT_NOFILE, (soft, hard))
    got = [w.receive(timeout=5) for w in waiting]
    check("the queue served", all(g is not None and g[0] == HELLO_OK for g in got), got)
    check("accepting again logged", re.search(r"accepting again after \d+ failed", d.log()),
          d.log())
    for w in waiting:
        w.close()
    d.stop("stop emfile")

    # --max-clients beyond the hard limit is refused; within it the soft limit is raised.
    def limit(n):
        return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))
    bad = subprocess.run([args.daemon, "--foreground", "--socket", str(tmp / "l" / "s"),
                          "--max-clients", "100"], capture_output=True, text=True, timeout=20,
                         preexec_fn=limit(64))
    check("max-clients over the limit", bad.returncode == 2 and
          "--max-clients 100 needs 116 descriptors" in bad.stderr, bad.stderr)
    d = Daemon(tmp, extra=["--max-clients", "100"], name="raised",
               preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (64, 4096)))
    check("soft limit raised", resource.prlimit(d.process.pid, resource.RLIMIT_NOFILE)[0] >= 116)
    d.stop("stop raised")


def test_events(tmp):
    """A host that changes: circuit 16 goes inactive at t = 30, seen through the daemon."""
    # Every command reads the clock once and moves it on a tenth of a second.
    d = Daemon(tmp, extra=["--host", str(LIVING_HOST)], env={"ZXMGM_SIM_CLOCK": "25+0.1"})

    def status_16():
        circuits = console_json(d, "fr", "1", "1")["circuits"]
        return next(c["status_name"] for c in circuits if c["dlci"] == 16)

    check("before 30", status_16() == "active")
    seen = []
    for _ in range(40):
        seen.append(status_16())
        if seen[-1] == "inactive":
            break
    check("after 30", seen[-1] == "inactive", seen)
    # The change belongs to the host, not to one client: a fresh console sees it too.
    check("seen by the next console", status_16() == "inactive")
    d.stop()


def status_of(raw, handle):
    """The status of a card listing on handle, the answer read to its end."""
    kind, body = raw.ask(command(handle, 1, 4096))
    assert kind == ANSWER, kind
    return struct.unpack_from("<I", body)[0]


def test_fairness(tmp):
    """One user cannot take every handle of the agent; the connection idle longest makes room
    for a new one; answers nobody reads hold little, and their memory goes with their client."""
    NO_HANDLE_FREE = 10
    d = Daemon(tmp, extra=["--user-handles", "4"], level=None)
    first, second = Raw(d.socket), Raw(d.socket)
    held = [first.open() for _ in range(3)]
    mine = second.open()
    starved = second.open()
    check("handles within the share", all(status_of(first, h) == 0 for h in held) and
          status_of(second, mine) == 0)
    check("the fifth handle of one user: no handle free", status_of(second, starved) ==
          NO_HANDLE_FREE)
    # A console of the same user is told the same, not that the agent is unreachable.
    p = console(d, "cards")
    check("console: no handle free", p.returncode == 1 and "code 10: no handle free" in p.stderr,
          p.stderr)
    check("no handle free logged once", len(re.findall(r"holds its 4 handles", d.log())) == 1,
          d.log())
    # A handle closed is room for another.
    first.close_handle(held[0])
    second.close_handle(starved)
    again = second.open()
    check("room again after a close", status_of(second, again) == 0)
    first.close()
    second.close()
    d.stop("stop share")

    # At --max-clients the connection silent longest makes room; one under way is never closed.
    d = Daemon(tmp, extra=["--max-clients", "3"], name="room")
    a, b, c = Raw(d.socket), Raw(d.socket), Raw(d.socket)
    handle = a.open()
    status_of(a, handle)  # a spoke last but one: b is the one silent longest
    c.send(HEADER.pack(12, COMMAND, 0))  # c is in the middle of a frame
    newcomer = Raw(d.socket)
    check("the newcomer is let in", status_of(newcomer, newcomer.open()) == 0)
    check("the connection idle longest is closed", b.receive(timeout=5) is None)
    check("the others stay", status_of(a, handle) == 0)
    check("making room logged", re.search(r"closed to let uid \d+ in", d.log()), d.log())
    for r in (a, c, newcomer):
        r.close()
    d.stop("stop room")

    # 96,000 traces: every trace list answer is 3.8 MB. Sixty clients ask for it and never read.
    names = 16000
    host = {"cards": [{"card": 1, "ports": [{"port": p, "protocol": 1} for p in range(1, 7)]}],
            "traces": [{"card": 1, "port": p, "name": f"t{n}"}
                       for n in range(names) for p in range(1, 7)]}
    host_file = tmp / "traces.json"
    host_file.write_text(json.dumps(host))
    d = Daemon(tmp, extra=["--host", str(host_file)], name="traces", level=None)
    capacity = 4 + 40 * names * 6
    reader = Raw(d.socket)
    h = reader.open()
    kind, body = reader.ask(command(h, 15, capacity))
    check("the whole list", kind == ANSWER and struct.unpack_from("<II", body) == (0, names * 6),
          body[:8])
    time.sleep(0.2)
    before = d.rss_kib()
    idle = []
    for _ in range(60):
        r = Raw(d.socket)
        r.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        r.send(frame(OPEN, struct.pack("<I", 1)) + command(1, 15, capacity))
        idle.append(r)
    # The reader is answered meanwhile: busy while the room is taken, the list once it is not.
    kind, body = reader.ask(command(h, 1, 4096))
    check("others served meanwhile", kind == ANSWER and struct.unpack_from("<I", body)[0] == 0)
    time.sleep(0.5)
    during = d.rss_kib()
    for r in idle:
        r.close()
    reader.ask(command(h, 1, 4096))  # the departures are taken before this answer
    time.sleep(0.2)
    after = d.rss_kib()
    print(f"daemon RSS {before} KiB before, {during} KiB with 60 answers unread, {after} KiB after")
    if args.sanitized:
        print("memory not compared: the sanitizers' allocator holds freed memory back")
    else:
        # The room (16 MiB) and one answer more, not sixty answers (225 MiB).
        check("unread answers hold little", during <= before + 32 * 1024,
              f"{before} KiB before, {during} KiB during")
        check("memory back after they left", after <= before + 2048,
              f"{before} KiB before, {after} KiB after")
    reader.close()
    d.stop("stop traces")


def test_quiet(tmp):
    """At the default level: refusals, faults and crowds are counted, not logged one by one,
    and clients that come and go are not logged at all."""
    if os.geteuid() != 0:
        print("needs root to connect as another user")
        return SKIP
    os.chmod(tmp, 0o755)
    # --allow-uid opens the socket to everyone: nobody reaches it and is refused by the check.
    d = Daemon(tmp, extra=["--allow-uid", "65533"], level=None)
    os.chmod(d.dir, 0o755)
    loop = subprocess.run(
        ["/usr/bin/python3", "-c", """
import socket, sys, time
end, n = time.monotonic() + 5, 0
while time.monotonic() < end:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sys.argv[1])
    s.recv(64)
    s.close()
    n += 1
print(n)
""", str(d.socket)], user=65534, group=65534, capture_output=True, text=True, timeout=60)
    check("refusal loop ran", loop.returncode == 0 and int(loop.stdout) > 100,
          loop.stdout + loop.stderr)
    lines = d.log().splitlines()
    check("at most 100 lines after 5 s of refusals", len(lines) <= 100,
          f"{len(lines)} lines for {loop.stdout.strip()} refusals")
    check("the refusal said once", len(re.findall(r"uid 65534 .*is not allowed", d.log())) == 1,
          d.log()[-2000:])
    # The episode's count, once no refusal has come for a while.
    d.wait_log(r"\d+ more connections refused as not allowed", timeout=30)
    refused = int(re.search(r"(\d+) more connections refused", d.log()).group(1))
    check("the count is every refusal", refused + 1 == int(loop.stdout),
          f"{refused} + 1 counted, {loop.stdout.strip()} made")

    # Faults: one line for a crowd of them.
    for _ in range(50):
        r = Raw(d.socket)
        r.send(frame(99, b""))
        r.receive(timeout=5)
        r.close()
    check("faults said once", len(re.findall(r"\) fault: ", d.log())) == 1, d.log()[-2000:])

    # 200 console runs at the default level.
    before = len(d.log().splitlines())
    for _ in range(200):
        p = console(d, "cards")
        if not check("console run", p.returncode == 0, p.stderr):
            break
    added = len(d.log().splitlines()) - before
    check("at most 20 lines for 200 console runs", added <= 20, d.log()[-2000:])
    d.stop("stop quiet")


GROUPS = {name[5:]: f for name, f in globals().items() if name.startswith("test_")}


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--console", required=True)
    parser.add_argument("--load", required=True)
    parser.add_argument("--sanitized", action="store_true",
                        help="the programs run under sanitizers, whose allocator keeps memory")
    parser.add_argument("group", choices=sorted(GROUPS))
    args = parser.parse_args()
    tmp = pathlib.Path(tempfile.mkdtemp(prefix=f"zxagentd-{args.group}-"))
    try:
        rc = GROUPS[args.group](tmp)
    finally:
        for process in started:
            if process.poll() is None:
                process.kill()
                process.wait(timeout=10)
        for pid in detached:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(tmp, ignore_errors=True)
    if rc == SKIP:
        return SKIP
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
